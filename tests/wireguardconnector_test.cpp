// The WireGuard connector against a stand-in wg-quick (a script in a
// root-owned temporary tools folder that records its runs and, when asked,
// writes the interface-name file), a scripted registration and a scripted
// userspace-API socket under /var/run/wireguard. Sleeps go through the
// connector's seam, so the monitor's seconds pass in milliseconds.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/commandparameters.h"
#include "platform/systempaths.h"
#include "protocol/wireguardconnector.h"
#include "tests/logsupport.h"
#include "tests/recorders.h"
#include "tests/testsupport.h"
#include "tests/wireguardsupport.h"
#include "util/filesystem.h"
#include "util/process.h"

namespace {

// Evaluated during static initialization, so installSandboxRoot runs once before any test in this
// file; the value itself is never read.
const bool g_sandbox = installSandboxRoot();

using S = CoreEnumTypes;
using Statuses = std::vector<CoreEnumTypes::ConnectionStatus>;

// Folder that holds each adapter's name file and userspace-API socket; SetUp creates it and
// TearDown removes the two files of the current adapter from it.
const char* const kRunFolder = "/var/run/wireguard";
// A 44-character base64 text ending in one '=', the same as the key in kGoodReply; the file test
// expects it verbatim on the PublicKey line.
const char* const kServerKey = "YWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXphYmNkZWY=";
const char* const kGoodReply = "{\"server_public_key\":\"YWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXphYmNkZWY=\","
                               "\"ip_address\":\"10.64.0.2\",\"dns_address\":\"10.64.0.1\",\"server_port\":51820}";

// Uses lstat, so a symbolic link counts as present even when its target is missing.
bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Keeps the permission, setuid, setgid and sticky bits (07777), so 0600 matches only a plain owner
// read-write file; unlike exists, stat follows links, and a failed stat gives -1.
int modeOf(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// A connector wired to the stand-ins, and what it did.
class WireguardConnectorTest : public ::testing::Test {
public:
    // Each test gets its own adapter name, "wg3" followed by a unique number, so name files,
    // sockets and configuration files of different tests never share a path.
    void SetUp() override
    {
        m_number = uniqueWireguardNumber();
        m_adapter = "wg3" + m_number;
        m_params = params();
        // A failure here (the folder already exists) is ignored.
        mkdir(kRunFolder, 0755);
        m_replyText = kGoodReply;
        // Static and run before any connector exists, so keys and configuration files from earlier
        // tests cannot reach this one.
        WireguardConnector::wipeConfigFolder();
    }
    void TearDown() override
    {
        // Unsubscribing first keeps the statuses of the destructor's own teardown out of
        // m_recorder.
        if (m_connector)
            m_connector->unsubscribe(&m_recorder);
        m_connector.reset();
        // Removes what a test may have left behind even when it ended early on a failed assertion.
        unlink(namePath().c_str());
        unlink(socketPath().c_str());
    }

    // Built on first use, so a test can set hooks, codes and sleep scale before the connector
    // exists; the lambdas read the fixture's fields at call time, so changing them later takes
    // effect on the next call.
    WireguardConnector& connector()
    {
        if (!m_connector) {
            WireguardConnector::Services services;
            // The hook runs after the count is raised and before the code is checked, so it can
            // choose this call's result: with a hook that sets 500 on call 1, the first try fails
            // and the second parses m_replyText and succeeds. A nonzero code is returned as it
            // stands and leaves reply untouched; null texts are recorded as empty.
            services.registerPeer = [this](const char* user, const char* password, const char* key, const char* server,
                                           qjson::value& reply, bool) {
                m_registrations.fetch_add(1);
                m_lastUser = user ? user : "";
                m_lastKey = key ? key : "";
                m_lastServer = server ? server : "";
                (void)password;
                if (m_registrationHook)
                    m_registrationHook();
                if (m_registrationCode != 0)
                    return m_registrationCode;
                reply.read(m_replyText);
                return 0;
            };
            // Sleeps ms × percent × 10 microseconds, i.e. that percentage of the requested time,
            // but never under 1 ms: at 10 a 1000 ms sleep takes 100 ms; at 50 a 15 s wait takes
            // 7.5 s; at 0 every sleep takes the 1 ms floor.
            services.sleepMs = [this](int ms) {
                std::this_thread::sleep_for(std::chrono::microseconds(std::max(1000, ms * m_sleepScalePercent * 10)));
            };
            // Each call is one check of the monitor's watch loop; returning false sends the
            // monitor to the internetAlive probes.
            services.internetAndDNSAvailable = [this] {
                m_watchChecks.fetch_add(1);
                return m_internetAndDNS.load();
            };
            // n is the probe's index from 0, taken before the increment; with no m_alive every
            // probe succeeds.
            services.internetAlive = [this] {
                int n = m_aliveProbes.fetch_add(1);
                return m_alive ? m_alive(n) : true;
            };
            m_connector.reset(new WireguardConnector(services));
            // Subscribed right after construction, so the recorder sees every status of the first
            // connect.
            m_connector->subscribe(&m_recorder);
        }
        return *m_connector;
    }

    // The server name carries the test's number, which the Endpoint line and the registration's
    // server argument repeat; the tools path points at this fixture's scripted wg-quick folder.
    CommandParameters params() const
    {
        CommandParameters p;
        p.setVpnProto(S::WIREGUARD);
        p.setServerAddr(("vpn" + m_number + ".example.net").c_str());
        p.setServerIP("192.0.2.10");
        p.setConnToolsBinPath(m_tools.folder().c_str());
        p.setAuthUsername("user");
        p.setAuthPasswd("secret");
        return p;
    }

    // Has the scripted wg-quick write the interface-name file on up; without it connect waits for
    // a name that never appears and fails.
    void showName() { m_tools.control("show-name"); }
    void control(const char* name, const std::string& text) { m_tools.control(name, text); }
    void release(const char* name) { m_tools.release(name); }
    bool waitForFile(const char* name) { return m_tools.waitFor(name); }
    pid_t waitingPid(const char* verb) const { return m_tools.waitingPid(verb); }
    std::vector<std::string> record() const { return m_tools.record(); }
    bool ran() const { return m_tools.ran(); }
    // The file connect writes and passes to wg-quick; each recorded run reads "<verb> <this
    // path>".
    std::string configPath() const { return supportFolder() + "/wireguard/" + m_adapter + ".conf"; }
    std::string supportFolder() const { return SystemPaths::resolve("/Library/Application Support/Velmora"); }
    std::string namePath() const { return std::string(kRunFolder) + "/" + m_adapter + ".name"; }
    std::string socketPath() const { return std::string(kRunFolder) + "/" + m_adapter + ".sock"; }
    // The form of one entry in the scripted wg-quick's record, e.g. "up-end <configPath>" once an
    // up has finished.
    std::string line(const char* verb) const { return std::string(verb) + " " + configPath(); }
    std::vector<std::string> lines(const std::vector<const char*>& verbs) const
    {
        std::vector<std::string> result;
        for (const char* verb : verbs)
            result.push_back(line(verb));
        return result;
    }

    // A connection that is up, its monitor past the connectivity check.
    void connectUp(std::unique_ptr<FakeUapi>& uapi)
    {
        // Reply n reports 100(n+1) bytes received and 20(n+1) sent, so both totals rise on every
        // read and the monitor sees live traffic.
        showName();
        uapi.reset(new FakeUapi(socketPath(), [](int n) { return counts(100ull * (n + 1), 20ull * (n + 1)); }));
        ASSERT_TRUE(connector().connect(&m_params));
        ASSERT_EQ(connector().status(), S::CONNECTED);
    }

    // Counts every status for which isDisconnected holds; tests expect exactly one, proving that a
    // command and the monitor did not both end the connection.
    int finals()
    {
        int count = 0;
        for (S::ConnectionStatus status : m_recorder.statuses()) {
            if (S::isDisconnected(status))
                ++count;
        }
        return count;
    }

    // The scripted wg-quick's folder, its control files and its record of runs.
    StandInWgQuick m_tools;
    std::string m_number;
    std::string m_adapter;
    CommandParameters m_params;
    EventRecorder m_recorder;
    std::unique_ptr<WireguardConnector> m_connector;

    // Atomic because registration runs on a connect thread while the test thread reads the count.
    std::atomic<int> m_registrations{0};
    // Zero lets registration parse m_replyText; any other value is returned as the registration's
    // failure code.
    int m_registrationCode = 0;
    std::string m_replyText;
    std::function<void()> m_registrationHook;
    std::string m_lastUser, m_lastKey, m_lastServer;
    int m_sleepScalePercent = 0; // 0: every sleep takes a millisecond
    std::atomic<bool> m_internetAndDNS{true};
    // Checks of the monitor's watch loop, which begins after its connectivity check.
    std::atomic<int> m_watchChecks{0};
    // Number of internetAlive calls; also the index handed to m_alive.
    std::atomic<int> m_aliveProbes{0};
    // Decides each probe from its index; empty means every probe succeeds.
    std::function<bool(int)> m_alive;
};

// Once connect has seen the name file it goes, and the next up is held: the
// monitor then finds the tunnel missing and runs up itself.
// With upLimitMs, the monitor's ups get that time limit.
struct NameHider : TypedObserver<ConnectorEvent> {
    explicit NameHider(WireguardConnectorTest* t, int limitMs = 0) : test(t), upLimitMs(limitMs) {}
    // Runs on the CONNECTED announcement, before the monitor starts, so the monitor's first check
    // finds no name file and its own up blocks on up-hold.
    void onEvent(Subject*, const ConnectorEvent& event) override
    {
        if (event.kind == ConnectorEvent::EVENT_STATUS && event.status == S::CONNECTED) {
            unlink(test->namePath().c_str());
            test->control("up-hold", "");
            // A limit of 0 leaves the connector's default limit for the monitor's ups.
            if (upLimitMs > 0)
                test->connector().m_upLimitMs = upLimitMs;
        }
    }
    WireguardConnectorTest* test;
    int upLimitMs;
};

// ---------------------------------------------------------------- values

TEST(WireguardConnectorValues, ServerNames)
{
    // Accepted are host names and an IPv4 address, in any letter case; refused are a line break, a
    // space, a label starting or ending with a hyphen, an empty label, an empty string, a quote
    // and $(...).
    const struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"vpn12.example.net", true}, {"192.0.2.1", true}, {"VPN3-a.b", true},
        {"vpn12.example.net\nPostUp = touch /tmp/x", false}, {"vpn1 .x", false}, {"-vpn1.x", false},
        {"vpn1-.x", false}, {"vpn1..x", false}, {"", false}, {"vpn1.x'", false}, {"$(reboot)", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WireguardConnector::isValidServerName(c.text), c.valid) << c.text;
    // Every character is a valid letter, so a 254-character name is refused for its length alone.
    EXPECT_FALSE(WireguardConnector::isValidServerName(std::string(254, 'a').c_str()));
}

TEST(WireguardConnectorValues, Ports)
{
    // Accepted ports are numbers truncated to an integer (443.9 gives 443) or plain decimal text,
    // from 1 to 65535; refused are 0, values over 65535, negatives, huge numbers, signed or empty
    // text, text with a line break, and booleans.
    const struct {
        const char* json;
        bool valid;
        int port;
    } cases[] = {
        {"51820", true, 51820}, {"443.9", true, 443}, {"\"8080\"", true, 8080}, {"1", true, 1},
        {"65535", true, 65535}, {"0", false, 0}, {"65536", false, 0}, {"-1", false, 0},
        {"1e12", false, 0}, {"-1e300", false, 0}, {"\"51820\\nPostUp = x\"", false, 0}, {"\"\"", false, 0},
        {"\"+80\"", false, 0}, {"\"080000\"", false, 0}, {"true", false, 0},
    };
    for (const auto& c : cases) {
        qjson::value value;
        value.read(c.json);
        // Only valid cases check port, so what a refused case leaves in it is not tested.
        int port = 0;
        EXPECT_EQ(WireguardConnector::portFromReply(value, port), c.valid) << c.json;
        if (c.valid) {
            EXPECT_EQ(port, c.port) << c.json;
        }
    }
}

// ---------------------------------------------------------------- registration and file

// Replies and requests that must never reach the configuration file: the
// connection fails and wg-quick is not run.
TEST_F(WireguardConnectorTest, RefusesUnsafeValuesBeforeAnythingIsWritten)
{
    // The default nullptr members let a case give only its reply; the last three cases keep
    // kGoodReply and spoil the request instead.
    const struct {
        const char* what;
        const char* reply;
        const char* server = nullptr;
        const char* dns1 = nullptr;
        const char* dns2 = nullptr;
    } cases[] = {
        {"key with a line", "{\"server_public_key\":\"YWJj\\nPostUp = touch /tmp/pwned\",\"ip_address\":\"10.64.0.2\"}"},
        {"key not canonical", "{\"server_public_key\":\"YWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXphYmNkZWZ=\",\"ip_address\":\"10.64.0.2\"}"},
        {"key a number", "{\"server_public_key\":5,\"ip_address\":\"10.64.0.2\"}"},
        {"address with a line", "{\"server_public_key\":\"YWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXphYmNkZWY=\",\"ip_address\":\"10.64.0.2\\nPostUp = id\"}"},
        {"address IPv6", "{\"server_public_key\":\"YWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXphYmNkZWY=\",\"ip_address\":\"fd00::2\"}"},
        {"address a list", "{\"server_public_key\":\"YWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXphYmNkZWY=\",\"ip_address\":[1]}"},
        {"dns with a line", "{\"server_public_key\":\"YWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXphYmNkZWY=\",\"ip_address\":\"10.64.0.2\",\"dns_address\":\"10.0.0.1\\nPostUp = id\"}"},
        {"dns a number", "{\"server_public_key\":\"YWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXphYmNkZWY=\",\"ip_address\":\"10.64.0.2\",\"dns_address\":7}"},
        {"port with a line", "{\"server_public_key\":\"YWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXphYmNkZWY=\",\"ip_address\":\"10.64.0.2\",\"server_port\":\"1\\nPostUp = id\"}"},
        {"port beyond 32 bits", "{\"server_public_key\":\"YWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXphYmNkZWY=\",\"ip_address\":\"10.64.0.2\",\"server_port\":1e12}"},
        {"port 70000", "{\"server_public_key\":\"YWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXphYmNkZWY=\",\"ip_address\":\"10.64.0.2\",\"server_port\":70000}"},
        {"no server key", "{\"ip_address\":\"10.64.0.2\"}"},
        {"no address", "{\"server_public_key\":\"YWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXphYmNkZWY=\"}"},
        {"not a map", "[1,2]"},
        {"server with a line", kGoodReply, ".example.net\nPostUp = touch /tmp/pwned"},
        {"smart dns with a line", kGoodReply, nullptr, "1.1.1.1\nPostUp = id"},
        {"second smart dns", kGoodReply, nullptr, "1.1.1.1", "8.8.8.8'"},
    };
    // One connector serves every case, so each refused attempt must leave it ready for the next
    // connect.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m_replyText = c.reply;
        CommandParameters p = params();
        if (c.server)
            p.setServerAddr(("vpn" + m_number + c.server).c_str());
        if (c.dns1)
            p.setPrimaryDNS(c.dns1);
        if (c.dns2)
            p.setSecondaryDNS(c.dns2);
        EXPECT_FALSE(connector().connect(&p));
        EXPECT_EQ(connector().status(), S::CONN_FAILED);
        // Both checks together show the values are refused before the file is written and before
        // wg-quick runs.
        EXPECT_FALSE(ran());
        EXPECT_FALSE(exists(configPath()));
    }
    // Statuses of a failed configuration: started, then failed silently.
    for (S::ConnectionStatus status : m_recorder.statuses())
        EXPECT_EQ(status, S::CONNECT_STARTED);
}

