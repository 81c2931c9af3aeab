#include "util/qjson.h"

#include <cctype>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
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

void skipSpace(std::istream& in)
{
    for (;;) {
        int c = in.peek();
        if (c == std::char_traits<char>::eof() || !std::isspace(c))
            return;
        in.get();
    }
}

bool isNumberChar(int c)
{
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

[[noreturn]] void fail(const char* what, std::istream& in)
{
    throw json_error(what + value::read_sample(in) + "'");
}

// The rest of a bare word after its first letter: up to as many characters as
// the rest of true or false has, compared without case. Kept out of the
// recursive reader so that its locals do not weigh on every nesting level.
void readWord(std::istream& in, const char* rest)
{
    const std::size_t length = std::char_traits<char>::length(rest);
    std::string word;
    while (word.size() < length && in.peek() != std::char_traits<char>::eof())
        word.push_back(static_cast<char>(in.get()));
    if (value::tolower(word) != rest)
        fail("bare word found at '", in);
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

// The four hex digits of a \u escape. A bad digit is taken, so that the
// sample of the escape error begins behind it, as after any bad escape.
bool readHexUnit(std::istream& in, unsigned long& unit)
{
    unit = 0;
    for (int i = 0; i < 4; ++i) {
        const int c = in.get();
        if (c == std::char_traits<char>::eof() || !std::isxdigit(c))
            return false;
        unit = unit * 16 + static_cast<unsigned long>(std::isdigit(c) ? c - '0' : std::tolower(c) - 'a' + 10);
    }
    return true;
}

// A \u escape after its 'u': one code unit, or a surrogate pair written as two
// escapes. Lone surrogates and U+0000 are refused: the reader never hands out
// a NUL byte, which the system's C strings would cut at.
void readUnicodeEscape(std::istream& in, std::string& out)
{
    unsigned long unit = 0;
    if (!readHexUnit(in, unit) || unit == 0 || (unit >= 0xDC00 && unit <= 0xDFFF))
        fail("unhandled escape at '", in);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
        unsigned long low = 0;
        if (in.get() != '\\' || in.get() != 'u' || !readHexUnit(in, low) || low < 0xDC00 || low > 0xDFFF)
            fail("unhandled escape at '", in);
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    appendUtf8(out, unit);
}

// One UTF-8 character whose lead byte c (from 0x80 up) is next in the stream.
// The first byte that makes it ill-formed stays in the stream for the sample.
void readUtf8(std::istream& in, int c, std::string& out)
{
    const Utf8Lead lead = utf8Lead(static_cast<unsigned char>(c));
    if (lead.follow == 0)
        fail("string error found at '", in);
    out.push_back(static_cast<char>(in.get()));
    for (int k = 0; k < lead.follow; ++k) {
        const int d = in.peek();
        if (!inUtf8Range(d, lead, k))
            fail("string error found at '", in);
        out.push_back(static_cast<char>(in.get()));
    }
}

[[noreturn]] void failTooDeep(std::istream& in)
{
    const std::string what = "nesting deeper than " + std::to_string(value::max_depth) + " levels at '";
    fail(what.c_str(), in);
}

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
    std::istringstream in(s);
    read(in);
}

void value::read(std::istream& in)
{
    read_value(in, 0);
}

// depth counts the maps and lists that enclose this value.
void value::read_value(std::istream& in, unsigned depth)
{
    skipSpace(in);
    const int c = in.peek();
    if (c == '"' || c == '\'') {
        in.get();
        text = read_string(in, static_cast<char>(c));
        type = type_string;
    } else if (c == '{' || c == '[') {
        in.get();
        if (depth >= max_depth)
            failTooDeep(in);
        if (c == '{')
            read_map(in, depth + 1);
        else
            read_list(in, depth + 1);
    } else if (c != std::char_traits<char>::eof() && std::tolower(c) == 't') {
        in.get();
        readWord(in, "rue");
        type = type_bool;
        int_value = 1;
    } else if (c != std::char_traits<char>::eof() && std::tolower(c) == 'f') {
        in.get();
        readWord(in, "alse");
        type = type_bool;
        int_value = 0;
    } else {
        read_number(in);
    }
    skipSpace(in);
}

void value::read_map(std::istream& in, unsigned depth)
{
    type = type_map;
    members.clear();
    if (in.peek() == '}') {
        in.get();
        return;
    }
    for (;;) {
        skipSpace(in);
        const int q = in.peek();
        if (q != '"' && q != '\'')
            fail("'\"' not found at '", in);
        in.get();
        std::string key = read_string(in, static_cast<char>(q));
        skipSpace(in);
        if (in.peek() != ':')
            fail("':' not found at '", in);
        in.get();
        auto member = std::make_shared<value>();
        member->read_value(in, depth);
        members[std::move(key)] = std::move(member);
        const int c = in.get();
        if (c == '}')
            return;
        if (c != ',')
            fail("'}' not found at '", in);
    }
}

void value::read_list(std::istream& in, unsigned depth)
{
    type = type_list;
    items.clear();
    if (in.peek() == ']') {
        in.get();
        return;
    }
    for (;;) {
        skipSpace(in);
        auto item = std::make_shared<value>();
        item->read_value(in, depth);
        items.push_back(std::move(item));
        const int c = in.get();
        if (c == ']')
            return;
        if (c != ',')
            fail("']' not found at '", in);
    }
}

void value::read_number(std::istream& in)
{
    type = type_int;
    std::string digits;
    for (;;) {
        const int c = in.peek();
        if (!isNumberChar(c))
            break;
        in.get();
        digits.push_back(static_cast<char>(c));
        if (c == '.' || c == 'e' || c == 'E')
            type = type_double;
    }
    // strtol and strtod instead of atoi and atof: same prefix rules, but a
    // defined result for out-of-range numbers. An integer that does not fit
    // the int becomes a double, as a fraction or exponent would.
    const int savedErrno = errno;
    if (type == type_int) {
        errno = 0;
        const long n = std::strtol(digits.c_str(), nullptr, 10);
        if (errno != ERANGE && n >= INT32_MIN && n <= INT32_MAX)
            int_value = static_cast<std::int32_t>(n);
        else
            type = type_double;
    }
    if (type == type_double)
        double_value = std::strtod(digits.c_str(), nullptr);
    errno = savedErrno;
}

std::string value::read_string(std::istream& in, char quote)
{
    std::string out;
    for (;;) {
        const int c = in.peek();
        if (c == std::char_traits<char>::eof() || c < 0x20)
            fail("string error found at '", in);
        if (c >= 0x80) {
            readUtf8(in, c, out);
            continue;
        }
        in.get();
        if (c == quote)
            return out;
        if (c != '\\') {
            out.push_back(static_cast<char>(c));
            continue;
        }
        const int d = in.get();
        if (d == std::char_traits<char>::eof() || d == 0xFF)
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
            readUnicodeEscape(in, out);
            break;
        default:
            fail("unhandled escape at '", in);
        }
    }
}

