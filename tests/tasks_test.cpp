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

// One network service keeps the IPv6 pipelines (and so every revert) short.
DaemonSandbox& g_sandbox = [] () -> DaemonSandbox& {
    DaemonSandbox& sandbox = DaemonSandbox::instance();
    sandbox.setServices("Wi-Fi\n");
    return sandbox;
}();

[[maybe_unused]] bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// A connector under the test's control. connect reports the scripted statuses
// on a thread of its own; disconnect reports DISCONNECTING and DISCONNECTED on
// the calling thread unless told otherwise.
class FakeConnector : public VPNConnector {
public:
    FakeConnector()
        : m_connectResult(true), m_holdConnect(false), m_stayUp(false), m_silentDisconnect(false),
          m_connectCalls(0), m_disconnectCalls(0), m_weakAtConnect(false), m_switchingAtDisconnect(false)
    {
    }
    ~FakeConnector() override { joinWorker(); }

    void setScript(const std::vector<CoreEnumTypes::ConnectionStatus>& script)
    {
        Guard guard(m_mutex);
        m_script = script;
    }

    bool connect(const CommandParameters* params) override
    {
        ++m_connectCalls;
        m_weakAtConnect = FilterManager::instance()->isFilterApplied(FilterManager::FILTER_WEAK_KILLSWITCH);
        while (m_holdConnect)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        resetParams(params);
        if (!m_connectResult) {
            setStatusSilently(CoreEnumTypes::CONN_FAILED);
            return false;
        }
        std::vector<CoreEnumTypes::ConnectionStatus> script;
        {
            Guard guard(m_mutex);
            script = m_script;
        }
        joinWorker();
        m_worker = std::thread([this, script] {
            for (CoreEnumTypes::ConnectionStatus status : script)
                updateAndNotifyVPNStatus(status);
        });
        return true;
    }

    bool disconnect() override
    {
        ++m_disconnectCalls;
        {
            GuardedPtr<ConnectionInfo> info = VPNCore::instance()->getConnectionInfo();
            m_switchingAtDisconnect = info->isSwitchingServers();
        }
        joinWorker();
        if (m_stayUp)
            return true;
        if (m_silentDisconnect) {
            setStatusSilently(CoreEnumTypes::DISCONNECTED);
            return true;
        }
        updateAndNotifyVPNStatus(CoreEnumTypes::DISCONNECTING);
        updateAndNotifyVPNStatus(CoreEnumTypes::DISCONNECTED);
        return true;
    }

    // Reports one status from a thread of the connector's own.
    void report(CoreEnumTypes::ConnectionStatus status)
    {
        std::thread([this, status] { updateAndNotifyVPNStatus(status); }).join();
    }

    void joinWorker()
    {
        if (m_worker.joinable() && m_worker.get_id() != std::this_thread::get_id())
            m_worker.join();
    }

    size_t observerCount()
    {
        return m_observers.size();
    }

    std::atomic<bool> m_connectResult;
    std::atomic<bool> m_holdConnect;
    std::atomic<bool> m_stayUp;
    std::atomic<bool> m_silentDisconnect;
    std::atomic<int> m_connectCalls;
    std::atomic<int> m_disconnectCalls;
    std::atomic<bool> m_weakAtConnect;
    std::atomic<bool> m_switchingAtDisconnect;

private:
    Mutex m_mutex;
    std::vector<CoreEnumTypes::ConnectionStatus> m_script;
    std::thread m_worker;
};

// Puts fake connectors into the dispatcher's table for one test and gives the
// real ones back afterwards; resets the connection record and the filters.
class FakeConnectors {
public:
    FakeConnectors()
    {
        VPNCore* core = VPNCore::instance();
        for (CoreEnumTypes::VPNProto proto : kProtocols) {
            m_saved[proto] = std::move(core->m_connectors[proto]);
            m_fakes[proto] = new FakeConnector();
            core->m_connectors[proto].reset(m_fakes[proto]);
        }
        resetRecord();
        revertFilters();
        g_sandbox.clearJournal();
    }
    ~FakeConnectors()
    {
        VPNCore* core = VPNCore::instance();
        for (CoreEnumTypes::VPNProto proto : kProtocols) {
            core->m_connectors[proto].release();
            core->m_connectors[proto] = std::move(m_saved[proto]);
            delete m_fakes[proto];
        }
        {
            GuardedPtr<ConnectionInfo> info = core->getConnectionInfo();
            core->m_pendingParams.clear();
        }
        resetRecord();
        unlink(g_sandbox.state("pfctl/fail-f").c_str());
        revertFilters();
        unlink(g_sandbox.state("networksetup/57692d4669.dns").c_str());
        DNSManager::instance()->setDNSSettings(DNSManager::SettingsMapPtr());
    }
    FakeConnector* operator[](CoreEnumTypes::VPNProto proto) { return m_fakes[proto]; }

