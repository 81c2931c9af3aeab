#include "platform/systemshell.h"

#include <cerrno>
#include <csignal>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

const char* const SystemShell::kShellPath = "/bin/bash";

int SystemShell::run(const char* commandLine)
{
    if (!commandLine)
        return access(kShellPath, X_OK) == 0 ? 1 : 0;

    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0)
        return -1;
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    char arg0[] = "bash";
    char arg1[] = "-c";
    char* argv[] = {arg0, arg1, const_cast<char*>(commandLine), nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, kShellPath, nullptr, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) {
        // The child was made but could not run the shell: as system(3) reports it.
        if (rc == ENOENT || rc == EACCES || rc == ENOEXEC)
            return 127 << 8;
        errno = rc;
        return -1;
    }

    int status = 0;
    pid_t waited;
    do {
        waited = waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    return waited == pid ? status : -1;
}
