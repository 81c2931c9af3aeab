/*
 * Tests the log reader by writing encrypted logs with Logger and MessageEncryptor and running the
 * built reader binary in a child process. The fixture points an environment variable at a
 * temporary root, and each genKey call gives the next Logger a fresh session key, so a file holds
 * a header line ending in braces followed by that run's encrypted entries. runReader execs the
 * binary with --key and the paths, and captures its exit status, stdout and stderr through files.
 * Tests compare the decrypted payloads with what was written, and check statuses 0, 1 and 2 with
 * their messages for damaged entries, bad headers, bad keys and unreadable files. A second fixture
 * has this process and a forked child write into one file in turn.
 */
#include "log/log.h"

#include "util/messageencryptor.h"

#include "tests/testsupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// status stays -1 unless the child ran and exited normally.
struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the built reader with args, its output captured in files of dir.
Result runReader(const TempDir& dir, const std::vector<std::string>& args)
{
    std::string binary = binaryDir() + "/pellorix-logread";
    Result r;
    // Without the binary the test fails with a hint, and the Result keeps status -1 and empty
    // output.
    if (access(binary.c_str(), X_OK) != 0) {
        ADD_FAILURE() << "build pellorix-logread first: " << binary;
        return r;
    }
    std::string outPath = dir.file("reader.out");
    std::string errPath = dir.file("reader.err");
    // Built before the fork: a logger's thread may hold the allocator's lock.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(binary.c_str()));
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The child only calls open, dup2, execv and _exit, and touches no memory that needs
    // allocation.
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // A failed open gives status 127, which the status checks then see.
        if (out < 0 || err < 0)
            _exit(127);
        // Sends the reader's stdout and stderr to the two files, which are read back after
        // waitpid.
        dup2(out, 1);
        dup2(err, 2);
        execv(binary.c_str(), argv.data());
        // Reached only if execv fails.
        _exit(127);
    }
    int status = 0;
    // Covers both a failed fork and a failed wait.
    if (pid < 0 || waitpid(pid, &status, 0) != pid) {
        ADD_FAILURE() << "could not run " << binary;
        return r;
    }
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = readWholeFile(outPath);
    r.err = readWholeFile(errPath);
    return r;
}

// The payload field of an output line (after stamp, pid and tid).
std::string payloadOf(const std::string& line)
{
    // Skips exactly three tabs, so tabs inside the payload stay; e.g. "S\tP\tT\tINFO\tx" gives
    // "INFO\tx". A short line yields a marker that fails comparisons instead of throwing.
    size_t t = 0;
    for (int i = 0; i < 3; ++i) {
        t = line.find('\t', t);
        if (t == std::string::npos)
            return "<malformed: " + line + ">";
        ++t;
    }
    return line.substr(t);
}

std::vector<std::string> payloads(const std::string& out)
{
    std::vector<std::string> p;
    for (const std::string& l : splitLines(out))
        p.push_back(payloadOf(l));
    return p;
}

std::string privateKey() { return sourceDir() + "/keys/development-log-private.pem"; }

// Writes one entry with the run's key, as the log calls do.
void write(Logger& logger, const char* payload)
{
    // The entry is passed as an argument to "%s", so percent signs in a payload are not read as
    // format directives.
    Guard guard(&logger.mutex());
    CString text = MessageEncryptor::instance().encryptMessage(payload);
    logger.Filelog("%s", text.m_text);
}

class LogReaderTest : public testing::Test {
protected:
    // m_root is declared before m_env, so its path exists when the environment variable is set;
    // keep that order.
    LogReaderTest() : m_env("PELLORIX_ROOT", m_root.path().c_str()) {}

    // A file written by two runs with different session keys.
    std::string twoRuns()
    {
        // A new key before each Logger gives the two runs different session keys; run1 closes
        // before the second genKey.
        MessageEncryptor::instance().genKey();
        {
            Logger run1("/Library/Logs/Velmora/Reader.log");
            write(run1, "INFO\tfirst run (a.cpp:1:f)");
            // Holds a real newline, which the reader prints as the two characters backslash and n.
            write(run1, "WARNING\tline\nbreak (a.cpp:2:f)");
        }
        MessageEncryptor::instance().genKey();
        Logger run2("/Library/Logs/Velmora/Reader.log");
        write(run2, "ERROR\tsecond run (b.cpp:3:g)");
        return run2.logFilename().m_text;
    }

    TempDir m_root;
    ScopedEnv m_env;
};

} // namespace

