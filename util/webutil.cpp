/*
 * Text codecs and small parsers for web traffic: finding fields in JSON text and tags in XML text
 * by plain substring search, escaping and unescaping JSON, XML, URL and HTTP-quoted text, decoding
 * base64, converting Latin-1 to UTF-8, parsing an RFC 822 date, splitting a URL into its parts,
 * and masking the values of chosen JSON keys. The in-place decoders for XML, JSON, URL and
 * HTTP-quoted text walk a read pointer ahead of a write pointer over the same buffer and then
 * terminate the shorter result. XmlEncode and JsonEncode first count the room they need; every
 * encoder builds a std::string and returns it as a CString through fromStd. The
 * anonymous-namespace helpers hold the character classes, the base64 table and the quote-aware
 * scanning that JsonMaskValues relies on.
 */
#include "util/util.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>
#include <strings.h>

namespace {

// True when rawKey, the key text between its quotes, names one of the keyCount keys once its
// escapes are decoded; null entries in keys are skipped.
bool isMaskedKey(const std::string& rawKey, const char* const* keys, size_t keyCount)
{
    // The reader decodes escapes in keys, so compare the decoded name.
    std::vector<char> decoded(rawKey.begin(), rawKey.end());
    // JsonDecode works in place on a zero-terminated buffer, so the copy gets its terminator
    // before decoding.
    decoded.push_back(0);
    WebUtil::JsonDecode(decoded.data());
    for (size_t k = 0; k < keyCount; ++k) {
        if (keys[k] && strcmp(decoded.data(), keys[k]) == 0)
            return true;
    }
    return false;
}

// End of the quoted text that starts at i (one past its closing quote, or n).
size_t quotedEnd(const char* t, size_t i, size_t n)
{
    char quote = t[i];
    size_t j = i + 1;
    // A backslash skips the character after it, so an escaped quote does not end the text; in
    // 'a\'b' the scan jumps from the backslash past the inner quote and stops at the last one.
    while (j < n && t[j] != quote)
        j += (t[j] == '\\' && j + 1 < n) ? 2 : 1;
    // Callers tell an unclosed text apart by checking whether the character before the returned
    // end is the opening quote.
    return j < n ? j + 1 : n;
}

// End of the JSON value that starts at i: a quoted text, a whole object or
// list (quote-aware), or a bare word.
size_t valueEnd(const char* t, size_t i, size_t n)
{
    if (i >= n)
        return n;
    if (t[i] == '"' || t[i] == '\'')
        return quotedEnd(t, i, n);
    if (t[i] == '{' || t[i] == '[') {
        // Depth counts every opener and closer alike, whatever its kind, and quoted texts are
        // skipped whole so brackets inside strings do not count.
        int depth = 0;
        size_t j = i;
        while (j < n) {
            char c = t[j];
            if (c == '"' || c == '\'') {
                j = quotedEnd(t, j, n);
                continue;
            }
            if (c == '{' || c == '[')
                ++depth;
            else if ((c == '}' || c == ']') && --depth == 0)
                return j + 1;
            ++j;
        }
        // An object or list that never balances runs to the end of the text.
        return n;
    }
    size_t j = i;
    // A bare word such as true or 12 ends at a blank, comma or closing bracket; starting on one of
    // those gives an empty value.
    while (j < n && !strchr(" ,]}\r\n\t\f", t[j]))
        ++j;
    return j;
}


// Standard base64 values; every other code is 0, except '=', which is 61.
const unsigned char kBase64Values[128] = {
    0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,
    0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,
    0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  62, 0,  0,  0,  63,
    52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 0,  0,  0,  61, 0,  0,
    0,  0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14,
    15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 0,  0,  0,  0,  0,
    0,  26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40,
    41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 0,  0,  0,  0,  0,
};

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// ASCII-only checks, independent of the locale that the <cctype> functions use.
bool isAlnum(char c)
{
    return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Returns -1 for a character that is not a hexadecimal digit; callers test for it.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The characters DecodeBase64 collects into groups; every other character, including whitespace,
// is skipped.
bool isBase64Char(unsigned char c)
{
    return isAlnum(char(c)) || c == '+' || c == '/' || c == '=';
}

bool isContinuation(unsigned char c)
{
    return c >= 0x80 && c <= 0xBF;
}

CString fromStd(const std::string& text)
{
    return CString(text.c_str(), int(text.size()));
}

// One code point from s, whose first byte is outside 32..128. False when the
// text ends inside a multi-byte sequence.
bool readCodePoint(const unsigned char* s, uint32_t* codePoint, size_t* used)
{
    unsigned c = s[0];
    // A lead byte counts as a sequence only when the next byte is a continuation; otherwise the
    // byte stands alone, so 0xE9 followed by 'a' gives code point 0xE9 with used 1. Example of a
    // pair: 0xC3 0xA9 gives (0x03 << 6) | 0x29 = 0xE9.
    if (c >= 0xC0 && c <= 0xDF && isContinuation(s[1])) {
        *codePoint = ((c & 0x1Fu) << 6) | (s[1] & 0x3Fu);
        *used = 2;
    } else if (c >= 0xE0 && c <= 0xEF && isContinuation(s[1])) {
        // A zero byte here means the text ends inside the sequence.
        if (!s[2])
            return false;
        *codePoint = ((c & 0x0Fu) << 12) | ((s[1] & 0x3Fu) << 6) | (s[2] & 0x3Fu);
        *used = 3;
    } else if (c >= 0xF0 && c <= 0xF7 && isContinuation(s[1])) {
        if (!s[2] || !s[3])
            return false;
        *codePoint = ((c & 0x07u) << 18) | ((s[1] & 0x3Fu) << 12) | ((s[2] & 0x3Fu) << 6) | (s[3] & 0x3Fu);
        *used = 4;
    } else {
        *codePoint = c;
        *used = 1;
    }
    return true;
}

bool xmlAllows(uint32_t cp)
{
    // The character ranges XML 1.0 permits; surrogates, 0xFFFE, 0xFFFF and the control codes other
    // than tab, line feed and carriage return are excluded.
    return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD)
           || (cp >= 0x10000 && cp <= 0x10FFFF);
}

bool isJsonBlank(char c)
{
    // Besides whitespace this skips ',', '[', '{' and ':', so a scan started right after a key's
    // closing quote lands on the first character of its value.
    return c == ' ' || c == ',' || c == '[' || c == '{' || c == ':' || c == '\r' || c == '\n' || c == '\t'
           || c == '\f';
}

bool endsBareValue(char c)
{
    return c == ' ' || c == ',' || c == ']' || c == '}' || c == '\r' || c == '\n' || c == '\t' || c == '\f';
}

} // namespace

