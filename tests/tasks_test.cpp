#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include "tests/testsupport.h"
#include "util/dnsmanager.h"
#include "util/process.h"
#include "task/connectiontask.h"
#include "task/disconnectiontask.h"
#include "task/filterofftask.h"
#include "task/filterontask.h"
#include "task/repairdnssettingstask.h"
#include "task/savednssettingstask.h"
#include "task/setswitchingserverstask.h"
#include "task/waitforsignaltask.h"

#include <algorithm>

namespace {
// Makes a heap-held parameter set for OpenVPN over UDP to "ovpn.example". The filter tasks take
// the owning pointer itself, so whatever the pointer holds when the task runs is what the task
// sees.
std::unique_ptr<CommandParameters> paramsPtr(bool killSwitch = true)
{
    return std::unique_ptr<CommandParameters>(
        new CommandParameters(makeParams(CoreEnumTypes::OPENVPN_UDP, "ovpn.example", killSwitch)));
}

TEST(FilterOnTask, MaskWithoutFilterIdsTouchesNothing)
{
    FakeConnectors fakes;
    std::unique_ptr<CommandParameters> params = paramsPtr();
    // None of these masks has any of the bits 1, 2, 4 or 8 that the filters use, so the task must
    // succeed without running a tool.
    for (int mask : {0, 16, 32}) {
        SCOPED_TRACE(mask);
        FilterOnTask task(fakes.context().filterManager(), mask, params);
        EXPECT_TRUE(task.execute());
    }
    EXPECT_EQ(g_sandbox.journal(), "");
    for (int id : {1, 2, 4, 8})
        EXPECT_FALSE(FilterManager::instance()->isFilterApplied(id));
}

TEST(FilterOnTask, AppliesTheMaskAndTakesBackWhatItAppliedOnFailure)
{
    struct Case {
        const char* name;
        int mask;
        bool pfctlRefuses;
        bool expected;
        std::vector<int> appliedAfter;
    };
    // appliedAfter lists the filter ids expected to remain on after execute; its order does not
    // matter because it is searched with std::find.
    const std::vector<Case> cases = {
        {"weak kill switch", FilterManager::FILTER_WEAK_KILLSWITCH, false, true, {1}},
        {"IPv6 and DNS", FilterManager::FILTER_IPV6 | FilterManager::FILTER_DNS, false, true, {8, 4}},
        {"full kill switch refused", FilterManager::FILTER_FULL_KILLSWITCH, true, false, {}},
        // The DNS filter went on, the kill switch did not: both end off.
        {"DNS and refused kill switch", FilterManager::FILTER_DNS | FilterManager::FILTER_FULL_KILLSWITCH, true, false,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeConnectors fakes;
        if (c.pfctlRefuses)
            writeWholeFile(g_sandbox.state("pfctl/fail-f"), "");
        std::unique_ptr<CommandParameters> params = paramsPtr();
        FilterOnTask task(fakes.context().filterManager(), c.mask, params);
        // After a failed run no filter is left on, including ones the same task had already
        // applied, as in the DNS-plus-kill-switch case.
        EXPECT_EQ(task.execute(), c.expected);
        for (int id : {1, 2, 4, 8}) {
            bool wanted = std::find(c.appliedAfter.begin(), c.appliedAfter.end(), id) != c.appliedAfter.end();
            EXPECT_EQ(FilterManager::instance()->isFilterApplied(id), wanted) << id;
        }
    }
}

TEST(FilterOnTask, SeesTheCommandsCurrentParameters)
{
    FakeConnectors fakes;
    // Left empty on purpose: the task is built around the empty pointer and filled only
    // afterwards.
    std::unique_ptr<CommandParameters> params;
    FilterOnTask task(fakes.context().filterManager(), FilterManager::FILTER_WEAK_KILLSWITCH, params);
    // Given after the task was made: the kill switch must use this server address.
    params.reset(new CommandParameters(makeParams(CoreEnumTypes::OPENVPN_UDP, "ovpn.example", true)));
    params->setServerIP("10.99.88.77");
    EXPECT_TRUE(task.execute());
    // The address appears in the written rules only if the task read the parameters at execute
    // time and not at construction.
    EXPECT_TRUE(contains(readWholeFile(g_sandbox.state("pfctl/rules")), "10.99.88.77"));
}

TEST(FilterOffTask, RevertsTheMaskAndNeverFails)
{
    FakeConnectors fakes;
    std::unique_ptr<CommandParameters> params = paramsPtr();
    // Applies two filters directly, then clears the journal so the checks below see only the off
    // task's tool calls.
    FilterManager::instance()->apply(params, FilterManager::FILTER_WEAK_KILLSWITCH | FilterManager::FILTER_DNS);
    g_sandbox.clearJournal();
    FilterOffTask off(fakes.context().filterManager(), FilterManager::FILTER_WEAK_KILLSWITCH);
    // Removing only the weak kill switch must leave the DNS filter on and disable pfctl.
    EXPECT_TRUE(off.execute());
    EXPECT_FALSE(FilterManager::instance()->isFilterApplied(FilterManager::FILTER_WEAK_KILLSWITCH));
    EXPECT_TRUE(FilterManager::instance()->isFilterApplied(FilterManager::FILTER_DNS));
    EXPECT_TRUE(contains(g_sandbox.journal(), "pfctl -d"));

    // The all-filters mask must clear every id, and the task still reports success.
    FilterOffTask all(fakes.context().filterManager(), FilterManager::FILTER_ALL);
    EXPECT_TRUE(all.execute());
    for (int id : {1, 2, 4, 8})
        EXPECT_FALSE(FilterManager::instance()->isFilterApplied(id));
}

TEST(WaitForDisconnectedTask, EndsOnTheRecordOrTheConnectorWithinItsLimit)
{
    // NOTHING never ends the connection. EVENT_* has the fake connector report a status before
    // execute or 50 ms into it. RECORD_* marks the shared connection record as disconnected before
    // execute or 50 ms into it.
    enum Trigger { NOTHING, EVENT_BEFORE, EVENT_DURING, RECORD_DURING, RECORD_BEFORE };
    struct Case {
        const char* name;
        bool connector;
        int timeoutMs;
        Trigger trigger;
        CoreEnumTypes::ConnectionStatus eventStatus;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"no connector", false, 1000, RECORD_BEFORE, CoreEnumTypes::DISCONNECTED, false},
        {"never down", true, 60, NOTHING, CoreEnumTypes::DISCONNECTED, false},
        {"no time at all", true, 0, NOTHING, CoreEnumTypes::DISCONNECTED, false},
        {"negative time", true, -5, NOTHING, CoreEnumTypes::DISCONNECTED, false},
        {"down before execute", true, 5000, EVENT_BEFORE, CoreEnumTypes::DISCONNECTED, true},
        {"failed before execute, no time", true, 0, EVENT_BEFORE, CoreEnumTypes::CONN_FAILED, true},
        {"a disconnecting event is not the end", true, 60, EVENT_BEFORE, CoreEnumTypes::DISCONNECTING, false},
        // A limit a loaded machine cannot use up before the other thread runs.
        {"down during the wait", true, kCommandWaitMs, EVENT_DURING, CoreEnumTypes::ABNORMALLY_DISCONNECTED, true},
        {"record down during the wait", true, kCommandWaitMs, RECORD_DURING, CoreEnumTypes::DISCONNECTED, true},
        {"record already down", true, 5000, RECORD_BEFORE, CoreEnumTypes::DISCONNECTED, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeConnectors fakes;
        FakeConnector* fake = fakes[CoreEnumTypes::OPENVPN_UDP];
        CommandParameters current = makeParams(CoreEnumTypes::OPENVPN_UDP, "old.example");
        // The record starts connected, except in RECORD_BEFORE. The connector's status is set
        // silently so that no event reaches the task before the case's own trigger.
        fakes.setRecord(c.trigger == RECORD_BEFORE ? CoreEnumTypes::DISCONNECTED : CoreEnumTypes::CONNECTED,
                                  &current);
        fake->setStatusSilently(CoreEnumTypes::CONNECTED);

        bool result;
        int elapsedMs;
        {
            WaitForDisconnectedTask task(fakes.context(), c.connector ? fake : nullptr, c.timeoutMs);
            if (c.connector) {
                // Building the task subscribes it to the connector.
                EXPECT_EQ(fake->observerCount(), 1u);
            }
            if (c.trigger == EVENT_BEFORE)
                fake->report(c.eventStatus);
            std::thread trigger;
            if (c.trigger == EVENT_DURING)
                trigger = std::thread([&] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    fake->report(c.eventStatus);
                });
            if (c.trigger == RECORD_DURING)
                trigger = std::thread([&] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    GuardedPtr<ConnectionInfo> info = fakes.context().getConnectionInfo();
                    info->setStatus(CoreEnumTypes::DISCONNECTED);
                });
            result = task.execute();
            // Joined before the checks so that the trigger thread cannot fire after the task is
            // gone.
            if (trigger.joinable())
                trigger.join();
            if (c.trigger == EVENT_BEFORE && c.expected) {
                // An end reported before execute is latched, so the task returns before any sleep.
                EXPECT_EQ(task.m_elapsedMs, 0);
            }
            if (c.trigger == NOTHING) {
                // With no end the task counts out its whole limit; a negative limit counts as
                // zero.
                EXPECT_EQ(task.m_elapsedMs, std::max(0, c.timeoutMs));
            }
            elapsedMs = task.m_elapsedMs;
        }
        EXPECT_EQ(result, c.expected);
        // An end that was seen ends the wait before its limit (the task
        // counts its own sleeps, whatever the machine's speed).
        if (c.expected && c.timeoutMs > 0) {
            EXPECT_LT(elapsedMs, c.timeoutMs);
        }
        // The task left the connector when it went.
        EXPECT_EQ(fake->observerCount(), 0u);
    }
}

