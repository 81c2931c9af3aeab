// The stand-ins for the macOS tools, run as the daemon runs them.
#include "tests/testsupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

const std::string kTools = std::string(PELLORIX_SOURCE_DIR) + "/platform/macos-tools";

struct ToolRun {
    int status = -1; // exit status, -1 when it did not exit
    std::string out;
    std::string err;
};

class MacOSTools : public ::testing::Test {
protected:
    MacOSTools() : m_root("PELLORIX_ROOT", m_dir.path().c_str()) {}

    // Runs one tool of the folder with args; its output in files of the sandbox.
    ToolRun run(const std::string& tool, const std::vector<std::string>& args)
    {
        // argv[0] is the full path of the tool. The vector holds pointers into path and args, so
        // both must stay alive until posix_spawn has returned. The trailing nullptr ends the list,
        // as exec requires.
        std::string path = kTools + "/" + tool;
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(path.c_str()));
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // Both capture files are reused by every run of the fixture. O_TRUNC empties them, so a
        // run never reads output left by the previous one.
        std::string outPath = m_out.file("out");
        std::string errPath = m_out.file("err");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The file actions open the capture files as descriptors 1 and 2 inside the child, before
        // exec. The test process's own stdout and stderr stay as they are.
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = -1;
        ToolRun r;
        // posix_spawn uses the path as given and does no PATH search, so a test that empties PATH
        // still reaches the tool. environ hands over the current environment, including the
        // fixture's PELLORIX_ROOT.
        int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
        // The actions are destroyed before rc is checked, so they are released on both the failing
        // and the succeeding path.
        posix_spawn_file_actions_destroy(&actions);
        // When the spawn fails, r keeps status -1 and empty output. The caller's own expectations
        // then fail as well as this ADD_FAILURE.
        if (rc != 0) {
            ADD_FAILURE() << "cannot run " << path;
            return r;
        }
        int status = 0;
        // Blocks until the tool ends. A tool that never exits would hang the test here.
        waitpid(pid, &status, 0);
        // A tool killed by a signal reports -1, the same as a tool that could not be started.
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = readWholeFile(outPath);
        r.err = readWholeFile(errPath);
        return r;
    }

    // The tools keep their state here, under the sandbox root. Tests read these files directly to
    // see what a tool wrote.
    std::string state() const { return m_dir.path() + "/var/macos-tools"; }
    // The journal holds one line per tool call. It is split into lines so it can be compared as a
    // whole vector.
    std::vector<std::string> journal() const { return splitLines(readWholeFile(state() + "/journal")); }
    // mkdir is not recursive, so each level is made in turn. Errors are ignored, so calling this
    // again when the folders exist does no harm.
    void mkState(const std::string& sub) const
    {
        mkdir((m_dir.path() + "/var").c_str(), 0755);
        mkdir(state().c_str(), 0755);
        mkdir((state() + "/" + sub).c_str(), 0755);
    }
    // Writes the service list one name per line, replacing any earlier list. A leading asterisk
    // lists a service as disabled; callers must then name it without the asterisk, as
    // NetworksetupAnswersLikeMacOS checks.
    void services(const std::vector<std::string>& names) const
    {
        mkState("networksetup");
        std::string text;
        for (const std::string& n : names)
            text += n + "\n";
        // ASSERT_TRUE inside a void helper returns only from the helper, not from the test that
        // called it.
        ASSERT_TRUE(writeWholeFile(state() + "/networksetup/services", text));
    }
    // Writes an empty file under the state folder. The fail tests use these files as markers. The
    // parent folder must already exist, which is why services() or mkState() comes first.
    void touch(const std::string& relative) const { ASSERT_TRUE(writeWholeFile(state() + "/" + relative, "")); }

    // m_dir is the sandbox root the tools see. m_out holds capture files and rule files outside
    // that root, so they never mix with tool state.
    TempDir m_dir;
    TempDir m_out;
    // m_root must stay declared after m_dir. The constructor reads m_dir.path(), and members are
    // built in declaration order.
    ScopedEnv m_root;
};