// ---------------------------------------------------------------- JSON field lookup

const char* WebUtil::JsonFindField(const char* json, const char* fieldName, unsigned int* valueLength)
{
    if (!json || !fieldName)
        return nullptr;
    ByteArray<128> key;
    // The first quoted occurrence of the name anywhere wins, whether it is a key or a value;
    // double quotes are tried before single quotes.
    key.Format("\"%s\"", fieldName);
    const char* hit = strstr(json, key.Str());
    if (!hit) {
        key.Format("'%s'", fieldName);
        hit = strstr(json, key.Str());
        if (!hit)
            return nullptr;
    }
    // Example: for {"a": 5} and name a the scan resumes at ": 5}", skips the colon and space, and
    // returns "5" with length 1.
    return JsonNextValue(hit + key.Length(), valueLength);
}

const char* WebUtil::JsonNextValue(const char* text, unsigned int* valueLength)
{
    if (!text)
        return nullptr;
    while (*text && isJsonBlank(*text))
        ++text;
    if (!*text)
        return nullptr;
    const char* start = text;
    // A quoted value ends at the next unescaped quote of its own kind.
    char quote = (*start == '"' || *start == '\'') ? *start : 0;
    const char* p = quote ? start + 1 : start;
    for (;;) {
        char c = *p;
        if (!c)
            break;
        if (c == '\\') {
            // The escaped character belongs to the value; an escape that the
            // text ends in or right after is no value.
            if (!p[1] || !p[2])
                return nullptr;
            p += 2;
            continue;
        }
        // A quoted value includes both quotes in its length: "ab", more gives 4.
        if (quote) {
            ++p;
            if (c == quote)
                break;
            continue;
        }
        // A bare value stops before its terminator; a quoted value without a closing quote runs to
        // the end of the text.
        if (endsBareValue(c))
            break;
        ++p;
    }
    if (valueLength)
        *valueLength = unsigned(p - start);
    return start;
}

// ---------------------------------------------------------------- other codecs

