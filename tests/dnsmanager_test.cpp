// The DNS settings keeper and its settings file, against the stand-in
// networksetup. Reachability probes go to loopback ports only.
#include "util/dnsmanager.h"
#include "platform/platformenv.h"
#include "tests/testsupport.h"
#include "util/filesystem.h"
#include "util/process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

// Needed to hand the current environment to g_EnvironmentVariables, which the fixture gives to
// child processes.
extern char** environ;

namespace {

// Evaluated during static initialisation, so PATH already leads to the tools that keep the journal
// before any test runs.
const bool g_toolsFirst = putStandInToolsFirstOnPath();

typedef DNSManager::SettingsMap SettingsMap;
typedef DNSManager::SettingsMapPtr SettingsMapPtr;
typedef std::vector<std::string> Lines;

struct Service {
    std::string name;
    Lines servers;
    Lines domains;
};

// operator[] creates the entry and reset gives it fresh settings, so a repeated name keeps only
// the last entry's lists.
SettingsMapPtr makeMap(const std::vector<Service>& services)
{
    SettingsMapPtr map(new SettingsMap);
    for (const Service& s : services) {
        (*map)[s.name].reset(new DNSManager::DNSSettings);
        (*map)[s.name]->servers = s.servers;
        (*map)[s.name]->domains = s.domains;
    }
    return map;
}

// "name: servers | domains" lines, for comparing maps.
std::vector<std::string> describe(const SettingsMapPtr& map)
{
    std::vector<std::string> out;
    if (!map) {
        out.push_back("(no map)");
        return out;
    }
    for (const auto& entry : *map) {
        std::string line = entry.first + ":";
        for (const std::string& s : entry.second->servers)
            line += " " + s;
        line += " |";
        for (const std::string& d : entry.second->domains)
            line += " " + d;
        out.push_back(line);
    }
    return out;
}

// A loopback port that accepts connections, or one that refuses them.
class LoopbackPort {
public:
    explicit LoopbackPort(bool listening)
    {
        // The address is zero-initialised, so binding with port 0 lets the kernel choose a free
        // loopback port, which getsockname then reads back.
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        socklen_t length = sizeof(address);
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        if (listening) {
            listen(m_fd, 64);
        } else {
            // Closing without listening releases the port, so a connection to target() is refused
            // instead of accepted.
            close(m_fd);
            m_fd = -1;
        }
    }
    ~LoopbackPort()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    std::string target() const { return "127.0.0.1:" + std::to_string(m_port); }

private:
    int m_fd;
    int m_port;
};

class DNSKeeper : public ::testing::Test {
protected:
    // Members are built in declaration order, so m_dir and m_closed exist before the ScopedEnv
    // members that use them; probe targets start at the refusing port, so the internet reads as
    // down until internetUp.
    DNSKeeper()
        : m_root("PELLORIX_ROOT", m_dir.path().c_str()),
          m_apiHost("PELLORIX_API_HOST", "localhost"),
          m_targets("PELLORIX_PROBE_TARGETS", m_closed.target().c_str())
    {
        // Creates the support folder and the tools' state folder, then lists three services for
        // every test to start from.
        FileSystem::MakePath(supportFolder().c_str());
        FileSystem::MakePath((state() + "/networksetup").c_str());
        services({"Wi-Fi", "Ethernet", "Bluetooth PAN"});
        // The stand-ins need the sandbox root and PATH: children get this environment.
        g_EnvironmentVariables = environ;
    }
    // Cleared before the ScopedEnv members are destroyed and restore the environment.
    ~DNSKeeper() override { g_EnvironmentVariables = nullptr; }

    void internetUp()
    {
        // Points the probe targets at the listening port; environ is read again because setting a
        // variable may move the environment array.
        m_targetsUp.reset(new ScopedEnv("PELLORIX_PROBE_TARGETS", m_open.target().c_str()));
        g_EnvironmentVariables = environ;
    }