// Both an unset and an empty PELLORIX_ROOT are tried against all four tools. The inner ScopedEnv
// overrides the fixture's value for each pass. Each tool must exit nonzero with the variable's
// name in stderr.
TEST_F(MacOSTools, RefuseToRunWithoutASandboxRoot)
{
    // The cast makes the braced list deduce const char* for both the null pointer and the empty
    // string.
    for (const char* unset : {static_cast<const char*>(nullptr), ""}) {
        ScopedEnv root("PELLORIX_ROOT", unset);
        for (const char* tool : {"pfctl", "networksetup", "killall", "dscacheutil"}) {
            ToolRun r = run(tool, {"-d"});
            EXPECT_NE(r.status, 0) << tool;
            EXPECT_NE(r.err.find("PELLORIX_ROOT"), std::string::npos) << tool << ": " << r.err;
        }
    }
    struct stat st;
    // stat failing shows that no refused run created the state folder under the fixture root.
    EXPECT_NE(stat(state().c_str(), &st), 0);
}

// Each call is journalled as the tool name followed by its arguments joined with single spaces, in
// call order. An argument with two spaces inside is kept as given. Unknown options are logged too;
// their exit status is not checked here.
TEST_F(MacOSTools, EveryCallIsJournalledInOrder)
{
    EXPECT_EQ(run("killall", {"-HUP", "mDNSResponder"}).status, 0);
    EXPECT_EQ(run("dscacheutil", {"-flushcache"}).status, 0);
    run("networksetup", {"-getinfo", "Bob's  iPhone"});
    run("pfctl", {"-s", "info"});
    run("networksetup", {"-bogus"});
    EXPECT_EQ(journal(), (std::vector<std::string>{"killall -HUP mDNSResponder", "dscacheutil -flushcache",
                                                   "networksetup -getinfo Bob's  iPhone", "pfctl -s info",
                                                   "networksetup -bogus"}));
}