int WebUtil::DecodeBase64(char* input, int length, char* output)
{
    if (!input || !output)
        return 0;
    // A length below 1 means the input is zero-terminated; otherwise at most length bytes are
    // read, stopping early at a zero byte.
    size_t size = length < 1 ? strlen(input) : strnlen(input, size_t(length));
    int written = 0;
    unsigned char group[4];
    int inGroup = 0;
    for (size_t i = 0; i < size; ++i) {
        unsigned char c = static_cast<unsigned char>(input[i]);
        if (!isBase64Char(c))
            continue;
        group[inGroup++] = c;
        if (inGroup < 4)
            continue;
        // Each complete group of four characters yields up to three bytes; a partial group left at
        // the end produces nothing. The output is not zero-terminated, the return is its byte
        // count, and the caller's buffer needs three bytes for every four input characters.
        inGroup = 0;
        unsigned v0 = kBase64Values[group[0]];
        unsigned v1 = kBase64Values[group[1]];
        unsigned v2 = kBase64Values[group[2]];
        unsigned v3 = kBase64Values[group[3]];
        output[written++] = char((v0 << 2) | (v1 >> 4));
        // '==' ends the group after one byte and '=' after two; "TQ==" has values 19 and 16,
        // giving (19 << 2) | (16 >> 4) = 77.
        if (group[2] == '=' && group[3] == '=')
            continue;
        output[written++] = char(((v1 & 0x0F) << 4) | (v2 >> 2));
        if (group[3] == '=')
            continue;
        output[written++] = char(((v2 & 0x03) << 6) | v3);
    }
    return written;
}

CString WebUtil::XmlEncode(const char* raw)
{
    std::string out;
    if (!raw)
        return fromStd(out);
    const unsigned char* s = reinterpret_cast<const unsigned char*>(raw);
    // The first pass counts the longest form each byte can take: seven for a quote, six for '&',
    // five for '<' or '>', eleven for a byte outside 32..127, so the reserve covers the whole
    // result.
    size_t room = 0;
    for (const unsigned char* q = s; *q; ++q) {
        unsigned c = *q;
        room += 1;
        if (c == '"' || c == '\'')
            room += 6;
        else if (c == '&')
            room += 5;
        else if (c == '<' || c == '>')
            room += 4;
        else if (c < 32 || c > 127)
            room += 10;
    }
    out.reserve(room);
    while (*s) {
        unsigned c = *s;
        switch (c) {
        case '"': out += "&quot;"; ++s; continue;
        case '\'': out += "&apos;"; ++s; continue;
        case '&': out += "&amp;"; ++s; continue;
        case '<': out += "&lt;"; ++s; continue;
        case '>': out += "&gt;"; ++s; continue;
        default: break;
        }
        // Printable ASCII is copied unchanged once the five special characters have been handled
        // above.
        if (c >= 32 && c <= 128) {
            out += char(c);
            ++s;
            continue;
        }
        uint32_t cp;
        size_t used;
        // Encoding stops at a multi-byte sequence that the text ends inside.
        if (!readCodePoint(s, &cp, &used))
            break;
        s += used;
        if (xmlAllows(cp)) {
            char entity[16];
            // Always six hexadecimal digits: U+00E9 becomes &#x0000e9;.
            snprintf(entity, sizeof(entity), "&#x%06x;", unsigned(cp));
            out += entity;
        } else {
            // Code points XML forbids, such as byte 1, become '.', while tab, line feed and
            // carriage return become numeric references.
            out += '.';
        }
    }
    return fromStd(out);
}

void WebUtil::XmlDecode(char* text)
{
    if (!text)
        return;
    const char* r = text;
    char* w = text;
    while (*r) {
        if (*r != '&') {
            *w++ = *r++;
            continue;
        }
        const char* e = r + 1;
        if (strncmp(e, "lt;", 3) == 0) {
            *w++ = '<';
            r = e + 3;
        } else if (strncmp(e, "gt;", 3) == 0) {
            *w++ = '>';
            r = e + 3;
        } else if (strncmp(e, "amp;", 4) == 0) {
            *w++ = '&';
            r = e + 4;
        } else if (strncmp(e, "apos;", 5) == 0) {
            *w++ = '\'';
            r = e + 5;
        } else if (strncmp(e, "quot;", 5) == 0) {
            *w++ = '"';
            r = e + 5;
        } else if (*e == '#' && isDigit(e[1])) {
            const char* d = e + 1;
            unsigned value = 0;
            while (isDigit(*d)) {
                value = value * 10 + unsigned(*d - '0');
                ++d;
            }
            if (*d == ';')
                ++d;
            *w++ = char(value & 0xFF);
            r = d;
        } else {
            // A lone '&' keeps the character after it, if there is one.
            *w++ = *r++;
            // Copying the next character unexamined means "&&lt;" stays "&&lt;".
            if (*r)
                *w++ = *r++;
        }
    }
    *w = 0;
}

