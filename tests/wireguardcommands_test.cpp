// The connect, disconnect and folder-cleaning commands with the real WireGuard
// connector (driving the stand-in wg-quick) and a fake OpenVPN connector:
// disconnecting, switching between the two, the DNS repair after WireGuard.
#include "tests/commandfixture.h"

#include <thread>

#include "command/cleanwgconfigfoldercommand.h"
#include "command/connectcommand.h"
#include "command/disconnectcommand.h"
#include "core/reports.h"
#include "protocol/wireguardconnector.h"
#include "tests/recorders.h"
#include "tests/wireguardsupport.h"
#include "util/filesystem.h"

namespace {

using S = CoreEnumTypes;

const char* const kReply = "{\"server_public_key\":\"YWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXphYmNkZWY=\","
                           "\"ip_address\":\"10.64.0.2\",\"dns_address\":\"10.64.0.9\",\"server_port\":51820}";

// Fake connectors everywhere but WireGuard, which gets a real connector
// wired to the stand-ins; the fake goes back before the fakes go.
class WireguardBench {
public:
    // uniqueWireguardNumber gives each bench its own adapter name, wg3 followed by the number, and
    // its own host, vpn followed by the number at example.net.
    explicit WireguardBench(FakeConnectors& fakes) : m_fakes(fakes), m_number(uniqueWireguardNumber())
    {
        WireguardConnector::Services services;
        // registerPeer ignores its arguments, fills the reply from kReply and returns 0, so
        // registration never reaches a network.
        services.registerPeer = [](const char*, const char*, const char*, const char*, qjson::value& reply, bool) {
            reply.read(kReply);
            return 0;
        };
        // Each sleep lasts 1 ms, whatever the connector asks for.
        services.sleepMs = [](int) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
        // Both connectivity checks always report true.
        services.internetAndDNSAvailable = [] { return true; };
        services.internetAlive = [] { return true; };
        m_real.reset(new WireguardConnector(services));
        m_connector = m_real.get();
        // replace hands back the connector it displaces; it is kept in m_fake so the destructor
        // can put it back.
        m_fake = m_fakes.replace(S::WIREGUARD, m_connector);
        m_tools.control("show-name");
        // The socket sits at this adapter's path, and its counts grow with each query n: n = 0
        // gives 100 and 10, n = 1 gives 200 and 20.
        m_uapi.reset(new FakeUapi("/var/run/wireguard/" + adapter() + ".sock",
                                  [](int n) { return counts(100ull * (n + 1), 10ull * (n + 1)); }));
    }
    // The fake goes back into the table before the real connector is destroyed, so the table never
    // holds a pointer to a freed connector; the adapter's .name file is removed last.
    ~WireguardBench()
    {
        m_fakes.replace(S::WIREGUARD, m_fake);
        m_real.reset();
        m_uapi.reset();
        unlink(("/var/run/wireguard/" + adapter() + ".name").c_str());
    }

    // The tools' folder as bin path makes the connector run the StandInWgQuick tools, which record
    // each call.
    CommandParameters params(bool killSwitch = false) const
    {
        CommandParameters p = makeParams(S::WIREGUARD, ("vpn" + m_number + ".example.net").c_str(), killSwitch);
        p.setConnToolsBinPath(m_tools.folder().c_str());
        p.setAuthUsername("user");
        p.setAuthPasswd("secret");
        return p;
    }
    std::string adapter() const { return "wg3" + m_number; }
    // With number 7 and verb "up-end", this gives "up-end <support folder>/wireguard/wg37.conf".
    std::string line(const char* verb) const
    {
        return std::string(verb) + " " + g_sandbox.supportFolder() + "/wireguard/" + adapter() + ".conf";
    }
    // True only when the last recorded line is this adapter's "up-end"; an empty record counts as
    // neither up nor down.
    bool tunnelUp() const
    {
        std::vector<std::string> lines = m_tools.record();
        return !lines.empty() && lines.back() == line("up-end");
    }
    bool tunnelDown() const
    {
        std::vector<std::string> lines = m_tools.record();
        return !lines.empty() && lines.back() == line("down-end");
    }