TEST_F(LogReaderTest, DecryptsEveryEntryUnderTheHeaderBeforeIt)
{
    std::string file = twoRuns();
    std::string raw = readWholeFile(file);
    // Header, two entries, header, one entry.
    ASSERT_EQ(splitLines(raw).size(), 5u); // two headers, three entries

    Result r = runReader(m_root, {"--key", privateKey(), file});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(payloads(r.out), (std::vector<std::string>{"INFO\tfirst run (a.cpp:1:f)",
                                                          "WARNING\tline\\nbreak (a.cpp:2:f)",
                                                          "ERROR\tsecond run (b.cpp:3:g)"}));
    // Stamp, process id and thread id are those of the stored line.
    std::vector<std::string> stored = splitLines(raw);
    // Everything up to the last tab of the first entry: the stamp, process id and thread id
    // fields.
    std::string storedPrefix = stored[1].substr(0, stored[1].rfind('\t') + 1);
    EXPECT_EQ(splitLines(r.out)[0].compare(0, storedPrefix.size(), storedPrefix), 0);
    EXPECT_NE(storedPrefix.find("\t" + std::to_string(getpid()) + "\t"), std::string::npos);
}

TEST_F(LogReaderTest, ReportsBadEntriesAndGoesOn)
{
    std::string file = twoRuns();
    std::vector<std::string> stored = splitLines(readWholeFile(file));
    ASSERT_EQ(stored.size(), 5u);
    std::string prefix = stored[1].substr(0, stored[1].rfind('\t') + 1);
    std::string entry = stored[1].substr(prefix.size());

    // Built for the "ciphertext not whole blocks" case below.
    std::string partial = entry.substr(0, entry.size() - 8) + "AAA=";
    struct Case {
        const char* name;
        std::string line;
    };
    const Case cases[] = {
        {"cut ciphertext", prefix + entry.substr(0, entry.size() - 10)},
        {"ciphertext not whole blocks", prefix + partial},
        {"vector only", prefix + entry.substr(0, 24)},
        {"withheld entry", prefix + kWithheldEntryText},
        {"not a log line", "garbage without tabs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Header of the first run, the damaged line, then that run's second entry, which must
        // still decrypt.
        std::string damaged = stored[0] + "\n" + c.line + "\n" + stored[2] + "\n";
        std::string path = m_root.file("damaged.log");
        ASSERT_TRUE(writeWholeFile(path, damaged));
        Result r = runReader(m_root, {"--key", privateKey(), path});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("damaged.log:2: entry cannot be decrypted"), std::string::npos) << r.err;
        std::vector<std::string> p = payloads(r.out);
        ASSERT_FALSE(p.empty());
        // The next entry still comes out.
        EXPECT_EQ(p.back(), "WARNING\tline\\nbreak (a.cpp:2:f)");
        // Only a line with tab fields is reported as an undecryptable entry; the no-tab case is
        // checked just for the error and the next entry.
        if (c.line.find('\t') != std::string::npos) {
            ASSERT_EQ(p.size(), 2u);
            EXPECT_EQ(p[0].compare(0, 24, "!! undecryptable entry: "), 0) << p[0];
        }
    }
}

TEST_F(LogReaderTest, HeadersWithoutUsableKey)
{
    std::string file = twoRuns();
    std::vector<std::string> stored = splitLines(readWholeFile(file));
    // The header's stamp, pid and tid fields; each case supplies its own key field.
    std::string prefix = stored[0].substr(0, stored[0].rfind('\t') + 1);
    struct Case {
        const char* name;
        std::string header;
        const char* report;
    };
    const Case cases[] = {
        {"empty key", prefix + "{}", "header without a session key"},
        {"not Base64", prefix + "{***}", "header key is not valid Base64"},
        {"key that does not unwrap", prefix + "{" + std::string(168, 'A') + "AA==}", "cannot be unwrapped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The bad header's entry fails; the next header's entry decrypts.
        std::string path = m_root.file("headers.log");
        // The bad header, run 1's first entry (which cannot decrypt), run 2's header, and run 2's
        // entry (which decrypts).
        ASSERT_TRUE(writeWholeFile(path, c.header + "\n" + stored[1] + "\n" + stored[3] + "\n" + stored[4] + "\n"));
        Result r = runReader(m_root, {"--key", privateKey(), path});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.report), std::string::npos) << r.err;
        EXPECT_EQ(payloads(r.out),
                  (std::vector<std::string>{"!! undecryptable entry: no usable session key in the header before it",
                                            "ERROR\tsecond run (b.cpp:3:g)"}));
    }
}

