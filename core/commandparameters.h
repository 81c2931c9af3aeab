#pragma once

#include <memory>
#include <optional>

#include "core/coreenumtypes.h"
#include "filter/appfilter.h"
#include "filter/sitefilter.h"
#include "util/clientidentity.h"
#include "util/nstring.h"

// The typed connection parameters of a CONNECT or RECONNECT request. Texts are
// owned; a null text (absent) differs from the empty text.
class CommandParameters {
public:
    // Longest WireGuard adapter name: it names the tunnel interface and its
    // configuration file, so it must fit IFNAMSIZ (15 characters) and with it
    // the connector's 31-character field.
    static constexpr int kMaxAdapterNameLength = 15;

    CommandParameters();
    CommandParameters(const CommandParameters& other);
    CommandParameters& operator=(const CommandParameters& other);
    ~CommandParameters();

    void copy(const CommandParameters& other);

    // The "data" object of the request text; an empty pointer when the text
    // is not an acceptable request. isReconnect skips the credentials.
    static std::unique_ptr<CommandParameters> parseFromJSON(const char* json, bool appendToolNames, bool isReconnect);
    // Replaces update by update laid over a copy of current (empty when
    // current is null; an unchanged copy when update is empty). The
    // requester goes with the profile: update's when it names one.
    static void mergeInto(const CommandParameters* current, std::unique_ptr<CommandParameters>& update);

    // The adapter name of the protocol: null for NONE, "" for a WireGuard
    // server name without a vpn number. A WireGuard name is cut to
    // kMaxAdapterNameLength here, so every user of it gets the same name.
    CString getAdapterName() const;
    // "<support folder>/wireguard/<adapter name>.conf"
    CString getWireguardConfigFilePath() const;

    CoreEnumTypes::VPNProto vpnProto() const { return m_vpnProto; }
    const char* serverAddr() const { return m_serverAddr.m_text; }
    const char* serverIP() const { return m_serverIP.m_text; }
    int ovpnPort() const { return m_ovpnPort; }
    const char* ovpnProfilePath() const { return m_ovpnProfilePath.m_text; }
    const char* connToolsBinPath() const { return m_connToolsBinPath.m_text; }
    bool isMultiInstancesOn() const { return m_multiInstances; }
    int numberOfTAPInterfaces() const { return m_numberOfTAPInterfaces; }
    int ovpnMetricInterval() const { return m_ovpnMetricInterval; }
    const char* authUsername() const { return m_authUsername.m_text; }
    const char* authPasswd() const { return m_authPasswd.m_text; }
    bool isKillSwitchOn() const { return m_killSwitch; }
    bool isIpv6LeakOn() const { return m_ipv6Leak; }
    bool isLocalNetworkOn() const { return m_localNetwork; }
    bool isTestAPIModeOn() const { return m_testAPIMode; }
    bool isLazyConnectionOn() const { return m_lazyConnection; }
    const char* dnsUtilPath() const { return m_dnsUtilPath.m_text; }
    const char* ikev2CertPath() const { return m_ikev2CertPath.m_text; }
    const SiteFilter& filteredSites() const { return m_filteredSites; }
    const AppFilter& filteredApps() const { return m_filteredApps; }
    const char* getPrimaryDNS() const { return m_primaryDNS.m_text; }
    const char* getSecondaryDNS() const { return m_secondaryDNS.m_text; }
    bool isPrimaryDNSOn() const { return !m_primaryDNS.IsEmpty(); }
    bool isSecondaryDNSOn() const { return !m_secondaryDNS.IsEmpty(); }
    // Who sent the request that named the profile, when a client did: the
    // profile and its files are read with these rights. Null for a request
    // made inside the daemon.
    const ClientIdentity* requester() const { return m_requester ? &*m_requester : nullptr; }

    void setVpnProto(CoreEnumTypes::VPNProto proto);
    void setOvpnPort(int port);
    void setAuthPasswd(const char* passwd);
    void setIpv6LeakOn(bool on);
    void setServerAddr(const char* addr);
    void setServerIP(const char* ip);
    void setAuthUsername(const char* name);
    void setKillSwitchOn(bool on);
    void setLocalNetworkOn(bool on);
    void setTestAPIModeOn(bool on);
    void setOvpnProfilePath(const char* path);
    void setConnToolsBinPath(const char* path);
    void setMultiInstancesOn(bool on);
    void setOvpnMetricInterval(int interval);
    void setNumberOfTAPInterfaces(int count);
    void setFilteredSites(const SiteFilter& sites);
    void setFilteredApps(const AppFilter& apps);
    void setPrimaryDNS(const char* dns);
    void setSecondaryDNS(const char* dns);
    void setIsLazyConnectionOn(bool on);
    void setDnsUtilPath(const char* path);
    void setIkev2CertPath(const char* path);
    void setRequester(const ClientIdentity* requester);

    // True for a dotted-quad IPv4 address and nothing else (no blanks, no
    // trailing text): the address goes into a pf rule.
    static bool isValidIPv4(const char* text);

    CoreEnumTypes::VPNProto m_vpnProto;
    CString m_ovpnProfilePath;
    int m_ovpnPort;
    CString m_dnsUtilPath;
    CString m_ikev2CertPath;
    bool m_multiInstances;
    int m_numberOfTAPInterfaces;
    int m_ovpnMetricInterval;
    CString m_serverAddr;
    CString m_serverIP;
    CString m_authUsername;
    CString m_authPasswd;
    CString m_primaryDNS;
    CString m_secondaryDNS;
    bool m_killSwitch;
    bool m_ipv6Leak;
    bool m_localNetwork;
    bool m_testAPIMode;
    CString m_connToolsBinPath;
    SiteFilter m_filteredSites;
    AppFilter m_filteredApps;
    bool m_lazyConnection;
    std::optional<ClientIdentity> m_requester;
};