    std::string supportFolder() const { return m_dir.path() + "/Library/Application Support/Velmora"; }
    std::string settingsFile() const { return supportFolder() + "/dns-settings.conf"; }
    std::string state() const { return m_dir.path() + "/var/macos-tools"; }
    std::vector<std::string> journal() const { return splitLines(readWholeFile(state() + "/journal")); }
    void clearJournal() const { unlink((state() + "/journal").c_str()); }
    // The journal lines that change settings.
    std::vector<std::string> writes() const
    {
        std::vector<std::string> out;
        for (const std::string& line : journal()) {
            // The leading space matches -setdnsservers and -setsearchdomains but not the queries
            // that only read settings.
            if (line.find(" -set") != std::string::npos)
                out.push_back(line);
        }
        return out;
    }

    void services(const Lines& listed) const
    {
        std::string text;
        for (const std::string& s : listed)
            text += s + "\n";
        ASSERT_TRUE(writeWholeFile(state() + "/networksetup/services", text));
    }
    void systemDNS(const std::string& name, const Lines& servers, const Lines& domains = {}) const
    {
        // Each service has a .dns and a .domains file named by hexKey of its name, one value per
        // line.
        std::string base = state() + "/networksetup/" + hexKey(name);
        std::string text;
        for (const std::string& s : servers)
            text += s + "\n";
        writeWholeFile(base + ".dns", text);
        text.clear();
        for (const std::string& d : domains)
            text += d + "\n";
        writeWholeFile(base + ".domains", text);
    }
    Lines systemServers(const std::string& name) const
    {
        return splitLines(readWholeFile(state() + "/networksetup/" + hexKey(name) + ".dns"));
    }
    void fail(const std::string& what) const
    {
        // The tests create fail, fail-setdnsservers, fail-setsearchdomains, fail-getdnsservers and
        // fail-listallnetworkservices this way to make those commands fail.
        ASSERT_TRUE(writeWholeFile(state() + "/networksetup/" + what, ""));
    }

