/*
 * Tests the status and parameter handling shared by every VPNConnector, through FakeConnector,
 * whose connect counts its calls and stores the parameters it is given, while an EventRecorder
 * subscribed for each test collects what is announced. updateAndNotifyVPNStatus stores a status
 * and announces it only when it differs from the one stored, setStatusSilently stores without
 * announcing, and resetParams supplies the server and protocol texts that status events carry. The
 * later tests make the same calls from several threads at once, checking that one change yields
 * one event and that an event never carries a text taken from parameters being replaced.
 */
#include "protocol/vpnconnector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/recorders.h"

namespace {

class FakeConnector : public VPNConnector {
public:
    // Counts the call and keeps the parameters as a real connector would, so reconnect's effect
    // shows in m_connects and params().
    bool connect(const CommandParameters* params) override
    {
        ++m_connects;
        resetParams(params);
        return m_connectResult;
    }
    bool disconnect() override { return true; }

    std::atomic<int> m_connects{0};
    // What connect reports; reconnect is expected to pass it on unchanged.
    bool m_connectResult = true;
};

class VPNConnectorTest : public ::testing::Test {
protected:
    void SetUp() override { connector.subscribe(&recorder); }
    void TearDown() override { connector.unsubscribe(&recorder); }

    FakeConnector connector;
    // Declared after connector because it is built with the connector's address, and members are
    // constructed in declaration order.
    EventRecorder recorder{&connector};
};

TEST_F(VPNConnectorTest, StatusReports)
{
    EXPECT_EQ(connector.status(), CoreEnumTypes::NOT_CONNECTED);
    EXPECT_EQ(connector.params(), nullptr);

    // Before any parameters: both texts null.
    connector.updateAndNotifyVPNStatus(CoreEnumTypes::CONNECTING);
    // The same status again: nothing.
    connector.updateAndNotifyVPNStatus(CoreEnumTypes::CONNECTING);
    // Silent: stored, no event.
    connector.setStatusSilently(CoreEnumTypes::CONN_FAILED);
    // The stored status has changed though no event was sent.
    EXPECT_EQ(connector.status(), CoreEnumTypes::CONN_FAILED);

    CommandParameters p;
    p.setServerAddr("nl-vpn3.example.net");
    p.setVpnProto(CoreEnumTypes::WIREGUARD);
    connector.resetParams(&p);
    // Changed after resetParams: the event below still expects the old address, so the connector
    // must keep a copy of its own.
    p.setServerAddr("changed after the copy");
    // Differs from the silently stored CONN_FAILED, so it is announced, this time with server and
    // protocol texts.
    connector.updateAndNotifyVPNStatus(CoreEnumTypes::CONNECTED);

    connector.resetParams(nullptr);
    EXPECT_EQ(connector.params(), nullptr);
    connector.updateAndNotifyVPNStatus(CoreEnumTypes::DISCONNECTED);

    std::vector<RecordedEvent> events = recorder.events();
    // CONNECTING once, then CONNECTED and DISCONNECTED: neither the repeat nor the silent change
    // adds an event.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].kind, ConnectorEvent::EVENT_STATUS);
    EXPECT_EQ(events[0].status, CoreEnumTypes::CONNECTING);
    EXPECT_TRUE(events[0].value1Null);
    EXPECT_TRUE(events[0].value2Null);
    EXPECT_EQ(events[1].status, CoreEnumTypes::CONNECTED);
    EXPECT_EQ(events[1].value1, "nl-vpn3.example.net");
    EXPECT_EQ(events[1].value2, "wireguard");
    EXPECT_EQ(events[2].status, CoreEnumTypes::DISCONNECTED);
    EXPECT_TRUE(events[2].value1Null);
    // connectorStatus is what the connector reports at the moment the event arrives, so the status
    // must be stored before observers are told.
    for (const RecordedEvent& e : events)
        EXPECT_EQ(e.connectorStatus, e.status);
}

TEST_F(VPNConnectorTest, PredicatesAndReconnect)
{
    CommandParameters p;
    struct Case {
        CoreEnumTypes::ConnectionStatus status;
        bool reconnects;
    };
    // Only these four statuses count as disconnected, and only they let reconnect go on to call
    // connect.
    const std::vector<Case> cases = {
        {CoreEnumTypes::NOT_CONNECTED, true},  {CoreEnumTypes::CONN_FAILED, true},
        {CoreEnumTypes::AUTH_FAILED, true},    {CoreEnumTypes::ABNORMALLY_DISCONNECTED, true},
        {CoreEnumTypes::CONNECTED, false},     {CoreEnumTypes::CONNECT_STARTED, false},
        {CoreEnumTypes::DISCONNECTING, false}, {CoreEnumTypes::REMOVING_ADAPTER, false},
    };
    for (const Case& c : cases) {
        connector.setStatusSilently(c.status);
        EXPECT_EQ(connector.isDisconnected(), c.reconnects);
        EXPECT_EQ(connector.isConnected(), c.status == CoreEnumTypes::CONNECTED);
        EXPECT_EQ(connector.isConnecting(), c.status == CoreEnumTypes::CONNECT_STARTED);
        EXPECT_EQ(connector.isDisconnecting(),
                  c.status == CoreEnumTypes::DISCONNECTING || c.status == CoreEnumTypes::REMOVING_ADAPTER);
        const int before = connector.m_connects;
        EXPECT_EQ(connector.reconnect(&p), c.reconnects) << c.status;
        EXPECT_EQ(connector.m_connects - before, c.reconnects ? 1 : 0) << c.status;
    }
    // DISCONNECTED also lets reconnect through, so the false here comes from connect's own result.
    connector.setStatusSilently(CoreEnumTypes::DISCONNECTED);
    connector.m_connectResult = false;
    EXPECT_FALSE(connector.reconnect(&p));
    // No case sent an event: statuses were set silently and the fake's connect announces nothing.
    EXPECT_TRUE(recorder.events().empty());
}

// Threads that report the same change at once announce it once.
TEST_F(VPNConnectorTest, OneEventForOneChangeAcrossThreads)
{
    // Targets alternate, so every round's status differs from the last; round 0's DISCONNECTED
    // differs from the initial NOT_CONNECTED.
    for (int round = 0; round < 20; ++round) {
        const CoreEnumTypes::ConnectionStatus target =
            round % 2 ? CoreEnumTypes::CONNECTED : CoreEnumTypes::DISCONNECTED;
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([this, target] { connector.updateAndNotifyVPNStatus(target); });
        for (std::thread& t : threads)
            t.join();
    }
    // Eight threads per round with the same target, 20 rounds: exactly one event for each round.
    EXPECT_EQ(recorder.events().size(), 20u);
}

// A status report on a worker thread while the parameters are replaced must
// never hand out a deleted text (the sanitizer build catches it).
TEST_F(VPNConnectorTest, ReportWhileParametersAreReplaced)
{
    std::atomic<bool> done{false};
    std::thread replacer([this, &done] {
        CommandParameters p;
        for (int i = 0; i < 3000; ++i) {
            // Two server texts of very different lengths, so the stored text changes size from one
            // replacement to the next.
            p.setServerAddr(i % 2 ? "a-long-server-name-that-needs-its-own-block.example.net" : "b.example.net");
            p.setVpnProto(i % 2 ? CoreEnumTypes::OPENVPN_TCP : CoreEnumTypes::IKEV2);
            // Every seventh pass clears the parameters, so null texts occur as well.
            connector.resetParams(i % 7 ? &p : nullptr);
        }
        done = true;
    });
    int reports = 0;
    while (!done) {
        connector.updateAndNotifyVPNStatus(reports % 2 ? CoreEnumTypes::CONNECTED : CoreEnumTypes::CONNECTING);
        ++reports;
    }
    replacer.join();
    for (const RecordedEvent& e : recorder.events()) {
        // Every event must carry a whole server text that was set, or none; the two texts are not
        // checked as a pair.
        EXPECT_TRUE(e.value1Null || e.value1 == "b.example.net"
                    || e.value1 == "a-long-server-name-that-needs-its-own-block.example.net");
        EXPECT_TRUE(e.value2Null || e.value2 == "ikev2" || e.value2 == "openvpn-tcp");
    }
}

} // namespace
