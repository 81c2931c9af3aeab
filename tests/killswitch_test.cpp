// The pf kill switch against the stand-in pfctl and killall.
#include "filter/killswitchfilter.h"
#include "platform/platformenv.h"
#include "tests/testsupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Every shell line of this program finds the stand-ins first, up to its exit
// (the filters' destructors run commands too).
const bool g_toolsFirst = putStandInToolsFirstOnPath();

// Tests the pf kill switch by writing its rule file under etc in a sandbox root and checking what
// the pfctl and killall found first on PATH recorded in var/macos-tools. The fixture feeds the
// filter its interface list through fakeInterfaces, which returns g_interfaces, and removes that
// source again on teardown. Expected rule files are assembled from the constant blocks below:
// kHead, then one pass rule per server, then the backend pass rule for the weak strength only,
// kCheck, kLocal when local traffic is allowed, kTail, then skip lines for tunnel interfaces for
// the full strength only, and finally kEnd. Other tests cover apply and revert order, address
// checks, failed loads, links in the rule path, and filters sharing one pf.
std::vector<std::string> g_interfaces;
std::vector<std::string> fakeInterfaces()
{
    return g_interfaces;
}

// Every rule file starts with this block, whatever the strength or options.
const std::string kHead = "# Velmora Kill-Switch PF rules\n"
                          "\n"
                          "set block-policy drop\n"
                          "set fingerprints \"/etc/pf.os\"\n"
                          "set ruleset-optimization basic\n"
                          "set skip on lo0\n"
                          "# Block everything\n"
                          "block all # Use 'block log all' to log blocked packets\n";
// Present in both strengths, right after the pass rules.
const std::string kCheck = "checkIPs=\"{ 1.1.1.1/32, 8.8.8.8/32, 8.8.4.4/32, 139.130.4.5/32 }\"\n"
                           "pass out quick inet proto icmp from any to $checkIPs icmp-type echoreq no state\n";
// Inserted only after setLocalNetwork(true), between kCheck and kTail.
const std::string kLocal = "localIPs=\"{10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 }\"\n"
                           "pass out quick inet from any to $localIPs\n"
                           "pass in proto udp from any port 5353\n"
                           "pass in proto udp from any port 5351\n"
                           "pass in proto udp from any port 5350\n"
                           "pass in proto udp from any port 1900\n";
const std::string kTail = "pass in proto udp from any port 500\n"
                          "pass in proto udp from any port 1701\n"
                          "pass in proto udp from any port 4500\n"
                          "pass out quick inet proto {tcp, udp} from any to any port 53 keep state\n"
                          "pass proto {tcp,udp} from any port 67:68 to any port 67:68 keep state\n";
// Always the last line; the full strength puts its skip lines just before it.
const std::string kEnd = "block return out all no state\n";

class KillSwitch : public ::testing::Test {
protected:
    KillSwitch() : m_root("PELLORIX_ROOT", m_dir.path().c_str())
    {
        mkdir(m_dir.file("etc").c_str(), 0755);
        // The default list has no tunnel-like names, so the full strength adds no skip lines
        // unless a case replaces it.
        g_interfaces = {"lo0", "en0"};
        KillSwitchFilter::setInterfaceSourceForTesting(fakeInterfaces);
    }
    // Clearing the source keeps later tests from calling fakeInterfaces after this fixture is
    // gone.
    ~KillSwitch() override { KillSwitchFilter::setInterfaceSourceForTesting(nullptr); }

    std::string rulesFile() const { return m_dir.file("etc/pf.velmora.conf"); }
    std::string rules() const { return readWholeFile(rulesFile()); }
    bool rulesExist() const { return access(rulesFile().c_str(), F_OK) == 0; }
    std::string state() const { return m_dir.path() + "/var/macos-tools"; }
    std::vector<std::string> journal() const { return splitLines(readWholeFile(state() + "/journal")); }
    void clearJournal() const { unlink((state() + "/journal").c_str()); }
    std::string pfStatus() const { return readWholeFile(state() + "/pfctl/status"); }
    // The folders may not exist yet because pfctl has not run; a file named after an action, such
    // as fail-f, makes that pfctl action fail.
    void failPfctl(const std::string& what) const
    {
        mkdir((m_dir.path() + "/var").c_str(), 0755);
        mkdir(state().c_str(), 0755);
        mkdir((state() + "/pfctl").c_str(), 0755);
        ASSERT_TRUE(writeWholeFile(state() + "/pfctl/" + what, ""));
    }

    TempDir m_dir;
    ScopedEnv m_root;
};

