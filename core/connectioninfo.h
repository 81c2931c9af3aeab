#pragma once

#include <memory>

#include "core/commandparameters.h"
#include "core/coreenumtypes.h"
#include "util/nstring.h"

// The one record of the current connection. It takes no lock: the dispatcher
// lends it out under its own mutex, and every use holds that mutex.
class ConnectionInfo {
public:
    ConnectionInfo();
    ~ConnectionInfo();
    ConnectionInfo(const ConnectionInfo&) = delete;
    ConnectionInfo& operator=(const ConnectionInfo&) = delete;

    CoreEnumTypes::ConnectionStatus status() const;
    const char* statusAsStr() const;
    void setStatus(const CoreEnumTypes::ConnectionStatus& status);

    // Borrowed; valid while the lock is held and until the parameters are replaced.
    CommandParameters* params() const;
    // Takes ownership: params is left empty, the previous parameters are deleted.
    void setParams(std::unique_ptr<CommandParameters>& params);
    void clearParams();

    CoreEnumTypes::FirewallStatus firewallStatus() const;
    void setFirewallStatus(const CoreEnumTypes::FirewallStatus& status);

    // Copies of the texts; null clears.
    void setLocalIPV4(const char* ip);
    void setLocalIPv6(const char* ip);
    void clearIPs();
    const char* localIpv4() const;
    const char* localIpv6() const;

    int connectedSince() const;
    void setConnectedSince(int since);

    CoreEnumTypes::VPNProto currentProtocol() const;
    void setCurrentProtocol(const CoreEnumTypes::VPNProto& proto);

    const char* vpnDSN() const;
    void setVpnDNS(const char* dns);
    const char* vpnGateway() const;
    void setVpnGateway(const char* gateway);

    bool isConnected() const;
    bool isConnecting() const;
    bool isDisconnected() const;
    bool isDisconnecting() const;

    bool isSwitchingServers() const;
    void setSwitchingServers(bool switching);

    CoreEnumTypes::ConnectionStatus m_status;
    std::unique_ptr<CommandParameters> m_params;
    CoreEnumTypes::FirewallStatus m_firewallStatus;
    CString m_localIPv4;
    CString m_localIPv6;
    int m_connectedSince;
    CoreEnumTypes::VPNProto m_currentProtocol;
    CString m_vpnDNS;
    CString m_vpnGateway;
    bool m_switchingServers;
};
