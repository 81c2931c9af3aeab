#pragma once

#include <string>
#include <vector>

#include "log/log.h"

// True exactly when both processes' verified team identifiers were found and
// are equal.
bool checkXPCClientSignInfo(int ownPid, int clientPid);

// 0 with a heap copy of the verified team identifier of pid's executable in
// *teamIdentifier (the caller frees it), or -1 on any failure (logged).
int getSignKeyInfo(int pid, char** teamIdentifier);

// The log lines of the client checks made on this thread while it lives,
// held until the caller has the verdict: a refused client's are written only
// while refusals are not limited. Nested holders keep their own lines.
class ClientCheckLines {
public:
    enum class Level { Error, Info, Detail };

    ClientCheckLines();
    ~ClientCheckLines();
    ClientCheckLines(const ClientCheckLines&) = delete;
    ClientCheckLines& operator=(const ClientCheckLines&) = delete;

    void write() const;

    // A line of a check: held by the innermost holder on this thread, or
    // written at once when there is none.
    static void add(Level level, const char* file, const char* function, int line, const char* format, ...)
        LOG_PRINTF(5, 6);

private:
    struct Line {
        Level level;
        const char* file;
        const char* function;
        int line;
        std::string text;
    };

    static thread_local ClientCheckLines* s_current;
    ClientCheckLines* const m_outer;
    std::vector<Line> m_lines;
};