// The old connection is down in time, but the command that observed it is
// still taking its protection down (the system's tools, slow on a loaded
// machine): the next connection waits for that, not for a clock.
TEST(WaitForDisconnectedTask, WaitsForTheOldCommandsTeardownHoweverLongItTakes)
{
    // The old connect command: subscribed first, it tears down on the
    // connector's thread before the task hears of the end.
    class SlowTeardown : public TypedObserver<ConnectorEvent> {
    public:
        explicit SlowTeardown(FakeConnectors& fakes) : m_fakes(fakes) {}
        // Ignores every event except a disconnected status. For that one it signals that it is
        // inside, then holds the connector's thread until released, and only then marks the record
        // disconnected with no parameters.
        void onEvent(Subject*, const ConnectorEvent& event) override
        {
            if (event.kind != ConnectorEvent::EVENT_STATUS || !CoreEnumTypes::isDisconnected(event.status))
                return;
            m_inside = true;
            while (!m_release)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            m_fakes.setRecord(CoreEnumTypes::DISCONNECTED, nullptr);
        }
        FakeConnectors& m_fakes;
        std::atomic<bool> m_inside{false};
        std::atomic<bool> m_release{false};
    };
    FakeConnectors fakes;
    FakeConnector* fake = fakes[CoreEnumTypes::OPENVPN_UDP];
    CommandParameters current = makeParams(CoreEnumTypes::OPENVPN_UDP, "old.example");
    fakes.setRecord(CoreEnumTypes::CONNECTED, &current);
    fake->setStatusSilently(CoreEnumTypes::CONNECTED);
    SlowTeardown teardown(fakes);
    fake->subscribe(&teardown);
    // The limit is kept short so that the sleep below is six times longer than it.
    const int limitMs = 50;
    WaitForDisconnectedTask task(fakes.context(), fake, limitMs);
    // Stays -1 while execute has not yet returned; afterwards it is 1 for success and 0 for
    // failure.
    std::atomic<int> result{-1};
    // The wait starts once the old connection is down: started before, it
    // may rightly give up while a loaded machine has not yet run the report.
    std::thread connectorThread([&] { fake->report(CoreEnumTypes::DISCONNECTED); });
    // On timeout, the teardown is released and the reporting thread joined before FAIL returns,
    // because destroying a joinable std::thread terminates the program.
    if (!waitUntil([&] { return teardown.m_inside.load(); }, kCommandWaitMs)) {
        teardown.m_release = true;
        connectorThread.join();
        FAIL() << "the old command's teardown never began";
    }
    std::thread waiter([&] { result = task.execute() ? 1 : 0; });
    // Well past the limit; still waiting, since the old connection is down.
    std::this_thread::sleep_for(std::chrono::milliseconds(limitMs * 6));
    // The task is still waiting long after its limit, because the old command's teardown has not
    // finished.
    EXPECT_EQ(result, -1);
    teardown.m_release = true;
    connectorThread.join();
    waiter.join();
    // Once the teardown finishes and updates the record, the wait ends with success.
    EXPECT_EQ(result, 1);
    // Removes the observer from the connector before the teardown object, declared after fakes, is
    // destroyed.
    fake->unsubscribe(&teardown);
}