    // Only when something is on: every revert runs the tools.
    static void revertFilters()
    {
        FilterManager* manager = FilterManager::instance();
        for (int id : {1, 2, 4, 8}) {
            if (manager->isFilterApplied(id)) {
                manager->revertAll();
                return;
            }
        }
    }
    static void resetRecord()
    {
        GuardedPtr<ConnectionInfo> info = VPNCore::instance()->getConnectionInfo();
        std::unique_ptr<CommandParameters> none;
        info->setParams(none);
        info->setStatus(CoreEnumTypes::NOT_CONNECTED);
        info->setCurrentProtocol(CoreEnumTypes::NONE);
        info->setSwitchingServers(false);
    }
    // The record as the dispatcher leaves it for a connection in this state.
    static void setRecord(CoreEnumTypes::ConnectionStatus status, const CommandParameters* params)
    {
        GuardedPtr<ConnectionInfo> info = VPNCore::instance()->getConnectionInfo();
        std::unique_ptr<CommandParameters> copy(params ? new CommandParameters(*params) : nullptr);
        info->setCurrentProtocol(params ? params->vpnProto() : CoreEnumTypes::NONE);
        info->setParams(copy);
        info->setStatus(status);
    }
    static CoreEnumTypes::ConnectionStatus recordStatus()
    {
        GuardedPtr<ConnectionInfo> info = VPNCore::instance()->getConnectionInfo();
        return info->status();
    }

    static constexpr CoreEnumTypes::VPNProto kProtocols[] = {CoreEnumTypes::OPENVPN_UDP, CoreEnumTypes::OPENVPN_TCP,
                                                             CoreEnumTypes::IKEV2, CoreEnumTypes::WIREGUARD};

private:
    std::map<CoreEnumTypes::VPNProto, std::unique_ptr<VPNConnector>> m_saved;
    std::map<CoreEnumTypes::VPNProto, FakeConnector*> m_fakes;
};

constexpr CoreEnumTypes::VPNProto FakeConnectors::kProtocols[];

CommandParameters makeParams(CoreEnumTypes::VPNProto proto, const char* server, bool killSwitch = false,
                             bool ipv6 = false)
{
    CommandParameters params;
    params.setVpnProto(proto);
    params.setServerAddr(server);
    params.setServerIP("10.20.30.40");
    params.setKillSwitchOn(killSwitch);
    params.setIpv6LeakOn(ipv6);
    return params;
}

// Waits until the command is finished and its thread has ended.
[[maybe_unused]] bool waitFinished(Command& command, int timeoutMs = 10000)
{
    return waitUntil([&] { return command.status() == Command::FINISHED && !command.m_running; }, timeoutMs);
}

struct RecordedEvent {
    std::uint32_t kind;
    CoreEnumTypes::ConnectionStatus status;
    std::string value1;
    std::string value2;
    bool value1Null;
};

// Copies every event a command notifies.
class EventRecorder : public Observer {
public:
    void update(Subject*, void* data) override
    {
        const ConnectorEvent* event = static_cast<const ConnectorEvent*>(data);
        if (!event)
            return;
        Guard guard(m_mutex);
        m_events.push_back({event->kind, event->status, event->value1 ? event->value1 : "",
                            event->value2 ? event->value2 : "", event->value1 == nullptr});
    }
    std::vector<RecordedEvent> events()
    {
        Guard guard(m_mutex);
        return m_events;
    }
    std::vector<CoreEnumTypes::ConnectionStatus> statuses()
    {
        Guard guard(m_mutex);
        std::vector<CoreEnumTypes::ConnectionStatus> statuses;
        for (const RecordedEvent& event : m_events) {
            if (event.kind == ConnectorEvent::EVENT_STATUS)
                statuses.push_back(event.status);
        }
        return statuses;
    }
    bool waitForStatus(CoreEnumTypes::ConnectionStatus status, int timeoutMs = 10000)
    {
        return waitUntil(
            [&] {
                for (CoreEnumTypes::ConnectionStatus seen : statuses()) {
                    if (seen == status)
                        return true;
                }
                return false;
            },
            timeoutMs);
    }

private:
    Mutex m_mutex;
    std::vector<RecordedEvent> m_events;
};

