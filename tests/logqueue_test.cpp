#include "log/logqueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "tests/testsupport.h"

namespace {

typedef std::vector<int> Batch;

// Where the queue writes: keeps every batch, notes the thread that wrote it,
// fails on two writes at once, and can hold a write until released.
class Sink {
public:
    void write(const Batch& batch)
    {
        EXPECT_FALSE(m_inWrite.exchange(true)) << "two batches written at once";
        std::unique_lock<std::mutex> lock(m_mutex);
        m_batches.push_back(batch);
        m_writers.push_back(std::this_thread::get_id());
        m_written.insert(batch.begin(), batch.end());
        m_released.wait(lock, [this] { return !m_holding; });
        m_inWrite = false;
    }

    void hold()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_holding = true;
    }

    void release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_holding = false;
        m_released.notify_all();
    }

    bool written(int entry)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_written.count(entry) != 0;
    }

    std::vector<Batch> batches()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_batches;
    }

    std::vector<std::thread::id> writers()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_writers;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_released;
    bool m_holding = false;
    std::atomic<bool> m_inWrite{false};
    std::vector<Batch> m_batches;
    std::vector<std::thread::id> m_writers;
    std::set<int> m_written;
};

std::vector<int> joined(const std::vector<Batch>& batches)
{
    std::vector<int> all;
    for (const Batch& batch : batches)
        all.insert(all.end(), batch.begin(), batch.end());
    return all;
}

TEST(LogQueue, ALoneEntryIsWrittenOnTheCallersThreadBeforePushReturns)
{
    Sink sink;
    LogQueue<Batch> queue([&](const Batch& batch) { sink.write(batch); });
    queue.push([](Batch& queued) { queued.push_back(7); });
    EXPECT_EQ(sink.batches(), std::vector<Batch>{{7}});
    EXPECT_EQ(sink.writers(), std::vector<std::thread::id>{std::this_thread::get_id()});
}

// Threads push at once: each entry is written exactly once, before its push
// returns, one batch at a time, in the order the entries were added; nothing
// is left behind when the queue goes after its callers returned.
TEST(LogQueue, EveryEntryIsWrittenOnceInTheOrderItQueuedBeforeItsPushReturns)
{
    const int threads = 8;
    const int perThread = 500;
    Sink sink;
    std::unique_ptr<LogQueue<Batch>> queue(new LogQueue<Batch>([&](const Batch& batch) { sink.write(batch); }));
    std::vector<int> added; // under the queue's lock, from inside push
    std::atomic<int> unwrittenOnReturn{0};
    std::vector<std::thread> pushers;
    for (int t = 0; t < threads; ++t)
        pushers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                const int entry = t * perThread + i;
                queue->push([&](Batch& queued) {
                    queued.push_back(entry);
                    added.push_back(entry);
                });
                if (!sink.written(entry))
                    ++unwrittenOnReturn;
            }
        });
    for (std::thread& pusher : pushers)
        pusher.join();
    queue.reset();

    EXPECT_EQ(unwrittenOnReturn.load(), 0);
    std::vector<int> written = joined(sink.batches());
    ASSERT_EQ(written.size(), size_t(threads * perThread));
    EXPECT_EQ(written, added);
    std::vector<int> next(threads, 0);
    for (int entry : written)
        EXPECT_EQ(entry % perThread, next[size_t(entry / perThread)]++) << entry;
    EXPECT_EQ(std::set<int>(written.begin(), written.end()).size(), written.size());
}

// There is no bound: while one write stalls every other entry queues and its
// caller waits; none is dropped, and the stalled writer then writes all of
// them in one batch.
TEST(LogQueue, AStalledWriteQueuesEveryOtherEntryAndLosesNone)
{
    const int waiting = 16;
    Sink sink;
    LogQueue<Batch> queue([&](const Batch& batch) { sink.write(batch); });
    std::atomic<int> added{0};
    std::vector<int> order; // under the queue's lock, from inside push
    std::atomic<int> returned{0};
    auto push = [&](int entry) {
        queue.push([&](Batch& queued) {
            queued.push_back(entry);
            order.push_back(entry);
            ++added;
        });
        ++returned;
    };

    sink.hold();
    std::vector<std::thread> pushers;
    pushers.emplace_back(push, 0);
    const bool writing = waitUntil([&] { return sink.batches().size() == 1; });
    if (writing)
        for (int entry = 1; entry <= waiting; ++entry)
            pushers.emplace_back(push, entry);
    const bool allQueued = writing && waitUntil([&] { return added == waiting + 1; });
    EXPECT_EQ(returned.load(), 0);
    sink.release();
    for (std::thread& pusher : pushers)
        pusher.join();
    ASSERT_TRUE(writing);
    ASSERT_TRUE(allQueued);

    EXPECT_EQ(returned.load(), waiting + 1);
    std::vector<Batch> batches = sink.batches();
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0], Batch{0});
    EXPECT_EQ(batches[1], Batch(order.begin() + 1, order.end()));
    // The stalled writer wrote the others' entries too.
    std::vector<std::thread::id> writers = sink.writers();
    EXPECT_EQ(writers[0], writers[1]);
}

} // namespace
