/*
 * Tests the process runner by starting /bin/sh scripts and checking what comes back: the messages
 * made from output lines, the buffered untagged output, exit statuses, log entries, and the state
 * of each child afterwards. Before any test runs, a global test environment points the platform
 * root at one temporary folder, so logText can read back every entry the logger writes there.
 * RecordingRunner derives from ProcessBuffered. It captures each raw line and each message before
 * passing them on, and it can hide lines to simulate a start marker that never arrives. Reaping is
 * checked through waitpid and /proc, so the tests can tell a collected child from a zombie.
 */
#include "util/process.h"

#include "log/log.h"
#include "platform/platformenv.h"
#include "tests/testsupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Declared here for the environment's setup, which hands it to g_EnvironmentVariables.
extern char** environ;

namespace {

// The whole binary logs into one sandbox; entries are plain text because no
// session key is made.
TempDir* g_logRoot = nullptr;

// gtest calls SetUp once before the first test and TearDown after the last, so every test shares
// one sandbox and one logger.
class ProcessTestEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        g_EnvironmentVariables = environ;
        g_logRoot = new TempDir;
        // Set before PlatformEnv::reload, and the logger is added only after the reload, so that
        // the log files land under the sandbox folder that logText scans.
        setenv("PELLORIX_ROOT", g_logRoot->path().c_str(), 1);
        PlatformEnv::reload();
        LogManager::instance().addLogger(0, kMainLogPath);
    }
    void TearDown() override
    {
        // Removes the sandbox along with every log file in it.
        delete g_logRoot;
        g_logRoot = nullptr;
    }
};

// The namespace-scope initializer registers the environment before main runs the tests; gtest
// takes ownership of the object.
const ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new ProcessTestEnvironment);

// Joins every log file in the folder. Files come in no fixed order, so callers only search the
// text. A missing folder gives an empty string.
std::string logText()
{
    std::string folder = g_logRoot->path() + "/Library/Logs/Velmora";
    std::string text;
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return text;
    while (struct dirent* entry = readdir(dir)) {
        // Skips . and .. along with any hidden file.
        if (entry->d_name[0] != '.')
            text += readWholeFile(folder + "/" + entry->d_name);
    }
    closedir(dir);
    return text;
}