TEST(WaitForDisconnectedTask, StopObservingKeepsTheLatchAndCanBeRepeated)
{
    FakeConnectors fakes;
    FakeConnector* fake = fakes[CoreEnumTypes::OPENVPN_TCP];
    CommandParameters current = makeParams(CoreEnumTypes::OPENVPN_TCP, "old.example");
    fakes.setRecord(CoreEnumTypes::CONNECTED, &current);
    WaitForDisconnectedTask task(fakes.context(), fake, 30);
    // The disconnect is reported before any execute, so the task can only know of it through what
    // it latched.
    fake->report(CoreEnumTypes::DISCONNECTED);
    task.stopObserving();
    // A second call is harmless, and execute still succeeds on the latched event after the task
    // has stopped observing.
    task.stopObserving();
    EXPECT_EQ(fake->observerCount(), 0u);
    EXPECT_TRUE(task.execute());
}

TEST(DisconnectionTask, FailsWithoutAConnectorAndOtherwiseDisconnectsIt)
{
    FakeConnectors fakes;
    // A null connector makes the task fail without doing anything else.
    DisconnectionTask none(nullptr);
    EXPECT_FALSE(none.execute());

    FakeConnector* fake = fakes[CoreEnumTypes::WIREGUARD];
    fake->setStatusSilently(CoreEnumTypes::CONNECTED);
    DisconnectionTask task(fake);
    EXPECT_TRUE(task.execute());
    // Exactly one disconnect call is made, and it takes the fake's status from connected to
    // disconnected.
    EXPECT_EQ(fake->m_disconnectCalls, 1);
    EXPECT_EQ(fake->status(), CoreEnumTypes::DISCONNECTED);
}

