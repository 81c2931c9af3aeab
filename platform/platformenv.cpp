/*
 * Reads the daemon's settings from the environment once, checks them and hands out copies of one
 * cached snapshot. Each getter calls snapshot(), which builds the Settings through readSettings()
 * under a process-wide mutex on first use and returns a copy. reload() swaps in a freshly read
 * snapshot under the same mutex. An invalid host, address or time limit keeps its default and
 * leaves a message in the errors list, while bad probe targets are dropped without one.
 */
#include "platform/platformenv.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <mutex>

const char* const PlatformEnv::kDefaultApiHost = "api.velmora.com";
const char* const PlatformEnv::kDefaultApiTestHost = "api-test.velmora.com";
const char* const PlatformEnv::kDefaultApiIPv4 = "203.0.113.10";

namespace {

// One complete reading of the environment; wgQuickLimitMs stays 0 when the limit is unset or
// rejected, and errors holds one message per rejected value.
struct Settings {
    std::string root;
    std::vector<PlatformEnv::Target> targets;
    std::string apiHost;
    std::string apiTestHost;
    std::string apiIPv4;
    std::string caFile;
    int wgQuickLimitMs = 0;
    std::vector<std::string> errors;
};

// The five-digit cap keeps strtol far from overflow before the range check: "30001" fails the
// range, "100000" fails the length, and "-5" or "1e3" fail the digit test.
bool isLimitSetting(const std::string& text)
{
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    long ms = strtol(text.c_str(), nullptr, 10);
    return ms >= 1 && ms <= 30000;
}

// A setting's value, or fallback when unset or empty; an invalid value is
// reported in errors and replaced by fallback.
std::string readSetting(const char* name, const char* fallback, bool (*valid)(const std::string&),
                        std::vector<std::string>& errors)
{
    const char* v = getenv(name);
    if (!v || !*v)
        return fallback;
    if (!valid(v)) {
        // The rejected value is shown at most 64 characters long, with each non-printable byte
        // turned into '?', so the logged message stays one bounded line.
        std::string shown;
        for (const char* p = v; *p && shown.size() < 64; ++p)
            shown += (*p >= 0x20 && *p < 0x7f) ? *p : '?';
        errors.push_back(std::string("invalid ") + name + " \"" + shown + "\": the default " + fallback +
                         " is used");
        return fallback;
    }
    return v;
}

std::mutex& settingsMutex()
{
    static std::mutex* m = new std::mutex; // never destroyed: used up to process exit
    return *m;
}

Settings readSettings()
{
    Settings s;
    // Trailing slashes are trimmed, so "/srv/x//" becomes "/srv/x"; a root of "/" alone becomes
    // empty, the same as unset.
    if (const char* r = getenv("PELLORIX_ROOT")) {
        s.root = r;
        while (s.root.size() > 1 && s.root.back() == '/')
            s.root.pop_back();
        if (s.root == "/")
            s.root.clear();
    }
    if (const char* t = getenv("PELLORIX_PROBE_TARGETS"))
        s.targets = PlatformEnv::parseTargets(t);
    s.apiHost = readSetting("PELLORIX_API_HOST", PlatformEnv::kDefaultApiHost, PlatformEnv::isHostSetting, s.errors);
    s.apiTestHost =
        readSetting("PELLORIX_API_TEST_HOST", PlatformEnv::kDefaultApiTestHost, PlatformEnv::isHostSetting, s.errors);
    s.apiIPv4 = readSetting("PELLORIX_API_IPV4", PlatformEnv::kDefaultApiIPv4, PlatformEnv::isIPv4Address, s.errors);
    if (const char* ca = getenv("PELLORIX_CA_FILE"))
        s.caFile = ca;
    // An empty value counts as unset and reports nothing; atoi is only reached after
    // isLimitSetting has accepted the digits.
    if (const char* limit = getenv("PELLORIX_WG_QUICK_LIMIT_MS")) {
        if (isLimitSetting(limit))
            s.wgQuickLimitMs = atoi(limit);
        else if (*limit)
            s.errors.push_back("invalid PELLORIX_WG_QUICK_LIMIT_MS: the wg-quick time limit is not shortened");
    }
    return s;
}

Settings*& current()
{
    static Settings* s = nullptr;
    return s;
}

// The copy is made while the lock is held, so a concurrent reload() cannot delete the Settings
// while it is being read.
Settings snapshot()
{
    std::lock_guard<std::mutex> lock(settingsMutex());
    if (!current())
        current() = new Settings(readSettings());
    return *current();
}

} // namespace