// A word no other test writes, so that log checks see only their own entries.
std::string uniqueWord(const char* stem)
{
    static int counter = 0;
    // Combines the pid with a per-process count, so uniqueWord("out") might give out-4321-1 and
    // then out-4321-2.
    return std::string(stem) + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

// Single-quotes text for sh. Each ' becomes '\'' which closes the quote, adds an escaped quote and
// reopens it, so it's turns into 'it'\''s'.
std::string shQuote(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

struct Recorded {
    // The message kind as an int, in the numbering the tables below use.
    int kind;
    std::string text;
    bool operator==(const Recorded& other) const { return kind == other.kind && text == other.text; }
};

// Lets gtest print a record in failure messages as {kind, "text"}.
std::ostream& operator<<(std::ostream& out, const Recorded& r) { return out << "{" << r.kind << ", \"" << r.text << "\"}"; }

// Records every message the runner hands to addMessage, then logs and
// collects it as usual.
class RecordingRunner : public ProcessBuffered {
public:
    std::vector<Recorded> messages;
    // Every line the base class read, the marker included, even when the line was hidden.
    std::vector<std::string> rawLines;
    // How many of the next lines that are read get reported as not read.
    int hideLines = 0;

    bool readLine(char* buffer, int size, FILE* pipe) override
    {
        // When the base read fails, nothing is recorded and the count is left alone.
        if (!ProcessBuffered::readLine(buffer, size, pipe))
            return false;
        rawLines.push_back(buffer);
        if (hideLines > 0) {
            --hideLines;
            // Reports no line although one was read; the line stays in rawLines.
            return false;
        }
        return true;
    }

    void addMessage(Message::EKind kind, const char* text) override
    {
        messages.push_back({int(kind), text});
        // Forwarded, so logging and the buffer behave as they would with a plain ProcessBuffered.
        ProcessBuffered::addMessage(kind, text);
    }

    void shell(const std::string& script)
    {
        m_script = "/bin/sh";
        m_infoName = "sh";
        // Cleared first, so a second call does not keep the earlier arguments.
        m_args.clear();
        m_args.push_back(CString("-c"));
        m_args.push_back(CString(script.c_str()));
    }
};

// True once the process is no child of ours any more: it has been reaped.
bool reaped(pid_t pid)
{
    int status = 0;
    // waitpid fails with ECHILD only when the pid is no child of this process. A child still
    // running gives 0. A zombie child is collected by this very call and gives its pid, so the
    // first check on a zombie is false and a later one true.
    return waitpid(pid, &status, WNOHANG) == -1 && errno == ECHILD;
}

// The state letter from /proc/<pid>/stat, or 0 when the process is gone.
char procState(pid_t pid)
{
    std::string stat = readWholeFile("/proc/" + std::to_string(pid) + "/stat");
    // The command name in parentheses may itself contain ')', so the last one is used; the state
    // letter follows after one space, as in 123 (sh) S 1, which gives S.
    size_t close = stat.rfind(')');
    // A vanished process reads as an empty file, which has no ')', so 0 is returned.
    if (close == std::string::npos || close + 2 >= stat.size())
        return 0;
    return stat[close + 2];
}

// How long a test waits for a child to start, end or be collected.
const int kWaitMs = 60000;

long long millisecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

// ---------------------------------------------------------------------------
// Output lines

TEST(ProcessOutput, TaggedLinesGoToTheirLevelsAndOnlyUntaggedLinesAreCollected)
{
    // Makes these lines findable in a log that every other test shares.
    const std::string w = uniqueWord("out");
    struct Case {
        std::string line;
        int kind;           // -1: dropped before addMessage
        std::string text;   // what addMessage receives
        std::string logged; // the log entry's level and message, "" when none
    };
    // A tag needs exact upper case and a following space. An untagged line loses trailing spaces
    // and a carriage return but keeps its tabs. Blank lines never reach addMessage. DEBUG lines
    // reach addMessage but are not logged.
    const std::vector<Case> cases = {
        {"[INFO] i " + w, 0, "i " + w, "INFO\tProcessController: i " + w},
        {"[WARNING] wa " + w, 1, "wa " + w, "WARNING\tProcessController: wa " + w},
        {"[ERROR] e " + w, 2, "e " + w, "ERROR\tProcessController: e " + w},
        {"[DEBUG] dbg " + w, 3, "dbg " + w, ""},
        {"[DETAIL] dt " + w, 4, "dt " + w, "DETAIL\tProcessController: dt " + w},
        {"plain " + w + "  \r", 5, "plain " + w, "DETAIL\tProcessController: plain " + w},
        {"\ttabbed " + w + "\t", 5, "\ttabbed " + w + "\t", "DETAIL\tProcessController: \ttabbed " + w + "\t"},
        {"[info] lower " + w, 5, "[info] lower " + w, "DETAIL\tProcessController: [info] lower " + w},
        {"[ERROR]tight " + w, 5, "[ERROR]tight " + w, "DETAIL\tProcessController: [ERROR]tight " + w},
        {"    ", -1, "", ""},
        {"", -1, "", ""},
    };

    // printf '%s\n' prints each quoted argument on its own line, so one shell gives all the lines
    // in order, the empty one included.
    std::string script = "printf '%s\\n'";
    for (const Case& c : cases)
        script += " " + shQuote(c.line);

    RecordingRunner runner;
    runner.shell(script);
    EXPECT_EQ(0, runner.exec());

    std::vector<Recorded> expected;
    std::string buffered;
    for (const Case& c : cases) {
        if (c.kind < 0)
            continue;
        expected.push_back({c.kind, c.text});
        // Only untagged lines, kind 5, are buffered, each with a newline.
        if (c.kind == 5)
            buffered += c.text + "\n";
    }
    EXPECT_EQ(expected, runner.messages);
    EXPECT_EQ(buffered, runner.getBufferedOutput());
    // The table has four untagged lines, so four lines are buffered.
    EXPECT_EQ(4u, runner.getBufferedLines().size());

    std::string log = logText();
    for (const Case& c : cases) {
        if (!c.logged.empty()) {
            // Each logged entry is followed by its source location, which begins with this text,
            // so the match must end exactly at the message.
            EXPECT_NE(std::string::npos, log.find(c.logged + " (process.cpp:")) << c.line;
        }
    }
    // The debug text must not appear anywhere in the log.
    EXPECT_EQ(std::string::npos, log.find("dbg " + w));
}

TEST(ProcessOutput, WithoutOutputLoggingUntaggedLinesAreOnlyCollected)
{
    const std::string w = uniqueWord("quiet");
    RecordingRunner runner;
    // Turns off logging for untagged lines only; the tagged line is still logged below.
    runner.m_logOutput = false;
    runner.shell("echo 'untagged " + w + "'; echo '[INFO] tagged " + w + "'");
    EXPECT_EQ(0, runner.exec());
    EXPECT_EQ("untagged " + w + "\n", runner.getBufferedOutput());
    std::string log = logText();
    EXPECT_EQ(std::string::npos, log.find("untagged " + w));
    EXPECT_NE(std::string::npos, log.find("INFO\tProcessController: tagged " + w));
}

TEST(ProcessOutput, LogPrefixPrecedesEveryLine)
{
    RecordingRunner runner;
    runner.m_logPrefix = "wg";
    runner.shell("echo hello; echo '[WARNING] careful'");
    EXPECT_EQ(0, runner.exec());
    // The prefix and a colon come before the text once the tag is removed, so [WARNING] careful
    // becomes wg: careful with kind 1.
    EXPECT_EQ((std::vector<Recorded>{{5, "wg: hello"}, {1, "wg: careful"}}), runner.messages);
    // Only the untagged line is buffered, with its prefix.
    EXPECT_EQ("wg: hello\n", runner.getBufferedOutput());
}

TEST(ProcessOutput, StartMarkerIsReadFirstAndNotReported)
{
    RecordingRunner runner;
    runner.shell("echo one; echo two");
    EXPECT_EQ(0, runner.exec());
    // The first raw line, a bare newline, is the start marker; it comes before the script's own
    // output.
    EXPECT_EQ((std::vector<std::string>{"\n", "one\n", "two\n"}), runner.rawLines);
    // The marker never becomes a message.
    EXPECT_EQ((std::vector<Recorded>{{5, "one"}, {5, "two"}}), runner.messages);
}

// ---------------------------------------------------------------------------
// Exit status

TEST(ProcessExit, ResultIsTheRealStatusOfTheChild)
{
    struct Case {
        const char* script;
        int expected;
    };
    // Statuses up to 254 pass through. A death by signal becomes 128 plus its number: SIGKILL 9
    // gives 137 and SIGTERM 15 gives 143. A child that closes its output before exiting is still
    // waited for, so its real status comes back.
    const std::vector<Case> cases = {
        {"exit 0", 0},
        {"exit 3", 3},
        {"exit 254", 254},
        // A program's own start-failure line with that status counts as one.
        {"echo '[ERROR] Could not start /x: gone'; exit 254", -1},
        {"kill -KILL $$", 128 + SIGKILL},
        {"kill -TERM $$", 128 + SIGTERM},
        // Output closed first, exit a little later.
        {"exec >/dev/null 2>&1; sleep 0.3; exit 7", 7},
        {"echo early; exec >&- 2>&-; sleep 0.2; kill -KILL $$", 128 + SIGKILL},
    };
    for (const Case& c : cases) {
        RecordingRunner runner;
        runner.shell(c.script);
        EXPECT_EQ(c.expected, runner.exec()) << c.script;
        // lastResult holds the same value that exec returned.
        EXPECT_EQ(c.expected, runner.lastResult()) << c.script;
        EXPECT_TRUE(runner.m_completed) << c.script;
        pid_t pid = runner.m_processId;
        ASSERT_GT(pid, 0) << c.script;
        // exec leaves no zombie of the child behind.
        EXPECT_TRUE(reaped(pid)) << c.script;
    }
}

TEST(ProcessExit, ChildThatKeepsRunningAfterItsOutputIsKilledAfterTheTimeOut)
{
    RecordingRunner runner;
    // The child closes its output at once and then sleeps, so only the watchdog ends it.
    runner.m_watchdogTimeoutMs = 500;
    runner.shell("exec >/dev/null 2>&1; exec sleep 30");
    auto start = std::chrono::steady_clock::now();
    // Killed by the watchdog, hence 128 + 9.
    EXPECT_EQ(128 + SIGKILL, runner.exec());
    EXPECT_LT(millisecondsSince(start), 20000); // not the child's 30 s
    EXPECT_TRUE(reaped(runner.m_processId));
}

// A killed child that is slow to go is not waited for, yet no zombie of it
// stays behind for the next run to collect.
TEST(ProcessExit, AKilledChildThatIsNotWaitedForIsStillCollected)
{
    RecordingRunner runner;
    runner.m_watchdogTimeoutMs = 500;
    // With a kill wait of zero, exec does not wait for the killed child to go.
    runner.m_killWaitUs = 0;
    runner.shell("exec >/dev/null 2>&1; exec sleep 30");
    // The result is not checked; only what becomes of the child matters here.
    runner.exec();
    pid_t pid = runner.m_processId;
    ASSERT_GT(pid, 0);
    // Looked at, not waited for: a wait here would collect it itself.
    EXPECT_TRUE(waitUntil([&] { return procState(pid) == 0; }, kWaitMs)) << "state " << procState(pid);
}

// ---------------------------------------------------------------------------
// Programs that cannot start

TEST(ProcessStart, ProgramsThatCannotStartFailWithAClearError)
{
    TempDir dir;
    // Another user's file: its permissions are never repaired.
    const std::string notExecutable = dir.file("not-executable.sh");
    ASSERT_TRUE(writeWholeFile(notExecutable, "#!/bin/sh\necho ran\n", 0644));
    // Hands the file to another user. A chown to a foreign owner needs root, so the test expects
    // to run as root.
    ASSERT_EQ(0, chown(notExecutable.c_str(), 65534, 65534));
    const std::string aDirectory = dir.file("folder");
    ASSERT_EQ(0, mkdir(aDirectory.c_str(), 0755));

    struct Case {
        std::string program;
        std::string reason;
    };
    // A bare name is searched for, not found, and gets the same message as a missing path.
    // Executing a folder fails like executing a file without execute permission.
    const std::vector<Case> cases = {
        {dir.file("missing"), "No such file or directory"},
        {"pellorix-no-such-program-" + uniqueWord("p"), "No such file or directory"},
        {notExecutable, "Permission denied"},
        {aDirectory, "Permission denied"},
    };
    // Each case runs through both exec and execDetached and must give the same message and log.
    for (bool detached : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.program + (detached ? " detached" : ""));
            RecordingRunner runner;
            runner.m_script = c.program.c_str();
            runner.m_infoName = "prog";
            EXPECT_EQ(-1, detached ? runner.execDetached(nullptr) : runner.exec());
            const std::string message = "Could not start " + c.program + ": " + c.reason;
            // The failure is a single error message, kind 2, that names the program and the
            // system's reason.
            EXPECT_EQ((std::vector<Recorded>{{2, message}}), runner.messages);
            EXPECT_EQ("", runner.getBufferedOutput());
            // Even a child that failed to start is collected.
            EXPECT_TRUE(reaped(runner.m_processId));
            std::string log = logText();
            EXPECT_NE(std::string::npos, log.find("ERROR\tProcessController: " + message));
            // The log also holds the child's own start-failure line.
            EXPECT_NE(std::string::npos, log.find("ERROR\tChildProcess: [ERROR] Could not start: " + c.program));
        }
    }

    // Nothing was made executable.
    struct stat st;
    ASSERT_EQ(0, stat(notExecutable.c_str(), &st));
    // The foreign file keeps 0644 and its text after its two failed starts.
    EXPECT_EQ(0644u, st.st_mode & 07777);
    EXPECT_EQ("#!/bin/sh\necho ran\n", readWholeFile(notExecutable));
}

