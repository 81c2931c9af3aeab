/*
 * Keeps one small file per tunnel, "<adapter>.tools", beside the tunnel's configuration; it names
 * the tools folder that brought the tunnel up. write and remove work from a configuration path.
 * adapters lists the recorded names found in the WireGuard folder. read returns one record's
 * folder only after TrustedPath accepts the file and its text starts with '/'.
 */
#include "protocol/wireguardtunnelrecord.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log/log.h"
#include "protocol/wireguardfolder.h"
#include "util/filesystem.h"
#include "util/trustedpath.h"

namespace {

const char* const kConfSuffix = ".conf";
// Longer is no path a tools folder has.
const size_t kMaxRecordSize = 4096;

bool endsWith(const std::string& text, const std::string& suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

} // namespace

// Swaps a trailing ".conf" for the record suffix, or appends the suffix when there is none.
// "/w/wg0.conf" and "/w/wg0" both give "/w/wg0.tools"; a null path gives ".tools" alone.
std::string WireguardTunnelRecord::pathFor(const char* configPath)
{
    std::string path = configPath ? configPath : "";
    if (endsWith(path, kConfSuffix))
        path.erase(path.size() - strlen(kConfSuffix));
    return path + kSuffix;
}

bool WireguardTunnelRecord::write(const char* configPath, const char* toolsFolder)
{
    std::string path = pathFor(configPath);
    // A null or empty folder is refused and logged the same way as a failed write. The record is
    // written with mode 0600.
    if (!toolsFolder || !*toolsFolder || !FileSystem::ReplaceFileContents(path.c_str(), toolsFolder, 0600)) {
        error(__FILE__, __FUNCTION__, __LINE__, "WireguardConnector: Could not record the tools folder in %s: %s",
              path.c_str(), strerror(errno));
        return false;
    }
    return true;
}

void WireguardTunnelRecord::remove(const char* configPath)
{
    std::string path = pathFor(configPath);
    // A record that is already gone is not reported; only other unlink failures are warned about.
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        warn(__FILE__, __FUNCTION__, __LINE__, "WireguardConnector: Could not remove %s: %s", path.c_str(),
             strerror(errno));
}

std::vector<std::string> WireguardTunnelRecord::adapters()
{
    std::vector<std::string> names;
    CString folder = WireguardFolder::path();
    // A missing or unreadable folder yields an empty list.
    DIR* dir = opendir(folder.m_text ? folder.m_text : "");
    if (!dir)
        return names;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        // The length test drops a file named only ".tools", which would give an empty adapter
        // name.
        if (endsWith(name, kSuffix) && name.size() > strlen(kSuffix))
            names.push_back(name.substr(0, name.size() - strlen(kSuffix)));
    }
    closedir(dir);
    return names;
}

bool WireguardTunnelRecord::read(const std::string& adapter, std::string& toolsFolder, CString& reason)
{
    CString folder = WireguardFolder::path();
    std::string path = std::string(folder.m_text ? folder.m_text : "") + "/" + adapter + kSuffix;
    // Root runs what it names: nobody else may have written or replaced it.
    std::string text;
    if (!TrustedPath::readTrustedFile(path.c_str(), kMaxRecordSize, text, reason))
        return false;
    // Beyond the trusted read, the text must be non-empty, start with '/' and hold no NUL byte. It
    // is returned exactly as read, with nothing trimmed.
    if (text.empty() || text[0] != '/' || text.size() > kMaxRecordSize || text.find('\0') != std::string::npos) {
        reason = CString::FormatStr("%s: holds no tools folder", path.c_str());
        return false;
    }
    toolsFolder = text;
    return true;
}

bool WireguardTunnelRecord::isInterfaceName(const std::string& adapter)
{
    // Accepts 1 to 15 characters, each a letter, a digit or one of _=+.-. "wg0" passes; "wg 0" or
    // a 16-character name fails.
    if (adapter.empty() || adapter.size() > 15)
        return false;
    for (char c : adapter) {
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        // The c == 0 test is needed because strchr finds the string's own terminator when asked
        // for NUL.
        if (!alnum && (c == 0 || !strchr("_=+.-", c)))
            return false;
    }
    return true;
}