const char* WebUtil::XmlFindTag(const char* xml, const char* tag, int* valueLength)
{
    if (!xml || !tag)
        return nullptr;
    ByteArray<128> opening;
    ByteArray<128> closing;
    ByteArray<128> empty;
    // Only the bare forms match: an opening tag with attributes, such as <a x="1">, is not found.
    opening.Format("<%s>", tag);
    closing.Format("</%s>", tag);
    empty.Format("<%s/>", tag);
    const char* open = strstr(xml, opening.Str());
    const char* alone = strstr(xml, empty.Str());
    if (!open && !alone)
        return nullptr;
    // When the self-closing form comes first, the result points at that tag itself with length 0.
    if (alone && (!open || alone < open)) {
        if (valueLength)
            *valueLength = 0;
        return alone;
    }
    const char* start = open + opening.Length();
    // The first closing tag after the opening one ends the value, so a nested tag of the same name
    // cuts it short; without a closing tag there is no value.
    const char* end = strstr(start, closing.Str());
    if (!end)
        return nullptr;
    if (valueLength)
        *valueLength = int(end - start);
    return start;
}

bool WebUtil::XmlParseTagValue(const char* xml, const char* tag, char* value, int valueSize, const char** tagEnd)
{
    int length = 0;
    const char* start = XmlFindTag(xml, tag, &length);
    if (!start)
        return false;
    if (value && valueSize > 0) {
        // The copy is cut to valueSize - 1 bytes and always terminated, while tagEnd still points
        // past the full value.
        int count = length < valueSize - 1 ? length : valueSize - 1;
        memcpy(value, start, size_t(count));
        value[count] = 0;
    }
    if (tagEnd)
        *tagEnd = start + length;
    return true;
}

void WebUtil::XmlStripTags(char* xml)
{
    if (!xml)
        return;
    char* p = xml;
    while ((p = strchr(p, '<')) != nullptr) {
        char* end = strchr(p, '>');
        if (!end)
            break;
        // Tags are overwritten with spaces rather than removed, so the text keeps its length and
        // offsets; an '<' without a later '>' ends the stripping.
        memset(p, ' ', size_t(end - p + 1));
        p = end + 1;
    }
}

void WebUtil::XmlRemoveEntities(char* raw)
{
    if (!raw)
        return;
    const char* r = raw;
    char* w = raw;
    while (*r) {
        if (*r == '&') {
            const char* e = r + 1;
            while (isAlnum(*e) || *e == '#')
                ++e;
            // Only a name of letters, digits or '#' closed by ';' counts as an entity, so &amp;
            // becomes one space while a bare '&' or "&;" is kept.
            if (e > r + 1 && *e == ';') {
                *w++ = ' ';
                r = e + 1;
                continue;
            }
        }
        *w++ = *r++;
    }
    *w = 0;
}

CString WebUtil::JsonEncode(const char* raw)
{
    std::string out;
    if (!raw)
        return fromStd(out);
    const unsigned char* s = reinterpret_cast<const unsigned char*>(raw);
    size_t room = 0;
    for (const unsigned char* q = s; *q; ++q) {
        unsigned c = *q;
        room += 1;
        if (c == 8 || c == 9 || c == 10 || c == 12 || c == 13 || c == '"' || c == '/' || c == '\\')
            room += 1;
        else if (c < 32 || c > 127)
            room += 6;
    }
    out.reserve(room);
    while (*s) {
        unsigned c = *s;
        const char* escape = nullptr;
        switch (c) {
        case 8: escape = "\\b"; break;
        case 9: escape = "\\t"; break;
        case 10: escape = "\\n"; break;
        case 12: escape = "\\f"; break;
        case 13: escape = "\\r"; break;
        case '"': escape = "\\\""; break;
        case '/': escape = "\\/"; break;
        case '\\': escape = "\\\\"; break;
        default: break;
        }
        if (escape) {
            out += escape;
            ++s;
            continue;
        }
        if (c >= 32 && c <= 128) {
            out += char(c);
            ++s;
            continue;
        }
        uint32_t cp;
        size_t used;
        if (!readCodePoint(s, &cp, &used))
            break;
        s += used;
        char unit[16];
        snprintf(unit, sizeof(unit), "\\u%04x", cp < 0x10000 ? unsigned(cp) : 0x2eu);
        out += unit;
    }
    return fromStd(out);
}