// What the file holds for replies and requests that are accepted.
TEST_F(WireguardConnectorTest, ConfigurationFileFromReplyAndRequest)
{
    const std::string key = kServerKey;
    const struct {
        const char* what;
        std::string reply;
        const char* dns1;
        const char* dns2;
        const char* dnsLine;
        const char* endpointTail;
    } cases[] = {
        {"all given", kGoodReply, nullptr, nullptr, "DNS = 10.64.0.1", ":51820"},
        {"port as text", "{\"server_public_key\":\"" + key + "\",\"ip_address\":\"10.64.0.2\",\"server_port\":\"8080\"}",
         nullptr, nullptr, "DNS = 192.168.0.1", ":8080"},
        {"port with a fraction", "{\"server_public_key\":\"" + key + "\",\"ip_address\":\"10.64.0.2\",\"server_port\":443.9}",
         nullptr, nullptr, "DNS = 192.168.0.1", ":443"},
        {"port of another kind", "{\"server_public_key\":\"" + key + "\",\"ip_address\":\"10.64.0.2\",\"server_port\":true}",
         nullptr, nullptr, "DNS = 192.168.0.1", ":81"},
        {"one smart dns", kGoodReply, "1.1.1.1", nullptr, "DNS = 1.1.1.1", ":51820"},
        {"two smart dns", kGoodReply, "1.1.1.1", "2606:4700::1111", "DNS = 1.1.1.1, 2606:4700::1111", ":51820"},
    };
    // wg-quick up fails, so each case ends before the tunnel.
    control("up-exit", "1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m_replyText = c.reply;
        CommandParameters p = params();
        if (c.dns1)
            p.setPrimaryDNS(c.dns1);
        if (c.dns2)
            p.setSecondaryDNS(c.dns2);
        EXPECT_FALSE(connector().connect(&p));
        std::vector<std::string> lines = splitLines(readWholeFile(configPath()));
        ASSERT_EQ(lines.size(), 10u);
        EXPECT_EQ(lines[2], "Address = 10.64.0.2/32");
        EXPECT_EQ(lines[3], c.dnsLine);
        EXPECT_EQ(lines[6], std::string("PublicKey = ") + kServerKey);
        EXPECT_EQ(lines[9], "Endpoint = vpn" + m_number + ".example.net" + c.endpointTail);
        EXPECT_EQ(modeOf(configPath()), 0600);
    }
}