// A program without execute permission is made executable and started once
// more, but only where nobody but root could have put or changed it.
TEST(ProcessStart, ExecPermissionIsAddedOnlyToProgramsOnlyRootControls)
{
    struct Case {
        const char* name;
        // Prepares the program in a fresh root-owned folder; returns the path
        // to run (the runner's working directory is that folder).
        std::function<std::string(const TempDir&)> prepare;
        // The file whose mode is checked, relative to the folder.
        const char* checked;
        mode_t modeAfter;
        bool repaired;
    };
    const std::string script = "#!/bin/sh\necho ran\n";
    // plain(mode) makes a preparer that writes prog with exactly that mode in the case's folder.
    auto plain = [&](mode_t mode) {
        return [&script, mode](const TempDir& dir) {
            writeWholeFile(dir.file("prog"), script, int(mode));
            chmod(dir.file("prog").c_str(), mode);
            return dir.file("prog");
        };
    };
    // A repair adds execute bits for owner, group and others: 0644 | 0111 = 0755 and 0600 | 0111 =
    // 0711. A refusal leaves the mode as written. The refused cases are a foreign owner, a file
    // others may write, a parent folder owned by another user or writable by others, a link whose
    // target is foreign, and a relative path.
    const std::vector<Case> cases = {
        {"root's program in root's folders", plain(0644), "prog", 0755, true},
        {"root's program readable by its owner only", plain(0600), "prog", 0711, true},
        {"another user's program",
         [&](const TempDir& dir) {
             plain(0644)(dir);
             chown(dir.file("prog").c_str(), 65534, 65534);
             return dir.file("prog");
         },
         "prog", 0644, false},
        {"root's program others may write", plain(0666), "prog", 0666, false},
        {"root's program in another user's folder",
         [&](const TempDir& dir) {
             mkdir(dir.file("sub").c_str(), 0755);
             writeWholeFile(dir.file("sub/prog"), script, 0644);
             chown(dir.file("sub").c_str(), 65534, 65534);
             return dir.file("sub/prog");
         },
         "sub/prog", 0644, false},
        {"root's program in a folder others may write",
         [&](const TempDir& dir) {
             mkdir(dir.file("sub").c_str(), 0755);
             chmod(dir.file("sub").c_str(), 0777);
             writeWholeFile(dir.file("sub/prog"), script, 0644);
             return dir.file("sub/prog");
         },
         "sub/prog", 0644, false},
        {"root's link to another user's program",
         [&](const TempDir& dir) {
             plain(0644)(dir);
             chown(dir.file("prog").c_str(), 65534, 65534);
             // The link is root's but its target is foreign, and the target's mode is the one
             // checked.
             symlink(dir.file("prog").c_str(), dir.file("link").c_str());
             return dir.file("link");
         },
         "prog", 0644, false},
        {"a relative path",
         [&](const TempDir& dir) {
             plain(0644)(dir);
             // Resolves inside the working directory set below, and is refused all the same.
             return std::string("./prog");
         },
         "prog", 0644, false},
    };
    for (bool detached : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (detached ? " detached" : ""));
            TempDir dir;
            const std::string program = c.prepare(dir);
            RecordingRunner runner;
            runner.m_script = program.c_str();
            runner.m_infoName = "prog";
            // Makes ./prog resolve into the case's folder.
            runner.m_workingDir = dir.path().c_str();
            int result = detached ? runner.execDetached(nullptr) : runner.exec();

            struct stat st;
            ASSERT_EQ(0, stat(dir.file(c.checked).c_str(), &st));
            EXPECT_EQ(c.modeAfter, st.st_mode & 07777);
            if (c.repaired) {
                EXPECT_EQ(0, result);
                // A detached run reads no output, so ran is expected only from exec.
                std::vector<Recorded> expected = {{1, "Fixing permissions for" + program}};
                if (!detached)
                    expected.push_back({5, "ran"});
                EXPECT_EQ(expected, runner.messages);
                std::string log = logText();
                EXPECT_NE(std::string::npos, log.find("ERROR\tChildProcess: [WARNING] Fixing permissions for: " + program));
                EXPECT_NE(std::string::npos, log.find("WARNING\tProcessController: Fixing permissions for" + program));
            } else {
                EXPECT_EQ(-1, result);
                EXPECT_EQ((std::vector<Recorded>{{2, "Could not start " + program + ": Permission denied"}}),
                          runner.messages);
                // A refusal is logged as such.
                EXPECT_NE(std::string::npos, logText().find("ProcessController: Not fixing permissions for " + program));
            }
            // Neither a repair nor a refusal changes the program's text.
            EXPECT_EQ(script, readWholeFile(dir.file(c.checked)));
            // A detached child may still be running here, so the test waits for it to be
            // collected.
            EXPECT_TRUE(waitUntil([&] { return reaped(runner.m_processId); }, kWaitMs));
        }
    }
}

