#include "platform/codesign.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/testsupport.h"

namespace {

// The team every signed copy carries; lookups are compared against it, and one case finds and
// overwrites it inside the .sig.
const char* const kTeam = "PX7VELMORA";

std::string codesignTool() { return sourceDir() + "/tools/codesign"; }
std::string developmentKey() { return sourceDir() + "/keys/development-codesign-private.pem"; }

// Exit code of the shell line; -1 when it did not exit normally, which includes system() itself
// failing.
int runShell(const std::string& line)
{
    int status = system(line.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Keeps spaces and shell characters in the paths built here literal for the shell.
std::string shellQuoted(const std::string& text) { return "'" + text + "'"; }

// Exit status of the signing tool, 0 on success; its error output is discarded so that expected
// failures stay quiet.
int sign(const std::string& file, const std::string& team, const std::string& key = developmentKey())
{
    return runShell(shellQuoted(codesignTool()) + " --key " + shellQuoted(key) + " --team " + shellQuoted(team) + " " +
                    shellQuoted(file) + " 2>/dev/null");
}

// Mode 0755, so copies of programs stay executable for Child and keep the .sig check meaningful.
bool copyFile(const std::string& from, const std::string& to)
{
    return writeWholeFile(to, readWholeFile(from), 0755);
}

class CodeSignTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // m_env already points PELLORIX_ROOT at m_root, so these folders are where the lookup
        // looks for its anchor.
        mkdir(m_root.file("etc").c_str(), 0755);
        mkdir(m_root.file("etc/codesign").c_str(), 0755);
        ASSERT_TRUE(copyFile(sourceDir() + "/keys/development-codesign-public.pem", anchorPath()));
        // A second, fresh ed25519 key that the anchor does not match, used to sign with an
        // untrusted key.
        ASSERT_EQ(0, runShell("openssl genpkey -algorithm ed25519 -out " + shellQuoted(otherKey()) + " 2>/dev/null"));
    }

    std::string anchorPath() const { return m_root.file("etc/codesign/anchor.pem"); }
    std::string otherKey() const { return m_files.file("other.pem"); }

    // A signed copy of a small system program.
    std::string signedCopy(const std::string& name, const std::string& program = "/bin/true")
    {
        std::string path = m_files.file(name);
        EXPECT_TRUE(copyFile(program, path));
        EXPECT_EQ(0, sign(path, kTeam));
        return path;
    }

    TempDir m_root;
    TempDir m_files;
    // Declared after m_root, so m_root's path exists when the variable is set.
    ScopedEnv m_env{"PELLORIX_ROOT", m_root.path().c_str()};
};

TEST_F(CodeSignTest, SignedFileVerifiesAndDamageIsRefused)
{
    struct Case {
        const char* name;
        std::function<void(const std::string& file)> damage;
        CodeSign::Result result;
        int error;
    };
    std::string rsaKey = sourceDir() + "/keys/development-log-public.pem";
    std::string otherKeyPath = otherKey();
    std::string anchor = anchorPath();
    std::vector<Case> cases = {
        {"intact", [](const std::string&) {}, CodeSign::Ok, 0},
        {"bytes changed after signing",
         [](const std::string& f) { writeWholeFile(f, readWholeFile(f) + "x", 0755); }, CodeSign::BadSignature,
         CodeSign::seMismatch},
        {"signed by another key", [&](const std::string& f) { sign(f, kTeam, otherKeyPath); },
         CodeSign::BadSignature, CodeSign::seMismatch},
        {"team line rewritten",
         [](const std::string& f) {
             std::string sig = readWholeFile(f + ".sig");
             // "OTHERTEAM1" has the same length as kTeam, so only the team's content changes, not
             // the layout.
             sig.replace(sig.find(kTeam), strlen(kTeam), "OTHERTEAM1");
             writeWholeFile(f + ".sig", sig);
         },
         CodeSign::BadSignature, CodeSign::seMismatch},
        {"no .sig", [](const std::string& f) { unlink((f + ".sig").c_str()); }, CodeSign::BadSignature,
         CodeSign::seSigUnreadable},
        {"a folder in place of the .sig",
         [](const std::string& f) {
             unlink((f + ".sig").c_str());
             mkdir((f + ".sig").c_str(), 0755);
         },
         CodeSign::BadSignature, CodeSign::seSigUnreadable},
        {"no team line",
         [](const std::string& f) {
             std::string sig = readWholeFile(f + ".sig");
             // Drops everything up to and including the first newline, that is, the team line.
             writeWholeFile(f + ".sig", sig.substr(sig.find('\n') + 1));
         },
         CodeSign::NoTeamIdentifier, 0},
        {"empty team",
         [](const std::string& f) {
             std::string sig = readWholeFile(f + ".sig");
             // Keeps the newline that ended the team line, so the file starts with an empty
             // "team-identifier: " line.
             writeWholeFile(f + ".sig", "team-identifier: " + sig.substr(sig.find('\n')));
         },
         CodeSign::NoTeamIdentifier, 0},
        {"signature not Base64",
         [](const std::string& f) {
             std::string sig = readWholeFile(f + ".sig");
             writeWholeFile(f + ".sig", sig.substr(0, sig.find("signature: ")) + "signature: **not base64**\n");
         },
         CodeSign::BadSignature, CodeSign::seSigMalformed},
        {"signature cut short",
         [](const std::string& f) {
             std::string sig = readWholeFile(f + ".sig");
             // "AAAA" is valid Base64 but decodes to only three bytes, far too short for a
             // signature.
             writeWholeFile(f + ".sig", sig.substr(0, sig.find("signature: ")) + "signature: AAAA\n");
         },
         CodeSign::BadSignature, CodeSign::seSigMalformed},
        {"a third line", [](const std::string& f) { writeWholeFile(f + ".sig", readWholeFile(f + ".sig") + "x\n"); },
         CodeSign::BadSignature, CodeSign::seSigMalformed},
        {"no anchor", [&](const std::string&) { unlink(anchor.c_str()); }, CodeSign::BadSignature,
         CodeSign::seAnchorUnreadable},
        {"an RSA anchor", [&](const std::string&) { copyFile(rsaKey, anchor); }, CodeSign::BadSignature,
         CodeSign::seAnchorUnreadable},
    };
    // A separate file per case, so damage from one case cannot carry into the next.
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Restored before every case because the last two cases delete or replace the anchor.
        ASSERT_TRUE(copyFile(sourceDir() + "/keys/development-codesign-public.pem", anchorPath()));
        std::string file = signedCopy("program" + std::to_string(index++));
        c.damage(file);
        CodeSign::Lookup lookup = CodeSign::lookupFile(file);
        EXPECT_EQ(c.result, lookup.result) << lookup.reason;
        EXPECT_EQ(c.error, lookup.error);
        // A team is reported only on Ok; every refusal must leave it empty.
        EXPECT_EQ(c.result == CodeSign::Ok ? std::string(kTeam) : std::string(), lookup.team);
    }
}