// With no services file yet, networksetup lists a built-in set of four services, the last one
// disabled.
TEST_F(MacOSTools, NetworksetupListsItsStartingServices)
{
    ToolRun r = run("networksetup", {"-listallnetworkservices"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "An asterisk (*) denotes that a network service is disabled.\n"
                     "Wi-Fi\nThunderbolt Bridge\nBluetooth PAN\n*iPhone USB\n");
}

// The steps share one state and run in order, so each get checks the set before it. Setting
// "Empty" clears a list back to the "There aren't any" message.
TEST_F(MacOSTools, NetworksetupAnswersLikeMacOS)
{
    services({"Wi-Fi", "Bob's \"Home\" LAN", "*Disabled Port", "Caf\xc3\xa9 Net"});
    struct Step {
        std::vector<std::string> args;
        int status;
        std::string out; // "" with expectContains: a part of the output
        bool whole;
    };
    // A name holding an apostrophe and double quotes checks that service names pass through the
    // tool unchanged.
    const std::string odd = "Bob's \"Home\" LAN";
    std::vector<Step> steps = {
        {{"-getdnsservers", "Wi-Fi"}, 0, "There aren't any DNS Servers set on Wi-Fi.\n", true},
        {{"-getsearchdomains", odd}, 0, "There aren't any Search Domains set on " + odd + ".\n", true},
        {{"-setdnsservers", "Wi-Fi", "192.0.2.53", "198.51.100.53"}, 0, "", true},
        {{"-getdnsservers", "Wi-Fi"}, 0, "192.0.2.53\n198.51.100.53\n", true},
        {{"-setsearchdomains", odd, "corp.example", "example.org"}, 0, "", true},
        {{"-getsearchdomains", odd}, 0, "corp.example\nexample.org\n", true},
        {{"-setdnsservers", "Wi-Fi", "Empty"}, 0, "", true},
        {{"-getdnsservers", "Wi-Fi"}, 0, "There aren't any DNS Servers set on Wi-Fi.\n", true},
        {{"-setsearchdomains", odd, "Empty"}, 0, "", true},
        {{"-getsearchdomains", odd}, 0, "There aren't any Search Domains set on " + odd + ".\n", true},
        {{"-getinfo", "Disabled Port"}, 0, "\nIPv6: Automatic\n", false},
        {{"-setv6off", "Disabled Port"}, 0, "", true},
        {{"-getinfo", "Disabled Port"}, 0, "\nIPv6: Off\n", false},
        {{"-setv6manual", "Caf\xc3\xa9 Net", "2001:db8::10", "64", "2001:db8::1"}, 0, "", true},
        {{"-getinfo", "Caf\xc3\xa9 Net"}, 0, "\nIPv6: Manual\n", false},
        {{"-setv6automatic", "Disabled Port"}, 0, "", true},
        {{"-getinfo", "Disabled Port"}, 0, "\nIPv6: Automatic\n", false},
        // A disabled service is named without its asterisk.
        {{"-getinfo", "*Disabled Port"}, 4, "** Error: The parameters were not valid.", false},
        {{"-getdnsservers", "Nope"}, 4, "Nope is not a recognized network service.", false},
        {{"-setdnsservers", "Wi-Fi"}, 4, "** Error: The parameters were not valid.", false},
        {{"-getinfo"}, 4, "** Error: The parameters were not valid.", false},
        {{"-frobnicate"}, 1, "", false},
    };
    // Each step runs networksetup on the state the earlier steps left behind.
    for (const Step& s : steps) {
        ToolRun r = run("networksetup", s.args);
        // Labels failures with the option and its first argument, for example "-getinfo Disabled
        // Port".
        std::string what = s.args[0] + (s.args.size() > 1 ? " " + s.args[1] : "");
        EXPECT_EQ(r.status, s.status) << what;
        // When whole is false, s.out only has to appear somewhere in the output, because getinfo
        // prints more lines around its IPv6 line. For "-frobnicate" the empty s.out is always
        // found at position 0, so only the status 1 is checked.
        if (s.whole)
            EXPECT_EQ(r.out, s.out) << what;
        else
            EXPECT_NE(r.out.find(s.out), std::string::npos) << what << ": " << r.out;
    }
    // The state is kept per service, under a file name that any name can have.
    EXPECT_EQ(readWholeFile(state() + "/networksetup/" + hexKey("Caf\xc3\xa9 Net") + ".ipv6"), "Manual\n");
}

// The daemon waits on these tools many times per connect: once their state
// folders exist they answer with bash alone (only clearing an entry list or
// the rules may spawn rm).
TEST_F(MacOSTools, AnswerWithoutRunningOtherPrograms)
{
    // The service list has no disabled entry, so the listing below is just the header plus the two
    // names.
    services({"Wi-Fi", "Caf\xc3\xa9 Net"});
    mkState("pfctl");
    // The rules file lives in m_out, outside the sandbox root, as a caller's file would.
    std::string rules = m_out.file("rules.conf");
    ASSERT_TRUE(writeWholeFile(rules, "block all\npass out quick inet from any to 192.0.2.1"));
    TempDir empty;
    ScopedEnv path("PATH", empty.path().c_str());
    struct Step {
        const char* tool;
        std::vector<std::string> args;
        std::string out;
    };
    const std::vector<Step> steps = {
        {"networksetup", {"-listallnetworkservices"},
         "An asterisk (*) denotes that a network service is disabled.\nWi-Fi\nCaf\xc3\xa9 Net\n"},
        {"networksetup", {"-setv6off", "Caf\xc3\xa9 Net"}, ""},
        {"networksetup", {"-setdnsservers", "Wi-Fi", "192.0.2.53"}, ""},
        {"networksetup", {"-getdnsservers", "Wi-Fi"}, "192.0.2.53\n"},
        {"networksetup", {"-getsearchdomains", "Wi-Fi"}, "There aren't any Search Domains set on Wi-Fi.\n"},
        {"pfctl", {"-f", rules}, ""},
        {"pfctl", {"-e"}, ""},
        {"pfctl", {"-s", "all"}, "Status: Enabled\n\nblock all\npass out quick inet from any to 192.0.2.1\n"},
        {"killall", {"-HUP", "mDNSResponder"}, ""},
        {"dscacheutil", {"-flushcache"}, ""},
    };
    for (const Step& s : steps) {
        ToolRun r = run(s.tool, s.args);
        EXPECT_EQ(r.status, 0) << s.tool << " " << s.args[0] << ": " << r.err;
        EXPECT_EQ(r.err.find("not found"), std::string::npos) << r.err;
        // Output from non-pfctl tools is always compared. Output from pfctl is compared only for
        // -s; the output of pfctl -f and -e is not checked.
        if (std::string(s.tool) != "pfctl" || s.args[0] == "-s") {
            EXPECT_EQ(r.out, s.out) << s.tool << " " << s.args[0];
        }
    }
    // The IPv6 setting of the service was stored under its hex-keyed file name.
    EXPECT_EQ(readWholeFile(state() + "/networksetup/" + hexKey("Caf\xc3\xa9 Net") + ".ipv6"), "Off\n");
    // pfctl -f copied the rules file as is.
    EXPECT_EQ(readWholeFile(state() + "/pfctl/rules"), "block all\npass out quick inet from any to 192.0.2.1");
    // One journal line per step: every call was journalled exactly once.
    EXPECT_EQ(journal().size(), steps.size());
}

// A "fail-<option>" marker makes only that option fail. A plain "fail" marker makes every call
// fail.
TEST_F(MacOSTools, NetworksetupCanBeToldToFail)
{
    services({"Wi-Fi"});
    touch("networksetup/fail-getdnsservers");
    EXPECT_NE(run("networksetup", {"-getdnsservers", "Wi-Fi"}).status, 0);
    EXPECT_EQ(run("networksetup", {"-getsearchdomains", "Wi-Fi"}).status, 0);
    EXPECT_EQ(run("networksetup", {"-listallnetworkservices"}).status, 0);

    // With the plain marker present, every sub-command in the loop fails, including the listing
    // that worked a moment ago.
    touch("networksetup/fail");
    for (const char* sub : {"-listallnetworkservices", "-getsearchdomains", "-setv6off", "-getinfo"})
        EXPECT_NE(run("networksetup", {sub, "Wi-Fi"}).status, 0) << sub;
    // Failing calls are journalled too.
    EXPECT_EQ(journal().size(), 7u);
}

// The steps run in order on one packet-filter state, which starts disabled. -d while disabled and
// -e while enabled both exit 1. "-si" answers like "-s info". An unknown option and an empty
// argument list both exit 1.
TEST_F(MacOSTools, PfctlEnablesDisablesAndShowsItsState)
{
    struct Step {
        std::vector<std::string> args;
        int status;
        std::string out;
    };
    std::vector<Step> steps = {
        {{"-s", "info"}, 0, "Status: Disabled\n"},
        {{"-d"}, 1, ""}, // not enabled
        {{"-e"}, 0, ""},
        {{"-s", "info"}, 0, "Status: Enabled\n"},
        {{"-e"}, 1, ""}, // already enabled
        {{"-si"}, 0, "Status: Enabled\n"},
        {{"-d"}, 0, ""},
        {{"-s", "info"}, 0, "Status: Disabled\n"},
        {{"-x"}, 1, ""},
        {{}, 1, ""},
    };
    for (const Step& s : steps) {
        ToolRun r = run("pfctl", s.args);
        // A step with no arguments is labelled "(none)", since it has no s.args[0].
        std::string what = s.args.empty() ? "(none)" : s.args[0];
        EXPECT_EQ(r.status, s.status) << what << ": " << r.err;
        EXPECT_EQ(r.out, s.out) << what;
    }
}

// A complete rule file of the accepted shape. PfctlRefusesEveryLineOfAnotherShape appends each
// refused line to it.
const char* const kGoodRules = "# Velmora Kill-Switch PF rules\n"
                               "\n"
                               "set block-policy drop\n"
                               "set fingerprints \"/etc/pf.os\"\n"
                               "set ruleset-optimization basic\n"
                               "set skip on lo0\n"
                               "# Block everything\n"
                               "block all # Use 'block log all' to log blocked packets\n"
                               "pass out quick inet from any to 192.0.2.1\n"
                               "pass out quick inet from any to 203.0.113.10\n"
                               "checkIPs=\"{ 1.1.1.1/32, 8.8.8.8/32, 8.8.4.4/32, 139.130.4.5/32 }\"\n"
                               "pass out quick inet proto icmp from any to $checkIPs icmp-type echoreq no state\n"
                               "localIPs=\"{10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 }\"\n"
                               "pass out quick inet from any to $localIPs\n"
                               "pass in proto udp from any port 5353\n"
                               "pass in proto udp from any port 500\n"
                               "pass out quick inet proto {tcp, udp} from any to any port 53 keep state\n"
                               "pass proto {tcp,udp} from any port 67:68 to any port 67:68 keep state\n"
                               "set skip on utun0\n"
                               "set skip on ipsec0\n"
                               "block return out all no state\n";

// pfctl -f stores the file byte for byte and does not enable the filter. "-s rules" prints only
// the block and pass lines, in file order, with their trailing comments. Blank lines, full-line
// comments, set lines and macro definitions such as checkIPs= are left out.
TEST_F(MacOSTools, PfctlLoadsAWellFormedRuleFile)
{
    std::string file = m_out.file("rules.conf");
    ASSERT_TRUE(writeWholeFile(file, kGoodRules));
    ToolRun r = run("pfctl", {"-f", file});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readWholeFile(state() + "/pfctl/rules"), kGoodRules);
    ToolRun rules = run("pfctl", {"-s", "rules"});
    EXPECT_EQ(rules.status, 0);
    EXPECT_EQ(rules.out, "block all # Use 'block log all' to log blocked packets\n"
                         "pass out quick inet from any to 192.0.2.1\n"
                         "pass out quick inet from any to 203.0.113.10\n"
                         "pass out quick inet proto icmp from any to $checkIPs icmp-type echoreq no state\n"
                         "pass out quick inet from any to $localIPs\n"
                         "pass in proto udp from any port 5353\n"
                         "pass in proto udp from any port 500\n"
                         "pass out quick inet proto {tcp, udp} from any to any port 53 keep state\n"
                         "pass proto {tcp,udp} from any port 67:68 to any port 67:68 keep state\n"
                         "block return out all no state\n");
    // Loading does not enable.
    EXPECT_EQ(run("pfctl", {"-s", "info"}).out, "Status: Disabled\n");
}

