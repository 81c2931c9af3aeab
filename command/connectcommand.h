#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "command/command.h"
#include "core/commandparameters.h"
#include "core/coreenumtypes.h"
#include "util/observer.h"

struct ConnectorEvent;
class VPNConnector;

// Carries out a CONNECT: takes down a connection that is up, coming up or going
// down, raises the weak kill switch when asked, starts the protocol's
// connector, and once it reports CONNECTED raises the protection filters. While
// the tunnel lives it forwards its connector's events; when the tunnel goes
// down it removes the protection and finishes. Requests close together are
// decided by the context's arbiter.
class ConnectCommand : public TaskBasedCommand, public TypedObserver<ConnectorEvent> {
public:
    enum PrepareResult { PREPARE_GO = 0, PREPARE_FAIL = 1, PREPARE_SKIP = 2 };
    // CANCELLED: a later DISCONNECT overrode the command before it connected.
    enum ExecuteResult { EXECUTE_SUCCESS = 0, EXECUTE_FAILURE = 1, EXECUTE_CANCELLED = 2 };

    static constexpr int DEFAULT_DISCONNECT_WAIT_MS = 5000;

    // Keeps its own deep copy of params (none for null). Made on the
    // dispatcher's thread in request order, which numbers the request.
    ConnectCommand(ConnectionContext& context, const CommandParameters* params);
    // Unsubscribes from the connector (waiting for deliveries under way on
    // other threads), then deletes the parameters and the tasks.
    ~ConnectCommand() override;

    void execute() override;
    void run() override;

    int prepareTasks();
    int executeTasks();

    // Events of the observed connector, on the connector's thread.
    void onEvent(Subject* subject, const ConnectorEvent& event) override;

    // An EVENT_STATUS with the server address and protocol text of the parameters.
    void sendStatusNotification(CoreEnumTypes::ConnectionStatus status);

    // A DISCONNECT arrived since this command was made: it gives up once its
    // pre-connection tasks are done (the later request wins).
    bool isOverriddenByDisconnect() const;
    // Its thread runs, or it is taking its tunnel down.
    bool isUnderWay() const;

    std::unique_ptr<CommandParameters> m_params;
    VPNConnector* m_connector;
    bool m_isReconnect;
    // Written on connector threads, read on others.
    std::atomic<bool> m_postTasksOk;
    // How long the old connection may take to go down.
    int m_disconnectWaitMs;
    // The disconnect-request count when this command was made.
    unsigned m_disconnectGeneration;

    // Serialises the preparation of every connect and reconnect command.
    static Mutex m_mutexTasks;

    // The arbiter's number of this request.
    const std::uint64_t m_sequence;

private:
    void unlockTaskMutex();
    // Stops observing every connector this command or its tasks observe.
    void stopObserving();
    void teardown(const ConnectorEvent& event);
    void repairWireguardDNS();
    // Takes the tunnel down after a DISCONNECT overrode this command.
    void giveWayToDisconnect();

    // m_mutexTasks while this command holds it: from the start of its run
    // until its connector has started or it gave up.
    std::unique_lock<Mutex> m_taskLock;
    // The teardown runs once, even when two connector threads report the end.
    std::atomic<bool> m_tornDown;
    // This command has asked its connector to disconnect once already.
    std::atomic<bool> m_gaveWay;
};
