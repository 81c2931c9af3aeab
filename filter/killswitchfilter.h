#pragma once

#include "filter/appfilter.h"
#include "filter/filter.h"
#include "filter/sitefilter.h"
#include "util/network.h"
#include "util/nstring.h"

#include <string>
#include <vector>

// The pf kill switch: writes the rule file, loads it as pf's main ruleset and
// enables pf; reverting disables pf and deletes the file. Both strengths share
// the one rule file and pf state, so they must never run at the same time
// (FilterManager serialises them).
class KillSwitchFilter : public Filter {
public:
    static const std::vector<std::string> kLocalNetworkAddrMask;
    static const std::vector<std::string> kInternetCheckAddrMask;
    // The backend address that the weak kill switch lets through: the
    // PELLORIX_API_IPV4 setting (PlatformEnv::apiIPv4), which the backend
    // client's endpoint choice uses too.
    static std::string cloudProxyIPv4();
    // The rule file as the system names it (platform/systempaths.h).
    static const char* const kRulesFilePath;

    ~KillSwitchFilter() override;

    // Fails without writing a pass rule when the server address is not a
    // dotted IPv4 address, and when pfctl refuses the rule file.
    bool apply(const char* adapterName) override;
    bool revert() override;
    virtual bool addFilters();
    virtual bool enablePfRules(bool allowBackend);
    virtual bool disablePfRules();

    void setAppFilter(const AppFilter& filter);
    void setSiteFilter(const SiteFilter& filter);
    void setServerName(const char* serverName);
    void setLocalNetwork(bool localNetwork);

    const AppFilter& appFilter() const { return m_appFilter; }
    const SiteFilter& siteFilter() const { return m_siteFilter; }
    const CString& serverName() const { return m_serverName; }
    const std::vector<Network::HostAddress>& hostAddresses() const { return m_hostAddresses; }
    bool localNetwork() const { return m_localNetwork; }

    // The rule file's path on this machine.
    static std::string rulesFilePath();
    // True for a dotted-quad IPv4 address text and nothing else.
    static bool isValidIPv4(const char* text);

    // Test seam: replaces the interface list of the full kill switch (null
    // restores Network::getInterfaces).
    typedef std::vector<std::string> (*InterfaceSource)();
    static void setInterfaceSourceForTesting(InterfaceSource source);

protected:
    explicit KillSwitchFilter(bool skipTunnelInterfaces);

    SiteFilter m_siteFilter;
    AppFilter m_appFilter;
    CString m_serverName;
    std::vector<Network::HostAddress> m_hostAddresses;
    bool m_localNetwork;
    bool m_skipTunnelInterfaces;

private:
    std::string buildRules(bool allowBackend) const;
    void runDisableCommands();
};

// Raised before connecting: also lets the backend address through.
class WeakKillSwitch : public KillSwitchFilter {
public:
    WeakKillSwitch();
    bool addFilters() override;
};

// Raised once the tunnel is up: no backend rule, tunnel interfaces skipped.
class FullKillSwitch : public KillSwitchFilter {
public:
    FullKillSwitch();
    bool addFilters() override;
};
