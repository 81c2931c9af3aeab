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

bool isBase64(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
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

bool isSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

// What is wrong with the spacing of a line, or nothing. Unless strict, a
// line never ends in spaces or tabs.
std::string spacingFlaw(const std::string& body)
{
    if (body.empty())
        return "is blank";
    if (isSpaceOrTab(body.front()))
        return "begins with spaces or tabs";
    if (isSpaceOrTab(body.back()))
        return "ends in spaces or tabs";
    return std::string();
}

// What is wrong with a line that is to be the encoding, or nothing.
std::string encodingFlaw(Encoding encoding, const std::string& body)
{
    std::string flaw = spacingFlaw(body);
    if (!flaw.empty())
        return flaw;
    if (body.compare(0, 11, "-----BEGIN ") == 0)
        return "begins a block inside a block";
    if (body.compare(0, 9, "-----END ") == 0)
        return "ends a block of another kind";
    if (encoding == Encoding::Hex)
        return isHexLine(body) ? std::string() : "holds a character that is not hex";
    size_t padding = 0;
    for (char c : body) {
        if (c == '=')
            ++padding;
        else if (!isBase64(c))
            return "holds a character that is not Base64";
        else if (padding > 0)
            return "has padding ('=') before its end";
    }
    if (padding > 2)
        return "has more padding ('=') than Base64 has";
    if (body.size() % 4 != 0)
        return "is not whole groups of four Base64 characters";
    return std::string();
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
    std::string body; // what is judged: the line without its line end
    std::string kept; // what the copy holds
};

// Unless strict, a line's body is without the spaces and tabs editors and
// web pages leave at its end (OpenSSL and openvpn's static key reader skip
// them), and the copy holds it so, with a CR where the line had one.
std::vector<Line> splitLines(const std::string& text, bool strict)
{
    std::vector<Line> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string raw = text.substr(start, end - start);
        Line line;
        if (strict) {
            line.kept = raw;
            line.body = raw;
            if (!line.body.empty() && line.body.back() == '\r')
                line.body.pop_back();
        } else {
            const size_t last = raw.find_last_not_of(" \t\r");
            const size_t length = last == std::string::npos ? 0 : last + 1;
            line.body = raw.substr(0, length);
            line.kept = line.body + (raw.find('\r', length) != std::string::npos ? "\r" : "");
        }
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

InlineBlock::Finding at(InlineBlock::Fault fault, size_t index, std::string flaw)
{
    return InlineBlock::Finding{fault, int(index) + 1, std::move(flaw)};
}

// What is wrong with a line beside the blocks of a copy, where none may be.
std::string outsideFlaw(const std::string& body)
{
    std::string flaw = spacingFlaw(body);
    if (!flaw.empty())
        return flaw;
    std::string label;
    if (beginLine(body, label))
        return "begins a block of a kind its option does not read";
    return "is not the BEGIN line of a block";
}

// No block of the option's kind: a BEGIN line of one may stand after spaces,
// as pasted text often has it, which OpenSSL does not read either.
InlineBlock::Finding noBlock(const Shape& shape, const std::vector<Line>& lines)
{
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& body = lines[i].body;
        const size_t first = body.find_first_not_of(" \t");
        std::string label;
        if (first != 0 && first != std::string::npos && beginLine(body.substr(first), label) &&
            listed(shape.labels, label))
            return at(InlineBlock::NoBlock, i, "begins with spaces or tabs");
    }
    return InlineBlock::Finding{InlineBlock::NoBlock, 0, std::string()};
}

} // namespace