TEST_F(LogReaderTest, KeyAndFileErrors)
{
    std::string file = twoRuns();
    std::string publicKey = sourceDir() + "/keys/development-log-public.pem";
    std::string notAKey = m_root.file("notakey.pem");
    ASSERT_TRUE(writeWholeFile(notAKey, "hello\n"));
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        const char* report;
    };
    // Every case ends with status 2 and its message on stderr.
    const Case cases[] = {
        {"no arguments", {}, 2, "usage"},
        {"no files", {"--key", privateKey()}, 2, "usage"},
        {"missing key", {"--key", m_root.file("missing.pem"), file}, 2, "cannot read the key file"},
        {"not a key", {"--key", notAKey, file}, 2, "holds no RSA private key"},
        {"public key", {"--key", publicKey, file}, 2, "holds no RSA private key"},
        {"missing file", {"--key", privateKey(), m_root.file("missing.log"), file}, 2, "cannot read"},
        {"folder as file", {"--key", privateKey(), m_root.path()}, 2, "cannot read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result r = runReader(m_root, c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.report), std::string::npos) << r.err;
    }
    // The readable file after a missing one is still printed.
    Result r = runReader(m_root, {"--key", privateKey(), m_root.file("missing.log"), file});
    EXPECT_EQ(splitLines(r.out).size(), 3u);
}

TEST_F(LogReaderTest, WrongPrivateKeyDecryptsNothing)
{
    std::string file = twoRuns();
    std::string otherKey = m_root.file("other.pem");
    // Generates an unrelated RSA key; the test is skipped when the openssl command fails.
    std::string command = "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out '" + otherKey +
                          "' 2>/dev/null";
    if (system(command.c_str()) != 0)
        GTEST_SKIP() << "openssl command not available";
    Result r = runReader(m_root, {"--key", otherKey, file});
    EXPECT_EQ(r.status, 1);
    // Every entry is reported with the "!! " marker rather than dropped, so all three lines
    // appear.
    for (const std::string& p : payloads(r.out))
        EXPECT_EQ(p.compare(0, 3, "!! "), 0) << p;
    EXPECT_EQ(splitLines(r.out).size(), 3u);
}

namespace {

// Takes turns with another process over two pipes.
struct Turns {
    // Read end this side waits on.
    int mine;
    // Write end this side signals through.
    int theirs;
    void wait() const
    {
        char c;
        // Blocks for one byte, retrying when a signal interrupts; it also returns at end of file,
        // once the other side's write ends are closed.
        while (read(mine, &c, 1) < 0 && errno == EINTR) {
        }
    }
    void pass() const
    {
        while (::write(theirs, "x", 1) < 0 && errno == EINTR) {
        }
    }
};

// The process id field of a stored line.
std::string pidOf(const std::string& line)
{
    // Field between the first and second tab.
    size_t t1 = line.find('\t');
    size_t t2 = line.find('\t', t1 + 1);
    return line.substr(t1 + 1, t2 - t1 - 1);
}

std::string withPid(const std::string& line, const std::string& pid)
{
    size_t t1 = line.find('\t');
    size_t t2 = line.find('\t', t1 + 1);
    // Keeps everything else, including the encrypted entry, and swaps only the process id field.
    return line.substr(0, t1 + 1) + pid + line.substr(t2);
}

} // namespace

