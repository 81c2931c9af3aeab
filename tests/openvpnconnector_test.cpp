// The OpenVPN connector: its message handlers fed directly, and its process
// and management handling against a stand-in openvpn (tests/tools) that
// serves the management socket the connector names.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/commandparameters.h"
#include "platform/platformenv.h"
#include "platform/systempaths.h"
#include "protocol/openvpnconnector.h"
#include "tests/logsupport.h"
#include "tests/recorders.h"
#include "tests/testsupport.h"

namespace {

const bool g_sandbox = installSandboxRoot();

// A connector with a recorder; unsubscribed before either goes.
struct Watched {
    // The recorder is subscribed at construction, so it also captures the first event the
    // connector ever emits. Index 0 is the UDP connector; the tests pass 1 for the TCP one.
    explicit Watched(int index = 0) : connector(new OpenVPNConnector(index)) { connector->subscribe(&recorder); }
    ~Watched()
    {
        // The null check covers tests that have already unsubscribed and reset the connector
        // themselves, as the session test does when it destroys a live connector.
        if (connector)
            connector->unsubscribe(&recorder);
        // The connector is destroyed while the recorder still exists, so anything it emits or
        // touches during teardown never reaches a destroyed recorder.
        connector.reset();
    }
    EventRecorder recorder;
    // This is declared after the recorder, so even the implicit member destruction order would end
    // the connector first.
    std::unique_ptr<OpenVPNConnector> connector;
};

// The fake openvpn is built next to the tests. It records what it receives in the file named by
// the environment that FakeRun sets.
std::string fakeOpenVPN() { return binaryDir() + "/pellorix-fake-openvpn"; }

// A minimal client profile with script-security 1 and an inline ca block. The untrusted-profile
// test shows that script-security 2 with an up line, or a plugin line, is refused, while this text
// is accepted.
const char* const kProfileText =
    "client\ndev tun\nscript-security 1\n<ca>\n-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n</ca>\n";

// A small client profile of root's own.
std::string profilePath()
{
    // The directory is static, so it lives for the whole test process. The file is written once,
    // on first use.
    static TempDir dir;
    static const bool written = writeWholeFile(dir.file("profile.ovpn"), kProfileText);
    // If writing fails, an empty path is returned. StartFailures shows that connect refuses an
    // empty profile path.
    return written ? dir.file("profile.ovpn") : std::string();
}

// These parameters are valid for a UDP connection. ArgumentListWithAndWithoutIPv6Protection
// expects the address, port and profile path set here to appear word for word on the command line.
CommandParameters makeParams(const std::string& program, CoreEnumTypes::VPNProto proto = CoreEnumTypes::OPENVPN_UDP)
{
    CommandParameters p;
    p.setVpnProto(proto);
    p.setServerAddr("192.0.2.1");
    p.setOvpnPort(1194);
    p.setOvpnProfilePath(profilePath().c_str());
    p.setConnToolsBinPath(program.c_str());
    p.setAuthUsername("user");
    p.setAuthPasswd("secret");
    p.setNumberOfTAPInterfaces(1);
    return p;
}

// No process with that pid, not even a zombie.
bool gone(pid_t pid)
{
    // Requiring pid > 0 means a failed start, which reports pid 0, never counts as gone. A zombie
    // still has its /proc entry, so true here also means the child was reaped.
    return pid > 0 && access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0;
}

std::vector<std::string> withPrefix(const std::vector<std::string>& lines, const std::string& prefix)
{
    std::vector<std::string> out;
    for (const std::string& line : lines) {
        // compare(0, n, prefix) checks only the first n characters. A line shorter than the prefix
        // compares unequal and is skipped. Matching lines keep their original order.
        if (line.compare(0, prefix.size(), prefix) == 0)
            out.push_back(line);
    }
    return out;
}

// The stand-in's record file and scenario for one test.
struct FakeRun {
    // Members are initialised in declaration order. The directory therefore exists before the
    // record path is built from it, and the record string exists before its c_str() is put into
    // the environment.
    explicit FakeRun(const char* scenario)
        : record(dir.path() + "/record"), scenarioEnv("PELLORIX_FAKE_OVPN_SCENARIO", scenario),
          recordEnv("PELLORIX_FAKE_OVPN_RECORD", record.c_str())
    {
        // The daemon hands its children the environment main() received.
        g_EnvironmentVariables = environ;
    }
    // The record file is read afresh on each call, so a waitUntil loop that polls this sees lines
    // the fake writes later.
    std::vector<std::string> lines() const { return splitLines(readWholeFile(record)); }
    TempDir dir;
    std::string record;
    ScopedEnv scenarioEnv;
    ScopedEnv recordEnv;
};

// ---------------------------------------------------------------- command line

TEST(OpenVPNConnectorTest, ArgumentListWithAndWithoutIPv6Protection)
{
    OpenVPNConnector udp(0);
    CommandParameters p = makeParams("/usr/sbin/openvpn");
    // This goes through SystemPaths::resolve, so the expected socket follows whatever root the
    // sandbox installed instead of a fixed path.
    std::string management = SystemPaths::resolve("/var/run/velmora-openvpn") + "/management-0";
    // The order is checked exactly: config, then the remote host, port and protocol, then the
    // management socket, followed by the options that make openvpn ask for passwords and hold
    // until released.
    std::vector<std::string> plain = {"--config", profilePath(), "--remote", "192.0.2.1", "1194",
                                      "udp", "--management", management, "unix", "--management-query-passwords",
                                      "--management-hold"};
    EXPECT_EQ(udp.buildArguments(&p), plain);

    p.setIpv6LeakOn(true);
    std::vector<std::string> withIpv6 = plain;
    // With IPv6 leak protection on, these five words are appended after the plain list, and
    // nothing before them changes.
    for (const char* extra : {"--ifconfig-ipv6", "fd00::1", "fd00::2", "--route-ipv6", "2000::/3"})
        withIpv6.push_back(extra);
    EXPECT_EQ(udp.buildArguments(&p), withIpv6);

    // The TCP connector has its own endpoint and log.
    OpenVPNConnector tcp(1);
    CommandParameters t = makeParams("/usr/sbin/openvpn", CoreEnumTypes::OPENVPN_TCP);
    std::vector<std::string> args = tcp.buildArguments(&t);
    // Index 5 is the protocol word: --config, path, --remote, address, port, protocol.
    EXPECT_EQ(args[5], "tcp");
    EXPECT_NE(tcp.managementPath(), udp.managementPath());
    EXPECT_NE(tcp.logId(), udp.logId());
    // Connector index 0 gets log id 1. The log file names, however, use the index itself.
    EXPECT_EQ(udp.logId(), 1);
    EXPECT_EQ(udp.logFilePath(), "/Library/Logs/Velmora/Velmora_OpenVPN_0.log");
    EXPECT_EQ(tcp.logFilePath(), "/Library/Logs/Velmora/Velmora_OpenVPN_1.log");
}

// ---------------------------------------------------------------- handlers

TEST(OpenVPNConnectorTest, StateTexts)
{
    struct Case {
        const char* text;
        std::vector<CoreEnumTypes::ConnectionStatus> statuses;
    } cases[] = {
        {"1,WAIT,,,,,,", {CoreEnumTypes::WAIT}},
        {"1,AUTH,,", {CoreEnumTypes::AUTH}},
        {"1,GET_CONFIG,,,", {CoreEnumTypes::GET_CONFIG}},
        {"1,ASSIGN_IP,,,", {CoreEnumTypes::ASSIGN_IP}},
        {"1,ADD_ROUTES,,,", {CoreEnumTypes::ADD_ROUTES}},
        {"1,RECONNECTING,ping-restart,,", {CoreEnumTypes::RECONNECTING}},
        {"1,AUTH_FAILED,,,", {CoreEnumTypes::AUTH_FAILED}},
        {"1,RESOLVE,,,", {}},
        {"1,EXITING,SIGINT,,", {}},
        {"1,WAIT,,", {CoreEnumTypes::WAIT}},
        {"1,WAIT", {}},          // fewer than three commas
        {"1,WAIT,x", {}},
        {"", {}},
    };
    // Each case gets a fresh connector, so the repeat suppression checked below cannot hide a
    // status carried over from an earlier case.
    for (const Case& c : cases) {
        Watched w;
        // The text is copied into a writable buffer that keeps its terminator, because
        // onStateChanged takes a char* rather than const text.
        std::vector<char> text(c.text, c.text + strlen(c.text) + 1);
        w.connector->onStateChanged(text.data());
        EXPECT_EQ(w.recorder.statuses(), c.statuses) << c.text;
    }

    // A repeated state is one event.
    Watched w;
    // These differ only in the leading field. The second call therefore reports nothing, because
    // the status is unchanged.
    char first[] = "1,WAIT,,,";
    char second[] = "2,WAIT,,,";
    w.connector->onStateChanged(first);
    w.connector->onStateChanged(second);
    EXPECT_EQ(w.recorder.statuses().size(), 1u);
}

// The warnings of the messages the connector does not act on name the
// function its observer is known by.
TEST(OpenVPNConnectorTest, WarningsOfItsObserverNameUpdate)
{
    // Logging is started and captured from here on, so the warnings written by update can be
    // searched for below.
    startLog();
    LogFromHere log;
    OpenVPNConnector connector(0);
    // The observer is bound to the connector and index 0. Its update is called directly with a
    // null subject and each message type the connector does not handle.
    OpenVPNConnector::OpenVPNObserver observer(&connector, 0);
    const struct {
        std::uint32_t type;
        const char* text;
    } cases[] = {
        {mtOVPNMgmtMsgTypeEcho, "OpenVPN: the managements sends an echo notification, but the method is not implemented"},
        {mtOVPNMgmtMsgTypeHold, "OpenVPN: the managements sends an hold notification, but the method is not implemented"},
        {mtOVPNMgmtMsgTypeNeedOk, "OpenVPN: Ok needed, but the method is not implemented"},
        {mtOVPNMgmtMsgTypeNeedStr, "OpenVPN: Str needed, but the method is not implemented"},
        {mtOVPNMgmtMsgTypePkcs11IdCount, "OpenVPN: Str PCks11IdCount, but the method is not implemented"},
        {mtOVPNMgmtMsgTypeMax, "OpenVPN: Received mtOVPNMgmtMsgTypeMax, but the method is not implemented"},
    };
    for (const auto& c : cases) {
        // An empty, writable text is enough, since the lines checked are the fixed warnings for
        // each type.
        char empty[] = "";
        OVPNMgmtMessage message{c.type, empty};
        observer.update(nullptr, &message);
    }
    std::vector<std::string> lines = splitLines(log.text());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto line = std::find_if(lines.begin(), lines.end(),
                                 [&](const std::string& l) { return l.find(c.text) != std::string::npos; });
        ASSERT_NE(line, lines.end());
        EXPECT_NE(line->find("WARNING"), std::string::npos) << *line;
        // ":update)" in the line is the function name the log writer adds, which ties each warning
        // to the observer's update.
        EXPECT_NE(line->find(":update)"), std::string::npos) << *line;
    }
}

