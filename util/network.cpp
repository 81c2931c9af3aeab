/*
 * Checks connectivity by timing TCP connects to a list of probe targets, resolves host names
 * through getaddrinfo, flushes the system DNS caches with a shell command and lists network
 * interfaces. The reachability checks build on one another: isInternetAlive needs one target that
 * connects, and isInternetAndDNSAvailable also needs the API host to resolve. The probe list comes
 * from PlatformEnv and falls back to fixed addresses only when that list is empty.
 */
#include "util/network.h"

#include "log/log.h"
#include "platform/platformenv.h"
#include "platform/systemshell.h"
#include "util/util.h"

#include <arpa/inet.h>
#include <cstring>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

const char* const Network::kFlushDNSCommand =
    "killall -HUP mDNSResponder; killall mDNSResponderHelper; dscacheutil -flushcache";

namespace {

// Keep in step with the kill switch's pass rules for these addresses.
const struct {
    const char* host;
    // Used only when PlatformEnv::probeTargets returns nothing.
    int port;
} kDefaultTargets[] = {
    {"1.1.1.1", 443},
    {"1.1.1.1", 53},
    {"8.8.8.8", 443},
    {"8.8.4.4", 53},
    {"139.130.4.5", 443},
    {"139.130.4.5", 53},
};

Network::TargetHost makeTarget(const char* host, int port)
{
    Network::TargetHost target;
    // Zeroing first and copying at most size-1 bytes keep host terminated; a longer name is cut.
    memset(&target, 0, sizeof(target));
    strncpy(target.host, host, sizeof(target.host) - 1);
    target.port = port;
    return target;
}

} // namespace

std::vector<Network::TargetHost> Network::targetHosts()
{
    std::vector<TargetHost> targets;
    for (const PlatformEnv::Target& t : PlatformEnv::probeTargets())
        targets.push_back(makeTarget(t.host.c_str(), t.port));
    // A platform list replaces the defaults entirely; the two are never mixed.
    if (targets.empty()) {
        for (const auto& t : kDefaultTargets)
            targets.push_back(makeTarget(t.host, t.port));
    }
    return targets;
}

int64_t Network::measureLatency(const char* host, int port, int timeoutMs)
{
    Connection connection(host, port, false);
    // The clock starts before setTimeout and connect, so the result is the whole connect time in
    // milliseconds. A negative timeout is passed as 0.
    int64_t start = Util::timeSinceEpochMillisec();
    connection.setTimeout(timeoutMs < 0 ? 0 : timeoutMs);
    if (connection.connect()) {
        int64_t end = Util::timeSinceEpochMillisec();
        connection.disconnect();
        return end - start;
    }
    // A failed connect is cancelled instead of disconnected. It reports kLatencyFailed, which
    // callers compare against rather than treating any negative value as failure.
    connection.cancel();
    return kLatencyFailed;
}

int Network::firstReachableTarget()
{
    std::vector<TargetHost> targets = targetHosts();
    // This stops at the first target that connects in any pass and returns its index in
    // targetHosts' order. When nothing answers, it can take up to kProbePasses × number of targets
    // × kProbeTimeoutMs.
    for (int pass = 0; pass < kProbePasses; ++pass) {
        for (size_t i = 0; i < targets.size(); ++i) {
            if (measureLatency(targets[i].host, targets[i].port, kProbeTimeoutMs) != kLatencyFailed)
                return int(i);
        }
    }
    return -1;
}

bool Network::isInternetAlive()
{
    return firstReachableTarget() >= 0;
}

bool Network::isInternetAndDNSAvailable()
{
    if (firstReachableTarget() < 0)
        return false;
    // A connect only proves raw reachability. Resolving the API host also confirms that name
    // lookup works.
    return !getHostAddress(PlatformEnv::apiHost().c_str(), Connection::ipAny).empty();
}

bool Network::isInternetConnected()
{
    return isInternetAndDNSAvailable();
}

std::vector<Network::HostAddress> Network::getHostAddress(const char* host, Connection::EIPVersion version)
{
    std::vector<HostAddress> out;
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    // With SOCK_STREAM, getaddrinfo gives one record per address instead of one per socket type.
    hints.ai_flags = AI_V4MAPPED | AI_ALL;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = 0;
    addrinfo* results = nullptr;
    // A null host or a failed lookup logs the error and returns an empty list. Nothing was
    // allocated, so freeaddrinfo is skipped.
    if (!host || getaddrinfo(host, nullptr, &hints, &results) != 0) {
        error(__FILE__, __FUNCTION__, __LINE__, "Could not resolve hostname %s", host ? host : "");
        return out;
    }
    for (addrinfo* ai = results; ai; ai = ai->ai_next) {
        HostAddress record;
        memset(&record, 0, sizeof(record));
        if (ai->ai_family == AF_INET6) {
            // ipV4 keeps only IPv4, ipV6 keeps only IPv6, and any other version keeps both.
            // Addresses that cannot be turned into text, and families other than these two, are
            // skipped.
            if (version == Connection::ipV4)
                continue;
            const sockaddr_in6* address = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
            if (!inet_ntop(AF_INET6, &address->sin6_addr, record.address, sizeof(record.address)))
                continue;
            record.version = Connection::ipV6;
        } else if (ai->ai_family == AF_INET) {
            if (version == Connection::ipV6)
                continue;
            const sockaddr_in* address = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
            if (!inet_ntop(AF_INET, &address->sin_addr, record.address, INET_ADDRSTRLEN))
                continue;
            record.version = Connection::ipV4;
        } else {
            continue;
        }
        out.push_back(record);
    }
    freeaddrinfo(results);
    return out;
}

std::vector<Network::HostAddress> Network::getHostAddress(std::vector<std::string> hosts,
                                                          Connection::EIPVersion version)
{
    std::vector<HostAddress> out;
    // Results are appended in host order with duplicates kept. A host that fails to resolve adds
    // nothing and does not stop the rest.
    for (const std::string& host : hosts) {
        std::vector<HostAddress> some = getHostAddress(host.c_str(), version);
        out.insert(out.end(), some.begin(), some.end());
    }
    return out;
}

bool Network::flushDNS()
{
    // The command's outcome is ignored, so this always returns true.
    SystemShell::run(kFlushDNSCommand);
    return true;
}

bool Network::canQueryDNS()
{
    // The caches are flushed first so the lookup reaches the resolvers instead of being answered
    // from a cached entry.
    flushDNS();
    return !getHostAddress(PlatformEnv::apiHost().c_str(), Connection::ipAny).empty();
}

std::vector<std::string> Network::getInterfaces()
{
    // Every interface once, tunnels included: a tun device has no link-level
    // address, so it has no AF_PACKET entry in getifaddrs.
    std::vector<std::string> names;
    struct if_nameindex* list = if_nameindex();
    if (!list)
        return names;
    // The list ends with an entry whose index is 0 and whose name is null. Entries without a name
    // are skipped.
    for (struct if_nameindex* entry = list; entry->if_index != 0 || entry->if_name; ++entry) {
        if (entry->if_name)
            names.push_back(entry->if_name);
    }
    if_freenameindex(list);
    return names;
}

bool Network::getAdapterIndexFrom(const char*, unsigned long&)
{
    return false;
}

bool Network::getAdapterIndex(const char*, unsigned long&)
{
    return false;
}

CString Network::getAdapterDescription(const char*)
{
    return CString();
}

bool Network::getTotalBytes(const char*, unsigned long&, unsigned long&)
{
    return true;
}

bool Network::getTotalBytes(unsigned long, unsigned long&, unsigned long&)
{
    return true;
}
