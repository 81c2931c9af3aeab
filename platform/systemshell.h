#pragma once

// Runs a command line through the shell, in place of system(3): /bin/bash -c,
// so that the same lines work where /bin/sh is not bash. The child starts with
// default signal dispositions and an empty signal mask; descriptors marked
// close-on-exec stay closed in it.
class SystemShell {
public:
    // Waits for the command and returns its wait status as system(3) does:
    // -1 when no child could be made, an exit status of 127 when the shell could
    // not be run. A null line asks whether a shell is available (non-zero: yes).
    static int run(const char* commandLine);

    static const char* const kShellPath;
};
