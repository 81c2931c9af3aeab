// The IPv6 leak filter and the DNS filter, against the stand-in networksetup.
#include "filter/dnsfilter.h"
#include "filter/ipv6filter.h"
#include "log/log.h"
#include "platform/platformenv.h"
#include "tests/logsupport.h"
#include "tests/testsupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Tests the IPv6 leak filter and the DNS filter by running them against a networksetup found first
// on PATH, whose state lives in var/macos-tools under the sandbox root. Each test seeds the
// service list and each service's IPv6 setting as files. It then drives apply, revert or
// destruction and reads back the settings, the command journal and the main log. Together they
// check the command order, that odd service names pass through as data, that a failed command is
// not reported, and that the DNS filter only flips a flag and runs no command.
const bool g_sandbox = installSandboxRoot();

const bool g_toolsFirst = putStandInToolsFirstOnPath();

// The main log lives in the program's sandbox root; the payloads of its
// entries, decrypted with the development key.
std::vector<std::string> logPayloads()
{
    // Each entry's payload starts after its third tab; a line with fewer than three tabs is kept
    // whole.
    std::vector<std::string> payloads;
    const std::string text = logText();
    for (const std::string& line : splitLines(text)) {
        size_t tab = line.find('\t');
        // Once a search misses, tab stays npos, so later searches are skipped rather than
        // restarted from position zero.
        tab = tab == std::string::npos ? tab : line.find('\t', tab + 1);
        tab = tab == std::string::npos ? tab : line.find('\t', tab + 1);
        payloads.push_back(tab == std::string::npos ? line : line.substr(tab + 1));
    }
    return payloads;
}

class IPv6 : public ::testing::Test {
protected:
    // The comma operator runs startLog before m_dir and m_root are built, since m_log is declared
    // first; m_root can read m_dir.path() only because m_dir is declared before it.
    IPv6() : m_log((startLog(), 0)), m_root("PELLORIX_ROOT", m_dir.path().c_str())
    {
        // These folders must exist before services() writes into var/macos-tools/networksetup.
        mkdir(m_dir.file("var").c_str(), 0755);
        mkdir(state().c_str(), 0755);
        mkdir((state() + "/networksetup").c_str(), 0755);
    }

    std::string state() const { return m_dir.path() + "/var/macos-tools"; }
    std::vector<std::string> journal() const { return splitLines(readWholeFile(state() + "/journal")); }

    // The services as -listallnetworkservices prints them, with their IPv6 setting.
    void services(const std::vector<std::pair<std::string, std::string>>& list) const
    {
        std::string text;
        for (const auto& s : list) {
            text += s.first + "\n";
            // A leading '*' marks a disabled service only in the listing; its setting file is
            // keyed by the name without it, which is also what ipv6() reads.
            std::string name = s.first[0] == '*' ? s.first.substr(1) : s.first;
            ASSERT_TRUE(writeWholeFile(state() + "/networksetup/" + hexKey(name) + ".ipv6", s.second + "\n"));
        }
        ASSERT_TRUE(writeWholeFile(state() + "/networksetup/services", text));
    }
    std::string ipv6(const std::string& name) const
    {
        std::string text = readWholeFile(state() + "/networksetup/" + hexKey(name) + ".ipv6");
        // A missing or empty file reads as Automatic; otherwise the trailing newline is dropped,
        // so "Off\n" gives "Off".
        return text.empty() ? "Automatic" : text.substr(0, text.size() - 1);
    }

    int m_log;
    TempDir m_dir;
    ScopedEnv m_root;
};

TEST_F(IPv6, EveryServiceIsSwitchedWhateverItsName)
{
    struct Service {
        std::string listed; // as listed, '*' for disabled
        std::string before;
        std::string applied;
        std::string reverted;
    };
    // Manual services are left alone both ways, Off ones end Automatic after the revert, and
    // disabled or oddly named services are switched like any other.
    const std::vector<Service> table = {
        {"Wi-Fi", "Automatic", "Off", "Automatic"},
        {"Ethernet", "Off", "Off", "Automatic"}, // off before: automatic after the revert
        {"Thunderbolt Bridge", "Manual", "Manual", "Manual"},
        {"Bob's iPhone", "Automatic", "Off", "Automatic"},
        {"*USB 10/100/1000 LAN", "Automatic", "Off", "Automatic"},
        {"  Two  blanks ", "Automatic", "Off", "Automatic"},
        {"Quote \"and\" back\\slash", "Off", "Off", "Automatic"},
        {"$(touch pwned) `id` ;|&", "Automatic", "Off", "Automatic"},
        {"*Disabled Manual", "Manual", "Manual", "Manual"},
    };
    std::vector<std::pair<std::string, std::string>> list;
    for (const Service& s : table)
        list.push_back({s.listed, s.before});
    services(list);

    IPv6Filter filter;
    EXPECT_TRUE(filter.apply("ignored"));
    EXPECT_TRUE(filter.isApplied());
    for (const Service& s : table) {
        std::string name = s.listed[0] == '*' ? s.listed.substr(1) : s.listed;
        EXPECT_EQ(ipv6(name), s.applied) << s.listed;
    }
    EXPECT_TRUE(filter.revert());
    EXPECT_FALSE(filter.isApplied());
    for (const Service& s : table) {
        std::string name = s.listed[0] == '*' ? s.listed.substr(1) : s.listed;
        EXPECT_EQ(ipv6(name), s.reverted) << s.listed;
    }
    // No name reached a shell as code, and none was misnamed.
    EXPECT_NE(access("pwned", F_OK), 0);
    // Journal text "not a recognized" would mean a command carried a name that matched no listed
    // service.
    for (const std::string& line : journal())
        EXPECT_EQ(line.find("not a recognized"), std::string::npos) << line;
}

