#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

// A lock held for an append or a swap only: shorter than putting a thread
// to sleep and waking it would take.
class LogSpinLock {
public:
    void lock();
    void unlock() { m_locked.store(false, std::memory_order_release); }

private:
    std::atomic<bool> m_locked{false};
};

// Whose turn it is to write, whatever the batches hold (LogQueue below).
class LogQueueTurns {
protected:
    LogQueueTurns() = default;
    LogQueueTurns(const LogQueueTurns&) = delete;
    LogQueueTurns& operator=(const LogQueueTurns&) = delete;

    // Counts one more queued entry and returns its number; lock is held.
    uint64_t countQueued() { return ++m_queuedCount; }
    uint64_t queuedCount() const { return m_queuedCount; }

    // With lock held and entry mine queued: false once another thread has
    // written it (lock may then be released), true when this thread is to
    // write (lock held).
    bool takeTurn(std::unique_lock<LogSpinLock>& lock, uint64_t mine);
    // The entries up to last are written; takes lock again and wakes their
    // threads.
    void batchWritten(std::unique_lock<LogSpinLock>& lock, uint64_t last);
    // This thread stops writing; lock is held.
    void endTurn();

    LogSpinLock m_lock;

    // Most batches one thread writes in a row.
    static const int kRounds = 16;

private:
    std::condition_variable_any m_written;
    uint64_t m_queuedCount = 0;
    std::atomic<uint64_t> m_writtenCount{0};
    std::atomic<bool> m_writing{false};
    int m_waiting = 0;
};

// Entries of many threads written a batch at a time by one of them. A thread
// queues its entry and, when no other thread is writing, writes every queued
// entry itself, going on for a few more batches while others queue; when one
// is writing, it waits until its entry is written. So a push never returns
// before its entry is written, one batch is written at a time, in the order
// the entries were queued, and nothing is dropped: there is no bound, a slow
// write makes the queue grow.
//
// Batch: default-constructible, with empty(), clear() and swap(Batch&); a
// batch keeps its buffers across clear(), and the queue keeps two of them.
template <class Batch>
class LogQueue : private LogQueueTurns {
public:
    // Called by one thread at a time, without the queue's lock.
    typedef std::function<void(const Batch&)> WriteBatch;

    explicit LogQueue(WriteBatch write) : m_write(std::move(write)) {}

    // add(Batch&) appends the entry to the queued batch under the queue's
    // lock: whatever it stamps follows the order of the entries in the
    // batches. Returns once the entry is written.
    template <class Add>
    void push(Add&& add)
    {
        std::unique_lock<LogSpinLock> lock(m_lock);
        add(m_queued);
        const uint64_t mine = countQueued();
        if (!takeTurn(lock, mine))
            return;
        // One writer keeps the file's state warm on its processor.
        for (int round = 0; round < kRounds && !m_queued.empty(); ++round) {
            m_batch.swap(m_queued);
            const uint64_t last = queuedCount();
            lock.unlock();
            m_write(m_batch);
            m_batch.clear();
            batchWritten(lock, last);
        }
        endTurn();
    }

private:
    WriteBatch m_write;
    Batch m_queued; // under m_lock
    // The batch being written, touched only by the writing thread.
    Batch m_batch;
};
