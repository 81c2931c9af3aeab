#include "util/qjson.h"

#include <cctype>
#include <cerrno>
#include <climits>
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
        text = read_string(in);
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
        std::string key = read_string(in);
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

std::string value::read_string(std::istream& in)
{
    std::string out;
    for (;;) {
        const int c = in.peek();
        if (c == std::char_traits<char>::eof() || c < 0x20 || c >= 0x80)
            fail("string error found at '", in);
        in.get();
        if (c == '"' || c == '\'')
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
        const char* escape = nullptr;
        switch (s[i]) {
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
            continue;
        }
        out.write(s.data() + run, static_cast<std::streamsize>(i - run));
        out.write(escape, 2);
        run = i + 1;
    }
    out.write(s.data() + run, static_cast<std::streamsize>(s.size() - run));
}

} // namespace qjson
