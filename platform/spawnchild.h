#pragma once

#include <spawn.h>
#include <sys/types.h>

// Starts a program as a child with default signal dispositions and an empty
// signal mask (whatever the calling thread blocks or ignores). With ownGroup
// the child leads a session and process group of its own, whose id is its
// pid, so that it can be ended together with whatever it starts. Returns 0
// with the child's pid, or the error number of a child that could not be
// started.
int spawnChild(const char* path, char* const argv[], char* const envp[], const posix_spawn_file_actions_t* actions,
               bool ownGroup, pid_t& pid);

// Leaves a child that may still run to a thread of its own that collects it
// whenever it ends, so that it stays no zombie and nobody waits for it (a
// killed child can take long to go on a starved machine, or hang in the
// kernel). The child is never signalled again.
void collectWhenEnded(pid_t pid);

// spawnChild without a group of its own, then waits for the child. Returns 0
// with the child's wait status in status (-1 when it was lost), or the error
// number of a child that could not be started.
int spawnChildAndWait(const char* path, char* const argv[], char* const envp[],
                      const posix_spawn_file_actions_t* actions, int& status);