void WebUtil::JsonDecode(char* raw)
{
    if (!raw)
        return;
    const char* r = raw;
    char* w = raw;
    while (*r) {
        if (*r != '\\') {
            *w++ = *r++;
            continue;
        }
        char c = r[1];
        // A backslash at the very end of the text is dropped and ends decoding.
        if (!c)
            break;
        switch (c) {
        case 'b': *w++ = 8; break;
        case 'f': *w++ = 12; break;
        case 'n': *w++ = 10; break;
        case 'r': *w++ = 13; break;
        case 't': *w++ = 9; break;
        case 'u': {
            // Four hexadecimal digits at most belong to the escape.
            unsigned value = 0;
            for (int i = 2; i < 6 && hexValue(r[i]) >= 0; ++i)
                value = value * 16 + unsigned(hexValue(r[i]));
            *w++ = char(value & 0xFF);
            size_t used = 2;
            while (used < 6 && r[used])
                ++used;
            r += used;
            continue;
        }
        default: *w++ = c; break;
        }
        r += 2;
    }
    *w = 0;
}

void WebUtil::HttpUnquote(char* raw)
{
    // Text that does not start with a double quote is left unchanged.
    if (!raw || raw[0] != '"')
        return;
    const char* r = raw + 1;
    char* w = raw;
    // Copying stops at the first unescaped closing quote, dropping whatever follows, and a
    // backslash passes the next character through: "a\"b" becomes a"b.
    while (*r && *r != '"') {
        if (*r == '\\') {
            ++r;
            if (!*r)
                break;
        }
        *w++ = *r++;
    }
    *w = 0;
}

void WebUtil::UrlDecode(char* raw)
{
    if (!raw)
        return;
    const char* r = raw;
    char* w = raw;
    while (*r) {
        // %41 becomes 'A'; a '%' followed by fewer than two characters is copied as it is, and '+'
        // is never turned into a space.
        if (*r == '%' && r[1] && r[2]) {
            int high = hexValue(r[1]);
            int low = hexValue(r[2]);
            *w++ = char((high < 0 ? 0 : high) * 16 + (low < 0 ? 0 : low));
            r += 3;
            continue;
        }
        *w++ = *r++;
    }
    *w = 0;
}

CString WebUtil::UrlEncode(const char* raw)
{
    std::string out;
    if (raw) {
        // Only spaces are escaped, as %20; every other byte is copied.
        for (const char* p = raw; *p; ++p) {
            if (*p == ' ')
                out += "%20";
            else
                out += *p;
        }
    }
    return fromStd(out);
}

CString WebUtil::Latin1ToUtf8(const char* raw)
{
    std::string out;
    if (raw) {
        for (const unsigned char* p = reinterpret_cast<const unsigned char*>(raw); *p; ++p) {
            unsigned c = *p;
            if (c < 0x80) {
                out += char(c);
            } else {
                // A Latin-1 byte is its own code point, so 0xE9 becomes 0xC3 0xA9, and 0x80..0xBF
                // take the lead byte 0xC2.
                out += char(c < 0xC0 ? 0xC2 : 0xC3);
                out += char(0x80 | (c & 0x3F));
            }
        }
    }
    return fromStd(out);
}

time_t WebUtil::ParseRfc822DateTime(const char* text)
{
    if (!text)
        return 0;
    int day = 0, year = 0, hour = 0, minute = 0, second = 0, zoneHours = 0, zoneMinutes = 0;
    char monthName[4] = {0, 0, 0, 0};
    // The weekday word is skipped and all eight fields must parse or the result is 0, so a zone
    // given as a name instead of digits is rejected; %3d takes the sign and hour digits of a zone
    // such as +0530 and %2d its minutes.
    if (sscanf(text, "%*s %d %3s %d %d:%d:%d %3d %2d", &day, monthName, &year, &hour, &minute, &second,
               &zoneHours, &zoneMinutes)
        < 8)
        return 0;
    static const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    int month = 0;
    // When no name matches, month stays 0, that is January.
    for (int i = 0; i < 12; ++i) {
        if (strcasecmp(monthName, kMonths[i]) == 0) {
            month = i;
            break;
        }
    }
    tm fields;
    memset(&fields, 0, sizeof(fields));
    long long tmYear = (long long)year - 1900;
    // Computed in long long and clamped so that a year near INT_MIN cannot overflow tm_year.
    fields.tm_year = tmYear < INT_MIN ? INT_MIN : int(tmYear);
    fields.tm_mon = month;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    long long seconds = Util::Timegm(&fields);
    // The zone offset is taken off to get UTC: +0530 gives 330 minutes, so 19800 seconds are
    // subtracted, while -0530 adds them.
    long long zoneMinutesTotal = zoneHours > 0 ? (long long)zoneHours * 60 + zoneMinutes
                                               : (long long)zoneHours * 60 - zoneMinutes;
    return time_t(seconds - zoneMinutesTotal * 60);
}