TEST(OpenVPNConnectorTest, ConnectedStateCarriesTheTunnelAddresses)
{
    Watched w;
    // The trailing \r is stripped. The fourth field gives the IPv4 address and the ninth,
    // "fd00::1000", gives the IPv6 one.
    char text[] = "1700000000,CONNECTED,SUCCESS,10.8.0.2,192.0.2.1,1194,,,fd00::1000\r";
    w.connector->onStateChanged(text);
    std::vector<RecordedEvent> seen = w.recorder.events();
    // Exactly three events, in this order: the old addresses are cleared, then the new ones are
    // set, and only then is CONNECTED announced.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].kind, ConnectorEvent::EVENT_CLEAR_IPS);
    EXPECT_EQ(seen[1].kind, ConnectorEvent::EVENT_LOCAL_IPS);
    EXPECT_EQ(seen[1].value1, "10.8.0.2");
    EXPECT_EQ(seen[1].value2, "fd00::1000");
    EXPECT_EQ(seen[2].kind, ConnectorEvent::EVENT_STATUS);
    EXPECT_EQ(seen[2].status, CoreEnumTypes::CONNECTED);

    struct Case {
        const char* rest;
        bool v4Null;
        std::string v4;
        bool v6Null;
        std::string v6;
        bool addressEvent;
    } cases[] = {
        {"10.8.0.2,192.0.2.1,1194,,,", false, "10.8.0.2", false, "", true},
        {",192.0.2.1,1194,,,fd00::5", true, "", false, "fd00::5", true},
        {"10.8.0.2,192.0.2.1", false, "10.8.0.2", true, "", true},
        {"10.8.0.2", false, "", true, "", false}, // no comma: only the clearing
    };
    for (const Case& c : cases) {
        Watched one;
        std::string rest = c.rest;
        one.connector->parseAndSetIp(&rest[0]);
        std::vector<RecordedEvent> got = one.recorder.events();
        ASSERT_EQ(got.size(), c.addressEvent ? 2u : 1u) << c.rest;
        EXPECT_EQ(got[0].kind, ConnectorEvent::EVENT_CLEAR_IPS);
        if (!c.addressEvent)
            continue;
        EXPECT_EQ(got[1].value1Null, c.v4Null) << c.rest;
        EXPECT_EQ(got[1].value1, c.v4) << c.rest;
        EXPECT_EQ(got[1].value2Null, c.v6Null) << c.rest;
        EXPECT_EQ(got[1].value2, c.v6) << c.rest;
    }
}