InlineBlock::Finding InlineBlock::shape(const std::string& option, const std::string& text, bool strict,
                                        size_t maxLine, std::string& blocks)
{
    blocks.clear();
    const Shape* shape = find(option);
    if (!shape)
        return Finding{NotAFileOption, 0, std::string()};
    // Windows editors begin a file with a byte-order mark, which OpenSSL skips.
    const char* const mark = "\xEF\xBB\xBF";
    const bool marked = !strict && !shape->labels.empty() && text.compare(0, strlen(mark), mark) == 0;
    const std::vector<Line> lines = splitLines(marked ? text.substr(strlen(mark)) : text, strict);
    // Lines from..to go into the copy, none of them one openvpn reads in pieces.
    auto keep = [&](size_t from, size_t to, Finding& finding) {
        for (size_t i = from; i < to; ++i) {
            if (lines[i].kept.size() > maxLine) {
                finding = at(LongLine, i, "holds more than " + std::to_string(maxLine) + " bytes");
                return false;
            }
        }
        for (size_t i = from; i < to; ++i)
            blocks += lines[i].kept + "\n";
        return true;
    };
    Finding finding;

    if (shape->labels.empty()) {
        size_t first = 0;
        size_t last = lines.size();
        if (!strict) {
            while (first < last && lines[first].body.empty())
                ++first;
            while (last > first && lines[last - 1].body.empty())
                --last;
        }
        for (size_t i = first; i < last; ++i) {
            std::string flaw = encodingFlaw(shape->encoding, lines[i].body);
            if (!flaw.empty())
                return at(NotEncoding, i, flaw);
        }
        if (first == last)
            return Finding{NoBlock, 0, std::string()};
        keep(first, last, finding);
        return finding;
    }

    bool found = false;
    size_t i = 0;
    while (i < lines.size()) {
        std::string label;
        if (!beginLine(lines[i].body, label) || !(listed(shape->labels, label) || listed(shape->beside, label))) {
            if (strict)
                return at(Outside, i, outsideFlaw(lines[i].body));
            ++i;
            continue;
        }
        const size_t begin = i++;
        if (i < lines.size() && lines[i].body == "Proc-Type: 4,ENCRYPTED" && listed(kWithHeaders, label)) {
            if (i + 2 >= lines.size())
                return at(NotEnded, begin, "begins it");
            if (!isDekInfo(lines[i + 1].body))
                return at(NotEncoding, i + 1, "is not the DEK-Info line of an encrypted key");
            if (!lines[i + 2].body.empty())
                return at(NotEncoding, i + 2, "is not the blank line after the DEK-Info line");
            i += 3;
        }
        const std::string end = "-----END " + label + "-----";
        size_t encoded = 0;
        for (; i < lines.size() && lines[i].body != end; ++i) {
            std::string flaw = encodingFlaw(shape->encoding, lines[i].body);
            if (!flaw.empty())
                return at(NotEncoding, i, flaw);
            ++encoded;
        }
        if (i == lines.size())
            return at(NotEnded, begin, "begins it");
        if (encoded == 0)
            return at(Empty, begin, "begins it");
        if (!keep(begin, i + 1, finding))
            return finding;
        found = found || listed(shape->labels, label);
        ++i;
    }
    return found ? finding : noBlock(*shape, lines);
}

const char* InlineBlock::expected(const std::string& option)
{
    const Shape* shape = find(option);
    return shape ? shape->expected : "no inline block";
}

namespace {

const char* describeFault(InlineBlock::Fault fault)
{
    switch (fault) {
    case InlineBlock::Shaped:
        return "is as its option reads it";
    case InlineBlock::NotAFileOption:
        return "belongs to no option that reads a file";
    case InlineBlock::NoBlock:
        return "holds no block of the kind its option reads";
    case InlineBlock::NotEncoding:
        return "has a line inside a block that is not the block's encoding";
    case InlineBlock::Empty:
        return "has a block without encoded lines";
    case InlineBlock::NotEnded:
        return "has a block that is never ended";
    case InlineBlock::Outside:
        return "has a line outside its blocks";
    case InlineBlock::LongLine:
        return "has a line longer than openvpn reads at once";
    }
    return "is refused";
}

} // namespace

std::string InlineBlock::describe(const Finding& finding)
{
    std::string text = describeFault(finding.fault);
    if (finding.line > 0)
        text += " (its line " + std::to_string(finding.line) + (finding.flaw.empty() ? "" : " " + finding.flaw) + ")";
    return text;
}
