#include "protocol/openvpnprofile.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Options that run a program or load code as root, read another
// configuration, change where files are found, or write a file of the
// profile's choosing. script-security and providers are judged by their values.
const char* const kRefused[] = {
    "up", "down", "route-up", "route-pre-down", "ipchange", "client-connect", "client-disconnect",
    "client-crresponse", "learn-address", "auth-user-pass-verify", "tls-verify", "tls-crypt-v2-verify",
    "iproute", "dns-updown", "plugin", "engine", "pkcs11-providers", "config", "cd", "chroot",
    "tmp-dir", "log", "log-append", "status", "writepid", "replay-persist", "ifconfig-pool-persist",
    "tls-export-cert", "genkey",
};

bool isSpace(char c) { return c == '\0' || isspace(static_cast<unsigned char>(c)); }

// The words of one line, split as openvpn splits them: blanks
// separate, double quotes group with backslash escapes, single quotes group
// without, a backslash outside single quotes takes the next character as it
// is, and a word that starts with '#' or ';' begins a comment.
std::vector<std::string> words(const std::string& line)
{
    enum State { Initial, Unquoted, Quoted, SingleQuoted };
    std::vector<std::string> out;
    std::string word;
    State state = Initial;
    bool backslash = false;
    for (size_t i = 0; i <= line.size(); ++i) {
        char c = i < line.size() ? line[i] : '\0';
        if (!backslash && c == '\\' && state != SingleQuoted) {
            backslash = true;
            continue;
        }
        bool done = false;
        if (state == Initial) {
            if (!isSpace(c)) {
                if (c == ';' || c == '#')
                    break;
                if (!backslash && c == '"') {
                    state = Quoted;
                } else if (!backslash && c == '\'') {
                    state = SingleQuoted;
                } else {
                    word += c;
                    state = Unquoted;
                }
            }
        } else if (state == Unquoted) {
            if (!backslash && isSpace(c))
                done = true;
            else
                word += c;
        } else if (state == Quoted) {
            if (!backslash && c == '"')
                done = true;
            else
                word += c;
        } else if (c == '\'') {
            done = true;
        } else {
            word += c;
        }
        backslash = false;
        if (done) {
            out.push_back(word);
            word.clear();
            state = Initial;
        }
        if (c == '\0')
            break;
    }
    return out;
}

// The option a line names: a leading "--" is dropped, and a line that is only
// "<name>" opens an inline block that openvpn reads as option name.
std::string optionName(const std::vector<std::string>& line)
{
    std::string name = line[0];
    if (name.size() >= 3 && name.compare(0, 2, "--") == 0)
        name.erase(0, 2);
    if (line.size() == 1 && name.size() >= 2 && name.front() == '<' && name.back() == '>')
        name = name.substr(1, name.size() - 2);
    return name;
}

bool refused(const std::string& name)
{
    for (const char* option : kRefused) {
        if (name == option)
            return true;
    }
    return false;
}

} // namespace

bool OpenVPNProfile::check(const std::string& text, CString& reason)
{
    if (text.find('\0') != std::string::npos) {
        reason = "the profile holds a NUL byte";
        return false;
    }
    size_t start = 0;
    // openvpn skips a byte-order mark at the start of the file.
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
        start = 3;
    for (int number = 1; start < text.size(); ++number) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        // openvpn would read the rest of a longer line as a line of its own.
        if (line.size() > kMaxLine) {
            reason = CString::FormatStr("line %d is longer than openvpn reads at once", number);
            return false;
        }
        // Inline data blocks are read as option lines too: no certificate,
        // key or name line starts with one of the refused words.
        std::vector<std::string> parsed = words(line);
        if (parsed.empty())
            continue;
        std::string name = optionName(parsed);
        bool bad = refused(name);
        if (name == "script-security")
            bad = parsed.size() < 2 || (parsed[1] != "0" && parsed[1] != "1");
        // OpenSSL's own providers ("legacy", "default") come from its module
        // folder; a name with a path would load any file.
        for (size_t i = 1; name == "providers" && i < parsed.size(); ++i)
            bad = bad || parsed[i].find('/') != std::string::npos;
        if (bad) {
            reason = CString::FormatStr("line %d holds the option \"%s\", which is not allowed", number,
                                        name.c_str());
            return false;
        }
    }
    return true;
}

bool OpenVPNProfile::read(const char* path, std::string& text, CString& reason)
{
    text.clear();
    // Non-blocking: a named pipe or a device must not hold the connection.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        reason = CString::FormatStr("%s: %s", path, strerror(errno));
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxSize) {
        close(fd);
        reason = CString::FormatStr("%s: not a profile (a regular file of at most %ld bytes)", path, kMaxSize);
        return false;
    }
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            reason = CString::FormatStr("%s: %s", path, strerror(errno));
            close(fd);
            return false;
        }
        if (n == 0)
            break;
        text.append(buffer, size_t(n));
        if (long(text.size()) > kMaxSize) {
            close(fd);
            reason = CString::FormatStr("%s: not a profile (a regular file of at most %ld bytes)", path, kMaxSize);
            return false;
        }
    }
    close(fd);
    if (!check(text, reason)) {
        reason = CString::FormatStr("%s: %s", path, reason.m_text);
        return false;
    }
    return true;
}