TEST(ConnectionTask, StartsTheConnectorOfTheProtocol)
{
    struct Case {
        const char* name;
        bool params;
        CoreEnumTypes::VPNProto proto;
        bool connectorSays;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"no parameters", false, CoreEnumTypes::OPENVPN_UDP, true, false},
        {"protocol none", true, CoreEnumTypes::NONE, true, false},
        {"connector starts", true, CoreEnumTypes::OPENVPN_TCP, true, true},
        {"connector refuses", true, CoreEnumTypes::WIREGUARD, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeConnectors fakes;
        CommandParameters params = makeParams(c.proto, "server.example");
        // No fake result is set for NONE, which has no connector to configure.
        if (c.proto != CoreEnumTypes::NONE)
            fakes[c.proto]->m_connectResult = c.connectorSays;
        ConnectionTask task(fakes.context(), c.params ? &params : nullptr);
        EXPECT_EQ(task.execute(), c.expected);
        int calls = 0;
        // The calls are summed over every fake, which proves that only the protocol's own
        // connector was started, and none at all with no parameters or protocol NONE.
        for (CoreEnumTypes::VPNProto proto : FakeConnectors::kProtocols)
            calls += fakes[proto]->m_connectCalls;
        EXPECT_EQ(calls, (c.params && c.proto != CoreEnumTypes::NONE) ? 1 : 0);
        if (c.expected) {
            ASSERT_NE(fakes[c.proto]->params(), nullptr);
            // The connector received the task's parameters, shown by their server address.
            EXPECT_STREQ(fakes[c.proto]->params()->serverAddr(), "server.example");
        }
    }
}

