/*
 * Starts children through posix_spawn: spawnChild sets the spawn attributes, spawnChildAndWait
 * reuses it without a group of its own and blocks in waitpid, and collectWhenEnded hands the
 * reaping to a detached thread.
 */
#include "platform/spawnchild.h"

#include <cerrno>
#include <csignal>
#include <sys/wait.h>
#include <thread>

int spawnChild(const char* path, char* const argv[], char* const envp[], const posix_spawn_file_actions_t* actions,
               bool ownGroup, pid_t& pid)
{
    pid = -1;
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0)
        return EAGAIN;
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    // The default dispositions and empty mask set above take effect only because these flags name
    // them.
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (ownGroup)
        flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attributes, flags);
    int rc = posix_spawn(&pid, path, actions, &attributes, argv, envp);
    posix_spawnattr_destroy(&attributes);
    return rc;
}

int spawnChildAndWait(const char* path, char* const argv[], char* const envp[],
                      const posix_spawn_file_actions_t* actions, int& status)
{
    status = -1;
    pid_t pid = -1;
    int rc = spawnChild(path, argv, envp, actions, false, pid);
    if (rc != 0)
        return rc;
    int waitStatus = 0;
    pid_t waited;
    do {
        waited = waitpid(pid, &waitStatus, 0);
    } while (waited < 0 && errno == EINTR);
    // A waitpid failure other than EINTR leaves status at -1 yet still returns 0, since the child
    // did start.
    if (waited == pid)
        status = waitStatus;
    return 0;
}

void collectWhenEnded(pid_t pid)
{
    // The pid is captured by value, so the detached thread needs nothing from the caller.
    std::thread([pid] {
        int ignored = 0;
        while (waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}
