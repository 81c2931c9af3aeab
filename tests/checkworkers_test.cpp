/*
 * Tests a pool that runs checks on behalf of user ids, with a cap on all running checks and a cap
 * per user id. The first test fills the places with checks that block on a Gate and records starts
 * in Started, both shared across threads under a mutex. It then shows how new checks of another
 * user and of uid 0 are admitted or queued, and that the pool's threads are gone once everything
 * has ended. The second test drives run() with a timeout over a case table. It shows that a check
 * past its deadline gives false with answered unset, yet still runs to its end.
 */
#include "platform/checkworkers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "tests/testsupport.h"

namespace {

// Holds the checks that wait on it until it opens.
class Gate {
public:
    // Returns at once if open() already ran; the predicate form also covers wakeups that arrive
    // before the wait or spuriously.
    void wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_opened.wait(lock, [this] { return m_open; });
    }
    void open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set under the mutex so a waiter testing the predicate cannot miss it between its check
        // and its sleep.
        m_open = true;
        // notify_all, not notify_one: every check blocked on this gate must leave.
        m_opened.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_opened;
    bool m_open = false;
};

// The checks that have started, by name.
class Started {
public:
    void add(const std::string& name)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A set, so a name added twice is still one entry.
        m_names.insert(name);
    }
    bool has(const std::string& name)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_names.count(name) > 0;
    }

private:
    std::mutex m_mutex;
    std::set<std::string> m_names;
};

TEST(CheckWorkers, StuckChecksHoldUpOnlyTheirOwnUserAndNeverRoot)
{
    CheckLimits limits;
    // At most two checks at once overall and one per user id; the submissions below are chosen to
    // hit both caps.
    limits.running = 2;
    limits.runningPerUid = 1;
    std::shared_ptr<CheckWorkers> workers = CheckWorkers::create(limits);
    // A sanitizer's own thread starts with the first thread of the program.
    std::thread([] {}).join();
    // Taken after the extra thread above has come and gone, so the final comparison sees only the
    // pool's own threads.
    const int threadsBefore = countEntries("/proc/self/task");
    Gate gate;
    Started started;
    // Builds a check that records its name and then blocks on the gate. The name is copied because
    // the argument string dies; started and gate are captured by reference and live until the test
    // ends.
    auto stuck = [&](const std::string& name) {
        return [&, name] {
            started.add(name);
            gate.wait();
        };
    };
    workers->submit(1000, stuck("first of 1000"));
    workers->submit(1000, stuck("second of 1000"));
    workers->submit(2000, stuck("first of 2000"));
    // Waits until uid 1000 and uid 2000 each hold one of the two places.
    ASSERT_TRUE(waitUntil([&] { return started.has("first of 1000") && started.has("first of 2000"); }));
    // Both places are taken: another user waits, root does not.
    workers->submit(3000, stuck("first of 3000"));
    workers->submit(0, stuck("first of root"));
    workers->submit(0, stuck("second of root"));
    ASSERT_TRUE(waitUntil([&] { return started.has("first of root"); }));
    // Running: first of 1000, first of 2000 and first of root. Waiting: second of 1000 (its user's
    // one place is taken), first of 3000 (both places are taken) and second of root.
    EXPECT_EQ(3u, workers->running());
    EXPECT_EQ(3u, workers->waiting());
    EXPECT_FALSE(started.has("second of 1000"));
    EXPECT_FALSE(started.has("first of 3000"));
    EXPECT_FALSE(started.has("second of root"));

    // Every stuck check returns, which frees places for the three waiting ones.
    gate.open();
    for (const char* name : {"second of 1000", "first of 3000", "second of root"})
        EXPECT_TRUE(waitUntil([&] { return started.has(name); })) << name;
    EXPECT_TRUE(waitUntil([&] { return workers->running() == 0 && workers->waiting() == 0; }));
    // No thread stays for checks that may come.
    EXPECT_TRUE(waitUntil([&] { return countEntries("/proc/self/task") == threadsBefore; }));
}

TEST(CheckWorkers, ALateAnswerIsFalseAndTheCheckStillEnds)
{
    std::shared_ptr<CheckWorkers> workers = CheckWorkers::create();
    struct Case {
        const char* name;
        bool result;
        bool blocks;
        bool admitted;
        bool answered;
    };
    // Per case, what run() should return and whether it should have written answered; only the
    // blocking case gets the short 50 ms deadline.
    std::vector<Case> cases = {
        {"passes in time", true, false, true, true},
        {"fails in time", false, false, false, true},
        {"would pass, but late", true, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<Gate> gate = std::make_shared<Gate>();
        // Held by shared_ptr and copied into the check, so a check still running after run() has
        // given up keeps its gate and flag alive.
        std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
        if (!c.blocks)
            gate->open();
        // Starts as the opposite of the expected value, so the comparison below shows that run()
        // did write it.
        bool answered = !c.answered;
        bool admitted = workers->run(
            1000,
            [gate, ended, c] {
                gate->wait();
                *ended = true;
                return c.result;
            },
            c.blocks ? 50 : 30000, &answered);
        EXPECT_EQ(c.admitted, admitted);
        EXPECT_EQ(c.answered, answered);
        // Releases the late check, whose caller has already returned, and then waits for it to
        // end.
        gate->open();
        EXPECT_TRUE(waitUntil([&] { return ended->load(); }));
    }
    EXPECT_TRUE(waitUntil([&] { return workers->running() == 0; }));
}

} // namespace
