#pragma once

#include <string>
#include <vector>

#include "util/nstring.h"

// Runs a program by path and argument list, without a shell, with its standard
// output and error going to one file and its input from /dev/null. The file is
// made (or emptied) with mode 0600 and is never opened through a symbolic link
// or as a second name of another file, so a planted link cannot make root
// write elsewhere. The child gets the environment the daemon hands its
// children.
class OutputFileRun {
public:
    // The exit code (0-255), 128 plus the signal number when a signal ended
    // the program, or -1 when it could not be started (reason says why).
    static int run(const char* program, const std::vector<std::string>& args, const char* outputPath,
                   CString& reason);

    // Opens outputPath for writing as described above; -1 with reason set
    // when that is not safe or not possible. The descriptor is close-on-exec.
    static int openOutputFile(const char* outputPath, CString& reason);
};
