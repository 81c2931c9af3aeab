/*
 * Tests how VPNCore turns connector events, query reports and error codes into JSON notification
 * texts for a subscribed recorder, and how status events move queued command parameters into the
 * shared connection record. Each fixture test builds a fresh core with a TextRecorder subscribed,
 * drives it through its process methods, and compares what take() returns with the expected
 * strings, whose keys are always listed alphabetically. Pending parameters are filed under the
 * address of a Subject, so each Source object acts as a separate command. The final test runs the
 * parameter hand-over from several threads at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/commandparameters.h"
#include "core/connectioninfo.h"
#include "core/notificationtexts.h"
#include "core/reports.h"
#include "core/vpncore.h"
#include "protocol/vpnconnector.h"
#include "tests/recorders.h"
#include "tests/testsupport.h"

namespace {

// This is a namespace-scope initializer, so the call runs before any test in this file; the
// returned flag is never read.
const bool g_sandbox = installSandboxRoot();

// Stands for the command that notifies; only its address matters.
class Source : public Subject {
};

// Returns a new parameter set owned by the caller; tests use it both for queued pending parameters
// and for records set directly.
std::unique_ptr<CommandParameters> params(const char* server, CoreEnumTypes::VPNProto proto)
{
    std::unique_ptr<CommandParameters> p(new CommandParameters());
    p->setServerAddr(server);
    p->setVpnProto(proto);
    return p;
}

class NotificationsTest : public ::testing::Test {
protected:
    // A new core for each test, so no status, record or pending parameters carry over from an
    // earlier test.
    void SetUp() override
    {
        m_core.reset(new VPNCore(false));
        m_core->subscribe(&m_recorder);
    }
    // m_recorder is declared after m_core and so would be destroyed first; unsubscribing and then
    // resetting the core here keeps the core from outliving the recorder it was given.
    void TearDown() override
    {
        m_core->unsubscribe(&m_recorder);
        m_core.reset();
    }

    // Feeds a status event as the connector would; source picks whose pending parameters may be
    // moved, and nullptr stands for an event that comes from no command.
    void status(CoreEnumTypes::ConnectionStatus s, const Subject* source = nullptr)
    {
        ConnectorEvent event;
        event.kind = ConnectorEvent::EVENT_STATUS;
        event.status = s;
        m_core->processVPNCommandResponse(&event, source);
    }
    // Ownership of the new parameters passes to the core, filed under owner's address.
    void queuePending(const Subject* owner, const char* server, CoreEnumTypes::VPNProto proto)
    {
        m_core->holdPendingParams(owner, params(server, proto));
    }
    std::string recordServer()
    {
        GuardedPtr<ConnectionInfo> info = m_core->getConnectionInfo();
        return info->params() && info->params()->serverAddr() ? info->params()->serverAddr() : "<none>";
    }

    std::unique_ptr<VPNCore> m_core;
    // Tests call take() after each step and expect only the texts sent since the previous call.
    TextRecorder m_recorder;
};

TEST_F(NotificationsTest, HealthAndErrorTexts)
{
    // With no input, the health check here yields a single OK state.
    m_core->processHealthStatus();
    EXPECT_EQ(m_recorder.take(), std::vector<std::string>{"{\"notificationType\":\"HEALTH_STATE\",\"state\":\"OK\"}"});

    struct Case {
        CoreEnumTypes::NotifycationType type;
        const char* message;
        const char* expected; // null: nothing sent
    };
    // Only the first five types produce a text; a given message becomes a "message" key with its
    // quotes escaped, and an empty one still adds the key. VPN_STATE, OK, ERR_CMD_START and the
    // out-of-range value 99 send nothing.
    const Case cases[] = {
        {CoreEnumTypes::ERR_INVALID_COMMAND, nullptr, "{\"notificationType\":\"ERR_INVALID_COMMAND\"}"},
        {CoreEnumTypes::ERR_COMMAND_EXCEED, nullptr, "{\"notificationType\":\"ERR_COMMAND_EXCEED\"}"},
        {CoreEnumTypes::ERR_CMD_INVALID_SYNTAX, nullptr, "{\"notificationType\":\"ERR_CMD_INVALID_SYNTAX\"}"},
        {CoreEnumTypes::ERR_DNS, "no \"dns\"", "{\"message\":\"no \\\"dns\\\"\",\"notificationType\":\"ERR_DNS\"}"},
        {CoreEnumTypes::INVALID_PARAM, "", "{\"message\":\"\",\"notificationType\":\"INVALID_PARAM\"}"},
        {CoreEnumTypes::VPN_STATE, "x", nullptr},
        {CoreEnumTypes::OK, nullptr, nullptr},
        {CoreEnumTypes::ERR_CMD_START, nullptr, nullptr},
        {CoreEnumTypes::NotifycationType(99), nullptr, nullptr},
    };
    for (const Case& c : cases) {
        m_core->notifyError(c.type, c.message);
        // Draining after every call keeps a text from being blamed on the wrong case.
        std::vector<std::string> texts = m_recorder.take();
        if (c.expected)
            EXPECT_EQ(texts, std::vector<std::string>{c.expected}) << int(c.type);
        else
            EXPECT_TRUE(texts.empty()) << int(c.type);
    }
}

TEST_F(NotificationsTest, QueryReportTexts)
{
    // For both filter reports, 0 reads as ENABLED and 1 as DISABLED, as the expected texts show.
    FilterStateReport firewallOn{CoreEnumTypes::FIREWALL_STATE, 0};
    FilterStateReport firewallOff{CoreEnumTypes::FIREWALL_STATE, 1};
    FilterStateReport ipv6Off{CoreEnumTypes::IPV6_STATE, 1};
    FilterStateReport ipv6On{CoreEnumTypes::IPV6_STATE, 0};
    CleanWGReport cleaned{CoreEnumTypes::CLEAN_WG_FOLDER_STATUS, true};
    CleanWGReport notCleaned{CoreEnumTypes::CLEAN_WG_FOLDER_STATUS, false};

    m_core->processGetFirewallStateResponse(&firewallOn);
    m_core->processGetFirewallStateResponse(&firewallOff);
    m_core->processGetIPv6StateResponse(&ipv6Off);
    m_core->processGetIPv6StateResponse(&ipv6On);
    m_core->processCleanWGFolderResponse(&cleaned);
    m_core->processCleanWGFolderResponse(&notCleaned);
    // Null records are ignored.
    m_core->processGetFirewallStateResponse(nullptr);
    m_core->processGetIPv6StateResponse(nullptr);
    m_core->processCleanWGFolderResponse(nullptr);
    m_core->processGetVPNStateResponse(nullptr);
    // Called with the event only, so the source argument takes its default.
    m_core->processVPNCommandResponse(nullptr);

    // One text per non-null report, in call order.
    EXPECT_EQ(m_recorder.take(), (std::vector<std::string>{
                                     "{\"notificationType\":\"FIREWALL_STATE\",\"state\":\"ENABLED\"}",
                                     "{\"notificationType\":\"FIREWALL_STATE\",\"state\":\"DISABLED\"}",
                                     "{\"notificationType\":\"IPV6_STATE\",\"state\":\"DISABLED\"}",
                                     "{\"notificationType\":\"IPV6_STATE\",\"state\":\"ENABLED\"}",
                                     "{\"cleanWGResult\":true,\"notificationType\":\"CLEAN_WG_FOLDER_STATUS\"}",
                                     "{\"cleanWGResult\":false,\"notificationType\":\"CLEAN_WG_FOLDER_STATUS\"}",
                                 }));
}

TEST_F(NotificationsTest, VPNStateReportTexts)
{
    struct Case {
        CoreEnumTypes::ConnectionStatus status;
        const char* server;
        CoreEnumTypes::VPNProto proto;
        const char* expected;
    };
    // AUTH_FAILED, NOT_CONNECTED, CONN_FAILED and ABNORMALLY_DISCONNECTED all report DISCONNECTED,
    // and CONNECT_PENDING reports CONNECTING; NONE maps to "none" and the other protocols to
    // lower-case names such as "openvpn-tcp".
    const Case cases[] = {
        {CoreEnumTypes::AUTH_FAILED, "", CoreEnumTypes::NONE,
         "{\"notificationType\":\"GET_VPN_STATE\",\"protocol\":\"none\",\"serverIP\":\"\",\"state\":\"DISCONNECTED\"}"},
        {CoreEnumTypes::NOT_CONNECTED, "", CoreEnumTypes::NONE,
         "{\"notificationType\":\"GET_VPN_STATE\",\"protocol\":\"none\",\"serverIP\":\"\",\"state\":\"DISCONNECTED\"}"},
        {CoreEnumTypes::CONN_FAILED, "a.example", CoreEnumTypes::WIREGUARD,
         "{\"notificationType\":\"GET_VPN_STATE\",\"protocol\":\"wireguard\",\"serverIP\":\"a.example\",\"state\":\"DISCONNECTED\"}"},
        {CoreEnumTypes::ABNORMALLY_DISCONNECTED, "a", CoreEnumTypes::OPENVPN_TCP,
         "{\"notificationType\":\"GET_VPN_STATE\",\"protocol\":\"openvpn-tcp\",\"serverIP\":\"a\",\"state\":\"DISCONNECTED\"}"},
        {CoreEnumTypes::CONNECTED, "10.0.0.1", CoreEnumTypes::IKEV2,
         "{\"notificationType\":\"GET_VPN_STATE\",\"protocol\":\"ikev2\",\"serverIP\":\"10.0.0.1\",\"state\":\"CONNECTED\"}"},
        {CoreEnumTypes::CONNECT_PENDING, "b", CoreEnumTypes::OPENVPN_UDP,
         "{\"notificationType\":\"GET_VPN_STATE\",\"protocol\":\"openvpn-udp\",\"serverIP\":\"b\",\"state\":\"CONNECTING\"}"},
        {CoreEnumTypes::DISCONNECTING, "b", CoreEnumTypes::IKEV2,
         "{\"notificationType\":\"GET_VPN_STATE\",\"protocol\":\"ikev2\",\"serverIP\":\"b\",\"state\":\"DISCONNECTING\"}"},
    };
    for (const Case& c : cases) {
        VPNStateReport report;
        report.type = CoreEnumTypes::GET_VPN_STATE;
        report.status = c.status;
        // snprintf truncates and terminates, so each server string fits the fixed field.
        snprintf(report.serverIP, sizeof(report.serverIP), "%s", c.server);
        report.protocol = c.proto;
        m_core->processGetVPNStateResponse(&report);
        EXPECT_EQ(m_recorder.take(), std::vector<std::string>{c.expected}) << int(c.status);
    }

    // A server field without its terminator is read within its 128 bytes.
    VPNStateReport full;
    full.type = CoreEnumTypes::GET_VPN_STATE;
    full.status = CoreEnumTypes::CONNECTED;
    memset(full.serverIP, 'x', sizeof(full.serverIP));
    full.protocol = CoreEnumTypes::IKEV2;
    m_core->processGetVPNStateResponse(&full);
    std::vector<std::string> texts = m_recorder.take();
    ASSERT_EQ(texts.size(), 1u);
    // The search needs the closing quote and comma right after exactly 128 x's, so no byte past
    // the field can reach the text.
    EXPECT_NE(texts[0].find("\"serverIP\":\"" + std::string(128, 'x') + "\","), std::string::npos);
}

TEST_F(NotificationsTest, LogAndByteCountTexts)
{
    struct Case {
        std::uint32_t kind;
        const char* value1;
        const char* value2;
        const char* expected; // null: nothing sent
    };
    // Both log kinds produce OVPN_LOG, and a null line becomes an empty message. For BYTECOUNT,
    // value1 is cut at its first space into in and out, and value2 into rx and tx, with a missing
    // half sent as "0". So "5" gives in 5 and out 0, "1 2 3" gives out "2 3", and " 1" gives rx ""
    // and tx "1". Address events and the unknown kind 7 send nothing.
    const Case cases[] = {
        {ConnectorEvent::EVENT_LOG, "line \"one\"", nullptr,
         "{\"message\":\"line \\\"one\\\"\",\"notificationType\":\"OVPN_LOG\"}"},
        {ConnectorEvent::EVENT_LOG_ECHOED, "no parameters", nullptr,
         "{\"message\":\"no parameters\",\"notificationType\":\"OVPN_LOG\"}"},
        {ConnectorEvent::EVENT_LOG, nullptr, nullptr, "{\"message\":\"\",\"notificationType\":\"OVPN_LOG\"}"},
        {ConnectorEvent::EVENT_BYTECOUNT, "5", "7 8",
         "{\"bytes\":{\"in\":\"5\",\"out\":\"0\",\"rx\":\"7\",\"tx\":\"8\"},\"notificationType\":\"BYTECOUNT\"}"},
        {ConnectorEvent::EVENT_BYTECOUNT, "1 2 3", "4",
         "{\"bytes\":{\"in\":\"1\",\"out\":\"2 3\",\"rx\":\"4\",\"tx\":\"0\"},\"notificationType\":\"BYTECOUNT\"}"},
        {ConnectorEvent::EVENT_BYTECOUNT, "120 30", "9000 400",
         "{\"bytes\":{\"in\":\"120\",\"out\":\"30\",\"rx\":\"9000\",\"tx\":\"400\"},\"notificationType\":\"BYTECOUNT\"}"},
        {ConnectorEvent::EVENT_BYTECOUNT, "", " 1",
         "{\"bytes\":{\"in\":\"\",\"out\":\"0\",\"rx\":\"\",\"tx\":\"1\"},\"notificationType\":\"BYTECOUNT\"}"},
        {ConnectorEvent::EVENT_LOCAL_IPS, "10.8.0.2", "fd00::2", nullptr},
        {ConnectorEvent::EVENT_DNS_GATEWAY, "10.8.0.1 10.8.0.3", "10.8.0.1", nullptr},
        {ConnectorEvent::EVENT_CLEAR_IPS, nullptr, nullptr, nullptr},
        {7, "unknown kind", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        // The event's texts are the writer's: they must come back unchanged.
        std::string first = c.value1 ? c.value1 : "";
        std::string second = c.value2 ? c.value2 : "";
        // Writable copies, so that splitting, which writes a terminator at the separator, never
        // touches the literals, and the checks below can see any change.
        std::vector<char> v1(first.begin(), first.end());
        v1.push_back(0);
        std::vector<char> v2(second.begin(), second.end());
        v2.push_back(0);
        ConnectorEvent event;
        event.kind = c.kind;
        event.value1 = c.value1 ? v1.data() : nullptr;
        event.value2 = c.value2 ? v2.data() : nullptr;
        m_core->processVPNCommandResponse(&event);
        std::vector<std::string> texts = m_recorder.take();
        if (c.expected)
            EXPECT_EQ(texts, std::vector<std::string>{c.expected}) << c.kind;
        else
            EXPECT_TRUE(texts.empty()) << c.kind;
        // std::string reads up to the first terminator, so a separator overwritten with '\0' would
        // show up here as a shorter string.
        EXPECT_EQ(std::string(v1.data()), first);
        EXPECT_EQ(std::string(v2.data()), second);
    }
}

TEST_F(NotificationsTest, AddressEventsUpdateTheRecord)
{
    char ipv4[] = "10.8.0.2";
    char ipv6[] = "fd00::2";
    ConnectorEvent local;
    local.kind = ConnectorEvent::EVENT_LOCAL_IPS;
    local.value1 = ipv4;
    local.value2 = ipv6;
    m_core->processVPNCommandResponse(&local);
    {
        GuardedPtr<ConnectionInfo> info = m_core->getConnectionInfo();
        EXPECT_STREQ(info->localIpv4(), "10.8.0.2");
        EXPECT_STREQ(info->localIpv6(), "fd00::2");
        // The local-address event also sets a positive connection start time.
        EXPECT_GT(info->connectedSince(), 0);
    }
    char dns[] = "10.8.0.1 10.8.0.3";
    ConnectorEvent gateway;
    gateway.kind = ConnectorEvent::EVENT_DNS_GATEWAY;
    gateway.value1 = dns;
    m_core->processVPNCommandResponse(&gateway);
    ConnectorEvent clear;
    clear.kind = ConnectorEvent::EVENT_CLEAR_IPS;
    // After clearing, both local addresses are null while the DNS text from the gateway event
    // stays; none of these three events sends a text.
    m_core->processVPNCommandResponse(&clear);
    GuardedPtr<ConnectionInfo> info = m_core->getConnectionInfo();
    EXPECT_EQ(info->localIpv4(), nullptr);
    EXPECT_EQ(info->localIpv6(), nullptr);
    EXPECT_STREQ(info->vpnDSN(), "10.8.0.1 10.8.0.3");
    EXPECT_EQ(info->vpnGateway(), nullptr);
    EXPECT_TRUE(m_recorder.take().empty());
}

// splitByteCount writes '\0' at the first separator and returns a pointer just past it, or nullptr
// when there is none. "7 " gives an empty tail, " 8" an empty head, and "1 2 3" keeps the later
// space in the tail.
TEST(SplitByteCount, CutsAtTheFirstSeparator)
{
    struct Case {
        const char* text;
        const char* head; // the text afterwards
        const char* tail; // null: no separator
    };
    const Case cases[] = {
        {"5", "5", nullptr}, {"7 8", "7", "8"}, {"1 2 3", "1", "2 3"},
        {"", "", nullptr},   {"7 ", "7", ""},   {" 8", "", "8"},
    };
    for (const Case& c : cases) {
        std::vector<char> text(c.text, c.text + strlen(c.text) + 1);
        char* tail = splitByteCount(text.data(), ' ');
        EXPECT_STREQ(text.data(), c.head) << c.text;
        if (c.tail)
            EXPECT_STREQ(tail, c.tail) << c.text;
        else
            EXPECT_EQ(tail, nullptr) << c.text;
    }
    // A null text gives nullptr; a '\0' separator also gives nullptr and leaves the text
    // unchanged.
    EXPECT_EQ(splitByteCount(nullptr, ' '), nullptr);
    char text[] = "1 2";
    EXPECT_EQ(splitByteCount(text, '\0'), nullptr);
    EXPECT_STREQ(text, "1 2");
}

TEST_F(NotificationsTest, StatusWithoutParametersCarriesNoServer)
{
    // The record holds no parameters, so the texts carry only the state, with no protocol or
    // serverIP keys.
    status(CoreEnumTypes::DISCONNECTED);
    status(CoreEnumTypes::CONNECTING);
    EXPECT_EQ(m_recorder.take(), (std::vector<std::string>{
                                     "{\"notificationType\":\"VPN_STATE\",\"state\":\"DISCONNECTED\"}",
                                     "{\"notificationType\":\"VPN_STATE\",\"state\":\"CONNECTING\"}",
                                 }));
}

TEST_F(NotificationsTest, ConnectStartedMovesThePendingParameters)
{
    Source command;
    {
        GuardedPtr<ConnectionInfo> info = m_core->getConnectionInfo();
        std::unique_ptr<CommandParameters> old = params("old.example", CoreEnumTypes::OPENVPN_UDP);
        info->setParams(old);
        info->setStatus(CoreEnumTypes::CONNECTED);
    }
    queuePending(&command, "new.example", CoreEnumTypes::IKEV2);

    // Announced before the new connection starts: still the old server.
    status(CoreEnumTypes::RECONNECTING, &command);
    // CONNECT_STARTED from the command that queued parameters moves them into the record and sets
    // the protocol from them.
    status(CoreEnumTypes::CONNECT_STARTED, &command);
    {
        GuardedPtr<ConnectionInfo> info = m_core->getConnectionInfo();
        // Stored but never sent, so that a CONNECT right behind sees it.
        EXPECT_EQ(info->status(), CoreEnumTypes::CONNECT_STARTED);
        EXPECT_EQ(info->currentProtocol(), CoreEnumTypes::IKEV2);
        EXPECT_STREQ(info->params()->serverAddr(), "new.example");
    }
    // The move also removes them from the queue.
    EXPECT_EQ(m_core->pendingParamsCount(), 0u);
    // From here on the texts name the new server and protocol.
    status(CoreEnumTypes::CONNECTING, &command);
    status(CoreEnumTypes::CONNECTED, &command);
    EXPECT_EQ(m_recorder.take(),
              (std::vector<std::string>{
                  "{\"notificationType\":\"VPN_STATE\",\"protocol\":\"openvpn-udp\",\"serverIP\":\"old.example\",\"state\":\"RECONNECTING\"}",
                  "{\"notificationType\":\"VPN_STATE\",\"protocol\":\"ikev2\",\"serverIP\":\"new.example\",\"state\":\"CONNECTING\"}",
                  "{\"notificationType\":\"VPN_STATE\",\"protocol\":\"ikev2\",\"serverIP\":\"new.example\",\"state\":\"CONNECTED\"}",
              }));

    // DISCONNECTED resets the protocol and keeps the parameters; NOT_CONNECTED leaves the protocol.
    status(CoreEnumTypes::DISCONNECTED, &command);
    {
        GuardedPtr<ConnectionInfo> info = m_core->getConnectionInfo();
        EXPECT_EQ(info->currentProtocol(), CoreEnumTypes::NONE);
        EXPECT_STREQ(info->params()->serverAddr(), "new.example");
        // The protocol is set back by hand so the next step can show that NOT_CONNECTED keeps it.
        info->setCurrentProtocol(CoreEnumTypes::IKEV2);
    }
    status(CoreEnumTypes::NOT_CONNECTED, &command);
    EXPECT_EQ(m_core->getConnectionInfo()->currentProtocol(), CoreEnumTypes::IKEV2);
    // Both statuses are sent as DISCONNECTED with the kept server; the first still names ikev2
    // even though the record's protocol reads NONE right after it.
    EXPECT_EQ(m_recorder.take(),
              (std::vector<std::string>{
                  "{\"notificationType\":\"VPN_STATE\",\"protocol\":\"ikev2\",\"serverIP\":\"new.example\",\"state\":\"DISCONNECTED\"}",
                  "{\"notificationType\":\"VPN_STATE\",\"protocol\":\"ikev2\",\"serverIP\":\"new.example\",\"state\":\"DISCONNECTED\"}",
              }));
}

TEST_F(NotificationsTest, PendingParametersMoveOnlyForTheirOwnCommand)
{
    Source first;
    Source second;
    Source other;
    queuePending(&first, "first.example", CoreEnumTypes::IKEV2);
    queuePending(&second, "second.example", CoreEnumTypes::WIREGUARD);

    // A command that queued nothing moves nothing.
    status(CoreEnumTypes::CONNECT_STARTED, &other);
    EXPECT_EQ(recordServer(), "<none>");

    // Only second's parameters move; first's stay queued.
    status(CoreEnumTypes::CONNECT_STARTED, &second);
    EXPECT_EQ(recordServer(), "second.example");
    // The earlier request's own start still brings its own server.
    status(CoreEnumTypes::CONNECTING, &first);
    EXPECT_EQ(recordServer(), "first.example");
    EXPECT_EQ(m_core->getConnectionInfo()->currentProtocol(), CoreEnumTypes::IKEV2);
    // Nothing pending any more: later starts keep the record.
    status(CoreEnumTypes::CONNECT_STARTED, &second);
    // With no source, no parameters can move.
    status(CoreEnumTypes::CONNECTING);
    EXPECT_EQ(recordServer(), "first.example");
    EXPECT_TRUE(m_core->getConnectionInfo()->status() == CoreEnumTypes::CONNECTING);
}

TEST_F(NotificationsTest, SwitchingServersHidesDisconnectedStates)
{
    m_core->getConnectionInfo()->setSwitchingServers(true);
    // While switching servers the status is stored but DISCONNECTED, CONN_FAILED and NOT_CONNECTED
    // are not sent; DISCONNECTING still is.
    status(CoreEnumTypes::DISCONNECTED);
    EXPECT_EQ(m_core->getConnectionInfo()->status(), CoreEnumTypes::DISCONNECTED);
    status(CoreEnumTypes::CONN_FAILED);
    status(CoreEnumTypes::NOT_CONNECTED);
    status(CoreEnumTypes::DISCONNECTING);
    EXPECT_EQ(m_recorder.take(),
              std::vector<std::string>{"{\"notificationType\":\"VPN_STATE\",\"state\":\"DISCONNECTING\"}"});

    m_core->getConnectionInfo()->setSwitchingServers(false);
    // With switching off, ABNORMALLY_DISCONNECTED is sent under its own name, unlike the
    // GET_VPN_STATE report, which maps it to DISCONNECTED.
    status(CoreEnumTypes::ABNORMALLY_DISCONNECTED);
    EXPECT_EQ(m_recorder.take(), std::vector<std::string>{
                                     "{\"notificationType\":\"VPN_STATE\",\"state\":\"ABNORMALLY_DISCONNECTED\"}"});
}

// Status events on several threads while requests keep queueing parameters:
// every hand-over is whole (run under the sanitizers).
TEST_F(NotificationsTest, ConcurrentHandOver)
{
    const int kRounds = 300;
    Source sources[4];
    std::atomic<bool> done(false);
    // Queues 300 parameter sets, taking the four sources in turn, with servers "s0" to "s3".
    std::thread producer([&] {
        for (int i = 0; i < kRounds; ++i)
            queuePending(&sources[i % 4], (std::string("s") + std::to_string(i % 4)).c_str(), CoreEnumTypes::IKEV2);
        // Set after the last queueing, so raisers may stop with parameters still queued.
        done = true;
    });
    std::vector<std::thread> raisers;
    for (int t = 0; t < 4; ++t) {
        // Each raiser uses its own source and loops until the producer is done, so hand-overs race
        // with queueing.
        raisers.emplace_back([&, t] {
            while (!done) {
                status(CoreEnumTypes::CONNECT_STARTED, &sources[t]);
                status(CoreEnumTypes::CONNECTING, &sources[t]);
            }
        });
    }
    producer.join();
    for (std::thread& t : raisers)
        t.join();
    std::string server = recordServer();
    // The record must hold either nothing or one whole server name, 's' plus one digit; anything
    // else means a hand-over was seen half done.
    EXPECT_TRUE(server == "<none>" || (server.size() == 2 && server[0] == 's')) << server;
    for (std::string& text : m_recorder.take())
        EXPECT_EQ(text.rfind("{\"notificationType\":\"VPN_STATE\"", 0), 0u) << text;
}

} // namespace