typedef std::vector<CoreEnumTypes::ConnectionStatus> Statuses;

// Saved DNS settings for "Wi-Fi", so that a repair shows as a networksetup
// -setdnsservers call in the journal.
[[maybe_unused]] void saveWifiDNS(const char* server)
{
    DNSManager::SettingsMapPtr settings(new DNSManager::SettingsMap);
    std::unique_ptr<DNSManager::DNSSettings> wifi(new DNSManager::DNSSettings);
    wifi->servers.push_back(server);
    wifi->domains.push_back("Empty");
    (*settings)["Wi-Fi"] = std::move(wifi);
    DNSManager::instance()->setDNSSettings(std::move(settings));
}

// The servers the stand-in networksetup lists for "Wi-Fi" ("Wi-Fi" in hex).
[[maybe_unused]] void setWifiServers(const char* servers)
{
    writeWholeFile(g_sandbox.state("networksetup/57692d4669.dns"), servers);
}

[[maybe_unused]] bool dnsRepaired()
{
    return contains(g_sandbox.journal(), "networksetup -setdnsservers Wi-Fi");
}

std::unique_ptr<CommandParameters> paramsPtr(bool killSwitch = true)
{
    return std::unique_ptr<CommandParameters>(
        new CommandParameters(makeParams(CoreEnumTypes::OPENVPN_UDP, "ovpn.example", killSwitch)));
}

TEST(FilterOnTask, MaskWithoutFilterIdsTouchesNothing)
{
    FakeConnectors fakes;
    std::unique_ptr<CommandParameters> params = paramsPtr();
    for (int mask : {0, 16, 32}) {
        SCOPED_TRACE(mask);
        FilterOnTask task(mask, params);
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
        FilterOnTask task(c.mask, params);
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
    std::unique_ptr<CommandParameters> params;
    FilterOnTask task(FilterManager::FILTER_WEAK_KILLSWITCH, params);
    // Given after the task was made: the kill switch must use this server address.
    params.reset(new CommandParameters(makeParams(CoreEnumTypes::OPENVPN_UDP, "ovpn.example", true)));
    params->setServerIP("10.99.88.77");
    EXPECT_TRUE(task.execute());
    EXPECT_TRUE(contains(readWholeFile(g_sandbox.state("pfctl/rules")), "10.99.88.77"));
}

TEST(FilterOffTask, RevertsTheMaskAndNeverFails)
{
    FakeConnectors fakes;
    std::unique_ptr<CommandParameters> params = paramsPtr();
    FilterManager::instance()->apply(params, FilterManager::FILTER_WEAK_KILLSWITCH | FilterManager::FILTER_DNS);
    g_sandbox.clearJournal();
    FilterOffTask off(FilterManager::FILTER_WEAK_KILLSWITCH);
    EXPECT_TRUE(off.execute());
    EXPECT_FALSE(FilterManager::instance()->isFilterApplied(FilterManager::FILTER_WEAK_KILLSWITCH));
    EXPECT_TRUE(FilterManager::instance()->isFilterApplied(FilterManager::FILTER_DNS));
    EXPECT_TRUE(contains(g_sandbox.journal(), "pfctl -d"));

    FilterOffTask all(FilterManager::FILTER_ALL);
    EXPECT_TRUE(all.execute());
    for (int id : {1, 2, 4, 8})
        EXPECT_FALSE(FilterManager::instance()->isFilterApplied(id));
}

TEST(WaitForDisconnectedTask, EndsOnTheRecordOrTheConnectorWithinItsLimit)
{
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
        {"down during the wait", true, 5000, EVENT_DURING, CoreEnumTypes::ABNORMALLY_DISCONNECTED, true},
        {"record down during the wait", true, 5000, RECORD_DURING, CoreEnumTypes::DISCONNECTED, true},
        {"record already down", true, 5000, RECORD_BEFORE, CoreEnumTypes::DISCONNECTED, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeConnectors fakes;
        FakeConnector* fake = fakes[CoreEnumTypes::OPENVPN_UDP];
        CommandParameters current = makeParams(CoreEnumTypes::OPENVPN_UDP, "old.example");
        FakeConnectors::setRecord(c.trigger == RECORD_BEFORE ? CoreEnumTypes::DISCONNECTED : CoreEnumTypes::CONNECTED,
                                  &current);
        fake->setStatusSilently(CoreEnumTypes::CONNECTED);

        auto started = std::chrono::steady_clock::now();
        bool result;
        {
            WaitForDisconnectedTask task(c.connector ? fake : nullptr, c.timeoutMs);
            if (c.connector) {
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
                    GuardedPtr<ConnectionInfo> info = VPNCore::instance()->getConnectionInfo();
                    info->setStatus(CoreEnumTypes::DISCONNECTED);
                });
            result = task.execute();
            if (trigger.joinable())
                trigger.join();
            if (c.trigger == EVENT_BEFORE && c.expected) {
                EXPECT_EQ(task.m_elapsedMs, 0);
            }
            if (c.trigger == NOTHING) {
                EXPECT_EQ(task.m_elapsedMs, std::max(0, c.timeoutMs));
            }
        }
        EXPECT_EQ(result, c.expected);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
        // The task left the connector when it went.
        EXPECT_EQ(fake->observerCount(), 0u);
    }
}