    // Public so tests can call connect, disconnect and status on the connector directly.
    WireguardConnector* m_connector;
    StandInWgQuick m_tools;

private:
    FakeConnectors& m_fakes;
    std::unique_ptr<WireguardConnector> m_real;
    std::string m_number;
    VPNConnector* m_fake;
    std::unique_ptr<FakeUapi> m_uapi;
};

TEST(WireguardCommands, DisconnectTakesTheTunnelDownAndRepairsItsDNS)
{
    FakeConnectors fakes(FakeConnectors::DISPATCHER);
    WireguardBench bench(fakes);
    // The kill switch is on so the test can see the full filter applied while connected and gone
    // after the disconnect.
    CommandParameters params = bench.params(true);
    auto connect = startConnect(fakes.context(), params, Route::RECORDER_AND_DISPATCHER);
    ASSERT_TRUE(waitConnected(connect->events, fakes));
    fakes.setCurrentProtocol(S::WIREGUARD);
    EXPECT_TRUE(bench.tunnelUp());
    EXPECT_TRUE(FilterManager::instance()->isFilterApplied(FilterManager::FILTER_FULL_KILLSWITCH));

    // The tunnel's DNS server still set on the service: it is repaired.
    setWifiServers("10.64.0.9\n");
    saveWifiDNS("192.0.2.1");
    // Clearing the journal leaves only the disconnect's steps in it, which is what the failure
    // message prints.
    g_sandbox.clearJournal();
    DisconnectCommand disconnect(fakes.context());
    ThreadEnd disconnectEnd(disconnect);
    routeToRecord(disconnect);
    disconnect.execute();
    ASSERT_TRUE(waitFinished(disconnect));
    // The connect command ends only once the disconnect has taken its connection down.
    ASSERT_TRUE(waitFinished(connect->command));
    // The command's own CONNECT_STARTED, then the connector's.
    EXPECT_EQ(connect->events.statuses(),
              (Statuses{S::CONNECT_STARTED, S::CONNECT_STARTED, S::CONNECTING, S::ADDING_PROTECTION, S::CONNECTED,
                        S::REMOVING_ADAPTER, S::REMOVING_PROTECTION, S::DISCONNECTED}));
    EXPECT_TRUE(bench.tunnelDown());
    EXPECT_TRUE(dnsRepaired()) << g_sandbox.journal();
    EXPECT_EQ(fakes.recordStatus(), S::DISCONNECTED);
    EXPECT_TRUE(noFilterApplied());
    // Routing stops for both commands before they and the fakes are destroyed.
    stopRoutingToRecord(connect->command);
    stopRoutingToRecord(disconnect);
}

// Both ways: the old tunnel is down before the new one starts.
TEST(WireguardCommands, SwitchesBetweenWireguardAndOpenVPN)
{
    // Each order gets fresh fakes and a fresh bench.
    for (bool fromWireguard : {true, false}) {
        SCOPED_TRACE(fromWireguard ? "wireguard to openvpn" : "openvpn to wireguard");
        FakeConnectors fakes(FakeConnectors::DISPATCHER);
        WireguardBench bench(fakes);
        FakeConnector* openvpn = fakes[S::OPENVPN_UDP];
        // The OpenVPN fake reports CONNECTING and then CONNECTED when it is asked to connect.
        openvpn->setScript({S::CONNECTING, S::CONNECTED});
        CommandParameters wireguardParams = bench.params();
        CommandParameters openvpnParams = makeParams(S::OPENVPN_UDP, "ovpn.example");
        // References let one body run both orders.
        CommandParameters& first = fromWireguard ? wireguardParams : openvpnParams;
        CommandParameters& second = fromWireguard ? openvpnParams : wireguardParams;

        auto firstConnect = startConnect(fakes.context(), first, Route::RECORDER_AND_DISPATCHER);
        ASSERT_TRUE(waitConnected(firstConnect->events, fakes));
        fakes.setCurrentProtocol(first.vpnProto());

        auto secondConnect = startConnect(fakes.context(), second, Route::RECORDER_AND_DISPATCHER);
        // The first connection must have ended with DISCONNECTED once the second reports
        // CONNECTED.
        ASSERT_TRUE(secondConnect->events.waitForStatus(S::CONNECTED, kCommandWaitMs));
        ASSERT_TRUE(waitFinished(firstConnect->command));
        EXPECT_EQ(firstConnect->events.statuses().back(), S::DISCONNECTED);
        // From WireGuard, the tunnel's last record is "down-end" and OpenVPN was connected once;
        // the other way, OpenVPN was disconnected once and the tunnel is up.
        if (fromWireguard) {
            EXPECT_TRUE(bench.tunnelDown());
            EXPECT_EQ(openvpn->m_connectCalls, 1);
        } else {
            EXPECT_EQ(openvpn->m_disconnectCalls, 1);
            EXPECT_TRUE(bench.tunnelUp());
            EXPECT_EQ(bench.m_connector->status(), S::CONNECTED);
        }
        // The second connection ends too, before the bench goes.
        if (second.vpnProto() == S::WIREGUARD)
            bench.m_connector->disconnect();
        else
            openvpn->report(S::DISCONNECTED);
        ASSERT_TRUE(waitFinished(secondConnect->command));
        stopRoutingToRecord(firstConnect->command);
        stopRoutingToRecord(secondConnect->command);
    }
}

// The folder goes only while the connector has no attempt under way, even
// when the record does not show one yet.
TEST(WireguardCommands, CleaningTheFolderWaitsForNoAttempt)
{
    FakeConnectors fakes;
    WireguardBench bench(fakes);
    const std::string folder = g_sandbox.supportFolder() + "/wireguard";
    // Besides the adapter's .conf, the folder gets a private file, so the clean is seen to empty
    // the whole folder.
    FileSystem::MakePath(folder.c_str(), 0700);
    writeWholeFile(folder + "/private", "key\n");

    // Connected, but the record still says disconnected.
    CommandParameters params = bench.params();
    // Calling connect on the connector bypasses the command, so the record is not updated; the
    // adapter's .conf is then in the folder.
    ASSERT_TRUE(bench.m_connector->connect(&params));
    fakes.setRecord(S::DISCONNECTED, nullptr);
    CleanWGConfigFolderCommand busy(fakes.context());
    ReportRecorder<CleanWGReport> catcher;
    busy.subscribe(&catcher);
    busy.execute();
    ASSERT_TRUE(waitFinished(busy));
    // Exactly one report, with result false, and the .conf is still in place.
    ASSERT_EQ(catcher.reports().size(), 1u);
    EXPECT_FALSE(catcher.reports().back().result);
    EXPECT_TRUE(FileSystem::FileExists((folder + "/" + bench.adapter() + ".conf").c_str()));

    // After the disconnect, a second command reports to the same catcher: now two reports, the
    // last true, and both files gone.
    bench.m_connector->disconnect();
    CleanWGConfigFolderCommand idle(fakes.context());
    idle.subscribe(&catcher);
    idle.execute();
    ASSERT_TRUE(waitFinished(idle));
    ASSERT_EQ(catcher.reports().size(), 2u);
    EXPECT_TRUE(catcher.reports().back().result);
    EXPECT_FALSE(FileSystem::FileExists((folder + "/" + bench.adapter() + ".conf").c_str()));
    EXPECT_FALSE(FileSystem::FileExists((folder + "/private").c_str()));
}

} // namespace
