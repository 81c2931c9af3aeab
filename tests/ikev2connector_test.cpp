/*
 * Tests the IKEv2 connector's status events and attempt bookkeeping through an EventRecorder
 * subscribed in the fixture, and the factory that picks a connector by protocol. In these tests
 * connect announces CONNECT_STARTED, counts one more attempt in m_attempt, clears m_cancelled and
 * returns false with the status CONN_FAILED. A disconnect aimed at the current attempt emits
 * REMOVING_ADAPTER then DISCONNECTED and sets m_cancelled, while one naming an older attempt does
 * nothing. setStatusSilently stages a status without any event, so the recorder sees only what
 * connect, disconnect and the destructor emit. Private members are read directly.
 */
#include "protocol/ikev2connector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "protocol/connectorfactory.h"
#include "protocol/wireguardconnector.h"
#include "protocol/openvpnconnector.h"
#include "tests/recorders.h"

namespace {

typedef std::vector<CoreEnumTypes::ConnectionStatus> Statuses;

// The status field of every event, of whatever kind.
Statuses statusesOf(EventRecorder& recorder)
{
    Statuses statuses;
    for (const RecordedEvent& event : recorder.events())
        statuses.push_back(event.status);
    return statuses;
}

class IKEv2ConnectorTest : public ::testing::Test {
protected:
    // The parameters give protocol, server name and IP; subscribing here makes every event of the
    // connector reach the recorder.
    IKEv2ConnectorTest()
    {
        params.setVpnProto(CoreEnumTypes::IKEV2);
        params.setServerAddr("de-vpn1.example.net");
        params.setServerIP("10.0.0.1");
        connector.reset(new IKEv2Connector());
        connector->subscribe(&recorder);
    }
    ~IKEv2ConnectorTest() override
    {
        // A test resets the connector early, so it may already be gone by now.
        if (connector)
            connector->unsubscribe(&recorder);
    }

