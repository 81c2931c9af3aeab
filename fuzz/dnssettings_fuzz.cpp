// The DNS settings file reader on any text. What it reads is written and read
// back unchanged, but for the services the writer leaves out.
#include "util/dnsmanager.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

bool sameSettings(const DNSManager::DNSSettings& a, const DNSManager::DNSSettings& b)
{
    return a.servers == b.servers && a.domains == b.domains;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    DNSManager::SettingsMapPtr settings = DNSManager::settingsFromText(text);
    if (!settings)
        return 0;
    DNSManager::SettingsMapPtr back = DNSManager::settingsFromText(DNSManager::settingsToText(*settings));
    if (!back)
        std::abort();
    for (const auto& entry : *back) {
        auto original = settings->find(entry.first);
        if (original == settings->end() || !sameSettings(*original->second, *entry.second))
            std::abort();
    }
    return 0;
}
