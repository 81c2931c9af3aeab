#include "util/outputfilerun.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "util/process.h"

extern char** environ;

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
                       CString& reason)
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
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fd, 1);
    posix_spawn_file_actions_adddup2(&actions, fd, 2);
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    char** envp = g_EnvironmentVariables ? g_EnvironmentVariables : environ;
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program, &actions, &attributes, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(fd);
    if (rc != 0) {
        reason = CString::FormatStr("%s: %s", program, strerror(rc));
        return -1;
    }

    int status = 0;
    pid_t waited;
    do {
        waited = waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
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
