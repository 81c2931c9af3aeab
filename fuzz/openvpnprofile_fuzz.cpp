// Whatever the check accepts as openvpn's input, and whatever copy is made of
// a profile, every option openvpn would read from it is on the list, in the
// form the list allows: no file but inline, no device but a tunnel's, no
// local port below 1024. The options are found by a reader of its own,
// written after openvpn's: lines as fgets gives them from a 256-byte buffer,
// words as its parse_line splits them (at most 16), inline blocks up to the
// first line beginning with the closing tag, <connection> blocks read again
// line by line, "setenv opt" unwrapped once. Every inline block of a file
// option holds only the PEM (or static key) blocks its option reads, line by
// line their encoding, so that no line of it, should openvpn print it, is
// taken for a message of the management dialogue. The files a profile names
// hold their own path with '|' as line feeds, so that the input decides them
// too; one with "denied" in its path cannot be read, and then no copy is
// made.
#include "protocol/openvpnprofile.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

const size_t kLineSize = 256; // OPTION_LINE_SIZE
const size_t kMaxParams = 16;

struct Option {
    std::vector<std::string> p;
    bool isInline;
    bool wrapped = false;
};

// Where the lines come from: the file (fgets) or a block's text (split at
// line feeds into the same buffer size).
class Source {
public:
    Source(const std::string& text, bool file) : m_text(text), m_file(file) {}

    bool get(std::string& line)
    {
        if (m_at >= m_text.size())
            return false;
        line.clear();
        if (m_file) {
            while (m_at < m_text.size() && line.size() < kLineSize - 1) {
                char c = m_text[m_at++];
                line += c;
                if (c == '\n')
                    break;
            }
        } else {
            // buf_parse: up to 256 bytes are taken, the last one of them
            // overwritten by the terminator; a line feed ends the line.
            size_t n = 0;
            bool cut = false;
            while (m_at < m_text.size()) {
                char c = m_text[m_at++];
                if (c == '\n')
                    break;
                if (n >= kLineSize) {
                    cut = true;
                    break;
                }
                line += c;
                ++n;
            }
            if (cut || line.size() >= kLineSize)
                line.resize(kLineSize - 1);
            if (line.size() + 1 < kLineSize)
                line += '\n';
        }
        // C strings end at the first NUL.
        size_t nul = line.find('\0');
        if (nul != std::string::npos)
            line.resize(nul);
        return true;
    }

private:
    const std::string& m_text;
    bool m_file;
    size_t m_at = 0;
};

bool space(char c) { return c == '\0' || isspace(static_cast<unsigned char>(c)); }

// parse_line: false when the line yields no option (nothing, or a quote or
// an escape left open).
bool parseLine(const std::string& line, std::vector<std::string>& p)
{
    enum { Initial, Unquoted, Quoted, SingleQuoted, Done } state = Initial;
    p.clear();
    std::string parm;
    bool backslash = false;
    size_t i = 0;
    char c;
    do {
        c = i < line.size() ? line[i] : '\0';
        if (!backslash) {
            if (c == '\\' && state != SingleQuoted) {
                backslash = true;
            } else if (state == Initial) {
                if (!space(c)) {
                    if (c == ';' || c == '#')
                        break;
                    if (c == '"') {
                        state = Quoted;
                    } else if (c == '\'') {
                        state = SingleQuoted;
                    } else {
                        parm += c;
                        state = Unquoted;
                    }
                }
            } else if (state == Unquoted) {
                if (space(c))
                    state = Done;
                else
                    parm += c;
            } else if (state == Quoted) {
                if (c == '"')
                    state = Done;
                else
                    parm += c;
            } else if (state == SingleQuoted) {
                if (c == '\'')
                    state = Done;
                else
                    parm += c;
            }
        } else {
            backslash = false;
            if (state == Initial)
                state = Unquoted;
            parm += c;
        }
        if (state == Done) {
            p.push_back(parm);
            parm.clear();
            state = Initial;
        }
        ++i;
    } while (c && p.size() < kMaxParams);
    if (state != Initial || backslash)
        p.clear();
    return !p.empty();
}