// The repair is tried once: a program that still cannot start after it fails
// as any other.
TEST(ProcessStart, ExecPermissionIsFixedOnlyOnce)
{
    TempDir dir;
    // The interpreter lacks execute permission too, and is not the program.
    ASSERT_TRUE(writeWholeFile(dir.file("interpreter"), "not a program\n", 0644));
    const std::string program = dir.file("prog");
    // The program names the non-executable file as its interpreter, so a start after the repair
    // still fails with Permission denied.
    ASSERT_TRUE(writeWholeFile(program, "#!" + dir.file("interpreter") + "\n", 0644));
    RecordingRunner runner;
    runner.m_script = program.c_str();
    EXPECT_EQ(-1, runner.exec());
    // One repair warning, then the start error; there is no second repair and no further retry.
    EXPECT_EQ((std::vector<Recorded>{{1, "Fixing permissions for" + program},
                                     {2, "Could not start " + program + ": Permission denied"}}),
              runner.messages);
    struct stat st;
    ASSERT_EQ(0, stat(program.c_str(), &st));
    EXPECT_EQ(0755u, st.st_mode & 07777);
    ASSERT_EQ(0, stat(dir.file("interpreter").c_str(), &st));
    // The interpreter is not the program, so it keeps 0644.
    EXPECT_EQ(0644u, st.st_mode & 07777);
}