TEST(SetSwitchingServersTask, StoresTheFlagInTheRecord)
{
    FakeConnectors fakes;
    // True, then false, then true: each run overwrites the flag in both directions.
    for (bool value : {true, false, true}) {
        SetSwitchingServersTask task(fakes.context(), value);
        EXPECT_TRUE(task.execute());
        GuardedPtr<ConnectionInfo> info = fakes.context().getConnectionInfo();
        EXPECT_EQ(info->isSwitchingServers(), value);
    }
}

TEST(SaveDNSSettingsTask, SavesNothingWithoutInternetAndSucceeds)
{
    FakeConnectors fakes;
    // Removes any settings file left by an earlier test, so the check below sees only what this
    // task wrote.
    unlink(DNSManager::settingsFilePath().c_str());
    SaveDNSSettingsTask task;
    EXPECT_TRUE(task.execute());
    struct stat info;
    // The settings file must not exist afterwards, and networksetup must not have been called.
    EXPECT_NE(stat(DNSManager::settingsFilePath().c_str(), &info), 0);
    EXPECT_FALSE(contains(g_sandbox.journal(), "networksetup"));
}

TEST(RepairDNSSettingsTask, KeepsNullServersAsEmptyTexts)
{
    // A null server is stored as an empty text and never as a null pointer, so later comparisons
    // need no null checks.
    RepairDNSSettingsTask task("10.1.2.3", nullptr);
    EXPECT_STREQ(task.m_dns1.m_text, "10.1.2.3");
    ASSERT_NE(task.m_dns2.m_text, nullptr);
    EXPECT_STREQ(task.m_dns2.m_text, "");
    RepairDNSSettingsTask both(nullptr, nullptr);
    ASSERT_NE(both.m_dns1.m_text, nullptr);
    EXPECT_STREQ(both.m_dns1.m_text, "");
}

TEST(RepairDNSSettingsTask, RepairsOnlyWhenAServiceStillUsesTheServers)
{
    struct Case {
        const char* name;
        const char* serviceDNS;
        const char* dns1;
        const char* dns2;
        bool repaired;
    };
    const std::vector<Case> cases = {
        {"service keeps the first server", "10.64.0.1\n", "10.64.0.1", nullptr, true},
        {"service keeps the second server", "10.64.0.2\n", "10.64.0.1", "10.64.0.2", true},
        {"service has its own server", "192.0.2.53\n", "10.64.0.1", nullptr, false},
        {"no second server is not a match for an empty entry", "192.0.2.53\n", "10.64.0.1", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeConnectors fakes;
        setWifiServers(c.serviceDNS);
        saveWifiDNS("192.0.2.1");
        RepairDNSSettingsTask task(c.dns1, c.dns2);
        // The task reports success whether or not it repaired anything; only the repair itself
        // differs between the cases.
        EXPECT_TRUE(task.execute());
        // On failure, the tool journal is printed to show which commands actually ran.
        EXPECT_EQ(dnsRepaired(), c.repaired) << g_sandbox.journal();
    }
}

} // namespace
