#pragma once

#include <atomic>

#include "task/task.h"
#include "util/observer.h"

class ConnectionContext;
struct ConnectorEvent;
class VPNConnector;

// Waits, for a bounded time, until the connection record or the connector
// reports a disconnected state. It observes the connector from construction
// on, so it also sees what the preceding disconnection raises.
class WaitForDisconnectedTask : public CommandTask, public TypedObserver<ConnectorEvent> {
public:
    // Once the connector itself is down, how long the teardown of the command
    // that observed it may still take before the wait fails.
    static constexpr int kTeardownLimitMs = 120000;

    // connector is borrowed and may be null (the task then fails). timeoutMs
    // limits the wait for the connector to go down.
    WaitForDisconnectedTask(ConnectionContext& context, VPNConnector* connector, int timeoutMs);
    // Unsubscribes, waiting for deliveries under way on other threads.
    ~WaitForDisconnectedTask() override;

    bool execute() override;
    void onEvent(Subject* subject, const ConnectorEvent& event) override;

    // Stops observing the connector (waiting for deliveries under way); the
    // latched flag stays. Safe to call more than once.
    void stopObserving();

    VPNConnector* m_connector;
    int m_timeoutMs;
    int m_elapsedMs;
    // Set on the connector's thread, read on the command's.
    std::atomic<bool> m_disconnected;
    std::atomic<bool> m_subscribed;

private:
    ConnectionContext& m_context;
};
