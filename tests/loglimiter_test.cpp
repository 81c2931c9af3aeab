/*
 * Checks that LogLimiter lets at most a set number of lines through per second and later writes
 * one line counting those it left out. ManualClock feeds the limiter a steady_clock time read from
 * an atomic millisecond value, so a test sets the time before each allow() call. The first test
 * replays calls at chosen milliseconds, then compares the number allowed and the counts parsed
 * from the log. The other tests cover flush() writing the held count, and several threads sharing
 * one allowance.
 */
#include "platform/loglimiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/logsupport.h"
#include "tests/testsupport.h"

namespace {

// Initialized at namespace scope, so the sandbox root is installed before main and before any test
// runs.
const bool g_sandbox = installSandboxRoot();

using Clock = std::chrono::steady_clock;

// A clock the test moves by hand.
class ManualClock {
public:
    LogLimiter::Clock clock()
    {
        // Turns m_ms into milliseconds since the steady_clock epoch; the lambda captures this, so
        // the ManualClock must outlive every limiter given the clock.
        return [this] { return Clock::time_point(std::chrono::milliseconds(m_ms.load())); };
    }
    void set(long long ms) { m_ms = ms; }

private:
    // Base time; tests add their offsets to 1000000 ms.
    std::atomic<long long> m_ms{1000000};
};

// How many lines of the log hold text.
int linesWith(const std::string& log, const std::string& text)
{
    int count = 0;
    for (const std::string& line : splitLines(log))
        count += line.find(text) != std::string::npos;
    return count;
}

// E.g. the second case: 0..7 ms allows 5 and leaves 3; the line at 1000 ms is allowed (6 in all)
// and writes the count "3".
TEST(LogLimiter, AFewLinesASecondThenOneCountLine)
{
    startLog();
    struct Case {
        const char* name;
        std::vector<long long> calls;  // ms at which a line is offered
        int allowed;
        std::vector<std::string> counts;  // the counts written, in order
    };
    std::vector<Case> cases = {
        {"a burst in one second", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 5, {}},
        {"a burst, then a line in the next second", {0, 1, 2, 3, 4, 5, 6, 7, 1000}, 6, {"3"}},
        {"a burst, then a line long after", {0, 1, 2, 3, 4, 5, 6, 60000}, 6, {"2"}},
        {"spread out: nothing left out", {0, 300, 600, 900, 1200, 1500, 1800, 2100, 2400}, 9, {}},
        {"two bursts", {0, 1, 2, 3, 4, 5, 6, 1000, 1001, 1002, 1003, 1004, 1005, 2000}, 11, {"2", "1"}},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        // The log keeps the lines of earlier cases, so each case needs its own text; otherwise
        // their count lines would match this case's suffix.
        std::string what = "burst lines " + std::to_string(index++);
        LogLimiter limiter("LimiterTest", what.c_str(), 5, clock.clock());
        int allowed = 0;
        for (long long ms : c.calls) {
            clock.set(1000000 + ms);
            allowed += limiter.allow();
        }
        EXPECT_EQ(c.allowed, allowed);
        std::vector<std::string> counts;
        const std::string prefix = "LimiterTest: ";
        const std::string suffix = " more " + what + " left out of the log";
        for (const std::string& line : splitLines(logText())) {
            size_t end = line.find(suffix);
            // Searches back from the suffix, so the slice between prefix and suffix is just the
            // number; when the suffix is absent the if drops the line.
            size_t start = line.rfind(prefix, end);
            if (end != std::string::npos && start != std::string::npos)
                counts.push_back(line.substr(start + prefix.size(), end - start - prefix.size()));
        }
        EXPECT_EQ(c.counts, counts);
    }
}

TEST(LogLimiter, FlushWritesTheCountOnceTheSecondIsOver)
{
    startLog();
    ManualClock clock;
    LogLimiter limiter("LimiterTest", "flushed lines", 2, clock.clock());
    // 10 offers at one time: 2 allowed, 8 held.
    for (int i = 0; i < 10; ++i)
        limiter.allow();
    EXPECT_TRUE(limiter.holdsCount());
    limiter.flush();  // the second is not over
    EXPECT_EQ(0, linesWith(logText(), "flushed lines left out"));
    clock.set(1000000 + 1000);
    limiter.flush();
    // The second flush writes nothing more, because the first cleared the count.
    limiter.flush();
    EXPECT_FALSE(limiter.holdsCount());
    EXPECT_EQ(1, linesWith(logText(), "LimiterTest: 8 more flushed lines left out of the log"));
    // A new second starts with the next line.
    EXPECT_TRUE(limiter.allow());
}

TEST(LogLimiter, ThreadsShareOneAllowance)
{
    ManualClock clock;
    LogLimiter limiter("LimiterTest", "shared lines", 5, clock.clock());
    std::atomic<int> allowed(0);
    std::vector<std::thread> threads;
    // 8 threads × 200 = 1600 offers at one unchanging time, yet only 5 may pass in total.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i)
                allowed += limiter.allow();
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(5, allowed.load());
}

} // namespace
