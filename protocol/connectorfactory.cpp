#include "protocol/connectorfactory.h"

#include "api/wireguardapi.h"
#include "protocol/ikev2connector.h"
#include "protocol/openvpnconnector.h"
#include "protocol/wireguardconnector.h"

std::unique_ptr<VPNConnector> ConnectorFactory::create(CoreEnumTypes::VPNProto proto)
{
    switch (proto) {
    // Each OpenVPN connector has its own index: its own management socket,
    // log and process, so the two never drive each other's openvpn.
    case CoreEnumTypes::OPENVPN_UDP:
        return std::unique_ptr<VPNConnector>(new OpenVPNConnector(0));
    case CoreEnumTypes::OPENVPN_TCP:
        return std::unique_ptr<VPNConnector>(new OpenVPNConnector(1));
    case CoreEnumTypes::IKEV2:
        return std::unique_ptr<VPNConnector>(new IKEv2Connector());
    case CoreEnumTypes::WIREGUARD: {
        WireguardConnector::Services services;
        services.registerPeer = &WireguardAPI::addWireguardPeer;
        return std::unique_ptr<VPNConnector>(new WireguardConnector(services));
    }
    default:
        return nullptr;
    }
}