// ---------------------------------------------------------------- URL

namespace {

void setPart(CString& part, const char* start, const char* end)
{
    // An empty or reversed range gives the empty text.
    if (end <= start)
        part.Set("");
    else
        part.Set(start, int(end - start));
}

} // namespace

URL::URL(const char* address) : m_address(address), m_port(0), m_valid(false)
{
    // Parsing happens once, at construction; m_valid stays false unless the address holds "://".
    if (address)
        ParseUrl();
}

void URL::ParseUrl()
{
    const char* address = m_address.m_text;
    if (!address)
        return;
    const char* separator = strstr(address, "://");
    if (!separator)
        return;
    setPart(m_protocol, address, separator);
    const char* rest = separator + 3;

    const char* slash = strchr(rest, '/');
    const char* at = strchr(rest, '@');
    const char* host = rest;
    // User information counts only when its '@' comes before the first '/', so an '@' inside the
    // path is ignored.
    if (at && (!slash || at < slash)) {
        const char* colon = strchr(rest, ':');
        // The password follows the first ':' before the '@'; an empty user or password leaves that
        // part as it was.
        if (colon && colon < at) {
            if (at > colon + 1)
                setPart(m_password, colon + 1, at);
            if (colon > rest)
                setPart(m_user, rest, colon);
        } else if (at > rest) {
            setPart(m_user, rest, at);
        }
        host = at + 1;
    }

    const char* hostEnd;
    if (slash) {
        // The resource keeps its leading '/', and is "/" when the address has no path.
        m_resource.Set(slash);
        hostEnd = slash;
    } else {
        m_resource.Set("/");
        hostEnd = host + strlen(host);
    }

    // The port follows the first ':' in the host, and strtol stops at the first non-digit before
    // its long result is clamped to int; a ':' that is the host's last character stays in the host
    // and m_port stays 0.
    for (const char* p = host; p + 1 < hostEnd; ++p) {
        if (*p == ':') {
            long port = strtol(p + 1, nullptr, 10);
            m_port = port > INT_MAX ? INT_MAX : port < INT_MIN ? INT_MIN : int(port);
            hostEnd = p;
            break;
        }
    }
    setPart(m_host, host, hostEnd);
    m_valid = true;
}

// Copies text with the value of every listed key replaced by "***", at any depth; quoted texts are
// copied whole, so quotes inside them are never taken for keys.
std::string WebUtil::JsonMaskValues(const char* text, const char* const* keys, size_t keyCount)
{
    if (!text)
        return std::string();
    const size_t n = strlen(text);
    std::string out;
    out.reserve(n);
    size_t i = 0;
    while (i < n) {
        char c = text[i];
        if (c != '"' && c != '\'') {
            out += c;
            ++i;
            continue;
        }
        size_t end = quotedEnd(text, i, n);
        out.append(text + i, end - i);
        size_t colon = end;
        while (colon < n && isspace((unsigned char)text[colon]))
            ++colon;
        // Requiring a real closing quote keeps an unclosed text that runs to the end from being
        // taken as a key.
        bool closed = end - i >= 2 && text[end - 1] == c;
        // A quoted text is a key only when a ':' follows it, possibly after whitespace.
        if (colon < n && text[colon] == ':' && closed &&
            isMaskedKey(std::string(text + i + 1, end - i - 2), keys, keyCount)) {
            size_t start = colon + 1;
            while (start < n && isspace((unsigned char)text[start]))
                ++start;
            // The colon and surrounding whitespace are kept and the whole value, even an object or
            // list, is replaced: {"pw": [1,2], "a":1} with key pw becomes {"pw": "***", "a":1}.
            out.append(text + end, start - end);
            out += "\"***\"";
            i = valueEnd(text, start, n);
            continue;
        }
        i = end;
    }
    return out;
}
