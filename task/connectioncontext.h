#pragma once

#include "core/coreenumtypes.h"
#include "util/thread.h"

class ConnectArbiter;
class ConnectionInfo;
class FilterManager;
class VPNConnector;

// What a command and its tasks reach of the daemon: the connection record,
// the connectors, the filters and the arbiter of connect requests. The
// dispatcher owns the daemon's one; a test hands in its own.
class ConnectionContext {
public:
    virtual ~ConnectionContext() = default;

    // The connection record, locked for as long as the returned pointer lives.
    virtual GuardedPtr<ConnectionInfo> getConnectionInfo() = 0;
    // The connector of a protocol, null for NONE and for a protocol without one.
    virtual VPNConnector* getConnector(CoreEnumTypes::VPNProto proto) = 0;
    virtual FilterManager& filterManager() = 0;
    virtual ConnectArbiter& arbiter() = 0;
};
