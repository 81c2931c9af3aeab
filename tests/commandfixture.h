// Shared fixture of the command and task tests: the daemon sandbox, fake
// connectors under the test's control in a fake context (or in the
// dispatcher), parameter and event helpers.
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
#include "command/connectcommand.h"
#include "core/commandparameters.h"
#include "core/connectioninfo.h"
#include "core/vpncore.h"
#include "filter/filtermanager.h"
#include "platform/platformenv.h"
#include "protocol/vpnconnector.h"
#include "tests/fakecontext.h"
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

// Fake connectors for one test, in a fake context of the test's own or, for
// a test whose commands report through the dispatcher, in the process-wide
// dispatcher (whose own connectors come back afterwards). Resets the
// connection record and the filters.
class FakeConnectors {
public:
    enum Home { OWN_CONTEXT, DISPATCHER };

    explicit FakeConnectors(Home home = OWN_CONTEXT) : m_home(home)
    {
        for (CoreEnumTypes::VPNProto proto : kProtocols) {
            m_fakes[proto].reset(new FakeConnector(context()));
            replace(proto, m_fakes[proto].get());
        }
        resetRecord();
        revertFilters();
        g_sandbox.clearJournal();
    }
    ~FakeConnectors()
    {
        if (m_home == DISPATCHER) {
            VPNCore* core = VPNCore::instance();
            for (CoreEnumTypes::VPNProto proto : kProtocols)
                core->replaceConnector(proto, std::move(m_saved[proto])).release();
            core->clearPendingParams();
        }
        resetRecord();
        unlink(g_sandbox.state("pfctl/fail-f").c_str());
        unlink(g_sandbox.state("pfctl/hold-f").c_str());
        revertFilters();
        unlink(g_sandbox.state("networksetup/57692d4669.dns").c_str());
        DNSManager::instance()->setDNSSettings(DNSManager::SettingsMapPtr());
    }
    FakeConnector* operator[](CoreEnumTypes::VPNProto proto) { return m_fakes[proto].get(); }

    // What the test's commands are made with.
    ConnectionContext& context()
    {
        return m_home == DISPATCHER ? VPNCore::instance()->commandContext() : m_context;
    }

    // Puts connector (borrowed) in the protocol's place; returns the one that was there.
    VPNConnector* replace(CoreEnumTypes::VPNProto proto, VPNConnector* connector)
    {
        if (m_home == OWN_CONTEXT)
            return m_context.setConnector(proto, connector);
        std::unique_ptr<VPNConnector> previous =
            VPNCore::instance()->replaceConnector(proto, std::unique_ptr<VPNConnector>(connector));
        // The dispatcher's own are kept for later; a borrowed one is not its to delete.
        if (!m_saved.count(proto)) {
            m_saved[proto] = std::move(previous);
            return m_saved[proto].get();
        }
        return previous.release();
    }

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
    void resetRecord()
    {
        GuardedPtr<ConnectionInfo> info = context().getConnectionInfo();
        std::unique_ptr<CommandParameters> none;
        info->setParams(none);
        info->setStatus(CoreEnumTypes::NOT_CONNECTED);
        info->setCurrentProtocol(CoreEnumTypes::NONE);
        info->setSwitchingServers(false);
    }
    // The record as the dispatcher leaves it for a connection in this state.
    void setRecord(CoreEnumTypes::ConnectionStatus status, const CommandParameters* params)
    {
        GuardedPtr<ConnectionInfo> info = context().getConnectionInfo();
        std::unique_ptr<CommandParameters> copy(params ? new CommandParameters(*params) : nullptr);
        info->setCurrentProtocol(params ? params->vpnProto() : CoreEnumTypes::NONE);
        info->setParams(copy);
        info->setStatus(status);
    }
    void setCurrentProtocol(CoreEnumTypes::VPNProto proto)
    {
        GuardedPtr<ConnectionInfo> info = context().getConnectionInfo();
        info->setCurrentProtocol(proto);
    }
    bool isSwitchingServers()
    {
        GuardedPtr<ConnectionInfo> info = context().getConnectionInfo();
        return info->isSwitchingServers();
    }
    CoreEnumTypes::ConnectionStatus recordStatus()
    {
        GuardedPtr<ConnectionInfo> info = context().getConnectionInfo();
        return info->status();
    }

    static constexpr CoreEnumTypes::VPNProto kProtocols[] = {CoreEnumTypes::OPENVPN_UDP, CoreEnumTypes::OPENVPN_TCP,
                                                             CoreEnumTypes::IKEV2, CoreEnumTypes::WIREGUARD};

private:
    const Home m_home;
    FakeContext m_context;
    std::map<CoreEnumTypes::VPNProto, std::unique_ptr<VPNConnector>> m_saved;
    std::map<CoreEnumTypes::VPNProto, std::unique_ptr<FakeConnector>> m_fakes;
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

// The dispatcher's observer: events of the command reach the connection
// record (for commands made with FakeConnectors::DISPATCHER).
[[maybe_unused]] void routeToRecord(Command& command)
{
    command.subscribe(&VPNCore::instance()->commandObserver());
}

[[maybe_unused]] void stopRoutingToRecord(Command& command)
{
    command.unsubscribe(&VPNCore::instance()->commandObserver());
}

// Starts a command whose events go to the recorder and to the connection record.
[[maybe_unused]] void startRecorded(Command& command, EventRecorder& recorder)
{
    command.subscribe(&recorder);
    routeToRecord(command);
    command.execute();
}

// A connect command whose events are recorded from the start; its thread is
// waited for before it goes.
struct StartedConnect {
    StartedConnect(ConnectionContext& context, const CommandParameters& params) : command(context, &params), end(command)
    {
        command.subscribe(&events);
    }

    EventRecorder events;
    ConnectCommand command;
    ThreadEnd end;
};

// Where a started command's events go besides the test's recorder: with the
// dispatcher's context, also to the dispatcher, which keeps the record.
enum class Route { RECORDER, RECORDER_AND_DISPATCHER };

[[maybe_unused]] std::unique_ptr<StartedConnect> startConnect(ConnectionContext& context,
                                                              const CommandParameters& params,
                                                              Route route = Route::RECORDER)
{
    std::unique_ptr<StartedConnect> started(new StartedConnect(context, params));
    if (route == Route::RECORDER_AND_DISPATCHER)
        routeToRecord(started->command);
    started->command.execute();
    return started;
}

// A CONNECT to server over protocol, with the kill switch and the IPv6 filter
// as asked, started on context.
[[maybe_unused]] std::unique_ptr<StartedConnect> startConnect(ConnectionContext& context,
                                                              CoreEnumTypes::VPNProto protocol, const char* server,
                                                              bool killSwitch = false, bool ipv6 = false)
{
    return startConnect(context, makeParams(protocol, server, killSwitch, ipv6));
}

// Waits until a connect command has reported CONNECTED and the record shows it.
[[maybe_unused]] bool waitConnected(EventRecorder& recorder, FakeConnectors& fakes)
{
    return recorder.waitForStatus(CoreEnumTypes::CONNECTED, kCommandWaitMs)
           && waitUntil([&] { return fakes.recordStatus() == CoreEnumTypes::CONNECTED; }, kCommandWaitMs);
}

[[maybe_unused]] bool dnsRepaired()
{
    return contains(g_sandbox.journal(), "networksetup -setdnsservers Wi-Fi");
}

} // namespace
