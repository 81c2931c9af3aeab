// Commands and tasks in a test with no dispatcher: a context of the test's
// own, connectors under the test's control, waits for a command's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "command/command.h"
#include "command/connectarbiter.h"
#include "core/connectioninfo.h"
#include "filter/filtermanager.h"
#include "protocol/vpnconnector.h"
#include "task/connectioncontext.h"
#include "tests/testsupport.h"
#include "util/thread.h"

namespace {

// A connection record of its own, the connectors the test puts in, the
// filters and an arbiter of its own.
class FakeContext : public ConnectionContext {
public:
    FakeContext() : m_record(new ConnectionInfo()) {}

    GuardedPtr<ConnectionInfo> getConnectionInfo() override
    {
        return GuardedPtr<ConnectionInfo>(m_record.get(), &m_recordMutex);
    }
    VPNConnector* getConnector(CoreEnumTypes::VPNProto proto) override
    {
        auto it = m_connectors.find(proto);
        return it == m_connectors.end() ? nullptr : it->second;
    }
    FilterManager& filterManager() override { return *FilterManager::instance(); }
    ConnectArbiter& arbiter() override { return m_arbiter; }

    // connector is borrowed (null: none for the protocol); returns the one it replaces.
    VPNConnector* setConnector(CoreEnumTypes::VPNProto proto, VPNConnector* connector)
    {
        VPNConnector* previous = getConnector(proto);
        m_connectors[proto] = connector;
        return previous;
    }

private:
    ConnectArbiter m_arbiter;
    Mutex m_recordMutex;
    std::unique_ptr<ConnectionInfo> m_record;
    std::map<CoreEnumTypes::VPNProto, VPNConnector*> m_connectors;
};

// A connector under the test's control. connect reports the scripted statuses
// on a thread of its own; disconnect reports DISCONNECTING and DISCONNECTED on
// the calling thread unless told otherwise.
class FakeConnector : public VPNConnector {
public:
    // context: whose record the connector reads.
    explicit FakeConnector(ConnectionContext& context)
        : m_context(context), m_connectResult(true), m_holdConnect(false), m_stayUp(false), m_silentDisconnect(false),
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
        m_weakAtConnect = m_context.filterManager().isFilterApplied(FilterManager::FILTER_WEAK_KILLSWITCH);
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
            GuardedPtr<ConnectionInfo> info = m_context.getConnectionInfo();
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

    ConnectionContext& m_context;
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

} // namespace