TEST(OpenVPNConnectorTest, LogRecordsGiveDnsAndGateway)
{
    struct Case {
        const char* text;
        bool event;
        std::string dns;
        bool dnsNull;
        std::string gateway;
        bool gatewayNull;
    } cases[] = {
        {"1,I,PUSH_REPLY,dhcp-option DNS 10.0.0.1,dhcp-option DNS 10.0.0.2,route-gateway 10.8.0.1,ping 10", true,
         "10.0.0.1 10.0.0.2", false, "10.8.0.1", false},
        {"1,I,dhcp-option DNS 10.0.0.1,dhcp-option DNS 10.0.0.9", true, "10.0.0.1", false, "", true},
        {"1,I,route-gateway 10.8.0.1,x", true, "", true, "10.8.0.1", false},
        {"1,I,route-gateway 10.8.0.1", false, "", true, "", true},
        {"1,I,nothing to see", false, "", true, "", true},
    };
    for (const Case& c : cases) {
        Watched w;
        std::vector<char> text(c.text, c.text + strlen(c.text) + 1);
        w.connector->onLog(text.data());
        std::vector<RecordedEvent> seen = w.recorder.events();
        ASSERT_GE(seen.size(), 1u);
        EXPECT_EQ(seen[0].kind, ConnectorEvent::EVENT_LOG);
        EXPECT_EQ(seen[0].value1, c.text);
        ASSERT_EQ(seen.size(), c.event ? 2u : 1u) << c.text;
        if (!c.event)
            continue;
        EXPECT_EQ(seen[1].kind, ConnectorEvent::EVENT_DNS_GATEWAY);
        EXPECT_EQ(seen[1].value1, c.dns) << c.text;
        EXPECT_EQ(seen[1].value1Null, c.dnsNull) << c.text;
        EXPECT_EQ(seen[1].value2, c.gateway) << c.text;
        EXPECT_EQ(seen[1].value2Null, c.gatewayNull) << c.text;
    }

    // An empty DNS value still counts as one.
    Watched w;
    char text[] = "dhcp-option DNS ,dhcp-option DNS 10.0.0.3,";
    w.connector->onLog(text);
    std::vector<RecordedEvent> seen = w.recorder.events();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].value1, " 10.0.0.3");
}

