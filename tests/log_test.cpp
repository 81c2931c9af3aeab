/*
 * Tests a file logger and its registry by writing entries on a controllable clock into a temporary
 * sandbox root, then reading the files back. The reading helpers split each file into
 * tab-separated lines and treat a line whose text is wrapped in braces as a header holding an
 * RSA-wrapped AES key. They unwrap that key with the development private key and decrypt each
 * later entry, which has the form "base64 IV, blank, base64 ciphertext". The fixture points the
 * root environment variable at the sandbox and installs fakeClock, so each test sets g_now before
 * it writes. Later tests reach the process-wide registry through MainLog, which sets up the main
 * log once.
 */
#include "log/log.h"

#include "platform/platformenv.h"
#include "util/crypto/aescipher.h"
#include "util/crypto/rsacipher.h"
#include "util/messageencryptor.h"
#include "util/util.h"

#include "tests/testsupport.h"

#include <gtest/gtest.h>

#include "util/filesystem.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <ctime>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// ---- reading log files back -------------------------------------------------

struct LogLine {
    // Filled only for a line with at least three tabs: stamp, process id, thread id, then
    // everything after the third tab as text. A line with fewer tabs keeps its whole content in
    // text and leaves the other three empty.
    std::string stamp, pid, tid, text;
    // Set when text is at least two characters long, starts with '{' and ends with '}'. wrappedKey
    // is what lies between the braces, so "{}" gives a header with an empty key.
    bool header = false;
    std::string wrappedKey;
};

// Splits on '\n' and drops the separators. A trailing newline adds no empty last element, because
// the loop stops once start reaches the size, while a last line without a newline is still kept.
// For example, "a\nb" and "a\nb\n" both give {"a", "b"}, and empty input gives no lines.
std::vector<std::string> splitLines(const std::string& contents)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < contents.size()) {
        size_t end = contents.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(contents.substr(start));
            break;
        }
        lines.push_back(contents.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::vector<LogLine> readLog(const std::string& path)
{
    std::vector<LogLine> out;
    for (const std::string& line : splitLines(readWholeFile(path))) {
        LogLine l;
        size_t t1 = line.find('\t');
        size_t t2 = line.find('\t', t1 + 1);
        size_t t3 = line.find('\t', t2 + 1);
        // Any line missing one of the three tabs is kept as plain text, with no stamp, pid or tid
        // and no header flag.
        if (t1 == std::string::npos || t2 == std::string::npos || t3 == std::string::npos) {
            l.text = line;
            out.push_back(l);
            continue;
        }
        l.stamp = line.substr(0, t1);
        l.pid = line.substr(t1 + 1, t2 - t1 - 1);
        l.tid = line.substr(t2 + 1, t3 - t2 - 1);
        l.text = line.substr(t3 + 1);
        // Header detection looks only at the text after the third tab, so a braced line without
        // the three tabs is never a header.
        if (l.text.size() >= 2 && l.text.front() == '{' && l.text.back() == '}') {
            l.header = true;
            l.wrappedKey = l.text.substr(1, l.text.size() - 2);
        }
        out.push_back(l);
    }
    return out;
}

// Base64-decodes the wrapped text and RSA-decrypts it with the development private key from the
// source tree. It returns an empty string when decryption fails, and decryptLog then treats that
// header as giving no usable key.
std::string unwrapKey(const std::string& wrapped)
{
    std::string pem = readWholeFile(sourceDir() + "/keys/development-log-private.pem");
    RSACipher rsa(pem.data(), int(pem.size()), RSACipher::PRIVATE_KEY, nullptr);
    CharBuffer encrypted = CString(wrapped.c_str()).fromBase64();
    CharBuffer key;
    if (!rsa.decryptData(encrypted.m_data, static_cast<unsigned long>(encrypted.m_size), 1, key))
        return std::string();
    return std::string(key.m_data, size_t(key.m_size));
}

// The payloads of a file, each decrypted with the key of the header before it.
// An entry that does not decrypt becomes "<undecryptable>".
std::vector<std::string> decryptLog(const std::string& path, int* headers = nullptr)
{
    std::vector<std::string> payloads;
    std::string key;
    int headerCount = 0;
    // The key carries over from entry to entry until the next header replaces it. Entries that
    // come before any header see an empty key.
    for (const LogLine& l : readLog(path)) {
        if (l.header) {
            ++headerCount;
            key = unwrapKey(l.wrappedKey);
            continue;
        }
        size_t blank = l.text.find(' ');
        // Only a 16-byte key counts, since the entries are AES-128. A text without the blank
        // between its two base64 parts is also reported as undecryptable, so the test goes on
        // instead of aborting.
        if (key.size() != 16 || blank == std::string::npos) {
            payloads.push_back("<undecryptable>");
            continue;
        }
        CharBuffer iv = CString(l.text.substr(0, blank).c_str()).fromBase64();
        CharBuffer data = CString(l.text.substr(blank + 1).c_str()).fromBase64();
        // Each entry gets a new cipher, because each entry carries its own IV.
        AESCipher cipher(key.data(), AESCipher::AES_128, AESCipher::PKCS7_PADDING);
        CharBuffer plain;
        if (!cipher.decryptData(data.m_data, data.m_size, iv, plain)) {
            payloads.push_back("<undecryptable>");
            continue;
        }
        // For an empty plaintext m_data may be null, so "" stands in to avoid building a string
        // from a null pointer.
        payloads.push_back(std::string(plain.m_data ? plain.m_data : "", size_t(plain.m_size)));
    }
    if (headers)
        *headers = headerCount;
    return payloads;
}

// lstat looks at the link itself, so a dangling symbolic link still counts as existing. The link
// and folder tests rely on this.
bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// ---- the clock seam ---------------------------------------------------------

struct timeval g_now;
// The time source that the fixture installs. It returns whatever setNow or a test last stored in
// g_now.
void fakeClock(struct timeval* now) { *now = g_now; }

// timegm reads the fields as UTC, so the local time zone and daylight saving never shift the
// result. The hour defaults to noon. For example, utc(2026, 12, 12, 10, 30) is 10:30:00 UTC on
// that day.
time_t utc(int year, int month, int day, int hour = 12, int minute = 0, int second = 0)
{
    struct tm t;
    memset(&t, 0, sizeof(t));
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return timegm(&t);
}

void setNow(time_t t)
{
    // Clearing the microseconds makes every stamp written after setNow fall at the start of its
    // second.
    g_now.tv_sec = t;
    g_now.tv_usec = 0;
}

// A logger with its own folder inside a sandbox root, on a fake clock.
class LoggerTest : public testing::Test {
protected:
    // m_root is declared before m_env, so the temporary folder exists before its path is exported
    // as the root.
    LoggerTest() : m_root(), m_env("PELLORIX_ROOT", m_root.path().c_str())
    {
        // One key per process, as in the daemon: the main log's header holds it.
        if (!MessageEncryptor::instance().hasCipher())
            MessageEncryptor::instance().genKey();
        // The destructor restores the real clock by passing nullptr.
        Logger::setTimeSourceForTesting(fakeClock);
        // The folder where the logger under test should put its files: the logical log folder with
        // the sandbox root in front.
        m_dir = m_root.path() + "/Library/Logs/Velmora";
    }
    ~LoggerTest() override { Logger::setTimeSourceForTesting(nullptr); }

    std::string file(const char* name) const { return m_dir + "/" + name; }

    // One entry as the log calls write it.
    static void write(Logger& logger, const char* payload)
    {
        // The logger's mutex is held across both encryption and writing. Passing the text through
        // "%s" stops a '%' in it from being read as a format directive.
        Guard guard(&logger.mutex());
        CString text = MessageEncryptor::instance().encryptMessage(payload);
        logger.Filelog("%s", text.m_text);
    }

    TempDir m_root;
    ScopedEnv m_env;
    std::string m_dir;
};

} // namespace