TEST_F(CodeSignTest, SignatureFileHasTwoLines)
{
    std::string file = signedCopy("program");
    std::string sig = readWholeFile(file + ".sig");
    // The .sig is exactly two newline-terminated lines: the team line first, then the signature
    // line.
    std::string expectedStart = std::string("team-identifier: ") + kTeam + "\nsignature: ";
    EXPECT_EQ(expectedStart, sig.substr(0, expectedStart.size()));
    EXPECT_EQ('\n', sig.back());
    EXPECT_EQ(2, std::count(sig.begin(), sig.end(), '\n'));
}

TEST_F(CodeSignTest, OnlyARegularSignatureFileIsReadAndNothingWaitsForOne)
{
    struct Case {
        const char* name;
        // Makes sig; the FIFO whose opening a blocked reader waits for, if any.
        std::function<std::string(const std::string& sig)> make;
    };
    // Lives outside the .sig path; the symlink case points at it, so a blocked reader waits on
    // this FIFO.
    std::string fifo = m_files.file("fifo");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644));
    std::vector<Case> cases = {
        {"a FIFO", [](const std::string& sig) { return mkfifo(sig.c_str(), 0644) == 0 ? sig : std::string(); }},
        {"a link to a FIFO", [&](const std::string& sig) { return symlink(fifo.c_str(), sig.c_str()) == 0 ? fifo : std::string(); }},
        {"a link to a device", [](const std::string& sig) { return symlink("/dev/zero", sig.c_str()) == 0 ? "-" : ""; }},
        {"a folder", [](const std::string& sig) { return mkdir(sig.c_str(), 0755) == 0 ? "-" : ""; }},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = signedCopy("special" + std::to_string(index++));
        ASSERT_EQ(0, unlink((file + ".sig").c_str()));
        // Returns the FIFO a blocked open would wait on, "-" when nothing could block, or an empty
        // string if creation failed.
        std::string waitedOn = c.make(file + ".sig");
        ASSERT_FALSE(waitedOn.empty());
        std::atomic<bool> done(false);
        CodeSign::Lookup lookup;
        // The lookup runs on its own thread: if it opened a FIFO for reading, it would block until
        // a writer appears, and the test would hang.
        std::thread check([&] {
            lookup = CodeSign::lookupFile(file);
            done = true;
        });
        bool answered = waitUntil([&] { return done.load(); }, 20000);
        if (!answered && waitedOn != "-") {
            // Let a reader that waits for a writer go.
            int writer = open(waitedOn.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0)
                close(writer);
        }
        check.join();
        EXPECT_TRUE(answered);
        EXPECT_EQ(CodeSign::BadSignature, lookup.result) << lookup.reason;
        EXPECT_EQ(CodeSign::seSigUnreadable, lookup.error);
    }
}

