#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace qjson {

// Syntax and type errors of the JSON value type. The message is always one
// line: line feeds are turned into blanks.
class json_error : public std::runtime_error {
public:
    explicit json_error(std::string const& message);
    ~json_error() override;
};

class value {
public:
    enum : std::uint32_t {
        type_none = 0,
        type_map = 1,
        type_list = 2,
        type_string = 3,
        type_double = 4,
        type_int = 5,
        type_bool = 6
    };

    // Maps and lists deeper than this are refused by the reader, so that a
    // hostile text cannot exhaust the stack of the reading thread.
    static constexpr unsigned max_depth = 512;

    std::string text;
    std::vector<std::shared_ptr<value>> items;
    std::map<std::string, std::shared_ptr<value>> members;
    std::int32_t int_value = 0;
    double double_value = 0.0;
    std::uint32_t type = type_none;

    value() = default;
    ~value() = default;
    value(value const&) = default;
    value(value&&) = default;
    value& operator=(value const&) = default;
    value& operator=(value&&) = default;

    // Builders: each sets the type and its datum and returns this value.
    value& set_map();                        // an empty map
    value& set_list();                       // an empty list
    value& set_string(std::string const& s);
    value& set_bool(bool b);

    // Reading. Throws json_error on malformed text; the value may then be
    // partly filled. Anything after the first complete value is ignored.
    void read(std::string const& s);
    void read(std::istream& in);

    // The body of a string whose opening quote (given) was taken; only the
    // same quote ends it.
    static std::string read_string(std::istream& in, char quote = '"');
    static std::string read_sample(std::istream& in);
    static std::string tolower(std::string const& s);

    // Typed access; each throws json_error on a value of another type.
    std::map<std::string, std::shared_ptr<value>>& map();
    std::map<std::string, std::shared_ptr<value>> const& map() const;
    std::vector<std::shared_ptr<value>>& list();
    std::vector<std::shared_ptr<value>> const& list() const;
    std::string& string();
    std::string const& string() const;
    operator std::string&();
    operator int() const;
    operator double() const;

    // Compact printing, without any white space; the string forms append
    // to out (one growing buffer for the whole tree).
    std::string print() const;
    void print(std::string& out) const;
    void print(std::ostream& out) const;
    // The text with the printer's escapes, without quotes.
    static void print(std::string& out, std::string const& s);
    static void print(std::ostream& out, std::string const& s);
};

} // namespace qjson
