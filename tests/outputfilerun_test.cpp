// Running a program without a shell, its output into a file that a planted
// link or second name cannot redirect.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tests/testsupport.h"
#include "util/outputfilerun.h"
#include "util/process.h"

namespace {

int modeOf(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

struct Script {
    Script(const TempDir& dir, const char* text) : path(dir.file("program"))
    {
        writeWholeFile(path, text, 0755);
        chmod(path.c_str(), 0755);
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
    std::vector<std::string> args = {"up", "it's $(touch " + dir.file("pwned") + ")", "a b;c"};
    EXPECT_EQ(OutputFileRun::run(script.path.c_str(), args, output.c_str(), reason), 3);
    EXPECT_EQ(readWholeFile(output), "[up]\n[it's $(touch " + dir.file("pwned") + ")]\n[a b;c]\noops\n");
    EXPECT_EQ(access(dir.file("pwned").c_str(), F_OK), -1);
    EXPECT_EQ(modeOf(output), 0600);
}

TEST(OutputFileRun, OutputFileStates)
{
    const struct {
        const char* what;
        // Prepares the output path; victim is a file it must not touch.
        void (*prepare)(const std::string& output, const std::string& victim);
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
        TempDir dir;
        Script script(dir, "#!/bin/sh\necho ran\n");
        std::string output = dir.file("wireguard-up.log");
        std::string victim = dir.file("victim");
        writeWholeFile(victim, "precious\n", 0644);
        c.prepare(output, victim);
        CString reason;
        int result = OutputFileRun::run(script.path.c_str(), {}, output.c_str(), reason);
        EXPECT_EQ(readWholeFile(victim), "precious\n");
        EXPECT_EQ(modeOf(victim), 0644);
        if (c.runs) {
            EXPECT_EQ(result, 0);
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
    EXPECT_EQ(OutputFileRun::run(killed.path.c_str(), {}, output.c_str(), reason), 137);
}

} // namespace
