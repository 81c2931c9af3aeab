#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "util/nstring.h"
#include "util/thread.h"

// Runs a program by path and argument list, without a shell, with its standard
// output and error going to one file and its input from /dev/null. The file is
// made (or emptied) with mode 0600 and is never opened through a symbolic link
// or as a second name of another file, so a planted link cannot make root
// write elsewhere. The child gets the environment the daemon hands its
// children, and leads a process group of its own: a run that is ended ends
// everything the program started in it.
class OutputFileRun {
public:
    // Lets another thread end a run at once: cancel ends the running program
    // with its whole process group, and every later run through this control
    // ends before it starts, until reset.
    class Control {
    public:
        Control() = default;
        Control(const Control&) = delete;
        Control& operator=(const Control&) = delete;

        void cancel();
        void reset();
        bool cancelled() const;

    private:
        friend class OutputFileRun;
        mutable Mutex m_mutex;
        bool m_cancelled = false;
        // The program of the run under way (its group's id); 0 when none.
        pid_t m_child = 0;
    };

    // The exit code (0-255), 128 plus the signal number when a signal ended
    // the program, or -1 when it could not be started, or was ended by the
    // time limit (limitMs; 0 for none) or through its control (reason says
    // why in each case).
    static int run(const char* program, const std::vector<std::string>& args, const char* outputPath,
                   CString& reason, int limitMs = 0, Control* control = nullptr);

    // Opens outputPath for writing as described above; -1 with reason set
    // when that is not safe or not possible. The descriptor is close-on-exec.
    static int openOutputFile(const char* outputPath, CString& reason);
};
