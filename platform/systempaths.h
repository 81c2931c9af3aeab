#pragma once

#include <string>

// The system's fixed paths, one table: each as the system names it, and as
// this machine has it, inside the sandbox root (PELLORIX_ROOT) when one is set.
enum class SystemPath {
    SupportFolder,
    LogFolder,
    MainLog,
    KillSwitchRules,
    Hosts,
    HostsTemporary,
    OpenVPNManagementFolder,
    ServiceSocket,
    CodeSignAnchor,
    WireguardRunFolder,
};

class SystemPaths {
public:
    struct Entry {
        SystemPath which;
        const char* fixed;
        // False for a folder another program keeps, which knows no root.
        bool insideRoot;
    };

    // In the order of SystemPath.
    static constexpr Entry kTable[] = {
        {SystemPath::SupportFolder, "/Library/Application Support/Velmora", true},
        {SystemPath::LogFolder, "/Library/Logs/Velmora", true},
        {SystemPath::MainLog, "/Library/Logs/Velmora/VelmoraCore.log", true},
        {SystemPath::KillSwitchRules, "/etc/pf.velmora.conf", true},
        {SystemPath::Hosts, "/etc/hosts", true},
        {SystemPath::HostsTemporary, "/etc/hosts.velmora", true},
        {SystemPath::OpenVPNManagementFolder, "/var/run/velmora-openvpn", true},
        {SystemPath::ServiceSocket, "/var/run/com.velmora.Pellorix.sock", true},
        {SystemPath::CodeSignAnchor, "/etc/codesign/anchor.pem", true},
        // wireguard-go's sockets and the names of its interfaces.
        {SystemPath::WireguardRunFolder, "/var/run/wireguard", false},
    };

    // As the system names it.
    static constexpr const char* fixed(SystemPath which) { return kTable[static_cast<int>(which)].fixed; }

    // As this machine has it.
    static std::string path(SystemPath which);

    // A fixed absolute path not in the table (a file in one of its folders)
    // as this machine has it: inside the root when one is set.
    static std::string resolve(const std::string& fixedPath);
};
