// Running a program without a shell, its output into a file that a planted
// link or second name cannot redirect.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/testsupport.h"
#include "util/outputfilerun.h"
#include "util/process.h"

namespace {

int modeOf(const std::string& path)
{
    struct stat st;
    // Keeps the permission bits, including setuid, setgid and sticky, so a mode of 0100600 gives
    // 0600; a path stat cannot reach gives -1.
    return stat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

struct Script {
    Script(const TempDir& dir, const char* text) : path(dir.file("program"))
    {
        writeWholeFile(path, text, 0755);
        // Sets exactly 0755, whatever mode the write left, so the program can be executed.
        chmod(path.c_str(), 0755);
        // Points g_EnvironmentVariables at this process's environment before any run in the test
        // starts.
        g_EnvironmentVariables = environ;
    }
    std::string path;
};

TEST(OutputFileRun, ArgumentsReachTheProgramAsTheyAre)
{
    TempDir dir;
    Script script(dir, "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done\necho oops >&2\nexit 3\n");
    std::string output = dir.file("out.log");
    CString reason;
    // Each argument holds shell syntax: a quote, a command substitution and a semicolon. Passed
    // through a shell, the second would create pwned and the third would split into two commands.
    std::vector<std::string> args = {"up", "it's $(touch " + dir.file("pwned") + ")", "a b;c"};
    EXPECT_EQ(OutputFileRun::run(script.path.c_str(), args, output.c_str(), reason), 3);
    // The script's stderr line oops lands in the same file after its stdout lines, and its exit
    // status 3 comes back as run's result.
    EXPECT_EQ(readWholeFile(output), "[up]\n[it's $(touch " + dir.file("pwned") + ")]\n[a b;c]\noops\n");
    // No pwned file shows that the substitution was never evaluated.
    EXPECT_EQ(access(dir.file("pwned").c_str(), F_OK), -1);
    // The output file is created with mode 0600.
    EXPECT_EQ(modeOf(output), 0600);
}

TEST(OutputFileRun, OutputFileStates)
{
    const struct {
        const char* what;
        // Prepares the output path; victim is a file it must not touch.
        void (*prepare)(const std::string& output, const std::string& victim);
        // Whether run should go ahead and write the log, or refuse with -1 and a reason.
        bool runs;
    } cases[] = {
        {"absent", [](const std::string&, const std::string&) {}, true},
        {"an older log", [](const std::string& output, const std::string&) { writeWholeFile(output, "old text\n", 0644); },
         true},
        {"a link", [](const std::string& output, const std::string& victim) { symlink(victim.c_str(), output.c_str()); },
         false},
        {"a second name", [](const std::string& output, const std::string& victim) { link(victim.c_str(), output.c_str()); },
         false},
        {"a folder", [](const std::string& output, const std::string&) { mkdir(output.c_str(), 0700); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh folder per case, so a link or folder left by one case cannot affect the next.
        TempDir dir;
        Script script(dir, "#!/bin/sh\necho ran\n");
        std::string output = dir.file("wireguard-up.log");
        std::string victim = dir.file("victim");
        // The victim exists before prepare, so both the symbolic and the hard link have a real
        // target.
        writeWholeFile(victim, "precious\n", 0644);
        c.prepare(output, victim);
        CString reason;
        int result = OutputFileRun::run(script.path.c_str(), {}, output.c_str(), reason);
        // The victim keeps its text and its 0644 mode in every case, so nothing was written or
        // chmoded through the prepared path.
        EXPECT_EQ(readWholeFile(victim), "precious\n");
        EXPECT_EQ(modeOf(victim), 0644);
        if (c.runs) {
            EXPECT_EQ(result, 0);
            // For an older log this also shows that the old text is replaced, not appended to.
            EXPECT_EQ(readWholeFile(output), "ran\n");
            EXPECT_EQ(modeOf(output), 0600);
        } else {
            EXPECT_EQ(result, -1);
            EXPECT_FALSE(reason.IsEmpty());
        }
    }
}

TEST(OutputFileRun, ResultsOfTheRun)
{
    TempDir dir;
    std::string output = dir.file("out.log");
    CString reason;
    EXPECT_EQ(OutputFileRun::run(dir.file("missing").c_str(), {}, output.c_str(), reason), -1);
    EXPECT_FALSE(reason.IsEmpty());
    Script killed(dir, "#!/bin/sh\nkill -9 $$\n");
    // Death by SIGKILL comes back as 128 plus the signal number: 128 + 9 = 137.
    EXPECT_EQ(OutputFileRun::run(killed.path.c_str(), {}, output.c_str(), reason), 137);
}

// A program that leaves a process of its own group running, writes both
// pids and then runs until it is ended.
const char* const kHangs = "#!/bin/sh\n"
                           "sleep 1000 &\n"
                           "echo $$ $! > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"\n"
                           "exec sleep 1000\n";

struct Pids {
    int program = 0;
    int background = 0;
};

bool readPids(const std::string& path, Pids& pids)
{
    // The script writes to a temporary file and renames it into place, so a read sees either no
    // file or both pids; a missing or partial file fails the two-field scan and waitUntil tries
    // again.
    return sscanf(readWholeFile(path).c_str(), "%d %d", &pids.program, &pids.background) == 2;
}

// A run past its limit, or cancelled while it runs, ends at once with its
// whole process group; a cancelled control starts nothing until reset.
TEST(OutputFileRun, EndedRunsTakeTheirGroupWithThem)
{
    const struct {
        const char* what;
        bool cancel; // else the limit ends it
    } cases[] = {{"time limit", false}, {"cancel", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        Script script(dir, kHangs);
        std::string pidFile = dir.file("pids");
        OutputFileRun::Control control;
        CString reason;
        // Starts at 1, which run is not expected to give, so the -1 check can only pass on run's
        // own result.
        std::atomic<int> result{1};
        std::atomic<bool> returned{false};
        std::thread running([&] {
            // The cancel case passes a limit of 0 and relies on control.cancel to end the run; the
            // other passes 3000, while the program would sleep for 1000 seconds.
            result = OutputFileRun::run(script.path.c_str(), {pidFile}, dir.file("out.log").c_str(), reason,
                                        c.cancel ? 0 : 3000, &control);
            returned = true;
        });
        Pids pids;
        ASSERT_TRUE(waitUntil([&] { return readPids(pidFile, pids); }));
        // The program leads its own process group, so the negative pid in kill reaches both it and
        // its background sleep.
        EXPECT_EQ(getpgid(pids.program), pids.program);
        if (c.cancel) {
            // The run must still be blocked before cancel, or the cancel case would prove nothing.
            EXPECT_FALSE(returned.load());
            control.cancel();
        }
        bool ended = waitUntil([&] { return returned.load(); });
        if (!ended) {
            // Kills the whole group itself, so that the join below cannot hang on a run that never
            // returns.
            kill(-pids.program, SIGKILL);
        }
        running.join();
        // Asserted only after join: leaving the test with a joinable std::thread would call
        // std::terminate.
        ASSERT_TRUE(ended);
        EXPECT_EQ(result.load(), -1);
        // reason.m_text is guarded against null before the search.
        EXPECT_NE(std::string(reason.m_text ? reason.m_text : "").find(c.cancel ? "cancelled" : "did not end"),
                  std::string::npos)
            << reason.m_text;
        EXPECT_TRUE(groupEnds(pids.program));

        // Later runs through a cancelled control start nothing until reset.
        unlink(pidFile.c_str());
        // Overwrites the same program file in the folder with one that writes ran to its argument.
        Script quick(dir, "#!/bin/sh\necho ran > \"$1\"\n");
        int later = OutputFileRun::run(quick.path.c_str(), {pidFile}, dir.file("out.log").c_str(), reason, 0, &control);
        if (c.cancel) {
            EXPECT_EQ(later, -1);
            // No pid file shows that the cancelled control started nothing.
            EXPECT_NE(access(pidFile.c_str(), F_OK), 0);
            control.reset();
            EXPECT_EQ(OutputFileRun::run(quick.path.c_str(), {pidFile}, dir.file("out.log").c_str(), reason, 0, &control),
                      0);
        } else {
            EXPECT_EQ(later, 0);
        }
        // Either way the quick program ran exactly once by this point.
        EXPECT_EQ(readWholeFile(pidFile), "ran\n");
    }
}

// What a program leaves running on purpose (a tunnel's process) outlives its
// run, also when the control is cancelled afterwards.
TEST(OutputFileRun, AProgramsBackgroundProcessOutlivesItsRun)
{
    TempDir dir;
    Script script(dir, "#!/bin/sh\nsleep 1000 >/dev/null 2>&1 &\necho $$ $! > \"$1\"\n");
    OutputFileRun::Control control;
    CString reason;
    std::string pidFile = dir.file("pids");
    // run returns 0 although the background sleep is still alive.
    EXPECT_EQ(OutputFileRun::run(script.path.c_str(), {pidFile}, dir.file("out.log").c_str(), reason, 5000, &control), 0);
    // Cancelling after the run has returned must not reach the processes the run left behind.
    control.cancel();
    Pids pids;
    ASSERT_TRUE(readPids(pidFile, pids));
    // One live process in the group: the background sleep, since the shell itself has exited.
    EXPECT_EQ(liveProcessesInGroup(pids.program), 1);
    // Nothing else ends the sleep, so the test kills it by its own pid.
    kill(pids.background, SIGKILL);
}

} // namespace
