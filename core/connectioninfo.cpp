/*
 * Plain accessors over the connection record's fields, with the four status predicates delegated
 * to CoreEnumTypes. Each setter changes only its own field: setStatus leaves connectedSince, the
 * protocol, the IPs and the switching flag as they were, so a caller that changes the state must
 * set those itself. The parameters are held by a unique pointer and lent out raw.
 */
#include "core/connectioninfo.h"

// A new record is NOT_CONNECTED with the firewall DISABLED, protocol NONE, no parameters and
// connectedSince 0.
ConnectionInfo::ConnectionInfo()
    : m_status(CoreEnumTypes::NOT_CONNECTED),
      m_firewallStatus(CoreEnumTypes::FirewallStatus::DISABLED),
      m_connectedSince(0),
      m_currentProtocol(CoreEnumTypes::NONE),
      m_switchingServers(false)
{
}

ConnectionInfo::~ConnectionInfo() {}

CoreEnumTypes::ConnectionStatus ConnectionInfo::status() const
{
    return m_status;
}

const char* ConnectionInfo::statusAsStr() const
{
    return CoreEnumTypes::connectionStatusToStr(m_status);
}

void ConnectionInfo::setStatus(const CoreEnumTypes::ConnectionStatus& status)
{
    m_status = status;
}

// Null before the first setParams and after clearParams.
CommandParameters* ConnectionInfo::params() const
{
    return m_params.get();
}

void ConnectionInfo::setParams(std::unique_ptr<CommandParameters>& params)
{
    // The old set is deleted only after the new one is in place.
    std::unique_ptr<CommandParameters> old = std::move(m_params);
    m_params = std::move(params);
    // Passing the record's own m_params clears the record: the move into old empties both names,
    // so null is moved back and old deletes the set.
    params.reset();
}

void ConnectionInfo::clearParams()
{
    m_params.reset();
}

CoreEnumTypes::FirewallStatus ConnectionInfo::firewallStatus() const
{
    return m_firewallStatus;
}

void ConnectionInfo::setFirewallStatus(const CoreEnumTypes::FirewallStatus& status)
{
    m_firewallStatus = status;
}

void ConnectionInfo::setLocalIPV4(const char* ip)
{
    m_localIPv4 = ip;
}

void ConnectionInfo::setLocalIPv6(const char* ip)
{
    m_localIPv6 = ip;
}

void ConnectionInfo::clearIPs()
{
    // The cast picks the same text assignment that setLocalIPV4 uses, so the field holds a null
    // text rather than an empty one, and localIpv4 returns null.
    m_localIPv4 = static_cast<const char*>(nullptr);
    m_localIPv6 = static_cast<const char*>(nullptr);
}

const char* ConnectionInfo::localIpv4() const
{
    return m_localIPv4.m_text;
}

const char* ConnectionInfo::localIpv6() const
{
    return m_localIPv6.m_text;
}

int ConnectionInfo::connectedSince() const
{
    return m_connectedSince;
}

void ConnectionInfo::setConnectedSince(int since)
{
    m_connectedSince = since;
}

CoreEnumTypes::VPNProto ConnectionInfo::currentProtocol() const
{
    return m_currentProtocol;
}

void ConnectionInfo::setCurrentProtocol(const CoreEnumTypes::VPNProto& proto)
{
    m_currentProtocol = proto;
}

const char* ConnectionInfo::vpnDSN() const
{
    return m_vpnDNS.m_text;
}

void ConnectionInfo::setVpnDNS(const char* dns)
{
    m_vpnDNS = dns;
}

const char* ConnectionInfo::vpnGateway() const
{
    return m_vpnGateway.m_text;
}

void ConnectionInfo::setVpnGateway(const char* gateway)
{
    m_vpnGateway = gateway;
}

// WAIT and AUTH count as connecting, while AUTH_FAILED and NOT_CONNECTED count as disconnected.
bool ConnectionInfo::isConnected() const
{
    return CoreEnumTypes::isConnected(m_status);
}

bool ConnectionInfo::isConnecting() const
{
    return CoreEnumTypes::isConnecting(m_status);
}

bool ConnectionInfo::isDisconnected() const
{
    return CoreEnumTypes::isDisconnected(m_status);
}

bool ConnectionInfo::isDisconnecting() const
{
    return CoreEnumTypes::isDisconnecting(m_status);
}

bool ConnectionInfo::isSwitchingServers() const
{
    return m_switchingServers;
}

void ConnectionInfo::setSwitchingServers(bool switching)
{
    m_switchingServers = switching;
}