TEST_F(KillSwitch, RuleFileOfEachStrength)
{
    struct Case {
        const char* name;
        bool full;
        bool allowLocal;
        std::vector<std::string> interfaces;
        std::string expected;
    };
    const std::string pass = "pass out quick inet from any to 192.0.2.7\n";
    const std::string backend = "pass out quick inet from any to " + KillSwitchFilter::cloudProxyIPv4() + "\n";
    // Of these, utun0, utun3 and ipsec0 contain "tun" or "ipsec" and get a skip line; lo0, en0 and
    // bridge0 do not.
    const std::vector<std::string> tunnels = {"lo0", "en0", "utun0", "utun3", "ipsec0", "bridge0"};
    const std::string skips = "set skip on utun0\nset skip on utun3\nset skip on ipsec0\n";
    std::vector<Case> cases = {
        {"weak", false, false, tunnels, kHead + pass + backend + kCheck + kTail + kEnd},
        {"weak, allow local", false, true, tunnels, kHead + pass + backend + kCheck + kLocal + kTail + kEnd},
        {"full", true, false, tunnels, kHead + pass + kCheck + kTail + skips + kEnd},
        {"full, allow local", true, true, tunnels, kHead + pass + kCheck + kLocal + kTail + skips + kEnd},
        {"full, no tunnel", true, false, {"lo0", "en0"}, kHead + pass + kCheck + kTail + kEnd},
        // A case-sensitive substring anywhere in the name.
        {"full, odd names", true, false, {"TUN0", "xtunx", "myipsec", "IPSEC1"},
         kHead + pass + kCheck + kTail + "set skip on xtunx\nset skip on myipsec\n" + kEnd},
    };
    for (const Case& c : cases) {
        g_interfaces = c.interfaces;
        std::unique_ptr<KillSwitchFilter> filter;
        if (c.full)
            filter.reset(new FullKillSwitch());
        else
            filter.reset(new WeakKillSwitch());
        filter->setServerName("192.0.2.7");
        filter->setLocalNetwork(c.allowLocal);
        EXPECT_TRUE(filter->apply("")) << c.name;
        EXPECT_TRUE(filter->isApplied()) << c.name;
        EXPECT_EQ(rules(), c.expected) << c.name;
        // What pf loaded is that file, and pf is on.
        EXPECT_EQ(readWholeFile(state() + "/pfctl/rules"), c.expected) << c.name;
        EXPECT_EQ(pfStatus(), "Enabled\n") << c.name;
        // Reverting ends each case with pf disabled and no rule file, so the next case starts
        // clean.
        EXPECT_TRUE(filter->revert());
    }
}

TEST_F(KillSwitch, TheBackendPassRuleIsTheApiIPv4Setting)
{
    g_interfaces = {"lo0", "en0"};
    {
        ScopedEnv unset("PELLORIX_API_IPV4", nullptr);
        EXPECT_EQ(KillSwitchFilter::cloudProxyIPv4(), "203.0.113.10");
    }
    // An address with an octet above 255 is not accepted, so cloudProxyIPv4 falls back to its
    // default and the value never appears in the rules.
    for (const char* value : {"192.0.2.77", "192.0.2.300"}) {
        ScopedEnv address("PELLORIX_API_IPV4", value);
        // An invalid address keeps the default.
        std::string expected = std::string(value) == "192.0.2.77" ? "192.0.2.77" : "203.0.113.10";
        EXPECT_EQ(KillSwitchFilter::cloudProxyIPv4(), expected);
        WeakKillSwitch weak;
        weak.setServerName("192.0.2.7");
        ASSERT_TRUE(weak.apply(""));
        EXPECT_NE(rules().find("pass out quick inet from any to " + expected + "\n"), std::string::npos) << value;
        // The raw value shows up as a rule target exactly when it was accepted.
        EXPECT_EQ(rules().find(std::string("to ") + value + "\n") != std::string::npos, expected == value);
        EXPECT_TRUE(weak.revert());
    }
}

TEST_F(KillSwitch, ApplyRevertsFirstThenLoadsEnablesAndSignals)
{
    WeakKillSwitch weak;
    weak.setServerName("192.0.2.7");
    ASSERT_TRUE(weak.apply("ignored"));
    // Apply begins with a full revert, disabling pf and signalling mDNSResponder, before loading
    // the file, enabling pf and signalling again.
    EXPECT_EQ(journal(), (std::vector<std::string>{"pfctl -d", "killall -HUP mDNSResponder",
                                                   "pfctl -f " + rulesFile(), "pfctl -e",
                                                   "killall -HUP mDNSResponder"}));
    clearJournal();
    EXPECT_TRUE(weak.revert());
    EXPECT_FALSE(weak.isApplied());
    EXPECT_FALSE(rulesExist());
    EXPECT_EQ(pfStatus(), "Disabled\n");
    EXPECT_EQ(journal(), (std::vector<std::string>{"pfctl -d", "killall -HUP mDNSResponder"}));
}

