#include "util/qjson.h"

#include <cctype>
#include <charconv>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <ostream>
#include <sstream>

namespace qjson {

namespace {

std::string oneLine(std::string text)
{
    for (char& c : text) {
        if (c == '\n')
            c = ' ';
    }
    return text;
}

const char* typeName(std::uint32_t type)
{
    switch (type) {
    case value::type_map:
        return "map";
    case value::type_list:
        return "list";
    case value::type_string:
        return "string";
    case value::type_double:
    case value::type_int:
        return "number";
    case value::type_bool:
        return "bool";
    default:
        return "none";
    }
}

// The well-formed UTF-8 sequences: how many bytes follow the lead byte, and
// the range of the first of them (the others lie in 0x80..0xBF). The narrowed
// ranges keep out overlong forms, surrogates and code points above U+10FFFF.
struct Utf8Lead {
    int follow; // 0: the byte cannot begin a sequence
    unsigned char low;
    unsigned char high;
};

Utf8Lead utf8Lead(unsigned char c)
{
    if (c >= 0xC2 && c <= 0xDF)
        return {1, 0x80, 0xBF};
    if (c == 0xE0)
        return {2, 0xA0, 0xBF};
    if (c == 0xED)
        return {2, 0x80, 0x9F};
    if (c >= 0xE1 && c <= 0xEF)
        return {2, 0x80, 0xBF};
    if (c == 0xF0)
        return {3, 0x90, 0xBF};
    if (c >= 0xF1 && c <= 0xF3)
        return {3, 0x80, 0xBF};
    if (c == 0xF4)
        return {3, 0x80, 0x8F};
    return {0, 0, 0};
}

bool inUtf8Range(int c, Utf8Lead const& lead, int index)
{
    return index == 0 ? c >= lead.low && c <= lead.high : c >= 0x80 && c <= 0xBF;
}

// Length of the well-formed UTF-8 sequence at s[i] (a byte from 0x80 up), or 0.
std::size_t utf8Length(std::string const& s, std::size_t i)
{
    const Utf8Lead lead = utf8Lead(static_cast<unsigned char>(s[i]));
    if (lead.follow == 0 || s.size() - i <= static_cast<std::size_t>(lead.follow))
        return 0;
    for (int k = 0; k < lead.follow; ++k) {
        if (!inUtf8Range(static_cast<unsigned char>(s[i + 1 + k]), lead, k))
            return 0;
    }
    return static_cast<std::size_t>(lead.follow) + 1;
}

void appendUtf8(std::string& out, unsigned long cp)
{
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool isNumberChar(int c)
{
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

// ASCII white space as isspace classifies it in the default locale.
bool isSpace(int c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

const int kEnd = std::char_traits<char>::eof();

// The text being read: a pointer and an end. peek and get give a byte as an
// unsigned value, or kEnd.
class TextSource {
public:
    TextSource(const char* begin, const char* end) : m_p(begin), m_end(end) {}
    int peek() const { return m_p < m_end ? static_cast<unsigned char>(*m_p) : kEnd; }
    int get() { return m_p < m_end ? static_cast<unsigned char>(*m_p++) : kEnd; }
    void skipSpace()
    {
        while (m_p < m_end && isSpace(static_cast<unsigned char>(*m_p)))
            ++m_p;
    }
    // The plain bytes of a string body up to the next byte that needs a
    // look (a quote, a backslash, a control byte or a byte from 0x80 up).
    void takePlain(std::string& out)
    {
        const char* start = m_p;
        while (m_p < m_end) {
            const unsigned char c = static_cast<unsigned char>(*m_p);
            if (c < 0x20 || c >= 0x80 || c == '"' || c == '\'' || c == '\\')
                break;
            ++m_p;
        }
        out.append(start, static_cast<std::size_t>(m_p - start));
    }
    // The run of number characters, at most size - 1 of them copied into buf
    // (terminated); the whole run is taken. Returns the run's length.
    std::size_t takeNumber(char* buf, std::size_t size, std::string& longRun)
    {
        const char* start = m_p;
        while (m_p < m_end && isNumberChar(static_cast<unsigned char>(*m_p)))
            ++m_p;
        const std::size_t length = static_cast<std::size_t>(m_p - start);
        if (length < size) {
            std::memcpy(buf, start, length);
            buf[length] = 0;
        } else {
            longRun.assign(start, length);
        }
        return length;
    }

private:
    const char* m_p;
    const char* m_end;
};

// A stream, for the stream forms of the interface.
class StreamSource {
public:
    explicit StreamSource(std::istream& in) : m_in(in) {}
    int peek() { return m_in.peek(); }
    int get() { return m_in.get(); }
    void skipSpace()
    {
        for (;;) {
            const int c = m_in.peek();
            if (c == kEnd || !isSpace(c))
                return;
            m_in.get();
        }
    }
    void takePlain(std::string& out)
    {
        for (;;) {
            const int c = m_in.peek();
            if (c == kEnd || c < 0x20 || c >= 0x80 || c == '"' || c == '\'' || c == '\\')
                return;
            out.push_back(static_cast<char>(m_in.get()));
        }
    }
    std::size_t takeNumber(char* buf, std::size_t size, std::string& longRun)
    {
        std::size_t length = 0;
        while (isNumberChar(m_in.peek())) {
            const char c = static_cast<char>(m_in.get());
            if (length + 1 < size) {
                buf[length] = c;
            } else {
                if (length + 1 == size)
                    longRun.assign(buf, length);
                longRun.push_back(c);
            }
            ++length;
        }
        if (length < size)
            buf[length] = 0;
        return length;
    }

private:
    std::istream& m_in;
};

// The reader's grammar, over either source.
template <class Source>
class Reader {
public:
    explicit Reader(Source& in) : m_in(in) {}

    // depth counts the maps and lists that enclose v.
    void readValue(value& v, unsigned depth)
    {
        m_in.skipSpace();
        const int c = m_in.peek();
        if (c == '"' || c == '\'') {
            m_in.get();
            v.text.clear();
            readString(v.text, static_cast<char>(c));
            v.type = value::type_string;
        } else if (c == '{' || c == '[') {
            m_in.get();
            if (depth >= value::max_depth)
                failTooDeep();
            if (c == '{')
                readMap(v, depth + 1);
            else
                readList(v, depth + 1);
        } else if (c == 't' || c == 'T') {
            m_in.get();
            readWord("rue");
            v.type = value::type_bool;
            v.int_value = 1;
        } else if (c == 'f' || c == 'F') {
            m_in.get();
            readWord("alse");
            v.type = value::type_bool;
            v.int_value = 0;
        } else {
            readNumber(v);
        }
        m_in.skipSpace();
    }

    // The body of a string after its opening quote, appended to out.
    __attribute__((noinline)) void readString(std::string& out, char quote)
    {
        for (;;) {
            m_in.takePlain(out);
            const int c = m_in.peek();
            if (c == kEnd || c < 0x20)
                fail("string error found at '");
            if (c >= 0x80) {
                readUtf8(c, out);
                continue;
            }
            m_in.get();
            if (c == quote)
                return;
            if (c != '\\') {
                out.push_back(static_cast<char>(c));
                continue;
            }
            const int d = m_in.get();
            if (d == kEnd || d == 0xFF)
                throw json_error("string ends after \\");
            switch (d) {
            case '"':
            case '\\':
            case '/':
                out.push_back(static_cast<char>(d));
                break;
            case 'b':
                out.push_back('\b');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'u':
                readUnicodeEscape(out);
                break;
            default:
                fail("unhandled escape at '");
            }
        }
    }

    std::string readSample()
    {
        std::string sample;
        while (sample.size() < 10) {
            const int c = m_in.peek();
            if (c == kEnd || c == 0)
                break;
            sample.push_back(static_cast<char>(m_in.get()));
        }
        return sample;
    }

private:
    [[noreturn]] void fail(const char* what) { throw json_error(what + readSample() + "'"); }

    [[noreturn]] void failTooDeep()
    {
        const std::string what = "nesting deeper than " + std::to_string(value::max_depth) + " levels at '";
        fail(what.c_str());
    }

    void readMap(value& v, unsigned depth)
    {
        v.type = value::type_map;
        v.members.clear();
        if (m_in.peek() == '}') {
            m_in.get();
            return;
        }
        for (;;) {
            m_in.skipSpace();
            const int q = m_in.peek();
            if (q != '"' && q != '\'')
                fail("'\"' not found at '");
            m_in.get();
            std::string key;
            readString(key, static_cast<char>(q));
            m_in.skipSpace();
            if (m_in.peek() != ':')
                fail("':' not found at '");
            m_in.get();
            auto member = std::make_shared<value>();
            readValue(*member, depth);
            v.members[std::move(key)] = std::move(member);
            const int c = m_in.get();
            if (c == '}')
                return;
            if (c != ',')
                fail("'}' not found at '");
        }
    }

    void readList(value& v, unsigned depth)
    {
        v.type = value::type_list;
        v.items.clear();
        if (m_in.peek() == ']') {
            m_in.get();
            return;
        }
        for (;;) {
            m_in.skipSpace();
            auto item = std::make_shared<value>();
            readValue(*item, depth);
            v.items.push_back(std::move(item));
            const int c = m_in.get();
            if (c == ']')
                return;
            if (c != ',')
                fail("']' not found at '");
        }
    }

    // The rest of a bare word after its first letter: up to as many
    // characters as the rest of true or false has, compared without case.
    __attribute__((noinline)) void readWord(const char* rest)
    {
        for (const char* r = rest; *r; ++r) {
            const int c = m_in.peek();
            if (c == kEnd) {
                fail("bare word found at '");
            }
            m_in.get();
            if (std::tolower(c) != *r) {
                // The whole word is taken before the sample, as the words
                // are read by their length.
                for (++r; *r && m_in.peek() != kEnd; ++r)
                    m_in.get();
                fail("bare word found at '");
            }
        }
    }

    // Kept out of the recursion's frames, as are the word and string readers.
    __attribute__((noinline)) void readNumber(value& v)
    {
        v.type = value::type_int;
        char buf[64];
        std::string longRun;
        const std::size_t length = m_in.takeNumber(buf, sizeof(buf), longRun);
        const char* digits = length < sizeof(buf) ? buf : longRun.c_str();
        for (std::size_t i = 0; i < length; ++i) {
            const char c = digits[i];
            if (c == '.' || c == 'e' || c == 'E') {
                v.type = value::type_double;
                break;
            }
        }
        // strtol and strtod instead of atoi and atof: same prefix rules, but
        // a defined result for out-of-range numbers. An integer that does not
        // fit the int becomes a double, as a fraction or exponent would.
        const int savedErrno = errno;
        if (v.type == value::type_int) {
            errno = 0;
            const long n = std::strtol(digits, nullptr, 10);
            if (errno != ERANGE && n >= INT32_MIN && n <= INT32_MAX)
                v.int_value = static_cast<std::int32_t>(n);
            else
                v.type = value::type_double;
        }
        if (v.type == value::type_double)
            v.double_value = std::strtod(digits, nullptr);
        errno = savedErrno;
    }

    // The four hex digits of a \u escape. A bad digit is taken, so that the
    // sample of the escape error begins behind it, as after any bad escape.
    bool readHexUnit(unsigned long& unit)
    {
        unit = 0;
        for (int i = 0; i < 4; ++i) {
            const int c = m_in.get();
            if (c == kEnd || !std::isxdigit(c))
                return false;
            unit = unit * 16 + static_cast<unsigned long>(std::isdigit(c) ? c - '0' : std::tolower(c) - 'a' + 10);
        }
        return true;
    }

    // A \u escape after its 'u': one code unit, or a surrogate pair written
    // as two escapes. Lone surrogates and U+0000 are refused: the reader
    // never hands out a NUL byte, which the system's C strings would cut at.
    void readUnicodeEscape(std::string& out)
    {
        unsigned long unit = 0;
        if (!readHexUnit(unit) || unit == 0 || (unit >= 0xDC00 && unit <= 0xDFFF))
            fail("unhandled escape at '");
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            unsigned long low = 0;
            if (m_in.get() != '\\' || m_in.get() != 'u' || !readHexUnit(low) || low < 0xDC00 || low > 0xDFFF)
                fail("unhandled escape at '");
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        appendUtf8(out, unit);
    }

    // One UTF-8 character whose lead byte c (from 0x80 up) is next. The first
    // byte that makes it ill-formed stays unread for the sample.
    void readUtf8(int c, std::string& out)
    {
        const Utf8Lead lead = utf8Lead(static_cast<unsigned char>(c));
        if (lead.follow == 0)
            fail("string error found at '");
        out.push_back(static_cast<char>(m_in.get()));
        for (int k = 0; k < lead.follow; ++k) {
            const int d = m_in.peek();
            if (!inUtf8Range(d, lead, k))
                fail("string error found at '");
            out.push_back(static_cast<char>(m_in.get()));
        }
    }

    Source& m_in;
};

} // namespace

json_error::json_error(std::string const& message)
    : std::runtime_error(oneLine(message))
{
}

json_error::~json_error() = default;

value& value::set_map()
{
    type = type_map;
    members.clear();
    return *this;
}

value& value::set_list()
{
    type = type_list;
    items.clear();
    return *this;
}

value& value::set_string(std::string const& s)
{
    type = type_string;
    text = s;
    return *this;
}

value& value::set_bool(bool b)
{
    type = type_bool;
    int_value = b ? 1 : 0;
    return *this;
}

void value::read(std::string const& s)
{
    TextSource source(s.data(), s.data() + s.size());
    Reader<TextSource>(source).readValue(*this, 0);
}

void value::read(std::istream& in)
{
    StreamSource source(in);
    Reader<StreamSource>(source).readValue(*this, 0);
}

std::string value::read_string(std::istream& in, char quote)
{
    StreamSource source(in);
    std::string out;
    Reader<StreamSource>(source).readString(out, quote);
    return out;
}

std::string value::read_sample(std::istream& in)
{
    StreamSource source(in);
    return Reader<StreamSource>(source).readSample();
}

std::string value::tolower(std::string const& s)
{
    std::string out(s);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::map<std::string, std::shared_ptr<value>>& value::map()
{
    if (type != type_map)
        throw json_error(std::string("map() not defined for type ") + typeName(type));
    return members;
}

std::map<std::string, std::shared_ptr<value>> const& value::map() const
{
    if (type != type_map)
        throw json_error(std::string("map() not defined for type ") + typeName(type));
    return members;
}

std::vector<std::shared_ptr<value>>& value::list()
{
    if (type != type_list)
        throw json_error(std::string("list() not defined for type ") + typeName(type));
    return items;
}

std::vector<std::shared_ptr<value>> const& value::list() const
{
    if (type != type_list)
        throw json_error(std::string("list() not defined for type ") + typeName(type));
    return items;
}

std::string& value::string()
{
    if (type != type_string)
        throw json_error(std::string("str() not defined for type ") + typeName(type));
    return text;
}

std::string const& value::string() const
{
    if (type != type_string)
        throw json_error(std::string("str() not defined for type ") + typeName(type));
    return text;
}

value::operator std::string&()
{
    if (type != type_string)
        throw json_error(std::string("string &() not defined for type ") + typeName(type));
    return text;
}

value::operator int() const
{
    if (type != type_int && type != type_bool)
        throw json_error(std::string("int &() not defined for type ") + typeName(type));
    return int_value;
}

value::operator double() const
{
    if (type == type_double)
        return double_value;
    if (type == type_int)
        return static_cast<double>(int_value);
    throw json_error(std::string("double &() not defined for type ") + typeName(type));
}

std::string value::print() const
{
    std::string out;
    print(out);
    return out;
}

void value::print(std::ostream& out) const
{
    const std::string text = print();
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

void value::print(std::string& out) const
{
    switch (type) {
    case type_map: {
        out.push_back('{');
        bool first = true;
        for (auto const& member : members) {
            if (!first)
                out.push_back(',');
            first = false;
            out.push_back('"');
            print(out, member.first);
            out.append("\":", 2);
            // A member left empty by a builder prints like a value of no type.
            if (member.second)
                member.second->print(out);
        }
        out.push_back('}');
        break;
    }
    case type_list: {
        out.push_back('[');
        bool first = true;
        for (auto const& item : items) {
            if (!first)
                out.push_back(',');
            first = false;
            if (item)
                item->print(out);
        }
        out.push_back(']');
        break;
    }
    case type_string:
        out.push_back('"');
        print(out, text);
        out.push_back('"');
        break;
    case type_double: {
        // JSON has no infinity or NaN: an infinity prints as the largest
        // finite number of its sign, NaN as 0. Six significant digits in
        // the general form are what a default stream writes ("%g");
        // to_chars gives the same text as printf would, several times faster.
        if (std::isnan(double_value)) {
            out.push_back('0');
            break;
        }
        const double number = std::isinf(double_value) ? std::copysign(DBL_MAX, double_value) : double_value;
        char text[32];
        const auto result = std::to_chars(text, text + sizeof(text), number, std::chars_format::general, 6);
        out.append(text, static_cast<std::size_t>(result.ptr - text));
        break;
    }
    case type_int: {
        char number[16];
        const auto result = std::to_chars(number, number + sizeof(number), int_value);
        out.append(number, static_cast<std::size_t>(result.ptr - number));
        break;
    }
    case type_bool:
        out.append(int_value != 0 ? "true" : "false");
        break;
    default:
        break;
    }
}

void value::print(std::ostream& out, std::string const& s)
{
    std::string text;
    print(text, s);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

void value::print(std::string& out, std::string const& s)
{
    out.reserve(out.size() + s.size() + 2);
    std::size_t run = 0; // start of the bytes not yet written
    for (std::size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '/' && c != '\\')
            continue;
        const char* escape = nullptr;
        char control[] = "\\u00XX";
        switch (c) {
        case '\b':
            escape = "\\b";
            break;
        case '\t':
            escape = "\\t";
            break;
        case '\n':
            escape = "\\n";
            break;
        case '\f':
            escape = "\\f";
            break;
        case '\r':
            escape = "\\r";
            break;
        case '"':
            escape = "\\\"";
            break;
        case '/':
            escape = "\\/";
            break;
        case '\\':
            escape = "\\\\";
            break;
        default:
            // JSON text holds no raw control character and only well-formed
            // UTF-8: other control bytes become \u escapes, and a byte that
            // begins no well-formed character the replacement character.
            if (c < 0x20) {
                static const char hex[] = "0123456789abcdef";
                control[4] = hex[c >> 4];
                control[5] = hex[c & 0x0F];
                escape = control;
            } else {
                const std::size_t length = utf8Length(s, i);
                if (length == 0) {
                    escape = "\\ufffd";
                } else {
                    i += length - 1;
                    continue;
                }
            }
        }
        out.append(s.data() + run, i - run);
        out.append(escape);
        run = i + 1;
    }
    out.append(s.data() + run, s.size() - run);
}

} // namespace qjson