// Each line is appended alone to an otherwise good file. The whole file must be refused with
// "syntax error", and the rules loaded before must stay in place. For example, a pass to any, a
// trailing space, a port, an octet of 256, a three-part address, an IPv6 address and a set line
// with a leading space are all refused.
TEST_F(MacOSTools, PfctlRefusesEveryLineOfAnotherShape)
{
    std::string file = m_out.file("rules.conf");
    ASSERT_TRUE(writeWholeFile(file, kGoodRules));
    // The good file is loaded first, so each refusal below can be checked against rules already in
    // place.
    ASSERT_EQ(run("pfctl", {"-f", file}).status, 0);

    const std::vector<std::string> bad = {
        "pass out quick inet from any to any",
        "pass out quick inet from any to 192.0.2.1 ",
        "pass out quick inet from any to 192.0.2.1 port 22",
        "pass out quick inet from any to 256.0.0.1",
        "pass out quick inet from any to 192.0.2",
        "pass out quick inet from any to 2001:db8::1",
        "pass all",
        "pass out all",
        "anchor \"x\"",
        "set skip on utun0 ; pass all",
        "checkIPs=\"{ any }\"",
        "pass in proto udp from any port 53 to any",
        "block drop all",
        " set block-policy drop",
    };
    for (const std::string& line : bad) {
        // The good text comes first and the bad line last, so the bad line is the only difference
        // from kGoodRules.
        std::string text = std::string(kGoodRules) + line + "\n";
        ASSERT_TRUE(writeWholeFile(file, text));
        ToolRun r = run("pfctl", {"-f", file});
        EXPECT_NE(r.status, 0) << line;
        EXPECT_NE(r.err.find("syntax error"), std::string::npos) << line << ": " << r.err;
        // Nothing of a refused file is loaded.
        EXPECT_EQ(readWholeFile(state() + "/pfctl/rules"), kGoodRules) << line;
    }
    // A file that does not exist fails, and so does -f with no file name.
    EXPECT_NE(run("pfctl", {"-f", m_out.file("missing.conf")}).status, 0);
    EXPECT_NE(run("pfctl", {"-f"}).status, 0);
}

// The fail-f marker makes only -f fail, so -e still works. Adding the plain fail marker makes -d
// fail as well. The journal lists all three calls.
TEST_F(MacOSTools, PfctlCanBeToldToFail)
{
    std::string file = m_out.file("rules.conf");
    ASSERT_TRUE(writeWholeFile(file, kGoodRules));
    // No pfctl call has made the pfctl folder yet, so it is created before the marker is written
    // into it.
    mkState("pfctl");
    touch("pfctl/fail-f");
    EXPECT_NE(run("pfctl", {"-f", file}).status, 0);
    EXPECT_EQ(run("pfctl", {"-e"}).status, 0);
    touch("pfctl/fail");
    EXPECT_NE(run("pfctl", {"-d"}).status, 0);
    EXPECT_EQ(journal(), (std::vector<std::string>{"pfctl -f " + file, "pfctl -e", "pfctl -d"}));
}

} // namespace
