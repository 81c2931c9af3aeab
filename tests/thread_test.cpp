/*
 * Checks the Thread base class: start, stop, resume and kill, the m_running and m_stopped flags,
 * the process-wide thread count, auto-deletion, and the reporting of exceptions that escape run.
 * It also checks Guard and GuardedPtr locking. Three local subclasses supply run bodies. Tests
 * poll m_running with waitUntil, because nothing here joins a Thread. Two death tests run in a
 * process of their own: one needs Thread::init never to have been called, the other ends the
 * process while a worker is still running.
 */
#include "log/diagnosticslog.h"
#include "platform/diagnostics.h"
#include "tests/testsupport.h"
#include "util/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Runs a body given by the test.
class LambdaThread : public Thread {
public:
    // The body gets the thread itself so it can watch m_stopped. m_runs counts each entry into
    // run, including runs that throw.
    explicit LambdaThread(std::function<void(LambdaThread*)> body) : m_body(std::move(body)) {}
    void run() override
    {
        ++m_runs;
        m_body(this);
    }

    std::function<void(LambdaThread*)> m_body;
    std::atomic<int> m_runs{0};
};

// Loops until stopped, as every worker of the daemon does.
class PollingThread : public Thread {
public:
    void run() override
    {
        // Set before the loop, so a test knows run has begun before it calls stop or kill. The
        // loop then notices m_stopped within about a millisecond.
        m_entered = true;
        while (!m_stopped)
            usleep(1000);
    }
    std::atomic<bool> m_entered{false};
};

// Counts SelfDestroyingThread destructor calls, so a test can see that the object was deleted
// without holding a pointer to it.
std::atomic<int> g_destroyed{0};

class SelfDestroyingThread : public Thread {
public:
    // With m_autoDestroy set in the constructor, the object is deleted once its run ends
    // (AutoDestroyDeletesTheObject waits for that).
    SelfDestroyingThread() { m_autoDestroy = true; }
    ~SelfDestroyingThread() override { ++g_destroyed; }
};

// Destroyed after the library's own statics (this file's statics are made
// first), so a worker keeps running while the process tears down.
std::atomic<bool> g_lingerAtExit{false};
struct LingerAtExit {
    ~LingerAtExit()
    {
        // Only RegistryMutexOutlivesProcessExit sets the flag, so other test programs exit without
        // the delay.
        if (g_lingerAtExit)
            usleep(50000);
    }
} g_linger;

} // namespace

// In a process of its own, whatever ran before it in this one: there the
// registry mutex does not exist yet.
TEST(ThreadDeathTest, WorksBeforeInit)
{
    // The threadsafe style runs the statement in a freshly executed copy of the test program. That
    // child has never called init, so m_threadMutex is still null. A failed check prints its name
    // and exits with 1.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto check = [](bool ok, const char* what) {
                if (!ok) {
                    fprintf(stderr, "failed: %s\n", what);
                    exit(1);
                }
            };
            check(Thread::m_threadMutex.load() == nullptr, "no registry mutex yet");
            check(Thread::getThreadCount() == 1, "one thread before");
            LambdaThread t([](LambdaThread*) {});
            t.start();
            check(waitUntil([&] { return !t.m_running; }), "the thread ended");
            check(t.m_runs == 1, "it ran once");
            check(Thread::getThreadCount() == 1, "one thread after");
            exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ThreadTest, InitKeepsTheMutexItMade)
{
    // A second init must keep the same mutex and leave the thread count alone.
    Thread::init();
    int before = Thread::getThreadCount();
    Mutex* first = Thread::m_threadMutex.load();
    ASSERT_NE(first, nullptr);
    Thread::init();
    EXPECT_EQ(Thread::m_threadMutex.load(), first);
    EXPECT_EQ(Thread::getThreadCount(), before);
}

TEST(ThreadTest, StopBeforeStartOnlyRaisesTheFlag)
{
    Thread::init();
    LambdaThread t([](LambdaThread*) {});
    // Before any start, stop only raises m_stopped, and resume lowers it. A later start clears it
    // again, so run is entered.
    t.stop();
    EXPECT_TRUE(t.m_stopped);
    EXPECT_FALSE(t.m_running);
    EXPECT_EQ(t.m_runs, 0);
    t.resume();
    EXPECT_FALSE(t.m_stopped);
    t.stop();

    t.start();
    EXPECT_FALSE(t.m_stopped);
    ASSERT_TRUE(waitUntil([&] { return !t.m_running; }));
    EXPECT_EQ(t.m_runs, 1);
}