TEST_F(CodeSignTest, AnExecutableOverTheLimitIsRefusedUnread)
{
    struct Case {
        const char* name;
        off_t size;
        CodeSign::Result result;
        int error;
        bool read;
    };
    // At the limit the file is still read in full. It is then refused only because its bytes no
    // longer match.
    const off_t limit = CodeSign::kMaxExecutableSize;
    std::vector<Case> cases = {
        {"at the limit: read and found changed", limit, CodeSign::BadSignature, CodeSign::seMismatch, true},
        {"one byte over", limit + 1, CodeSign::UnreadableCode, EFBIG, false},
        {"far over", limit * 4, CodeSign::UnreadableCode, EFBIG, false},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Sparse: its signature is the small program's.
        std::string file = signedCopy("large" + std::to_string(index++));
        ASSERT_EQ(0, truncate(file.c_str(), c.size));
        long long before = bytesRead(getpid());
        CodeSign::Lookup lookup = CodeSign::lookupFile(file);
        // Bytes this process read during the lookup: at least the file size when hashed, under 1
        // MiB when refused for EFBIG without reading.
        long long read = bytesRead(getpid()) - before;
        EXPECT_EQ(c.result, lookup.result) << lookup.reason;
        EXPECT_EQ(c.error, lookup.error);
        if (c.read)
            EXPECT_GE(read, c.size);
        else
            EXPECT_LT(read, 1024 * 1024);
    }
}

TEST_F(CodeSignTest, AVerifiedProgramIsHashedOnceUntilItChanges)
{
    struct Case {
        const char* name;
        std::function<void(const std::string& file)> change;
    };
    std::vector<Case> cases = {
        {"a byte changed in place", [](const std::string& f) {
             int fd = open(f.c_str(), O_WRONLY | O_CLOEXEC);
             ASSERT_GE(fd, 0);
             // Same size and same file, one byte at offset 4096: the reuse must notice content
             // changes, not only a replaced file.
             ASSERT_EQ(1, pwrite(fd, "x", 1, 4096));
             close(fd);
         }},
        {"replaced by another file", [](const std::string& f) {
             ASSERT_TRUE(writeWholeFile(f + ".new", readWholeFile(f) + "x", 0755));
             // rename puts a new file under the old name; its appended byte makes the old
             // signature fail.
             ASSERT_EQ(0, rename((f + ".new").c_str(), f.c_str()));
         }},
    };
    // 32 MiB, so a second full hash would read far more than the quarter allowed below.
    const off_t size = 32 * 1024 * 1024;
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = m_files.file("hashed" + std::to_string(index++));
        ASSERT_TRUE(copyFile("/bin/true", file));
        ASSERT_EQ(0, truncate(file.c_str(), size));
        ASSERT_EQ(0, sign(file, kTeam));
        // This first successful lookup is what the repeat below may reuse.
        ASSERT_EQ(CodeSign::Ok, CodeSign::lookupFile(file).result);

        long long before = bytesRead(getpid());
        CodeSign::Lookup again = CodeSign::lookupFile(file);
        EXPECT_EQ(CodeSign::Ok, again.result) << again.reason;
        EXPECT_EQ(kTeam, again.team);
        // Less than 8 MiB read shows that the earlier verification was reused instead of
        // rehashing.
        EXPECT_LT(bytesRead(getpid()) - before, size / 4);

        c.change(file);
        CodeSign::Lookup changed = CodeSign::lookupFile(file);
        EXPECT_EQ(CodeSign::BadSignature, changed.result) << changed.reason;
        EXPECT_EQ(CodeSign::seMismatch, changed.error);
    }
}

