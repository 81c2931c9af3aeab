#pragma once

#include <string>
#include <utility>
#include <vector>

// Settings of the Linux stand-in for the macOS platform, read from the
// environment once, at first use:
//   PELLORIX_ROOT           folder that every fixed absolute path of the system
//                           is resolved inside (unset: the real paths)
//   PELLORIX_PROBE_TARGETS  "host:port,host:port,..." replacing the
//                           reachability probe's targets
//   PELLORIX_API_HOST       the production API host (a name or address, with
//                           an optional ":port")
//   PELLORIX_API_TEST_HOST  the test API host (the same form)
//   PELLORIX_API_IPV4       the backend's IPv4 address (dotted quad)
//   PELLORIX_CA_FILE        a PEM file of extra certificate authorities for
//                           backend requests, beside the system's store
//   PELLORIX_WG_QUICK_LIMIT_MS  a shorter time limit (1..30000 ms) for one
//                           wg-quick run, for tests
// A setting with an invalid value keeps its default; the reason is kept in
// settingErrors() for the daemon to log once at start.
class PlatformEnv {
public:
    struct Target {
        std::string host;
        int port;
    };

    // The sandbox root without a trailing '/', empty when unset; the table of
    // the system's paths applies it (platform/systempaths.h).
    static std::string root();

    // The probe targets from PELLORIX_PROBE_TARGETS; empty when unset or when
    // no entry of it is a valid host:port.
    static std::vector<Target> probeTargets();

    // The backend hosts: "name", "name:port", "[v6]:port"; never empty.
    static std::string apiHost();
    static std::string apiTestHost();
    // The backend's IPv4 address in dotted notation; the weak kill switch
    // lets it through and the backend client uses it while that is up.
    static std::string apiIPv4();
    // The extra CA file, empty when unset.
    static std::string caFile();
    // The shortened wg-quick time limit in milliseconds, 0 when unset.
    static int wgQuickLimitMs();
    // One text per setting whose value was invalid (and so not used).
    static std::vector<std::string> settingErrors();

    static const char* const kDefaultApiHost;
    static const char* const kDefaultApiTestHost;
    static const char* const kDefaultApiIPv4;

    // True for a dotted-quad IPv4 address and nothing else.
    static bool isIPv4Address(const std::string& text);
    // True for a host name or address with an optional port: letters, digits,
    // '-', '.', '_' (or "[IPv6]"), then ":1".."65535" when a port is given.
    static bool isHostSetting(const std::string& text);

    // Reads the environment again; for tests that change it.
    static void reload();

    // Parses "host:port,host:port"; entries without a valid port are skipped.
    static std::vector<Target> parseTargets(const std::string& text);
};
