#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

// Keeps a flood of one kind of log line out of the log: the first few lines
// of each second are written, the others only counted, and the count goes
// out as one WARNING line ("OWNER: N more WHAT left out of the log") before the next
// line that gets through, or when flush() finds the second over. The count
// line goes out through platform/diagnostics.h, as platform's lines do.
class LogLimiter {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static const unsigned kDefaultPerSecond = 5;

    // owner and what name the lines in the count line ("IpcListener",
    // "refusal lines"). clock: null for the steady clock (tests pass their own).
    LogLimiter(const char* owner, const char* what, unsigned perSecond = kDefaultPerSecond, Clock clock = nullptr);
    LogLimiter(const LogLimiter&) = delete;
    LogLimiter& operator=(const LogLimiter&) = delete;

    // True when one more line may be written now; the count of the lines
    // left out before it is written first. Any thread.
    bool allow();
    // Writes the count of lines left out in a second that is over.
    void flush();
    // True while lines left out wait for their count line.
    bool holdsCount();

private:
    // The caller holds m_mutex; returns the count to write (0: none).
    uint64_t takeCountOfEndedSecond(std::chrono::steady_clock::time_point now);
    void writeCount(uint64_t count);

    const std::string m_owner;
    const std::string m_what;
    const unsigned m_perSecond;
    const Clock m_clock;
    std::mutex m_mutex;
    bool m_started = false;
    std::chrono::steady_clock::time_point m_secondStart;
    unsigned m_written = 0;
    uint64_t m_leftOut = 0;
};
