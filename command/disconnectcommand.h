#pragma once

#include "command/command.h"
#include "util/observer.h"

class VPNConnector;

// Carries out a DISCONNECT: finds the connector that carries the current
// connection, announces DISCONNECTING and takes it down; finishes when the
// connector reports a disconnected state.
class DisconnectCommand : public TaskBasedCommand, public Observer {
public:
    // Counts as a disconnect request for the connect commands made before it.
    DisconnectCommand();
    // Unsubscribes from the connector, waiting for deliveries under way.
    ~DisconnectCommand() override;

    void execute() override;
    void run() override;

    // The connection task becomes a DisconnectionTask for connector, which is
    // observed from now on (null: nothing observed). Returns true.
    bool prepareTasks(VPNConnector* connector);
    // DISCONNECTING, then the connection task; true.
    bool executeTasks();

    void update(Subject* subject, void* data) override;

    VPNConnector* m_connector;

private:
    // Stops observing, announces DISCONNECTED and finishes.
    void finishDisconnected();
};