TEST(WaitForDisconnectedTask, StopObservingKeepsTheLatchAndCanBeRepeated)
{
    FakeConnectors fakes;
    FakeConnector* fake = fakes[CoreEnumTypes::OPENVPN_TCP];
    CommandParameters current = makeParams(CoreEnumTypes::OPENVPN_TCP, "old.example");
    FakeConnectors::setRecord(CoreEnumTypes::CONNECTED, &current);
    WaitForDisconnectedTask task(fake, 30);
    fake->report(CoreEnumTypes::DISCONNECTED);
    task.stopObserving();
    task.stopObserving();
    EXPECT_EQ(fake->observerCount(), 0u);
    EXPECT_TRUE(task.execute());
}

TEST(DisconnectionTask, FailsWithoutAConnectorAndOtherwiseDisconnectsIt)
{
    FakeConnectors fakes;
    DisconnectionTask none(nullptr);
    EXPECT_FALSE(none.execute());

    FakeConnector* fake = fakes[CoreEnumTypes::WIREGUARD];
    fake->setStatusSilently(CoreEnumTypes::CONNECTED);
    DisconnectionTask task(fake);
    EXPECT_TRUE(task.execute());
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
        if (c.proto != CoreEnumTypes::NONE)
            fakes[c.proto]->m_connectResult = c.connectorSays;
        ConnectionTask task(c.params ? &params : nullptr);
        EXPECT_EQ(task.execute(), c.expected);
        int calls = 0;
        for (CoreEnumTypes::VPNProto proto : FakeConnectors::kProtocols)
            calls += fakes[proto]->m_connectCalls;
        EXPECT_EQ(calls, (c.params && c.proto != CoreEnumTypes::NONE) ? 1 : 0);
        if (c.expected) {
            ASSERT_NE(fakes[c.proto]->params(), nullptr);
            EXPECT_STREQ(fakes[c.proto]->params()->serverAddr(), "server.example");
        }
    }
}

TEST(SetSwitchingServersTask, StoresTheFlagInTheRecord)
{
    FakeConnectors fakes;
    for (bool value : {true, false, true}) {
        SetSwitchingServersTask task(value);
        EXPECT_TRUE(task.execute());
        GuardedPtr<ConnectionInfo> info = VPNCore::instance()->getConnectionInfo();
        EXPECT_EQ(info->isSwitchingServers(), value);
    }
}

TEST(SaveDNSSettingsTask, SavesNothingWithoutInternetAndSucceeds)
{
    FakeConnectors fakes;
    unlink(DNSManager::settingsFilePath().c_str());
    SaveDNSSettingsTask task;
    EXPECT_TRUE(task.execute());
    struct stat info;
    EXPECT_NE(stat(DNSManager::settingsFilePath().c_str(), &info), 0);
    EXPECT_FALSE(contains(g_sandbox.journal(), "networksetup"));
}

TEST(RepairDNSSettingsTask, KeepsNullServersAsEmptyTexts)
{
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
        EXPECT_TRUE(task.execute());
        EXPECT_EQ(dnsRepaired(), c.repaired) << g_sandbox.journal();
    }
}

} // namespace