void read(Source& source, bool file, std::vector<Option>& out)
{
    std::string line;
    std::vector<std::string> p;
    for (int number = 1; source.get(line); ++number) {
        if (file && number == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0)
            line.erase(0, 3);
        if (!parseLine(line, p))
            continue;
        // bypass_doubledash
        if (p[0].size() >= 3 && p[0].compare(0, 2, "--") == 0)
            p[0].erase(0, 2);
        Option option{p, false};
        const std::string& first = p[0];
        if (p.size() == 1 && !first.empty() && first[0] == '<' && first.back() == '>') {
            std::string name = first.substr(1, first.size() - 2);
            std::string close = "</" + name + ">";
            std::string data;
            bool closed = false;
            std::string inner;
            while (source.get(inner)) {
                ++number;
                size_t at = 0;
                while (at < inner.size() && isspace(static_cast<unsigned char>(inner[at])))
                    ++at;
                if (inner.compare(at, close.size(), close) == 0) {
                    closed = true;
                    break;
                }
                data += inner;
            }
            if (!closed)
                return; // openvpn stops here
            option = Option{{name, data}, true};
            if (name == "connection") {
                Source block(option.p[1], false);
                read(block, false, out);
            }
        }
        out.push_back(option);
    }
}

[[noreturn]] void violation(const Option& option, const char* what)
{
    std::string words;
    for (const std::string& w : option.p)
        words += "[" + w + "] ";
    fprintf(stderr, "accepted, yet openvpn reads %s%s: %s\n", option.isInline ? "the block " : "", words.c_str(), what);
    abort();
}

bool hasSlash(const std::vector<std::string>& words, size_t from)
{
    for (size_t i = from; i < words.size(); ++i) {
        if (words[i].find('/') != std::string::npos)
            return true;
    }
    return false;
}

bool isDigits(const std::string& word)
{
    return !word.empty() && word.find_first_not_of("0123456789") == std::string::npos;
}

bool unprivilegedPort(const std::string& word)
{
    return isDigits(word) && word.size() <= 5 && std::stol(word) >= 1024 && std::stol(word) <= 65535;
}

// What the blocks of each file option hold: PEM labels (or none: Base64
// lines alone), and hex lines instead of Base64.
struct BlockKinds {
    const char* option;
    std::vector<std::string> labels;
    std::vector<std::string> keys; // the labels enough on their own; empty: all
    bool hex;
};

const BlockKinds kBlockKinds[] = {
    {"ca", {"CERTIFICATE", "X509 CERTIFICATE", "TRUSTED CERTIFICATE"}, {}, false},
    {"cert", {"CERTIFICATE", "X509 CERTIFICATE", "TRUSTED CERTIFICATE"}, {}, false},
    {"extra-certs", {"CERTIFICATE", "X509 CERTIFICATE", "TRUSTED CERTIFICATE"}, {}, false},
    {"key",
     {"PRIVATE KEY", "ENCRYPTED PRIVATE KEY", "RSA PRIVATE KEY", "EC PRIVATE KEY", "EC PARAMETERS"},
     {"PRIVATE KEY", "ENCRYPTED PRIVATE KEY", "RSA PRIVATE KEY", "EC PRIVATE KEY"},
     false},
    {"crl-verify", {"X509 CRL"}, {}, false},
    {"tls-auth", {"OpenVPN Static key V1"}, {}, true},
    {"tls-crypt", {"OpenVPN Static key V1"}, {}, true},
    {"tls-crypt-v2", {"OpenVPN tls-crypt-v2 client key"}, {}, false},
    {"pkcs12", {}, {}, false},
};

bool among(const std::vector<std::string>& list, const std::string& word)
{
    return std::find(list.begin(), list.end(), word) != list.end();
}