// pellorix-harness run shows every line of the run, the repair's first.
TEST(ProcessStart, HarnessShowsTheRepairAndTheRefusal)
{
    const std::string harness = binaryDir() + "/pellorix-harness";
    ASSERT_EQ(0, access(harness.c_str(), X_OK)) << "build pellorix-harness first";
    for (bool othersFile : {false, true}) {
        SCOPED_TRACE(othersFile ? "another user's program" : "root's program");
        TempDir dir;
        const std::string program = dir.file("prog.sh");
        ASSERT_TRUE(writeWholeFile(program, "#!/bin/sh\necho ran\n", 0644));
        if (othersFile) {
            ASSERT_EQ(0, chown(program.c_str(), 65534, 65534));
        }
        std::string out;
        // stderr is joined to stdout, so out holds every line the harness prints, in order.
        FILE* pipe = popen((shQuote(harness) + " run " + shQuote(program) + " 2>&1").c_str(), "r");
        ASSERT_NE(nullptr, pipe);
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
            out.append(buffer, n);
        // The harness itself exits 0 even when the program failed; it prints the result as exit:
        // -1.
        EXPECT_EQ(0, pclose(pipe));
        struct stat st;
        ASSERT_EQ(0, stat(program.c_str(), &st));
        if (othersFile) {
            EXPECT_EQ("[ERROR] Could not start " + program + ": Permission denied\nexit: -1\n", out);
            EXPECT_EQ(0644u, st.st_mode & 07777);
        } else {
            EXPECT_EQ("[WARNING] Fixing permissions for" + program + "\nran\nexit: 0\n", out);
            EXPECT_EQ(0755u, st.st_mode & 07777);
        }
    }
}