TEST_F(WireguardConnectorTest, RegistrationRefusedTwiceFailsAfterExactlyTwoTries)
{
    // Every call fails with 401.
    m_registrationCode = 401;
    EXPECT_FALSE(connector().connect(&m_params));
    // A refused registration is retried once and no more.
    EXPECT_EQ(m_registrations.load(), 2);
    EXPECT_EQ(connector().status(), S::CONN_FAILED);
    EXPECT_EQ(m_recorder.statuses(), Statuses({S::CONNECT_STARTED}));
    EXPECT_FALSE(ran());
    // The daemon's own public key was offered, for the request's server.
    EXPECT_EQ(m_lastKey.size(), 44u);
    EXPECT_EQ(m_lastServer, "vpn" + m_number + ".example.net");
}

TEST_F(WireguardConnectorTest, RegistrationRefusedOnceIsRetried)
{
    // m_registrations is raised before the hook runs, so it reads 1 on the first call (500,
    // refused) and 2 on the second (0, accepted).
    m_registrationHook = [this] { m_registrationCode = m_registrations.load() == 1 ? 500 : 0; };
    control("up-exit", "1");
    EXPECT_FALSE(connector().connect(&m_params));
    EXPECT_EQ(m_registrations.load(), 2);
    // The scripted up fails, and a failed up is still followed by a down.
    EXPECT_EQ(record(), lines({"up", "up-end", "down", "down-end"}));
}

// ---------------------------------------------------------------- wg-quick