TEST(OpenVPNConnectorTest, ByteCountsAndFailedVerification)
{
    Watched w;
    char noComma[] = "1200";
    // Text without a comma, and a null pointer, both produce no event at all.
    w.connector->onByteCount(noComma);
    w.connector->onByteCount(nullptr);
    EXPECT_TRUE(w.recorder.events().empty());
    char counts[] = "1200,3400";
    w.connector->onByteCount(counts);
    std::vector<RecordedEvent> seen = w.recorder.events();
    ASSERT_EQ(seen.size(), 1u);
    // The two numbers are passed on as text: the part before the comma and the part after it.
    EXPECT_EQ(seen[0].value1, "1200");
    EXPECT_EQ(seen[0].value2, "3400");

    struct Case {
        const char* text;
        bool authFailed;
        std::string challenge;
    } cases[] = {
        {"Verification Failed: 'Auth'", true, ""},
        {"Verification Failed: 'Auth' ['CRV1:R,E:abc:dXNlcg==:Enter code']", true, "R,E:abc:dXNlcg==:Enter code"},
        {"Verification Failed: 'Auth' ['CRV1:E,R:abc:dXNlcg==:Code']", true, "E,R:abc:dXNlcg==:Code"},
        {"Verification Failed: 'Auth' ['CRV1:X:abc']", false, ""},
        {"Need 'token' string", false, ""},
    };
    // A plain "Verification Failed" reports AUTH_FAILED with no challenge. With a CRV1 part whose
    // flags are R,E or E,R, the text after "CRV1:" up to the closing quote and bracket is kept as
    // the challenge. An X flag reports nothing.
    for (const Case& c : cases) {
        Watched one;
        std::vector<char> text(c.text, c.text + strlen(c.text) + 1);
        one.connector->onPassword(text.data());
        EXPECT_EQ(one.recorder.hasStatus(CoreEnumTypes::AUTH_FAILED), c.authFailed) << c.text;
        // m_text may be null when no challenge was stored, so null is compared as the empty
        // string.
        EXPECT_EQ(std::string(one.connector->challenge().m_text ? one.connector->challenge().m_text : ""),
                  c.challenge)
            << c.text;
    }
}

// ---------------------------------------------------------------- the process

