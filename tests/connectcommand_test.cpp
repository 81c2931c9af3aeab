/*
 * Exercises the connect, reconnect and disconnect commands against fake connectors and a sandbox
 * whose journal records tool calls such as pfctl. Each test starts commands, then drives a fake
 * connector through a scripted status list or reports statuses by hand. It then checks the
 * statuses the commands announced, the filters left applied, the connector's call and observer
 * counts, and the connection record. The helpers turn task lists into short strings, hold a
 * delivering thread inside an observer, and capture the final states the dispatcher sends. One
 * helper also locks the connect commands' shared task mutex, so a race with a disconnect can be
 * set up in a fixed order.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "command/command.h"
#include "core/commandparameters.h"
#include "core/connectioninfo.h"
#include "core/vpncore.h"
#include "filter/filtermanager.h"
#include "platform/platformenv.h"
#include "protocol/vpnconnector.h"
#include "tests/commandfixture.h"
#include "tests/logsupport.h"
#include "tests/testsupport.h"
#include "util/dnsmanager.h"
#include "util/process.h"
#include "command/connectcommand.h"
#include "command/disconnectcommand.h"
#include "command/reconnectcommand.h"
#include "task/connectiontask.h"
#include "task/disconnectiontask.h"
#include "task/filterofftask.h"
#include "task/filterontask.h"
#include "task/savednssettingstask.h"
#include "task/setswitchingserverstask.h"
#include "task/waitforsignaltask.h"
#include "util/filesystem.h"

namespace {
using S = CoreEnumTypes;

// After a connection that was taken down: no filter, a disconnected record
// and nobody left observing the connector.
void expectNothingLeft(FakeConnectors& fakes, FakeConnector* fake)
{
    // Uses EXPECT rather than ASSERT, so all three checks are reported even when an earlier one
    // fails.
    EXPECT_TRUE(noFilterApplied());
    EXPECT_EQ(fakes.recordStatus(), S::DISCONNECTED);
    EXPECT_EQ(fake->observerCount(), 0u);
}

// A short text per task: its kind and mask.
std::string describe(CommandTask* task)
{
    // The casts are tried in this order and the first match names the task. Any type not listed
    // comes out as "?", so a wrong list fails the comparison instead of crashing.
    if (auto* t = dynamic_cast<SetSwitchingServersTask*>(task))
        return std::string("switch(") + (t->m_switching ? "1" : "0") + ")";
    if (dynamic_cast<DisconnectionTask*>(task))
        return "disconnect";
    if (auto* t = dynamic_cast<FilterOffTask*>(task))
        return "off(" + std::to_string(t->m_filterMask) + ")";
    if (auto* t = dynamic_cast<FilterOnTask*>(task))
        return "on(" + std::to_string(t->m_filterMask) + ")";
    if (auto* t = dynamic_cast<WaitForDisconnectedTask*>(task))
        return "wait(" + std::to_string(t->m_timeoutMs) + ")";
    if (dynamic_cast<SaveDNSSettingsTask*>(task))
        return "savedns";
    if (dynamic_cast<ConnectionTask*>(task))
        return "connection";
    return "?";
}

// Keeps the list's order, so comparing against an expected vector checks both the kinds of tasks
// and their sequence.
std::vector<std::string> describe(TaskBasedCommand::TaskList& tasks)
{
    std::vector<std::string> names;
    for (auto& task : tasks)
        names.push_back(describe(task.get()));
    return names;
}

// Holds the thread that delivers the first event of this kind (and status,
// for status events) inside its update until released.
class Gate : public TypedObserver<ConnectorEvent> {
public:
    // The status argument only matters when kind is the status event kind; for any other kind it
    // is ignored.
    explicit Gate(std::uint32_t kind, CoreEnumTypes::ConnectionStatus status = CoreEnumTypes::NOT_CONNECTED)
        : m_kind(kind), m_status(status)
    {
    }
    void onEvent(Subject*, const ConnectorEvent& event) override
    {
        // Events of another kind, or status events with another status, pass straight through.
        if (event.kind != m_kind || (m_kind == ConnectorEvent::EVENT_STATUS && event.status != m_status))
            return;
        // Only the first matching delivery is held. Later ones see m_inside already true and
        // return at once, so a second thread is never stuck here.
        if (m_inside.exchange(true))
            return;
        // Polls every millisecond. A test that never sets m_release leaves the delivering thread
        // here for good.
        while (!m_release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Tests poll m_inside to know that a thread is now held inside onEvent.
    std::atomic<bool> m_inside{false};
    std::atomic<bool> m_release{false};

private:
    const std::uint32_t m_kind;
    const CoreEnumTypes::ConnectionStatus m_status;
};

// An OpenVPN UDP connection with no kill switch runs to CONNECTED, then ends when the fake reports
// DISCONNECTED.
TEST(ConnectCommand, ConnectsWhileDisconnectedAndTearsDownWhenTheTunnelEnds)
{
    FakeConnectors fakes;
    FakeConnector* fake = fakes[S::OPENVPN_UDP];
    fake->setScript({S::CONNECTING, S::CONNECTED});
    auto connect = startConnect(fakes.context(), S::OPENVPN_UDP, "ovpn.example");

    ASSERT_TRUE(connect->events.waitForStatus(S::CONNECTED));
    // The command's own thread finishes its startup work while the command stays RUNNING,
    // observing the connector until the tunnel ends.
    ASSERT_TRUE(waitUntil([&] { return !connect->command.m_running; }, kCommandWaitMs));
    EXPECT_EQ(connect->command.status(), Command::RUNNING);
    EXPECT_EQ(connect->events.statuses(),
              (Statuses{S::CONNECT_STARTED, S::CONNECTING, S::ADDING_PROTECTION, S::CONNECTED}));
    EXPECT_EQ(fake->m_connectCalls, 1);
    // Without the kill switch only the DNS filter goes on, and pfctl never appears in the journal.
    EXPECT_TRUE(applied(FilterManager::FILTER_DNS));
    EXPECT_FALSE(applied(FilterManager::FILTER_WEAK_KILLSWITCH));
    EXPECT_FALSE(applied(FilterManager::FILTER_FULL_KILLSWITCH));
    EXPECT_FALSE(applied(FilterManager::FILTER_IPV6));
    EXPECT_FALSE(contains(g_sandbox.journal(), "pfctl"));
    // While the tunnel is up, exactly one observer (the command) watches the connector.
    EXPECT_EQ(fake->observerCount(), 1u);

    fake->report(S::DISCONNECTED);
    ASSERT_TRUE(waitFinished(connect->command));
    std::vector<RecordedEvent> events = connect->events.events();
    // Six events: the four statuses seen above, then REMOVING_PROTECTION and DISCONNECTED. Both
    // protection events carry the server in value1 and the protocol text in value2.
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events[2].status, S::ADDING_PROTECTION);
    EXPECT_EQ(events[2].value1, "ovpn.example");
    EXPECT_EQ(events[2].value2, "openvpn-udp");
    EXPECT_EQ(events[4].status, S::REMOVING_PROTECTION);
    EXPECT_EQ(events[4].value1, "ovpn.example");
    EXPECT_EQ(events[4].value2, "openvpn-udp");
    EXPECT_EQ(events[5].status, S::DISCONNECTED);
    EXPECT_TRUE(noFilterApplied());
    // A finished command no longer observes its connector.
    EXPECT_EQ(fake->observerCount(), 0u);
}

// Two commands target the same connector, but the one built first is executed only after the other
// has connected.
TEST(ConnectCommand, AnOlderRequestThatComesSecondIsDropped)
{
    FakeConnectors fakes;
    FakeConnector* fake = fakes[S::OPENVPN_UDP];
    fake->setScript({S::CONNECTING, S::CONNECTED});
    CommandParameters olderParams = makeParams(S::OPENVPN_UDP, "older.example");
    CommandParameters newerParams = makeParams(S::OPENVPN_UDP, "newer.example");
    // The command constructed first counts as the older request, whatever order the two are
    // executed in.
    ConnectCommand older(fakes.context(), &olderParams);
    ConnectCommand newer(fakes.context(), &newerParams);
    ThreadEnd olderEnd(older);
    ThreadEnd newerEnd(newer);
    EventRecorder olderEvents;
    EventRecorder newerEvents;
    older.subscribe(&olderEvents);
    newer.subscribe(&newerEvents);

    // The newer request's thread got there first.
    newer.execute();
    ASSERT_TRUE(newerEvents.waitForStatus(S::CONNECTED));
    older.execute();
    ASSERT_TRUE(waitFinished(older));
    // The dropped request announces nothing at all and never reaches the connector, so the connect
    // count stays at 1.
    EXPECT_TRUE(olderEvents.events().empty());
    EXPECT_EQ(fake->m_connectCalls, 1);
    EXPECT_EQ(newer.status(), Command::RUNNING);

    fake->report(S::DISCONNECTED);
    ASSERT_TRUE(waitFinished(newer));
}

// The script passes through RECONNECTING to a second CONNECTED. Each CONNECTED must be preceded by
// its own ADDING_PROTECTION, showing the filters go on again.
TEST(ConnectCommand, ForwardsOtherEventsAndAppliesTheFiltersOnEveryConnected)
{
    FakeConnectors fakes;
    FakeConnector* fake = fakes[S::OPENVPN_TCP];
    fake->setScript({S::CONNECTING, S::CONNECTED, S::RECONNECTING, S::CONNECTED});
    auto connect = startConnect(fakes.context(), S::OPENVPN_TCP, "tcp.example");
    // Waits for seven statuses rather than for CONNECTED, because the first CONNECTED arrives
    // before the script has finished.
    ASSERT_TRUE(waitUntil([&] { return connect->events.statuses().size() >= 7; }, kCommandWaitMs));
    EXPECT_EQ(connect->events.statuses(),
              (Statuses{S::CONNECT_STARTED, S::CONNECTING, S::ADDING_PROTECTION, S::CONNECTED, S::RECONNECTING,
                        S::ADDING_PROTECTION, S::CONNECTED}));
    // value1 points into this buffer, so it must outlive the delivery; the join below guarantees
    // that.
    char line[] = "a log line";
    ConnectorEvent log;
    log.kind = ConnectorEvent::EVENT_LOG;
    log.value1 = line;
    // Delivers from a separate thread, as a real connector would, and joins so the event has been
    // recorded before it is read.
    std::thread([&] { fake->notify(&log); }).join();
    std::vector<RecordedEvent> events = connect->events.events();
    EXPECT_EQ(events.back().kind, ConnectorEvent::EVENT_LOG);
    EXPECT_EQ(events.back().value1, "a log line");

    // Ends the tunnel so the command finishes before the fakes go out of scope.
    fake->report(S::DISCONNECTED);
    ASSERT_TRUE(waitFinished(connect->command));
}

// Both extra flags are set; this test ties them to the kill switch and IPv6 filters checked below.
TEST(ConnectCommand, KillSwitchRoadRaisesTheWeakThenTheFullProtection)
{
    FakeConnectors fakes;
    FakeConnector* fake = fakes[S::OPENVPN_UDP];
    fake->setScript({S::CONNECTING});
    auto connect = startConnect(fakes.context(), S::OPENVPN_UDP, "ovpn.example", true, true);
    ASSERT_TRUE(connect->events.waitForStatus(S::CONNECTING));
    // Before CONNECTED only the weak kill switch is up, and the DNS filter is not yet applied.
    ASSERT_TRUE(waitUntil([&] { return !connect->command.m_running; }, kCommandWaitMs));
    // The weak kill switch was up before the connector started.
    EXPECT_TRUE(fake->m_weakAtConnect);
    EXPECT_TRUE(applied(FilterManager::FILTER_WEAK_KILLSWITCH));
    EXPECT_FALSE(applied(FilterManager::FILTER_DNS));

    // No wait follows, since report delivers on this thread. By its return the command has
    // replaced the weak kill switch with the full set of filters.
    fake->report(S::CONNECTED);
    EXPECT_EQ(connect->events.statuses(),
              (Statuses{S::CONNECT_STARTED, S::CONNECTING, S::ADDING_PROTECTION, S::CONNECTED}));
    EXPECT_FALSE(applied(FilterManager::FILTER_WEAK_KILLSWITCH));
    EXPECT_TRUE(applied(FilterManager::FILTER_FULL_KILLSWITCH));
    EXPECT_TRUE(applied(FilterManager::FILTER_IPV6));
    EXPECT_TRUE(applied(FilterManager::FILTER_DNS));
    // The rule file written for pfctl must hold the address the full kill switch is expected to
    // name.
    EXPECT_TRUE(contains(readWholeFile(g_sandbox.state("pfctl/rules")), "10.20.30.40"));

    // An abnormal end is passed on as the final status. All filters come off and pfctl is
    // disabled.
    fake->report(S::ABNORMALLY_DISCONNECTED);
    ASSERT_TRUE(waitFinished(connect->command));
    EXPECT_EQ(connect->events.statuses().back(), S::ABNORMALLY_DISCONNECTED);
    EXPECT_TRUE(noFilterApplied());
    EXPECT_TRUE(contains(g_sandbox.journal(), "pfctl -d"));
    EXPECT_EQ(fake->observerCount(), 0u);
}

TEST(ConnectCommand, FailingProtectionTakesTheTunnelDownAsConnFailed)
{
    // The log is started and captured from this point, so the lines checked at the end belong to
    // this test.
    startLog();
    LogFromHere log;
    FakeConnectors fakes;
    FakeConnector* fake = fakes[S::OPENVPN_UDP];
    fake->setScript({S::CONNECTING});
    auto connect = startConnect(fakes.context(), S::OPENVPN_UDP, "ovpn.example", true);
    ASSERT_TRUE(connect->events.waitForStatus(S::CONNECTING));
    ASSERT_TRUE(waitUntil([&] { return !connect->command.m_running; }, kCommandWaitMs));

    // pfctl now refuses every rule file: the full kill switch cannot go up.
    writeWholeFile(g_sandbox.state("pfctl/fail-f"), "");
    // Applying the filters now fails. The command asks the connector to disconnect once and ends
    // in CONN_FAILED instead of CONNECTED.
    fake->report(S::CONNECTED);
    ASSERT_TRUE(waitFinished(connect->command));
    EXPECT_EQ(connect->events.statuses(),
              (Statuses{S::CONNECT_STARTED, S::CONNECTING, S::ADDING_PROTECTION, S::DISCONNECTING,
                        S::REMOVING_PROTECTION, S::CONN_FAILED}));
    EXPECT_EQ(fake->m_disconnectCalls, 1);
    EXPECT_TRUE(noFilterApplied());
    EXPECT_EQ(fake->observerCount(), 0u);

    // Its lines on the connector's events name the function the command is
    // known by as the connector's observer.
    std::vector<std::string> lines = splitLines(log.text());
    for (const char* text : {"ConnectCommand: Executing the post-command-tasks after connection",
                             "ConnectCommand: The connection failed due to error applying the filters"}) {
        SCOPED_TRACE(text);
        auto line = std::find_if(lines.begin(), lines.end(),
                                 [&](const std::string& l) { return l.find(text) != std::string::npos; });
        ASSERT_NE(line, lines.end());
        // Each matching line must name the update function; the line itself is printed on failure.
        EXPECT_NE(line->find(":update)"), std::string::npos) << *line;
    }
}

TEST(ConnectCommand, PreparesItsTaskListsByTheRecordState)
{
    // Each case sets a record state, then calls prepareTasks directly without execute. It checks
    // the outcome, both task lists in describe's form, and any statuses announced during
    // preparation.
    struct Case {
        const char* name;
        CoreEnumTypes::ConnectionStatus recordStatus;
        CoreEnumTypes::VPNProto recordProto;
        const char* recordServer;
        CoreEnumTypes::VPNProto proto;
        const char* server;
        bool killSwitch;
        bool ipv6;
        int outcome;
        std::vector<std::string> pre;
        std::vector<std::string> post;
        Statuses notified;
    };
    const std::vector<std::string> dnsOnly = {"on(4)"};
    const std::vector<std::string> all = {"off(1)", "on(2)", "on(8)", "on(4)"};
    // Switching marks the record, disconnects the old connection, turns filters off and waits. The
    // 5000 matches the default m_disconnectWaitMs checked in another test.
    const std::vector<std::string> switching = {"switch(1)", "disconnect", "off(15)", "wait(5000)"};
    // Same server and protocol is skipped: re-announced as CONNECTED when already connected,
    // silent while still connecting. A protocol with no connector fails but still has both lists
    // built.
    const std::vector<Case> cases = {
        {"disconnected", S::NOT_CONNECTED, S::NONE, nullptr, S::OPENVPN_UDP, "b", false, false,
         ConnectCommand::PREPARE_GO, {}, dnsOnly, {}},
        {"failed before, wireguard with kill switch", S::CONN_FAILED, S::NONE, "b", S::WIREGUARD, "b", true, true,
         ConnectCommand::PREPARE_GO, {"savedns", "on(1)"}, all, {}},
        {"disconnecting", S::DISCONNECTING, S::OPENVPN_TCP, "a", S::OPENVPN_UDP, "b", false, false,
         ConnectCommand::PREPARE_GO, {"wait(5000)"}, dnsOnly, {}},
        {"removing protection, kill switch", S::REMOVING_PROTECTION, S::OPENVPN_TCP, "a", S::OPENVPN_UDP, "b", true,
         false, ConnectCommand::PREPARE_GO, {"wait(5000)", "on(1)"}, {"off(1)", "on(2)", "on(4)"}, {}},
        {"connected elsewhere", S::CONNECTED, S::OPENVPN_TCP, "a", S::OPENVPN_UDP, "b", false, true,
         ConnectCommand::PREPARE_GO, switching, {"on(8)", "on(4)"}, {}},
        {"connecting, same server other protocol", S::CONNECTING, S::OPENVPN_TCP, "a", S::OPENVPN_UDP, "a", false,
         false, ConnectCommand::PREPARE_GO, switching, dnsOnly, {}},
        {"connected, same server and protocol", S::CONNECTED, S::OPENVPN_UDP, "a", S::OPENVPN_UDP, "a", true, false,
         ConnectCommand::PREPARE_SKIP, {}, {}, {S::CONNECTED}},
        {"connecting, same server and protocol", S::AUTH, S::OPENVPN_UDP, "a", S::OPENVPN_UDP, "a", false, false,
         ConnectCommand::PREPARE_SKIP, {}, {}, {}},
        {"no connector for the protocol", S::NOT_CONNECTED, S::NONE, nullptr, S::NONE, "b", true, false,
         ConnectCommand::PREPARE_FAIL, {"on(1)"}, {"off(1)", "on(2)", "on(4)"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeConnectors fakes;
        // A null recordServer stores no current parameters in the record, only its status.
        if (c.recordServer) {
            CommandParameters current = makeParams(c.recordProto, c.recordServer);
            fakes.setRecord(c.recordStatus, &current);
        } else {
            fakes.setRecord(c.recordStatus, nullptr);
        }
        CommandParameters params = makeParams(c.proto, c.server, c.killSwitch, c.ipv6);
        EventRecorder recorder;
        {
            ConnectCommand command(fakes.context(), &params);
            command.subscribe(&recorder);
            EXPECT_EQ(command.prepareTasks(), c.outcome);
            EXPECT_EQ(describe(command.m_preCommandTasks), c.pre);
            EXPECT_EQ(describe(command.m_postCommandTasks), c.post);
            EXPECT_EQ(recorder.statuses(), c.notified);
            // Only the go outcome binds a connector and a connection task; a skip or a failure
            // leaves m_connector null.
            if (c.outcome == ConnectCommand::PREPARE_GO) {
                // Observing the new connector, paused until the pre-connection tasks succeed.
                EXPECT_EQ(command.m_connector, fakes[c.proto]);
                EXPECT_TRUE(command.isPaused());
                ASSERT_NE(command.m_connectionTask, nullptr);
                EXPECT_EQ(describe(command.m_connectionTask.get()), "connection");
            } else {
                EXPECT_EQ(command.m_connector, nullptr);
            }
        }
        for (CoreEnumTypes::VPNProto proto : FakeConnectors::kProtocols)
            EXPECT_EQ(fakes[proto]->observerCount(), 0u) << proto;
    }
}

// A second connect to another server on the same connector switches over, while the first command
// is still running.
TEST(ConnectCommand, SwitchesServersWithoutSeeingTheOldConnectionsEnd)
{
    FakeConnectors fakes;
    FakeConnector* fake = fakes[S::OPENVPN_UDP];
    fake->setScript({S::CONNECTING, S::CONNECTED});
    CommandParameters oldParams = makeParams(S::OPENVPN_UDP, "old.example");
    auto oldCommand = startConnect(fakes.context(), oldParams);
    ASSERT_TRUE(oldCommand->events.waitForStatus(S::CONNECTED));
    // The record is set by hand to the old connection's parameters, so the new command sees a live
    // connection elsewhere.
    fakes.setRecord(S::CONNECTED, &oldParams);

    auto connect = startConnect(fakes.context(), S::OPENVPN_UDP, "new.example");
    // Four statuses means the new connection reached CONNECTED (CONNECT_STARTED through
    // CONNECTED).
    ASSERT_TRUE(waitUntil([&] { return connect->events.statuses().size() >= 4; }, kCommandWaitMs));
    ASSERT_TRUE(waitFinished(oldCommand->command));

    // The old connection went down while the record said "switching".
    EXPECT_TRUE(fake->m_switchingAtDisconnect);
    EXPECT_EQ(fake->m_disconnectCalls, 1);
    // Two connect calls, one per command, both on the same fake connector.
    EXPECT_EQ(fake->m_connectCalls, 2);
    Statuses oldStatuses = oldCommand->events.statuses();
    EXPECT_EQ(oldStatuses.back(), S::DISCONNECTED);
    // The new command saw nothing of the old connection's end.
    EXPECT_EQ(connect->events.statuses(),
              (Statuses{S::CONNECT_STARTED, S::CONNECTING, S::ADDING_PROTECTION, S::CONNECTED}));
    {
        // Scoped so the guarded pointer is released before the rest of the test.
        GuardedPtr<ConnectionInfo> info = fakes.context().getConnectionInfo();
        // The switching flag is cleared once the switch has completed.
        EXPECT_FALSE(info->isSwitchingServers());
    }
    EXPECT_TRUE(contains(g_sandbox.journal(), "pfctl -d"));
    // Only the new command still observes the connector (the wait task left it).
    EXPECT_EQ(fake->observerCount(), 1u);

    fake->report(S::DISCONNECTED);
    ASSERT_TRUE(waitFinished(connect->command));
    EXPECT_EQ(fake->observerCount(), 0u);
}

// The old connector is left in DISCONNECTING without any event and never reports its end, so the
// wait for it must time out.
TEST(ConnectCommand, OldConnectionThatStaysUpFailsTheCommand)
{
    FakeConnectors fakes;
    FakeConnector* old = fakes[S::OPENVPN_TCP];
    // Sets the status without notifying observers, so no command ever hears of it.
    old->setStatusSilently(S::DISCONNECTING);
    CommandParameters oldParams = makeParams(S::OPENVPN_TCP, "old.example");
    fakes.setRecord(S::DISCONNECTING, &oldParams);

    CommandParameters params = makeParams(S::OPENVPN_UDP, "new.example", true);
    EventRecorder recorder;
    ConnectCommand command(fakes.context(), &params);
    ThreadEnd commandEnd(command);
    EXPECT_EQ(command.m_disconnectWaitMs, 5000);
    // Shortens the wait to 60 ms so the timeout comes quickly. It must be set before execute,
    // because preparation reads it into the wait task.
    command.m_disconnectWaitMs = 60;
    command.subscribe(&recorder);
    command.execute();
    ASSERT_TRUE(waitFinished(command));
    // Only CONN_FAILED is announced; CONNECT_STARTED never comes because the new connector is
    // never started.
    EXPECT_EQ(recorder.statuses(), (Statuses{S::CONN_FAILED}));
    EXPECT_EQ(fakes[S::OPENVPN_UDP]->m_connectCalls, 0);
    EXPECT_TRUE(noFilterApplied());
    EXPECT_EQ(old->observerCount(), 0u);
    EXPECT_EQ(fakes[S::OPENVPN_UDP]->observerCount(), 0u);
    GuardedPtr<ConnectionInfo> info = fakes.context().getConnectionInfo();
    // A failed switch must not leave the record marked as switching servers.
    EXPECT_FALSE(info->isSwitchingServers());
}

// Covers two failures before any tunnel exists: the connector refuses to start, and no connector
// exists for the protocol. Both must end in CONN_FAILED with every filter removed.
TEST(ConnectCommand, FailuresBeforeTheTunnelEndInConnFailed)
{
    struct Case {
        const char* name;
        CoreEnumTypes::VPNProto proto;
        bool connectorStarts;
        Statuses expected;
        int connectCalls;
    };
    const std::vector<Case> cases = {
        {"connector refuses to start", S::WIREGUARD, false, {S::CONNECT_STARTED, S::CONN_FAILED}, 1},
        {"no connector", S::NONE, true, {S::CONN_FAILED}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeConnectors fakes;
        // With S::NONE there is no fake to configure, so connectorStarts is unused in that case.
        if (c.proto != S::NONE)
            fakes[c.proto]->m_connectResult = c.connectorStarts;
        auto connect = startConnect(fakes.context(), c.proto, "server.example", true);
        ASSERT_TRUE(waitFinished(connect->command));
        EXPECT_EQ(connect->events.statuses(), c.expected);
        int calls = 0;
        for (CoreEnumTypes::VPNProto proto : FakeConnectors::kProtocols) {
            calls += fakes[proto]->m_connectCalls;
            EXPECT_EQ(fakes[proto]->observerCount(), 0u);
        }
        EXPECT_EQ(calls, c.connectCalls);
        EXPECT_TRUE(noFilterApplied());
        if (c.proto == S::NONE) {
            // Nothing ran: not even the weak kill switch.
            EXPECT_FALSE(contains(g_sandbox.journal(), "pfctl -f"));
        }
    }
}

// The record already holds the very same parameters. Connected means re-announcing CONNECTED;
// still connecting or adding protection means staying silent.
TEST(ConnectCommand, SameServerIsSkipped)
{
    struct Case {
        CoreEnumTypes::ConnectionStatus record;
        Statuses expected;
    };
    const std::vector<Case> cases = {
        {S::CONNECTED, {S::CONNECTED}},
        {S::CONNECTING, {}},
        {S::ADDING_PROTECTION, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record);
        FakeConnectors fakes;
        CommandParameters params = makeParams(S::OPENVPN_UDP, "same.example", true);
        fakes.setRecord(c.record, &params);
        auto started = startConnect(fakes.context(), params);
        ASSERT_TRUE(waitFinished(started->command));
        EXPECT_EQ(started->events.statuses(), c.expected);
        EXPECT_EQ(fakes[S::OPENVPN_UDP]->m_connectCalls, 0);
        EXPECT_EQ(fakes[S::OPENVPN_UDP]->m_disconnectCalls, 0);
        // An empty journal shows that no filter or tool call was made at all.
        EXPECT_EQ(g_sandbox.journal(), "");
    }
}

// The final states the dispatcher sends to its clients, each with the
// journal of the tools as it was at that moment.
class SentFinalStates : public TypedObserver<char> {
public:
    // Subscribes to the core singleton for its whole lifetime. The destructor unsubscribes, so
    // deliveries stop before the members are destroyed.
    SentFinalStates() { VPNCore::instance()->subscribe(this); }
    ~SentFinalStates() override { VPNCore::instance()->unsubscribe(this); }
    void onEvent(Subject*, const char& first) override
    {
        // The event is the first character of a C string; the text is copied up to its terminating
        // null.
        std::string text = &first;
        if (!contains(text, "\"notificationType\":\"VPN_STATE\""))
            return;
        // Matching on the quoted form keeps names apart: "\"state\":\"DISCONNECTED\"" does not
        // occur inside "\"state\":\"ABNORMALLY_DISCONNECTED\"".
        for (const char* state : {"DISCONNECTED", "CONN_FAILED", "AUTH_FAILED", "ABNORMALLY_DISCONNECTED", "NOT_CONNECTED"}) {
            if (contains(text, std::string("\"state\":\"") + state + "\"")) {
                // Deliveries come on command threads while the test reads the vectors, so every
                // access takes the mutex.
                Guard guard(m_mutex);
                m_states.push_back(state);
                // Snapshots the journal at the moment of sending. Tests can then check which tool
                // calls had already happened before the final state went out.
                m_journals.push_back(g_sandbox.journal());
            }
        }
    }
    std::vector<std::string> states()
    {
        Guard guard(m_mutex);
        return m_states;
    }
    std::vector<std::string> journals()
    {
        Guard guard(m_mutex);
        return m_journals;
    }

private:
    Mutex m_mutex;
    std::vector<std::string> m_states;
    std::vector<std::string> m_journals;
};

// The weak kill switch went up and came down again before this journal ended.
bool weakKillSwitchRevertedIn(const std::string& journal)
{
    // Looks from the last "pfctl -f " load onward. "pfctl -f a\npfctl -d" gives true, while "pfctl
    // -d\npfctl -f a" gives false because no disable follows the last load.
    size_t load = journal.rfind("pfctl -f ");
    return load != std::string::npos && journal.find("pfctl -d", load) != std::string::npos;
}

// Holds every connect and reconnect command at the start of its run.
class TaskMutexHold {
public:
    // Locks the static mutex shared by all connect commands on construction, so their runs block
    // until release.
    TaskMutexHold() { ConnectCommand::m_mutexTasks.lock(); }
    ~TaskMutexHold() { release(); }
    TaskMutexHold(const TaskMutexHold&) = delete;
    TaskMutexHold& operator=(const TaskMutexHold&) = delete;
    void release()
    {
        // The exchange makes release idempotent. An explicit release followed by the destructor
        // unlocks only once.
        if (m_held.exchange(false))
            ConnectCommand::m_mutexTasks.unlock();
    }

private:
    std::atomic<bool> m_held{true};
};

// Runs with one and with two connect requests, both started before a disconnect while the task
// mutex is held.
TEST(ConnectCommand, ADisconnectBeforeThePreparationGetsOneFinalState)
{
    for (int requests : {1, 2}) {
        SCOPED_TRACE(requests);
        FakeConnectors fakes(FakeConnectors::DISPATCHER);
        FakeConnector* fake = fakes[S::OPENVPN_UDP];
        fake->setScript({S::CONNECTING, S::CONNECTED});
        CommandParameters params = makeParams(S::OPENVPN_UDP, "ovpn.example", true);
        SentFinalStates sent;
        EventRecorder events;
        ConnectCommand first(fakes.context(), &params);
        ConnectCommand second(fakes.context(), &params);
        ThreadEnd firstEnd(first);
        ThreadEnd secondEnd(second);
        DisconnectCommand disconnect(fakes.context());
        ThreadEnd disconnectEnd(disconnect);
        {
            // Holding the mutex keeps the connects from starting their work, so the disconnect is
            // certain to come before either has prepared anything.
            TaskMutexHold hold;
            startRecorded(first, events);
            if (requests == 2)
                startRecorded(second, events);
            startRecorded(disconnect, events);
            // Nothing is up yet, but the requests before it are still to come.
            ASSERT_TRUE(waitUntil([&] { return disconnect.m_waitingForConnects.load(); }, kCommandWaitMs));
        }
        ASSERT_TRUE(waitFinished(disconnect));
        ASSERT_TRUE(waitFinished(first));
        // All requests together yield exactly one final state, DISCONNECTED, and no connector is
        // ever called.
        EXPECT_EQ(sent.states(), std::vector<std::string>{"DISCONNECTED"});
        EXPECT_EQ(events.statuses(), (Statuses{S::DISCONNECTED}));
        EXPECT_EQ(fake->m_connectCalls, 0);
        expectNothingLeft(fakes, fake);
        // Overtaken before their preparation: no weak kill switch went up and
        // came down again while the requests held their command slots.
        EXPECT_EQ(g_sandbox.journal(), "");
    }
}

TEST(ConnectCommand, ADisconnectWhileTheConnectIsUnderWayGetsOneFinalStateOnceTheFiltersAreBack)
{
    enum Hold { WEAK_KILL_SWITCH, CONNECTOR };
    struct Case {
        const char* name;
        Hold hold;
        bool switching; // from a connection to another server
        int connectCalls;
    };
    // The weak kill switch cases stop in pfctl before the connector is called, so no connect call
    // is made. The connector case stops inside the fake's connect.
    const std::vector<Case> cases = {
        {"raising the weak kill switch", WEAK_KILL_SWITCH, false, 0},
        {"raising it while switching servers", WEAK_KILL_SWITCH, true, 0},
        {"starting the connector", CONNECTOR, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeConnectors fakes(FakeConnectors::DISPATCHER);
        FakeConnector* fake = fakes[S::OPENVPN_UDP];
        FakeConnector* old = fakes[S::OPENVPN_TCP];
        fake->setScript({S::CONNECTING, S::CONNECTED});
        old->setScript({S::CONNECTING, S::CONNECTED});
        CommandParameters oldParams = makeParams(S::OPENVPN_TCP, "old.example");
        CommandParameters params = makeParams(S::OPENVPN_UDP, "ovpn.example", true);
        EventRecorder events;
        ConnectCommand oldCommand(fakes.context(), &oldParams);
        ThreadEnd oldEnd(oldCommand);
        if (c.switching) {
            // In the switching case an old TCP connection is brought up first and recorded, so the
            // new connect must switch away from it.
            startRecorded(oldCommand, events);
            ASSERT_TRUE(waitConnected(events, fakes));
            fakes.setRecord(S::CONNECTED, &oldParams);
        }
        // Cleared after the old connection is set up, so the journal snapshots reflect only this
        // connect's tool calls.
        g_sandbox.clearJournal();
        SentFinalStates sent;
        ConnectCommand command(fakes.context(), &params);
        ThreadEnd commandEnd(command);
        // Made once the connect is under way: the request comes after it.
        std::unique_ptr<DisconnectCommand> disconnect;
        std::unique_ptr<ThreadEnd> disconnectEnd;
        // pfctl starts held. In the connector case it is released at once and the fake's connect
        // is held instead.
        PfctlHold pfctl;
        if (c.hold == CONNECTOR) {
            pfctl.release();
            fake->m_holdConnect = true;
        }
        startRecorded(command, events);
        // Waits until the command is stuck at the chosen point, so the disconnect is sure to
        // arrive mid-way.
        if (c.hold == CONNECTOR)
            ASSERT_TRUE(waitUntil([&] { return fake->m_connectCalls == 1; }, kCommandWaitMs));
        else
            ASSERT_TRUE(waitUntil([] { return contains(g_sandbox.journal(), "pfctl -f "); }, kCommandWaitMs));

        disconnect.reset(new DisconnectCommand(fakes.context()));
        disconnectEnd.reset(new ThreadEnd(*disconnect));
        startRecorded(*disconnect, events);
        // The disconnect must be waiting for the connect before anything is let go. Otherwise the
        // order under test would not hold.
        ASSERT_TRUE(waitUntil([&] { return disconnect->m_waitingForConnects.load(); }, kCommandWaitMs));
        pfctl.release();
        fake->m_holdConnect = false;

        ASSERT_TRUE(waitFinished(*disconnect));
        ASSERT_TRUE(waitFinished(command));
        if (c.switching) {
            ASSERT_TRUE(waitFinished(oldCommand));
        }
        // One final state for the DISCONNECT (the old connection's end is
        // not announced during the switch), sent once the weak kill switch
        // was back down.
        ASSERT_EQ(sent.states(), std::vector<std::string>{"DISCONNECTED"});
        // Indexing is safe because the ASSERT above proved exactly one state was sent. Its journal
        // must show the weak kill switch loaded and then disabled.
        EXPECT_TRUE(weakKillSwitchRevertedIn(sent.journals()[0])) << sent.journals()[0];
        EXPECT_EQ(fake->m_connectCalls, c.connectCalls);
        EXPECT_TRUE(fake->isDisconnected());
        EXPECT_TRUE(old->isDisconnected());
        EXPECT_EQ(old->observerCount(), 0u);
        expectNothingLeft(fakes, fake);
    }
}

// The command's thread is held while delivering ADDING_PROTECTION. A disconnect then arrives, and
// CONNECTED must never follow.
TEST(ConnectCommand, ADisconnectWhileTheProtectionGoesOnIsNeverFollowedByConnected)
{
    FakeConnectors fakes(FakeConnectors::DISPATCHER);
    FakeConnector* fake = fakes[S::OPENVPN_UDP];
    fake->setScript({S::CONNECTING, S::CONNECTED});
    CommandParameters params = makeParams(S::OPENVPN_UDP, "ovpn.example", true);
    EventRecorder recorder;
    Gate adding(ConnectorEvent::EVENT_STATUS, S::ADDING_PROTECTION);
    ConnectCommand command(fakes.context(), &params);
    ThreadEnd commandEnd(command);
    command.subscribe(&recorder);
    routeToRecord(command);
    command.subscribe(&adding);
    command.execute();
    // From here the command's thread is stuck in the gate, between adding the protection and
    // announcing CONNECTED.
    ASSERT_TRUE(waitUntil([&] { return adding.m_inside.load(); }, kCommandWaitMs));

    // The DISCONNECT is announced and reaches the connector, whose thread is
    // still busy with the protection (as openvpn's SIGINT waits for the
    // management thread).
    DisconnectCommand disconnect(fakes.context());
    ThreadEnd disconnectEnd(disconnect);
    routeToRecord(disconnect);
    disconnect.execute();
    EXPECT_TRUE(waitUntil([&] { return fake->m_disconnectCalls >= 1; }, kCommandWaitMs));
    // Released only after the disconnect has reached the connector, so the command resumes knowing
    // of the disconnect.
    adding.m_release = true;

    ASSERT_TRUE(waitFinished(command));
    ASSERT_TRUE(waitFinished(disconnect));
    Statuses statuses = recorder.statuses();
    // No CONNECTED may be announced at any point, and the last status must be DISCONNECTED.
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), S::CONNECTED), 0);
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(), S::DISCONNECTED);
    expectNothingLeft(fakes, fake);
}

TEST(ConnectCommand, ADisconnectBeforeTheConnectDoesNotStopIt)
{
    FakeConnectors fakes;
    FakeConnector* fake = fakes[S::OPENVPN_UDP];
    fake->setScript({S::CONNECTING, S::CONNECTED});
    // Constructed before the connect but never executed, so it must not count as overriding the
    // connect.
    DisconnectCommand earlier(fakes.context());
    auto connect = startConnect(fakes.context(), S::OPENVPN_UDP, "ovpn.example");
    ASSERT_TRUE(connect->events.waitForStatus(S::CONNECTED));
    EXPECT_FALSE(connect->command.isOverriddenByDisconnect());
    fake->report(S::DISCONNECTED);
    ASSERT_TRUE(waitFinished(connect->command));
}

// Deleting a command while a connector thread is inside its delivery must block until that
// delivery returns.
TEST(ConnectCommand, DeletionWaitsForADeliveryUnderWay)
{
    FakeConnectors fakes;
    FakeConnector* fake = fakes[S::OPENVPN_UDP];
    fake->setScript({S::CONNECTING});
    CommandParameters params = makeParams(S::OPENVPN_UDP, "ovpn.example");
    Gate blocker(ConnectorEvent::EVENT_LOG);
    EventRecorder recorder;
    // Allocated on the heap so another thread can delete it while the delivery is held.
    ConnectCommand* command = new ConnectCommand(fakes.context(), &params);
    command->subscribe(&recorder);
    command->subscribe(&blocker);
    command->execute();
    ASSERT_TRUE(recorder.waitForStatus(S::CONNECTING));
    ASSERT_TRUE(waitUntil([&] { return !command->m_running; }, kCommandWaitMs));

    char line[] = "line";
    ConnectorEvent log;
    log.kind = ConnectorEvent::EVENT_LOG;
    log.value1 = line;
    // The connector's thread delivers a log event and is held inside the gate.
    std::thread connectorThread([&] { fake->notify(&log); });
    ASSERT_TRUE(waitUntil([&] { return blocker.m_inside.load(); }, kCommandWaitMs));

    std::atomic<bool> deleted(false);
    std::thread owner([&] {
        delete command;
        deleted = true;
    });
    // After 100 ms the deletion must still be pending, as it waits for the held delivery.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(deleted);
    blocker.m_release = true;
    // Joins the connector thread first. Once the delivery returns, the deletion can finish and the
    // owner thread can be joined.
    connectorThread.join();
    owner.join();
    EXPECT_TRUE(deleted);
    // The destroyed command no longer observes the connector.
    EXPECT_EQ(fake->observerCount(), 0u);
}

TEST(ConnectCommand, WireguardEndRepairsTheDNSServersTheTunnelUsed)
{
    struct Case {
        const char* name;
        const char* primary;
        const char* configDNS; // null: no configuration file
        const char* serviceDNS;
        bool repaired;
    };
    // Each case sets the primary DNS, the DNS line of the configuration file, and the servers the
    // Wi-Fi service reports at the tunnel's end. The last column says whether the end of the
    // tunnel must repair the Wi-Fi DNS.
    const std::vector<Case> cases = {
        {"smart DNS", "10.9.9.9", "10.64.0.1", "10.9.9.9\n", true},
        {"configuration file", nullptr, "10.64.0.1", "10.64.0.1\n", true},
        {"no configuration file", nullptr, nullptr, "192.168.0.1\n", true},
        {"no configuration file, other server", nullptr, nullptr, "10.64.0.1\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeConnectors fakes;
        FakeConnector* fake = fakes[S::WIREGUARD];
        fake->setScript({S::CONNECTING, S::CONNECTED});
        CommandParameters params = makeParams(S::WIREGUARD, "us-wg12.example");
        if (c.primary)
            params.setPrimaryDNS(c.primary);
        CString configPath = params.getWireguardConfigFilePath();
        ASSERT_NE(configPath.m_text, nullptr);
        // Creates the folder the configuration file lives in; a failure because it already exists
        // is ignored.
        mkdir((g_sandbox.supportFolder() + "/wireguard").c_str(), 0755);
        // Removes any file left by an earlier case before writing this case's version.
        unlink(configPath.m_text);
        if (c.configDNS)
            writeWholeFile(configPath.m_text, std::string("[Interface]\nPrivateKey = abc\nAddress = 10.64.1.2/32\n"
                                                          "DNS = ") + c.configDNS + "\n\n[Peer]\nPublicKey = def\n");
        auto connect = startConnect(fakes.context(), params);
        ASSERT_TRUE(connect->events.waitForStatus(S::CONNECTED));
        // Set only after CONNECTED, so the state seen at the tunnel's end is exactly this case's.
        setWifiServers(c.serviceDNS);
        saveWifiDNS("192.0.2.1");
        // Cleared so dnsRepaired judges only the tool calls made while the tunnel ends.
        g_sandbox.clearJournal();
        fake->report(S::DISCONNECTED);
        ASSERT_TRUE(waitFinished(connect->command));
        EXPECT_EQ(dnsRepaired(), c.repaired) << g_sandbox.journal();
        unlink(configPath.m_text);
    }
}

TEST(ReconnectCommand, AnnouncesReconnectingOrReportsThatItCannotStart)
{
    FakeConnectors fakes;
    FakeConnector* fake = fakes[S::OPENVPN_UDP];
    fake->setScript({S::CONNECTING, S::CONNECTED});
    {
        // The command receives the unique pointer by reference, and the checks below show the
        // caller's pointer stays set.
        std::unique_ptr<CommandParameters> params(new CommandParameters(makeParams(S::OPENVPN_UDP, "re.example")));
        EventRecorder recorder;
        ReconnectCommand command(fakes.context(), params);
        ThreadEnd commandEnd(command);
        EXPECT_TRUE(command.isValid());
        // The caller keeps its parameters; the command has its own copy.
        ASSERT_NE(params, nullptr);
        EXPECT_NE(command.m_params.get(), params.get());
        command.subscribe(&recorder);
        command.execute();
        ASSERT_TRUE(recorder.waitForStatus(S::CONNECTED));
        // RECONNECTING is announced first, then the normal connect sequence follows.
        EXPECT_EQ(recorder.statuses(), (Statuses{S::RECONNECTING, S::CONNECT_STARTED, S::CONNECTING,
                                                 S::ADDING_PROTECTION, S::CONNECTED}));
        fake->report(S::DISCONNECTED);
        ASSERT_TRUE(waitFinished(command));
    }
    {
        std::unique_ptr<CommandParameters> none;
        EventRecorder recorder;
        // Null parameters leave the command invalid. Executing it yields a single echoed log event
        // and no connect, so the count stays at the first block's 1.
        ReconnectCommand command(fakes.context(), none);
        ThreadEnd commandEnd(command);
        EXPECT_FALSE(command.isValid());
        command.subscribe(&recorder);
        command.execute();
        ASSERT_TRUE(waitFinished(command));
        std::vector<RecordedEvent> events = recorder.events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].kind, ConnectorEvent::EVENT_LOG_ECHOED);
        EXPECT_EQ(events[0].value1, "the reconnect command can't be started on this context");
        EXPECT_EQ(fake->m_connectCalls, 1);
    }
}

TEST(DisconnectCommand, DisconnectsWhatIsLiveAndEndsInADisconnectedRecord)
{
    // Each setup places the record and the connectors in a different state before a disconnect
    // runs alone.
    enum Setup { NONE_LIVE, STRAY_CONNECTOR, RECORD_DISCONNECTING, LIVE, ALREADY_DOWN, SILENT, NO_CONNECTOR };
    struct Case {
        const char* name;
        Setup setup;
        Statuses expected;
        int disconnectCalls;
        CoreEnumTypes::ConnectionStatus recordAfter;
    };
    const std::vector<Case> cases = {
        {"nothing to disconnect", NONE_LIVE, {S::DISCONNECTED}, 0, S::DISCONNECTED},
        // No connect command observes the connector: the end is reported here.
        {"record down, connector still starting", STRAY_CONNECTOR, {S::DISCONNECTING, S::DISCONNECTED}, 1,
         S::DISCONNECTED},
        {"already disconnecting", RECORD_DISCONNECTING, {}, 0, S::DISCONNECTING},
        {"live connection", LIVE, {S::DISCONNECTING, S::DISCONNECTED}, 1, S::DISCONNECTED},
        {"tunnel dropped before the announcement", ALREADY_DOWN, {S::DISCONNECTING, S::DISCONNECTED}, 0,
         S::DISCONNECTED},
        {"connector ends without an event", SILENT, {S::DISCONNECTING, S::DISCONNECTED}, 1, S::DISCONNECTED},
        {"record names a protocol without a connector", NO_CONNECTOR, {S::DISCONNECTED}, 0, S::DISCONNECTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeConnectors fakes(FakeConnectors::DISPATCHER);
        FakeConnector* udp = fakes[S::OPENVPN_UDP];
        FakeConnector* tcp = fakes[S::OPENVPN_TCP];
        CommandParameters current = makeParams(S::OPENVPN_UDP, "current.example");
        switch (c.setup) {
        case NONE_LIVE:
            break;
        case STRAY_CONNECTOR:
            // A connector is still starting with no record and no connect command watching it. The
            // disconnect calls it once and reports the end itself.
            tcp->setStatusSilently(S::CONNECT_STARTED);
            break;
        case RECORD_DISCONNECTING:
            fakes.setRecord(S::DISCONNECTING, &current);
            // Record and connector already say DISCONNECTING. The command announces nothing and
            // calls nothing, and the record stays DISCONNECTING.
            udp->setStatusSilently(S::DISCONNECTING);
            break;
        case LIVE:
            fakes.setRecord(S::CONNECTED, &current);
            udp->setStatusSilently(S::CONNECTED);
            break;
        case ALREADY_DOWN:
            fakes.setRecord(S::CONNECTED, &current);
            // The connector is already down though the record says CONNECTED. Both statuses are
            // still announced, without a disconnect call.
            udp->setStatusSilently(S::DISCONNECTED);
            break;
        case SILENT:
            fakes.setRecord(S::CONNECTED, &current);
            udp->setStatusSilently(S::CONNECTED);
            // The fake's disconnect then produces no event, yet the record must still end
            // DISCONNECTED.
            udp->m_silentDisconnect = true;
            break;
        case NO_CONNECTOR: {
            CommandParameters none = makeParams(S::NONE, "current.example");
            fakes.setRecord(S::CONNECTED, &none);
            break;
        }
        }
        EventRecorder recorder;
        DisconnectCommand command(fakes.context());
        ThreadEnd commandEnd(command);
        command.subscribe(&recorder);
        // Only the command's own announcements reach the record here.
        routeToRecord(command);
        command.execute();
        ASSERT_TRUE(waitFinished(command));
        EXPECT_EQ(recorder.statuses(), c.expected);
        EXPECT_EQ(udp->m_disconnectCalls + tcp->m_disconnectCalls, c.disconnectCalls);
        EXPECT_EQ(fakes.recordStatus(), c.recordAfter);
        for (CoreEnumTypes::VPNProto proto : FakeConnectors::kProtocols)
            EXPECT_EQ(fakes[proto]->observerCount(), 0u) << proto;
        // Undone before the next case builds its own fakes.
        stopRoutingToRecord(command);
    }
}

TEST(DisconnectCommand, EndsALiveConnectCommandsTunnel)
{
    FakeConnectors fakes(FakeConnectors::DISPATCHER);
    FakeConnector* fake = fakes[S::IKEV2];
    fake->setScript({S::CONNECTING, S::CONNECTED});
    CommandParameters params = makeParams(S::IKEV2, "ike.example", true);
    // The connect's events go both to its recorder and to the dispatcher, so its statuses update
    // the record.
    auto connect = startConnect(fakes.context(), params, Route::RECORDER_AND_DISPATCHER);
    ASSERT_TRUE(waitConnected(connect->events, fakes));
    {
        GuardedPtr<ConnectionInfo> info = fakes.context().getConnectionInfo();
        // Records IKEV2 as the current protocol before the disconnect runs.
        info->setCurrentProtocol(S::IKEV2);
    }

    DisconnectCommand disconnect(fakes.context());
    ThreadEnd disconnectEnd(disconnect);
    EventRecorder disconnectRecorder;
    disconnect.subscribe(&disconnectRecorder);
    routeToRecord(disconnect);
    disconnect.execute();
    ASSERT_TRUE(waitFinished(disconnect));
    ASSERT_TRUE(waitFinished(connect->command));
    // The connect command reported the end; the disconnect command adds nothing.
    EXPECT_EQ(disconnectRecorder.statuses(), (Statuses{S::DISCONNECTING}));
    EXPECT_EQ(connect->events.statuses(),
              (Statuses{S::CONNECT_STARTED, S::CONNECTING, S::ADDING_PROTECTION, S::CONNECTED, S::DISCONNECTING,
                        S::REMOVING_PROTECTION, S::DISCONNECTED}));
    EXPECT_EQ(fakes.recordStatus(), S::DISCONNECTED);
    EXPECT_TRUE(noFilterApplied());
    EXPECT_EQ(fake->observerCount(), 0u);
}

} // namespace
