/*
 * Exercises the dispatch queues and signal handling. Blocks on the main queue run in order, only
 * on the thread that drains them or sits in dispatchMain. Blocks on the global queue run side by
 * side off the caller and keep running after a block throws. Handlers installed with
 * installSignalHandler run on the global queue, replace earlier ones and are refused for
 * uncatchable or invalid input. The queues and handlers are process-wide, so each test waits with
 * waitUntil for its own effects, and the death tests run in a freshly executed child.
 */
#include "platform/dispatch.h"
#include "tests/testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <csignal>
#include <mutex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

TEST(DispatchTest, MainQueueRunsInOrderOnTheDrainingThread)
{
    std::vector<int> order;
    std::thread::id ranOn;
    for (int i = 0; i < 5; ++i)
        DispatchQueue::main().async([&order, &ranOn, i] {
            order.push_back(i);
            ranOn = std::this_thread::get_id();
        });
    // async only queues: nothing runs until the queue is drained.
    EXPECT_TRUE(order.empty());
    // drainPending returns how many blocks it ran; the later call returning 0 shows the first one
    // emptied the queue.
    EXPECT_EQ(DispatchQueue::main().drainPending(), 5);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    // ranOn holds the thread of the last block run, which must be the draining thread.
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_EQ(DispatchQueue::main().drainPending(), 0);
}

// dispatchMain never returns; the process-wide queues and the signal watcher
// do not survive a fork: these run in a freshly executed child.
TEST(DispatchDeathTest, DispatchMainServesTheMainQueueForEver)
{
    // The threadsafe style re-executes the test binary for the child instead of only forking,
    // which the comment above requires.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            alarm(30);  // a hang ends as a failure
            DispatchQueue::main().async([] {
                // Queued from inside the queue, and from another thread.
                DispatchQueue::main().async([] {
                    // Exit code 7 is reached only after a block queued from inside the queue and
                    // then a block queued from a detached thread have both run, so it shows
                    // dispatchMain keeps serving blocks that arrive while it runs.
                    std::thread([] { DispatchQueue::main().async([] { _exit(7); }); }).detach();
                });
            });
            dispatchMain();
        },
        testing::ExitedWithCode(7), "");
}

TEST(DispatchTest, GlobalQueueRunsConcurrentlyOffTheCaller)
{
    // Two blocks that each wait for the other can only finish side by side.
    std::atomic<int> arrived{0};
    std::atomic<int> met{0};
    std::atomic<int> done{0};
    std::atomic<bool> onCaller{false};
    const std::thread::id caller = std::this_thread::get_id();
    for (int i = 0; i < 2; ++i)
        DispatchQueue::global().async([&] {
            if (std::this_thread::get_id() == caller)
                onCaller = true;
            ++arrived;
            // Each block waits up to 60000 ms for the other to arrive; run one after another, the
            // first would time out and met would stay below 2.
            if (waitUntil([&] { return arrived.load() == 2; }, 60000))
                ++met;
            ++done;
        });
    // Blocks run one after the other would each wait out the minute.
    ASSERT_TRUE(waitUntil([&] { return done.load() == 2; }, 180000));
    // met of 2 means both blocks were running at the same time.
    EXPECT_EQ(met.load(), 2);
    EXPECT_FALSE(onCaller.load());
}

TEST(DispatchTest, ThrowingBlockDoesNotStopTheQueue)
{
    std::atomic<bool> later{false};
    // The second block setting later shows the queue went on running after this block threw.
    DispatchQueue::global().async([] { throw std::runtime_error("boom"); });
    DispatchQueue::global().async([&] { later = true; });
    EXPECT_TRUE(waitUntil([&] { return later.load(); }));
}

TEST(DispatchTest, SignalHandlerRunsOnTheGlobalQueue)
{
    std::mutex mutex;
    std::vector<int> seen;
    std::vector<std::thread::id> threads;
    auto handler = [&](int signal) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(signal);
        threads.push_back(std::this_thread::get_id());
    };
    ASSERT_TRUE(installSignalHandler(SIGUSR1, handler));
    ASSERT_TRUE(installSignalHandler(SIGUSR2, handler));

    // The first wait fixes seen[0] as SIGUSR1; the next two signals may be handled in either
    // order, so only the sorted rest of seen is compared.
    ASSERT_EQ(raise(SIGUSR1), 0);
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return seen.size() == 1;
    }));
    ASSERT_EQ(raise(SIGUSR2), 0);
    // raise sends to the calling thread, while kill sends to the whole process; both kinds must
    // reach the handler.
    ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return seen.size() == 3;
    }));
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<int> sorted(seen.begin() + 1, seen.end());
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(seen[0], SIGUSR1);
    EXPECT_EQ(sorted, (std::vector<int>{SIGUSR1, SIGUSR2}));
    // No handler call ran on the test's own thread.
    for (auto id : threads)
        EXPECT_NE(id, std::this_thread::get_id());
}

TEST(DispatchTest, ReinstallReplacesTheHandler)
{
    std::atomic<int> first{0}, second{0};
    ASSERT_TRUE(installSignalHandler(SIGHUP, [&](int) { ++first; }));
    ASSERT_TRUE(installSignalHandler(SIGHUP, [&](int) { ++second; }));
    // Waiting for second and then finding first still 0 shows reinstalling replaced the handler
    // rather than adding one.
    ASSERT_EQ(raise(SIGHUP), 0);
    ASSERT_TRUE(waitUntil([&] { return second.load() == 1; }));
    EXPECT_EQ(first.load(), 0);
}

TEST(DispatchTest, UncatchableSignalsAreRefused)
{
    EXPECT_FALSE(installSignalHandler(SIGKILL, [](int) {}));
    EXPECT_FALSE(installSignalHandler(SIGSTOP, [](int) {}));
    // Signal 0 and a null handler are refused like SIGKILL and SIGSTOP, which no process can
    // catch.
    EXPECT_FALSE(installSignalHandler(0, [](int) {}));
    EXPECT_FALSE(installSignalHandler(SIGUSR1, nullptr));
}

TEST(DispatchDeathTest, SigtermEndsTheProcessThroughTheHandOver)
{
    // The daemon's pattern: the handler on the global queue ends the process
    // while the main thread sits in dispatchMain.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            alarm(30);  // a hang ends as a failure
            if (!installSignalHandler(SIGTERM, [](int signal) { _exit(signal == SIGTERM ? 0 : 9); }))
                _exit(8);
            DispatchQueue::main().async([] { kill(getpid(), SIGTERM); });
            dispatchMain();
        },
        testing::ExitedWithCode(0), "");
}
