#pragma once

#include "connect/connection.h"
#include "util/nstring.h"

#include <cstdint>
#include <string>
#include <vector>

// Static probes of the host's network: reachability, name resolution, the DNS
// cache flush and the interface names. Every call runs on the calling thread
// and keeps no state.
class Network {
public:
    struct TargetHost {
        char host[64];
        int32_t port;
    };

    struct HostAddress {
        char address[46];
        Connection::EIPVersion version;
    };

    // What measureLatency returns for a failed connect.
    static constexpr int64_t kLatencyFailed = 1000000;
    static constexpr int kProbeTimeoutMs = 500;
    static constexpr int kProbePasses = 2;
    static const char* const kFlushDNSCommand;

    static int64_t measureLatency(const char* host, int port, int timeoutMs);
    static bool isInternetAlive();
    static bool isInternetAndDNSAvailable();
    static bool isInternetConnected();
    static std::vector<HostAddress> getHostAddress(const char* host, Connection::EIPVersion version);
    static std::vector<HostAddress> getHostAddress(std::vector<std::string> hosts, Connection::EIPVersion version);
    static bool flushDNS();
    static bool canQueryDNS();
    static std::vector<std::string> getInterfaces();

    // The reachability probe's targets, in the order they are tried.
    static std::vector<TargetHost> targetHosts();

    static bool getAdapterIndexFrom(const char* name, unsigned long& index);
    static bool getAdapterIndex(const char* name, unsigned long& index);
    static CString getAdapterDescription(const char* name);
    static bool getTotalBytes(const char* name, unsigned long& received, unsigned long& sent);
    static bool getTotalBytes(unsigned long index, unsigned long& received, unsigned long& sent);

private:
    // The index of the first target that answered, or -1.
    static int firstReachableTarget();
};
