/*
 * Starts a program with every signal reset to its default action and none blocked, then waits for
 * it, retrying a wait cut short by a signal; status keeps the wait status only when the wait
 * reaped that child.
 */
#include "util/spawnchild.h"

#include <cerrno>
#include <csignal>
#include <sys/types.h>
#include <sys/wait.h>

int spawnChildAndWait(const char* path, char* const argv[], char* const envp[],
                      const posix_spawn_file_actions_t* actions, int& status)
{
    status = -1;
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0)
        return EAGAIN;
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    // Without these flags the default and mask set above would not be applied.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, path, actions, &attributes, argv, envp);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0)
        return rc;
    int waitStatus = 0;
    pid_t waited;
    do {
        waited = waitpid(pid, &waitStatus, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited == pid)
        status = waitStatus;
    return 0;
}
