#include "platform/platformenv.h"

#include <cstdlib>
#include <mutex>

namespace {

const char* const kDefaultApiHost = "api.velmora.com";

struct Settings {
    std::string root;
    std::vector<PlatformEnv::Target> targets;
    std::string apiHost;
};

std::mutex& settingsMutex()
{
    static std::mutex* m = new std::mutex; // never destroyed: used up to process exit
    return *m;
}

Settings readSettings()
{
    Settings s;
    if (const char* r = getenv("PELLORIX_ROOT")) {
        s.root = r;
        while (s.root.size() > 1 && s.root.back() == '/')
            s.root.pop_back();
        if (s.root == "/")
            s.root.clear();
    }
    if (const char* t = getenv("PELLORIX_PROBE_TARGETS"))
        s.targets = PlatformEnv::parseTargets(t);
    const char* h = getenv("PELLORIX_API_HOST");
    s.apiHost = (h && *h) ? h : kDefaultApiHost;
    return s;
}

Settings*& current()
{
    static Settings* s = nullptr;
    return s;
}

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

std::string PlatformEnv::resolve(const std::string& fixedPath)
{
    std::string r = root();
    if (r.empty() || fixedPath.empty() || fixedPath[0] != '/')
        return fixedPath;
    return r + fixedPath;
}

std::vector<PlatformEnv::Target> PlatformEnv::probeTargets()
{
    return snapshot().targets;
}

std::string PlatformEnv::apiHost()
{
    return snapshot().apiHost;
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
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos)
            end = text.size();
        std::string item = text.substr(start, end - start);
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
