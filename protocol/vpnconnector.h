#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/commandparameters.h"
#include "core/coreenumtypes.h"
#include "protocol/workerscope.h"
#include "util/observer.h"
#include "util/thread.h"

// What a connector (and the commands) hand to their observers through
// Subject::notify. The texts belong to the writer and are valid only during
// the notify call: an observer that keeps one copies it. Observers read the
// record and leave it as it is.
struct ConnectorEvent {
    enum EventKind : std::uint32_t {
        EVENT_LOG = 0,         // value1: one OpenVPN log record
        EVENT_STATUS = 1,      // value1: server address, value2: protocol text (either may be null)
        EVENT_BYTECOUNT = 2,   // value1: received, value2: sent
        EVENT_LOCAL_IPS = 3,   // value1: local IPv4, value2: local IPv6
        EVENT_DNS_GATEWAY = 4, // value1: DNS servers, value2: gateway
        EVENT_CLEAR_IPS = 5,   // no texts
        EVENT_LOG_ECHOED = 6   // value1: a message for the client
    };

    std::uint32_t kind = EVENT_LOG;
    char* value1 = nullptr;
    char* value2 = nullptr;
    // Meaningful for EVENT_STATUS only; 0 otherwise.
    CoreEnumTypes::ConnectionStatus status = CoreEnumTypes::NOT_CONNECTED;
};

// Base of the connectors: one kind of tunnel brought up and down, every change
// reported as a ConnectorEvent to the observers.
class VPNConnector : public Subject {
public:
    // Marks a connector's worker thread, so that a teardown made from inside
    // it does not wait for itself.
    using WorkerScope = ::WorkerScope;

    VPNConnector();
    ~VPNConnector() override;

    virtual bool connect(const CommandParameters* params) = 0;
    // connect when the status is in the disconnected set; false otherwise.
    virtual bool reconnect(const CommandParameters* params);
    virtual bool disconnect() = 0;
    // For the daemon's end: from here on connect brings nothing up, and a
    // connector cancels the attempt it has under way. A tunnel that is up
    // stays up until disconnect. Any thread; does not wait for the attempt.
    virtual void shutDown();
    bool isShutDown() const;

    // Read whole, without a lock, from any thread.
    CoreEnumTypes::ConnectionStatus status() const;
    // The connector's own copy, or null. Only the connector's own threads use it.
    CommandParameters* params() const;
    // Replaces the copy with a deep copy of params (null: no copy).
    void resetParams(const CommandParameters* params);

    // Stores s and notifies an EVENT_STATUS when s differs from the current status.
    void updateAndNotifyVPNStatus(CoreEnumTypes::ConnectionStatus s);
    // Stores s without an event.
    void setStatusSilently(CoreEnumTypes::ConnectionStatus s);

    bool isConnected() const;
    bool isConnecting() const;
    bool isDisconnected() const;
    bool isDisconnecting() const;

protected:
    std::unique_ptr<CommandParameters> m_params;
    // Guards the replacement of m_params against the status report, which may
    // run on a connector's worker thread.
    mutable Mutex m_paramsMutex;
    std::atomic<std::uint32_t> m_status;
    std::atomic<bool> m_shutDown;
};