TEST_F(CodeSignTest, ToolRefusesBadArguments)
{
    std::string file = m_files.file("program");
    ASSERT_TRUE(copyFile("/bin/true", file));
    std::string tool = shellQuoted(codesignTool());
    struct Case {
        const char* name;
        std::string args;
    };
    std::vector<Case> cases = {
        {"no key", "--team T " + shellQuoted(file)},
        {"no file", "--key " + shellQuoted(developmentKey()) + " --team T"},
        {"no team", "--key " + shellQuoted(developmentKey()) + " " + shellQuoted(file)},
        {"team with a line break", "--key " + shellQuoted(developmentKey()) + " --team \"$(printf 'A\\nB')\" " + shellQuoted(file)},
        {"an RSA key", "--key " + shellQuoted(sourceDir() + "/keys/development-log-private.pem") + " --team T " +
                           shellQuoted(file)},
        {"a missing file", "--key " + shellQuoted(developmentKey()) + " --team T " + shellQuoted(file + "-missing")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NE(0, runShell(tool + " " + c.args + " 2>/dev/null"));
        // A refused run must also leave no .sig behind.
        EXPECT_NE(0, access((file + ".sig").c_str(), F_OK));
    }
}

// A child running program with one argument, ended by its pid.
class Child {
public:
    // If fork fails, m_pid is -1; the destructor then does nothing and the tests' pid() checks
    // fail.
    Child(const std::string& program, const char* argument)
    {
        m_pid = fork();
        if (m_pid == 0) {
            execl(program.c_str(), program.c_str(), argument, static_cast<char*>(nullptr));
            // _exit, not exit, so a failed exec does not run the forked copy of the test program's
            // exit handlers.
            _exit(127);
        }
    }
    ~Child()
    {
        if (m_pid > 0) {
            // SIGKILL and then waitpid, so the child never outlives the test or stays as a zombie.
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    pid_t pid() const { return m_pid; }

    // Waits until the child runs program (the exec has happened).
    bool waitForExec(const std::string& program) const
    {
        // Before the exec, this link still names the forked test program, so it changes once the
        // exec has happened.
        std::string link = "/proc/" + std::to_string(m_pid) + "/exe";
        return waitUntil([&] {
            char target[4096];
            // readlink does not add a terminator; the returned length bounds the string.
            ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            return n > 0 && std::string(target, size_t(n)) == program;
        });
    }

private:
    pid_t m_pid;
};

TEST_F(CodeSignTest, ProcessLookup)
{
    std::string signedSleep = signedCopy("sleep", "/bin/sleep");
    std::string unsignedSleep = m_files.file("unsigned-sleep");
    ASSERT_TRUE(copyFile("/bin/sleep", unsignedSleep));

    Child good(signedSleep, "30");
    Child bad(unsignedSleep, "30");
    ASSERT_GT(good.pid(), 0);
    ASSERT_GT(bad.pid(), 0);
    // Without waiting for the exec, a lookup could see the test program instead of the copy.
    ASSERT_TRUE(good.waitForExec(signedSleep));
    ASSERT_TRUE(bad.waitForExec(unsignedSleep));

    CodeSign::Lookup lookup = CodeSign::lookupProcess(good.pid());
    EXPECT_EQ(CodeSign::Ok, lookup.result) << lookup.reason;
    EXPECT_EQ(kTeam, lookup.team);

    lookup = CodeSign::lookupProcess(bad.pid());
    EXPECT_EQ(CodeSign::BadSignature, lookup.result);
    EXPECT_EQ(CodeSign::seSigUnreadable, lookup.error);

    // The test program itself carries no signature.
    EXPECT_EQ(CodeSign::BadSignature, CodeSign::lookupProcess(getpid()).result);

    EXPECT_EQ(CodeSign::InvalidPid, CodeSign::lookupProcess(0).result);
    EXPECT_EQ(CodeSign::InvalidPid, CodeSign::lookupProcess(-1).result);

    // A pid that names no process: one we started and reaped.
    pid_t gone = fork();
    if (gone == 0)
        _exit(0);
    ASSERT_GT(gone, 0);
    waitpid(gone, nullptr, 0);
    EXPECT_EQ(CodeSign::NoProcess, CodeSign::lookupProcess(gone).result);
}

TEST_F(CodeSignTest, ProcessWhoseFileWasReplacedIsRefused)
{
    // Another signed program renamed over the running one: the running code
    // is no longer what any .sig describes.
    std::string running = signedCopy("sleep", "/bin/sleep");
    Child child(running, "30");
    ASSERT_GT(child.pid(), 0);
    ASSERT_TRUE(child.waitForExec(running));
    ASSERT_EQ(CodeSign::Ok, CodeSign::lookupProcess(child.pid()).result);

    std::string replacement = signedCopy("replacement", "/bin/true");
    // The running child keeps the old file open as its code; only the name now refers to the
    // replacement.
    ASSERT_EQ(0, rename(replacement.c_str(), running.c_str()));
    ASSERT_EQ(0, rename((replacement + ".sig").c_str(), (running + ".sig").c_str()));
    ASSERT_EQ(CodeSign::Ok, CodeSign::lookupFile(running).result);

    EXPECT_NE(CodeSign::Ok, CodeSign::lookupProcess(child.pid()).result);
}

TEST(CodeSignMessage, Layout)
{
    // The signed text is the version line, the team and the second argument, each ending in a
    // newline.
    EXPECT_EQ("pellorix-codesign-v1\nTEAM\nabc\n", CodeSign::signedMessage("TEAM", "abc"));
}

} // namespace