TEST(ProcessStart, WorkingDirectoryAndEnvironmentReachTheChild)
{
    TempDir dir;
    RecordingRunner runner;
    runner.m_workingDir = dir.path().c_str();
    runner.setEnvVar("PELLORIX_PROCESS_TEST", "value one");
    // The integer reaches the child as the text -12.
    runner.setIntEnvVar("PELLORIX_PROCESS_NUMBER", -12);
    runner.shell("pwd; echo \"$PELLORIX_PROCESS_TEST\"; echo \"$PELLORIX_PROCESS_NUMBER\"");
    EXPECT_EQ(0, runner.exec());
    // pwd shows the working directory, followed by both variables, in order.
    EXPECT_EQ((std::vector<std::string>{dir.path(), "value one", "-12"}), runner.getBufferedLines());

    RecordingRunner missing;
    const std::string gone = dir.file("gone");
    missing.m_workingDir = gone.c_str();
    missing.shell("echo should not run");
    // A working directory that does not exist fails the run before the script prints anything.
    EXPECT_EQ(-1, missing.exec());
    EXPECT_EQ("", missing.getBufferedOutput());
}

TEST(ProcessStart, SpecialEnvironmentNamesAreAddedInBothForms)
{
    struct Case {
        const char* a;
        const char* b;
        std::vector<std::string> added;
    };
    // Both the joined name and an upper-case form are added; in the upper-case form each character
    // other than a letter or digit becomes _, so x y_(z) gives X_Y__Z_. When the two forms match,
    // as with A_B, only one entry is added.
    const std::vector<Case> cases = {
        {"my.app", "key-1", {"my.app_key-1=v", "MY_APP_KEY_1=v"}},
        {"A", "B", {"A_B=v"}},
        {"x y", "(z)", {"x y_(z)=v", "X_Y__Z_=v"}},
    };
    for (const Case& c : cases) {
        ProcessController runner;
        // Emptied first, so only the entries setEnvVarSpecial adds are compared.
        runner.m_environment.clear();
        runner.setEnvVarSpecial(c.a, c.b, "v");
        std::vector<std::string> added;
        for (const CString& entry : runner.m_environment)
            added.push_back(entry.m_text);
        EXPECT_EQ(c.added, added) << c.a << " " << c.b;
    }
}

// ---------------------------------------------------------------------------
// What the child inherits

TEST(ProcessChild, NoDaemonDescriptorLeaksAndStandardInputIsUntouched)
{
    // Descriptors opened without close-on-exec, as other code may do.
    int leakedFile = ::open("/dev/null", O_RDONLY);
    int leakedPipe[2];
    ASSERT_GE(leakedFile, 0);
    ASSERT_EQ(0, pipe(leakedPipe));

    struct stat before;
    // Records stdin's file and its descriptor flags, so the run can be shown to leave them alone.
    ASSERT_EQ(0, fstat(0, &before));
    int flagsBefore = fcntl(0, F_GETFD);

    RecordingRunner runner;
    // The shell checks descriptors 0 to 1023 of its own process through /proc, then prints its
    // ignored-signal mask.
    runner.shell("n=0; while [ $n -lt 1024 ]; do [ -e /proc/$$/fd/$n ] && echo \"fd $n\"; n=$((n+1)); done;"
                 " grep SigIgn /proc/$$/status");
    EXPECT_EQ(0, runner.exec());

    std::vector<std::string> lines = runner.getBufferedLines();
    // Three descriptor lines and the SigIgn line, so neither leaked descriptor is open in the
    // child.
    ASSERT_EQ(4u, lines.size());
    EXPECT_EQ((std::vector<std::string>{"fd 0", "fd 1", "fd 2"}), std::vector<std::string>(lines.begin(), lines.begin() + 3));
    // SIGPIPE (bit 13) is not ignored in the child although the daemon ignores it.
    unsigned long long ignored = strtoull(lines[3].substr(lines[3].find(':') + 1).c_str(), nullptr, 16);
    // The mask numbers signals from one, so SIGPIPE's bit is 1 << (SIGPIPE - 1); a SigIgn of
    // 0000000000001000 would have it set.
    EXPECT_EQ(0ull, ignored & (1ull << (SIGPIPE - 1))) << lines[3];

    struct stat after;
    ASSERT_EQ(0, fstat(0, &after));
    EXPECT_EQ(before.st_dev, after.st_dev);
    EXPECT_EQ(before.st_ino, after.st_ino);
    // The daemon's stdin is the same file afterwards and keeps the same descriptor flags.
    EXPECT_EQ(flagsBefore, fcntl(0, F_GETFD));

    ::close(leakedFile);
    ::close(leakedPipe[0]);
    ::close(leakedPipe[1]);
}

