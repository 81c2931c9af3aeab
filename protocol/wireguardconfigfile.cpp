/*
 * Reads and writes a WireGuard configuration with one interface and one peer. loadConfigFile opens
 * the file and loadConfigStream passes each meaningful line to SetOptionString, which stores the
 * value in m_interface or m_peer by the key's name, whatever section it appears in. dumpConfigFile
 * writes those values back in a fixed layout into a file only root may read, refusing any value
 * that holds a line break. Buffers that may hold the private key are zeroed before they are
 * released.
 */
#include "protocol/wireguardconfigfile.h"

#include "log/log.h"
#include "util/filesystem.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

namespace {

const int kKeyLength = 44;

// Copies at most kKeyLength characters and always terminates, so target needs kKeyLength + 1
// bytes; a null key leaves an empty string, and a longer key is cut at 44 characters.
void copyKey(char* target, const char* key)
{
    size_t n = key ? strnlen(key, kKeyLength) : 0;
    if (n)
        memcpy(target, key, n);
    target[n] = 0;
}

const char* orEmpty(const char* text) { return text ? text : ""; }

bool isTrailingSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isLeadingSpace(char c) { return c == ' ' || c == '\t'; }

// Strips spaces and tabs from the front but also CR and LF from the end, so a line ending in
// "\r\n", of which loadConfigStream removes only the LF, loses its CR here.
std::string trimmed(const std::string& text)
{
    size_t begin = 0, end = text.size();
    while (begin < end && isLeadingSpace(text[begin]))
        ++begin;
    while (end > begin && isTrailingSpace(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

bool onlySpaces(const char* line)
{
    for (; *line; ++line) {
        if (*line != ' ')
            return false;
    }
    return true;
}

// A value that holds a line break would add lines of its own to the file,
// and wg-quick runs some of those as root's commands.
bool holdsLineBreak(const char* text) { return text && strpbrk(text, "\r\n") != nullptr; }

} // namespace

WireguardConfigFile::Interface::Interface() { m_privateKey[0] = 0; }

// The private key does not stay behind in freed memory.
WireguardConfigFile::Interface::~Interface() { explicit_bzero(m_privateKey, sizeof(m_privateKey)); }

void WireguardConfigFile::Interface::setLocalPrivKey(const char* key) { copyKey(m_privateKey, key); }
void WireguardConfigFile::Interface::setAddress(const char* address) { m_address = address; }
void WireguardConfigFile::Interface::setDNS(const char* dns) { m_dns = dns; }

WireguardConfigFile::Peer::Peer() { m_publicKey[0] = 0; }

void WireguardConfigFile::Peer::setServerPublicKey(const char* key) { copyKey(m_publicKey, key); }
void WireguardConfigFile::Peer::setAllowedIPs(const char* allowedIPs) { m_allowedIPs = allowedIPs; }
void WireguardConfigFile::Peer::setServerEndpoint(const char* host) { m_endpoint = host; }
void WireguardConfigFile::Peer::setPort(const char* port) { m_port = port; }

WireguardConfigFile::WireguardConfigFile(const char* path) : m_path(path) {}

WireguardConfigFile::~WireguardConfigFile() {}

bool WireguardConfigFile::dumpConfigFile()
{
    const char* path = m_path.m_text;
    const char* values[] = {m_interface.localPrivateKey(), m_interface.address(), m_interface.dns(),
                            m_peer.serverPublicKey(),      m_peer.allowedIPs(),   m_peer.serverEndpoint(),
                            m_peer.port()};
    // Checked before any text is built, so a rejected value leaves the file on disk as it was.
    for (const char* value : values) {
        if (holdsLineBreak(value)) {
            error(__FILE__, __FUNCTION__, __LINE__,
                  "WireguardConfigFile: a value holds a line break, not writing %s", orEmpty(path));
            return false;
        }
    }

    CString text;
    text.AppendFmt("%s\n", "[Interface]");
    text.AppendFmt("%s = %s\n", "PrivateKey", m_interface.localPrivateKey());
    // Address is stored without its prefix length (SetOptionString cuts it at '/'), and /32 is
    // always appended here.
    text.AppendFmt("%s = %s/32\n", "Address", orEmpty(m_interface.address()));
    text.AppendFmt("%s = %s\n\n", "DNS", orEmpty(m_interface.dns()));
    text.AppendFmt("%s\n", "[Peer]");
    text.AppendFmt("%s = %s\n", "PublicKey", m_peer.serverPublicKey());
    text.Append("PersistentKeepalive = 25\n");
    text.AppendFmt("%s = %s\n", "AllowedIPs", orEmpty(m_peer.allowedIPs()));
    text.AppendFmt("%s = %s:%s\n", "Endpoint", orEmpty(m_peer.serverEndpoint()), orEmpty(m_peer.port()));
    // The text is moved into a std::string and the CString buffer is zeroed at once, since it
    // holds the private key.
    const std::string contents(text.m_text, size_t(text.Length()));
    explicit_bzero(text.m_text, size_t(text.Length()));

    bool written = false;
    if (path) {
        // The file holds the private key: only root may read it or enter its folder.
        std::string folder(path);
        size_t slash = folder.rfind('/');
        // The folder is the part before the last slash: "/etc/wg/wg0.conf" gives "/etc/wg",
        // "/wg0.conf" gives "/" (slash at 0), and a bare "wg0.conf" gives ".". A null path leaves
        // written false and fails below.
        folder = slash == std::string::npos ? "." : folder.substr(0, slash ? slash : 1);
        written = FileSystem::MakeBasePath(folder.c_str()) && FileSystem::MakePath(folder.c_str(), 0700) &&
                  FileSystem::ReplaceFileContents(path, contents, 0600);
    }
    explicit_bzero(const_cast<char*>(contents.data()), contents.size());
    if (!written) {
        error(__FILE__, __FUNCTION__, __LINE__, "WireguardConfigFile: Could not create the output file %s",
              orEmpty(path));
        return false;
    }
    return true;
}

bool WireguardConfigFile::loadConfigFile()
{
    // The "e" flag opens the file close-on-exec, so programs started later do not inherit it.
    FILE* file = m_path.m_text ? fopen(m_path.m_text, "re") : nullptr;
    if (!file) {
        error(__FILE__, __FUNCTION__, __LINE__, "WireguardConfigFile: Could not oppen the input file %s",
              orEmpty(m_path.m_text));
        return false;
    }
    // Lines that SetOptionString rejects are logged and skipped; loading still reports success.
    loadConfigStream(file);
    fclose(file);
    return true;
}

void WireguardConfigFile::loadConfigStream(FILE* stream)
{
    char* line = nullptr;
    size_t capacity = 0;
    ssize_t length;
    while ((length = getline(&line, &capacity, stream)) >= 0) {
        // A line holding a NUL is read up to it, as a text.
        length = ssize_t(strlen(line));
        // Only one trailing CR or LF is removed here; trimmed in SetOptionString removes the rest.
        if (length > 0 && (line[length - 1] == '\r' || line[length - 1] == '\n'))
            line[--length] = 0;
        if (length == 0 || line[0] == '#' || onlySpaces(line))
            continue;
        // Section headers are matched by prefix, ignoring case; keys from either section go
        // through the same lookup.
        if (!strncasecmp(line, "[Interface]", 11) || !strncasecmp(line, "[Peer]", 6))
            continue;
        SetOptionString(line);
    }
    // The buffer is zeroed over its whole capacity because it may have held the private key line.
    if (line)
        explicit_bzero(line, capacity);
    free(line);
}

bool WireguardConfigFile::SetOptionString(const char* line)
{
    const char* equals = line ? strchr(line, '=') : nullptr;
    // A line without '=' or starting with one is rejected before any value is stored.
    if (!equals || equals == line) {
        error(__FILE__, __FUNCTION__, __LINE__, "WireguardConfigFile: Invalid option \"%s\"", orEmpty(line));
        return false;
    }
    const std::string key = trimmed(std::string(line, size_t(equals - line)));
    const std::string value = trimmed(std::string(equals + 1));

    // Keys are matched as substrings and each test is separate, so a key containing several names
    // sets each of them; an unknown key is ignored and still returns true.
    if (key.find("PrivateKey") != std::string::npos)
        m_interface.setLocalPrivKey(value.c_str());
    if (key.find("Address") != std::string::npos)
        m_interface.setAddress(value.substr(0, value.find('/')).c_str());
    if (key.find("DNS") != std::string::npos)
        m_interface.setDNS(value.c_str());
    if (key.find("PublicKey") != std::string::npos)
        m_peer.setServerPublicKey(value.c_str());
    if (key.find("AllowedIPs") != std::string::npos)
        m_peer.setAllowedIPs(value.c_str());
    if (key.find("Endpoint") != std::string::npos) {
        // The value splits at its first colon: "host : 51820" gives host "host" and port "51820";
        // a missing colon or an empty host rejects the line and leaves the peer's endpoint as it
        // was.
        size_t colon = value.find(':');
        if (colon == std::string::npos || colon == 0) {
            error(__FILE__, __FUNCTION__, __LINE__, "WireguardConfigFile: Invalid value \"%s\" for option \"%s\"",
                  value.c_str(), key.c_str());
            return false;
        }
        std::string host = value.substr(0, colon);
        while (!host.empty() && host.back() == ' ')
            host.pop_back();
        size_t portStart = colon + 1;
        while (portStart < value.size() && value[portStart] == ' ')
            ++portStart;
        m_peer.setServerEndpoint(host.c_str());
        m_peer.setPort(value.substr(portStart).c_str());
    }
    return true;
}
