#include "core/commandparameters.h"

CommandParameters::CommandParameters()
    : m_vpnProto(CoreEnumTypes::NONE),
      m_ovpnPort(0),
      m_multiInstances(false),
      m_numberOfTAPInterfaces(1),
      m_ovpnMetricInterval(0),
      m_primaryDNS(""),
      m_secondaryDNS(""),
      m_killSwitch(false),
      m_ipv6Leak(false),
      m_localNetwork(false),
      m_testAPIMode(false),
      m_lazyConnection(false)
{
}

CommandParameters::CommandParameters(const CommandParameters& other) : CommandParameters()
{
    copy(other);
}

CommandParameters& CommandParameters::operator=(const CommandParameters& other)
{
    copy(other);
    return *this;
}

CommandParameters::~CommandParameters() {}

void CommandParameters::copy(const CommandParameters& other)
{
    if (this == &other)
        return;
    m_vpnProto = other.m_vpnProto;
    m_ovpnProfilePath = other.m_ovpnProfilePath;
    m_ovpnPort = other.m_ovpnPort;
    m_dnsUtilPath = other.m_dnsUtilPath;
    m_ikev2CertPath = other.m_ikev2CertPath;
    m_multiInstances = other.m_multiInstances;
    m_numberOfTAPInterfaces = other.m_numberOfTAPInterfaces;
    m_ovpnMetricInterval = other.m_ovpnMetricInterval;
    m_serverAddr = other.m_serverAddr;
    m_serverIP = other.m_serverIP;
    m_authUsername = other.m_authUsername;
    m_authPasswd = other.m_authPasswd;
    m_primaryDNS = other.m_primaryDNS;
    m_secondaryDNS = other.m_secondaryDNS;
    m_killSwitch = other.m_killSwitch;
    m_ipv6Leak = other.m_ipv6Leak;
    m_localNetwork = other.m_localNetwork;
    m_testAPIMode = other.m_testAPIMode;
    m_connToolsBinPath = other.m_connToolsBinPath;
    m_filteredSites.copy(other.m_filteredSites);
    m_filteredApps.copy(other.m_filteredApps);
    m_lazyConnection = other.m_lazyConnection;
}

std::unique_ptr<CommandParameters> CommandParameters::parseFromJSON(const char*, bool, bool)
{
    return nullptr;
}

void CommandParameters::mergeInto(const CommandParameters* current, std::unique_ptr<CommandParameters>& update)
{
    if (!current) {
        update.reset();
        return;
    }
    update.reset(new CommandParameters(*current));
}

CString CommandParameters::getAdapterName() const
{
    return CString();
}

CString CommandParameters::getWireguardConfigFilePath() const
{
    return CString();
}

bool CommandParameters::isValidIPv4(const char*)
{
    return false;
}

void CommandParameters::setVpnProto(CoreEnumTypes::VPNProto proto) { m_vpnProto = proto; }
void CommandParameters::setOvpnPort(int port) { m_ovpnPort = port; }
void CommandParameters::setAuthPasswd(const char* passwd) { m_authPasswd = passwd; }
void CommandParameters::setIpv6LeakOn(bool on) { m_ipv6Leak = on; }
void CommandParameters::setServerAddr(const char* addr) { m_serverAddr = addr; }
void CommandParameters::setServerIP(const char* ip) { m_serverIP = ip; }
void CommandParameters::setAuthUsername(const char* name) { m_authUsername = name; }
void CommandParameters::setKillSwitchOn(bool on) { m_killSwitch = on; }
void CommandParameters::setLocalNetworkOn(bool on) { m_localNetwork = on; }
void CommandParameters::setTestAPIModeOn(bool on) { m_testAPIMode = on; }
void CommandParameters::setOvpnProfilePath(const char* path) { m_ovpnProfilePath = path; }
void CommandParameters::setConnToolsBinPath(const char* path) { m_connToolsBinPath = path; }
void CommandParameters::setMultiInstancesOn(bool on) { m_multiInstances = on; }
void CommandParameters::setOvpnMetricInterval(int interval) { m_ovpnMetricInterval = interval; }
void CommandParameters::setNumberOfTAPInterfaces(int count) { m_numberOfTAPInterfaces = count; }
void CommandParameters::setFilteredSites(const SiteFilter& sites) { m_filteredSites.copy(sites); }
void CommandParameters::setFilteredApps(const AppFilter& apps) { m_filteredApps.copy(apps); }
void CommandParameters::setPrimaryDNS(const char* dns) { m_primaryDNS = dns; }
void CommandParameters::setSecondaryDNS(const char* dns) { m_secondaryDNS = dns; }
void CommandParameters::setIsLazyConnectionOn(bool on) { m_lazyConnection = on; }
void CommandParameters::setDnsUtilPath(const char* path) { m_dnsUtilPath = path; }
void CommandParameters::setIkev2CertPath(const char* path) { m_ikev2CertPath = path; }
