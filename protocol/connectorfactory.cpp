#include "protocol/connectorfactory.h"

#include "protocol/ikev2connector.h"

std::unique_ptr<VPNConnector> ConnectorFactory::create(CoreEnumTypes::VPNProto proto)
{
    switch (proto) {
    case CoreEnumTypes::IKEV2:
        return std::unique_ptr<VPNConnector>(new IKEv2Connector());
    default:
        // The OpenVPN and WireGuard connectors are not built yet.
        return nullptr;
    }
}
