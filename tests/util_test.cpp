/*
 * Checks Util's time, size, speed and hex formatting helpers and its calendar conversion against
 * fixed expected texts and numbers. Cases that depend on local time run under ScopedTimeZone,
 * which sets TZ and calls tzset before any formatting, and the formatter cases compare the buffer
 * form with the CString-returning form. Timegm is checked on chosen fields, including months
 * outside 0 to 11, and on a long sweep compared with gmtime_r. The last tests hold the clock
 * readers against each other and check the fixed answers some helpers give.
 */
#include "util/util.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/testsupport.h"

namespace {

// Sets the process time zone for one test and restores the old one.
class ScopedTimeZone {
public:
    // m_env is set before the body runs, so tzset reads the new TZ and the local-time conversions
    // that follow use it.
    explicit ScopedTimeZone(const char* zone) : m_env("TZ", zone) { tzset(); }
    ~ScopedTimeZone() { tzset(); }

private:
    ScopedEnv m_env;
};

// Fields are stored as given, without normalising, so a case can pass microseconds outside 0 to
// 999999 on to FormatTime.
timeval makeTimeval(long long seconds, long long micros)
{
    timeval tv;
    tv.tv_sec = time_t(seconds);
    tv.tv_usec = suseconds_t(micros);
    return tv;
}

// The month is zero-based like tm_mon, so makeTm(2000, 1, 29) is the 29th of February; fields out
// of range are kept as given for Timegm to normalise.
tm makeTm(int year, int month, int day, int hour = 0, int minute = 0, int second = 0)
{
    tm t;
    // Zeroes the fields not set below, such as tm_wday, tm_yday and tm_isdst.
    memset(&t, 0, sizeof(t));
    t.tm_year = year - 1900;
    t.tm_mon = month;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

std::string text(const CString& s)
{
    // A null text is shown as "<null>", so an empty result and a missing one differ in a
    // comparison.
    return s.m_text ? std::string(s.m_text) : std::string("<null>");
}

} // namespace

TEST(UtilFormatTime, LogStampMillisecondsAndYears)
{
    ScopedTimeZone zone("UTC");
    struct Case {
        long long seconds;
        long long micros;
        const char* expected;
    };
    const Case cases[] = {
        {0, 0, "Thu Jan 01 00:00:00.000 1970"},
        {0, 999, "Thu Jan 01 00:00:00.000 1970"},
        {0, 999999, "Thu Jan 01 00:00:00.999 1970"},
        {0, 1000000, "Thu Jan 01 00:00:01.000 1970"},
        {951825600, 250000, "Tue Feb 29 12:00:00.250 2000"},
        {2147483647, 0, "Tue Jan 19 03:14:07.000 2038"},
        {2147483648LL, 1000, "Tue Jan 19 03:14:08.001 2038"},
        {4102444800LL, 0, "Fri Jan 01 00:00:00.000 2100"},
        // Out-of-range microseconds move whole seconds.
        {0, 2500000, "Thu Jan 01 00:00:02.500 1970"},
        {10, -1, "Thu Jan 01 00:00:09.999 1970"},
    };
    for (const Case& c : cases) {
        char buffer[50];
        // Filled with 'x' so that a missing terminator would show up in the STREQ.
        memset(buffer, 'x', sizeof(buffer));
        // The buffer form returns the length of the text it wrote, 28 for every case of this
        // table.
        int length = Util::FormatTime(makeTimeval(c.seconds, c.micros), buffer, int(sizeof(buffer)));
        EXPECT_STREQ(c.expected, buffer) << c.seconds << " " << c.micros;
        EXPECT_EQ(int(strlen(c.expected)), length);
        // The CString form must give exactly the text of the buffer form.
        EXPECT_EQ(std::string(c.expected), text(Util::FormatTime(makeTimeval(c.seconds, c.micros))));
    }
}

TEST(UtilFormatTime, LogStampUsesLocalTime)
{
    // A POSIX TZ of "XST-2" lies two hours east of UTC, so the epoch reads 02:00 local time.
    ScopedTimeZone zone("XST-2");
    char buffer[50];
    Util::FormatTime(makeTimeval(0, 0), buffer, int(sizeof(buffer)));
    EXPECT_STREQ("Thu Jan 01 02:00:00.000 1970", buffer);
}

TEST(UtilFormatTime, LogStampCutsAtBufferSize)
{
    ScopedTimeZone zone("UTC");
    char buffer[16];
    memset(buffer, 'x', sizeof(buffer));
    // The full stamp is 28 characters; a size of 10 keeps 9 of them and the terminator, yet the
    // full length is still returned, as snprintf does.
    EXPECT_EQ(28, Util::FormatTime(makeTimeval(0, 0), buffer, 10));
    EXPECT_STREQ("Thu Jan 0", buffer);
    // Nothing is written past the size given.
    EXPECT_EQ('x', buffer[10]);

    memset(buffer, 'x', sizeof(buffer));
    // A size of 0 writes nothing at all, not even a terminator.
    EXPECT_EQ(28, Util::FormatTime(makeTimeval(0, 0), buffer, 0));
    EXPECT_EQ('x', buffer[0]);
}

TEST(UtilFormatTime, FormatWithMilliseconds)
{
    ScopedTimeZone zone("UTC");
    struct Case {
        const char* format;
        const char* expected;
    };
    const Case cases[] = {
        {"%H:%M:%S.zzz", "12:00:00.250"},
        {"zzz-zzz", "250-zzz"},
        {"%Y-%m-%d", "2000-02-29"},
        {"", ""},
    };
    for (const Case& c : cases) {
        char buffer[64];
        // 250999 microseconds give 250: milliseconds are cut rather than rounded, and only the
        // first "zzz" is replaced.
        Util::FormatTime(makeTimeval(951825600, 250999), c.format, buffer, int(sizeof(buffer)));
        EXPECT_STREQ(c.expected, buffer) << c.format;
    }

    char buffer[64];
    // 1000000 microseconds carry into the seconds, so 59 s shows as 01:00.
    Util::FormatTime(makeTimeval(59, 1000000), "%M:%S.zzz", buffer, int(sizeof(buffer)));
    EXPECT_STREQ("01:00.000", buffer);

    // The nanosecond form: 7999999 ns is 7.999999 ms, cut to 007, one second past the stamp of the
    // table above.
    Util::FormatTime(uint64_t(951825601) * 1000000000u + 7999999u, "%S.zzz", buffer, int(sizeof(buffer)));
    EXPECT_STREQ("01.007", buffer);

    // A result that does not fit leaves an empty text, never garbage.
    char small[4];
    memset(small, 'x', sizeof(small));
    // "%Y-%m-%d" needs 11 bytes with its terminator, far more than the 4 given.
    Util::FormatTime(makeTimeval(0, 0), "%Y-%m-%d", small, int(sizeof(small)));
    EXPECT_STREQ("", small);
}

TEST(UtilFormatTime, CtimeText)
{
    ScopedTimeZone zone("UTC");
    char buffer[40];
    memset(buffer, 'x', sizeof(buffer));
    Util::FormatTime(time_t(0), buffer, int(sizeof(buffer)));
    // The ctime layout pads the day with a space and has no milliseconds.
    EXPECT_STREQ("Thu Jan  1 00:00:00 1970", buffer);
    EXPECT_EQ("Tue Feb 29 12:00:00 2000", text(Util::FormatTime(time_t(951825600))));
    EXPECT_EQ("Fri Jan  1 00:00:00 2100", text(Util::FormatTime(time_t(4102444800LL))));

    // A buffer smaller than the text gets a terminated prefix.
    char small[8];
    // 8 bytes hold the first 7 characters and the terminator.
    Util::FormatTime(time_t(0), small, int(sizeof(small)));
    EXPECT_STREQ("Thu Jan", small);
}

TEST(UtilTimegm, KnownDates)
{
    struct Case {
        tm fields;
        long long expected;
    };
    // Out-of-range fields carry over: month -13 of 2001 is -2 * 12 + 11, so month 11 of 1999, and
    // 25 h 61 min 61 s add 90000 + 3660 + 61 = 93721 seconds to the day.
    const Case cases[] = {
        {makeTm(1970, 0, 1), 0},
        {makeTm(1969, 11, 31, 23, 59, 59), -1},
        {makeTm(2000, 1, 29, 12), 951825600},
        {makeTm(2000, 11, 1), 975628800},
        {makeTm(2001, -1, 1), 975628800},   // a negative month borrows a year
        {makeTm(1999, 23, 1), 975628800},   // month 23 carries one year
        {makeTm(2001, -13, 1), 944006400},  // 1999-12-01
        {makeTm(2038, 0, 19, 3, 14, 8), 2147483648LL},
        {makeTm(2100, 2, 1), 4107542400LL},  // 2100 is not a leap year
        {makeTm(2400, 1, 29), 13574563200LL}, // 2400 is
        {makeTm(1970, 0, 1, 25, 61, 61), 25 * 3600 + 61 * 60 + 61},
    };
    // Results are compared as long long so negative ones, such as -1 for the last second before
    // the epoch, compare as numbers whatever the width of time_t.
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, (long long)Util::Timegm(&c.fields))
            << c.fields.tm_year + 1900 << "-" << c.fields.tm_mon << "-" << c.fields.tm_mday;
}