TEST_F(LoggerTest, FirstEntryAppendsHeaderAndDeletesFilesOfSevenDaysAgo)
{
    // The folder is created by hand so that old files can be placed in it before any logger
    // exists.
    ASSERT_EQ(system(("mkdir -p '" + m_dir + "'").c_str()), 0);
    struct Old {
        const char* name;
        bool kept;
    };
    // Today is 2026-12-12 (UTC).
    const Old files[] = {
        {"Test-2026-12-05.log", false},  // seven days ago
        {"Test-2026-12-06.log", true},   // six days ago
        {"Test-2025-01-01.log", false},
        {"TEST-2026-11-01.LOG", false},  // matches whatever the case
        {"Other-2026-11-01.log", true},  // another log's family
        {"Test-2026-11-01.txt", true},   // another extension
        {"Test-2026-1-01.log", true},    // not a dated name
        {"Test-2026-12-13.log", true},   // dated after today
    };
    for (const Old& f : files)
        ASSERT_TRUE(writeWholeFile(file(f.name), "x\n"));
    // Today's file already holds a line without tabs. The logger must append after it rather than
    // truncate it.
    ASSERT_TRUE(writeWholeFile(file("Test-2026-12-12.log"), "earlier line\n"));

    // The clock is set before the logger is built. The first write then opens today's file,
    // appends a header and removes old files.
    setNow(utc(2026, 12, 12, 10, 30));
    Logger logger("/Library/Logs/Velmora/Test.log");
    write(logger, "INFO\tfirst (a.cpp:1:f)");
    write(logger, "INFO\tsecond (a.cpp:2:f)");

    for (const Old& f : files)
        EXPECT_EQ(exists(file(f.name)), f.kept) << f.name;

    std::string today = file("Test-2026-12-12.log");
    EXPECT_EQ(std::string(logger.logFilename().m_text), today);
    std::vector<LogLine> lines = readLog(today);
    // Four lines: the earlier line, the header, and the two entries.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].text, "earlier line");
    EXPECT_TRUE(lines[1].header);
    // 172 base64 characters encode 128 bytes (43 groups of 4), the size of the RSA block seen in
    // the RSACipher round-trip test.
    EXPECT_EQ(lines[1].wrappedKey.size(), 172u);
    EXPECT_EQ(lines[2].pid, std::to_string(getpid()));
    // The header and the first entry come from the same thread, so they share a thread id.
    EXPECT_EQ(lines[1].tid, lines[2].tid);
    int headers = 0;
    std::vector<std::string> payloads = decryptLog(today, &headers);
    EXPECT_EQ(headers, 1);
    ASSERT_EQ(payloads.size(), 3u);
    // The earlier line comes before any header, so it has no key.
    EXPECT_EQ(payloads[0], "<undecryptable>"); // the line that was there before
    EXPECT_EQ(payloads[1], "INFO\tfirst (a.cpp:1:f)");
    EXPECT_EQ(payloads[2], "INFO\tsecond (a.cpp:2:f)");
}

