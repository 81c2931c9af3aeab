#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "command/command.h"
#include "core/commandparameters.h"
#include "core/coreenumtypes.h"
#include "util/observer.h"

class VPNConnector;

// Carries out a CONNECT: takes down a connection that is up, coming up or going
// down, raises the weak kill switch when asked, starts the protocol's
// connector, and once it reports CONNECTED raises the protection filters. While
// the tunnel lives it forwards its connector's events; when the tunnel goes
// down it removes the protection and finishes.
class ConnectCommand : public TaskBasedCommand, public Observer {
public:
    enum PrepareResult { PREPARE_GO = 0, PREPARE_FAIL = 1, PREPARE_SKIP = 2 };
    // CANCELLED: a later DISCONNECT overrode the command before it connected.
    enum ExecuteResult { EXECUTE_SUCCESS = 0, EXECUTE_FAILURE = 1, EXECUTE_CANCELLED = 2 };

    static constexpr int DEFAULT_DISCONNECT_WAIT_MS = 5000;

    // Keeps its own deep copy of params (none for null).
    explicit ConnectCommand(const CommandParameters* params);
    // Unsubscribes from the connector (waiting for deliveries under way on
    // other threads), then deletes the parameters and the tasks.
    ~ConnectCommand() override;

    void execute() override;
    void run() override;

    int prepareTasks();
    int executeTasks();

    // Events of the observed connector, on the connector's thread.
    void update(Subject* subject, void* data) override;

    // An EVENT_STATUS with the server address and protocol text of the parameters.
    void sendStatusNotification(CoreEnumTypes::ConnectionStatus status);

    // A DISCONNECT was requested. Connect commands made before it give up
    // once their pre-connection tasks are done (the later request wins).
    static void noteDisconnectRequest();
    static unsigned disconnectRequests();
    // A DISCONNECT arrived since this command was made.
    bool isOverriddenByDisconnect() const;

    // The m_sequence of the newest connect or reconnect command made so far.
    static std::uint64_t lastSequence();
    // Whether a command made up to that sequence still has work ahead that
    // ends in a final state or a revert of the filters.
    static bool anyUnderWayUpTo(std::uint64_t sequence);
    // Its thread runs, or it is taking its tunnel down.
    bool isUnderWay() const;
    // The dispatcher sent a final (disconnected-type) state: the DISCONNECTs
    // made so far have their answer. Called with the record's lock held.
    static void noteFinalStateSent();
    // With the record's lock held: true, once, when the latest DISCONNECT
    // still waits for its final state and the caller is to send it.
    static bool claimFinalState();

    std::unique_ptr<CommandParameters> m_params;
    VPNConnector* m_connector;
    bool m_isReconnect;
    // Written on connector threads, read on others.
    std::atomic<bool> m_postTasksOk;
    bool m_holdsTaskMutex;
    // How long the old connection may take to go down.
    int m_disconnectWaitMs;
    // The disconnect-request count when this command was made.
    unsigned m_disconnectGeneration;

    // Serialises the preparation of every connect and reconnect command.
    static Mutex m_mutexTasks;

    // Order of creation, which is the order of the requests.
    const std::uint64_t m_sequence;

private:
    void unlockTaskMutex();
    // Stops observing every connector this command or its tasks observe.
    void stopObserving();
    void teardown(void* data);
    void repairWireguardDNS();
    // Takes the tunnel down after a DISCONNECT overrode this command.
    void giveWayToDisconnect();

    static std::atomic<unsigned> s_disconnectRequests;
    static std::atomic<bool> s_finalStateOwed;
    static std::atomic<std::uint64_t> s_sequence;
    // The newest command that has prepared; guarded by m_mutexTasks.
    static std::uint64_t s_newestPrepared;
    // The teardown runs once, even when two connector threads report the end.
    std::atomic<bool> m_tornDown;
    // This command has asked its connector to disconnect once already.
    std::atomic<bool> m_gaveWay;
};
