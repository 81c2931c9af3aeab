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
#include "platform/platformenv.h"
#include "protocol/wireguardconnector.h"
#include "tests/eventrecorder.h"
#include "tests/testsupport.h"
#include "tests/wireguardsupport.h"
#include "util/filesystem.h"
#include "util/process.h"

namespace {

const bool g_sandbox = installSandboxRoot();

using S = CoreEnumTypes;
using Statuses = std::vector<CoreEnumTypes::ConnectionStatus>;

const char* const kRunFolder = "/var/run/wireguard";
const char* const kServerKey = "YWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXphYmNkZWY=";
const char* const kGoodReply = "{\"server_public_key\":\"YWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXphYmNkZWY=\","
                               "\"ip_address\":\"10.64.0.2\",\"dns_address\":\"10.64.0.1\",\"server_port\":51820}";

bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

int modeOf(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// A connector wired to the stand-ins, and what it did.
class WireguardConnectorTest : public ::testing::Test {
public:
    void SetUp() override
    {
        m_number = uniqueWireguardNumber();
        m_adapter = "wg3" + m_number;
        m_params = params();
        mkdir(kRunFolder, 0755);
        m_replyText = kGoodReply;
        WireguardConnector::wipeConfigFolder();
    }
    void TearDown() override
    {
        if (m_connector)
            m_connector->unsubscribe(&m_recorder);
        m_connector.reset();
        unlink(namePath().c_str());
        unlink(socketPath().c_str());
    }

    WireguardConnector& connector()
    {
        if (!m_connector) {
            WireguardConnector::Services services;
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
            services.sleepMs = [this](int ms) {
                std::this_thread::sleep_for(std::chrono::microseconds(std::max(1000, ms * m_sleepScalePercent * 10)));
            };
            services.internetAndDNSAvailable = [this] {
                m_watchChecks.fetch_add(1);
                return m_internetAndDNS.load();
            };
            services.internetAlive = [this] {
                int n = m_aliveProbes.fetch_add(1);
                return m_alive ? m_alive(n) : true;
            };
            m_connector.reset(new WireguardConnector(services));
            m_connector->subscribe(&m_recorder);
        }
        return *m_connector;
    }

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

    void showName() { m_tools.control("show-name"); }
    void control(const char* name, const std::string& text) { m_tools.control(name, text); }
    void release(const char* name) { m_tools.release(name); }
    bool waitForFile(const char* name) { return m_tools.waitFor(name); }
    std::vector<std::string> record() const { return m_tools.record(); }
    bool ran() const { return m_tools.ran(); }
    std::string configPath() const { return supportFolder() + "/wireguard/" + m_adapter + ".conf"; }
    std::string supportFolder() const { return PlatformEnv::resolve("/Library/Application Support/Velmora"); }
    std::string namePath() const { return std::string(kRunFolder) + "/" + m_adapter + ".name"; }
    std::string socketPath() const { return std::string(kRunFolder) + "/" + m_adapter + ".sock"; }
    std::string line(const char* verb) const { return std::string(verb) + " " + configPath(); }

    // A connection that is up, its monitor past the connectivity check.
    void connectUp(std::unique_ptr<FakeUapi>& uapi)
    {
        showName();
        uapi.reset(new FakeUapi(socketPath(), [](int n) { return counts(100ull * (n + 1), 20ull * (n + 1)); }));
        ASSERT_TRUE(connector().connect(&m_params));
        ASSERT_EQ(connector().status(), S::CONNECTED);
    }

    int finals()
    {
        int count = 0;
        for (S::ConnectionStatus status : m_recorder.statuses()) {
            if (S::isDisconnected(status))
                ++count;
        }
        return count;
    }

    StandInWgQuick m_tools;
    std::string m_number;
    std::string m_adapter;
    CommandParameters m_params;
    EventRecorder m_recorder;
    std::unique_ptr<WireguardConnector> m_connector;

    std::atomic<int> m_registrations{0};
    int m_registrationCode = 0;
    std::string m_replyText;
    std::function<void()> m_registrationHook;
    std::string m_lastUser, m_lastKey, m_lastServer;
    int m_sleepScalePercent = 0; // 0: every sleep takes a millisecond
    std::atomic<bool> m_internetAndDNS{true};
    // Checks of the monitor's watch loop, which begins after its connectivity check.
    std::atomic<int> m_watchChecks{0};
    std::atomic<int> m_aliveProbes{0};
    std::function<bool(int)> m_alive;
};

// ---------------------------------------------------------------- values

TEST(WireguardConnectorValues, ServerNames)
{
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
    EXPECT_FALSE(WireguardConnector::isValidServerName(std::string(254, 'a').c_str()));
}

TEST(WireguardConnectorValues, Ports)
{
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
    m_registrationCode = 401;
    EXPECT_FALSE(connector().connect(&m_params));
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
    m_registrationHook = [this] { m_registrationCode = m_registrations.load() == 1 ? 500 : 0; };
    control("up-exit", "1");
    EXPECT_FALSE(connector().connect(&m_params));
    EXPECT_EQ(m_registrations.load(), 2);
    EXPECT_EQ(record(), std::vector<std::string>({line("up"), line("up-end"), line("down"), line("down-end")}));
}

// ---------------------------------------------------------------- wg-quick

TEST_F(WireguardConnectorTest, UpAndDownWithTheNameFile)
{
    std::unique_ptr<FakeUapi> uapi;
    connectUp(uapi);
    EXPECT_EQ(m_recorder.statuses(), Statuses({S::CONNECT_STARTED, S::CONNECTING, S::CONNECTED}));
    EXPECT_EQ(record(), std::vector<std::string>({line("up"), line("up-end")}));
    std::string upLog = PlatformEnv::resolve("/Library/Logs/Velmora/wireguard-up.log");
    EXPECT_EQ(readWholeFile(upLog), "stand-in wg-quick up\n");
    EXPECT_EQ(modeOf(upLog), 0600);
    EXPECT_EQ(modeOf(configPath()), 0600);
    EXPECT_TRUE(m_recorder.waitForStatus(S::CONNECTED));

    EXPECT_TRUE(connector().disconnect());
    EXPECT_EQ(m_recorder.statuses(),
              Statuses({S::CONNECT_STARTED, S::CONNECTING, S::CONNECTED, S::REMOVING_ADAPTER, S::DISCONNECTED}));
    EXPECT_EQ(record(), std::vector<std::string>({line("up"), line("up-end"), line("down"), line("down-end")}));
    EXPECT_FALSE(exists(namePath()));
    EXPECT_EQ(modeOf(PlatformEnv::resolve("/Library/Logs/Velmora/wireguard-down.log")), 0600);
    // The workers were waited for: nothing follows the final state.
    size_t count = m_recorder.events().size();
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
    const std::string recordPath = supportFolder() + "/wireguard/" + m_adapter + ".tools";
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
    EXPECT_EQ(0u, st.st_uid);
    release("up-hold");
    connecting.join();
    ASSERT_EQ(connector().status(), S::CONNECTED);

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
    ASSERT_TRUE(waitUntil([&] {
        int n = 0;
        for (const RecordedEvent& e : m_recorder.events())
            n += e.kind == ConnectorEvent::EVENT_BYTECOUNT;
        return n >= 3;
    }));
    connector().disconnect();
    long long previousReceived = 0, previousSent = 0;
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
    EXPECT_EQ(m_recorder.statuses(), Statuses({S::CONNECT_STARTED, S::CONNECTING}));
    EXPECT_EQ(record(), std::vector<std::string>({line("up"), line("up-end"), line("down"), line("down-end")}));
}

TEST_F(WireguardConnectorTest, NameFileThatNeverAppearsEndsTheWait)
{
    EXPECT_FALSE(connector().connect(&m_params));
    EXPECT_EQ(connector().status(), S::CONN_FAILED);
    EXPECT_EQ(m_recorder.statuses(),
              Statuses({S::CONNECT_STARTED, S::CONNECTING, S::GET_CONFIG, S::ASSIGN_IP, S::ADD_ROUTES}));
    EXPECT_EQ(record(), std::vector<std::string>({line("up"), line("up-end"), line("down"), line("down-end")}));
}

// A tools folder that others could have written to is not run from.
TEST_F(WireguardConnectorTest, UntrustedToolsFolderIsNotRun)
{
    chmod(m_tools.folder().c_str(), 0777);
    EXPECT_FALSE(connector().connect(&m_params));
    chmod(m_tools.folder().c_str(), 0700);
    EXPECT_EQ(connector().status(), S::CONN_FAILED);
    EXPECT_FALSE(ran());
}

// The tools path goes to exec as it is: quotes and $(...) in it run nothing.
TEST_F(WireguardConnectorTest, ToolsPathIsNotReadByAShell)
{
    std::string odd = m_tools.file("it's $(touch pwned)");
    ASSERT_EQ(mkdir(odd.c_str(), 0700), 0);
    ASSERT_TRUE(writeWholeFile(odd + "/wg-quick", kFakeWgQuick, 0755));
    chmod((odd + "/wg-quick").c_str(), 0755);
    writeWholeFile(odd + "/up-exit", "1");
    m_params.setConnToolsBinPath(odd.c_str());
    EXPECT_FALSE(connector().connect(&m_params));
    EXPECT_TRUE(exists(odd + "/record"));
    EXPECT_FALSE(exists("pwned"));
    EXPECT_FALSE(exists(m_tools.file("pwned")));
}

// ---------------------------------------------------------------- cancel

TEST_F(WireguardConnectorTest, DisconnectDuringRegistrationEndsWithNoTunnel)
{
    std::atomic<bool> entered{false};
    std::atomic<bool> go{false};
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
    ASSERT_TRUE(waitUntil([&] { return connector().cancelled(); }));
    // The disconnect waits for the attempt it cancelled.
    EXPECT_FALSE(disconnected.load());
    go = true;
    connecting.join();
    disconnecting.join();
    EXPECT_TRUE(connected);
    EXPECT_EQ(connector().status(), S::DISCONNECTED);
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
    ASSERT_TRUE(m_recorder.waitForStatus(S::GET_CONFIG));
    EXPECT_TRUE(connector().disconnect());
    connecting.join();
    EXPECT_TRUE(connected);
    Statuses statuses = m_recorder.statuses();
    ASSERT_GE(statuses.size(), 3u);
    EXPECT_EQ(Statuses(statuses.end() - 2, statuses.end()), Statuses({S::REMOVING_ADAPTER, S::DISCONNECTED}));
    EXPECT_EQ(finals(), 1);
    EXPECT_EQ(record(), std::vector<std::string>({line("up"), line("up-end"), line("down"), line("down-end")}));
}

// A cancel that lands while wg-quick up runs: the tunnel it brings up goes.
TEST_F(WireguardConnectorTest, DisconnectDuringUpTakesTheNewTunnelDown)
{
    showName();
    control("up-hold", "");
    bool connected = false;
    WireguardConnector& c = connector();
    std::thread connecting([&] { connected = c.connect(&m_params); });
    ASSERT_TRUE(waitForFile("up-waiting"));
    std::thread disconnecting([&] { c.disconnect(); });
    ASSERT_TRUE(waitUntil([&] { return c.cancelled(); }));
    release("up-hold");
    connecting.join();
    disconnecting.join();
    EXPECT_TRUE(connected);
    EXPECT_EQ(connector().status(), S::DISCONNECTED);
    EXPECT_EQ(finals(), 1);
    EXPECT_FALSE(m_recorder.hasStatus(S::CONNECTED));
    EXPECT_EQ(record(), std::vector<std::string>({line("up"), line("up-end"), line("down"), line("down-end")}));
    EXPECT_FALSE(exists(namePath()));
}

// A failed post-connection step disconnects from inside the CONNECTED
// notification, on connect's own thread.
TEST_F(WireguardConnectorTest, DisconnectFromInsideConnectedAnnouncement)
{
    struct Reentrant : Observer {
        WireguardConnector* connector = nullptr;
        void update(Subject*, void* data) override
        {
            auto* event = static_cast<ConnectorEvent*>(data);
            if (event->kind == ConnectorEvent::EVENT_STATUS && event->status == S::CONNECTED)
                connector->disconnect();
        }
    } reentrant;
    reentrant.connector = &connector();
    connector().subscribe(&reentrant);
    std::unique_ptr<FakeUapi> uapi(
        new FakeUapi(socketPath(), [](int n) { return counts(100ull * (n + 1), 20ull * (n + 1)); }));
    showName();
    EXPECT_TRUE(connector().connect(&m_params));
    connector().unsubscribe(&reentrant);
    EXPECT_EQ(m_recorder.statuses(),
              Statuses({S::CONNECT_STARTED, S::CONNECTING, S::CONNECTED, S::REMOVING_ADAPTER, S::DISCONNECTED}));
    EXPECT_EQ(connector().status(), S::DISCONNECTED);
    // No worker was started for the ended attempt.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(uapi->requests(), 0);
}

TEST_F(WireguardConnectorTest, TeardownWithoutParametersRunsNothing)
{
    EXPECT_FALSE(connector().disconnect());
    EXPECT_EQ(m_recorder.statuses(), Statuses({S::REMOVING_ADAPTER, S::DISCONNECTED}));
    EXPECT_FALSE(ran());
}

TEST_F(WireguardConnectorTest, SupersededTeardownLeavesTheCurrentAttemptAlone)
{
    std::unique_ptr<FakeUapi> uapi;
    connectUp(uapi);
    unsigned int first = connector().attempt();
    connector().disconnect();
    ASSERT_TRUE(connector().connect(&m_params));
    m_recorder.clear();
    size_t runs = record().size();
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
    m_connector.reset();
    EXPECT_EQ(record().back(), line("down-end"));
    EXPECT_FALSE(exists(namePath()));
}

// ---------------------------------------------------------------- monitor

TEST_F(WireguardConnectorTest, TunnelThatNeverReceivesIsTornDownAndKeysGo)
{
    showName();
    FakeUapi uapi(socketPath(), [](int) { return counts(0, 148); });
    ASSERT_TRUE(connector().connect(&m_params));
    ASSERT_TRUE(m_recorder.waitForStatus(S::ABNORMALLY_DISCONNECTED));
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
        m_alive = [failures](int n) { return n >= failures; };
        std::unique_ptr<FakeUapi> uapi;
        m_internetAndDNS = true;
        connectUp(uapi);
        m_internetAndDNS = false;
        ASSERT_TRUE(waitUntil([&] { return m_aliveProbes.load() >= failures + (c.tornDown ? 0 : 2); }));
        if (c.tornDown) {
            ASSERT_TRUE(m_recorder.waitForStatus(S::ABNORMALLY_DISCONNECTED));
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
    control("down-hold", "");
    unlink(namePath().c_str());
    ASSERT_TRUE(waitForFile("down-waiting"));
    std::atomic<bool> returned{false};
    std::thread command([&] {
        connector().disconnect();
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(returned.load());
    release("down-hold");
    command.join();
    EXPECT_EQ(finals(), 1);
    EXPECT_EQ(m_recorder.statuses().back(), S::ABNORMALLY_DISCONNECTED);
    int downs = 0;
    for (const std::string& l : record())
        downs += l == line("down");
    EXPECT_EQ(downs, 1);
}

// The monitor brings a missing tunnel up again; a teardown meanwhile waits
// for that run before its own wg-quick down.
TEST_F(WireguardConnectorTest, TeardownWaitsForTheMonitorsUp)
{
    showName();
    FakeUapi uapi(socketPath(), [](int n) { return counts(100ull * (n + 1), 1); });
    // Once connect has seen the name, it goes, and the next up is held.
    struct Hider : Observer {
        WireguardConnectorTest* test;
        void update(Subject*, void* data) override
        {
            auto* event = static_cast<ConnectorEvent*>(data);
            if (event->kind == ConnectorEvent::EVENT_STATUS && event->status == S::CONNECTED) {
                unlink(test->namePath().c_str());
                test->control("up-hold", "");
            }
        }
    } hider;
    hider.test = this;
    connector().subscribe(&hider);
    ASSERT_TRUE(connector().connect(&m_params));
    connector().unsubscribe(&hider);
    ASSERT_TRUE(waitForFile("up-waiting"));
    std::thread disconnecting([&] { connector().disconnect(); });
    ASSERT_TRUE(waitUntil([&] { return connector().cancelled(); }));
    release("up-hold");
    disconnecting.join();
    std::vector<std::string> lines = record();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end()),
              std::vector<std::string>({line("up"), line("up-end"), line("down"), line("down-end")}));
    EXPECT_EQ(finals(), 1);
    EXPECT_EQ(connector().status(), S::DISCONNECTED);
}

// ---------------------------------------------------------------- folder

TEST_F(WireguardConnectorTest, FolderIsWipedOnlyWhileIdle)
{
    std::unique_ptr<FakeUapi> uapi;
    connectUp(uapi);
    EXPECT_FALSE(connector().wipeConfigFolderWhileIdle());
    EXPECT_TRUE(exists(configPath()));
    connector().disconnect();
    EXPECT_TRUE(connector().wipeConfigFolderWhileIdle());
    EXPECT_FALSE(exists(configPath()));
}

} // namespace
