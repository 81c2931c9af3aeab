#include "log/logqueue.h"

#include <sched.h>

namespace {

// How long a thread waits awake for the writer of its entry: several writes.
const int kSpins = 2000;

inline void spinPause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

} // namespace

void LogSpinLock::lock()
{
    for (int spins = 0;; ++spins) {
        if (!m_locked.load(std::memory_order_relaxed) && !m_locked.exchange(true, std::memory_order_acquire))
            return;
        if (spins < 1000)
            spinPause();
        else
            sched_yield();
    }
}

bool LogQueueTurns::takeTurn(std::unique_lock<LogSpinLock>& lock, uint64_t mine)
{
    while (m_writing.load(std::memory_order_acquire)) {
        // A write takes microseconds: sleeping and being woken would cost
        // more than it, so wait a moment awake first.
        lock.unlock();
        int spins = 0;
        while (spins < kSpins && m_writing.load(std::memory_order_acquire) &&
               m_writtenCount.load(std::memory_order_acquire) < mine) {
            spinPause();
            ++spins;
        }
        if (m_writtenCount.load(std::memory_order_acquire) >= mine)
            return false;
        lock.lock();
        if (spins == kSpins && m_writing.load(std::memory_order_relaxed) &&
            m_writtenCount.load(std::memory_order_relaxed) < mine) {
            // The writer wakes the sleepers under this lock after every batch.
            ++m_waiting;
            m_written.wait(lock);
            --m_waiting;
        }
        if (m_writtenCount.load(std::memory_order_relaxed) >= mine)
            return false;
    }
    m_writing.store(true, std::memory_order_relaxed);
    return true;
}

void LogQueueTurns::batchWritten(std::unique_lock<LogSpinLock>& lock, uint64_t last)
{
    m_writtenCount.store(last, std::memory_order_release);
    lock.lock();
    if (m_waiting > 0)
        m_written.notify_all();
}

void LogQueueTurns::endTurn()
{
    m_writing.store(false, std::memory_order_release);
    if (m_waiting > 0)
        m_written.notify_all();
}