TEST_F(IPv6, ApplyRunsTheOnPipelineFirstThenTheOffPipeline)
{
    services({{"Wi-Fi", "Automatic"}, {"Ethernet", "Off"}});
    IPv6Filter filter;
    // Only entries logged after this count are checked, so output from earlier tests is ignored.
    size_t before = logPayloads().size();
    ASSERT_TRUE(filter.apply(""));
    std::vector<std::string> sets;
    for (const std::string& line : journal()) {
        if (line.find("-setv6") != std::string::npos)
            sets.push_back(line);
    }
    // The on pipeline sets only the Off service to automatic, then the off pipeline turns every
    // service off in listing order.
    EXPECT_EQ(sets, (std::vector<std::string>{"networksetup -setv6automatic Ethernet", "networksetup -setv6off Wi-Fi",
                                              "networksetup -setv6off Ethernet"}));

    std::vector<std::string> entries = logPayloads();
    ASSERT_GE(entries.size(), before);
    std::vector<std::string> mine;
    for (size_t i = before; i < entries.size(); ++i) {
        if (entries[i].find("IPv6Filter: ") != std::string::npos)
            mine.push_back(entries[i].substr(entries[i].find("IPv6Filter: ")));
        // The entry ends with its source place: " (file:line:function)".
        if (!mine.empty() && mine.back().find(" (") != std::string::npos)
            mine.back().resize(mine.back().find(" ("));
    }
    EXPECT_EQ(mine, (std::vector<std::string>{"IPv6Filter: Clean DNS Leak filter",
                                              "IPv6Filter: IPv6 Leak Protection cleaned",
                                              "IPv6Filter: IPv6 Leak Protection Applied"}));
}

// Revert first lists the services and then sets each to automatic, even with no earlier apply.
TEST_F(IPv6, RevertWithoutApplyStillRunsTheOnPipeline)
{
    services({{"Wi-Fi", "Off"}, {"Ethernet", "Automatic"}});
    IPv6Filter filter;
    EXPECT_TRUE(filter.revert());
    EXPECT_EQ(ipv6("Wi-Fi"), "Automatic");
    EXPECT_EQ(ipv6("Ethernet"), "Automatic");
    EXPECT_EQ(journal().front(), "networksetup -listallnetworkservices");
}

TEST_F(IPv6, FailingNetworksetupGoesUnnoticed)
{
    services({{"Wi-Fi", "Automatic"}});
    // This marker file makes -setv6off fail, yet apply still returns true and the filter counts as
    // applied while Wi-Fi stays Automatic.
    ASSERT_TRUE(writeWholeFile(state() + "/networksetup/fail-setv6off", ""));
    IPv6Filter filter;
    EXPECT_TRUE(filter.apply(""));
    EXPECT_TRUE(filter.isApplied());
    EXPECT_EQ(ipv6("Wi-Fi"), "Automatic");
}

TEST_F(IPv6, DestroyingAnAppliedFilterRevertsIt)
{
    services({{"Wi-Fi", "Automatic"}});
    {
        IPv6Filter filter;
        ASSERT_TRUE(filter.apply(""));
        ASSERT_EQ(ipv6("Wi-Fi"), "Off");
    }
    EXPECT_EQ(ipv6("Wi-Fi"), "Automatic");
    // With the journal removed, an empty journal afterwards shows that destroying a filter that
    // was never applied runs no command.
    unlink((state() + "/journal").c_str());
    { IPv6Filter never; }
    EXPECT_TRUE(journal().empty());
}

TEST_F(IPv6, DNSFilterOnlyKeepsAFlag)
{
    // The interface passed to apply does not matter, a second apply or revert still succeeds, and
    // nothing reaches the journal.
    DNSFilter filter;
    EXPECT_FALSE(filter.isApplied());
    EXPECT_TRUE(filter.apply("utun3"));
    EXPECT_TRUE(filter.isApplied());
    EXPECT_TRUE(filter.apply(""));
    EXPECT_TRUE(filter.isApplied());
    EXPECT_TRUE(filter.revert());
    EXPECT_FALSE(filter.isApplied());
    EXPECT_TRUE(filter.revert());
    EXPECT_TRUE(journal().empty());
}

} // namespace