TEST(ThreadTest, ARunThatReturnsAtOnceCanBeStartedAgain)
{
    Thread::init();
    int before = Thread::getThreadCount();
    LambdaThread t([](LambdaThread*) {});
    // The same object is started three times, and m_runs must match the round each time.
    for (int round = 1; round <= 3; ++round) {
        t.start();
        ASSERT_TRUE(waitUntil([&] { return !t.m_running; }));
        EXPECT_EQ(t.m_runs, round);
        // Counted out before m_running cleared.
        EXPECT_EQ(Thread::getThreadCount(), before);
    }
}

TEST(ThreadTest, StopEndsAPollingRunAndCountsTheThread)
{
    Thread::init();
    int before = Thread::getThreadCount();
    PollingThread t;
    t.start();
    ASSERT_TRUE(waitUntil([&] { return t.m_entered.load(); }));
    EXPECT_TRUE(t.m_running);
    // The count is one higher while run loops and back to before once it has ended.
    EXPECT_EQ(Thread::getThreadCount(), before + 1);
    t.stop();
    ASSERT_TRUE(waitUntil([&] { return !t.m_running; }));
    EXPECT_EQ(Thread::getThreadCount(), before);

    // A stopped object is reused: start clears the stop request.
    t.m_entered = false;
    t.start();
    ASSERT_TRUE(waitUntil([&] { return t.m_entered.load(); }));
    EXPECT_TRUE(t.m_running);
    t.stop();
    ASSERT_TRUE(waitUntil([&] { return !t.m_running; }));
}

TEST(ThreadTest, AnExceptionFromRunEndsOnlyThatThread)
{
    Thread::init();
    int before = Thread::getThreadCount();
    // Both a std::exception and a thrown int must be caught. The count must come back down, and
    // the object must start again with a new body.
    const std::vector<std::function<void(LambdaThread*)>> throwers = {
        [](LambdaThread*) { throw std::runtime_error("boom"); },
        [](LambdaThread*) { throw 42; },
    };
    for (const auto& body : throwers) {
        LambdaThread t(body);
        t.start();
        ASSERT_TRUE(waitUntil([&] { return !t.m_running; }));
        EXPECT_EQ(t.m_runs, 1);
        EXPECT_EQ(Thread::getThreadCount(), before);
        // The object is still usable afterwards.
        t.m_body = [](LambdaThread*) {};
        t.start();
        ASSERT_TRUE(waitUntil([&] { return !t.m_running; }));
        EXPECT_EQ(t.m_runs, 2);
    }
}

std::mutex g_reportedMutex;
// Guarded by g_reportedMutex. reported() hands out a copy taken under the lock.
std::vector<std::string> g_reported;

void recordError(diagnostics::Level, const char*, const char*, int, const char* format, va_list args)
{
    char text[256];
    // Messages longer than 255 bytes are cut by vsnprintf.
    vsnprintf(text, sizeof(text), format, args);
    std::lock_guard<std::mutex> lock(g_reportedMutex);
    g_reported.push_back(text);
}

std::vector<std::string> reported()
{
    std::lock_guard<std::mutex> lock(g_reportedMutex);
    return g_reported;
}

TEST(ThreadTest, AnExceptionFromRunIsReportedAsAnError)
{
    Thread::init();
    diagnostics::setHook(recordError);
    const std::vector<std::function<void(LambdaThread*)>> throwers = {
        [](LambdaThread*) { throw std::runtime_error("boom"); },
        [](LambdaThread*) { throw 42; },
        [](LambdaThread*) {},
    };
    for (const auto& body : throwers) {
        LambdaThread t(body);
        t.start();
        ASSERT_TRUE(waitUntil([&] { return !t.m_running; }));
    }
    // Expected are exactly two messages, in order. The body that returns normally reports nothing,
    // and an exception that is not a std::exception is reported as "unknown exception".
    logPlatformDiagnostics();
    std::vector<std::string> expected = {"Thread: exception escaped from run: boom",
                                         "Thread: exception escaped from run: unknown exception"};
    EXPECT_EQ(expected, reported());
}

