#include "util/outputfilerun.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "util/process.h"
#include "util/spawnchild.h"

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
    int status = -1;
    int rc = spawnChildAndWait(program, argv.data(), envp, &actions, status);
    posix_spawn_file_actions_destroy(&actions);
    close(fd);
    if (rc != 0) {
        reason = CString::FormatStr("%s: %s", program, strerror(rc));
        return -1;
    }
    if (status == -1) {
        reason = CString::FormatStr("%s: its exit status was lost", program);
        return -1;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}
