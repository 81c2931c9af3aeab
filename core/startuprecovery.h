#pragma once

#include <functional>
#include <string>

class PeerProcess;

// Ends what an earlier run of the daemon left when it ended without its
// teardown (killed, crashed): the WireGuard tunnels that its folder still
// records as up, taken down with the tools folder that brought each up (the
// DNS given back), the openvpn processes that serve its management sockets,
// and the filters that its record names as applied. Runs once at start, as
// the only daemon, before any command is served and before anything else
// touches tunnels, filters or DNS.
class StartupRecovery {
public:
    struct Services {
        // Gives the saved DNS settings back where a service still uses one of
        // the tunnel's servers, as after a WireGuard connection. Empty: the
        // DNS settings keeper with the settings saved on disk.
        std::function<void(const char* dns1, const char* dns2)> repairDNS;
        // Reverts the filters of a mask; the mask of those reverted. Empty:
        // the filter manager's revert.
        std::function<int(int mask)> revertFilters;
        // How long an openvpn that was asked to end may take before it is
        // killed.
        int openvpnExitWaitMs;
        // How long a wg-quick down may run before it is ended.
        int wgQuickLimitMs;
        Services();
    };

    explicit StartupRecovery(Services services = Services());

    // All three; how many tunnels and processes were ended.
    int run();
    int takeDownWireguardTunnels();
    int endOpenVPNProcesses();
    // Reverts what the filter record names, then clears it; the mask of the
    // filters reverted. Without a record nothing is reverted.
    int revertRecordedFilters();

private:
    bool takeDownWireguardTunnel(const std::string& adapter);
    // Whether the process listening on the management socket at path is an
    // openvpn the daemon started there; why not, when it is not.
    static bool isDaemonsOpenVPN(const PeerProcess& process, unsigned int uid, const std::string& path,
                                 std::string& why);
    void repairDNS(const std::string& configPath);

    Services m_services;
};
