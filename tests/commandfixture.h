// Shared fixture of the command and task tests: the daemon sandbox, a fake
// connector under the test's control, parameter and event helpers.
#pragma once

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
#include <mutex>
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
#include "tests/recorders.h"
#include "tests/testsupport.h"
#include "util/dnsmanager.h"
#include "util/process.h"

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
        std::lock_guard<std::mutex> lock(m_joinMutex);
        m_worker = std::thread([this, script] {
            m_workerId = std::this_thread::get_id();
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

    // A disconnect may come from a command thread and from the connect
    // command at once: one joins, the other waits for that join (joining a
    // thread twice may hang on a reused thread). The worker never joins itself.
    void joinWorker()
    {
        if (m_workerId.load() == std::this_thread::get_id())
            return;
        std::lock_guard<std::mutex> lock(m_joinMutex);
        if (m_worker.joinable())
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
    std::atomic<std::thread::id> m_workerId{};
    std::mutex m_joinMutex;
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
        unlink(g_sandbox.state("pfctl/hold-f").c_str());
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

// How long a test waits for a command's progress. Every filter change runs the
// stand-in tools, which take seconds on a loaded machine; only a failing test
// waits this long.
constexpr int kCommandWaitMs = 60000;

// Waits until the command is finished and its thread has ended.
[[maybe_unused]] bool waitFinished(Command& command, int timeoutMs = kCommandWaitMs)
{
    return waitUntil([&] { return command.status() == Command::FINISHED && !command.m_running; }, timeoutMs);
}

// Declared after a command on the stack: when a failed assertion leaves the
// test early, the command is not freed under its still running thread.
class ThreadEnd {
public:
    explicit ThreadEnd(Command& command) : m_command(command) {}
    ~ThreadEnd() { waitUntil([this] { return !m_command.m_running; }, kCommandWaitMs); }
    ThreadEnd(const ThreadEnd&) = delete;
    ThreadEnd& operator=(const ThreadEnd&) = delete;

private:
    Command& m_command;
};

typedef std::vector<CoreEnumTypes::ConnectionStatus> Statuses;

// pfctl -f waits (after its journal line) while this lives or until release:
// a kill switch stays on its way up for as long as the test wants. Declared
// after the commands' ThreadEnd, so that it lets go first.
class PfctlHold {
public:
    PfctlHold() { writeWholeFile(g_sandbox.state("pfctl/hold-f"), ""); }
    ~PfctlHold() { release(); }
    PfctlHold(const PfctlHold&) = delete;
    PfctlHold& operator=(const PfctlHold&) = delete;
    void release() { unlink(g_sandbox.state("pfctl/hold-f").c_str()); }
};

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

[[maybe_unused]] bool applied(int id)
{
    return FilterManager::instance()->isFilterApplied(id);
}

[[maybe_unused]] bool noFilterApplied()
{
    return !applied(1) && !applied(2) && !applied(4) && !applied(8);
}

// The dispatcher's observer: events of the command reach the connection record.
[[maybe_unused]] void routeToRecord(Command& command)
{
    command.subscribe(&VPNCore::instance()->m_commandObserver);
}

// Starts a command whose events go to the recorder and to the connection record.
[[maybe_unused]] void startRecorded(Command& command, EventRecorder& recorder)
{
    command.subscribe(&recorder);
    routeToRecord(command);
    command.execute();
}

// Waits until a connect command has reported CONNECTED and the record shows it.
[[maybe_unused]] bool waitConnected(EventRecorder& recorder)
{
    return recorder.waitForStatus(CoreEnumTypes::CONNECTED, kCommandWaitMs)
           && waitUntil([] { return FakeConnectors::recordStatus() == CoreEnumTypes::CONNECTED; }, kCommandWaitMs);
}

[[maybe_unused]] bool dnsRepaired()
{
    return contains(g_sandbox.journal(), "networksetup -setdnsservers Wi-Fi");
}

} // namespace
