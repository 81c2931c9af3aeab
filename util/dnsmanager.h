#pragma once

#include "util/thread.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

// Keeps the DNS servers and search domains of every network service: reads and
// writes them with networksetup, saves one copy in memory and one on disk
// ("dns-settings.conf" in the support folder), and repairs name resolution.
class DNSManager {
public:
    struct DNSSettings {
        // "Empty" alone when the service has none (networksetup's word).
        std::vector<std::string> servers;
        std::vector<std::string> domains;
    };
    // Keyed by service name, without a disabled service's leading '*'. An
    // empty pointer (no list at all) differs from an empty map.
    typedef std::map<std::string, std::unique_ptr<DNSSettings>> SettingsMap;
    typedef std::unique_ptr<SettingsMap> SettingsMapPtr;

    static DNSManager* instance();

    // True when the internet is down (with a warning) or names resolve.
    bool isDNSResolverWorking();
    // Writes the saved settings to every service; false when there are none or
    // when any networksetup command failed.
    bool fixSystemDNSSettings();
    // The repair sequence; current (may be empty) is the last fall-back.
    void safeFixSystemDNSSettings(SettingsMapPtr&& current);
    bool recoverDNSSettingsFromSystem();
    bool recoverDNSSettingsFromDisk();
    void setDNSSettings(SettingsMapPtr&& settings);
    // Repairs when a service other than "Bluetooth PAN" still uses dns1 or dns2.
    void revertSettingsIfDNSEquals(const char* dns1, const char* dns2);
    // Replaces the settings file atomically (new file beside it, renamed over).
    bool dumpDNSSettingsToDisk();

    static SettingsMapPtr getDNSSettingsFromSystem();
    static SettingsMapPtr createDNSSettingsWithAllAdaptersToEmpty();
    static SettingsMapPtr getDNSSettingsFromDisk();

    // The settings file's path on this machine.
    static std::string settingsFilePath();
    // The settings file's text for a map, and the map of a text (empty
    // pointer when the text is not a usable settings file).
    static std::string settingsToText(const SettingsMap& settings);
    static SettingsMapPtr settingsFromText(const std::string& text);

    // A copy of the saved settings (empty pointer when there are none).
    SettingsMapPtr copyDNSSettings();

    DNSManager();
    ~DNSManager();
    DNSManager(const DNSManager&) = delete;
    DNSManager& operator=(const DNSManager&) = delete;

private:
    static SettingsMapPtr listServices();

    Mutex m_mutex;
    SettingsMapPtr m_settings;
};