    CommandParameters params;
    EventRecorder recorder;
    std::unique_ptr<IKEv2Connector> connector;
};

TEST_F(IKEv2ConnectorTest, NewConnector)
{
    EXPECT_EQ(connector->status(), CoreEnumTypes::NOT_CONNECTED);
    // A fresh connector has counted no attempt, and both helper objects exist without running.
    EXPECT_EQ(connector->m_attempt, 0u);
    EXPECT_FALSE(connector->m_cancelled);
    ASSERT_NE(connector->m_monitor, nullptr);
    ASSERT_NE(connector->m_sendBytes, nullptr);
    EXPECT_FALSE(connector->m_monitor->m_running);
    EXPECT_FALSE(connector->m_sendBytes->m_running);
}

TEST_F(IKEv2ConnectorTest, ConnectIsAnnouncedAndFails)
{
    EXPECT_FALSE(connector->connect(&params));
    EXPECT_EQ(statusesOf(recorder), Statuses{CoreEnumTypes::CONNECT_STARTED});
    // Only one event is emitted by a failed connect, and it is of the status kind.
    EXPECT_EQ(recorder.kinds(), std::vector<std::uint32_t>{ConnectorEvent::EVENT_STATUS});
    EXPECT_EQ(connector->status(), CoreEnumTypes::CONN_FAILED);
    EXPECT_TRUE(connector->isDisconnected());
    EXPECT_EQ(connector->m_attempt, 1u);

    // Setting m_cancelled before the second connect shows that connect clears it; the attempt
    // count goes to 2 and one more event follows.
    connector->m_cancelled = true;
    EXPECT_FALSE(connector->connect(&params));
    EXPECT_EQ(connector->m_attempt, 2u);
    EXPECT_FALSE(connector->m_cancelled);
    EXPECT_EQ(statusesOf(recorder).size(), 2u);
}

TEST_F(IKEv2ConnectorTest, ConnectWithoutParametersDoesNothing)
{
    // A null parameter pointer emits nothing, counts no attempt and leaves the status unchanged.
    EXPECT_FALSE(connector->connect(nullptr));
    EXPECT_TRUE(statusesOf(recorder).empty());
    EXPECT_EQ(connector->m_attempt, 0u);
    EXPECT_EQ(connector->status(), CoreEnumTypes::NOT_CONNECTED);
}

// The disconnect command and the wait task finish only on a disconnected
// status: a teardown must end with one.
TEST_F(IKEv2ConnectorTest, DisconnectEndsDisconnected)
{
    struct Case {
        const char* name;
        int connects;
        // 0 selects the call without an argument.
        int attemptArgument; // -1: the current attempt's number
    };
    const std::vector<Case> cases = {
        {"fresh connector", 0, 0},
        {"after a failed connect", 1, 0},
        {"by the current attempt number", 2, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IKEv2Connector fresh;
        EventRecorder seen;
        fresh.subscribe(&seen);
        for (int i = 0; i < c.connects; ++i)
            fresh.connect(&params);
        // In the third case, two connects leave m_attempt at 2, so disconnect(2) targets the
        // current attempt.
        const unsigned attempt = c.attemptArgument < 0 ? unsigned(fresh.m_attempt) : unsigned(c.attemptArgument);
        EXPECT_TRUE(attempt == 0 ? fresh.disconnect() : fresh.disconnect(attempt));
        // One CONNECT_STARTED for each connect, then the two teardown statuses; with connects = 1
        // that is CONNECT_STARTED, REMOVING_ADAPTER, DISCONNECTED.
        Statuses expected(size_t(c.connects), CoreEnumTypes::CONNECT_STARTED);
        expected.push_back(CoreEnumTypes::REMOVING_ADAPTER);
        expected.push_back(CoreEnumTypes::DISCONNECTED);
        EXPECT_EQ(statusesOf(seen), expected);
        EXPECT_EQ(fresh.status(), CoreEnumTypes::DISCONNECTED);
        EXPECT_TRUE(fresh.m_cancelled);
        fresh.unsubscribe(&seen);
    }
}

// A teardown of an older attempt leaves the newer one alone.
TEST_F(IKEv2ConnectorTest, SupersededAttemptTouchesNothing)
{
    connector->connect(&params);
    connector->connect(&params);
    ASSERT_EQ(connector->m_attempt, 2u);
    // With the attempt count at 2, disconnect(1) still returns true, but it emits nothing, leaves
    // m_cancelled false and the status CONN_FAILED.
    EXPECT_TRUE(connector->disconnect(1));
    EXPECT_EQ(statusesOf(recorder), (Statuses{CoreEnumTypes::CONNECT_STARTED, CoreEnumTypes::CONNECT_STARTED}));
    EXPECT_FALSE(connector->m_cancelled);
    EXPECT_EQ(connector->status(), CoreEnumTypes::CONN_FAILED);
}

TEST_F(IKEv2ConnectorTest, DisconnectWaitsForAStartingConnection)
{
    connector->setStatusSilently(CoreEnumTypes::CONNECTING);
    // After 150 ms the thread checks that disconnect has emitted nothing while the status is
    // CONNECTING, then sets CONN_FAILED silently so that disconnect can go on to its two teardown
    // events.
    std::thread finisher([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        EXPECT_TRUE(statusesOf(recorder).empty());
        connector->setStatusSilently(CoreEnumTypes::CONN_FAILED);
    });
    EXPECT_TRUE(connector->disconnect());
    finisher.join();
    EXPECT_EQ(statusesOf(recorder), (Statuses{CoreEnumTypes::REMOVING_ADAPTER, CoreEnumTypes::DISCONNECTED}));
}

TEST_F(IKEv2ConnectorTest, DestructorTearsDownAConnectorThatIsNotDisconnected)
{
    // Destroying a CONNECTED connector emits the teardown events to the recorder, which is still
    // subscribed.
    connector->setStatusSilently(CoreEnumTypes::CONNECTED);
    connector.reset();
    EXPECT_EQ(statusesOf(recorder), (Statuses{CoreEnumTypes::REMOVING_ADAPTER, CoreEnumTypes::DISCONNECTED}));

    EventRecorder other;
    {
        // A connector left at CONN_FAILED counts as disconnected, so its destructor adds no events
        // after CONNECT_STARTED.
        IKEv2Connector failed;
        failed.subscribe(&other);
        failed.connect(&params);
    }
    EXPECT_EQ(statusesOf(other), Statuses{CoreEnumTypes::CONNECT_STARTED});
}

TEST(ConnectorFactory, ConnectorsByProtocol)
{
    std::unique_ptr<VPNConnector> ikev2 = ConnectorFactory::create(CoreEnumTypes::IKEV2);
    ASSERT_NE(ikev2, nullptr);
    EXPECT_NE(dynamic_cast<IKEv2Connector*>(ikev2.get()), nullptr);
    // Every call to create makes a new object.
    EXPECT_NE(ConnectorFactory::create(CoreEnumTypes::IKEV2).get(), ikev2.get());
    // The two OpenVPN connectors are separate, each with its own index.
    std::unique_ptr<VPNConnector> udp = ConnectorFactory::create(CoreEnumTypes::OPENVPN_UDP);
    std::unique_ptr<VPNConnector> tcp = ConnectorFactory::create(CoreEnumTypes::OPENVPN_TCP);
    OpenVPNConnector* udpConnector = dynamic_cast<OpenVPNConnector*>(udp.get());
    OpenVPNConnector* tcpConnector = dynamic_cast<OpenVPNConnector*>(tcp.get());
    ASSERT_NE(udpConnector, nullptr);
    ASSERT_NE(tcpConnector, nullptr);
    EXPECT_EQ(udpConnector->index(), 0);
    EXPECT_EQ(tcpConnector->index(), 1);
    std::unique_ptr<VPNConnector> wireguard = ConnectorFactory::create(CoreEnumTypes::WIREGUARD);
    EXPECT_NE(dynamic_cast<WireguardConnector*>(wireguard.get()), nullptr);
    // Values outside the known protocols give a null connector.
    for (std::uint32_t proto : {0u, 5u, 0xFFFFFFFFu})
        EXPECT_EQ(ConnectorFactory::create(static_cast<CoreEnumTypes::VPNProto>(proto)), nullptr) << proto;
}

} // namespace
