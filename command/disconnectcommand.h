#pragma once

#include <atomic>
#include <cstdint>

#include "command/command.h"
#include "util/observer.h"

struct ConnectorEvent;
class VPNConnector;

// Carries out a DISCONNECT: finds the connector that carries the current
// connection, announces DISCONNECTING and takes it down; finishes when the
// connector reports a disconnected state.
class DisconnectCommand : public TaskBasedCommand, public TypedObserver<ConnectorEvent> {
public:
    // Tells the context's arbiter of the request: the connect commands made
    // before it give way to it.
    explicit DisconnectCommand(ConnectionContext& context);
    // Unsubscribes from the connector, waiting for deliveries under way.
    ~DisconnectCommand() override;

    void execute() override;
    void run() override;

    // The connection task becomes a DisconnectionTask for connector, which is
    // observed from now on (null: nothing observed). Returns true.
    bool prepareTasks(VPNConnector* connector);
    // DISCONNECTING, then the connection task; true.
    bool executeTasks();

    void onEvent(Subject* subject, const ConnectorEvent& event) override;

    VPNConnector* m_connector;
    // The newest connect or reconnect command made before this one.
    const std::uint64_t m_connectsBefore;
    // Waiting for those commands to give way (so tests can tell).
    std::atomic<bool> m_waitingForConnects;

private:
    // Stops observing, announces DISCONNECTED and finishes.
    void finishDisconnected();
    // DISCONNECTED, once: after the connection commands made before this one
    // are done, and only when none of them has sent a final state meanwhile.
    void announceDisconnected(const char* reason);
    // True when there were such commands to wait for.
    bool waitForEarlierConnects();
};
