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
//   PELLORIX_API_HOST       the production API host name
class PlatformEnv {
public:
    struct Target {
        std::string host;
        int port;
    };

    // The sandbox root without a trailing '/', empty when unset.
    static std::string root();

    // A fixed absolute path of the system as it is on this machine: inside the
    // root when one is set, unchanged otherwise.
    static std::string resolve(const std::string& fixedPath);

    // The probe targets from PELLORIX_PROBE_TARGETS; empty when unset or when
    // no entry of it is a valid host:port.
    static std::vector<Target> probeTargets();

    static std::string apiHost();

    // Reads the environment again; for tests that change it.
    static void reload();

    // Parses "host:port,host:port"; entries without a valid port are skipped.
    static std::vector<Target> parseTargets(const std::string& text);
};