bool base64Line(const std::string& line)
{
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t data = line.find_first_not_of(alphabet);
    if (data == std::string::npos)
        data = line.size();
    return !line.empty() && line.size() % 4 == 0 && line.size() - data <= 2 &&
           line.find_first_not_of('=', data) == std::string::npos;
}

bool hexLine(const std::string& line)
{
    return !line.empty() && line.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// A line the management dialogue would read as a message or a reply.
bool dialogueLine(const std::string& line)
{
    return (!line.empty() && line[0] == '>') || line.compare(0, 8, "SUCCESS:") == 0 ||
           line.compare(0, 6, "ERROR:") == 0 || line == "END";
}

void checkBlock(const Option& option)
{
    const std::string& name = option.p[0];
    const BlockKinds* kinds = nullptr;
    for (const BlockKinds& k : kBlockKinds) {
        if (name == k.option)
            kinds = &k;
    }
    if (!kinds)
        violation(option, "a block of an option that reads no file");
    std::vector<std::string> lines;
    const std::string& data = option.p[1];
    for (size_t at = 0; at < data.size();) {
        size_t end = data.find('\n', at);
        if (end == std::string::npos)
            violation(option, "a block line openvpn read in pieces");
        std::string line = data.substr(at, end - at);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
        at = end + 1;
    }
    bool enough = false;
    std::string label; // inside a block when not empty
    size_t encoded = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (dialogueLine(line))
            violation(option, "a line the management dialogue would take for its own");
        if (kinds->labels.empty()) {
            if (!base64Line(line))
                violation(option, "a PKCS#12 line that is not Base64");
            enough = true;
            continue;
        }
        if (label.empty()) {
            const std::string head = "-----BEGIN ";
            if (line.compare(0, head.size(), head) != 0 || line.size() < head.size() + 5 ||
                line.compare(line.size() - 5, 5, "-----") != 0)
                violation(option, "text beside the blocks");
            label = line.substr(head.size(), line.size() - head.size() - 5);
            if (!among(kinds->labels, label))
                violation(option, "a block of a kind its option does not read");
            encoded = 0;
            if ((label == "RSA PRIVATE KEY" || label == "EC PRIVATE KEY") && i + 3 < lines.size() &&
                lines[i + 1] == "Proc-Type: 4,ENCRYPTED") {
                const std::string& dek = lines[i + 2];
                size_t comma = dek.find(',');
                if (dek.compare(0, 10, "DEK-Info: ") != 0 || comma == std::string::npos || comma == 10 ||
                    dek.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-", 10) !=
                        comma ||
                    !hexLine(dek.substr(comma + 1)) || !lines[i + 3].empty())
                    violation(option, "headers of an encrypted key that are not its own");
                i += 3;
            }
        } else if (line == "-----END " + label + "-----") {
            if (encoded == 0)
                violation(option, "an empty block");
            enough = enough || kinds->keys.empty() || among(kinds->keys, label);
            label.clear();
        } else if (kinds->hex ? !hexLine(line) : !base64Line(line)) {
            violation(option, "a line inside a block that is not its encoding");
        } else {
            ++encoded;
        }
    }
    if (!label.empty())
        violation(option, "a block never ended");
    if (!enough)
        violation(option, "no block its option reads");
}

bool tunnelDevice(const std::string& name)
{
    for (const char* driver : {"utun", "tun", "tap", "null"}) {
        size_t length = strlen(driver);
        if (name.compare(0, length, driver) == 0 && (name.size() == length || isDigits(name.substr(length))))
            return true;
    }
    return false;
}