TEST_F(KillSwitch, RevertWithoutApplyStillDisablesPf)
{
    FullKillSwitch full;
    ASSERT_TRUE(writeWholeFile(rulesFile(), "left over\n"));
    EXPECT_TRUE(full.revert());
    EXPECT_FALSE(rulesExist());
    EXPECT_EQ(journal(), (std::vector<std::string>{"pfctl -d", "killall -HUP mDNSResponder"}));
    // A missing rule file is no error.
    EXPECT_TRUE(full.revert());
}

// Pass rules accumulate across applies, keeping order and duplicates, and the backend rule comes
// after all of them.
TEST_F(KillSwitch, EveryServerAppliedKeepsItsPassRule)
{
    WeakKillSwitch weak;
    for (const char* server : {"192.0.2.1", "198.51.100.2", "192.0.2.1"}) {
        weak.setServerName(server);
        ASSERT_TRUE(weak.apply(""));
    }
    std::vector<std::string> passes;
    for (const std::string& line : splitLines(rules())) {
        if (line.rfind("pass out quick inet from any to ", 0) == 0)
            passes.push_back(line.substr(32));
    }
    EXPECT_EQ(passes, (std::vector<std::string>{"192.0.2.1", "198.51.100.2", "192.0.2.1",
                                                KillSwitchFilter::cloudProxyIPv4()}));
}

TEST_F(KillSwitch, OnlyAnIPv4AddressReachesThePassRule)
{
    // Rejected forms include null, empty, words, hostnames, IPv6, leading or trailing blanks, a
    // CIDR suffix, an embedded newline, too few octets, an octet above 255, a leading zero and an
    // overlong string.
    const std::vector<const char*> refused = {
        nullptr,
        "",
        "any",
        "192.0.2.1\npass all",
        "192.0.2.1 ",
        " 192.0.2.1",
        "192.0.2.1/0",
        "256.1.1.1",
        "192.0.2",
        "01.2.3.4",
        "2001:db8::1",
        "vpn.example.com",
        "192.0.2.1192.0.2.1192.0.2.1192.0.2.1192.0.2.1192.0.2.1",
    };
    WeakKillSwitch weak;
    for (const char* server : refused) {
        std::string what = server ? server : "(null)";
        clearJournal();
        weak.setServerName(server);
        EXPECT_FALSE(weak.apply("")) << what;
        EXPECT_FALSE(weak.isApplied()) << what;
        EXPECT_FALSE(rulesExist()) << what;
        // pf was turned off and nothing was loaded.
        EXPECT_EQ(journal(), (std::vector<std::string>{"pfctl -d", "killall -HUP mDNSResponder"})) << what;
    }
    // No refused value is kept, so the valid address below yields a single pass rule of its own.
    EXPECT_TRUE(weak.hostAddresses().empty());

    // A valid address afterwards: only its own pass rule.
    weak.setServerName("192.0.2.9");
    ASSERT_TRUE(weak.apply(""));
    EXPECT_EQ(rules(), kHead + "pass out quick inet from any to 192.0.2.9\n" + "pass out quick inet from any to " +
                           KillSwitchFilter::cloudProxyIPv4() + "\n" + kCheck + kTail + kEnd);
}

TEST_F(KillSwitch, RefusedRuleFileIsAFailedApply)
{
    // With the load failing, apply returns false and removes the rule file; the load is the last
    // command, so pf is never enabled.
    failPfctl("fail-f");
    FullKillSwitch full;
    full.setServerName("192.0.2.7");
    EXPECT_FALSE(full.apply(""));
    EXPECT_FALSE(full.isApplied());
    EXPECT_FALSE(rulesExist());
    std::vector<std::string> j = journal();
    ASSERT_FALSE(j.empty());
    EXPECT_EQ(j.back(), "pfctl -f " + rulesFile());
    EXPECT_NE(pfStatus(), "Enabled\n");
}