// ---------------------------------------------------------------------------
// Detached runs

TEST(ProcessDetached, ChildKeepsRunningAndTerminateLeavesNoZombie)
{
    TempDir dir;
    const std::string grandchildFile = dir.file("grandchild");
    RecordingRunner runner;
    // Writes after the runner stopped reading; a second process in its group.
    runner.shell("sleep 30 & echo $! > " + shQuote(grandchildFile) +
                 "; sleep 0.2; echo late; echo late >&2; wait");
    // A detached run returns 0 at once, marks itself completed and keeps no read pipe.
    EXPECT_EQ(0, runner.execDetached(nullptr));
    EXPECT_TRUE(runner.m_completed);
    EXPECT_EQ(nullptr, runner.m_readPipe);
    pid_t pid = runner.m_processId;
    ASSERT_GT(pid, 0);

    // Waits until the pid file holds more than one character.
    ASSERT_TRUE(waitUntil([&] { return readWholeFile(grandchildFile).size() > 1; }, kWaitMs));
    pid_t grandchild = atoi(readWholeFile(grandchildFile).c_str());
    // Half a second covers the script's 0.2 s pause, so its late writes to stdout and stderr
    // happen with nobody reading.
    usleep(500 * 1000);
    char state = procState(pid);
    // The child is neither gone nor a zombie: the late writes did not end it, and its wait keeps
    // it alive.
    EXPECT_TRUE(state != 0 && state != 'Z') << state;
    // waitProcess gives 0 while the child is still running.
    EXPECT_EQ(0, runner.waitProcess(1000));

    runner.terminate();
    EXPECT_TRUE(runner.m_terminated);
    // terminate collects the child itself.
    EXPECT_TRUE(reaped(pid));
    EXPECT_EQ(0, procState(pid));
    // The rest of its group is killed too (then reaped by whoever inherits it).
    EXPECT_TRUE(waitUntil(
        [&] {
            char s = procState(grandchild);
            return s == 0 || s == 'Z';
        },
        kWaitMs));
    // After the kill, waitProcess reports 128 + 9.
    EXPECT_EQ(128 + SIGKILL, runner.waitProcess(1000));

    // A second terminate signals nothing: the pid has been reaped.
    runner.terminate();
    // Neither terminate produces a message.
    EXPECT_TRUE(runner.messages.empty());
}

TEST(ProcessDetached, StandardInputTextReachesTheChild)
{
    TempDir dir;
    const std::string file = dir.file("got");
    RecordingRunner runner;
    // Makes the runner hand the text given to execDetached to the child's stdin.
    runner.m_needWrite = true;
    runner.shell("read line; echo \"$line\" > " + shQuote(file) + "; exit 9");
    EXPECT_EQ(0, runner.execDetached("hello child\n"));
    // Polls until the exit status 9 comes back; that collection also reaps the child.
    EXPECT_TRUE(waitUntil([&] { return runner.waitProcess(1000) == 9; }, kWaitMs));
    EXPECT_TRUE(reaped(runner.m_processId));
    EXPECT_EQ("hello child\n", readWholeFile(file));
}

TEST(ProcessDetached, WritingToAChildThatClosedItsInputDoesNotEndTheDaemon)
{
    RecordingRunner runner;
    runner.m_needWrite = true;
    // The child closes its stdin and then sleeps, so the runner's write meets a pipe with no
    // reader.
    runner.shell("exec 0<&-; exec sleep 30");
    // More than a pipe holds, so the write is still going when the reader goes.
    std::string text(512 * 1024, 'x');
    // Getting past this line shows that the failed write did not end the test process.
    EXPECT_EQ(0, runner.execDetached(text.c_str()));
    runner.terminate();
    EXPECT_TRUE(reaped(runner.m_processId));
}

