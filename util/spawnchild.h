#pragma once

#include <spawn.h>

// Starts a program as a child with default signal dispositions and an empty
// signal mask (whatever the calling thread blocks or ignores), then waits for
// it. Returns 0 with the child's wait status in status (-1 when it was lost),
// or the error number of a child that could not be started.
int spawnChildAndWait(const char* path, char* const argv[], char* const envp[],
                      const posix_spawn_file_actions_t* actions, int& status);
