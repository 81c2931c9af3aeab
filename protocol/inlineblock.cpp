#include "protocol/inlineblock.h"

#include <cstring>
#include <vector>

namespace {

enum class Encoding { Base64, Hex };

// The blocks an option reads. Base64 lines hold whole groups of four, as
// every encoder writes them: no line is then "END", which the management
// dialogue takes for the end of a reply.
struct Shape {
    const char* option;
    const char* expected;
    std::vector<const char*> labels; // "-----BEGIN LABEL-----"; none: Base64 lines alone
    std::vector<const char*> beside; // labels read too, not enough on their own
    Encoding encoding;
};

const std::vector<const char*> kCertificates = {"CERTIFICATE", "X509 CERTIFICATE", "TRUSTED CERTIFICATE"};
const char* const kCertificatesExpected = "PEM certificates (CERTIFICATE, X509 CERTIFICATE or TRUSTED CERTIFICATE)";
const char* const kStaticKeyExpected = "an OpenVPN static key (OpenVPN Static key V1, in hex lines)";

const Shape kShapes[] = {
    {"ca", kCertificatesExpected, kCertificates, {}, Encoding::Base64},
    {"extra-certs", kCertificatesExpected, kCertificates, {}, Encoding::Base64},
    {"cert", kCertificatesExpected, kCertificates, {}, Encoding::Base64},
    {"key",
     "a PEM private key (PRIVATE KEY, ENCRYPTED PRIVATE KEY, RSA PRIVATE KEY or EC PRIVATE KEY, with EC PARAMETERS "
     "before it or the Proc-Type and DEK-Info of an encrypted one)",
     {"PRIVATE KEY", "ENCRYPTED PRIVATE KEY", "RSA PRIVATE KEY", "EC PRIVATE KEY"},
     {"EC PARAMETERS"},
     Encoding::Base64},
    {"crl-verify", "PEM CRLs (X509 CRL)", {"X509 CRL"}, {}, Encoding::Base64},
    {"tls-auth", kStaticKeyExpected, {"OpenVPN Static key V1"}, {}, Encoding::Hex},
    {"tls-crypt", kStaticKeyExpected, {"OpenVPN Static key V1"}, {}, Encoding::Hex},
    {"tls-crypt-v2", "an OpenVPN tls-crypt-v2 client key (OpenVPN tls-crypt-v2 client key)",
     {"OpenVPN tls-crypt-v2 client key"}, {}, Encoding::Base64},
    {"pkcs12", "PKCS#12 in Base64 lines", {}, {}, Encoding::Base64},
};

// The legacy encryption of these keys writes two header lines and a blank one.
const std::vector<const char*> kWithHeaders = {"RSA PRIVATE KEY", "EC PRIVATE KEY"};

const Shape* find(const std::string& option)
{
    for (const Shape& shape : kShapes) {
        if (option == shape.option)
            return &shape;
    }
    return nullptr;
}

bool listed(const std::vector<const char*>& labels, const std::string& label)
{
    for (const char* l : labels) {
        if (label == l)
            return true;
    }
    return false;
}

bool isBase64Line(const std::string& line)
{
    if (line.empty() || line.size() % 4 != 0)
        return false;
    size_t padding = 0;
    for (char c : line) {
        bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                      c == '/';
        if (c == '=')
            ++padding;
        else if (!letter || padding > 0)
            return false;
    }
    return padding <= 2;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool isHexLine(const std::string& line)
{
    if (line.empty())
        return false;
    for (char c : line) {
        if (!isHex(c))
            return false;
    }
    return true;
}

bool isEncoding(Encoding encoding, const std::string& line)
{
    return encoding == Encoding::Hex ? isHexLine(line) : isBase64Line(line);
}

// "DEK-Info: CIPHER,HEX"
bool isDekInfo(const std::string& line)
{
    const char* const prefix = "DEK-Info: ";
    const size_t length = strlen(prefix);
    size_t comma = line.find(',');
    if (line.compare(0, length, prefix) != 0 || comma == std::string::npos || comma == length)
        return false;
    for (size_t i = length; i < comma; ++i) {
        char c = line[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
            return false;
    }
    return isHexLine(line.substr(comma + 1));
}

// The label of a line "-----BEGIN LABEL-----", or false.
bool beginLine(const std::string& line, std::string& label)
{
    const char* const head = "-----BEGIN ";
    const char* const tail = "-----";
    const size_t headLength = strlen(head);
    const size_t tailLength = strlen(tail);
    if (line.size() <= headLength + tailLength || line.compare(0, headLength, head) != 0 ||
        line.compare(line.size() - tailLength, tailLength, tail) != 0)
        return false;
    label = line.substr(headLength, line.size() - headLength - tailLength);
    return true;
}

struct Line {
    std::string text; // as it stands, without its line feed
    std::string body; // without a CR at its end
};

std::vector<Line> splitLines(const std::string& text)
{
    std::vector<Line> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        Line line;
        line.text = text.substr(start, end - start);
        line.body = line.text;
        if (!line.body.empty() && line.body.back() == '\r')
            line.body.pop_back();
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

} // namespace

InlineBlock::Fault InlineBlock::shape(const std::string& option, const std::string& text, bool strict,
                                      size_t maxLine, std::string& blocks, int& line)
{
    blocks.clear();
    line = 0;
    const Shape* shape = find(option);
    if (!shape)
        return NotAFileOption;
    const std::vector<Line> lines = splitLines(text);
    auto keep = [&](size_t from, size_t to, int& faultLine) {
        for (size_t i = from; i < to; ++i) {
            if (lines[i].text.size() > maxLine) {
                faultLine = int(i) + 1;
                return false;
            }
        }
        for (size_t i = from; i < to; ++i)
            blocks += lines[i].text + "\n";
        return true;
    };

    if (shape->labels.empty()) {
        for (size_t i = 0; i < lines.size(); ++i) {
            if (!isEncoding(shape->encoding, lines[i].body)) {
                line = int(i) + 1;
                return NotEncoding;
            }
        }
        if (lines.empty())
            return NoBlock;
        if (!keep(0, lines.size(), line))
            return LongLine;
        return Shaped;
    }

    bool found = false;
    size_t i = 0;
    while (i < lines.size()) {
        std::string label;
        if (!beginLine(lines[i].body, label) || !(listed(shape->labels, label) || listed(shape->beside, label))) {
            if (strict) {
                line = int(i) + 1;
                return Outside;
            }
            ++i;
            continue;
        }
        const size_t begin = i++;
        if (i < lines.size() && lines[i].body == "Proc-Type: 4,ENCRYPTED" && listed(kWithHeaders, label)) {
            if (i + 2 >= lines.size()) {
                line = int(begin) + 1;
                return NotEnded;
            }
            if (!isDekInfo(lines[i + 1].body) || !lines[i + 2].body.empty()) {
                line = int(i) + (isDekInfo(lines[i + 1].body) ? 3 : 2);
                return NotEncoding;
            }
            i += 3;
        }
        const std::string end = "-----END " + label + "-----";
        size_t encoded = 0;
        for (; i < lines.size() && lines[i].body != end; ++i) {
            if (!isEncoding(shape->encoding, lines[i].body)) {
                line = int(i) + 1;
                return NotEncoding;
            }
            ++encoded;
        }
        if (i == lines.size()) {
            line = int(begin) + 1;
            return NotEnded;
        }
        if (encoded == 0) {
            line = int(begin) + 1;
            return Empty;
        }
        if (!keep(begin, i + 1, line))
            return LongLine;
        found = found || listed(shape->labels, label);
        ++i;
    }
    return found ? Shaped : NoBlock;
}

const char* InlineBlock::expected(const std::string& option)
{
    const Shape* shape = find(option);
    return shape ? shape->expected : "no inline block";
}

const char* InlineBlock::describe(Fault fault)
{
    switch (fault) {
    case Shaped:
        return "is as its option reads it";
    case NotAFileOption:
        return "belongs to no option that reads a file";
    case NoBlock:
        return "holds no block of the kind its option reads";
    case NotEncoding:
        return "has a line inside a block that is not the block's encoding";
    case Empty:
        return "has a block without encoded lines";
    case NotEnded:
        return "has a block that is never ended";
    case Outside:
        return "has a line outside its blocks";
    case LongLine:
        return "has a line longer than openvpn reads at once";
    }
    return "is refused";
}
