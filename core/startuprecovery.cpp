/*
 * Cleans up, at daemon start, what an earlier run left behind. WireGuard tunnels still recorded as
 * up are taken down with the wg-quick of their recorded tools folder, and the DNS settings are
 * then repaired. Root's openvpn processes serving management-N sockets are signalled to end.
 * Filters still recorded as applied are reverted. run drives the three with the filters last;
 * Services can replace the DNS repair and the filter revert, and when those callbacks are empty
 * the DNS manager and filter manager singletons do the work. Tunnels, processes and programs that
 * fail a trust or ownership check are logged and left as they are.
 */
#include "core/startuprecovery.h"

#include <cctype>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "filter/filtermanager.h"
#include "filter/filterrecord.h"
#include "log/log.h"
#include "platform/peerprocess.h"
#include "platform/systempaths.h"
#include "platform/socketlistener.h"
#include "protocol/openvpnconnector.h"
#include "protocol/wireguardconfigfile.h"
#include "protocol/wireguardconnector.h"
#include "protocol/wireguardtunnelrecord.h"
#include "util/dnsmanager.h"
#include "util/filesystem.h"
#include "util/outputfilerun.h"
#include "util/trustedpath.h"

namespace {

// Prefix of the socket names that endOpenVPNProcesses collects; isManagementName also needs at
// least one digit after it.
const char* const kManagementPrefix = "management-";
// After SIGKILL the kernel ends a process at once; this is only a bound.
const int kKillWaitMs = 1000;

std::string trimmed(const std::string& text)
{
    size_t start = text.find_first_not_of(" \t");
    if (start == std::string::npos)
        return std::string();
    return text.substr(start, text.find_last_not_of(" \t") - start + 1);
}

// "management-N": the name the OpenVPN connectors give their sockets.
bool isManagementName(const char* name)
{
    size_t prefix = strlen(kManagementPrefix);
    // The !name[prefix] test refuses the bare prefix, so "management-" fails while "management-3"
    // passes; the loop then fails any non-digit, as in "management-3x".
    if (strncmp(name, kManagementPrefix, prefix) != 0 || !name[prefix])
        return false;
    for (const char* p = name + prefix; *p; ++p) {
        if (!isdigit(static_cast<unsigned char>(*p)))
            return false;
    }
    return true;
}

bool isSocket(const std::string& path)
{
    struct stat st;
    // lstat rather than stat: a symbolic link to a socket is not taken as a socket, so the
    // listener lookup and unlink only act on the entry itself.
    return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

} // namespace

// Both time limits start from the connectors' own values; the two callbacks stay empty, which
// selects the DNS manager in repairDNS and the filter manager in revertRecordedFilters.
StartupRecovery::Services::Services()
    : openvpnExitWaitMs(OpenVPNConnector::kExitWaitMs), wgQuickLimitMs(WireguardConnector::wgQuickLimitMs())
{
}

StartupRecovery::StartupRecovery(Services services) : m_services(std::move(services)) {}

int StartupRecovery::run()
{
    // The result adds the WireGuard tunnels taken down to the openvpn processes ended, e.g. 1
    // tunnel and 2 processes give 3; the mask returned by revertRecordedFilters is not part of it.
    int ended = takeDownWireguardTunnels() + endOpenVPNProcesses();
    // Last: the kill switch keeps blocking until the tunnels are down.
    revertRecordedFilters();
    return ended;
}

// ---------------------------------------------------------------- WireGuard

int StartupRecovery::takeDownWireguardTunnels()
{
    int count = 0;
    // Each adapter the tunnel record lists gets one attempt, and only the ones taken down are
    // counted; those that fail after the name check keep their record for the next start.
    for (const std::string& adapter : WireguardTunnelRecord::adapters()) {
        if (takeDownWireguardTunnel(adapter))
            ++count;
    }
    return count;
}

bool StartupRecovery::takeDownWireguardTunnel(const std::string& adapter)
{
    CString folder = WireguardConnector::getWireguardConfigFolder();
    // The config path is the WireGuard config folder, a slash, the adapter and ".conf", e.g.
    // "<folder>/wg0.conf"; a null folder text gives "/wg0.conf".
    std::string config = std::string(folder.m_text ? folder.m_text : "") + "/" + adapter + ".conf";
    // A name that fails the interface check has its record removed and is not counted, and nothing
    // is run for it.
    if (!WireguardTunnelRecord::isInterfaceName(adapter)) {
        // wg-quick never brings a tunnel of such a name up.
        WireguardTunnelRecord::remove(config.c_str());
        return false;
    }
    std::string tools;
    CString reason;
    // The record yields the tools folder the tunnel was brought up with; if it cannot be read, the
    // reason is logged and the record is kept.
    if (!WireguardTunnelRecord::read(adapter, tools, reason)) {
        error(__FILE__, __FUNCTION__, __LINE__, "StartupRecovery: Not taking the tunnel %s down: %s", adapter.c_str(),
              reason.m_text ? reason.m_text : "");
        return false;
    }
    std::string tool = tools + "/wg-quick";
    // wg-quick is run only from that recorded folder, and only when TrustedPath accepts the file;
    // otherwise the tunnel and its record are left alone.
    if (!TrustedPath::isTrustedFile(tool.c_str(), reason)) {
        error(__FILE__, __FUNCTION__, __LINE__, "StartupRecovery: Refusing to run %s: %s", tool.c_str(),
              reason.m_text ? reason.m_text : "");
        return false;
    }

    info(__FILE__, __FUNCTION__, __LINE__,
         "StartupRecovery: The WireGuard tunnel %s of an earlier run is still recorded as up; taking it down",
         adapter.c_str());
    // The output of wg-quick down goes to wireguard-down.log in the log folder, which is created
    // with mode 0755 when missing.
    std::string logFolder = SystemPaths::path(SystemPath::LogFolder);
    if (!FileSystem::DirectoryExists(logFolder.c_str()))
        FileSystem::MakePath(logFolder.c_str(), 0755);
    std::string output = logFolder + "/wireguard-down.log";
    // wgQuickLimitMs bounds the run; any non-zero result leaves the record in place, so a later
    // start tries again.
    int result =
        OutputFileRun::run(tool.c_str(), {"down", config}, output.c_str(), reason, m_services.wgQuickLimitMs);
    if (result != 0) {
        error(__FILE__, __FUNCTION__, __LINE__, "StartupRecovery: wg-quick down of %s failed (%d) %s", adapter.c_str(),
              result, reason.m_text ? reason.m_text : "");
        return false;
    }
    // The record is removed and DNS repaired only after a successful down; repairDNS gets the same
    // config path to read the tunnel's DNS servers from.
    WireguardTunnelRecord::remove(config.c_str());
    repairDNS(config);
    return true;
}

void StartupRecovery::repairDNS(const std::string& configPath)
{
    // The servers the tunnel was given, as its configuration file holds them.
    WireguardConfigFile file(configPath.c_str());
    std::vector<std::string> servers;
    if (file.loadConfigFile() && file.adapter().dns()) {
        std::string line = file.adapter().dns();
        size_t start = 0;
        while (start <= line.size() && servers.size() < 2) {
            size_t comma = line.find(',', start);
            std::string server = trimmed(line.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            if (!server.empty())
                servers.push_back(server);
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
    }
    // With no readable file, no DNS line or only blank entries, the connector's default server is
    // used as the only one.
    if (servers.empty())
        servers.push_back(WireguardConnector::kDefaultDNS);
    // A missing second server is passed as an empty string, never null.
    const char* second = servers.size() > 1 ? servers[1].c_str() : "";
    // A set repairDNS callback replaces the DNS manager steps below entirely.
    if (m_services.repairDNS) {
        m_services.repairDNS(servers[0].c_str(), second);
        return;
    }
    // The copy saved before the tunnel came up was the earlier run's.
    DNSManager* dns = DNSManager::instance();
    dns->recoverDNSSettingsFromDisk();
    // The settings saved on disk must be loaded before the revert, which is given the tunnel's
    // servers to compare against.
    dns->revertSettingsIfDNSEquals(servers[0].c_str(), second);
}

// ---------------------------------------------------------------- filters

int StartupRecovery::revertRecordedFilters()
{
    FilterRecord record;
    int mask = 0;
    CString reason;
    // A failed read with an empty reason, as when there is no record, logs nothing; either way
    // nothing is reverted and the record is not rewritten.
    if (!record.read(mask, reason)) {
        if (!reason.IsEmpty())
            error(__FILE__, __FUNCTION__, __LINE__, "StartupRecovery: Not reverting the filters of an earlier run: %s",
                  reason.m_text);
        return 0;
    }
    int reverted = 0;
    // A zero mask reverts nothing, but the record is still written below, with 0.
    if (mask != 0) {
        info(__FILE__, __FUNCTION__, __LINE__,
             "StartupRecovery: The filters %d of an earlier run are still recorded as applied; reverting them", mask);
        // The revert reports the mask of the filters it reverted; the masking below ignores any
        // bits it reports beyond the recorded mask.
        reverted = m_services.revertFilters ? m_services.revertFilters(mask) : FilterManager::instance()->revert(mask);
    }
    // What could not be reverted stays named for the next start.
    record.write(mask & ~reverted);
    // With mask 5 and reverted 1 the record keeps 4 and 1 is returned; a reverted value of 7 still
    // returns only 5.
    return reverted & mask;
}

// ---------------------------------------------------------------- OpenVPN

int StartupRecovery::endOpenVPNProcesses()
{
    std::string folder = SystemPaths::path(SystemPath::OpenVPNManagementFolder);
    // A missing or unreadable management folder means there is nothing to end.
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return 0;
    std::vector<std::string> sockets;
    // Names are collected first and the folder is closed before any check or signal; only names of
    // the form management-N are kept.
    while (dirent* entry = readdir(dir)) {
        if (isManagementName(entry->d_name))
            sockets.push_back(folder + "/" + entry->d_name);
    }
    closedir(dir);
    if (sockets.empty())
        return 0;
    // Only a folder of root's alone holds sockets that only root made.
    CString reason;
    if (!TrustedPath::isTrustedFolder(folder.c_str(), reason)) {
        error(__FILE__, __FUNCTION__, __LINE__, "StartupRecovery: Refusing the management folder: %s",
              reason.m_text ? reason.m_text : "");
        return 0;
    }

    int count = 0;
    for (const std::string& path : sockets) {
        // Entries that lstat does not see as sockets, symbolic links included, are skipped without
        // being removed.
        if (!isSocket(path))
            continue;
        std::unique_ptr<PeerProcess> process;
        uid_t uid = 0;
        // Only the Listening case goes on to use process, which is then dereferenced, so find must
        // fill it whenever it reports Listening.
        switch (SocketListener::find(path, process, uid)) {
        case SocketListener::NobodyListens:
            // Its openvpn has gone; the connector would remove it anyway.
            unlink(path.c_str());
            continue;
        case SocketListener::Unknown:
            warn(__FILE__, __FUNCTION__, __LINE__, "StartupRecovery: Cannot tell who serves %s; leaving it",
                 path.c_str());
            continue;
        case SocketListener::Listening:
            break;
        }
        std::string why;
        if (!isDaemonsOpenVPN(*process, unsigned(uid), path, why)) {
            warn(__FILE__, __FUNCTION__, __LINE__, "StartupRecovery: Leaving process %d on %s alone: %s", process->pid(),
                 path.c_str(), why.c_str());
            continue;
        }
        info(__FILE__, __FUNCTION__, __LINE__, "StartupRecovery: Ending openvpn (pid %d) of an earlier run on %s",
             process->pid(), path.c_str());
        // openvpn takes its routes and device down on SIGTERM.
        process->sendSignal(SIGTERM);
        // openvpnExitWaitMs is the grace period after SIGTERM, then SIGKILL gets a further
        // kKillWaitMs; a process alive after both is logged, not counted, and its socket is kept.
        if (!process->waitForEnd(m_services.openvpnExitWaitMs)) {
            warn(__FILE__, __FUNCTION__, __LINE__, "StartupRecovery: openvpn (pid %d) did not end in time; killing it",
                 process->pid());
            process->sendSignal(SIGKILL);
            if (!process->waitForEnd(kKillWaitMs)) {
                error(__FILE__, __FUNCTION__, __LINE__, "StartupRecovery: openvpn (pid %d) does not end",
                      process->pid());
                continue;
            }
        }
        // The socket is removed only if it is still a socket once the process has ended; the
        // process counts as ended either way.
        if (isSocket(path))
            unlink(path.c_str());
        ++count;
    }
    return count;
}

bool StartupRecovery::isDaemonsOpenVPN(const PeerProcess& process, unsigned int uid, const std::string& path,
                                       std::string& why)
{
    // Both the socket peer's uid and the process owner must be root.
    if (uid != 0 || !process.runByRoot()) {
        why = "not root's";
        return false;
    }
    // What the connector starts: root's program with this very socket.
    std::vector<std::string> args;
    if (!process.commandLine(args)) {
        why = "its command line cannot be read";
        return false;
    }
    bool named = false;
    // Looks for the three arguments "--management", the socket path and "unix" in a row, after
    // args[0]; "--management <path> tcp" or another path fails, and i + 2 < size keeps args[i + 2]
    // in range.
    for (size_t i = 1; i + 2 < args.size() && !named; ++i)
        named = args[i] == "--management" && args[i + 1] == path && args[i + 2] == "unix";
    if (!named) {
        why = "its command line names another management socket";
        return false;
    }
    // The file it runs, even when its path has been given to another since.
    struct stat st;
    // Checked through the running image, not by path: it must be a regular file owned by root with
    // neither the group nor the other write bit set, so mode 0755 passes and 0775 fails.
    if (!process.executableFile(st) || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        why = "it runs a program that is not root's alone";
        return false;
    }
    return true;
}
