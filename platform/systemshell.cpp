#include "platform/systemshell.h"

#include <cerrno>
#include <unistd.h>

#include "platform/spawnchild.h"

extern char** environ;

const char* const SystemShell::kShellPath = "/bin/bash";

int SystemShell::run(const char* commandLine)
{
    if (!commandLine)
        return access(kShellPath, X_OK) == 0 ? 1 : 0;

    char arg0[] = "bash";
    char arg1[] = "-c";
    char* argv[] = {arg0, arg1, const_cast<char*>(commandLine), nullptr};
    int status = -1;
    int rc = spawnChildAndWait(kShellPath, argv, environ, nullptr, status);
    if (rc != 0) {
        // The child was made but could not run the shell: as system(3) reports it.
        if (rc == ENOENT || rc == EACCES || rc == ENOEXEC)
            return 127 << 8;
        errno = rc;
        return -1;
    }
    return status;
}
