/*
 * Limits one kind of log line to m_perSecond per one-second window. allow() lets the first lines
 * of a window through and counts the rest. The count from a window that has ended goes out as one
 * warning, from the next allow() or from flush(). Window state is guarded by m_mutex, and the
 * warning is written after the lock is released.
 */
#include "platform/loglimiter.h"

#include "platform/diagnostics.h"

LogLimiter::LogLimiter(const char* owner, const char* what, unsigned perSecond, Clock clock)
    : m_owner(owner), m_what(what), m_perSecond(perSecond),
      m_clock(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); }))
{
}

uint64_t LogLimiter::takeCountOfEndedSecond(std::chrono::steady_clock::time_point now)
{
    // A window opens at the first call after the last one ended, not on a fixed tick. A count is
    // taken only once a full second has passed.
    if (!m_started || now - m_secondStart < std::chrono::seconds(1))
        return 0;
    uint64_t count = m_leftOut;
    m_started = false;
    m_written = 0;
    m_leftOut = 0;
    return count;
}

void LogLimiter::writeCount(uint64_t count)
{
    if (count > 0)
        diagnostics::warn(__FILE__, __FUNCTION__, __LINE__, "%s: %llu more %s left out of the log", m_owner.c_str(),
                          static_cast<unsigned long long>(count), m_what.c_str());
}

bool LogLimiter::allow()
{
    const std::chrono::steady_clock::time_point now = m_clock();
    uint64_t count;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        count = takeCountOfEndedSecond(now);
        if (!m_started) {
            m_started = true;
            m_secondStart = now;
        }
        // With perSecond 5, the sixth and later calls in one window return false and only raise
        // m_leftOut.
        if (m_written >= m_perSecond) {
            ++m_leftOut;
            return false;
        }
        ++m_written;
    }
    // Written outside the lock, before the caller writes its own line, so the count line comes
    // first.
    writeCount(count);
    return true;
}

void LogLimiter::flush()
{
    uint64_t count;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        count = takeCountOfEndedSecond(m_clock());
    }
    writeCount(count);
}

bool LogLimiter::holdsCount()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_leftOut > 0;
}