TEST(ThreadTest, AutoDestroyDeletesTheObject)
{
    Thread::init();
    int before = Thread::getThreadCount();
    g_destroyed = 0;
    // The test never deletes t: the thread deletes it after run. The test waits for that and for
    // the count to drop.
    auto* t = new SelfDestroyingThread();
    t->start();
    ASSERT_TRUE(waitUntil([] { return g_destroyed.load() == 1; }));
    ASSERT_TRUE(waitUntil([&] { return Thread::getThreadCount() == before; }));
}

TEST(ThreadTest, KillCancelsARunningThreadAndCountsItOut)
{
    Thread::init();
    int before = Thread::getThreadCount();
    // ThreadSanitizer does not see that a thread cancelled inside a sleep has
    // ended (nothing joins it) and reports the object's memory when the
    // stack reuses it; in static storage it is never reused.
    static PollingThread t;
    // kill returns false on a thread that is not running, both before start and after it has
    // ended.
    EXPECT_FALSE(t.kill());
    t.start();
    ASSERT_TRUE(waitUntil([&] { return t.m_entered.load(); }));
    EXPECT_TRUE(t.kill());
    ASSERT_TRUE(waitUntil([&] { return !t.m_running; }));
    EXPECT_EQ(Thread::getThreadCount(), before);
    EXPECT_FALSE(t.kill());
}

TEST(ThreadTest, ManyThreadsKeepTheCountConsistent)
{
    Thread::init();
    int before = Thread::getThreadCount();
    std::vector<std::unique_ptr<LambdaThread>> threads;
    for (int i = 0; i < 32; ++i) {
        // 32 threads, each sleeping 2 ms, run at once. The count must return exactly to its value
        // before once all have ended.
        threads.emplace_back(new LambdaThread([](LambdaThread*) { usleep(2000); }));
        threads.back()->start();
    }
    for (auto& t : threads)
        ASSERT_TRUE(waitUntil([&] { return !t->m_running; }));
    EXPECT_EQ(Thread::getThreadCount(), before);
}

// A worker still taking the registry mutex while the process exits must not
// find it destroyed.
TEST(ThreadDeathTest, RegistryMutexOutlivesProcessExit)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Thread::init();
            LambdaThread* t = new LambdaThread([](LambdaThread* self) {
                // Takes the registry mutex over and over. The thread is never stopped, so it is
                // still taking it while exit runs the static destructors, which g_linger holds
                // back. A crash there would turn exit code 0 into a failure.
                while (!self->m_stopped)
                    Thread::getThreadCount();
            });
            t->start();
            usleep(20000);
            g_lingerAtExit = true;
            exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(GuardTest, NullMutexDoesNothing)
{
    {
        // A null mutex gives a Guard that holds nothing and does nothing when destroyed.
        Guard guard(static_cast<Mutex*>(nullptr));
        EXPECT_EQ(guard.m_mutex, nullptr);
    }
    SUCCEED();
}

TEST(GuardTest, SerialisesCounters)
{
    Mutex mutex;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (int n = 0; n < 20000; ++n) {
                Guard guard(&mutex);
                ++counter;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    // 4 threads times 20000 increments make 80000 only if every increment ran under the mutex.
    EXPECT_EQ(counter, 80000);
}

namespace {

struct Record {
    int value = 0;
};

// Returned by value while locked, so the lock goes with the returned object to the caller.
GuardedPtr<Record> lend(Record* record, Mutex* mutex)
{
    GuardedPtr<Record> ptr(record, mutex);
    ptr->value = 1;
    return ptr;
}

} // namespace

TEST(GuardedPtrTest, HandsTheLockOnWhenReturned)
{
    Record record;
    Mutex mutex;
    std::atomic<bool> entered{false};
    std::thread other;
    {
        GuardedPtr<Record> ptr = lend(&record, &mutex);
        EXPECT_EQ((*ptr).value, 1);
        other = std::thread([&] {
            Guard guard(&mutex);
            entered = true;
        });
        // The lock stays with the receiver after the source is gone.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The other thread blocks in Guard until ptr leaves this scope, 50 ms later at least.
        EXPECT_FALSE(entered);
        ptr->value = 2;
    }
    other.join();
    EXPECT_TRUE(entered);
    EXPECT_EQ(record.value, 2);

    GuardedPtr<Record> early(&record, &mutex);
    // A second release must be harmless. The Guard after it expects the mutex to be free again.
    early.release();
    early.release();
    Guard again(&mutex);
}
