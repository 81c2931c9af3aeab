#include "protocol/openvpnprofile.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <initializer_list>

#include "protocol/inlineblock.h"
#include "util/userfile.h"

namespace {

typedef std::vector<std::string> Words;

// One option as openvpn takes it.
struct Option {
    std::string name;
    Words args;
    // Written as "setenv opt NAME": openvpn only warns when it does not know NAME.
    bool wrapped;
};

// What the copy holds for an accepted option line: the line as it stands,
// unless a rule writes it otherwise or it names a file.
struct Verdict {
    std::string option;         // the option's name, as openvpn takes it
    const char* form = nullptr; // the allowed form, for a refusal
    std::string rewritten;      // the line the copy holds instead
    std::string file;           // the file whose contents the copy holds inline
    std::string direction;      // tls-auth's key direction, written as key-direction
};

// The arguments an option of form Checked may take; verdict.form describes
// the allowed form for the refusal.
typedef bool (*Rule)(const Option& option, Verdict& verdict);

bool isDigits(const std::string& word)
{
    return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
}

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

// At least one argument, each a plain name.
bool plainNames(const Words& args)
{
    return !args.empty() &&
           std::all_of(args.begin(), args.end(), [](const std::string& name) { return isPlainName(name, 64); });
}

// Exactly one argument, one of words.
bool oneOf(const Words& args, std::initializer_list<const char*> words)
{
    return args.size() == 1 && std::any_of(words.begin(), words.end(), [&](const char* w) { return args[0] == w; });
}

bool isPortAtLeast(const std::string& word, long lowest)
{
    if (!isDigits(word) || word.size() > 5)
        return false;
    long port = std::stol(word);
    return port >= lowest && port <= 65535;
}

// Where the platform has no clone device openvpn opens "/dev/NAME": only
// the tunnel drivers' own names, as macOS and Linux know them.
bool tunnelDevice(const Option& option, Verdict& verdict)
{
    verdict.form = "only with tun, tap, utun or null, each with optional digits";
    if (option.args.size() != 1 || option.args[0].size() > 15)
        return false;
    const std::string& name = option.args[0];
    for (const char* driver : {"utun", "tun", "tap", "null"}) {
        size_t length = strlen(driver);
        if (name.compare(0, length, driver) == 0 && (name.size() == length || isDigits(name.substr(length))))
            return true;
    }
    return false;
}

bool tunnelType(const Option& option, Verdict& verdict)
{
    verdict.form = "only with tun or tap";
    return oneOf(option.args, {"tun", "tap"});
}

// A port below 1024 is one only root may bind; openvpn also takes service
// names, which may stand for such a port. 0 lets the system pick a free one.
bool unprivilegedPort(const Option& option, Verdict& verdict)
{
    verdict.form = "only with 0 (any free port) or a port number from 1024 to 65535";
    return option.args.size() == 1 &&
           (option.args[0] == "0" || isPortAtLeast(option.args[0], OpenVPNProfile::kLowestLocalPort));
}

// "port" sets the local port as well as the server's, and "local" binds it:
// a lower one is written as the server's port alone.
bool serverAndLocalPort(const Option& option, Verdict& verdict)
{
    verdict.form = "only with a port number from 1024 to 65535, or a lower port or a port name written as rport";
    if (option.args.size() != 1)
        return false;
    if (isPortAtLeast(option.args[0], OpenVPNProfile::kLowestLocalPort))
        return true;
    if (!isPlainName(option.args[0], 32))
        return false;
    verdict.rewritten = "rport " + option.args[0];
    return true;
}

bool oneAddress(const Option& option, Verdict& verdict)
{
    verdict.form = "only with one address";
    return option.args.size() == 1 && !option.args[0].empty() && option.args[0][0] != '-';
}

// OpenSSL looks a plain name up in its own module folder; a path loads any file.
bool providerNames(const Option& option, Verdict& verdict)
{
    verdict.form = "only with names of OpenSSL's own providers";
    return plainNames(option.args);
}

// Above 1 openvpn runs the scripts a profile names. None of the list names
// one, nor may a server push one: 2 lets nothing more run, and the copy
// says 1.
bool builtinsOnly(const Option& option, Verdict& verdict)
{
    verdict.form = "only with level 0 or 1 (2 is written as 1: no script of a profile runs)";
    if (oneOf(option.args, {"2"}))
        verdict.rewritten = "script-security 1";
    return oneOf(option.args, {"0", "1", "2"});
}

// Server and port; a third argument is a file of credentials openvpn would
// read and send to the proxy, or a prompt nobody answers.
bool proxyWithoutFile(const Option& option, Verdict& verdict)
{
    verdict.form = "only with a server and a port";
    return !option.args.empty() && option.args.size() <= 2;
}

bool plainSetenv(const Option& option, Verdict& verdict)
{
    verdict.form = "only for a plain variable (UV_ names and profile hints) with at most one value, or as "
                   "FORWARD_COMPATIBLE 1";
    const Words& args = option.args;
    // Unknown options become warnings; every line is judged here all the same.
    if (args.size() == 2 && args[0] == "FORWARD_COMPATIBLE" && args[1] == "1")
        return true;
    return (args.size() == 1 || args.size() == 2) && OpenVPNProfile::isPlainVariable(args[0]);
}

// The login comes from the request through the management dialogue: a file
// the profile names is never read.
bool loginFromDialogue(const Option& option, Verdict& verdict)
{
    verdict.form = "only alone, or with a file (never read: the login comes with the request)";
    if (option.args.size() == 1)
        verdict.rewritten = "auth-user-pass";
    return option.args.size() <= 1;
}

// Options only some systems' openvpn knows; elsewhere it refuses them, but
// as "setenv opt" it only warns.
bool writtenAsSetenvOpt(const Option& option, Verdict& verdict)
{
    if (!option.wrapped) {
        verdict.rewritten = "setenv opt " + option.name;
        for (const std::string& arg : option.args)
            verdict.rewritten += " " + arg;
    }
    return true;
}

bool windowsOnly(const Option& option, Verdict& verdict)
{
    verdict.form = "only alone (written as \"setenv opt\" with it)";
    return option.args.empty() && writtenAsSetenvOpt(option, verdict);
}

bool linuxOnly(const Option& option, Verdict& verdict)
{
    verdict.form = "only with a number (written as \"setenv opt\" with it)";
    return option.args.size() == 1 && isDigits(option.args[0]) && option.args[0].size() <= 9 &&
           writtenAsSetenvOpt(option, verdict);
}

bool peerCertificateType(const Option& option, Verdict& verdict)
{
    verdict.form = "only with server or client";
    return oneOf(option.args, {"server", "client"});
}

// Only the daemon answers openvpn's password prompts, once per connection.
bool noRetry(const Option& option, Verdict& verdict)
{
    verdict.form = "only as \"auth-retry none\" (the daemon holds the password dialogue with openvpn)";
    return oneOf(option.args, {"none"});
}

// Each line is still judged against the list.
bool optionNames(const Option& option, Verdict& verdict)
{
    verdict.form = "only with option names";
    return plainNames(option.args);
}

struct Listed {
    const char* name;
    OpenVPNProfile::Form form;
    Rule rule; // Checked only
};

using F = OpenVPNProfile::Form;

// What a VPN provider's client profile holds. Options that name a file are
// here as inline blocks, the copy holding a named file's contents; nothing
// here runs a program, loads code, reads another configuration, writes a
// file, opens a device other than a tunnel's, binds a port below 1024,
// changes the management dialogue the daemon holds with openvpn
// (management*, static-challenge) or the options it puts on the command line.
const Listed kListed[] = {
    // The client and its transport.
    {"client", F::Flag, nullptr},
    {"pull", F::Flag, nullptr},
    {"tls-client", F::Flag, nullptr},
    {"dev", F::Checked, tunnelDevice},
    {"dev-type", F::Checked, tunnelType},
    {"topology", F::Values, nullptr},
    {"txqueuelen", F::Checked, linuxOnly},
    {"proto", F::Values, nullptr},
    {"remote", F::Values, nullptr},
    {"remote-random", F::Flag, nullptr},
    {"remote-random-hostname", F::Flag, nullptr},
    {"port", F::Checked, serverAndLocalPort},
    {"rport", F::Values, nullptr},
    {"lport", F::Checked, unprivilegedPort},
    {"local", F::Checked, oneAddress},
    {"nobind", F::Flag, nullptr},
    {"float", F::Flag, nullptr},
    {"resolv-retry", F::Values, nullptr},
    {"persist-key", F::Flag, nullptr},
    {"persist-tun", F::Flag, nullptr},
    {"persist-remote-ip", F::Flag, nullptr},
    {"sndbuf", F::Values, nullptr},
    {"rcvbuf", F::Values, nullptr},
    {"fast-io", F::Flag, nullptr},
    {"passtos", F::Flag, nullptr},
    {"disable-dco", F::Flag, nullptr},
    {"push-peer-info", F::Flag, nullptr},
    {"http-proxy", F::Checked, proxyWithoutFile},
    {"socks-proxy", F::Checked, proxyWithoutFile},
    {"explicit-exit-notify", F::Values, nullptr},

    // Certificates, keys and the server's identity: inline data.
    {"ca", F::File, nullptr},
    {"cert", F::File, nullptr},
    {"key", F::File, nullptr},
    {"extra-certs", F::File, nullptr},
    {"pkcs12", F::File, nullptr},
    {"tls-auth", F::File, nullptr},
    {"tls-crypt", F::File, nullptr},
    {"tls-crypt-v2", F::File, nullptr},
    {"crl-verify", F::File, nullptr},
    {"key-direction", F::Values, nullptr},
    {"remote-cert-tls", F::Values, nullptr},
    {"remote-cert-ku", F::Values, nullptr},
    {"remote-cert-eku", F::Values, nullptr},
    {"ns-cert-type", F::Checked, peerCertificateType},
    {"verify-x509-name", F::Values, nullptr},
    {"tls-exit", F::Flag, nullptr},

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
    {"comp-noadapt", F::Flag, nullptr},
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
    {"route-method", F::Values, nullptr},
    {"dhcp-option", F::Values, nullptr},
    {"block-ipv6", F::Flag, nullptr},
    {"block-outside-dns", F::Checked, windowsOnly},

    // The login goes through the management dialogue, never from a file.
    {"auth-user-pass", F::Checked, loginFromDialogue},
    {"auth-nocache", F::Flag, nullptr},
    {"auth-retry", F::Checked, noRetry},

    // Built-in programs only (ifconfig, route), never the profile's scripts.
    {"script-security", F::Checked, builtinsOnly},
    {"down-pre", F::Flag, nullptr},

    // Environment for scripts; "setenv opt NAME" is judged as option NAME.
    {"setenv", F::Checked, plainSetenv},
    {"ignore-unknown-option", F::Checked, optionNames},

    // Alternative servers; the options inside are judged as the profile's own.
    {"connection", F::InlineOnly, nullptr},
};

// Options providers' profiles hold that stay refused, with what the user
// can do about them.
const struct {
    const char* name;
    const char* reason;
} kRefused[] = {
    {"ifconfig-ipv6", "the daemon sets the tunnel's IPv6 address itself"},
    {"user", "openvpn keeps root's rights to take the tunnel down; remove the line"},
    {"group", "openvpn keeps root's rights to take the tunnel down; remove the line"},
    {"keysize", "openvpn 2.6 refuses it; remove the line"},
    {"key-method", "openvpn 2.6 refuses it; remove the line"},
    {"ncp-disable", "openvpn 2.6 refuses it; remove the line"},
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

const char* refusedReason(const std::string& name)
{
    for (const auto& refused : kRefused) {
        if (name == refused.name)
            return refused.reason;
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
    else if (const char* why = refusedReason(option))
        reason = CString::FormatStr("line %d holds the option \"%s\", which is not allowed: %s", line, option.c_str(),
                                    why);
    else
        reason = CString::FormatStr("line %d holds the option \"%s\", which is not allowed", line, option.c_str());
    return false;
}

// A profile as its owner wrote it, or a copy as openvpn will read it.
enum class Reading { Profile, Copy };

// One option line as openvpn takes it (its name first, then its arguments),
// or the name of an inline block. In a copy, every accepted line stands as
// it is; in a profile, verdict says what the copy holds instead.
bool judge(Words words, bool isInline, Reading reading, int line, Verdict& verdict, CString& reason)
{
    Option option{std::string(), Words(), false};
    // openvpn reads "setenv opt NAME ARGS" as the option NAME, so that an
    // older openvpn only warns about a NAME it does not know; once: a second
    // "setenv opt" is a setenv of the variable "opt".
    if (!isInline && words.size() >= 2 && words[0] == "setenv" && words[1] == "opt") {
        words.erase(words.begin(), words.begin() + 2);
        option.wrapped = true;
        if (words.empty())
            return refuse(reason, line, "setenv opt", nullptr);
    }
    if (!isInline && (words.size() == 2 || words.size() == 3) && words[0] == "setenv") {
        for (const auto& mapped : kSetenvOptions) {
            if (words[1] == mapped.variable && (words.size() == 3) == mapped.withValue) {
                words.erase(words.begin());
                words[0] = mapped.option;
                break;
            }
        }
    }
    option.name = words[0];
    option.args.assign(words.begin() + 1, words.end());
    verdict.option = option.name;
    const std::string& name = option.name;
    const Listed* listed = find(name);
    if (!listed)
        return refuse(reason, line, name, nullptr);
    const bool block = listed->form == F::File || listed->form == F::InlineOnly;
    if (isInline)
        return block ? true : refuse(reason, line, "<" + name + ">", nullptr);

    switch (listed->form) {
    case F::Flag:
        if (!option.args.empty())
            return refuse(reason, line, name, "only alone, without arguments");
        return true;
    case F::Values:
        return true;
    case F::Checked:
        if (!listed->rule(option, verdict))
            return refuse(reason, line, name, verdict.form);
        break;
    case F::File: {
        std::string form = "only as the inline block <" + name + ">" +
                           (name == "tls-auth" ? " or with a file and an optional direction 0 or 1"
                                               : " or with one file");
        const Words& args = option.args;
        bool named = args.size() == 1 ||
                     (name == "tls-auth" && args.size() == 2 && (args[1] == "0" || args[1] == "1"));
        if (reading == Reading::Copy || !named || args[0].empty())
            return refuse(reason, line, name, form.c_str());
        verdict.file = args[0];
        if (args.size() == 2)
            verdict.direction = args[1];
        return true;
    }
    case F::InlineOnly: {
        std::string form = "only as the inline block <" + name + ">";
        return refuse(reason, line, name, form.c_str());
    }
    default:
        return refuse(reason, line, name, nullptr);
    }
    // A copy holds every line as openvpn is to read it.
    if (reading == Reading::Copy && !verdict.rewritten.empty())
        return refuse(reason, line, name, verdict.form);
    return true;
}

struct SourceLine {
    int number;
    std::string text;
};

// Where the copy of a profile is being made.
struct Copying {
    const std::string& folder;
    const OpenVPNProfile::FileReader& readFile;
    std::string& copy;
};

void appendLine(std::string& copy, const std::string& line)
{
    copy += line;
    if (line.empty() || line.back() != '\n')
        copy += '\n';
}

// The contents of a file written as the inline block <name>. openvpn takes
// a PKCS#12 block as Base64; of every other file the copy holds only the
// blocks its option reads (which never hold a closing tag or a line openvpn
// reads in pieces).
bool writeInline(const std::string& name, const std::string& path, const std::string& data, int line,
                 std::string& copy, CString& reason)
{
    copy += "<" + name + ">\n";
    if (name == "pkcs12") {
        CString encoded = CharBuffer(data.data(), int(data.size())).toBase64();
        std::string text = encoded.m_text ? encoded.m_text : "";
        for (size_t at = 0; at < text.size(); at += 64)
            copy += text.substr(at, 64) + "\n";
    } else {
        std::string blocks;
        const InlineBlock::Finding found = InlineBlock::shape(name, data, false, OpenVPNProfile::kMaxLine, blocks);
        if (found.fault != InlineBlock::Shaped) {
            reason = CString::FormatStr("line %d holds the option \"%s\", whose file %s %s; expected %s", line,
                                        name.c_str(), path.c_str(), InlineBlock::describe(found).c_str(),
                                        InlineBlock::expected(name));
            return false;
        }
        copy += blocks;
    }
    copy += "</" + name + ">\n";
    return true;
}

bool inlineFile(const Verdict& verdict, int line, Copying& copying, CString& reason)
{
    const std::string& name = verdict.option;
    std::string path = verdict.file[0] == '/' ? verdict.file : copying.folder + "/" + verdict.file;
    long room = OpenVPNProfile::kMaxCopySize - long(copying.copy.size());
    size_t maxSize = size_t(std::max(0L, std::min(OpenVPNProfile::kMaxSize, room)));
    std::string data;
    CString why;
    if (!copying.readFile(path, maxSize, data, why)) {
        reason = CString::FormatStr("line %d holds the option \"%s\", whose file cannot be read: %s", line,
                                    name.c_str(), why.m_text ? why.m_text : path.c_str());
        return false;
    }
    if (!writeInline(name, path, data, line, copying.copy, reason))
        return false;
    if (!verdict.direction.empty())
        copying.copy += "key-direction " + verdict.direction + "\n";
    return true;
}

// An inline block of a file option: in a profile, the copy holds only the
// blocks its option reads; a copy holds nothing else.
bool inlineBlock(const std::string& name, int opening, const std::vector<SourceLine>& content, Copying* copying,
                 CString& reason)
{
    std::string data;
    for (const SourceLine& line : content)
        data += line.text;
    std::string blocks;
    const InlineBlock::Finding found = InlineBlock::shape(name, data, !copying, OpenVPNProfile::kMaxLine, blocks);
    if (found.fault != InlineBlock::Shaped) {
        reason = CString::FormatStr("line %d holds the option \"%s\", whose inline block %s; expected %s", opening,
                                    name.c_str(), InlineBlock::describe(found).c_str(), InlineBlock::expected(name));
        return false;
    }
    if (copying)
        copying->copy += "<" + name + ">\n" + blocks + "</" + name + ">\n";
    return true;
}

// The lines of a profile or of a <connection> block, read as openvpn reads
// them: inline blocks are data, up to their closing tag. (A block inside a
// <connection> block ends at the first "</connection>", so the outer block
// ends there too: a nested one is never closed.) copying is null when a copy
// is checked.
bool checkLines(const std::vector<SourceLine>& lines, Copying* copying, CString& reason)
{
    const Reading reading = copying ? Reading::Profile : Reading::Copy;
    for (size_t i = 0; i < lines.size(); ++i) {
        Words parsed;
        if (!words(lines[i].text, parsed)) {
            reason = CString::FormatStr("line %d leaves a quote or an escape open", lines[i].number);
            return false;
        }
        if (parsed.empty()) {
            if (copying)
                appendLine(copying->copy, lines[i].text);
            continue;
        }
        std::string& first = parsed[0];
        if (first.size() >= 3 && first.compare(0, 2, "--") == 0)
            first.erase(0, 2);
        std::string block;
        Verdict verdict;
        if (!opensBlock(parsed, block)) {
            if (!judge(parsed, false, reading, lines[i].number, verdict, reason))
                return false;
            if (!copying)
                continue;
            if (!verdict.file.empty()) {
                if (!inlineFile(verdict, lines[i].number, *copying, reason))
                    return false;
            } else {
                appendLine(copying->copy, verdict.rewritten.empty() ? lines[i].text : verdict.rewritten);
            }
            continue;
        }
        if (!judge(Words{block}, true, reading, lines[i].number, verdict, reason))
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
        if (block == "connection") {
            if (!copying) {
                if (!checkLines(content, nullptr, reason))
                    return false;
            } else {
                copying->copy += "<connection>\n";
                if (!checkLines(content, copying, reason))
                    return false;
                copying->copy += "</connection>\n";
            }
        } else if (!inlineBlock(block, lines[i].number, content, copying, reason)) {
            return false;
        }
        i = end;
    }
    return true;
}

// The lines of a text as openvpn reads them from a file.
bool splitLines(const std::string& text, std::vector<SourceLine>& lines, CString& reason)
{
    if (text.find('\0') != std::string::npos) {
        reason = "the profile holds a NUL byte";
        return false;
    }
    size_t start = 0;
    for (int number = 1; start < text.size(); ++number) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        // openvpn would read the rest of a longer line as a line of its own.
        if (end - start > OpenVPNProfile::kMaxLine) {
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
    return true;
}

std::string folderOf(const char* path)
{
    std::string text(path);
    size_t slash = text.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : text.substr(0, slash);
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

bool OpenVPNProfile::prepare(const std::string& text, const std::string& folder, const FileReader& readFile,
                             std::string& copy, CString& reason)
{
    copy.clear();
    std::vector<SourceLine> lines;
    if (!splitLines(text, lines, reason))
        return false;
    Copying copying{folder, readFile, copy};
    bool made = checkLines(lines, &copying, reason);
    if (made && long(copy.size()) > kMaxCopySize) {
        reason = CString::FormatStr("the profile with its files is larger than %ld bytes", kMaxCopySize);
        made = false;
    }
    if (!made)
        copy.clear();
    return made;
}

bool OpenVPNProfile::check(const std::string& text, CString& reason)
{
    std::vector<SourceLine> lines;
    return splitLines(text, lines, reason) && checkLines(lines, nullptr, reason);
}

bool OpenVPNProfile::read(const char* path, const ClientIdentity* requester, std::string& copy, CString& reason)
{
    typedef std::chrono::steady_clock Clock;
    copy.clear();
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(UserFile::kTimeoutMs);
    // The profile and every file it names share one time limit.
    auto left = [&deadline] {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return int(std::max<long long>(1, ms));
    };
    std::string text;
    if (!UserFile::read(requester, path, size_t(kMaxSize), text, reason, left()))
        return false;
    FileReader readFile = [&](const std::string& file, size_t maxSize, std::string& data, CString& why) {
        return UserFile::read(requester, file.c_str(), maxSize, data, why, left());
    };
    bool made = prepare(text, folderOf(path), readFile, copy, reason);
    // What openvpn is given is judged once more as it will read it.
    if (made && !check(copy, reason)) {
        reason = CString::FormatStr("the copy made of it is refused: %s", reason.m_text);
        copy.clear();
        made = false;
    }
    if (!made)
        reason = CString::FormatStr("%s: %s", path, reason.m_text);
    return made;
}