class LogReaderTwoWritersTest : public LogReaderTest {
protected:
    // This process and a child, each with a session key of its own, write
    // rounds entries into one file in turn, this process first; the child's
    // first entry comes after this process's first.
    std::string interleaved(int rounds, std::vector<std::string>& expected)
    {
        const char* const kPath = "/Library/Logs/Velmora/Shared.log";
        MessageEncryptor::instance().genKey();
        int toChild[2], toParent[2];
        // On failure an empty path is returned, and the caller's reads and asserts then fail.
        if (pipe(toChild) != 0 || pipe(toParent) != 0)
            return "";
        pid_t child = fork();
        if (child == 0) {
            close(toChild[1]);
            close(toParent[0]);
            // After the fork, so the child's session key differs from the parent's.
            MessageEncryptor::instance().genKey();
            Turns turns{toChild[0], toParent[1]};
            {
                // Scoped so the logger is destroyed before _exit, which runs no destructors.
                Logger logger(kPath);
                for (int i = 0; i < rounds; ++i) {
                    // The child waits first, so the parent's header and entry come first in the
                    // file.
                    turns.wait();
                    write(logger, ("INFO\tsecond writer " + std::to_string(i) + " (b.cpp:2:g)").c_str());
                    turns.pass();
                }
            }
            _exit(0);
        }
        // Only the child holds its ends: should it die, a wait ends too.
        close(toChild[0]);
        close(toParent[1]);
        Turns turns{toParent[0], toChild[1]};
        Logger logger(kPath);
        // Each round: the parent writes, passes the turn, then waits for the child's entry;
        // expected follows that order.
        for (int i = 0; i < rounds; ++i) {
            std::string mine = "WARNING\tfirst writer " + std::to_string(i) + " (a.cpp:1:f)";
            write(logger, mine.c_str());
            expected.push_back(mine);
            turns.pass();
            turns.wait();
            expected.push_back("INFO\tsecond writer " + std::to_string(i) + " (b.cpp:2:g)");
        }
        int status = 0;
        waitpid(child, &status, 0);
        close(toParent[0]);
        close(toChild[1]);
        // A child that died shows up here; the pipe ends closed above keep the parent from waiting
        // forever.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        return logger.logFilename().m_text;
    }
};

TEST_F(LogReaderTwoWritersTest, EveryEntryOfTwoInterleavedWritersReadsBack)
{
    std::vector<std::string> expected;
    std::string file = interleaved(4, expected);
    std::vector<std::string> stored = splitLines(readWholeFile(file));
    // Header A, A0, header B, B0, A1, B1, A2, B2, A3, B3.
    ASSERT_EQ(stored.size(), 10u); // a header for each writer, eight entries
    // Header, entry, then the other writer's header: its key is the newest
    // from there on.
    EXPECT_EQ(stored[0].back(), '}');
    EXPECT_EQ(stored[2].back(), '}');
    EXPECT_NE(pidOf(stored[0]), pidOf(stored[2]));

    Result r = runReader(m_root, {"--key", privateKey(), file});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(payloads(r.out), expected);
    // Each line keeps its own writer's process id.
    std::vector<std::string> out = splitLines(r.out);
    ASSERT_EQ(out.size(), 8u);
    EXPECT_EQ(pidOf(out[0]), pidOf(stored[0]));
    EXPECT_EQ(pidOf(out[1]), pidOf(stored[2]));
    EXPECT_EQ(pidOf(out[2]), pidOf(stored[0]));
}

// Entries whose process id does not lead to their key are still read with
// another key of the file; the headers' keys stay with their writers.
TEST_F(LogReaderTwoWritersTest, AnEntryWhoseWriterHasNoOwnKeyIsReadWithTheFilesOtherKeys)
{
    std::vector<std::string> expected;
    std::string file = interleaved(2, expected);
    std::vector<std::string> stored = splitLines(readWholeFile(file));
    ASSERT_EQ(stored.size(), 6u);
    // stored: header A, entry A0, header B, entry B0, entry A1, entry B1.
    const std::string a = pidOf(stored[0]);
    const std::string b = pidOf(stored[2]);
    struct Case {
        const char* name;
        std::vector<std::string> file;
        std::vector<std::string> payloads;
    };
    // Case 1: A0 with an unknown pid is still read with a key found in the file. Case 2: A1 and B0
    // swap pids and order, yet both are read, giving expected 0, 2, 1. Case 3: B's header repeated
    // after A0 leaves all four entries readable.
    const Case cases[] = {
        {"an entry of a process without a header, before the newest writer's",
         {stored[0], stored[2], withPid(stored[1], "999999999")},
         {expected[0]}},
        {"an entry carrying the other writer's process id",
         {stored[0], stored[1], stored[2], withPid(stored[4], b), withPid(stored[3], a)},
         {expected[0], expected[2], expected[1]}},
        {"the second writer's header repeated after the first's entries",
         {stored[0], stored[2], stored[1], stored[2], stored[3], stored[4], stored[5]},
         {expected[0], expected[1], expected[2], expected[3]}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text;
        for (const std::string& line : c.file)
            text += line + "\n";
        std::string path = m_root.file("mixed.log");
        ASSERT_TRUE(writeWholeFile(path, text));
        Result r = runReader(m_root, {"--key", privateKey(), path});
        // Each case decrypts every entry, so the status is 0.
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(payloads(r.out), c.payloads);
    }
}