TEST_F(WireguardConnectorTest, UpAndDownWithTheNameFile)
{
    std::unique_ptr<FakeUapi> uapi;
    connectUp(uapi);
    EXPECT_EQ(m_recorder.statuses(), Statuses({S::CONNECT_STARTED, S::CONNECTING, S::CONNECTED}));
    EXPECT_EQ(record(), lines({"up", "up-end"}));
    std::string upLog = SystemPaths::resolve("/Library/Logs/Velmora/wireguard-up.log");
    // The up's output goes to this log, created with owner-only access.
    EXPECT_EQ(readWholeFile(upLog), "stand-in wg-quick up\n");
    EXPECT_EQ(modeOf(upLog), 0600);
    EXPECT_EQ(modeOf(configPath()), 0600);
    // Returns at once: CONNECTED was already recorded by connect.
    EXPECT_TRUE(m_recorder.waitForStatus(S::CONNECTED));

    EXPECT_TRUE(connector().disconnect());
    EXPECT_EQ(m_recorder.statuses(),
              Statuses({S::CONNECT_STARTED, S::CONNECTING, S::CONNECTED, S::REMOVING_ADAPTER, S::DISCONNECTED}));
    EXPECT_EQ(record(), lines({"up", "up-end", "down", "down-end"}));
    EXPECT_FALSE(exists(namePath()));
    EXPECT_EQ(modeOf(SystemPaths::resolve("/Library/Logs/Velmora/wireguard-down.log")), 0600);
    // The workers were waited for: nothing follows the final state.
    size_t count = m_recorder.events().size();
    // A window in which a late worker event would show up in the recorder.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(m_recorder.events().size(), count);
    EXPECT_EQ(m_recorder.events().back().status, S::DISCONNECTED);
}