TEST(UtilTimegm, AgreesWithTheSystemOverFiveCenturies)
{
    // Every 13th day from 1901 to 2500 at a changing time of day.
    for (long long day = -25000; day < 193000; day += 13) {
        // The time of day is the day number modulo 86400, made non-negative: day -25000 gives
        // 61400 s, so the sweep moves through the hours as well as the days.
        time_t when = time_t(day * 86400 + (day % 86400 + 86400) % 86400);
        tm broken;
        ASSERT_NE(nullptr, gmtime_r(&when, &broken));
        // gmtime_r's fields must convert back to the very same second.
        ASSERT_EQ((long long)when, (long long)Util::Timegm(&broken)) << day;
    }
}

TEST(UtilFormatSize, Thresholds)
{
    struct Case {
        long long bytes;
        const char* expected;
    };
    // A unit steps up only past 1000 of the one below, the value then shown with two decimals on a
    // base of 1024: 1001 B is 1001 / 1024 = 0.98 KB, 1024000 B is exactly 1000.00 KB. Zero alone
    // is shown in MB.
    const Case cases[] = {
        {0, "0 MB"},
        {1, "1 B"},
        {1000, "1000 B"},
        {1001, "0.98 KB"},
        {1024000, "1000.00 KB"},
        {1024001, "0.98 MB"},
        {1048576000, "1000.00 MB"},
        {1048576001, "0.98 GB"},
        {5000000000000LL, "4656.61 GB"},
        {-5, "-5 B"},
        // Wider than an int: the whole count is printed.
        {-4294967297LL, "-4294967297 B"},
        {LLONG_MIN, "-9223372036854775808 B"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(std::string(c.expected), text(Util::FormatSize(c.bytes))) << c.bytes;
}

TEST(UtilFormatSpeed, Thresholds)
{
    struct Case {
        int bytesPerSecond;
        const char* expected;
    };
    // Below 1 MB/s whole KB are shown, cut down: 1023999 / 1024 = 999.99 gives 999. Decimals then
    // shrink: 10485759 B/s is 9.99999 MB, rounded to 10.00; exactly 10 MB gives 10.0, and from 100
    // MB none, so INT_MAX gives 2047.
    const Case cases[] = {
        {0, "0 KB/s"},
        {1023, "0 KB/s"},
        {1023999, "999 KB/s"},
        {1024000, "0.98 MB/s"},
        {10485759, "10.00 MB/s"},
        {10485760, "10.0 MB/s"},
        {104857599, "100.0 MB/s"},
        {104857600, "100 MB/s"},
        {INT_MAX, "2047 MB/s"},
        {-2048, "-2 KB/s"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(std::string(c.expected), text(Util::FormatSpeed(c.bytesPerSecond))) << c.bytesPerSecond;
}

TEST(UtilFormatBuffer, TwoHexDigitsPerByte)
{
    const char bytes[] = {'\x0a', '\xff', '\x00', '\x80'};
    EXPECT_EQ("0a ff ", text(Util::FormatBuffer(bytes, 2)));
    // Bytes from 0x80 up are not sign-extended.
    EXPECT_EQ("0a ff 00 80 ", text(Util::FormatBuffer(bytes, 4)));
    // A count of zero, or no buffer, gives an empty text rather than a null one.
    EXPECT_EQ("", text(Util::FormatBuffer(bytes, 0)));
    EXPECT_EQ("", text(Util::FormatBuffer(nullptr, 4)));
}

TEST(UtilInt64, JoinAndSplit)
{
    const unsigned halves[][2] = {{0, 0}, {1, 2}, {0xffffffffu, 0x1u}, {0x80000000u, 0xffffffffu}};
    for (const auto& h : halves) {
        int64_t joined = Util::JoinInt64(h[0], h[1]);
        // The first value goes into the upper 32 bits, so a high half of 0x80000000 sets the sign
        // bit of the joined value.
        EXPECT_EQ((uint64_t(h[0]) << 32) | h[1], uint64_t(joined));
        unsigned hi = 7, lo = 7;
        // Both outputs start at 7, so each of them must be written.
        Util::SplitInt64(joined, &hi, &lo);
        EXPECT_EQ(h[0], hi);
        EXPECT_EQ(h[1], lo);
    }
}

TEST(UtilClocks, UnitsAgree)
{
    time_t seconds = Util::CurrentTime();
    int64_t micros = Util::GetCurrentTicks();
    int64_t millis = Util::timeSinceEpochMillisec();
    // The clocks are read one after another, so a margin of about two seconds allows for a second
    // changing in between.
    EXPECT_LE(std::llabs(micros / 1000000 - (long long)seconds), 2);
    EXPECT_LE(std::llabs(millis - micros / 1000), 2000);
    timeval tv;
    EXPECT_EQ(0, Util::GetTimeOfDay(&tv, nullptr));
    EXPECT_LE(std::llabs((long long)tv.tv_sec - (long long)seconds), 2);
}

TEST(UtilFixedAnswers, Values)
{
    // These helpers give fixed answers here; SetStandByMode and Init are called only to show that
    // they return.
    EXPECT_TRUE(Util::isIpv6Enabled());
    EXPECT_EQ(-1, Util::NumberOfCpuCores());
    Util::SetStandByMode(true);
    Util::Init();
    EXPECT_STREQ("6.0.268.73b926d", Util::VersionRevisionBuf);
}