TEST_F(KillSwitch, UnwritableRuleFileIsAFailedApply)
{
    // Without etc the rule file cannot be written, so only the revert commands run.
    rmdir(m_dir.file("etc").c_str());
    WeakKillSwitch weak;
    weak.setServerName("192.0.2.7");
    EXPECT_FALSE(weak.apply(""));
    EXPECT_FALSE(weak.isApplied());
    EXPECT_EQ(journal(), (std::vector<std::string>{"pfctl -d", "killall -HUP mDNSResponder"}));
}

// pfctl would load as root's rules whatever the file or its folder lead to.
TEST_F(KillSwitch, RuleFileNeverWrittenThroughALinkOrAFolderOfOthers)
{
    struct Case {
        const char* name;
        std::string setup; // shell lines in the sandbox root, whose etc is empty
        bool applies;
    } cases[] = {
        // The revert before the apply removes the link itself.
        {"the rule file a link", "ln -s ../elsewhere/target etc/pf.velmora.conf", true},
        {"the folder a link to a folder of another user",
         "rmdir etc && chown 65534 elsewhere && ln -s elsewhere etc && ln -s target elsewhere/pf.velmora.conf", false},
        {"the folder writable by others", "chmod 0777 etc && ln -s ../elsewhere/target etc/pf.velmora.conf", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ScopedEnv root("PELLORIX_ROOT", dir.path().c_str());
        std::string target = dir.file("elsewhere/target");
        // Each case builds its own root; the path is quoted for the shell, and the chown gives
        // elsewhere another owner as the case name states.
        ASSERT_EQ(0, system(("cd '" + dir.path() + "' && mkdir etc elsewhere && " + c.setup).c_str()));
        ASSERT_TRUE(writeWholeFile(target, "precious\n"));
        WeakKillSwitch weak;
        weak.setServerName("192.0.2.7");
        EXPECT_EQ(weak.apply(""), c.applies);
        EXPECT_EQ(weak.isApplied(), c.applies);
        // In every case the link target keeps its contents, whether apply succeeds or is refused.
        EXPECT_EQ(readWholeFile(target), "precious\n");
        // Reverting removes what apply wrote before the TempDir is deleted.
        weak.revert();
    }
}

// Both strengths share one rule file and one pf, but isApplied is kept per object.
TEST_F(KillSwitch, EitherRevertDisablesPfForBoth)
{
    WeakKillSwitch weak;
    FullKillSwitch full;
    weak.setServerName("192.0.2.7");
    full.setServerName("192.0.2.7");
    ASSERT_TRUE(weak.apply(""));
    ASSERT_TRUE(full.apply(""));
    // The full rules replaced the weak ones; the weak flag stays until reverted.
    EXPECT_EQ(rules().find(KillSwitchFilter::cloudProxyIPv4()), std::string::npos);
    EXPECT_TRUE(weak.isApplied());
    // The weak revert disables pf and deletes the shared file even though the full filter still
    // reports applied.
    EXPECT_TRUE(weak.revert());
    EXPECT_EQ(pfStatus(), "Disabled\n");
    EXPECT_FALSE(rulesExist());
    EXPECT_TRUE(full.isApplied());
}

TEST_F(KillSwitch, DestroyingAnAppliedKillSwitchDisablesPf)
{
    {
        FullKillSwitch full;
        full.setServerName("192.0.2.7");
        ASSERT_TRUE(full.apply(""));
        // Clearing here leaves only the commands run by the destructor.
        clearJournal();
    }
    EXPECT_EQ(journal(), (std::vector<std::string>{"pfctl -d", "killall -HUP mDNSResponder"}));
    EXPECT_FALSE(rulesExist());
    clearJournal();
    { WeakKillSwitch never; }
    EXPECT_TRUE(journal().empty());
}

TEST_F(KillSwitch, SettersKeepTheLastValues)
{
    WeakKillSwitch weak;
    AppFilter apps;
    apps.setMode(2);
    apps.addApp("com.example.app");
    SiteFilter sites;
    sites.setMode(3);
    sites.addSite("example.org");
    weak.setAppFilter(apps);
    weak.setSiteFilter(sites);
    // Clearing the originals leaves the filter's stored values unchanged, which shows the setters
    // keep their own copies.
    apps.clear();
    sites.clear();
    EXPECT_EQ(weak.appFilter().m_mode, 2u);
    EXPECT_EQ(weak.appFilter().m_apps, std::vector<std::string>{"com.example.app"});
    EXPECT_EQ(weak.siteFilter().m_sites, std::vector<std::string>{"example.org"});
    weak.setServerName("192.0.2.7");
    // A null server name replaces the earlier one instead of being ignored.
    weak.setServerName(nullptr);
    EXPECT_TRUE(weak.serverName().IsNull());
}

} // namespace
