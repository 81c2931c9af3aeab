/*
 * Builds a pf ruleset, writes it to the system rule file, loads it with pfctl and enables pf, so
 * that only the listed traffic leaves the machine. apply first calls revert, checks the server
 * address and adds it to m_hostAddresses, then calls the virtual addFilters; WeakKillSwitch routes
 * that to enablePfRules(true), which adds a backend pass rule, and FullKillSwitch routes it to
 * enablePfRules(false). revert, and the destructor while m_applied is set, disable pf and delete
 * the rule file.
 */
#include "filter/killswitchfilter.h"

#include "log/log.h"
#include "platform/platformenv.h"
#include "platform/systempaths.h"
#include "platform/systemshell.h"
#include "util/filesystem.h"
#include "util/trustedpath.h"

#include <cstring>
#include <sys/wait.h>

// The three private IPv4 ranges, passed only when setLocalNetwork(true) was called before the
// rules are built.
const std::vector<std::string> KillSwitchFilter::kLocalNetworkAddrMask = {"10.0.0.0/8", "172.16.0.0/12",
                                                                          "192.168.0.0/16"};
// The hosts that Network::isInternetAlive probes by default.
const std::vector<std::string> KillSwitchFilter::kInternetCheckAddrMask = {"1.1.1.1/32", "8.8.8.8/32", "8.8.4.4/32",
                                                                           "139.130.4.5/32"};
const char* const KillSwitchFilter::kRulesFilePath = SystemPaths::fixed(SystemPath::KillSwitchRules);

namespace {

// Null means buildRules asks Network::getInterfaces; only setInterfaceSourceForTesting sets it.
KillSwitchFilter::InterfaceSource g_interfaceSource = nullptr;

// Comma-joins for a pf list macro: {"a", "b"} gives "a, b", and an empty vector gives "".
std::string join(const std::vector<std::string>& items)
{
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i)
            out += ", ";
        out += items[i];
    }
    return out;
}

// The path as one shell word: unchanged when it needs no quoting.
std::string shellWord(const std::string& text)
{
    // An empty text is never plain, so it becomes ''. "/a/b.conf" stays as it is, and "it's"
    // becomes 'it'\''s': close the quote, add an escaped quote, then reopen.
    bool plain = !text.empty();
    for (char c : text) {
        if (!(isalnum(static_cast<unsigned char>(c)) || strchr("/._-+,:@%", c)))
            plain = false;
    }
    if (plain)
        return text;
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

} // namespace

KillSwitchFilter::KillSwitchFilter(bool skipTunnelInterfaces)
    : m_localNetwork(false), m_skipTunnelInterfaces(skipTunnelInterfaces)
{
}

KillSwitchFilter::~KillSwitchFilter()
{
    // The qualified call runs this class's version, which is all a destructor can reach; subclass
    // overrides are not called.
    if (m_applied)
        KillSwitchFilter::disablePfRules();
}

std::string KillSwitchFilter::rulesFilePath()
{
    return SystemPaths::path(SystemPath::KillSwitchRules);
}

bool KillSwitchFilter::isValidIPv4(const char* text)
{
    return text && PlatformEnv::isIPv4Address(text);
}

std::string KillSwitchFilter::cloudProxyIPv4()
{
    // The one setting that the backend client's endpoint choice reads too.
    return PlatformEnv::apiIPv4();
}

void KillSwitchFilter::setInterfaceSourceForTesting(InterfaceSource source)
{
    g_interfaceSource = source;
}

void KillSwitchFilter::setAppFilter(const AppFilter& filter)
{
    m_appFilter.copy(filter);
}

void KillSwitchFilter::setSiteFilter(const SiteFilter& filter)
{
    m_siteFilter.copy(filter);
}

void KillSwitchFilter::setServerName(const char* serverName)
{
    m_serverName = serverName;
}

void KillSwitchFilter::setLocalNetwork(bool localNetwork)
{
    m_localNetwork = localNetwork;
}

bool KillSwitchFilter::apply(const char*)
{
    // Disables pf and deletes the old file first, so an apply that fails below returns with pf
    // disabled rather than with stale rules loaded.
    revert();
    info(__FILE__, __FUNCTION__, __LINE__, "KillSwitchFilter: Applying Kill-Switch Protection");

    // Only a plain IPv4 address may reach the pass rule: a newline or "any"
    // would open the kill switch.
    if (!isValidIPv4(m_serverName.m_text)) {
        error(__FILE__, __FUNCTION__, __LINE__, "KillSwitchFilter: The server address is not a valid IPv4 address");
        error(__FILE__, __FUNCTION__, __LINE__, "KillSwitchFilter: Failed to add the Kill-Switch filter");
        return false;
    }
    Network::HostAddress host;
    memset(&host, 0, sizeof(host));
    // The memset plus size-1 copy keeps the address NUL-terminated even when the server text fills
    // the field.
    strncpy(host.address, m_serverName.m_text, sizeof(host.address) - 1);
    host.version = Connection::ipV4;
    m_hostAddresses.push_back(host);

    // The base addFilters returns true without writing rules; only the subclasses reach
    // enablePfRules.
    bool added = addFilters();
    if (!added)
        error(__FILE__, __FUNCTION__, __LINE__, "KillSwitchFilter: Failed to add the Kill-Switch filter");
    return added;
}

bool KillSwitchFilter::revert()
{
    return disablePfRules();
}

bool KillSwitchFilter::addFilters()
{
    return true;
}