TEST_F(LoggerTest, RotatesAtTheUtcDayChange)
{
    struct Case {
        const char* name;
        time_t before;
        time_t after;
        const char* firstFile;
        const char* secondFile;
    };
    // Each case moves the clock across one UTC midnight. The entry before the change and the entry
    // after it must land in the files named for their own days.
    const Case cases[] = {
        {"new year", utc(2026, 12, 31, 23, 59, 59), utc(2027, 1, 1, 0, 0, 0), "R-2026-12-31.log", "R-2027-01-01.log"},
        // Across the point where seconds no longer fit 32 bits.
        {"2038 overflow", utc(2038, 1, 19, 3, 14, 7), utc(2038, 1, 20, 0, 0, 0), "R-2038-01-19.log",
         "R-2038-01-20.log"},
        {"after 2038", utc(2040, 2, 28, 23, 59, 59), utc(2040, 2, 29, 0, 0, 0), "R-2040-02-28.log",
         "R-2040-02-29.log"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new logger is built for each case. Its first write opens the file of the first day.
        Logger logger("/Library/Logs/Velmora/R.log");
        setNow(c.before);
        write(logger, "before");
        setNow(c.after);
        write(logger, "after");
        int headers = 0;
        // The first day's file holds exactly one header followed by the single entry "before".
        EXPECT_EQ(decryptLog(file(c.firstFile), &headers), std::vector<std::string>{"before"});
        EXPECT_EQ(headers, 1);
        std::vector<LogLine> second = readLog(file(c.secondFile));
        // The rotation writes a fresh header as the first line of the new day's file, followed by
        // the one entry.
        ASSERT_EQ(second.size(), 2u);
        EXPECT_TRUE(second[0].header);
        EXPECT_EQ(decryptLog(file(c.secondFile)), std::vector<std::string>{"after"});
    }

    // Within one day no rotation and no second header.
    Logger logger("/Library/Logs/Velmora/S.log");
    setNow(utc(2039, 6, 1, 0, 0, 0));
    write(logger, "one");
    setNow(utc(2039, 6, 1, 23, 59, 59));
    write(logger, "two");
    int headers = 0;
    // Both writes fall on 2039-06-01, at 00:00:00 and 23:59:59, so they share one file and one
    // header.
    EXPECT_EQ(decryptLog(file("S-2039-06-01.log"), &headers), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(headers, 1);
}

TEST_F(LoggerTest, DeletesOldFilesAfter2038)
{
    ASSERT_EQ(system(("mkdir -p '" + m_dir + "'").c_str()), 0);
    // Today is 2040-01-10. The file from seven days earlier (01-03) is deleted, along with two
    // files on either side of the 32-bit limit. The file from six days earlier (01-04) and
    // yesterday's file are kept.
    const char* deleted[] = {"T-2040-01-03.log", "T-2038-01-19.log", "T-2037-12-31.log"};
    const char* kept[] = {"T-2040-01-04.log", "T-2040-01-09.log"};
    for (const char* n : deleted)
        ASSERT_TRUE(writeWholeFile(file(n), "x\n"));
    for (const char* n : kept)
        ASSERT_TRUE(writeWholeFile(file(n), "x\n"));
    setNow(utc(2040, 1, 10, 8));
    Logger logger("/Library/Logs/Velmora/T.log");
    write(logger, "entry");
    for (const char* n : deleted)
        EXPECT_FALSE(exists(file(n))) << n;
    for (const char* n : kept)
        EXPECT_TRUE(exists(file(n))) << n;
    // The rotation that deleted the old files also created today's file.
    EXPECT_TRUE(exists(file("T-2040-01-10.log")));
}

TEST_F(LoggerTest, CreatesTheFolderWithMode0755)
{
    // With a zero umask, the mode seen on disk is the one the logger asks for. The umask is
    // process-wide, so the old value is put back right after the write.
    mode_t old = umask(0);
    setNow(utc(2026, 12, 14));
    Logger logger("/Library/Logs/Velmora/M.log");
    write(logger, "entry");
    umask(old);
    struct stat st;
    ASSERT_EQ(stat(m_dir.c_str(), &st), 0);
    // The mask 07777 keeps the permission bits and the setuid, setgid and sticky bits, and drops
    // the file-type bits.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(decryptLog(file("M-2026-12-14.log")), std::vector<std::string>{"entry"});
}

TEST_F(LoggerTest, DoesNotFollowALinkAtTheFileName)
{
    ASSERT_EQ(system(("mkdir -p '" + m_dir + "'").c_str()), 0);
    std::string target = m_root.file("target");
    ASSERT_TRUE(writeWholeFile(target, "precious\n"));
    std::string today = file("L-2026-12-14.log");
    // Today's log name is a symbolic link to a file outside the log folder.
    ASSERT_EQ(symlink(target.c_str(), today.c_str()), 0);

    setNow(utc(2026, 12, 14));
    Logger logger("/Library/Logs/Velmora/L.log");
    // This entry must not reach the link's target through the link.
    write(logger, "lost");
    EXPECT_EQ(readWholeFile(target), "precious\n");

    // Once the link is gone the header still comes first.
    ASSERT_EQ(unlink(today.c_str()), 0);
    write(logger, "kept");
    int headers = 0;
    // Only "kept" is in the new file, after a single header. So "lost" went nowhere under this
    // name.
    EXPECT_EQ(decryptLog(today, &headers), std::vector<std::string>{"kept"});
    EXPECT_EQ(headers, 1);
    EXPECT_EQ(readWholeFile(target), "precious\n");
}

// Root's entries never go, and its rotation never deletes, through a folder
// that someone else controls or a link in place of the log folder.
TEST_F(LoggerTest, AFolderSomeoneElseControlsReceivesNothing)
{
    struct Case {
        const char* name;
        // Each case sets up a different unsafe folder layout. The logger must neither write into
        // it nor delete from it.
        std::string setup; // shell lines run in the sandbox root
        std::string where; // the folder that must keep only its old file
    } cases[] = {
        {"the log folder a link", "mkdir -p Library/Logs elsewhere && ln -s ../../elsewhere Library/Logs/Velmora",
         "elsewhere"},
        {"a folder above a link to a folder of another user",
         "mkdir -p Library users/Velmora && chown 65534 users && ln -s ../users Library/Logs", "users/Velmora"},
        {"the log folder writable by others", "mkdir -p Library/Logs/Velmora && chmod 0777 Library/Logs/Velmora",
         "Library/Logs/Velmora"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own root and its own override, which hide the fixture's root.
        TempDir root;
        ScopedEnv env("PELLORIX_ROOT", root.path().c_str());
        ASSERT_EQ(system(("cd '" + root.path() + "' && " + c.setup).c_str()), 0);
        // An old dated file sits where a rotation would look. A rotation that deleted through the
        // unsafe folder would remove it.
        std::string old = root.file(c.where + "/W-2026-11-01.log");
        ASSERT_TRUE(writeWholeFile(old, "old\n"));

        setNow(utc(2026, 12, 14));
        Logger logger("/Library/Logs/Velmora/W.log");
        write(logger, "never written");
        // Moving to the next day forces a second rotation, and with it a second chance to write or
        // delete.
        setNow(utc(2026, 12, 15));
        write(logger, "nor the next day");
        EXPECT_EQ(readWholeFile(old), "old\n");
        std::vector<std::string> names;
        // The listing must hold only the seeded file: no new log was created and nothing was
        // deleted.
        DirBrowser folder(root.file(c.where).c_str());
        while (const char* name = folder.Next())
            names.push_back(name);
        EXPECT_EQ(names, std::vector<std::string>{"W-2026-11-01.log"});
    }
}

TEST_F(LoggerTest, MissingFolderLosesEntriesUntilTheNextRotation)
{
    setNow(utc(2026, 12, 14, 10));
    Logger logger("/Library/Logs/Velmora/F.log");
    write(logger, "first");
    // The log folder is removed while the day's file is still open.
    ASSERT_EQ(system(("rm -rf '" + m_dir + "'").c_str()), 0);
    write(logger, "lost while the file is open is still written"); // the open file survives
    logger.IntervalCheck();                                            // same second: stays open
    setNow(utc(2026, 12, 14, 11));
    logger.IntervalCheck(); // closes the file
    // The file is now closed and its folder is gone, so this entry is dropped and the folder is
    // not recreated.
    write(logger, "lost");
    EXPECT_FALSE(exists(m_dir));
    // One second after midnight the next rotation recreates the folder and opens the new day's
    // file.
    setNow(utc(2026, 12, 15, 0, 0, 1));
    write(logger, "next day");
    // The new file holds only the next-day entry. Neither entry written after the folder was
    // removed shows up there.
    EXPECT_EQ(decryptLog(file("F-2026-12-15.log")), std::vector<std::string>{"next day"});
}

// The local time of a stamp is kept for its second: entries within it
// differ in their milliseconds only, and the next second is worked out anew.
TEST_F(LoggerTest, StampsFollowTheClockWithinAndAcrossSeconds)
{
    // 08:59:59 UTC is chosen so that base + 1 rolls the stamp over to 09:00:00, changing more than
    // the seconds digit.
    const time_t base = utc(2026, 12, 14, 8, 59, 59);
    Logger logger("/Library/Logs/Velmora/S.log");
    const struct {
        time_t seconds;
        long usec;
    } times[] = {{base, 0}, {base, 7000}, {base, 999999}, {base + 1, 42000}, {base + 1, 42999}};
    std::vector<std::string> expected;
    for (const auto& t : times) {
        g_now.tv_sec = t.seconds;
        g_now.tv_usec = t.usec;
        write(logger, "entry");
        char stamp[50];
        // The expected stamp comes from Util::FormatTime on the same time value. So the logger's
        // cached stamp must match a stamp formatted fresh each time.
        Util::FormatTime(g_now, stamp, sizeof(stamp));
        expected.push_back(stamp);
    }
    std::vector<std::string> stamps;
    for (const LogLine& l : readLog(file("S-2026-12-14.log")))
        if (!l.header)
            stamps.push_back(l.stamp);
    EXPECT_EQ(stamps, expected);
    EXPECT_NE(expected[0], expected[1]);
    // The leading 19 characters must differ between the two seconds, so the cached part is worked
    // out again once the second changes.
    EXPECT_NE(expected[3].substr(0, 19), expected[0].substr(0, 19));
}

namespace {
// A clock that moves on 5 ms at every reading, from g_tickBase.
std::atomic<long> g_ticks{0};
time_t g_tickBase = 0;
// Each reading takes the next tick from an atomic counter, so readings from many threads are
// unique and increase. A tick maps to g_tickBase + tick / 200 seconds and (tick % 200) * 5000
// microseconds. For example, tick 601 is base + 3 s and 5 ms.
void tickingClock(struct timeval* now)
{
    const long tick = g_ticks.fetch_add(1);
    // Slow now and then (the second reading is the first file's rotation,
    // inside the writer), so that the other threads wait long enough to sleep.
    if (tick == 1 || tick == 601)
        usleep(20000);
    now->tv_sec = g_tickBase + tick / 200;
    now->tv_usec = (tick % 200) * 5000;
}
} // namespace

TEST_F(LoggerTest, ThreadsLoggingAcrossTheDayChangeLoseNothingAndKeepTheClocksOrder)
{
    // Lines of many threads are written together: each must still land in
    // the file of its own day, in the order of its stamp, none lost.
    const int threads = 6, perThread = 200, total = threads * perThread;
    // At 200 ticks a second, starting at 23:59:57 puts midnight at tick 600, half way through the
    // 1200 writes.
    const time_t base = utc(2026, 12, 14, 23, 59, 57);
    g_tickBase = base;
    g_ticks = 0;
    // This replaces the fixture's fakeClock for the threaded part. The fakeClock is installed
    // again once the workers have joined.
    Logger::setTimeSourceForTesting(tickingClock);
    Logger logger("/Library/Logs/Velmora/D.log");
    std::atomic<int> shortFiles{0};
    auto worker = [&](int id) {
        for (int i = 0; i < perThread; ++i) {
            // The entries are written unencrypted, so the checks below can find "T<id> <n>" as
            // plain text in the files.
            logger.writeEntry(("T" + std::to_string(id) + " " + std::to_string(i)).c_str());
            // The call returns once its line is in the file.
            if (i % 25 == 24) {
                std::string contents = readWholeFile(file("D-2026-12-14.log")) + readWholeFile(file("D-2026-12-15.log"));
                if (contents.find("\tT" + std::to_string(id) + " " + std::to_string(i) + "\n") == std::string::npos)
                    ++shortFiles;
            }
        }
    };
    std::vector<std::thread> workers;
    for (int id = 0; id < threads; ++id)
        workers.emplace_back(worker, id);
    for (std::thread& t : workers)
        t.join();
    Logger::setTimeSourceForTesting(fakeClock);
    EXPECT_EQ(shortFiles.load(), 0);

    // Every line carries a later tick than the line before it (the logger
    // reads the clock for other things too); 600 ticks fall before midnight.
    const int midnight = 600;
    std::vector<std::string> ticks;
    // One formatted stamp per tick, with ten spare ticks for clock readings the logger makes
    // beyond the entries themselves.
    for (int k = 0; k < total + 10; ++k) {
        struct timeval at = {time_t(base + k / 200), suseconds_t((k % 200) * 5000)};
        char stamp[50];
        Util::FormatTime(at, stamp, sizeof(stamp));
        ticks.push_back(stamp);
    }
    std::vector<int> next(threads, 0);
    int seen = 0;
    size_t tick = 0;
    for (const char* name : {"D-2026-12-14.log", "D-2026-12-15.log"}) {
        SCOPED_TRACE(name);
        const bool today = std::string(name) == "D-2026-12-14.log";
        std::vector<LogLine> lines = readLog(file(name));
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(lines[0].header);
        for (size_t i = 1; i < lines.size(); ++i) {
            ASSERT_FALSE(lines[i].header) << i;
            // tick only moves forward across both files. A line whose stamp matches only an
            // earlier tick runs the search off the end, so the ASSERT_LT below proves that the
            // stamps strictly increase.
            while (tick < ticks.size() && ticks[tick] != lines[i].stamp)
                ++tick;
            ASSERT_LT(tick, ticks.size()) << "line " << i << " is out of the clock's order: " << lines[i].stamp;
            // Lines in the first day's file must carry ticks below 600, and lines in the second
            // day's file ticks of 600 or more.
            EXPECT_EQ(today, int(tick) < midnight) << lines[i].stamp;
            ++tick;
            int id = -1, n = -1;
            ASSERT_EQ(sscanf(lines[i].text.c_str(), "T%d %d", &id, &n), 2) << lines[i].text;
            ASSERT_TRUE(id >= 0 && id < threads);
            // Each thread's numbers must appear as 0, 1, 2 and so on, with no gaps or repeats.
            EXPECT_EQ(n, next[size_t(id)]++);
            ++seen;
        }
    }
    EXPECT_EQ(seen, total);
}

TEST_F(LoggerTest, UnreadablePublicKeyWritesAnEmptyHeader)
{
    setNow(utc(2026, 12, 14));
    // This public key cannot be read, so wrapping the session key fails.
    MessageEncryptor::instance().setPublicKeyForTesting("not a key");
    Logger logger("/Library/Logs/Velmora/H.log");
    write(logger, "entry");
    MessageEncryptor::instance().setPublicKeyForTesting(nullptr);
    std::vector<LogLine> lines = readLog(file("H-2026-12-14.log"));
    ASSERT_EQ(lines.size(), 2u);
    // The header is written as "{}" and the entry still follows it, encrypted under the key that
    // could not be wrapped.
    EXPECT_EQ(lines[0].text, "{}");
    EXPECT_FALSE(lines[1].header);
}

// The date goes in before the last extension. For "a.b.txt", only ".txt" counts as the extension.
// A name without a dot, or whose only dot comes first, gets the date at its end.
TEST(LoggerPath, SplitsFolderAndNameAndResolvesTheRoot)
{
    TempDir root;
    ScopedEnv env("PELLORIX_ROOT", root.path().c_str());
    struct Case {
        const char* path;
        const char* expected;
    };
    const Case cases[] = {
        {"/Library/Logs/Velmora/VelmoraCore.log", "/Library/Logs/Velmora/VelmoraCore-2026-03-07.log"},
        {"/Library/Logs/Velmora/Velmora_OpenVPN_0.log", "/Library/Logs/Velmora/Velmora_OpenVPN_0-2026-03-07.log"},
        {"/Library/Logs/Velmora/noext", "/Library/Logs/Velmora/noext-2026-03-07"},
        {"/Library/Logs/Velmora/.hidden", "/Library/Logs/Velmora/.hidden-2026-03-07"},
        {"/Library/Logs/Velmora/a.b.txt", "/Library/Logs/Velmora/a.b-2026-03-07.txt"},
    };
    Logger::setTimeSourceForTesting(fakeClock);
    setNow(utc(2026, 3, 7));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Logger logger(c.path);
        // RotateLog is called directly, so the file name is worked out without writing an entry.
        logger.RotateLog();
        // The sandbox root from the environment is placed in front of the logical path.
        EXPECT_EQ(std::string(logger.logFilename().m_text), root.path() + c.expected);
    }
    Logger::setTimeSourceForTesting(nullptr);
}

TEST(LoggerDayNumber, IsSixtyFourBit)
{
    // dayNumber counts whole UTC days since the 1970 epoch. Second 86399 is the last second of day
    // 0.
    EXPECT_EQ(Logger::dayNumber(0), 0);
    EXPECT_EQ(Logger::dayNumber(86399), 0);
    EXPECT_EQ(Logger::dayNumber(86400), 1);
    EXPECT_EQ(Logger::dayNumber(int64_t(utc(2038, 1, 20, 0, 0, 0))), 24856);
    // Dates past the signed and unsigned 32-bit second limits still give exact day numbers.
    EXPECT_EQ(Logger::dayNumber(int64_t(utc(2106, 2, 8, 0, 0, 0))), 49711);
    // One second before the epoch is day -1. So the result rounds down rather than toward zero.
    EXPECT_EQ(Logger::dayNumber(-1), -1);
}

TEST(LogManagerRegistry, AddAndFindLoggers)
{
    TempDir root;
    ScopedEnv env("PELLORIX_ROOT", root.path().c_str());
    LogManager manager;
    EXPECT_EQ(manager.findLogger(0), nullptr); // before init: no logger, entries are dropped
    manager.addLogger(0, "/Library/Logs/Velmora/VelmoraCore.log");
    manager.addLogger(1, "/Library/Logs/Velmora/One.log");
    Logger* one = manager.getLogger(1).get();
    // Registering id 1 again with another path leaves the first logger in place.
    manager.addLogger(1, "/Library/Logs/Velmora/Other.log");
    EXPECT_EQ(manager.getLogger(1).get(), one); // the first path stays
    // An id that was never registered resolves to the logger of id 0, which is also the root
    // logger.
    EXPECT_EQ(manager.getLogger(5).get(), manager.getLogger(0).get());
    EXPECT_EQ(manager.findLogger(5), manager.getRootLogger().get());
    EXPECT_EQ(manager.findLogger(1), one);

    // Registering while other threads look loggers up.
    std::atomic<bool> done{false};
    std::atomic<int> missing{0};
    std::vector<std::thread> readers;
    // Three readers keep looking up ids 0 to 39 while ids 2 to 39 are registered. A null result is
    // never allowed, because unknown ids fall back to the root logger.
    for (int t = 0; t < 3; ++t)
        readers.emplace_back([&] {
            while (!done.load())
                for (int id = 0; id < 40; ++id)
                    if (!manager.findLogger(id))
                        ++missing;
        });
    for (int id = 2; id < 40; ++id)
        manager.addLogger(id, "/Library/Logs/Velmora/Many.log");
    done.store(true);
    for (std::thread& t : readers)
        t.join();
    EXPECT_EQ(missing.load(), 0);
    // Once registered, each id has a logger of its own, separate from the main one even though all
    // of them share one path.
    for (int id = 2; id < 40; ++id)
        EXPECT_NE(manager.findLogger(id), manager.findLogger(0));
}

// ---- the log calls, through the registry's main log -------------------------

namespace {

// The registry lives for the whole process, so the main log is set up once,
// inside a sandbox root that outlives every test here.
class MainLog {
public:
    // A function-local static, built on first use and destroyed at exit. So its temporary root
    // lasts through every LogCalls test.
    static MainLog& get()
    {
        static MainLog log;
        return log;
    }

    // The main log's name is built from today's date on the real clock, in UTC, under this
    // object's root.
    std::string path() const
    {
        time_t now = time(nullptr);
        struct tm t;
        gmtime_r(&now, &t);
        char name[64];
        strftime(name, sizeof(name), "VelmoraCore-%Y-%m-%d.log", &t);
        return m_root.path() + "/Library/Logs/Velmora/" + name;
    }

    // Payloads written since the last call.
    std::vector<std::string> fresh()
    {
        // The whole file is decrypted each time, and only payloads past m_seen are returned.
        // std::min keeps the start within range if the file holds fewer payloads than before.
        std::vector<std::string> all = decryptLog(path());
        std::vector<std::string> out(all.begin() + std::min(m_seen, all.size()), all.end());
        m_seen = all.size();
        return out;
    }

private:
    MainLog()
    {
        // The override is local: it lasts only through init and the registration below, when the
        // paths are resolved.
        ScopedEnv env("PELLORIX_ROOT", m_root.path().c_str());
        LogManager::instance().init();
        // Resolved at registration: later changes of the root do not move it.
        LogManager::instance().addLogger(1, "/Library/Logs/Velmora/Velmora_OpenVPN_0.log");
        // Starts past whatever init has already written, so the first fresh() returns only the
        // test's own entries.
        m_seen = decryptLog(path()).size();
    }

    TempDir m_root;
    size_t m_seen = 0;
};

} // namespace

TEST(LogCalls, PayloadFormats)
{
    MainLog& log = MainLog::get();
    // Each call takes file, function, line and format. The suffix holds the file's base name,
    // split at '/' or at '\\', then the line, then the function.
    error("/src/core/vpncore.cpp", "run", 12, "VPNCore: %s %d", "failed", 7);
    warn("C:\\src\\win.cpp", "check", 3, "Filter: warning");
    // A null function leaves the ":function" part out of the suffix.
    info("/src/a/b.cpp", nullptr, 44, "Short: no function");
    detail("/src/d.cpp", "deep", 5, "Detail: %s", "x");
    // An integer before the format selects the log id. Id 5 is not registered, so the entry goes
    // to the main log.
    info("/src/e.cpp", "other", 6, 5, "Unregistered: goes to the main log");
    error("/src/f.cpp", "g", 7, 0, "Explicit: main log");
    EXPECT_EQ(log.fresh(), (std::vector<std::string>{
                               "ERROR\tVPNCore: failed 7 (vpncore.cpp:12:run)",
                               "WARNING\tFilter: warning (win.cpp:3:check)",
                               "INFO\tShort: no function (b.cpp:44)",
                               "DETAIL\tDetail: x (d.cpp:5:deep)",
                               "INFO\tUnregistered: goes to the main log (e.cpp:6:other)",
                               "ERROR\tExplicit: main log (f.cpp:7:g)",
                           }));
}

// The threads sit below the log: their failures reach it through the sink
// the registry installs.
TEST(LogCalls, AThreadsFailureReachesTheMainLog)
{
    MainLog& log = MainLog::get();
    log.fresh();
    // A thread whose run body throws. The expected entry comes from the thread code, not from this
    // test.
    struct Throwing : Thread {
        void run() override { throw std::runtime_error("boom"); }
    };
    Thread::init();
    Throwing thread;
    thread.start();
    // waitUntil keeps checking until run has ended. Only then is the main log read.
    ASSERT_TRUE(waitUntil([&] { return !thread.m_running; }));
    std::vector<std::string> lines = log.fresh();
    ASSERT_EQ(lines.size(), 1u);
    // rfind with position 0 checks only for this prefix, because the line number in thread.cpp is
    // not fixed here.
    EXPECT_EQ(lines[0].rfind("ERROR\tThread: exception escaped from run: boom (thread.cpp:", 0), 0u) << lines[0];
}

TEST(LogCalls, RegisteredLogGetsItsOwnFile)
{
    MainLog& log = MainLog::get();
    log.fresh();
    warn("/src/o.cpp", "ovpn", 9, 1, "OpenVPN: to log one");
    // An entry sent to id 1 goes only to that id's own file, so the main log gets nothing new.
    EXPECT_TRUE(log.fresh().empty());
    CString name = LogManager::instance().getLogger(1)->logFilename();
    ASSERT_FALSE(name.IsEmpty());
    EXPECT_NE(std::string(name.m_text).find("/Velmora_OpenVPN_0-"), std::string::npos);
    std::vector<std::string> payloads = decryptLog(name.m_text);
    ASSERT_FALSE(payloads.empty());
    // The registered file already holds earlier entries, so only its last payload is checked.
    EXPECT_EQ(payloads.back(), "WARNING\tOpenVPN: to log one (o.cpp:9:ovpn)");
}

TEST(LogCalls, LongMessagesAreCutSoThatTheLineStillDecrypts)
{
    MainLog& log = MainLog::get();
    log.fresh();
    std::string message(3000, 'm');
    // A letter every 100 characters makes a cut at the wrong offset show up in the prefix
    // comparison.
    for (size_t i = 0; i < message.size(); i += 100)
        message[i] = char('A' + (i / 100) % 26);
    // A multi-byte character right where the cut falls must not be split.
    std::string utf8 = std::string(1479, 'u') + "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9" + std::string(2000, 'v');
    info("/src/long.cpp", "big", 77, "%s", message.c_str());
    info("/src/long.cpp", "big", 78, "%s", utf8.c_str());
    std::vector<std::string> payloads = log.fresh();
    ASSERT_EQ(payloads.size(), 2u);
    for (size_t i = 0; i < payloads.size(); ++i) {
        const std::string& p = payloads[i];
        SCOPED_TRACE(i);
        // 1503 is the longest payload whose encrypted text fits a line, as maxPlainLength(2047)
        // shows in the encryption tests.
        EXPECT_LE(p.size(), 1503u);
        EXPECT_EQ(p.compare(0, 5, "INFO\t"), 0);
        std::string suffix = i == 0 ? " (long.cpp:77:big)" : " (long.cpp:78:big)";
        ASSERT_GT(p.size(), suffix.size());
        EXPECT_EQ(p.substr(p.size() - suffix.size()), suffix);
        std::string kept = p.substr(5, p.size() - 5 - suffix.size());
        const std::string& original = i == 0 ? message : utf8;
        EXPECT_EQ(original.compare(0, kept.size(), kept), 0);
        // The cut of the second falls inside the first accented character,
        // which is dropped whole.
        EXPECT_EQ(kept.size(), i == 0 ? 1480u : 1479u);
    }

    // Every entry line stays within the limit.
    for (const LogLine& l : readLog(log.path()))
        EXPECT_LE(l.text.size(), size_t(kMaxEntryText));
}

TEST(LogCalls, UnencryptedCallsWriteThePayload)
{
    MainLog& log = MainLog::get();
    log.fresh();
    struct Call {
        static void plain(const char* format, ...)
        {
            va_list args;
            va_start(args, format);
            // Passing false as the extra argument to vwarn writes the payload without encryption.
            vwarn("/src/p.cpp", "plain", 1, 0, false, format, args);
            va_end(args);
        }
    };
    Call::plain("Plain: %d", 42);
    std::vector<LogLine> lines = readLog(log.path());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().text, "WARNING\tPlain: 42 (p.cpp:1:plain)");
    // decryptLog counts the plain line as an undecryptable payload, so fresh() is called again to
    // move m_seen past it.
    log.fresh();
}

TEST(LogCalls, TwoThreadsWriteCompleteLines)
{
    MainLog& log = MainLog::get();
    log.fresh();
    const int perThread = 200;
    auto worker = [&](int id) {
        for (int i = 0; i < perThread; ++i)
            info("/src/t.cpp", "worker", id, "Thread%d: entry %d %s", id, i, std::string(size_t(i % 50), 'z').c_str());
    };
    std::thread a(worker, 1);
    std::thread b(worker, 2);
    a.join();
    b.join();
    std::vector<std::string> payloads = log.fresh();
    // Exactly 400 payloads: none lost and none duplicated.
    ASSERT_EQ(payloads.size(), size_t(2 * perThread));
    int next[3] = {0, 0, 0};
    for (const std::string& p : payloads) {
        int id = -1, i = -1;
        ASSERT_EQ(sscanf(p.c_str(), "INFO\tThread%d: entry %d", &id, &i), 2) << p;
        ASSERT_TRUE(id == 1 || id == 2);
        EXPECT_EQ(i, next[id]++); // each thread's entries in order, none lost
        // Each whole payload must match its expected text, so no entry has text from the other
        // thread mixed into it.
        EXPECT_EQ(p, "INFO\tThread" + std::to_string(id) + ": entry " + std::to_string(i) + " " +
                         std::string(size_t(i % 50), 'z') + " (t.cpp:" + std::to_string(id) + ":worker)");
    }
}

namespace {
// Reports failure on every draw, so no IV can be made.
int failingSource(unsigned char*, int) { return 0; }
} // namespace

TEST(LogCalls, NoRandomBytesWithholdsTheEntry)
{
    MainLog& log = MainLog::get();
    log.fresh();
    AESCipher::setRandomSourceForTesting(failingSource);
    info("/src/r.cpp", "rnd", 1, "Secret: %s", "password123");
    AESCipher::setRandomSourceForTesting(nullptr);
    info("/src/r.cpp", "rnd", 2, "After: recovered");

    std::vector<LogLine> lines = readLog(log.path());
    ASSERT_GE(lines.size(), 2u);
    // The entry that could not be encrypted is replaced by the line kWithheldEntryText, and its
    // secret never reaches the file in plain text.
    EXPECT_EQ(lines[lines.size() - 2].text, kWithheldEntryText);
    EXPECT_EQ(readWholeFile(log.path()).find("password123"), std::string::npos);
    std::vector<std::string> payloads = log.fresh();
    ASSERT_EQ(payloads.size(), 2u);
    // The withheld line is not a valid encrypted entry, so decryptLog reports it as undecryptable.
    EXPECT_EQ(payloads[0], "<undecryptable>");
    EXPECT_EQ(payloads[1], "INFO\tAfter: recovered (r.cpp:2:rnd)");
}

TEST(LogCalls, RegistryChangesWhileLogging)
{
    MainLog& log = MainLog::get();
    log.fresh();
    std::atomic<bool> done{false};
    std::thread writer([&] {
        int n = 0;
        // The writer cycles through ids 100 to 119 while they are being registered. It writes at
        // least 50 entries even if registration finishes first.
        while (!done.load() || n < 50)
            info("/src/w.cpp", "w", 1, 100 + (n++ % 20), "Registry: entry");
    });
    // A separate root, used only while ids 100 to 119 are registered.
    TempDir root;
    {
        ScopedEnv env("PELLORIX_ROOT", root.path().c_str());
        for (int id = 100; id < 120; ++id) {
            char path[128];
            snprintf(path, sizeof(path), "/Library/Logs/Velmora/Reg%d.log", id);
            LogManager::instance().addLogger(id, path);
        }
    }
    done.store(true);
    writer.join();
    // Every entry went somewhere whole: the main log's new lines all decrypt.
    for (const std::string& p : log.fresh())
        EXPECT_EQ(p, "INFO\tRegistry: entry (w.cpp:1:w)");
}

namespace {
// A Debuggable whose dump writes one main-log entry with its name. The name pointer is stored, not
// copied.
class Dumper : public Debuggable {
public:
    explicit Dumper(const char* name) : m_name(name) {}
    void DumpDebugInfo() override { info("/src/dbg.cpp", "dump", 1, "Dumper: %s", m_name); }

private:
    const char* m_name;
};
} // namespace

TEST(LogCalls, DebugInfoDumpsRegisteredObjectsInOrder)
{
    MainLog& log = MainLog::get();
    log.fresh();
    Dumper a("a"), b("b");
    Logger& logger = *LogManager::instance().getLogger(0);
    logger.RegisterDebuggable(&a);
    logger.RegisterDebuggable(&b);
    // Registering a twice and then unregistering it removes both copies. Registering it again puts
    // a after b, so b is dumped first.
    logger.RegisterDebuggable(&a);
    logger.UnregisterDebuggable(&a); // every occurrence
    logger.RegisterDebuggable(&a);
    logger.LogDebugInfo();
    logger.UnregisterDebuggable(&a);
    logger.UnregisterDebuggable(&b);

    std::vector<std::string> payloads = log.fresh();
    // Six payloads: dashes, the banner, dashes, the two dumps, then closing dashes.
    ASSERT_EQ(payloads.size(), 6u);
    const std::string dashes(44, '-');
    // The first 49 characters are "INFO\t" followed by 44 dashes. Whatever comes after them is not
    // checked.
    EXPECT_EQ(payloads[0].substr(0, 5 + 44), "INFO\t" + dashes);
    EXPECT_EQ(payloads[1].substr(0, 30), "INFO\tDumping debug info to log");
    EXPECT_EQ(payloads[2].substr(0, 5 + 44), "INFO\t" + dashes);
    EXPECT_EQ(payloads[3], "INFO\tDumper: b (dbg.cpp:1:dump)");
    EXPECT_EQ(payloads[4], "INFO\tDumper: a (dbg.cpp:1:dump)");
    EXPECT_EQ(payloads[5].substr(0, 5 + 44), "INFO\t" + dashes);
}