TEST(OpenVPNConnectorTest, ConnectAndDisconnectWithTheStandIn)
{
    FakeRun run("connect");
    Watched w;
    CommandParameters p = makeParams(fakeOpenVPN());
    // A quote and a backslash in the user name check the escaping. us"er\name must arrive as
    // "us\"er\\name".
    p.setAuthUsername("us\"er\\name");
    ASSERT_TRUE(w.connector->connect(&p));
    ASSERT_TRUE(w.recorder.waitForStatus(CoreEnumTypes::CONNECTED));
    pid_t pid = w.connector->processId();
    ASSERT_GT(pid, 0);

    // The "connect" scenario makes the fake walk through WAIT and AUTH. The connector itself
    // contributes CONNECT_STARTED and CONNECTING before openvpn says anything.
    std::vector<CoreEnumTypes::ConnectionStatus> expected = {CoreEnumTypes::CONNECT_STARTED, CoreEnumTypes::CONNECTING,
                                                             CoreEnumTypes::WAIT, CoreEnumTypes::AUTH,
                                                             CoreEnumTypes::CONNECTED};
    EXPECT_EQ(w.recorder.statuses(), expected);
    ASSERT_TRUE(waitUntil([&] { return w.recorder.hasKind(ConnectorEvent::EVENT_BYTECOUNT); }, 10000));
    EXPECT_TRUE(w.recorder.hasKind(ConnectorEvent::EVENT_DNS_GATEWAY));

    // The credentials arrive quoted and escaped, each as one whole command.
    std::vector<std::string> received = withPrefix(run.lines(), "recv ");
    std::vector<std::string> logins = {"recv username \"Auth\" \"us\\\"er\\\\name\"",
                                       "recv password \"Auth\" \"secret\""};
    // Exactly one username and one password line each. A credential split across several commands,
    // or sent twice, would fail these.
    EXPECT_EQ(withPrefix(received, "recv username"), std::vector<std::string>{logins[0]});
    EXPECT_EQ(withPrefix(received, "recv password"), std::vector<std::string>{logins[1]});

    // The management folder is root's alone.
    struct stat st;
    ASSERT_EQ(stat(SystemPaths::resolve("/var/run/velmora-openvpn").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // disconnect returns once the request is made. The DISCONNECTED status comes later from the
    // connector's own thread.
    EXPECT_TRUE(w.connector->disconnect());
    ASSERT_TRUE(w.recorder.waitForStatus(CoreEnumTypes::DISCONNECTED));
    // Ended by itself and collected by the time the end is announced.
    EXPECT_TRUE(gone(pid));
    EXPECT_EQ(withPrefix(run.lines(), "exit ").size(), 1u);
    // The fake received SIGINT once and exited once, so the connector stopped openvpn by signal
    // and did not have to kill it harder.
    EXPECT_TRUE(withPrefix(run.lines(), "recv signal SIGINT").size() == 1u);
}

TEST(OpenVPNConnectorTest, FailuresEndInADefinedStateWithNothingLeft)
{
    struct Case {
        const char* scenario;
        CoreEnumTypes::ConnectionStatus final;
        bool credentialsSent;
    } cases[] = {
        {"nosocket", CoreEnumTypes::CONN_FAILED, false},
        {"mute", CoreEnumTypes::CONN_FAILED, false},
        {"connect-error", CoreEnumTypes::CONN_FAILED, true},
        {"drop", CoreEnumTypes::ABNORMALLY_DISCONNECTED, true},
    };
    // Each scenario gets its own record file and connector. The file then shows only what that one
    // run sent.
    for (const Case& c : cases) {
        FakeRun run(c.scenario);
        Watched w;
        // Short reads only where silence is the case: elsewhere a slow
        // stand-in on a loaded machine would look silent.
        if (std::string(c.scenario) == "mute")
            w.connector->setManagerReadTimeout(100);
        CommandParameters p = makeParams(fakeOpenVPN());
        ASSERT_TRUE(w.connector->connect(&p)) << c.scenario;
        pid_t pid = w.connector->processId();
        // The final status differs by scenario: start-up failures end in CONN_FAILED, while a link
        // lost after credentials ends in ABNORMALLY_DISCONNECTED.
        ASSERT_TRUE(w.recorder.waitForStatus(c.final)) << c.scenario;
        // Up to 30 s are allowed for the connector to end and reap openvpn. If it fails, the
        // process's /proc stat line is printed to show what state it was left in.
        EXPECT_TRUE(waitUntil([&] { return gone(pid); }, 30000))
            << c.scenario << " " << readWholeFile("/proc/" + std::to_string(pid) + "/stat");
        // Credentials are sent only once the management socket is up and answering. nosocket and
        // mute never get that far.
        EXPECT_EQ(withPrefix(run.lines(), "recv password").size(), c.credentialsSent ? 1u : 0u) << c.scenario;
        if (std::string(c.scenario) == "connect-error") {
            EXPECT_FALSE(w.recorder.hasStatus(CoreEnumTypes::CONNECTED));
        }
    }
}

// At the daemon's end a connection still coming up is ended, and no openvpn
// is started any more.
TEST(OpenVPNConnectorTest, ShutDownEndsAnAttemptAndStartsNothingAfter)
{
    FakeRun run("mute");
    Watched w;
    CommandParameters p = makeParams(fakeOpenVPN());
    ASSERT_TRUE(w.connector->connect(&p));
    pid_t pid = w.connector->processId();
    ASSERT_GT(pid, 0);
    // shutDown is called while the "mute" attempt is still waiting on the management socket. The
    // process must still end and the connector must settle as disconnected.
    w.connector->shutDown();
    EXPECT_TRUE(waitUntil([&] { return gone(pid); }));
    EXPECT_TRUE(waitUntil([&] { return w.connector->isDisconnected(); }));
    // After shutDown, connect refuses. The record then shows only the one start made before it.
    EXPECT_FALSE(w.connector->connect(&p));
    EXPECT_TRUE(w.connector->isDisconnected());
    EXPECT_EQ(withPrefix(run.lines(), "start ").size(), 1u);
}

TEST(OpenVPNConnectorTest, CredentialWithALineBreakIsNeverSent)
{
    FakeRun run("connect");
    Watched w;
    CommandParameters p = makeParams(fakeOpenVPN());
    // Sent raw, the line break would turn the rest into a separate management command. The
    // connector must refuse the whole login instead.
    p.setAuthPasswd("secret\nsignal SIGTERM");
    ASSERT_TRUE(w.connector->connect(&p));
    pid_t pid = w.connector->processId();
    ASSERT_TRUE(w.recorder.waitForStatus(CoreEnumTypes::AUTH_FAILED));
    EXPECT_TRUE(waitUntil([&] { return gone(pid); }, 30000));
    // Not even the username arrives, so the check runs on both credentials before either is sent.
    EXPECT_TRUE(withPrefix(run.lines(), "recv username").empty());
    EXPECT_TRUE(withPrefix(run.lines(), "recv password").empty());
    EXPECT_TRUE(withPrefix(run.lines(), "recv signal").empty());
}

TEST(OpenVPNConnectorTest, OneOpenVPNPerConnectorAcrossSessions)
{
    FakeRun run("connect");
    Watched w;
    CommandParameters p = makeParams(fakeOpenVPN());
    std::vector<pid_t> pids;
    for (int round = 0; round < 3; ++round) {
        // Cleared each round, so waitForStatus cannot be satisfied by the CONNECTED or
        // DISCONNECTED of an earlier round.
        w.recorder.clear();
        ASSERT_TRUE(w.connector->connect(&p)) << round;
        ASSERT_TRUE(w.recorder.waitForStatus(CoreEnumTypes::CONNECTED)) << round;
        pids.push_back(w.connector->processId());
        // A second connect while this session lives starts nothing.
        EXPECT_FALSE(w.connector->connect(&p)) << round;
        if (round < 2) {
            w.connector->disconnect();
            ASSERT_TRUE(w.recorder.waitForStatus(CoreEnumTypes::DISCONNECTED)) << round;
        }
    }
    // Three rounds and three starts: the refused second connects started nothing.
    EXPECT_EQ(withPrefix(run.lines(), "start ").size(), 3u);
    EXPECT_TRUE(withPrefix(run.lines(), "overlap ").empty());
    EXPECT_TRUE(gone(pids[0]));
    EXPECT_TRUE(gone(pids[1]));

    // Going away while connected takes the tunnel along (the daemon's exit).
    w.connector->unsubscribe(&w.recorder);
    w.connector.reset();
    // Checked right after reset with no wait. Destroying a connected connector ends and reaps its
    // openvpn before it returns.
    EXPECT_TRUE(gone(pids[2]));
}

// An observer that, still inside the old session's last event, tries to
// take the connection down after the next connect has begun.
class LateDisconnecter : public TypedObserver<ConnectorEvent> {
public:
    explicit LateDisconnecter(OpenVPNConnector* connector) : m_connector(connector) {}
    // onEvent runs on the connector's thread while the test reads the flags, hence the atomics.
    // exchange lets only the first DISCONNECTED through.
    void onEvent(Subject*, const ConnectorEvent& event) override
    {
        if (event.kind != ConnectorEvent::EVENT_STATUS || event.status != CoreEnumTypes::DISCONNECTED ||
            m_fired.exchange(true))
            return;
        m_inside = true;
        // The 300 ms pause keeps the old session's thread inside its last event long enough for
        // the test to start the next connect meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        m_connector->disconnect();
        m_done = true;
    }
    OpenVPNConnector* m_connector;
    std::atomic<bool> m_fired{false};
    std::atomic<bool> m_inside{false};
    std::atomic<bool> m_done{false};
};

TEST(OpenVPNConnectorTest, AnOldSessionsThreadNeverTouchesTheNextOne)
{
    FakeRun run("connect");
    Watched w;
    LateDisconnecter late(w.connector.get());
    w.connector->subscribe(&late);
    CommandParameters p = makeParams(fakeOpenVPN());
    ASSERT_TRUE(w.connector->connect(&p));
    ASSERT_TRUE(w.recorder.waitForStatus(CoreEnumTypes::CONNECTED));
    w.connector->disconnect();
    // The test waits until the observer is inside the old session's last event before connecting
    // again, so the overlap is certain rather than left to timing.
    ASSERT_TRUE(waitUntil([&] { return late.m_inside.load(); }, 15000));

    // The old thread is still inside its last event: the new session waits
    // for it, and what it does then is ignored.
    w.recorder.clear();
    ASSERT_TRUE(w.connector->connect(&p));
    // connect returned only after the old thread finished its event, including the late disconnect
    // call.
    EXPECT_TRUE(late.m_done);
    ASSERT_TRUE(w.recorder.waitForStatus(CoreEnumTypes::CONNECTED));
    pid_t pid = w.connector->processId();
    // The pause gives any effect of the late disconnect time to show. Afterwards the new openvpn
    // still runs and the status is still CONNECTED.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(gone(pid));
    EXPECT_EQ(w.connector->status(), CoreEnumTypes::CONNECTED);
    EXPECT_TRUE(withPrefix(run.lines(), "overlap ").empty());
    // late is declared after w and is destroyed first, so it has to leave the connector's
    // subscribers before then.
    w.connector->unsubscribe(&late);
}

TEST(OpenVPNConnectorTest, TheTwoConnectorsKeepTheirOwnProcess)
{
    FakeRun run("connect");
    Watched udp(0);
    Watched tcp(1);
    CommandParameters pu = makeParams(fakeOpenVPN());
    CommandParameters pt = makeParams(fakeOpenVPN(), CoreEnumTypes::OPENVPN_TCP);
    ASSERT_TRUE(udp.connector->connect(&pu));
    // Both connectors run at once. Each has its own management socket, as the command-line test
    // shows.
    ASSERT_TRUE(tcp.connector->connect(&pt));
    ASSERT_TRUE(udp.recorder.waitForStatus(CoreEnumTypes::CONNECTED));
    ASSERT_TRUE(tcp.recorder.waitForStatus(CoreEnumTypes::CONNECTED));
    pid_t udpPid = udp.connector->processId();
    pid_t tcpPid = tcp.connector->processId();
    ASSERT_NE(udpPid, tcpPid);

    tcp.connector->disconnect();
    ASSERT_TRUE(tcp.recorder.waitForStatus(CoreEnumTypes::DISCONNECTED));
    EXPECT_TRUE(gone(tcpPid));
    // Ending the TCP session leaves the UDP process and its status untouched, and no DISCONNECTED
    // reaches the UDP recorder.
    EXPECT_FALSE(gone(udpPid));
    EXPECT_EQ(udp.connector->status(), CoreEnumTypes::CONNECTED);
    EXPECT_FALSE(udp.recorder.hasStatus(CoreEnumTypes::DISCONNECTED));

    udp.connector->disconnect();
    ASSERT_TRUE(udp.recorder.waitForStatus(CoreEnumTypes::DISCONNECTED));
    EXPECT_TRUE(gone(udpPid));
}

TEST(OpenVPNConnectorTest, StartFailures)
{
    Watched w;
    // A null parameter set is refused before anything is announced.
    EXPECT_FALSE(w.connector->connect(nullptr));
    EXPECT_TRUE(w.recorder.events().empty());

    // The program does not exist. connect returns false and sets CONN_FAILED itself, but emits
    // only CONNECT_STARTED.
    CommandParameters p = makeParams("/nonexistent/openvpn");
    EXPECT_FALSE(w.connector->connect(&p));
    EXPECT_EQ(w.connector->status(), CoreEnumTypes::CONN_FAILED);
    // CONNECT_STARTED only: the failure itself is left to the caller.
    EXPECT_EQ(w.recorder.statuses(), std::vector<CoreEnumTypes::ConnectionStatus>{CoreEnumTypes::CONNECT_STARTED});

    // Texts that openvpn would take for options of its own never reach it.
    struct Case {
        const char* server;
        const char* profile;
    } cases[] = {
        {"--up", "/nonexistent/profile.ovpn"},
        {"-", "/nonexistent/profile.ovpn"},
        {"", "/nonexistent/profile.ovpn"},
        {"192.0.2.1", "--script-security"},
        {"192.0.2.1", ""},
    };
    // A server or profile that is empty or begins with '-' is refused. The fresh record file shows
    // the fake never started.
    for (const Case& c : cases) {
        FakeRun run("connect");
        Watched one;
        CommandParameters bad = makeParams(fakeOpenVPN());
        bad.setServerAddr(c.server);
        bad.setOvpnProfilePath(c.profile);
        EXPECT_FALSE(one.connector->connect(&bad)) << c.server << " " << c.profile;
        EXPECT_EQ(one.connector->status(), CoreEnumTypes::CONN_FAILED);
        EXPECT_TRUE(withPrefix(run.lines(), "start ").empty()) << c.server << " " << c.profile;
    }
}

TEST(OpenVPNConnectorTest, OpenvpnReadsACheckedCopyOfTheProfile)
{
    FakeRun run("connect");
    Watched w;
    CommandParameters p = makeParams(fakeOpenVPN());
    ASSERT_TRUE(w.connector->connect(&p));
    ASSERT_TRUE(waitUntil([&] { return !withPrefix(run.lines(), "start ").empty(); }, 10000));
    std::string line = withPrefix(run.lines(), "start ")[0];
    size_t config = line.find(" --config ");
    ASSERT_NE(config, std::string::npos) << line;
    // The offset 10 is the length of " --config ", so this takes the word that follows it up to
    // the next space.
    std::string copy = line.substr(config + 10, line.find(' ', config + 10) - config - 10);
    EXPECT_NE(copy, profilePath());
    EXPECT_EQ(readWholeFile(copy), kProfileText);
    struct stat st;
    // lstat checks the file itself rather than where a link might lead. The copy must be owned by
    // root with no group or other permission bits.
    ASSERT_EQ(lstat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 077, 0u);
    w.connector->disconnect();
}

// Whatever a local user can write never runs as root: neither a program of
// theirs nor a profile that tells openvpn to run one.
TEST(OpenVPNConnectorTest, UntrustedProgramOrProfileIsNeverStarted)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "owners other than root need root to make";
    const uid_t nobody = 65534;
    TempDir dir;
    // Each program is a copy of the fake binary with the owner and mode given. The file is written
    // 0700 first, so the mode is applied only after chown.
    auto program = [&](const std::string& name, uid_t owner, mode_t mode) {
        std::string path = dir.file(name);
        EXPECT_TRUE(writeWholeFile(path, readWholeFile(fakeOpenVPN()), 0700));
        EXPECT_EQ(chown(path.c_str(), owner, 0), 0);
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        return path;
    };
    auto profile = [&](const std::string& name, const std::string& text) {
        EXPECT_TRUE(writeWholeFile(dir.file(name), text));
        return dir.file(name);
    };
    // A folder owned by nobody, so a root-owned program inside it still lives under a folder
    // another user controls.
    ASSERT_EQ(mkdir(dir.file("users").c_str(), 0755), 0);
    ASSERT_EQ(chown(dir.file("users").c_str(), nobody, nobody), 0);
    struct Case {
        const char* name;
        std::string program;
        std::string profile;
    } cases[] = {
        {"program of another user", program("nobodys", nobody, 0755), profilePath()},
        {"group-writable program", program("writable", 0, 0775), profilePath()},
        {"program in a folder of another user", program("users/openvpn", 0, 0755), profilePath()},
        {"relative program", "openvpn", profilePath()},
        {"profile with an up script", fakeOpenVPN(), profile("up.ovpn", "client\nscript-security 2\nup /bin/true\n")},
        {"profile with a plugin", fakeOpenVPN(), profile("plugin.ovpn", "client\nplugin /tmp/x.so\n")},
        {"missing profile", fakeOpenVPN(), dir.file("none.ovpn")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRun run("connect");
        Watched w;
        CommandParameters p = makeParams(c.program);
        p.setOvpnProfilePath(c.profile.c_str());
        // Every case is refused before starting anything, and processId stays 0.
        EXPECT_FALSE(w.connector->connect(&p));
        EXPECT_EQ(w.connector->status(), CoreEnumTypes::CONN_FAILED);
        EXPECT_TRUE(withPrefix(run.lines(), "start ").empty());
        EXPECT_EQ(w.connector->processId(), 0);
    }
}

// The profile is read with the rights of whoever asked: a file only root may
// read is, for anyone else, as good as missing.
TEST(OpenVPNConnectorTest, TheProfileIsReadWithTheRequestersRights)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "taking another user's identity needs root";
    startLog();
    TempDir dir;
    // The directory is opened to everyone, so only each profile's own mode and group decide
    // access.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    auto profile = [&](const std::string& name, mode_t mode, gid_t group) {
        std::string path = dir.file(name);
        EXPECT_TRUE(writeWholeFile(path, kProfileText));
        EXPECT_EQ(chown(path.c_str(), 0, group), 0);
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        return path;
    };
    ClientIdentity nobody;
    nobody.uid = 65534;
    nobody.gid = 65534;
    ClientIdentity inGroup = nobody;
    inGroup.groups = {4242};
    struct Case {
        const char* name;
        std::string profile;
        // A null requester means a request made inside the daemon, which reads with root's rights.
        const ClientIdentity* requester;
        bool starts;
    } cases[] = {
        {"root's profile asked for by nobody", profile("roots.ovpn", 0600, 0), &nobody, false},
        {"root's profile asked for inside the daemon", profile("roots2.ovpn", 0600, 0), nullptr, true},
        {"a profile for everyone asked for by nobody", profile("open.ovpn", 0644, 0), &nobody, true},
        {"the group's profile asked for by a member", profile("group.ovpn", 0640, 4242), &inGroup, true},
        {"the group's profile asked for by nobody", profile("group2.ovpn", 0640, 4242), &nobody, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRun run("connect");
        Watched w;
        CommandParameters p = makeParams(fakeOpenVPN());
        p.setOvpnProfilePath(c.profile.c_str());
        p.setRequester(c.requester);
        if (!c.starts) {
            EXPECT_FALSE(w.connector->connect(&p));
            EXPECT_EQ(w.connector->status(), CoreEnumTypes::CONN_FAILED);
            EXPECT_TRUE(withPrefix(run.lines(), "start ").empty());
            // The refusal names the profile and the access error the requester would get.
            EXPECT_NE(logText().find("OpenVPNConnector: Refusing the profile: " + c.profile + ": Permission denied"),
                      std::string::npos);
            continue;
        }
        ASSERT_TRUE(w.connector->connect(&p));
        EXPECT_TRUE(waitUntil([&] { return !withPrefix(run.lines(), "start ").empty(); }, 10000));
        w.connector->disconnect();
        // Either end, whichever comes: waiting for one first would wait out
        // its whole bound when the other came.
        EXPECT_TRUE(waitUntil([&] {
            return w.recorder.hasStatus(CoreEnumTypes::CONN_FAILED) || w.recorder.hasStatus(CoreEnumTypes::DISCONNECTED);
        }, kRecorderWaitMs));
    }
}

TEST(OpenVPNConnectorTest, ForeignManagementFolderIsRefused)
{
    TempDir root;
    {
        ScopedEnv env("PELLORIX_ROOT", root.path().c_str());
        // Reloaded so that SystemPaths resolves under the temporary root set just above.
        PlatformEnv::reload();
        std::string folder = SystemPaths::resolve("/var/run/velmora-openvpn");
        // A link planted where the folder belongs must not be followed.
        ASSERT_EQ(system(("mkdir -p " + root.path() + "/var/run && ln -s " + root.path() + " " + folder).c_str()), 0);

        FakeRun run("connect");
        Watched w;
        CommandParameters p = makeParams(fakeOpenVPN());
        EXPECT_FALSE(w.connector->connect(&p));
        EXPECT_EQ(w.connector->status(), CoreEnumTypes::CONN_FAILED);
        EXPECT_TRUE(withPrefix(run.lines(), "start ").empty());
    }
    // Reloaded after the block, once env has gone out of scope, so later tests no longer resolve
    // paths under this temporary root.
    PlatformEnv::reload();
}

} // namespace
