/*
 * Checks that the four diagnostics reporting functions hand a hook the level, file, function, line
 * and formatted text, that clearing the hook stops delivery, and that the log hook writes one log
 * line per report at the matching level. The first test installs record, which appends each report
 * to the shared static vector from reports(). kCalls pairs each reporting function with its
 * expected level and log name and drives both tests. TearDown puts the log hook back so later
 * tests keep logging.
 */
#include "platform/diagnostics.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "log/diagnosticslog.h"
#include "tests/logsupport.h"
#include "tests/testsupport.h"

namespace {

// Evaluated during static initialisation, so the sandbox root is installed before any test body
// runs.
const bool g_sandbox = installSandboxRoot();

struct Report {
    diagnostics::Level level;
    std::string file;
    std::string function;
    int line;
    std::string text;
};

std::vector<Report>& reports()
{
    // A function-local static, built on first use and kept across hook calls; nothing in this file
    // clears it, so the index checks in the first test assume only that test records.
    static std::vector<Report> all;
    return all;
}

void record(diagnostics::Level level, const char* file, const char* function, int line, const char* format,
            va_list args)
{
    char text[256];
    // Text longer than 255 characters is cut by vsnprintf, which still ends the buffer with a
    // null.
    vsnprintf(text, sizeof text, format, args);
    // A null function name becomes an empty string, because constructing std::string from a null
    // pointer is undefined; file and format are used as given.
    reports().push_back({level, file, function ? function : "", line, text});
}

struct Call {
    void (*report)(const char*, const char*, int, const char*, ...);
    diagnostics::Level level;
    const char* logLevel;
};

// The row order fixes the order of reports checked in the first test, and logLevel is the name the
// log line must begin with.
const Call kCalls[] = {
    {diagnostics::error, diagnostics::Level::Error, "ERROR"},
    {diagnostics::warn, diagnostics::Level::Warning, "WARNING"},
    {diagnostics::info, diagnostics::Level::Info, "INFO"},
    {diagnostics::detail, diagnostics::Level::Detail, "DETAIL"},
};

class Diagnostics : public ::testing::Test {
protected:
    // Every test program's reports go to its log (testsupport): put that back.
    void TearDown() override { logPlatformDiagnostics(); }
};

TEST_F(Diagnostics, EachLevelReachesTheHookWithItsPlaceAndText)
{
    diagnostics::setHook(record);
    for (const Call& call : kCalls)
        call.report("platform/thing.cpp", "doThing", 42, "Thing: %s %d", "went", 7);
    diagnostics::setHook(nullptr);
    // Sent after the hook is cleared; if it were recorded, the size check below would fail.
    diagnostics::error("platform/thing.cpp", "doThing", 43, "not seen");

    ASSERT_EQ(reports().size(), std::size(kCalls));
    for (size_t i = 0; i < std::size(kCalls); ++i) {
        SCOPED_TRACE(kCalls[i].logLevel);
        EXPECT_EQ(reports()[i].level, kCalls[i].level);
        EXPECT_EQ(reports()[i].file, "platform/thing.cpp");
        EXPECT_EQ(reports()[i].function, "doThing");
        EXPECT_EQ(reports()[i].line, 42);
        EXPECT_EQ(reports()[i].text, "Thing: went 7");
    }
}

TEST_F(Diagnostics, TheLogHookWritesALogLineOfTheSameLevel)
{
    startLog();
    logPlatformDiagnostics();
    LogFromHere log;
    for (const Call& call : kCalls)
        call.report("platform/thing.cpp", "doThing", 42, "Thing: %s at %s", "reported", call.logLevel);
    const std::string text = log.text();
    for (const Call& call : kCalls) {
        SCOPED_TRACE(call.logLevel);
        // For the error row the text must contain "ERROR\tThing: reported at ERROR
        // (thing.cpp:42:doThing)": the directory is dropped from the file name.
        EXPECT_NE(text.find(std::string(call.logLevel) + "\tThing: reported at " + call.logLevel +
                            " (thing.cpp:42:doThing)"),
                  std::string::npos)
            << text;
    }
}

} // namespace
