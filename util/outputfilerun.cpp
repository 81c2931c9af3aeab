#include "util/outputfilerun.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/spawnchild.h"
#include "util/process.h"

extern char** environ;

namespace {

// True once the child has ended (or was collected elsewhere); an ended child
// is left to be collected, so its pid cannot be taken by another process.
bool hasEnded(pid_t pid)
{
    siginfo_t info;
    memset(&info, 0, sizeof info);
    int rc;
    do {
        rc = waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (rc < 0 && errno == EINTR);
    return rc < 0 || info.si_pid == pid;
}

// Ends a child that still runs, with its group. Once the child itself has
// ended its group may hold what it left running on purpose (a tunnel's
// process): that stays.
void endGroup(pid_t child)
{
    if (child > 0 && !hasEnded(child))
        kill(-child, SIGKILL);
}

} // namespace

void OutputFileRun::Control::cancel()
{
    Guard guard(m_mutex);
    m_cancelled = true;
    endGroup(m_child);
}

void OutputFileRun::Control::reset()
{
    Guard guard(m_mutex);
    m_cancelled = false;
}

bool OutputFileRun::Control::cancelled() const
{
    Guard guard(m_mutex);
    return m_cancelled;
}

int OutputFileRun::openOutputFile(const char* outputPath, CString& reason)
{
    if (!outputPath || !*outputPath) {
        reason = "no output file";
        return -1;
    }
    // Not truncated on open: the checks below come first.
    int fd = open(outputPath, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) {
        reason = CString::FormatStr("%s: %s", outputPath, strerror(errno));
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != geteuid()) {
        reason = CString::FormatStr("%s is not a plain file of this service", outputPath);
        close(fd);
        return -1;
    }
    if (fchmod(fd, 0600) != 0 || ftruncate(fd, 0) != 0) {
        reason = CString::FormatStr("%s: %s", outputPath, strerror(errno));
        close(fd);
        return -1;
    }
    // Where the daemon's own standard descriptors are closed the file may get
    // one of their numbers, which the child's redirection would then lose.
    if (fd <= 2) {
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        close(fd);
        if (moved < 0)
            reason = CString::FormatStr("%s: %s", outputPath, strerror(errno));
        return moved;
    }
    return fd;
}

int OutputFileRun::run(const char* program, const std::vector<std::string>& args, const char* outputPath,
                       CString& reason, int limitMs, Control* control)
{
    if (!program || !*program) {
        reason = "no program";
        return -1;
    }
    int fd = openOutputFile(outputPath, reason);
    if (fd < 0)
        return -1;

    std::vector<std::string> texts;
    texts.reserve(args.size() + 1);
    texts.push_back(program);
    texts.insert(texts.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& text : texts)
        argv.push_back(&text[0]);
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fd, 1);
    posix_spawn_file_actions_adddup2(&actions, fd, 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // The tools may leave a process behind (the tunnel's): it must not keep
    // any socket or file of the daemon's that was not marked close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
    char** envp = g_EnvironmentVariables ? g_EnvironmentVariables : environ;
    pid_t pid = -1;
    int rc = 0;
    {
        // A cancel either comes before the start, or finds the child to end.
        Guard guard(control ? &control->m_mutex : nullptr);
        if (control && control->m_cancelled)
            rc = ECANCELED;
        else
            rc = spawnChild(program, argv.data(), envp, &actions, true, pid);
        if (rc == 0 && control)
            control->m_child = pid;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(fd);
    if (rc == ECANCELED) {
        reason = CString::FormatStr("%s: cancelled before it started", program);
        return -1;
    }
    if (rc != 0) {
        reason = CString::FormatStr("%s: %s", program, strerror(rc));
        return -1;
    }

    auto started = std::chrono::steady_clock::now();
    bool timedOut = false;
    int pollUs = 1000;
    while (!hasEnded(pid)) {
        auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
        if (limitMs > 0 && !timedOut && elapsed >= limitMs) {
            timedOut = true;
            endGroup(pid);
            continue;
        }
        usleep(useconds_t(pollUs));
        pollUs = std::min(pollUs * 2, 10000);
    }
    bool cancelled = false;
    if (control) {
        // From here on a cancel leaves the group alone.
        Guard guard(control->m_mutex);
        control->m_child = 0;
        cancelled = control->m_cancelled;
    }
    int status = 0;
    pid_t waited;
    do {
        waited = waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);

    if (timedOut) {
        reason = CString::FormatStr("%s: did not end within %d ms and was ended", program, limitMs);
        return -1;
    }
    if (cancelled) {
        reason = CString::FormatStr("%s: cancelled", program);
        return -1;
    }
    if (waited != pid) {
        reason = CString::FormatStr("%s: its exit status was lost", program);
        return -1;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}