std::string PlatformEnv::root()
{
    return snapshot().root;
}

std::vector<PlatformEnv::Target> PlatformEnv::probeTargets()
{
    return snapshot().targets;
}

std::string PlatformEnv::apiHost()
{
    return snapshot().apiHost;
}

std::string PlatformEnv::apiTestHost()
{
    return snapshot().apiTestHost;
}

std::string PlatformEnv::apiIPv4()
{
    return snapshot().apiIPv4;
}

std::string PlatformEnv::caFile()
{
    return snapshot().caFile;
}

int PlatformEnv::wgQuickLimitMs()
{
    return snapshot().wgQuickLimitMs;
}

std::vector<std::string> PlatformEnv::settingErrors()
{
    return snapshot().errors;
}

bool PlatformEnv::isIPv4Address(const std::string& text)
{
    // inet_pton takes exactly four decimal parts 0..255 (no octal, no hex).
    struct in_addr addr;
    return text.size() <= 15 && text.find_first_not_of("0123456789.") == std::string::npos &&
           inet_pton(AF_INET, text.c_str(), &addr) == 1;
}

bool PlatformEnv::isHostSetting(const std::string& text)
{
    if (text.empty() || text.size() > 253)
        return false;
    size_t hostEnd;
    // For "[::1]:443", ']' is found at index 4 and v6 is "::1"; an index below 3 refuses "[]" and
    // "[x]". The increment moves hostEnd onto the ':' at index 5, so the port is "443".
    if (text[0] == '[') {
        hostEnd = text.find(']');
        if (hostEnd == std::string::npos || hostEnd < 3)
            return false;
        std::string v6 = text.substr(1, hostEnd - 1);
        struct in6_addr addr;
        if (inet_pton(AF_INET6, v6.c_str(), &addr) != 1)
            return false;
        ++hostEnd;
    } else {
        // The first ':' ends an unbracketed host, so a bare IPv6 address fails: "::1" gives
        // hostEnd 0 and is refused.
        hostEnd = text.find(':');
        if (hostEnd == std::string::npos)
            hostEnd = text.size();
        if (hostEnd == 0)
            return false;
        for (size_t i = 0; i < hostEnd; ++i) {
            char c = text[i];
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_';
            if (!ok)
                return false;
        }
    }
    if (hostEnd == text.size())
        return true;
    if (text[hostEnd] != ':')
        return false;
    std::string port = text.substr(hostEnd + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
        return false;
    long p = strtol(port.c_str(), nullptr, 10);
    return p > 0 && p < 65536;
}

void PlatformEnv::reload()
{
    std::lock_guard<std::mutex> lock(settingsMutex());
    delete current();
    current() = new Settings(readSettings());
}

std::vector<PlatformEnv::Target> PlatformEnv::parseTargets(const std::string& text)
{
    std::vector<Target> out;
    size_t start = 0;
    // The loop also runs once with start equal to the size, so a trailing comma or an empty list
    // yields an empty item, which has no colon and is skipped; "a:1,,b:2" gives two targets.
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos)
            end = text.size();
        std::string item = text.substr(start, end - start);
        // The last colon splits host from port, so "h:0" is dropped for port 0, "h:" and ":53"
        // fail the position test, and "[::1]:53" keeps "[::1]" as its host.
        size_t colon = item.rfind(':');
        if (colon != std::string::npos && colon > 0 && colon + 1 < item.size()) {
            std::string host = item.substr(0, colon);
            std::string port = item.substr(colon + 1);
            bool digits = port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
            int p = digits ? atoi(port.c_str()) : 0;
            if (p > 0 && p < 65536 && host.size() < 64)
                out.push_back({host, p});
        }
        start = end + 1;
    }
    return out;
}
