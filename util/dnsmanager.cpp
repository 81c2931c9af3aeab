/*
 * Holds per-service DNS servers and search domains in m_settings, reads them from the system and
 * applies them to it by running networksetup, and saves and restores them as JSON text in the
 * system configuration folder. getDNSSettingsFromSystem lists the services and queries each one;
 * fixSystemDNSSettings writes the held map back to the system. safeFixSystemDNSSettings applies,
 * in turn, the held settings, the saved file, all-empty lists and finally the settings in force
 * when it began, stopping once the resolver check passes. m_mutex guards m_settings:
 * setDNSSettings swaps the map and copyDNSSettings returns a deep copy. Texts pass through
 * encodeText and decodeText on the way to and from the file.
 */
#include "util/dnsmanager.h"

#include "log/log.h"
#include "util/filesystem.h"
#include "util/trustedpath.h"
#include "util/network.h"
#include "util/process.h"
#include "util/qjson.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <unistd.h>

namespace {

// The argument given to networksetup to clear a list, and the placeholder stored for a list that
// has no entries.
const char* const kEmpty = "Empty";
// A service whose servers never make revertSettingsIfDNSEquals start a repair.
const char* const kBluetoothPAN = "Bluetooth PAN";
// The most bytes read from the settings file; any bytes beyond this are not read.
const long long kMaxSettingsFileSize = 10240;

// Runs networksetup (found through PATH) without a shell; its exit status and
// output lines.
int runNetworksetup(const std::vector<std::string>& args, std::vector<std::string>* lines)
{
    ProcessBuffered process;
    process.m_script = "networksetup";
    process.m_infoName = "networksetup";
    // Each argument is its own argv entry, so a service name with spaces reaches networksetup as
    // one argument.
    for (const std::string& arg : args)
        process.m_args.emplace_back(arg.c_str());
    int status = process.exec();
    if (lines)
        *lines = process.getBufferedLines();
    return status;
}

// Entries up to the first line with a blank: networksetup prints one entry per
// line, or a sentence when there are none.
std::vector<std::string> entriesOf(const std::vector<std::string>& lines)
{
    std::vector<std::string> entries;
    for (const std::string& line : lines) {
        // A sentence such as "There aren't any DNS Servers set on Wi-Fi." holds a blank, so it
        // yields no entries and the list becomes {"Empty"}.
        if (line.find(' ') != std::string::npos)
            break;
        entries.push_back(line);
    }
    if (entries.empty())
        entries.push_back(kEmpty);
    return entries;
}

// The settings file holds bytes from 0x80 up (and '%' itself) as "%XX": a
// service name need not be UTF-8, which JSON text must be, and builds whose
// reader refused such bytes read the file too. Other control bytes than the
// printer's short escapes are not stored: false.
bool encodeText(const std::string& text, std::string& out)
{
    static const char kHex[] = "0123456789ABCDEF";
    out.clear();
    // For example byte 0xE9 becomes "%E9", '%' becomes "%25", a tab is kept as it is, and byte
    // 0x01 makes the whole text unstorable.
    for (unsigned char c : text) {
        if (c < 0x20 && !strchr("\b\t\n\f\r", c))
            return false;
        if (c >= 0x80 || c == '%') {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        } else {
            out += char(c);
        }
    }
    return true;
}

int hexValue(char c)
{
    // Only upper-case digits count, the case encodeText writes, so "%e9" is not decoded.
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Undoes encodeText; only "%25" and "%80" to "%FF" are escapes, so that older
// texts such as a scoped address "fe80::1%12" read back unchanged.
std::string decodeText(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // An escape needs two more characters after the '%'; a '%' near the end is copied as it
        // is.
        if (text[i] == '%' && i + 2 < text.size()) {
            int high = hexValue(text[i + 1]);
            int low = hexValue(text[i + 2]);
            // High digit 8 to F covers "%80" to "%FF"; "%12" has high digit 1 and is copied
            // unchanged.
            if (high >= 0 && low >= 0 && (high >= 8 || (high == 2 && low == 5))) {
                out += char(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// A null map and an empty map both count as no settings.
bool isEmptySettings(const DNSManager::SettingsMapPtr& settings)
{
    return !settings || settings->empty();
}

} // namespace

DNSManager* DNSManager::instance()
{
    // Never destroyed: the dispatcher's idle DNS check may still be using it
    // while the process exits.
    static DNSManager* manager = new DNSManager;
    return manager;
}

// Starts with an empty map, not null, so the checks below see "no settings" rather than a missing
// map.
DNSManager::DNSManager() : m_settings(new SettingsMap) {}

DNSManager::~DNSManager() {}

std::string DNSManager::settingsFilePath()
{
    CString folder = FileSystem::GetSystemConfigPath();
    // With no configuration folder the path becomes "/dns-settings.conf".
    return CString::FormatStr("%s/dns-settings.conf", folder.m_text ? folder.m_text : "").m_text;
}

DNSManager::SettingsMapPtr DNSManager::listServices()
{
    std::vector<std::string> lines;
    // A failed listing gives a null pointer, which callers treat like an empty map.
    if (runNetworksetup({"-listallnetworkservices"}, &lines) != 0) {
        warn(__FILE__, __FUNCTION__, __LINE__,
             "DNSManager: error executing the networksetup -listallnetworkservices command");
        return SettingsMapPtr();
    }
    SettingsMapPtr services(new SettingsMap);
    for (const std::string& line : lines) {
        std::string name;
        // A leading '*' is dropped and the service kept; lines containing "(*)" are skipped. A
        // name listed twice is one map entry.
        if (!line.empty() && line[0] == '*')
            name = line.substr(1);
        else if (line.find("(*)") != std::string::npos)
            continue;
        else
            name = line;
        (*services)[name].reset(new DNSSettings);
    }
    if (services->empty())
        warn(__FILE__, __FUNCTION__, __LINE__, "DNSManager: the adapter list is empty");
    return services;
}

DNSManager::SettingsMapPtr DNSManager::getDNSSettingsFromSystem()
{
    SettingsMapPtr settings = listServices();
    if (!settings)
        return settings;
    // A failed query still stores what entriesOf makes of the lines it got back, at least
    // {"Empty"}.
    for (auto& entry : *settings) {
        std::vector<std::string> lines;
        if (runNetworksetup({"-getdnsservers", entry.first}, &lines) != 0)
            warn(__FILE__, __FUNCTION__, __LINE__, "DNSManager: error executing the networksetup -getdnsservers command");
        entry.second->servers = entriesOf(lines);
        lines.clear();
        if (runNetworksetup({"-getsearchdomains", entry.first}, &lines) != 0)
            warn(__FILE__, __FUNCTION__, __LINE__,
                 "DNSManager: error executing the networksetup -getsearchdomains command");
        entry.second->domains = entriesOf(lines);
    }
    return settings;
}

DNSManager::SettingsMapPtr DNSManager::createDNSSettingsWithAllAdaptersToEmpty()
{
    SettingsMapPtr settings = listServices();
    if (!settings)
        return settings;
    for (auto& entry : *settings) {
        // Applying this map clears the servers and search domains of every listed service.
        entry.second->servers = {kEmpty};
        entry.second->domains = {kEmpty};
    }
    return settings;
}

bool DNSManager::fixSystemDNSSettings()
{
    // Held while every networksetup command runs, so setDNSSettings and copyDNSSettings wait until
    // all have been applied.
    Guard guard(&m_mutex);
    if (isEmptySettings(m_settings)) {
        warn(__FILE__, __FUNCTION__, __LINE__, "DNSManager: No a valid DNS Settings");
        return false;
    }
    // Every command runs whatever the others gave; the answer is true only
    // when all of them succeeded.
    bool allApplied = true;
    for (const auto& entry : *m_settings) {
        const char* name = entry.first.c_str();
        std::vector<std::string> args = {"-setdnsservers", entry.first};
        const std::vector<std::string>& servers = entry.second->servers;
        // An empty list is sent as "Empty", which clears that service's servers.
        if (servers.empty())
            args.push_back(kEmpty);
        else
            args.insert(args.end(), servers.begin(), servers.end());
        if (runNetworksetup(args, nullptr) == 0) {
            info(__FILE__, __FUNCTION__, __LINE__, "DNSManager: DNS settings for %s were sucessfully applied", name);
        } else {
            warn(__FILE__, __FUNCTION__, __LINE__, "DNSManager: error applying the DNS settings for %s", name);
            allApplied = false;
        }

        args = {"-setsearchdomains", entry.first};
        const std::vector<std::string>& domains = entry.second->domains;
        if (domains.empty())
            args.push_back(kEmpty);
        else
            args.insert(args.end(), domains.begin(), domains.end());
        if (runNetworksetup(args, nullptr) == 0) {
            info(__FILE__, __FUNCTION__, __LINE__,
                 "DNSManager: DNS Search Domain settings for %s were sucessfully applied", name);
        } else {
            warn(__FILE__, __FUNCTION__, __LINE__, "DNSManager: error applying the search domain settings for %s",
                 name);
            allApplied = false;
        }
    }
    return allApplied;
}

bool DNSManager::isDNSResolverWorking()
{
    if (!Network::isInternetAlive()) {
        warn(__FILE__, __FUNCTION__, __LINE__,
             "DNSManager: Cannot check DNS Resolver due that the Internet is not available");
        // True while the Internet is down, so a repair stops after its first step instead of
        // trying every fall-back.
        return true;
    }
    return Network::canQueryDNS();
}

void DNSManager::safeFixSystemDNSSettings(SettingsMapPtr&& current)
{
    // The settings in force when the repair starts are the last fall-back.
    SettingsMapPtr last = std::move(current);
    // With no settings from the caller, they are read from the system before anything is changed.
    if (!last)
        last = getDNSSettingsFromSystem();

    // First applies whatever map m_settings holds at this point.
    fixSystemDNSSettings();
    if (isDNSResolverWorking())
        return;

    // When the file is missing, unreadable or empty, this step is skipped and the all-empty
    // settings come next.
    if (recoverDNSSettingsFromDisk()) {
        fixSystemDNSSettings();
        if (isDNSResolverWorking())
            return;
    }

    setDNSSettings(createDNSSettingsWithAllAdaptersToEmpty());
    fixSystemDNSSettings();
    if (isDNSResolverWorking())
        return;

    // last may be null when listing the services failed; m_settings then becomes null and the next
    // call returns false without running any command.
    setDNSSettings(std::move(last));
    fixSystemDNSSettings();
}

bool DNSManager::recoverDNSSettingsFromSystem()
{
    SettingsMapPtr settings = getDNSSettingsFromSystem();
    if (isEmptySettings(settings))
        return false;
    setDNSSettings(std::move(settings));
    return true;
}

bool DNSManager::recoverDNSSettingsFromDisk()
{
    SettingsMapPtr settings = getDNSSettingsFromDisk();
    if (isEmptySettings(settings))
        return false;
    setDNSSettings(std::move(settings));
    return true;
}

void DNSManager::setDNSSettings(SettingsMapPtr&& settings)
{
    // The previous map is moved into old and freed when this method returns, after the guard is
    // released.
    SettingsMapPtr incoming = std::move(settings);
    SettingsMapPtr old;
    {
        Guard guard(&m_mutex);
        old = std::move(m_settings);
        m_settings = std::move(incoming);
    }
}

DNSManager::SettingsMapPtr DNSManager::copyDNSSettings()
{
    Guard guard(&m_mutex);
    if (!m_settings)
        return SettingsMapPtr();
    // Each DNSSettings is copied, so the copy is not touched by later changes to m_settings.
    SettingsMapPtr copy(new SettingsMap);
    for (const auto& entry : *m_settings)
        (*copy)[entry.first].reset(new DNSSettings(*entry.second));
    return copy;
}

void DNSManager::revertSettingsIfDNSEquals(const char* dns1, const char* dns2)
{
    SettingsMapPtr settings = getDNSSettingsFromSystem();
    if (isEmptySettings(settings)) {
        warn(__FILE__, __FUNCTION__, __LINE__, "DNSManager: can't recover the adapter setting from the sytem");
        return;
    }
    bool needed = false;
    for (const auto& entry : *settings) {
        // Services named exactly "Bluetooth PAN" never make a revert needed, but they stay in the
        // map a repair applies.
        if (entry.first == kBluetoothPAN)
            continue;
        for (const std::string& server : entry.second->servers) {
            // A null dns1 or dns2 matches nothing.
            if ((dns1 && server == dns1) || (dns2 && server == dns2))
                needed = true;
        }
    }
    if (needed) {
        info(__FILE__, __FUNCTION__, __LINE__, "DNSManager: Revert the DNS settings required");
        // The system settings just read become the repair's last fall-back.
        safeFixSystemDNSSettings(std::move(settings));
    } else {
        info(__FILE__, __FUNCTION__, __LINE__, "DNSManager: DNS Setting failover is not needed");
    }
}

std::string DNSManager::settingsToText(const SettingsMap& settings)
{
    qjson::value root;
    root.set_map();
    for (const auto& entry : settings) {
        std::string key;
        // A service whose name or any list item holds a control byte is left out entirely, with a
        // warning, while the other services are still written.
        bool storable = encodeText(entry.first, key);
        qjson::value service;
        service.set_map();
        auto servers = std::make_shared<qjson::value>();
        auto domains = std::make_shared<qjson::value>();
        servers->set_list();
        domains->set_list();
        const std::vector<std::string>* lists[] = {&entry.second->servers, &entry.second->domains};
        std::shared_ptr<qjson::value> targets[] = {servers, domains};
        for (int i = 0; i < 2 && storable; ++i) {
            for (const std::string& item : *lists[i]) {
                std::string text;
                if (!encodeText(item, text)) {
                    storable = false;
                    break;
                }
                auto element = std::make_shared<qjson::value>();
                element->set_string(text);
                targets[i]->list().push_back(element);
            }
        }
        if (!storable) {
            warn(__FILE__, __FUNCTION__, __LINE__,
                 "DNSManager: the settings of a service with control characters in its texts are not saved");
            continue;
        }
        service.map()["DNS_SERVERS"] = servers;
        service.map()["DNS_DOMAINS"] = domains;
        root.map()[key] = std::make_shared<qjson::value>(std::move(service));
    }
    return root.print();
}

DNSManager::SettingsMapPtr DNSManager::settingsFromText(const std::string& text)
{
    try {
        qjson::value root;
        root.read(text);
        // A root that is not a JSON object gives null.
        if (root.type != qjson::value::type_map)
            return SettingsMapPtr();
        SettingsMapPtr settings(new SettingsMap);
        for (const auto& member : root.map()) {
            // Members whose value is not an object are skipped; the other services still load.
            if (!member.second || member.second->type != qjson::value::type_map)
                continue;
            std::unique_ptr<DNSSettings> record(new DNSSettings);
            const auto& fields = member.second->map();
            const char* names[] = {"DNS_SERVERS", "DNS_DOMAINS"};
            std::vector<std::string>* lists[] = {&record->servers, &record->domains};
            for (int i = 0; i < 2; ++i) {
                auto found = fields.find(names[i]);
                // A missing list, or a field that is not a list, loads as {"Empty"}; an element
                // that is not a string rejects the whole file.
                if (found == fields.end() || !found->second || found->second->type != qjson::value::type_list) {
                    lists[i]->push_back(kEmpty);
                    continue;
                }
                for (const auto& element : found->second->list()) {
                    if (!element || element->type != qjson::value::type_string)
                        return SettingsMapPtr();
                    lists[i]->push_back(decodeText(element->string()));
                }
            }
            (*settings)[decodeText(member.first)] = std::move(record);
        }
        return settings;
    } catch (const qjson::json_error&) {
        return SettingsMapPtr();
    }
}

bool DNSManager::dumpDNSSettingsToDisk()
{
    // The path is built before the lock is taken.
    const std::string path = settingsFilePath();
    // Held for the whole write: m_settings is not replaced under us, and two
    // dumps never share the new file.
    Guard guard(&m_mutex);
    if (isEmptySettings(m_settings)) {
        error(__FILE__, __FUNCTION__, __LINE__,
              "DNSManager: Could not dump the DNS setting to %s, due that the map settings is empty", path.c_str());
        return false;
    }

    // Root restores these settings later: they are kept only where nobody
    // else could change them.
    CString folder = FileSystem::GetSystemConfigPath();
    CString reason;
    // The folder is created or checked first; when it cannot be made trusted, nothing is written.
    if (!TrustedPath::makeTrustedFolder(folder.m_text, reason)) {
        error(__FILE__, __FUNCTION__, __LINE__, "DNSManager: Refusing the support folder: %s", reason.m_text);
        return false;
    }

    // The new text goes into a file beside the old one and is renamed over
    // it, so a crash or a full disk never leaves the saved settings half written.
    const std::string temporary = path + ".new";
    // O_NOFOLLOW refuses a ".new" that is a symbolic link, and O_TRUNC drops what an interrupted
    // earlier dump left there.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        error(__FILE__, __FUNCTION__, __LINE__, "DNSManager: Could not create the output file %s", path.c_str());
        return false;
    }
    const std::string text = settingsToText(*m_settings);
    // fsync before the rename, so the file that takes the old one's name already holds its full
    // text on disk.
    bool written = FileSystem::WriteAll(fd, text) && ::fsync(fd) == 0;
    // close always runs, and its failure also counts as a failed write.
    written = ::close(fd) == 0 && written;
    if (!written) {
        ::unlink(temporary.c_str());
        return false;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        error(__FILE__, __FUNCTION__, __LINE__, "DNSManager: Could not replace %s: %s", path.c_str(), strerror(errno));
        ::unlink(temporary.c_str());
        return false;
    }
    CString syncError;
    // Flushes the directory so that the rename itself is kept; a failure here is ignored and the
    // dump still counts as saved.
    FileSystem::FlushDirBuffers(path.c_str(), syncError);
    info(__FILE__, __FUNCTION__, __LINE__, "DSNManager: DNS setting saved to disk");
    return true;
}

DNSManager::SettingsMapPtr DNSManager::getDNSSettingsFromDisk()
{
    const std::string path = settingsFilePath();
    // A missing file gives null without logging anything.
    if (!FileSystem::FileExists(path.c_str()))
        return SettingsMapPtr();
    CString folder = FileSystem::GetSystemConfigPath();
    CString reason;
    // Only checks the folder here; unlike the dump, it does not create or repair it.
    if (!TrustedPath::isTrustedFolder(folder.m_text, reason)) {
        error(__FILE__, __FUNCTION__, __LINE__, "DNSManager: Refusing the support folder: %s", reason.m_text);
        return SettingsMapPtr();
    }
    DiskFile file;
    if (!file.Open(path.c_str(), DiskFile::omRead)) {
        error(__FILE__, __FUNCTION__, __LINE__, "DNSManager: Could not open the input file %s", path.c_str());
        return SettingsMapPtr();
    }
    // One spare zero byte ends the text after a full read; the string then stops at the first zero
    // byte in the file.
    std::vector<char> buffer(kMaxSettingsFileSize + 1, 0);
    long long got = file.Read(buffer.data(), kMaxSettingsFileSize);
    file.Close();
    // An empty file or a read error gives null.
    if (got <= 0)
        return SettingsMapPtr();
    SettingsMapPtr settings = settingsFromText(std::string(buffer.data()));
    if (!settings)
        warn(__FILE__, __FUNCTION__, __LINE__, "DNSManager: the settings file %s is not usable", path.c_str());
    return settings;
}