std::string value::read_sample(std::istream& in)
{
    std::string sample;
    while (sample.size() < 10) {
        const int c = in.peek();
        if (c == std::char_traits<char>::eof() || c == 0)
            break;
        sample.push_back(static_cast<char>(in.get()));
    }
    return sample;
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

void value::print(std::ostream& out) const
{
    switch (type) {
    case type_map: {
        out.put('{');
        bool first = true;
        for (auto const& member : members) {
            if (!first)
                out.put(',');
            first = false;
            out.put('"');
            print(out, member.first);
            out.write("\":", 2);
            // A member left empty by a builder prints like a value of no type.
            if (member.second)
                member.second->print(out);
        }
        out.put('}');
        break;
    }
    case type_list: {
        out.put('[');
        bool first = true;
        for (auto const& item : items) {
            if (!first)
                out.put(',');
            first = false;
            if (item)
                item->print(out);
        }
        out.put(']');
        break;
    }
    case type_string:
        out.put('"');
        print(out, text);
        out.put('"');
        break;
    case type_double:
        // JSON has no infinity or NaN: an infinity prints as the largest
        // finite number of its sign, NaN as 0.
        if (std::isnan(double_value))
            out << 0;
        else if (std::isinf(double_value))
            out << std::copysign(DBL_MAX, double_value);
        else
            out << double_value;
        break;
    case type_int:
        out << int_value;
        break;
    case type_bool:
        out << (int_value != 0 ? "true" : "false");
        break;
    default:
        break;
    }
}

void value::print(std::ostream& out, std::string const& s)
{
    std::size_t run = 0; // start of the bytes not yet written
    for (std::size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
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
            } else if (c >= 0x80) {
                const std::size_t length = utf8Length(s, i);
                if (length == 0) {
                    escape = "\\ufffd";
                } else {
                    i += length - 1;
                    continue;
                }
            } else {
                continue;
            }
        }
        out.write(s.data() + run, static_cast<std::streamsize>(i - run));
        out.write(escape, static_cast<std::streamsize>(std::char_traits<char>::length(escape)));
        run = i + 1;
    }
    out.write(s.data() + run, static_cast<std::streamsize>(s.size() - run));
}

} // namespace qjson
