#include "protocol/openvpnprofile.h"

#include <cctype>
#include <cstring>

#include "util/userfile.h"

namespace {

typedef std::vector<std::string> Words;

// The arguments an option of form Checked may take; form describes the
// allowed form for the refusal.
typedef bool (*Rule)(const Words& args, const char*& form);

bool isPlainName(const std::string& word, size_t maxLength)
{
    if (word.empty() || word.size() > maxLength || word[0] == '-')
        return false;
    for (char c : word) {
        if (!isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-')
            return false;
    }
    return true;
}

// openvpn opens "/dev/NAME" where the platform has no clone device.
bool interfaceName(const Words& args, const char*& form)
{
    form = "only with a plain interface name";
    return args.size() == 1 && isPlainName(args[0], 15);
}

// OpenSSL looks a plain name up in its own module folder; a path loads any file.
bool providerNames(const Words& args, const char*& form)
{
    form = "only with names of OpenSSL's own providers";
    for (const std::string& name : args) {
        if (!isPlainName(name, 64))
            return false;
    }
    return !args.empty();
}

// Above 1 openvpn runs the scripts a profile names.
bool builtinsOnly(const Words& args, const char*& form)
{
    form = "only with level 0 or 1";
    return args.size() == 1 && (args[0] == "0" || args[0] == "1");
}

// Server and port; a third argument is a file of credentials openvpn would
// read and send to the proxy, or a prompt nobody answers.
bool proxyWithoutFile(const Words& args, const char*& form)
{
    form = "only with a server and a port";
    return !args.empty() && args.size() <= 2;
}

bool plainSetenv(const Words& args, const char*& form)
{
    form = "only for a plain variable (UV_ names and profile hints) with at most one value";
    return (args.size() == 1 || args.size() == 2) && OpenVPNProfile::isPlainVariable(args[0]);
}

struct Listed {
    const char* name;
    OpenVPNProfile::Form form;
    Rule rule; // Checked only
};

using F = OpenVPNProfile::Form;

// What a VPN provider's client profile holds. Options that name a file are
// here only in their inline form or without the file; nothing here runs a
// program, loads code, reads another configuration, writes a file, changes
// the management dialogue the daemon holds with openvpn (management*,
// auth-retry, static-challenge) or the options it puts on the command line.
const Listed kListed[] = {
    // The client and its transport.
    {"client", F::Flag, nullptr},
    {"pull", F::Flag, nullptr},
    {"tls-client", F::Flag, nullptr},
    {"dev", F::Checked, interfaceName},
    {"dev-type", F::Values, nullptr},
    {"proto", F::Values, nullptr},
    {"remote", F::Values, nullptr},
    {"remote-random", F::Flag, nullptr},
    {"remote-random-hostname", F::Flag, nullptr},
    {"port", F::Values, nullptr},
    {"rport", F::Values, nullptr},
    {"lport", F::Values, nullptr},
    {"nobind", F::Flag, nullptr},
    {"float", F::Flag, nullptr},
    {"resolv-retry", F::Values, nullptr},
    {"persist-key", F::Flag, nullptr},
    {"persist-tun", F::Flag, nullptr},
    {"persist-remote-ip", F::Flag, nullptr},
    {"sndbuf", F::Values, nullptr},
    {"rcvbuf", F::Values, nullptr},
    {"fast-io", F::Flag, nullptr},
    {"disable-dco", F::Flag, nullptr},
    {"push-peer-info", F::Flag, nullptr},
    {"http-proxy", F::Checked, proxyWithoutFile},
    {"socks-proxy", F::Checked, proxyWithoutFile},
    {"explicit-exit-notify", F::Values, nullptr},

    // Certificates, keys and the server's identity: inline data only.
    {"ca", F::InlineOnly, nullptr},
    {"cert", F::InlineOnly, nullptr},
    {"key", F::InlineOnly, nullptr},
    {"extra-certs", F::InlineOnly, nullptr},
    {"pkcs12", F::InlineOnly, nullptr},
    {"tls-auth", F::InlineOnly, nullptr},
    {"tls-crypt", F::InlineOnly, nullptr},
    {"tls-crypt-v2", F::InlineOnly, nullptr},
    {"key-direction", F::Values, nullptr},
    {"remote-cert-tls", F::Values, nullptr},
    {"remote-cert-ku", F::Values, nullptr},
    {"remote-cert-eku", F::Values, nullptr},
    {"verify-x509-name", F::Values, nullptr},

    // Ciphers, digests and TLS versions.
    {"cipher", F::Values, nullptr},
    {"data-ciphers", F::Values, nullptr},
    {"data-ciphers-fallback", F::Values, nullptr},
    {"ncp-ciphers", F::Values, nullptr},
    {"auth", F::Values, nullptr},
    {"tls-cipher", F::Values, nullptr},
    {"tls-ciphersuites", F::Values, nullptr},
    {"tls-groups", F::Values, nullptr},
    {"tls-version-min", F::Values, nullptr},
    {"tls-version-max", F::Values, nullptr},
    {"tls-cert-profile", F::Values, nullptr},
    {"ecdh-curve", F::Values, nullptr},
    {"replay-window", F::Values, nullptr},
    {"mute-replay-warnings", F::Flag, nullptr},
    {"providers", F::Checked, providerNames},

    // Compression.
    {"compress", F::Values, nullptr},
    {"comp-lzo", F::Values, nullptr},
    {"allow-compression", F::Values, nullptr},

    // Logging (into the management dialogue; "log" and "status" write files).
    {"verb", F::Values, nullptr},
    {"mute", F::Values, nullptr},

    // Timers.
    {"keepalive", F::Values, nullptr},
    {"ping", F::Values, nullptr},
    {"ping-restart", F::Values, nullptr},
    {"ping-exit", F::Values, nullptr},
    {"ping-timer-rem", F::Flag, nullptr},
    {"connect-retry", F::Values, nullptr},
    {"connect-retry-max", F::Values, nullptr},
    {"connect-timeout", F::Values, nullptr},
    {"server-poll-timeout", F::Values, nullptr},
    {"hand-window", F::Values, nullptr},
    {"tls-timeout", F::Values, nullptr},
    {"reneg-sec", F::Values, nullptr},
    {"reneg-bytes", F::Values, nullptr},
    {"reneg-pkts", F::Values, nullptr},
    {"tran-window", F::Values, nullptr},
    {"inactive", F::Values, nullptr},

    // MTU.
    {"tun-mtu", F::Values, nullptr},
    {"tun-mtu-extra", F::Values, nullptr},
    {"link-mtu", F::Values, nullptr},
    {"mssfix", F::Values, nullptr},
    {"fragment", F::Values, nullptr},
    {"mtu-disc", F::Values, nullptr},

    // Routes and DNS, as a server would push them.
    {"redirect-gateway", F::Values, nullptr},
    {"redirect-private", F::Values, nullptr},
    {"route-nopull", F::Flag, nullptr},
    {"pull-filter", F::Values, nullptr},
    {"route", F::Values, nullptr},
    {"route-ipv6", F::Values, nullptr},
    {"route-metric", F::Values, nullptr},
    {"route-delay", F::Values, nullptr},
    {"dhcp-option", F::Values, nullptr},
    {"block-ipv6", F::Flag, nullptr},
    {"block-outside-dns", F::Flag, nullptr},

    // The login goes through the management dialogue, never from a file.
    {"auth-user-pass", F::Flag, nullptr},
    {"auth-nocache", F::Flag, nullptr},

    // Built-in programs only (ifconfig, route), never the profile's scripts.
    {"script-security", F::Checked, builtinsOnly},

    // Environment for scripts; "setenv opt NAME" is judged as option NAME.
    {"setenv", F::Checked, plainSetenv},

    // Alternative servers; the options inside are judged as the profile's own.
    {"connection", F::InlineOnly, nullptr},
};

// setenv names openvpn reads as the option they stand for, each only without
// a value or only with one (otherwise it is a variable like any other).
const struct {
    const char* variable;
    bool withValue;
    const char* option;
} kSetenvOptions[] = {
    {"REMOTE_RANDOM_HOSTNAME", false, "remote-random-hostname"},
    {"PUSH_PEER_INFO", false, "push-peer-info"},
    {"SERVER_POLL_TIMEOUT", true, "server-poll-timeout"},
};

// Hints other clients read from a profile; nothing on this system does.
const char* const kProfileHints[] = {"CLIENT_CERT", "FRIENDLY_NAME"};

const Listed* find(const std::string& name)
{
    for (const Listed& option : kListed) {
        if (name == option.name)
            return &option;
    }
    return nullptr;
}

bool isSpace(char c) { return c == '\0' || isspace(static_cast<unsigned char>(c)); }

// The words of one line, split as openvpn splits them: blanks
// separate, double quotes group with backslash escapes, single quotes group
// without, a backslash outside single quotes takes the next character as it
// is (a blank or the line feed too), and a word that starts with '#' or ';'
// begins a comment. False when a quote or an escape is left open, which
// openvpn refuses.
bool words(const std::string& line, Words& out)
{
    enum State { Initial, Unquoted, Quoted, SingleQuoted };
    out.clear();
    std::string word;
    State state = Initial;
    bool backslash = false;
    for (size_t i = 0; i <= line.size(); ++i) {
        char c = i < line.size() ? line[i] : '\0';
        bool done = false;
        if (backslash) {
            backslash = false;
            if (state == Initial)
                state = Unquoted;
            word += c;
        } else if (c == '\\' && state != SingleQuoted) {
            backslash = true;
        } else if (state == Initial) {
            if (!isSpace(c)) {
                if (c == ';' || c == '#')
                    break;
                if (c == '"') {
                    state = Quoted;
                } else if (c == '\'') {
                    state = SingleQuoted;
                } else {
                    word += c;
                    state = Unquoted;
                }
            }
        } else if (state == Unquoted) {
            if (isSpace(c))
                done = true;
            else
                word += c;
        } else if (state == Quoted) {
            if (c == '"')
                done = true;
            else
                word += c;
        } else if (c == '\'') {
            done = true;
        } else {
            word += c;
        }
        if (done) {
            out.push_back(word);
            word.clear();
            state = Initial;
        }
    }
    return state == Initial && !backslash;
}

// The name of the inline block a line opens ("<name>" alone), or false.
bool opensBlock(const Words& line, std::string& name)
{
    if (line.size() != 1 || line[0].size() < 2 || line[0].front() != '<' || line[0].back() != '>')
        return false;
    name = line[0].substr(1, line[0].size() - 2);
    return true;
}

// openvpn ends a block at the first line that, after blanks, begins with the
// closing tag; the rest of that line is dropped.
bool closesBlock(const std::string& line, const std::string& tag)
{
    size_t at = 0;
    while (at < line.size() && isspace(static_cast<unsigned char>(line[at])))
        ++at;
    return line.compare(at, tag.size(), tag) == 0;
}

bool refuse(CString& reason, int line, const std::string& option, const char* form)
{
    if (form)
        reason = CString::FormatStr("line %d holds the option \"%s\", which is allowed %s", line, option.c_str(), form);
    else
        reason = CString::FormatStr("line %d holds the option \"%s\", which is not allowed", line, option.c_str());
    return false;
}

// One option as openvpn takes it: its name first, then its arguments (or,
// for an inline block, its data).
bool judge(Words option, bool isInline, int line, CString& reason)
{
    // openvpn reads "setenv opt NAME ARGS" as the option NAME, so that an
    // older openvpn only warns about a NAME it does not know.
    while (!isInline && option.size() >= 2 && option[0] == "setenv" && option[1] == "opt") {
        option.erase(option.begin(), option.begin() + 2);
        if (option.empty())
            return refuse(reason, line, "setenv opt", nullptr);
    }
    if (!isInline && (option.size() == 2 || option.size() == 3) && option[0] == "setenv") {
        for (const auto& mapped : kSetenvOptions) {
            if (option[1] == mapped.variable && (option.size() == 3) == mapped.withValue) {
                option.erase(option.begin());
                option[0] = mapped.option;
                break;
            }
        }
    }
    const std::string& name = option[0];
    const Listed* listed = find(name);
    if (!listed)
        return refuse(reason, line, name, nullptr);
    Words args(option.begin() + 1, option.end());
    if (isInline != (listed->form == F::InlineOnly)) {
        if (isInline)
            return refuse(reason, line, "<" + name + ">", nullptr);
        std::string form = "only as the inline block <" + name + ">";
        return refuse(reason, line, name, form.c_str());
    }
    const char* form = nullptr;
    switch (listed->form) {
    case F::Flag:
        if (!args.empty())
            return refuse(reason, line, name, "only alone, without arguments");
        break;
    case F::Checked:
        if (!listed->rule(args, form))
            return refuse(reason, line, name, form);
        break;
    default:
        break;
    }
    return true;
}

struct SourceLine {
    int number;
    std::string text;
};

// The lines of a profile or of a <connection> block, read as openvpn reads
// them: inline blocks are data, up to their closing tag. (A block inside a
// <connection> block ends at the first "</connection>", so the outer block
// ends there too: a nested one is never closed.)
bool checkLines(const std::vector<SourceLine>& lines, CString& reason)
{
    for (size_t i = 0; i < lines.size(); ++i) {
        Words parsed;
        if (!words(lines[i].text, parsed)) {
            reason = CString::FormatStr("line %d leaves a quote or an escape open", lines[i].number);
            return false;
        }
        if (parsed.empty())
            continue;
        std::string& first = parsed[0];
        if (first.size() >= 3 && first.compare(0, 2, "--") == 0)
            first.erase(0, 2);
        std::string block;
        if (!opensBlock(parsed, block)) {
            if (!judge(parsed, false, lines[i].number, reason))
                return false;
            continue;
        }
        if (!judge(Words{block}, true, lines[i].number, reason))
            return false;
        const std::string tag = "</" + block + ">";
        std::vector<SourceLine> content;
        size_t end = i + 1;
        while (end < lines.size() && !closesBlock(lines[end].text, tag))
            content.push_back(lines[end++]);
        if (end == lines.size()) {
            reason = CString::FormatStr("line %d opens the inline block <%s>, which is never closed",
                                        lines[i].number, block.c_str());
            return false;
        }
        if (block == "connection" && !checkLines(content, reason))
            return false;
        i = end;
    }
    return true;
}

} // namespace

OpenVPNProfile::Form OpenVPNProfile::formOf(const std::string& option)
{
    const Listed* listed = find(option);
    return listed ? listed->form : NotListed;
}

std::vector<std::string> OpenVPNProfile::listedOptions()
{
    std::vector<std::string> names;
    for (const Listed& option : kListed)
        names.push_back(option.name);
    return names;
}

bool OpenVPNProfile::isPlainVariable(const std::string& name)
{
    for (const char* hint : kProfileHints) {
        if (name == hint)
            return true;
    }
    if (name.size() <= 3 || name.compare(0, 3, "UV_") != 0)
        return false;
    for (char c : name) {
        if (!isalnum(static_cast<unsigned char>(c)) && c != '_')
            return false;
    }
    return true;
}

bool OpenVPNProfile::check(const std::string& text, CString& reason)
{
    if (text.find('\0') != std::string::npos) {
        reason = "the profile holds a NUL byte";
        return false;
    }
    std::vector<SourceLine> lines;
    size_t start = 0;
    for (int number = 1; start < text.size(); ++number) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        // openvpn would read the rest of a longer line as a line of its own.
        if (end - start > kMaxLine) {
            reason = CString::FormatStr("line %d is longer than openvpn reads at once", number);
            return false;
        }
        // With its line feed, as openvpn reads it: a backslash before it
        // makes it part of the last word.
        SourceLine line{number, text.substr(start, end + 1 - start)};
        start = end + 1;
        // openvpn skips a byte-order mark at the start of the file only.
        if (number == 1 && line.text.compare(0, 3, "\xEF\xBB\xBF") == 0)
            line.text.erase(0, 3);
        lines.push_back(std::move(line));
    }
    return checkLines(lines, reason);
}

bool OpenVPNProfile::read(const char* path, const ClientIdentity* requester, std::string& text, CString& reason)
{
    text.clear();
    if (!UserFile::read(requester, path, size_t(kMaxSize), text, reason))
        return false;
    if (!check(text, reason)) {
        reason = CString::FormatStr("%s: %s", path, reason.m_text);
        return false;
    }
    return true;
}