// pf applies the last matching rule unless a quick rule matched first. So "block all" is the
// default, the quick passes decide at once, and the final "block return out" rule replaces the
// silent drop for outbound packets that no quick rule passed.
std::string KillSwitchFilter::buildRules(bool allowBackend) const
{
    std::string rules;
    auto line = [&rules](const std::string& text) { rules += text + "\n"; };
    line("# Velmora Kill-Switch PF rules");
    line("");
    line("set block-policy drop");
    line("set fingerprints \"/etc/pf.os\"");
    line("set ruleset-optimization basic");
    line("set skip on lo0");
    line("# Block everything");
    line("block all # Use 'block log all' to log blocked packets");
    for (const Network::HostAddress& host : m_hostAddresses)
        line(std::string("pass out quick inet from any to ") + host.address);
    if (allowBackend)
        line("pass out quick inet from any to " + cloudProxyIPv4());
    line("checkIPs=\"{ " + join(kInternetCheckAddrMask) + " }\"");
    line("pass out quick inet proto icmp from any to $checkIPs icmp-type echoreq no state");
    if (m_localNetwork) {
        line("localIPs=\"{" + join(kLocalNetworkAddrMask) + " }\"");
        line("pass out quick inet from any to $localIPs");
        line("pass in proto udp from any port 5353");
        line("pass in proto udp from any port 5351");
        line("pass in proto udp from any port 5350");
        line("pass in proto udp from any port 1900");
    }
    line("pass in proto udp from any port 500");
    line("pass in proto udp from any port 1701");
    line("pass in proto udp from any port 4500");
    line("pass out quick inet proto {tcp, udp} from any to any port 53 keep state");
    line("pass proto {tcp,udp} from any port 67:68 to any port 67:68 keep state");
    if (m_skipTunnelInterfaces) {
        // A substring match: "utun3" contains "tun" and is skipped, so pf does not filter traffic
        // inside the tunnel.
        std::vector<std::string> names = g_interfaceSource ? g_interfaceSource() : Network::getInterfaces();
        for (const std::string& name : names) {
            if (name.find("tun") != std::string::npos || name.find("ipsec") != std::string::npos)
                line("set skip on " + name);
        }
    }
    line("block return out all no state");
    return rules;
}

bool KillSwitchFilter::enablePfRules(bool allowBackend)
{
    const std::string path = rulesFilePath();
    // pfctl loads what is written here as root's rules: the file must not
    // lead elsewhere, nor lie in a folder someone else could change. The
    // folder is the system's (/etc, itself a root-owned link on some systems).
    const std::string folder = path.substr(0, path.find_last_of('/')) + "/.";
    CString reason;
    if (!TrustedPath::isTrustedFolder(folder.c_str(), reason)) {
        error(__FILE__, __FUNCTION__, __LINE__, "KillSwitchFilter: Refusing the rule file folder: %s", reason.m_text);
        return false;
    }
    DiskFile file;
    if (!file.Open(path.c_str(), DiskFile::omWrite, true)) {
        error(__FILE__, __FUNCTION__, __LINE__, "KillSwitchFilter: Could not open '%s' for writing mode", path.c_str());
        return false;
    }
    const std::string rules = buildRules(allowBackend);
    // Flush and Close each run even after an earlier step failed, so the file is always closed.
    // Close reports success as zero, hence the negation.
    bool written = file.Write(rules.data(), (long long)rules.size()) == (long long)rules.size();
    written = file.Flush() && written;
    written = !file.Close() && written;
    if (!written) {
        error(__FILE__, __FUNCTION__, __LINE__, "KillSwitchFilter: Could not write '%s'", path.c_str());
        // A partly written file is removed so that no truncated ruleset stays behind.
        FileSystem::DeleteFile(path.c_str());
        return false;
    }

    // A rule file that pf refuses leaves no kill switch: that is a failed apply.
    const std::string load = "pfctl -f " + shellWord(path) + "\n";
    int status = SystemShell::run(load.c_str());
    // status is a wait status. -1 means the shell could not be run, and any other value must be a
    // normal exit with code 0.
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error(__FILE__, __FUNCTION__, __LINE__, "KillSwitchFilter: pfctl could not load '%s' (status %d)",
              path.c_str(), status);
        FileSystem::DeleteFile(path.c_str());
        return false;
    }
    // pfctl -e fails when pf is already enabled: its status says nothing here.
    SystemShell::run("pfctl -e");
    SystemShell::run("killall -HUP mDNSResponder");

    m_applied = true;
    info(__FILE__, __FUNCTION__, __LINE__, "KillSwitchFilter: Added filters for killswitch");
    return true;
}

// pfctl -d disables pf as a whole, not only these rules. No status is checked, so disablePfRules
// always returns true.
void KillSwitchFilter::runDisableCommands()
{
    SystemShell::run("pfctl -d");
    SystemShell::run("killall -HUP mDNSResponder");
    FileSystem::DeleteFile(rulesFilePath().c_str());
}

bool KillSwitchFilter::disablePfRules()
{
    runDisableCommands();
    m_applied = false;
    info(__FILE__, __FUNCTION__, __LINE__, "KillSwitchFilter: Removed filters for kill-switch");
    return true;
}

// No tunnel interfaces are skipped, and addFilters adds the backend pass rule.
WeakKillSwitch::WeakKillSwitch() : KillSwitchFilter(false) {}

bool WeakKillSwitch::addFilters()
{
    return enablePfRules(true);
}

// Tunnel interfaces are skipped, and no backend rule is written.
FullKillSwitch::FullKillSwitch() : KillSwitchFilter(true) {}

bool FullKillSwitch::addFilters()
{
    return enablePfRules(false);
}
