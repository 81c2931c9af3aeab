#pragma once

#include <memory>

#include "core/coreenumtypes.h"
#include "protocol/vpnconnector.h"

// Makes the connector of a protocol. New connectors are added here only, so
// the dispatcher builds its table without knowing them.
class ConnectorFactory {
public:
    // A new connector, or an empty pointer for a protocol without one.
    static std::unique_ptr<VPNConnector> create(CoreEnumTypes::VPNProto proto);
};