void checkOption(Option option)
{
    // add_option's first step.
    if (option.p.size() >= 2 && option.p[0] == "setenv" && option.p[1] == "opt") {
        option.p.erase(option.p.begin(), option.p.begin() + 2);
        option.wrapped = true;
        if (option.p.empty())
            option.p.push_back("setenv opt");
    }
    std::vector<std::string>& p = option.p;
    // setenv names that are options in disguise.
    if (!option.isInline && p[0] == "setenv" && p.size() == 2 &&
        (p[1] == "REMOTE_RANDOM_HOSTNAME" || p[1] == "PUSH_PEER_INFO")) {
        p = {p[1] == "PUSH_PEER_INFO" ? "push-peer-info" : "remote-random-hostname"};
    } else if (!option.isInline && p[0] == "setenv" && p.size() == 3 && p[1] == "SERVER_POLL_TIMEOUT") {
        p = {"server-poll-timeout", p[2]};
    }
    const std::string& name = p[0];
    OpenVPNProfile::Form form = OpenVPNProfile::formOf(name);
    if (form == OpenVPNProfile::NotListed)
        violation(option, "an option off the list");
    bool block = form == OpenVPNProfile::File || form == OpenVPNProfile::InlineOnly;
    if (option.isInline != block)
        violation(option, option.isInline ? "a block of an option that is no data" : "a file option with a path");
    if (form == OpenVPNProfile::Flag && p.size() > 1)
        violation(option, "a flag with arguments");
    // The arguments that would name a file, a program or a module.
    if (name == "setenv") {
        bool forwardCompatible = p.size() == 3 && p[1] == "FORWARD_COMPATIBLE" && p[2] == "1";
        if (!forwardCompatible &&
            (p.size() < 2 || p.size() > 3 || !OpenVPNProfile::isPlainVariable(p[1]) || p[1] == "opt" ||
             p[1].compare(0, 3, "IV_") == 0 || p[1].find('=') != std::string::npos))
            violation(option, "a variable that is not plain");
    }
    if ((name == "http-proxy" || name == "socks-proxy") && p.size() > 3)
        violation(option, "a proxy with a file of credentials or a prompt");
    if ((name == "providers" || name == "ignore-unknown-option") && hasSlash(p, 1))
        violation(option, "a path");
    if (name == "dev" && (p.size() != 2 || !tunnelDevice(p[1])))
        violation(option, "a device other than a tunnel's");
    if (name == "dev-type" && (p.size() != 2 || (p[1] != "tun" && p[1] != "tap")))
        violation(option, "a device type other than a tunnel's");
    if (name == "lport" && (p.size() != 2 || (p[1] != "0" && !unprivilegedPort(p[1]))))
        violation(option, "a local port only root may bind");
    if (name == "port" && (p.size() != 2 || !unprivilegedPort(p[1])))
        violation(option, "a local port only root may bind");
    if (option.isInline && name != "connection")
        checkBlock(option);
    if (name == "script-security" && !(p.size() == 2 && (p[1] == "0" || p[1] == "1")))
        violation(option, "scripts allowed");
    if (name == "auth-user-pass" && p.size() > 1)
        violation(option, "a file of credentials");
    if ((name == "block-outside-dns" || name == "txqueuelen") && !option.wrapped)
        violation(option, "an option openvpn refuses on some systems");
}

void checkAll(const std::string& text)
{
    Source source(text, true);
    std::vector<Option> options;
    read(source, true, options);
    for (const Option& option : options)
        checkOption(option);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    CString reason;
    if (OpenVPNProfile::check(text, reason))
        checkAll(text);

    bool refusedAFile = false;
    OpenVPNProfile::FileReader files = [&](const std::string& path, size_t maxSize, std::string& contents,
                                           CString& why) {
        if (path.find("denied") != std::string::npos) {
            refusedAFile = true;
            why = "denied";
            return false;
        }
        contents = path;
        for (char& c : contents) {
            if (c == '|')
                c = '\n';
        }
        if (contents.size() > maxSize) {
            refusedAFile = true;
            return false;
        }
        return true;
    };
    std::string copy;
    if (!OpenVPNProfile::prepare(text, "/profiles", files, copy, reason))
        return 0;
    if (refusedAFile) {
        fprintf(stderr, "a copy was made without a file it names\n");
        abort();
    }
    if (!OpenVPNProfile::check(copy, reason)) {
        fprintf(stderr, "the copy made is refused: %s\n", reason.m_text);
        abort();
    }
    checkAll(copy);
    return 0;
}