    TempDir m_dir;
    LoopbackPort m_closed{false};
    LoopbackPort m_open{true};
    ScopedEnv m_root;
    ScopedEnv m_apiHost;
    ScopedEnv m_targets;
    // Set only by internetUp; declared last, so it is destroyed first and its restore runs before
    // m_targets restores the original value.
    std::unique_ptr<ScopedEnv> m_targetsUp;
};

TEST_F(DNSKeeper, ReadsEveryServiceFromTheSystem)
{
    // A leading '*' marks a disabled service in the listing; the expected lines show the name is
    // read without it.
    services({"Wi-Fi", "*Thunderbolt Bridge", "Bob's \"Home\" iPhone", "Caf\xc3\xa9 LAN"});
    systemDNS("Wi-Fi", {"192.0.2.53", "198.51.100.53"}, {"corp.example", "example.org"});
    systemDNS("Thunderbolt Bridge", {}, {"example.net"});
    SettingsMapPtr settings = DNSManager::getDNSSettingsFromSystem();
    // A service with nothing set reads as Empty, the word networksetup takes for an empty list.
    EXPECT_EQ(describe(settings), (Lines{"Bob's \"Home\" iPhone: Empty | Empty", "Caf\xc3\xa9 LAN: Empty | Empty",
                                         "Thunderbolt Bridge: Empty | example.net",
                                         "Wi-Fi: 192.0.2.53 198.51.100.53 | corp.example example.org"}));

    // Takes every listed service and sets both lists to Empty, whatever the system holds now.
    EXPECT_EQ(describe(DNSManager::createDNSSettingsWithAllAdaptersToEmpty()),
              (Lines{"Bob's \"Home\" iPhone: Empty | Empty", "Caf\xc3\xa9 LAN: Empty | Empty",
                     "Thunderbolt Bridge: Empty | Empty", "Wi-Fi: Empty | Empty"}));
}

TEST_F(DNSKeeper, AFailedQueryReadsAsEmpty)
{
    systemDNS("Wi-Fi", {"192.0.2.53"}, {"corp.example"});
    // Only the server query fails: Wi-Fi's servers read as Empty while its domains are still read.
    fail("fail-getdnsservers");
    EXPECT_EQ(describe(DNSManager::getDNSSettingsFromSystem()),
              (Lines{"Bluetooth PAN: Empty | Empty", "Ethernet: Empty | Empty", "Wi-Fi: Empty | corp.example"}));
}

TEST_F(DNSKeeper, RecoverFromSystemKeepsTheSavedSettingsWithoutAList)
{
    DNSManager keeper;
    keeper.setDNSSettings(makeMap({{"Wi-Fi", {"192.0.2.1"}, {"Empty"}}}));
    const Lines saved = {"Wi-Fi: 192.0.2.1 | Empty"};

    fail("fail-listallnetworkservices");
    // A failed listing gives a null map, and recover then refuses to replace the saved settings.
    EXPECT_FALSE(DNSManager::getDNSSettingsFromSystem());
    EXPECT_FALSE(keeper.recoverDNSSettingsFromSystem());
    EXPECT_EQ(describe(keeper.copyDNSSettings()), saved);

    unlink((state() + "/networksetup/fail-listallnetworkservices").c_str());
    services({});
    // An empty listing gives an empty but non-null map, which recover also refuses, keeping the
    // saved settings.
    SettingsMapPtr none = DNSManager::getDNSSettingsFromSystem();
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_FALSE(keeper.recoverDNSSettingsFromSystem());
    EXPECT_EQ(describe(keeper.copyDNSSettings()), saved);

    services({"Wi-Fi"});
    systemDNS("Wi-Fi", {"198.51.100.7"});
    // Only a non-empty listing replaces the saved settings; Wi-Fi's domains file is empty, so its
    // domains read as Empty.
    EXPECT_TRUE(keeper.recoverDNSSettingsFromSystem());
    EXPECT_EQ(describe(keeper.copyDNSSettings()), (Lines{"Wi-Fi: 198.51.100.7 | Empty"}));
}

TEST_F(DNSKeeper, FixWritesEveryServiceInNameOrder)
{
    DNSManager keeper;
    keeper.setDNSSettings(makeMap({{"Wi-Fi", {"192.0.2.53", "198.51.100.53"}, {"Empty"}},
                                   {"Ethernet", {}, {"example.org"}},
                                   {"Bob's \"Home\" iPhone", {"Empty"}, {}}}));
    // Ethernet's current server must be overwritten: fix writes the saved lists, servers then
    // domains, for each service in name order, whatever the system has now.
    systemDNS("Ethernet", {"203.0.113.1"});
    services({"Wi-Fi", "Ethernet", "Bob's \"Home\" iPhone"});
    EXPECT_TRUE(keeper.fixSystemDNSSettings());
    // An empty list on either side is written as Empty.
    EXPECT_EQ(writes(), (Lines{"networksetup -setdnsservers Bob's \"Home\" iPhone Empty",
                               "networksetup -setsearchdomains Bob's \"Home\" iPhone Empty",
                               "networksetup -setdnsservers Ethernet Empty",
                               "networksetup -setsearchdomains Ethernet example.org",
                               "networksetup -setdnsservers Wi-Fi 192.0.2.53 198.51.100.53",
                               "networksetup -setsearchdomains Wi-Fi Empty"}));
    // After being set to Empty, Ethernet's servers file holds no lines.
    EXPECT_TRUE(systemServers("Ethernet").empty());
    EXPECT_EQ(systemServers("Wi-Fi"), (Lines{"192.0.2.53", "198.51.100.53"}));
}

TEST_F(DNSKeeper, FixWithoutSettingsRunsNothing)
{
    DNSManager keeper;
    // Neither a never-set map nor a null one runs any command, so the journal stays empty.
    EXPECT_FALSE(keeper.fixSystemDNSSettings());
    keeper.setDNSSettings(SettingsMapPtr());
    EXPECT_FALSE(keeper.fixSystemDNSSettings());
    EXPECT_TRUE(journal().empty());
}

TEST_F(DNSKeeper, FixReportsAnyFailedCommandButRunsThemAll)
{
    // fail makes both commands fail; in each round all four -set commands still run and are
    // journaled and only the result turns false.
    for (const char* failing : {"fail-setdnsservers", "fail-setsearchdomains", "fail"}) {
        // Each round starts from an empty journal and removes its fail file at the end, so the
        // next round sees only its own failure.
        clearJournal();
        fail(failing);
        DNSManager keeper;
        keeper.setDNSSettings(makeMap({{"Wi-Fi", {"192.0.2.1"}, {"Empty"}}, {"Ethernet", {"192.0.2.2"}, {"Empty"}}}));
        EXPECT_FALSE(keeper.fixSystemDNSSettings()) << failing;
        EXPECT_EQ(writes().size(), 4u) << failing;
        unlink((state() + "/networksetup/" + failing).c_str());
    }
}

TEST_F(DNSKeeper, RevertOnlyWhenAServiceStillUsesTheTunnelDNS)
{
    struct Case {
        const char* name;
        std::vector<Service> system;
        const char* dns1;
        const char* dns2;
        bool repaired;
    };
    const std::vector<Case> cases = {
        {"only Bluetooth PAN uses it", {{"Bluetooth PAN", {"198.51.100.1"}, {}}}, "198.51.100.1", "", false},
        {"Wi-Fi uses dns1", {{"Wi-Fi", {"192.0.2.9", "198.51.100.1"}, {}}}, "198.51.100.1", "", true},
        {"Ethernet uses dns2", {{"Ethernet", {"198.51.100.2"}, {}}}, "198.51.100.1", "198.51.100.2", true},
        {"whole text only", {{"Wi-Fi", {"198.51.100.10"}, {}}}, "198.51.100.1", "", false},
        {"no addresses", {{"Wi-Fi", {"198.51.100.1"}, {}}}, "", "", false},
        {"none set", {}, "198.51.100.1", "198.51.100.2", false},
    };
    for (const Case& c : cases) {
        // All three services are cleared first, so servers from the previous case do not carry
        // over.
        for (const char* name : {"Wi-Fi", "Ethernet", "Bluetooth PAN"})
            systemDNS(name, {});
        for (const Service& s : c.system)
            systemDNS(s.name, s.servers);
        clearJournal();
        // The internet is down here: the repair writes the saved settings and stops.
        DNSManager keeper;
        keeper.setDNSSettings(makeMap({{"Wi-Fi", {"192.0.2.53"}, {"Empty"}}}));
        keeper.revertSettingsIfDNSEquals(c.dns1, c.dns2);
        if (c.repaired) {
            EXPECT_EQ(writes(), (Lines{"networksetup -setdnsservers Wi-Fi 192.0.2.53",
                                       "networksetup -setsearchdomains Wi-Fi Empty"}))
                << c.name;
            EXPECT_EQ(systemServers("Wi-Fi"), Lines{"192.0.2.53"}) << c.name;
        } else {
            EXPECT_TRUE(writes().empty()) << c.name;
        }
    }

    // With the service listing failing, no service can be checked, so nothing is written.
    fail("fail-listallnetworkservices");
    clearJournal();
    DNSManager keeper;
    keeper.setDNSSettings(makeMap({{"Wi-Fi", {"192.0.2.53"}, {"Empty"}}}));
    keeper.revertSettingsIfDNSEquals("198.51.100.1", "");
    EXPECT_TRUE(writes().empty());
}

TEST_F(DNSKeeper, ResolverCountsAsWorkingWhileTheInternetIsDown)
{
    DNSManager keeper;
    // The probe port refuses, so the internet counts as down and the resolver is reported working
    // without any cache flush.
    EXPECT_TRUE(keeper.isDNSResolverWorking());
    // Nothing was flushed: the probe ended the check.
    EXPECT_TRUE(journal().empty());
    internetUp();
    EXPECT_TRUE(keeper.isDNSResolverWorking());
    // With the internet up, the check flushes the resolver caches with these three commands in
    // this order.
    EXPECT_EQ(journal(), (Lines{"killall -HUP mDNSResponder", "killall mDNSResponderHelper", "dscacheutil -flushcache"}));
}

TEST_F(DNSKeeper, RepairStopsOnceNamesResolve)
{
    for (bool up : {false, true}) {
        if (up)
            internetUp();
        clearJournal();
        writeWholeFile(settingsFile(), "{\"Wi-Fi\":{\"DNS_SERVERS\":[\"192.0.2.2\"]}}");
        DNSManager keeper;
        keeper.setDNSSettings(makeMap({{"Wi-Fi", {"192.0.2.1"}, {"Empty"}}}));
        keeper.safeFixSystemDNSSettings(makeMap({{"Wi-Fi", {"192.0.2.3"}, {"Empty"}}}));
        EXPECT_EQ(writes(), (Lines{"networksetup -setdnsservers Wi-Fi 192.0.2.1",
                                   "networksetup -setsearchdomains Wi-Fi Empty"}))
            << up;
        // The repair leaves the saved settings as they were.
        EXPECT_EQ(describe(keeper.copyDNSSettings()), (Lines{"Wi-Fi: 192.0.2.1 | Empty"}));
    }
}

// Runs body on a thread of its own whose mount namespace has a resolv.conf
// naming only 127.0.0.1, so a failed name lookup never leaves the machine.
// False when the namespace cannot be made.
bool inPrivateResolver(const std::string& folder, const std::function<void()>& body)
{
    bool ran = false;
    std::thread thread([&] {
        std::string conf = folder + "/resolv.conf";
        // timeout:1 attempts:1 makes a lookup against the closed loopback resolver fail within
        // about a second.
        if (!writeWholeFile(conf, "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n"))
            return;
        // unshare on this thread moves only it into a new mount namespace, so the bind mount below
        // is not seen by the rest of the process.
        if (unshare(CLONE_NEWNS) != 0)
            return;
        // Making every mount private stops the bind mount below from propagating back to the
        // parent namespace.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return;
        if (mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
            return;
        // Confirms the bind took effect; if any step fails, ran stays false and the caller skips.
        if (readWholeFile("/etc/resolv.conf").find("nameserver 127.0.0.1\n") != 0)
            return;
        ran = true;
        body();
    });
    // ran is read only after join, so the thread's write to it is complete.
    thread.join();
    return ran;
}

TEST_F(DNSKeeper, RepairTriesEveryFallBackWhileNamesDoNotResolve)
{
    internetUp();
    // A label longer than 63 characters: no query can even be built for it.
    ScopedEnv host("PELLORIX_API_HOST", (std::string(70, 'x') + ".pellorix.invalid").c_str());
    // Read again after the host change so child processes see the new value.
    g_EnvironmentVariables = environ;
    writeWholeFile(settingsFile(), "{\"Wi-Fi\":{\"DNS_DOMAINS\":[\"Empty\"],\"DNS_SERVERS\":[\"192.0.2.2\"]}}");
    const std::string fileBefore = readWholeFile(settingsFile());
    services({"Wi-Fi", "Ethernet"});
    systemDNS("Wi-Fi", {"192.0.2.4"});

    struct Case {
        bool withCurrent;
        Lines last;      // what the last fall-back writes
        Lines lastSaved; // and keeps as the saved settings
    };
    const std::vector<Case> cases = {
        {true, {"Wi-Fi 192.0.2.3"}, {"Wi-Fi: 192.0.2.3 | Empty"}},
        // Without settings of its own, the repair falls back on those in force when it began.
        {false, {"Ethernet Empty", "Wi-Fi 192.0.2.4"}, {"Ethernet: Empty | Empty", "Wi-Fi: 192.0.2.4 | Empty"}},
    };
    for (const Case& c : cases) {
        // Reset each round, because the previous round's repair changed Wi-Fi.
        systemDNS("Wi-Fi", {"192.0.2.4"});
        clearJournal();
        DNSManager keeper;
        keeper.setDNSSettings(makeMap({{"Wi-Fi", {"192.0.2.1"}, {"Empty"}}}));
        bool working = true;
        // Both calls run inside the namespace, so every name lookup goes to the loopback-only
        // resolver and fails.
        bool ran = inPrivateResolver(m_dir.path(), [&] {
            working = keeper.isDNSResolverWorking();
            keeper.safeFixSystemDNSSettings(c.withCurrent ? makeMap({{"Wi-Fi", {"192.0.2.3"}, {"Empty"}}})
                                                          : SettingsMapPtr());
        });
        if (!ran)
            GTEST_SKIP() << "no private mount namespace here";
        EXPECT_FALSE(working);
        std::vector<std::string> servers;
        for (const std::string& line : writes()) {
            if (line.find("-setdnsservers") != std::string::npos)
                servers.push_back(line.substr(std::string("networksetup -setdnsservers ").size()));
        }
        Lines expected = {"Wi-Fi 192.0.2.1", "Wi-Fi 192.0.2.2", "Ethernet Empty", "Wi-Fi Empty"};
        expected.insert(expected.end(), c.last.begin(), c.last.end());
        EXPECT_EQ(servers, expected) << c.withCurrent;
        // The last fall-back tried becomes the saved settings.
        EXPECT_EQ(describe(keeper.copyDNSSettings()), c.lastSaved);
        // The repair saves nothing to the settings file.
        EXPECT_EQ(readWholeFile(settingsFile()), fileBefore);
    }
}

TEST_F(DNSKeeper, SettingsFileText)
{
    DNSManager keeper;
    keeper.setDNSSettings(makeMap({{"Wi-Fi", {"Empty"}, {"corp.example"}},
                                   {"Ethernet", {"192.0.2.53", "198.51.100.53"}, {"Empty"}}}));
    ASSERT_TRUE(keeper.dumpDNSSettingsToDisk());
    // Keys come out sorted, DNS_DOMAINS before DNS_SERVERS, with no spaces between tokens.
    EXPECT_EQ(readWholeFile(settingsFile()),
              "{\"Ethernet\":{\"DNS_DOMAINS\":[\"Empty\"],\"DNS_SERVERS\":[\"192.0.2.53\",\"198.51.100.53\"]},"
              "\"Wi-Fi\":{\"DNS_DOMAINS\":[\"corp.example\"],\"DNS_SERVERS\":[\"Empty\"]}}");
}

TEST_F(DNSKeeper, SettingsFileRoundTrip)
{
    // Names with quotes, backslash, tab, percent signs, apostrophes and escaped bytes must survive
    // a write and a read unchanged.
    const std::vector<Service> services = {
        {"Wi-Fi", {"Empty"}, {"Empty"}},
        {"Ethernet", {"192.0.2.53", "198.51.100.53"}, {"corp.example", "example.org"}},
        {"Caf\xc3\xa9 \xe2\x80\x94 LAN", {"fe80::1%en0", "fe80::2%12"}, {"\xc3\xa9xample.org"}},
        {"100% \"Home\" / Back\\slash", {}, {}},
        {"Tab\tName", {"192.0.2.1"}, {"Empty"}},
        {"Bob's iPhone", {"192.0.2.1"}, {"it's.example"}},
        {"%41%25%C3", {"%80"}, {"Empty"}},
    };
    DNSManager keeper;
    keeper.setDNSSettings(makeMap(services));
    ASSERT_TRUE(keeper.dumpDNSSettingsToDisk());
    std::string text = readWholeFile(settingsFile());
    // Every byte of the file is one the reader accepts.
    for (unsigned char c : text)
        EXPECT_TRUE(c >= 0x20 && c < 0x80) << int(c);
    // Bytes outside printable ASCII are written as %XX in uppercase hex, as the escaped name in
    // this check shows.
    EXPECT_NE(text.find("\"Caf%C3%A9 %E2%80%94 LAN\""), std::string::npos) << text;
    // '%41%25%C3' must read back as itself, so the writer has to escape '%' too, or %41 would
    // decode on reading.
    EXPECT_EQ(describe(DNSManager::getDNSSettingsFromDisk()), describe(makeMap(services)));

    DNSManager other;
    // recover from disk must load the same map that the static reader returns.
    EXPECT_TRUE(other.recoverDNSSettingsFromDisk());
    EXPECT_EQ(describe(other.copyDNSSettings()), describe(makeMap(services)));
}

TEST_F(DNSKeeper, UnstorableServiceIsLeftOutAlone)
{
    DNSManager keeper;
    // The service whose name holds byte 0x07 is left out while the other is written and the dump
    // still succeeds; a tab in a name, by contrast, round-trips in the test above.
    keeper.setDNSSettings(makeMap({{"Bell\x07Service", {"192.0.2.1"}, {"Empty"}}, {"Wi-Fi", {"192.0.2.2"}, {"Empty"}}}));
    ASSERT_TRUE(keeper.dumpDNSSettingsToDisk());
    EXPECT_EQ(describe(DNSManager::getDNSSettingsFromDisk()), (Lines{"Wi-Fi: 192.0.2.2 | Empty"}));
}

TEST_F(DNSKeeper, NoSettingsLeavesTheFileAlone)
{
    // This content must survive both dumps below, which have no settings to write.
    ASSERT_TRUE(writeWholeFile(settingsFile(), "{\"Wi-Fi\":{}}"));
    DNSManager keeper;
    EXPECT_FALSE(keeper.dumpDNSSettingsToDisk());
    keeper.setDNSSettings(SettingsMapPtr());
    EXPECT_FALSE(keeper.dumpDNSSettingsToDisk());
    EXPECT_EQ(readWholeFile(settingsFile()), "{\"Wi-Fi\":{}}");
}

TEST_F(DNSKeeper, SettingsFileReader)
{
    struct Case {
        std::string text;
        Lines expected;
    };
    const Lines none = {"(no map)"};
    // 400 entries of 42 to 44 bytes make about 17500 bytes, past the 10240-byte limit noted in its
    // case.
    std::string big = "{";
    for (int i = 0; i < 400; ++i)
        big += "\"Service " + std::to_string(i) + "\":{\"DNS_SERVERS\":[\"192.0.2.1\"]},";
    big += "\"Z\":{}}";
    // The top level must be an object, and lists may hold only strings; a missing key reads as
    // Empty, a key of the wrong type reads as an empty list (the line ending in " |"), a service
    // whose value is not an object is dropped, and text after a NUL byte is ignored.
    const std::vector<Case> cases = {
        {"[{\"Wi-Fi\":{}}]", none},
        {"42", none},
        {"garbage", none},
        {"{\"Wi-Fi\":{\"DNS_SERVERS\":[\"192.0.2.1\"]", none},
        {"{\"Wi-Fi\":{\"DNS_SERVERS\":[1]}}", none},
        {"{\"Wi-Fi\":{\"DNS_DOMAINS\":[[\"x\"]]}}", none},
        // Not our writer's text, but JSON: raw UTF-8 and apostrophes are text.
        {"{\"Caf\xc3\xa9\":{}}", {"Caf\xc3\xa9: Empty | Empty"}},
        {"{\"Bob's iPhone\":{\"DNS_SERVERS\":[\"192.0.2.1\"]},\"Wi-Fi\":{}}",
         {"Bob's iPhone: 192.0.2.1 | Empty", "Wi-Fi: Empty | Empty"}},
        {"{\"Caf\xc3\":{}}", none}, // not UTF-8
        {big, none},                     // cut at 10240 bytes
        {"{}", Lines{}},
        {"{\"Wi-Fi\":{\"DNS_DOMAINS\":[\"example.org\"]}}", {"Wi-Fi: Empty | example.org"}},
        {"{\"Wi-Fi\":{\"DNS_SERVERS\":\"192.0.2.1\",\"DNS_DOMAINS\":[]}}", {"Wi-Fi: Empty |"}},
        {"{\"Wi-Fi\":\"192.0.2.1\",\"Ethernet\":{\"DNS_SERVERS\":[\"192.0.2.1\"]}}", {"Ethernet: 192.0.2.1 | Empty"}},
        {std::string("{\"Wi-Fi\":{}}\0trailing", 21), {"Wi-Fi: Empty | Empty"}},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(writeWholeFile(settingsFile(), c.text));
        EXPECT_EQ(describe(DNSManager::getDNSSettingsFromDisk()), c.expected) << c.text.substr(0, 60);
    }
    unlink(settingsFile().c_str());
    // A missing file and an empty file both give a null map, and recover from disk then fails.
    EXPECT_FALSE(DNSManager::getDNSSettingsFromDisk());
    ASSERT_TRUE(writeWholeFile(settingsFile(), ""));
    EXPECT_FALSE(DNSManager::getDNSSettingsFromDisk());
    DNSManager keeper;
    EXPECT_FALSE(keeper.recoverDNSSettingsFromDisk());
}

TEST_F(DNSKeeper, AFailedWriteKeepsTheOldFile)
{
    const std::string old = "{\"Wi-Fi\":{\"DNS_DOMAINS\":[\"Empty\"],\"DNS_SERVERS\":[\"192.0.2.1\"]}}";
    ASSERT_TRUE(writeWholeFile(settingsFile(), old));
    DNSManager keeper;
    std::vector<Service> many;
    for (int i = 0; i < 50; ++i)
        many.push_back({"Service " + std::to_string(i), {"192.0.2.1"}, {"Empty"}});
    keeper.setDNSSettings(makeMap(many));

    // A disk that fills up after 100 bytes.
    struct rlimit saved;
    // A 100-byte RLIMIT_FSIZE makes writes past that size fail; SIGXFSZ is ignored so the write
    // returns an error instead of the signal ending the process.
    getrlimit(RLIMIT_FSIZE, &saved);
    struct rlimit small = saved;
    small.rlim_cur = 100;
    void (*previous)(int) = signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &small);
    bool dumped = keeper.dumpDNSSettingsToDisk();
    // Restored straight after the call, so the checks below and later tests write normally.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previous);

    EXPECT_FALSE(dumped);
    // The old file is untouched and no .new file is left behind: the checks show the dump writes
    // settingsFile().new and replaces the old file only on success.
    EXPECT_EQ(readWholeFile(settingsFile()), old);
    EXPECT_NE(access((settingsFile() + ".new").c_str(), F_OK), 0);

    // The new file can not even be made.
    mkdir((settingsFile() + ".new").c_str(), 0755);
    EXPECT_FALSE(keeper.dumpDNSSettingsToDisk());
    EXPECT_EQ(readWholeFile(settingsFile()), old);
    rmdir((settingsFile() + ".new").c_str());

    // A successful dump puts a new file in place of the old one.
    struct stat before;
    ASSERT_EQ(stat(settingsFile().c_str(), &before), 0);
    ASSERT_TRUE(keeper.dumpDNSSettingsToDisk());
    struct stat after;
    ASSERT_EQ(stat(settingsFile().c_str(), &after), 0);
    // A different inode shows the old file was replaced by another file rather than rewritten in
    // place.
    EXPECT_NE(before.st_ino, after.st_ino);
    EXPECT_NE(access((settingsFile() + ".new").c_str(), F_OK), 0);
    EXPECT_EQ(DNSManager::getDNSSettingsFromDisk()->size(), 50u);
}

// Root restores what the file says: it is neither kept in nor read from a
// support folder that is a link or that others can change.
TEST_F(DNSKeeper, ASupportFolderOthersControlIsRefused)
{
    const std::string saved = "{\"Wi-Fi\":{\"DNS_DOMAINS\":[\"Empty\"],\"DNS_SERVERS\":[\"192.0.2.66\"]}}";
    const std::string elsewhere = m_dir.file("elsewhere");
    struct Case {
        const char* name;
        std::string setup;
    } cases[] = {
        {"a link", "rm -rf '" + supportFolder() + "' && ln -s '" + elsewhere + "' '" + supportFolder() + "'"},
        {"writable by others", "rm -rf '" + supportFolder() + "' && mkdir -m 0777 '" + supportFolder() +
                                   "' && ln -s '" + elsewhere + "/dns-settings.conf' '" + settingsFile() + "'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Case one makes the whole support folder a symlink; case two makes it mode 0777 with the
        // settings file a symlink. In both, reading gives null, the dump fails and the file they
        // point to keeps its content.
        ASSERT_EQ(system(("rm -rf '" + elsewhere + "' && mkdir '" + elsewhere + "' && " + c.setup).c_str()), 0);
        ASSERT_TRUE(writeWholeFile(elsewhere + "/dns-settings.conf", saved));
        EXPECT_FALSE(DNSManager::getDNSSettingsFromDisk());
        DNSManager keeper;
        keeper.setDNSSettings(makeMap({{"Wi-Fi", {"192.0.2.1"}, {"Empty"}}}));
        EXPECT_FALSE(keeper.dumpDNSSettingsToDisk());
        EXPECT_EQ(readWholeFile(elsewhere + "/dns-settings.conf"), saved);
    }
    ASSERT_EQ(system(("rm -rf '" + supportFolder() + "'").c_str()), 0);
}

TEST_F(DNSKeeper, SaveBeforeAConnection)
{
    systemDNS("Wi-Fi", {"192.0.2.53"}, {"corp.example"});
    DNSManager keeper;
    // Wi-Fi's servers and domains are captured from the system and written, and they read back
    // alongside the other two services as Empty.
    ASSERT_TRUE(keeper.recoverDNSSettingsFromSystem());
    ASSERT_TRUE(keeper.dumpDNSSettingsToDisk());
    EXPECT_EQ(describe(DNSManager::getDNSSettingsFromDisk()),
              (Lines{"Bluetooth PAN: Empty | Empty", "Ethernet: Empty | Empty", "Wi-Fi: 192.0.2.53 | corp.example"}));
}

} // namespace