// The tools folder is recorded beside the configuration file, root's alone,
// before wg-quick up runs, and the record goes only once wg-quick down of
// that file succeeded: a daemon killed in between leaves the next one what
// to take the tunnel down with.
TEST_F(WireguardConnectorTest, TheToolsFolderIsRecordedFromBeforeUpUntilADownSucceeds)
{
    // The tools record sits beside the configuration file with the same adapter name.
    const std::string recordPath = supportFolder() + "/wireguard/" + m_adapter + ".tools";
    // Holds the up inside wg-quick so the record can be inspected while the run is under way.
    control("up-hold", "");
    showName();
    std::unique_ptr<FakeUapi> uapi(
        new FakeUapi(socketPath(), [](int n) { return counts(100ull * (n + 1), 20ull * (n + 1)); }));
    std::thread connecting([&] { connector().connect(&m_params); });
    ASSERT_TRUE(waitForFile("up-waiting"));
    EXPECT_EQ(m_tools.folder(), readWholeFile(recordPath));
    struct stat st;
    ASSERT_EQ(0, lstat(recordPath.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    // Owner uid 0 requires the test itself to run as root.
    EXPECT_EQ(0u, st.st_uid);
    release("up-hold");
    connecting.join();
    ASSERT_EQ(connector().status(), S::CONNECTED);

    // The first disconnect's down fails, so the record must survive it; once down-exit is removed
    // the second down succeeds and the record goes.
    control("down-exit", "1");
    connector().disconnect();
    EXPECT_TRUE(exists(recordPath)) << "gone although the tunnel may still be up";
    release("down-exit");
    connector().disconnect();
    EXPECT_FALSE(exists(recordPath));
}

TEST_F(WireguardConnectorTest, ByteCountsCarryDeltasAndTotals)
{
    std::unique_ptr<FakeUapi> uapi;
    connectUp(uapi);
    // Three byte-count events give at least two deltas past the first, enough to test the delta
    // arithmetic.
    ASSERT_TRUE(waitUntil([&] {
        int n = 0;
        for (const RecordedEvent& e : m_recorder.events())
            n += e.kind == ConnectorEvent::EVENT_BYTECOUNT;
        return n >= 3;
    }));
    connector().disconnect();
    long long previousReceived = 0, previousSent = 0;
    // value1 holds "received sent" deltas and value2 the totals; each delta is the total minus the
    // previous total, from 0: totals 100/20 then 200/40 give deltas 100/20 and 100/20.
    for (const RecordedEvent& e : m_recorder.events()) {
        if (e.kind != ConnectorEvent::EVENT_BYTECOUNT)
            continue;
        long long dr, ds, tr, ts;
        ASSERT_EQ(sscanf(e.value1.c_str(), "%lld %lld", &dr, &ds), 2) << e.value1;
        ASSERT_EQ(sscanf(e.value2.c_str(), "%lld %lld", &tr, &ts), 2) << e.value2;
        EXPECT_EQ(dr, tr - previousReceived);
        EXPECT_EQ(ds, ts - previousSent);
        previousReceived = tr;
        previousSent = ts;
    }
}

TEST_F(WireguardConnectorTest, UpFailureRunsDownAndFailsSilently)
{
    control("up-exit", "1");
    EXPECT_FALSE(connector().connect(&m_params));
    EXPECT_EQ(connector().status(), S::CONN_FAILED);
    // The statuses stop at CONNECTING: the failure is not announced, and the down that follows the
    // failed up announces nothing either.
    EXPECT_EQ(m_recorder.statuses(), Statuses({S::CONNECT_STARTED, S::CONNECTING}));
    EXPECT_EQ(record(), lines({"up", "up-end", "down", "down-end"}));
}

TEST_F(WireguardConnectorTest, NameFileThatNeverAppearsEndsTheWait)
{
    // No showName, so the name never appears; with 1 ms sleeps the whole wait passes quickly.
    EXPECT_FALSE(connector().connect(&m_params));
    EXPECT_EQ(connector().status(), S::CONN_FAILED);
    // GET_CONFIG, ASSIGN_IP and ADD_ROUTES are announced during the wait, before it gives up.
    EXPECT_EQ(m_recorder.statuses(),
              Statuses({S::CONNECT_STARTED, S::CONNECTING, S::GET_CONFIG, S::ASSIGN_IP, S::ADD_ROUTES}));
    EXPECT_EQ(record(), lines({"up", "up-end", "down", "down-end"}));
}

// A tools folder that others could have written to is not run from.
TEST_F(WireguardConnectorTest, UntrustedToolsFolderIsNotRun)
{
    // Makes the folder writable by anyone; its 0700 mode is restored as soon as connect returns,
    // before the checks.
    chmod(m_tools.folder().c_str(), 0777);
    EXPECT_FALSE(connector().connect(&m_params));
    chmod(m_tools.folder().c_str(), 0700);
    EXPECT_EQ(connector().status(), S::CONN_FAILED);
    EXPECT_FALSE(ran());
}

// The tools path goes to exec as it is: quotes and $(...) in it run nothing.
TEST_F(WireguardConnectorTest, ToolsPathIsNotReadByAShell)
{
    // If a shell read this path, $(touch pwned) would create "pwned" in the working directory,
    // which is checked for, as is the tools folder.
    std::string odd = m_tools.file("it's $(touch pwned)");
    ASSERT_EQ(mkdir(odd.c_str(), 0700), 0);
    ASSERT_TRUE(writeWholeFile(odd + "/wg-quick", kFakeWgQuick, 0755));
    chmod((odd + "/wg-quick").c_str(), 0755);
    // The up exits at once, so connect fails right after the run is recorded.
    writeWholeFile(odd + "/up-exit", "1");
    m_params.setConnToolsBinPath(odd.c_str());
    EXPECT_FALSE(connector().connect(&m_params));
    // The record proves wg-quick did run from the path with the odd name.
    EXPECT_TRUE(exists(odd + "/record"));
    EXPECT_FALSE(exists("pwned"));
    EXPECT_FALSE(exists(m_tools.file("pwned")));
}

// ---------------------------------------------------------------- cancel

TEST_F(WireguardConnectorTest, DisconnectDuringRegistrationEndsWithNoTunnel)
{
    std::atomic<bool> entered{false};
    std::atomic<bool> go{false};
    // Blocks registration until go, holding the attempt before any wg-quick run.
    m_registrationHook = [&] {
        entered = true;
        waitUntil([&] { return go.load(); });
    };
    showName();
    bool connected = false;
    WireguardConnector& c = connector();
    std::thread connecting([&] { connected = c.connect(&m_params); });
    ASSERT_TRUE(waitUntil([&] { return entered.load(); }));
    std::atomic<bool> disconnected{false};
    std::thread disconnecting([&] {
        c.disconnect();
        disconnected = true;
    });
    // cancelled() turns true while registration is still blocked, before the disconnect returns.
    ASSERT_TRUE(waitUntil([&] { return connector().cancelled(); }));
    // The disconnect waits for the attempt it cancelled.
    EXPECT_FALSE(disconnected.load());
    go = true;
    connecting.join();
    disconnecting.join();
    // A cancelled attempt still has connect return true.
    EXPECT_TRUE(connected);
    EXPECT_EQ(connector().status(), S::DISCONNECTED);
    // No CONNECTING: the attempt ended before wg-quick, so nothing ran and no name file was left.
    EXPECT_EQ(m_recorder.statuses(), Statuses({S::CONNECT_STARTED, S::REMOVING_ADAPTER, S::DISCONNECTED}));
    EXPECT_FALSE(ran());
    EXPECT_FALSE(exists(namePath()));
}

TEST_F(WireguardConnectorTest, DisconnectDuringTheWaitTakesTheTunnelDown)
{
    m_sleepScalePercent = 10; // the wait must outlast the disconnect
    bool connected = false;
    WireguardConnector& c = connector();
    std::thread connecting([&] { connected = c.connect(&m_params); });
    // GET_CONFIG is announced while connect waits for a name file that never comes, as showName is
    // not called.
    ASSERT_TRUE(m_recorder.waitForStatus(S::GET_CONFIG));
    EXPECT_TRUE(connector().disconnect());
    connecting.join();
    EXPECT_TRUE(connected);
    Statuses statuses = m_recorder.statuses();
    ASSERT_GE(statuses.size(), 3u);
    // The wait's own statuses precede the teardown, so only the last two are fixed.
    EXPECT_EQ(Statuses(statuses.end() - 2, statuses.end()), Statuses({S::REMOVING_ADAPTER, S::DISCONNECTED}));
    EXPECT_EQ(finals(), 1);
    EXPECT_EQ(record(), lines({"up", "up-end", "down", "down-end"}));
}

// A cancel that lands while wg-quick up runs ends that run at once, with
// everything it started, and takes down what it may have brought up.
TEST_F(WireguardConnectorTest, DisconnectDuringAHungUpEndsItAtOnce)
{
    showName();
    control("up-hold", ""); // left in place: the up would run for a minute
    bool connected = false;
    WireguardConnector& c = connector();
    std::thread connecting([&] { connected = c.connect(&m_params); });
    ASSERT_TRUE(waitForFile("up-waiting"));
    // The pid the held up recorded, used below to check that its whole process group ended.
    pid_t up = waitingPid("up");
    std::atomic<bool> disconnected{false};
    std::thread disconnecting([&] {
        c.disconnect();
        disconnected = true;
    });
    // Measured while up-hold is still in place, so it proves disconnect returned without the up
    // finishing.
    bool ended = waitUntil([&] { return disconnected.load(); });
    release("up-hold");
    connecting.join();
    disconnecting.join();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(connected);
    EXPECT_EQ(connector().status(), S::DISCONNECTED);
    EXPECT_EQ(m_recorder.statuses(),
              Statuses({S::CONNECT_STARTED, S::CONNECTING, S::REMOVING_ADAPTER, S::DISCONNECTED}));
    // No "up-end": the up was ended mid-run, then a full down ran.
    EXPECT_EQ(record(), lines({"up", "down", "down-end"}));
    EXPECT_TRUE(groupEnds(up));
    EXPECT_FALSE(exists(namePath()));
}

// A wg-quick run past its time limit is ended with everything it started: a
// hung up fails the attempt (after a down), a hung down ends the teardown.
TEST_F(WireguardConnectorTest, RunsPastTheTimeLimitAreEnded)
{
    const struct {
        const char* verb;
        Statuses statuses;
        std::vector<const char*> runs;
    } cases[] = {
        {"up", {S::CONNECT_STARTED, S::CONNECTING}, {"up", "down", "down-end"}},
        {"down",
         {S::CONNECT_STARTED, S::CONNECTING, S::CONNECTED, S::REMOVING_ADAPTER, S::DISCONNECTED},
         {"up", "up-end", "down"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.verb);
        std::string verb = c.verb;
        std::unique_ptr<FakeUapi> uapi;
        // The run of this verb blocks until released, so only the time limit can end it.
        control((verb + "-hold").c_str(), "");
        // Long enough for the stand-in to record its start and pid before the
        // limit ends it, however slowly a loaded machine starts it.
        (verb == "up" ? connector().m_upLimitMs : connector().m_downLimitMs) = 5000;
        if (verb == "up") {
            EXPECT_FALSE(connector().connect(&m_params));
            EXPECT_EQ(connector().status(), S::CONN_FAILED);
        } else {
            connectUp(uapi);
            // A down ended by its limit makes disconnect return false, yet the status still
            // becomes DISCONNECTED.
            EXPECT_FALSE(connector().disconnect());
            EXPECT_EQ(connector().status(), S::DISCONNECTED);
        }
        EXPECT_EQ(m_recorder.statuses(), c.statuses);
        EXPECT_EQ(record(), lines(c.runs));
        EXPECT_TRUE(groupEnds(waitingPid(c.verb)));

        // Undoes this case's setup: releases the hold, restores the default limits and clears the
        // record, waiting file, name file and recorder, since the same connector serves the next
        // case.
        release((verb + "-hold").c_str());
        connector().m_upLimitMs = WireguardConnector::kWgQuickLimitMs;
        connector().m_downLimitMs = WireguardConnector::kWgQuickLimitMs;
        unlink(m_tools.file("record").c_str());
        unlink(m_tools.file((verb + "-waiting").c_str()).c_str());
        unlink(namePath().c_str());
        m_recorder.clear();
    }
}

// A failed post-connection step disconnects from inside the CONNECTED
// notification, on connect's own thread.
TEST_F(WireguardConnectorTest, DisconnectFromInsideConnectedAnnouncement)
{
    // Disconnects from inside the CONNECTED announcement, on connect's own thread, before connect
    // has returned.
    struct Reentrant : TypedObserver<ConnectorEvent> {
        WireguardConnector* connector = nullptr;
        void onEvent(Subject*, const ConnectorEvent& event) override
        {
            if (event.kind == ConnectorEvent::EVENT_STATUS && event.status == S::CONNECTED)
                connector->disconnect();
        }
    } reentrant;
    reentrant.connector = &connector();
    connector().subscribe(&reentrant);
    std::unique_ptr<FakeUapi> uapi(
        new FakeUapi(socketPath(), [](int n) { return counts(100ull * (n + 1), 20ull * (n + 1)); }));
    showName();
    // connect still returns true after the reentrant disconnect.
    EXPECT_TRUE(connector().connect(&m_params));
    connector().unsubscribe(&reentrant);
    EXPECT_EQ(m_recorder.statuses(),
              Statuses({S::CONNECT_STARTED, S::CONNECTING, S::CONNECTED, S::REMOVING_ADAPTER, S::DISCONNECTED}));
    EXPECT_EQ(connector().status(), S::DISCONNECTED);
    // No worker was started for the ended attempt.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Zero socket requests shows the monitor never started.
    EXPECT_EQ(uapi->requests(), 0);
}

// The teardown made from inside the CONNECTED announcement ends that attempt;
// a connect that begins before the announcement returns opens the next one,
// which the first call must leave alone: no workers are started for it.
TEST_F(WireguardConnectorTest, WorkersStartOnlyForTheAttemptConnectOpened)
{
    std::atomic<bool> registering{false};
    std::atomic<bool> go{false};
    std::thread next;
    bool nextConnected = true;
    // Its function runs at most once: it is moved out and cleared before the call, so the later
    // CONNECTED announcements find it empty.
    struct Overtaker : TypedObserver<ConnectorEvent> {
        std::function<void()> onConnected;
        void onEvent(Subject*, const ConnectorEvent& event) override
        {
            if (event.kind == ConnectorEvent::EVENT_STATUS && event.status == S::CONNECTED && onConnected) {
                auto once = std::move(onConnected);
                onConnected = nullptr;
                once();
            }
        }
    } overtaker;
    WireguardConnector& c = connector();
    // Inside the first attempt's CONNECTED announcement: tears it down, then starts the next
    // connect on its own thread and waits until that one blocks in registration.
    overtaker.onConnected = [&] {
        c.disconnect();
        m_registrationHook = [&] {
            registering = true;
            waitUntil([&] { return go.load(); });
        };
        next = std::thread([&] { nextConnected = c.connect(&m_params); });
        ASSERT_TRUE(waitUntil([&] { return registering.load(); }));
    };
    c.subscribe(&overtaker);
    std::unique_ptr<FakeUapi> uapi(
        new FakeUapi(socketPath(), [](int n) { return counts(100ull * (n + 1), 20ull * (n + 1)); }));
    showName();
    EXPECT_TRUE(c.connect(&m_params));
    // The next attempt is still registering.
    EXPECT_FALSE(c.workersRunning());
    // Set before go, so the blocked registration fails with 401 once released and the next attempt
    // ends without running wg-quick.
    m_registrationCode = 401;
    go = true;
    next.join();
    c.unsubscribe(&overtaker);
    EXPECT_FALSE(nextConnected);
    EXPECT_EQ(c.status(), S::CONN_FAILED);
    EXPECT_FALSE(c.workersRunning());
    // Only the first attempt ran wg-quick.
    EXPECT_EQ(record(), lines({"up", "up-end", "down", "down-end"}));
    // The connector is free for the next request.
    m_registrationCode = 0;
    m_registrationHook = nullptr;
    // With no hook and code 0, a plain connect succeeds, showing the failed attempt left nothing
    // held.
    EXPECT_TRUE(c.connect(&m_params));
    EXPECT_EQ(c.status(), S::CONNECTED);
    c.disconnect();
}

// A second connect while this connector's tunnel is up is refused; the tunnel
// and its status CONNECTED stay, by which a DISCONNECT still finds it.
TEST_F(WireguardConnectorTest, ConnectWhileUpLeavesTheTunnelAndItsStatus)
{
    std::unique_ptr<FakeUapi> uapi;
    connectUp(uapi);
    int registrations = m_registrations.load();
    size_t runs = record().size();
    // Cleared so the refused connect's statuses, if any, would be all the recorder holds.
    m_recorder.clear();
    // Refused outright: no status, no registration, no wg-quick run.
    EXPECT_FALSE(connector().connect(&m_params));
    EXPECT_EQ(connector().status(), S::CONNECTED);
    EXPECT_TRUE(m_recorder.statuses().empty());
    EXPECT_EQ(m_registrations.load(), registrations);
    EXPECT_EQ(record().size(), runs);
    EXPECT_TRUE(connector().disconnect());
    EXPECT_FALSE(exists(namePath()));
}

// "still starting" comes first, and only while the status is CONNECT_STARTED
// or CONNECTING.
TEST_F(WireguardConnectorTest, StillStartingIsLoggedFirstAndOnlyWhileStarting)
{
    // Captures the log so the messages' presence and order can be checked.
    startLog();
    const char* const kStarting = "WireguardConnector: Trying to disconnect a connection that is still starting";
    const char* const kDisconnecting = "WireguardConnector: disconnecting with the Wireguard protocol";
    const struct {
        const char* what;
        S::ConnectionStatus status; // the status the disconnect finds
        bool starting;
    } cases[] = {
        {"registering", S::CONNECT_STARTED, true},
        {"waiting for the name", S::ADD_ROUTES, false},
        {"up", S::CONNECTED, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Logged first, so the search below starts at this case's part of the shared log.
        std::string marker = std::string("WireguardConnectorTest: disconnect while ") + c.what;
        info(__FILE__, __FUNCTION__, __LINE__, "%s", marker.c_str());
        std::atomic<bool> go{false};
        std::thread connecting;
        std::unique_ptr<FakeUapi> uapi;
        if (c.status == S::CONNECTED) {
            connectUp(uapi);
        } else {
            if (c.status == S::CONNECT_STARTED)
                m_registrationHook = [&] { waitUntil([&] { return go.load(); }); };
            else
                m_sleepScalePercent = 50; // the wait (15 s) must outlast the disconnect
            WireguardConnector& wg = connector();
            connecting = std::thread([&] { wg.connect(&m_params); });
            // Waits until the attempt has reached the status this case needs the disconnect to
            // find.
            ASSERT_TRUE(waitUntil([&] { return connector().status() == c.status; }));
        }
        std::thread disconnecting([&] { connector().disconnect(); });
        ASSERT_TRUE(waitUntil([&] { return connector().cancelled(); }));
        // Releases a blocked registration only after the disconnect has cancelled the attempt.
        go = true;
        disconnecting.join();
        if (connecting.joinable())
            connecting.join();
        m_registrationHook = nullptr;
        m_sleepScalePercent = 0;

        std::string log = logText();
        // If the marker is missing, min turns npos into the log's size and the search covers an
        // empty string.
        log = log.substr(std::min(log.find(marker), log.size()));
        size_t disconnectingAt = log.find(kDisconnecting);
        size_t startingAt = log.find(kStarting);
        ASSERT_NE(disconnectingAt, std::string::npos) << log;
        if (c.starting) {
            ASSERT_NE(startingAt, std::string::npos) << log;
            EXPECT_LT(startingAt, disconnectingAt) << log;
        } else {
            EXPECT_EQ(startingAt, std::string::npos) << log;
        }
        m_recorder.clear();
    }
}

// At the daemon's end an attempt under way is cancelled (a hung up ended at
// once) and ends with nothing up; no later connect starts anything.
TEST_F(WireguardConnectorTest, ShutDownCancelsTheAttemptAndRefusesLaterOnes)
{
    const struct {
        const char* what;
        Statuses statuses;
        std::vector<const char*> runs;
    } cases[] = {
        {"registering", {S::CONNECT_STARTED, S::REMOVING_ADAPTER, S::DISCONNECTED}, {}},
        {"in a hung up",
         {S::CONNECT_STARTED, S::CONNECTING, S::REMOVING_ADAPTER, S::DISCONNECTED},
         {"up", "down", "down-end"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<bool> registering{false};
        std::atomic<bool> go{false};
        // A case with wg-quick runs holds the up; one without blocks registration instead.
        bool up = c.runs.size() > 0;
        showName();
        if (up)
            control("up-hold", "");
        else
            m_registrationHook = [&] {
                registering = true;
                waitUntil([&] { return go.load(); });
            };
        WireguardConnector& wg = connector();
        std::atomic<bool> returned{false};
        bool connected = false;
        std::thread connecting([&] {
            connected = wg.connect(&m_params);
            returned = true;
        });
        ASSERT_TRUE(up ? waitForFile("up-waiting") : waitUntil([&] { return registering.load(); }));
        // Called while connect is blocked on the other thread.
        wg.shutDown();
        // Releases the registration hook; harmless in the held-up case.
        go = true;
        // Measured while up-hold is still in place, so returning proves the held up was ended
        // rather than finished.
        bool ended = waitUntil([&] { return returned.load(); });
        release("up-hold");
        connecting.join();
        ASSERT_TRUE(ended);
        EXPECT_TRUE(connected);
        EXPECT_EQ(m_recorder.statuses(), c.statuses);
        std::vector<std::string> runs = lines(c.runs);
        EXPECT_EQ(record(), runs);
        EXPECT_FALSE(exists(namePath()));

        int registrations = m_registrations.load();
        m_registrationHook = nullptr;
        // After shutDown this connector refuses every connect, without registering or running
        // wg-quick.
        EXPECT_FALSE(wg.connect(&m_params));
        EXPECT_EQ(wg.status(), S::CONN_FAILED);
        EXPECT_EQ(m_registrations.load(), registrations);
        EXPECT_EQ(record(), runs);

        // The shut-down connector cannot serve the next case, so it is dropped and connector()
        // builds a new one.
        m_connector->unsubscribe(&m_recorder);
        m_connector.reset();
        m_recorder.clear();
        unlink(m_tools.file("record").c_str());
    }
}

TEST_F(WireguardConnectorTest, TeardownWithoutParametersRunsNothing)
{
    // With no parameters there is nothing to run: disconnect returns false but still announces
    // REMOVING_ADAPTER and DISCONNECTED.
    EXPECT_FALSE(connector().disconnect());
    EXPECT_EQ(m_recorder.statuses(), Statuses({S::REMOVING_ADAPTER, S::DISCONNECTED}));
    EXPECT_FALSE(ran());
}

TEST_F(WireguardConnectorTest, SupersededTeardownLeavesTheCurrentAttemptAlone)
{
    std::unique_ptr<FakeUapi> uapi;
    connectUp(uapi);
    // The attempt number of the first connection; a new connect gives a different one.
    unsigned int first = connector().attempt();
    connector().disconnect();
    ASSERT_TRUE(connector().connect(&m_params));
    m_recorder.clear();
    size_t runs = record().size();
    // A monitor teardown carrying the first attempt's number is ignored: false, no cancel, no
    // runs, no statuses, and the current connection stays up.
    EXPECT_FALSE(connector().disconnect(WireguardConnector::dsMonitor, m_adapter.c_str(), true, first));
    EXPECT_EQ(connector().status(), S::CONNECTED);
    EXPECT_FALSE(connector().cancelled());
    EXPECT_EQ(record().size(), runs);
    EXPECT_TRUE(m_recorder.statuses().empty());
    connector().disconnect();
}

TEST_F(WireguardConnectorTest, DestructorTakesALiveTunnelDown)
{
    std::unique_ptr<FakeUapi> uapi;
    connectUp(uapi);
    m_connector->unsubscribe(&m_recorder);
    // Destroying the connector while the tunnel is up runs wg-quick down and removes the name
    // file.
    m_connector.reset();
    EXPECT_EQ(record().back(), line("down-end"));
    EXPECT_FALSE(exists(namePath()));
}

// ---------------------------------------------------------------- monitor

TEST_F(WireguardConnectorTest, TunnelThatNeverReceivesIsTornDownAndKeysGo)
{
    showName();
    // Received stays 0 while sent is fixed at 148 on every read, so the monitor sees a tunnel that
    // never receives.
    FakeUapi uapi(socketPath(), [](int) { return counts(0, 148); });
    ASSERT_TRUE(connector().connect(&m_params));
    ASSERT_TRUE(m_recorder.waitForStatus(S::ABNORMALLY_DISCONNECTED));
    // The teardown removes both the private key folder and the configuration file.
    ASSERT_TRUE(waitUntil(
        [&] { return !exists(supportFolder() + "/wireguard/private") && !exists(configPath()); }));
    EXPECT_EQ(m_recorder.statuses(), Statuses({S::CONNECT_STARTED, S::CONNECTING, S::CONNECTED, S::REMOVING_ADAPTER,
                                               S::ABNORMALLY_DISCONNECTED}));
    // Ten failed reads of the monitor (the counter reads too).
    EXPECT_GE(uapi.requests(), 10);
    EXPECT_EQ(record().back(), line("down-end"));
}

TEST_F(WireguardConnectorTest, NameFileGoneIsTornDownAtTheNextCheck)
{
    std::unique_ptr<FakeUapi> uapi;
    connectUp(uapi);
    // Waits until the watch loop has run once, so the removal is found by a watch check and not by
    // the earlier connectivity check.
    ASSERT_TRUE(waitUntil([&] { return m_watchChecks.load() >= 1; }));
    unlink(namePath().c_str());
    ASSERT_TRUE(m_recorder.waitForStatus(S::ABNORMALLY_DISCONNECTED));
    EXPECT_EQ(finals(), 1);
    EXPECT_EQ(record().back(), line("down-end"));
    // This teardown keeps the keys.
    EXPECT_TRUE(exists(supportFolder() + "/wireguard/private"));
}

TEST_F(WireguardConnectorTest, InternetProbes)
{
    const struct {
        const char* what;
        int failures; // probes that fail before one succeeds
        bool tornDown;
    } cases[] = {{"six failed probes", 6, false}, {"seven failed probes", 7, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m_aliveProbes = 0;
        int failures = c.failures;
        // Probe n succeeds once n reaches failures: with 6 probes 0–5 fail and probe 6 succeeds;
        // with 7 probes 0–6 all fail and the tunnel is torn down.
        m_alive = [failures](int n) { return n >= failures; };
        std::unique_ptr<FakeUapi> uapi;
        m_internetAndDNS = true;
        connectUp(uapi);
        // Makes the watch loop's checks fail, so it falls back to the probes.
        m_internetAndDNS = false;
        // Surviving cases wait for two probes past the failures, proving the connection stays
        // after a success; torn-down cases wait for the seventh probe.
        ASSERT_TRUE(waitUntil([&] { return m_aliveProbes.load() >= failures + (c.tornDown ? 0 : 2); }));
        if (c.tornDown) {
            ASSERT_TRUE(m_recorder.waitForStatus(S::ABNORMALLY_DISCONNECTED));
            // Exactly seven: no probe runs after the teardown.
            EXPECT_EQ(m_aliveProbes.load(), 7);
        } else {
            EXPECT_EQ(connector().status(), S::CONNECTED);
            connector().disconnect();
        }
        EXPECT_EQ(finals(), 1);
        m_recorder.clear();
        uapi.reset();
    }
}

// A command's disconnect while the monitor tears down: one teardown, one
// final state, and the command returns once the tunnel is down.
TEST_F(WireguardConnectorTest, CommandAndMonitorTeardownTogether)
{
    std::unique_ptr<FakeUapi> uapi;
    connectUp(uapi);
    ASSERT_TRUE(waitUntil([&] { return m_watchChecks.load() >= 1; }));
    // Holds the monitor's down so the command's disconnect arrives while that teardown is under
    // way.
    control("down-hold", "");
    unlink(namePath().c_str());
    ASSERT_TRUE(waitForFile("down-waiting"));
    std::atomic<bool> returned{false};
    std::thread command([&] {
        connector().disconnect();
        returned = true;
    });
    // During this pause the held down keeps the command's disconnect from returning.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(returned.load());
    release("down-hold");
    command.join();
    EXPECT_EQ(finals(), 1);
    // The final state is the monitor's, and only one down ran.
    EXPECT_EQ(m_recorder.statuses().back(), S::ABNORMALLY_DISCONNECTED);
    int downs = 0;
    for (const std::string& l : record())
        downs += l == line("down");
    EXPECT_EQ(downs, 1);
}

// The monitor brings a missing tunnel up again; a teardown meanwhile ends
// that run at once before its own wg-quick down.
TEST_F(WireguardConnectorTest, TeardownEndsTheMonitorsUp)
{
    showName();
    // Received rises on each read while sent stays 1, so only the name file decides whether the
    // tunnel counts as missing.
    FakeUapi uapi(socketPath(), [](int n) { return counts(100ull * (n + 1), 1); });
    NameHider hider(this);
    connector().subscribe(&hider);
    ASSERT_TRUE(connector().connect(&m_params));
    connector().unsubscribe(&hider);
    ASSERT_TRUE(waitForFile("up-waiting"));
    pid_t up = waitingPid("up");
    std::atomic<bool> disconnected{false};
    std::thread disconnecting([&] {
        connector().disconnect();
        disconnected = true;
    });
    bool ended = waitUntil([&] { return disconnected.load(); });
    release("up-hold");
    disconnecting.join();
    ASSERT_TRUE(ended);
    std::vector<std::string> runs = record();
    // Five runs: connect's up and up-end, the monitor's held up, then down and down-end; the
    // monitor's up has no up-end as it was ended.
    ASSERT_EQ(runs.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(runs.begin() + 2, runs.end()), lines({"up", "down", "down-end"}));
    EXPECT_TRUE(groupEnds(up));
    EXPECT_EQ(finals(), 1);
    EXPECT_EQ(connector().status(), S::DISCONNECTED);
}

// The monitor's own ups keep the time limit: a tunnel that never comes back
// ends after its passes, as one whose ups fail would.
TEST_F(WireguardConnectorTest, TheMonitorsUpsKeepTheTimeLimit)
{
    showName();
    FakeUapi uapi(socketPath(), [](int n) { return counts(100ull * (n + 1), 1); });
    // The monitor's ups get a 300 ms limit, so each blocked up ends at the limit.
    NameHider hider(this, 300);
    connector().subscribe(&hider);
    ASSERT_TRUE(connector().connect(&m_params));
    connector().unsubscribe(&hider);
    ASSERT_TRUE(m_recorder.waitForStatus(S::ABNORMALLY_DISCONNECTED));
    int ups = 0;
    int upEnds = 0;
    for (const std::string& l : record()) {
        ups += l == line("up");
        upEnds += l == line("up-end");
    }
    // connect's own up, then one per pass of the check, each ended.
    EXPECT_GE(ups, 2);
    EXPECT_LE(ups, 18);
    EXPECT_EQ(upEnds, 1);
    EXPECT_EQ(finals(), 1);
}

// ---------------------------------------------------------------- folder

TEST_F(WireguardConnectorTest, FolderIsWipedOnlyWhileIdle)
{
    std::unique_ptr<FakeUapi> uapi;
    connectUp(uapi);
    // Refused while connected: returns false and leaves the configuration file.
    EXPECT_FALSE(connector().wipeConfigFolderWhileIdle());
    EXPECT_TRUE(exists(configPath()));
    connector().disconnect();
    // Once disconnected the folder is wiped and the call returns true.
    EXPECT_TRUE(connector().wipeConfigFolderWhileIdle());
    EXPECT_FALSE(exists(configPath()));
}

} // namespace
