#include "platform/codesign.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/testsupport.h"

namespace {

const char* const kTeam = "PX7VELMORA";

std::string codesignTool() { return sourceDir() + "/tools/codesign"; }
std::string developmentKey() { return sourceDir() + "/keys/development-codesign-private.pem"; }

int runShell(const std::string& line)
{
    int status = system(line.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string shellQuoted(const std::string& text) { return "'" + text + "'"; }

int sign(const std::string& file, const std::string& team, const std::string& key = developmentKey())
{
    return runShell(shellQuoted(codesignTool()) + " --key " + shellQuoted(key) + " --team " + shellQuoted(team) + " " +
                    shellQuoted(file) + " 2>/dev/null");
}

bool copyFile(const std::string& from, const std::string& to)
{
    return writeWholeFile(to, readWholeFile(from), 0755);
}

class CodeSignTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        mkdir(m_root.file("etc").c_str(), 0755);
        mkdir(m_root.file("etc/codesign").c_str(), 0755);
        ASSERT_TRUE(copyFile(sourceDir() + "/keys/development-codesign-public.pem", anchorPath()));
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
             writeWholeFile(f + ".sig", sig.substr(sig.find('\n') + 1));
         },
         CodeSign::NoTeamIdentifier, 0},
        {"empty team",
         [](const std::string& f) {
             std::string sig = readWholeFile(f + ".sig");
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
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(copyFile(sourceDir() + "/keys/development-codesign-public.pem", anchorPath()));
        std::string file = signedCopy("program" + std::to_string(index++));
        c.damage(file);
        CodeSign::Lookup lookup = CodeSign::lookupFile(file);
        EXPECT_EQ(c.result, lookup.result) << lookup.reason;
        EXPECT_EQ(c.error, lookup.error);
        EXPECT_EQ(c.result == CodeSign::Ok ? std::string(kTeam) : std::string(), lookup.team);
    }
}

TEST_F(CodeSignTest, SignatureFileHasTwoLines)
{
    std::string file = signedCopy("program");
    std::string sig = readWholeFile(file + ".sig");
    std::string expectedStart = std::string("team-identifier: ") + kTeam + "\nsignature: ";
    EXPECT_EQ(expectedStart, sig.substr(0, expectedStart.size()));
    EXPECT_EQ('\n', sig.back());
    EXPECT_EQ(2, std::count(sig.begin(), sig.end(), '\n'));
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
        EXPECT_NE(0, access((file + ".sig").c_str(), F_OK));
    }
}

// A child running program with one argument, ended by its pid.
class Child {
public:
    Child(const std::string& program, const char* argument)
    {
        m_pid = fork();
        if (m_pid == 0) {
            execl(program.c_str(), program.c_str(), argument, static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~Child()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    pid_t pid() const { return m_pid; }

    // Waits until the child runs program (the exec has happened).
    bool waitForExec(const std::string& program) const
    {
        std::string link = "/proc/" + std::to_string(m_pid) + "/exe";
        return waitUntil([&] {
            char target[4096];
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
    ASSERT_EQ(0, rename(replacement.c_str(), running.c_str()));
    ASSERT_EQ(0, rename((replacement + ".sig").c_str(), (running + ".sig").c_str()));
    ASSERT_EQ(CodeSign::Ok, CodeSign::lookupFile(running).result);

    EXPECT_NE(CodeSign::Ok, CodeSign::lookupProcess(child.pid()).result);
}

TEST(CodeSignMessage, Layout)
{
    EXPECT_EQ("pellorix-codesign-v1\nTEAM\nabc\n", CodeSign::signedMessage("TEAM", "abc"));
}

} // namespace