TEST(ProcessDetached, WaitProcessCountsItsLimitInMicroseconds)
{
    struct Case {
        const char* script;
        int expected;
    };
    const std::vector<Case> cases = {
        {"exit 5", 5},
        {"kill -KILL $$", 128 + SIGKILL},
    };
    for (const Case& c : cases) {
        RecordingRunner runner;
        runner.shell(c.script);
        EXPECT_EQ(0, runner.execDetached(nullptr)) << c.script;
        int result = 0;
        // waitProcess returns 0 while the child runs, so the loop stops at the first real status.
        EXPECT_TRUE(waitUntil([&] { return (result = runner.waitProcess(1000)) != 0; }, kWaitMs)) << c.script;
        EXPECT_EQ(c.expected, result) << c.script;
        EXPECT_TRUE(reaped(runner.m_processId)) << c.script;
    }

    RecordingRunner running;
    running.shell("exec sleep 30");
    EXPECT_EQ(0, running.execDetached(nullptr));
    // The limit counts microseconds: 20 ms, where milliseconds would be 20 s.
    auto start = std::chrono::steady_clock::now();
    // 20000 microseconds is 20 ms, and a child that is still running gives 0.
    EXPECT_EQ(0, running.waitProcess(20000));
    // Far under 20 s, so the limit was not read as milliseconds.
    EXPECT_LT(millisecondsSince(start), 10000);
    running.terminate();
    EXPECT_TRUE(reaped(running.m_processId));
}

// ---------------------------------------------------------------------------
// Termination and restarts

TEST(ProcessTerminate, TerminatedRunnerStartsNothingUntilRenewed)
{
    TempDir dir;
    const std::string file = dir.file("ran");
    RecordingRunner runner;
    runner.shell("echo ran > " + shQuote(file));

    runner.terminate(); // never started: pid 0 is never signalled
    // exec on a terminated runner returns 0 without starting anything: there is no pid and no
    // file.
    EXPECT_EQ(0, runner.exec());
    EXPECT_EQ(0, runner.m_processId);
    EXPECT_FALSE(access(file.c_str(), F_OK) == 0);

    // renew clears m_terminated, after which the same script runs.
    runner.renew();
    EXPECT_FALSE(runner.m_terminated);
    EXPECT_EQ(0, runner.exec());
    EXPECT_EQ("ran\n", readWholeFile(file));
}

TEST(ProcessTerminate, TerminateFromAnotherThreadEndsARunningExec)
{
    RecordingRunner runner;
    // The background sleep and the wait keep exec reading for 30 s unless something ends it.
    runner.shell("echo started; sleep 30 & wait");
    std::thread stopper([&] {
        // Waits until exec has started the child, then a little longer so that exec is blocked
        // reading.
        waitUntil([&] { return runner.m_processId != 0; }, kWaitMs);
        usleep(200 * 1000);
        runner.terminate();
    });
    auto start = std::chrono::steady_clock::now();
    int result = runner.exec();
    stopper.join();
    // Ended by terminate's kill, hence 128 + 9, well before 30 s.
    EXPECT_EQ(128 + SIGKILL, result);
    EXPECT_LT(millisecondsSince(start), 20000); // not the child's 30 s
    EXPECT_TRUE(reaped(runner.m_processId));
}

TEST(ProcessTerminate, ChildWithoutStartMarkerIsKilledAndStartedAgain)
{
    // The next attempt is told apart by its environment, set before it
    // starts: a count the first one kept itself could be cut short by the
    // kill on a slow machine. The next one gets all the time it needs.
    class Runner : public RecordingRunner {
    public:
        // Notes whether a hidden line was pending before the read. When this read uses up the last
        // one, the first attempt's marker has just been swallowed, so the next attempt gets the
        // variable and a long watchdog before it starts.
        bool readLine(char* buffer, int size, FILE* pipe) override
        {
            const bool hiding = hideLines > 0;
            const bool shown = RecordingRunner::readLine(buffer, size, pipe);
            if (hiding && hideLines == 0) {
                setEnvVar("MARKER_TEST_AGAIN", "1");
                m_watchdogTimeoutMs = kWaitMs;
            }
            return shown;
        }
    };
    Runner runner;
    // A short watchdog lets the runner give up on the first attempt quickly.
    runner.m_watchdogTimeoutMs = 500;
    runner.hideLines = 1; // the first attempt's marker never arrives
    // The first attempt lacks the variable and sleeps; the second prints second and exits 0.
    runner.shell("if [ -z \"$MARKER_TEST_AGAIN\" ]; then exec sleep 30; fi; echo second");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, runner.exec());
    EXPECT_LT(millisecondsSince(start), 20000); // not the child's 30 s
    // Two starts, each with its marker.
    EXPECT_EQ((std::vector<std::string>{"\n", "\n", "second\n"}), runner.rawLines);
    EXPECT_EQ("second\n", runner.getBufferedOutput());
    EXPECT_TRUE(reaped(runner.m_processId));
}
