#pragma once

#include <string>
#include <vector>

#include "util/nstring.h"

// Which tools folder brought a tunnel of the WireGuard folder up: the file
// "<adapter>.tools" beside its configuration file "<adapter>.conf", root's
// alone, holding the folder's path. It is written before wg-quick up and
// removed once wg-quick down of that configuration succeeded, so a daemon
// that ended without its teardown leaves it for the next one, which takes the
// tunnel down with the same tools.
class WireguardTunnelRecord {
public:
    static constexpr const char* kSuffix = ".tools";

    // The record of a configuration file "<folder>/<adapter>.conf".
    static std::string pathFor(const char* configPath);
    // False, logged, when it could not be written.
    static bool write(const char* configPath, const char* toolsFolder);
    static void remove(const char* configPath);

    // The adapters that have a record in the WireGuard folder.
    static std::vector<std::string> adapters();
    // The tools folder recorded for an adapter; false with the reason when
    // the record is missing, not root's alone or holds no absolute path.
    static bool read(const std::string& adapter, std::string& toolsFolder, CString& reason);
    // Whether wg-quick would take the name for a tunnel's (it names it).
    static bool isInterfaceName(const std::string& adapter);
};
