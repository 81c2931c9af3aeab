/*
 * Tests the qjson reader, printer and accessors with GoogleTest, mostly as tables of cases walked
 * in a loop under SCOPED_TRACE. The helpers at the top build the inputs and run each text through
 * both read forms. readError compares the message from a string with the one from a stream holding
 * the same text, and nested and nestedMaps generate texts of a chosen depth. Each test builds its
 * own values, so no state is shared between tests. One test runs the reader on a pthread with a
 * fixed stack size.
 */
#include "util/qjson.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Prints through the stream overload, so the tables can compare it with the string-returning
// print().
std::string printed(qjson::value const& v)
{
    std::ostringstream out;
    v.print(out);
    return out.str();
}

// The error of a text, read from the text itself; the stream form must give
// the same error with the same sample.
std::string readError(std::string const& text)
{
    // Both start at the same marker, so a text that reads without throwing compares equal in both
    // forms and the caller gets "(no error)" rather than an empty string.
    std::string fromText = "(no error)";
    std::string fromStream = "(no error)";
    try {
        qjson::value v;
        v.read(text);
    } catch (qjson::json_error const& e) {
        fromText = e.what();
    }
    try {
        std::istringstream in(text);
        qjson::value v;
        v.read(in);
    } catch (qjson::json_error const& e) {
        fromStream = e.what();
    }
    // Non-fatal, so a mismatch is reported and the caller still gets the text form's message to
    // check against its table.
    EXPECT_EQ(fromStream, fromText) << "the stream form differs";
    return fromText;
}

// The printed form of a text read through a stream.
std::string printedFromStream(std::string const& text)
{
    std::istringstream in(text);
    qjson::value v;
    v.read(in);
    return v.print();
}

// Returns a shared pointer so the result can go straight into a map or list entry, as BuiltValues
// does, or be dereferenced for conversions.
std::shared_ptr<qjson::value> number(std::string const& text)
{
    auto v = std::make_shared<qjson::value>();
    v->read(text);
    return v;
}

std::string nested(char open, char close, std::size_t depth)
{
    // For example nested('[', ']', 3) gives "[[[]]]". A depth of 0 gives an empty text.
    return std::string(depth, open) + std::string(depth, close);
}

// For example nestedMaps(2) builds "{\"a\":" twice, then "1", then "}}", giving {"a":{"a":1}}.
// Each level is a map whose only key is "a".
std::string nestedMaps(std::size_t depth)
{
    std::string text;
    for (std::size_t i = 0; i < depth; ++i)
        text += "{\"a\":";
    text += "1";
    text += std::string(depth, '}');
    return text;
}

TEST(QJsonRead, ValidTextsAndTheirPrintedForms)
{
    // type is the type expected after reading; printed is the exact text print() must give back.
    struct Case {
        std::string text;
        std::uint32_t type;
        std::string printed;
    };
    using V = qjson::value;
    // The rows expect a lenient reader. An empty list element or a trailing comma adds a 0. A
    // repeated key keeps its last value. Single quotes work like double quotes. Booleans match in
    // any letter case and ignore trailing letters. "null", an empty text and whitespace read as
    // int 0. Text after the first value is ignored. Map keys print in sorted order.
    const std::vector<Case> cases = {
        {"{}", V::type_map, "{}"},
        {"[]", V::type_list, "[]"},
        {"[ ]", V::type_list, "[0]"},
        {"[1,]", V::type_list, "[1,0]"},
        {"{\"a\":1,\"a\":2}", V::type_map, "{\"a\":2}"},
        {"{'a':'b'}", V::type_map, "{\"a\":\"b\"}"},
        // Only the quote that opened a string ends it.
        {"'x\"y'", V::type_string, "\"x\\\"y\""},
        {"\"x'y\"", V::type_string, "\"x'y\""},
        {"{\"a\":\"it's\",'b':'say \"hi\"'}", V::type_map, "{\"a\":\"it's\",\"b\":\"say \\\"hi\\\"\"}"},
        {"{\"Bob's iPhone\":{}}", V::type_map, "{\"Bob's iPhone\":{}}"},
        {" { \"b\" : [ 1 , 2 ] ,\t\"a\"\n:\r\"s\" } ", V::type_map, "{\"a\":\"s\",\"b\":[1,2]}"},
        {"{\"z\":{},\"y\":[[],{}]}", V::type_map, "{\"y\":[[],{}],\"z\":{}}"},
        {"[\"x\",true,1.5,{\"k\":false}]", V::type_list, "[\"x\",true,1.5,{\"k\":false}]"},
        {"\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\"", V::type_string, "\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\""},
        {"{\"k\":\"v\"} trailing ] text", V::type_map, "{\"k\":\"v\"}"},
        {"TRUE", V::type_bool, "true"},
        {"False", V::type_bool, "false"},
        {"tRuE", V::type_bool, "true"},
        {"trueX", V::type_bool, "true"},
        {"null", V::type_int, "0"},
        {"", V::type_int, "0"},
        {" \t\n ", V::type_int, "0"},
        {"12abc", V::type_int, "12"},
        {"1.5e3", V::type_double, "1500"},
        {"1e", V::type_double, "1"},
        {"007", V::type_int, "7"},
        {"-", V::type_int, "0"},
        {"+-1", V::type_int, "0"},
        {"-17", V::type_int, "-17"},
        {"0.1", V::type_double, "0.1"},
        {"1000000.0", V::type_double, "1e+06"},
        {"2147483647", V::type_int, "2147483647"},
        {"-2147483648", V::type_int, "-2147483648"},
        // Integers beyond the int read as doubles instead of overflowing.
        {"2147483648", V::type_double, "2.14748e+09"},
        {"-2147483649", V::type_double, "-2.14748e+09"},
        {"99999999999999999999999", V::type_double, "1e+23"},
        {"[12345678901234567890123456789,1]", V::type_list, "[1.23457e+28,1]"},
    };
    // Every row is checked four ways: the type, the stream print, the string print, and a fresh
    // read through a stream.
    for (auto const& c : cases) {
        SCOPED_TRACE("text: " + c.text);
        qjson::value v;
        ASSERT_NO_THROW(v.read(c.text));
        EXPECT_EQ(v.type, c.type);
        EXPECT_EQ(printed(v), c.printed);
        EXPECT_EQ(v.print(), c.printed);
        EXPECT_EQ(printedFromStream(c.text), c.printed);
    }
}

TEST(QJsonRead, InvalidTextsAndTheirErrors)
{
    struct Case {
        std::string text;
        std::string error;
    };
    // Messages have the form "<what> at '<sample>'". The sample holds at most ten bytes of the
    // remaining text, as '2345678901' taken from the longer tail shows. Top-level "null" reads as
    // 0, but inside a map it is refused.
    const std::vector<Case> cases = {
        {"{ }", "'\"' not found at '}'"},
        {"{a:1}", "'\"' not found at 'a:1}'"},
        {"{\"a\":1,}", "'\"' not found at '}'"},
        {"{\"a\" 1}", "':' not found at '1}'"},
        {"{\"a\":null}", "'}' not found at 'ull}'"},
        {"{\"a\":1", "'}' not found at ''"},
        {"[1 2]", "']' not found at ']'"},
        {"[1", "']' not found at ''"},
        {"[1;234567890123]", "']' not found at '2345678901'"},
        {"tru", "bare word found at ''"},
        {"fals", "bare word found at ''"},
        {"[trux1234567890123]", "bare word found at '1234567890'"},
        {"\"\\'\"", "unhandled escape at '\"'"},
        {"'\\''", "unhandled escape at '''"},
        {"\"a\tb\"", "string error found at '\tb\"'"},
        {"'x\"", "string error found at ''"},
        {"\"x'", "string error found at ''"},
        {std::string("\"a\0b\"", 5), "string error found at ''"},
        {"\"abc", "string error found at ''"},
        {"'", "string error found at ''"},
        {"\"abc\\", "string ends after \\"},
        {"\"\\\xff\"", "string ends after \\"},
        {"{\"a\\", "string ends after \\"},
        // The sample holds a line feed; the message stays on one line.
        {"\"a\nb\"", "string error found at ' b\"'"},
    };
    // readError also requires the stream form to give the same message.
    for (auto const& c : cases) {
        SCOPED_TRACE("text: " + c.text);
        EXPECT_EQ(readError(c.text), c.error);
    }
}

// \u escapes decode to UTF-8; raw UTF-8 is text. What is not well-formed
// UTF-8 (overlong forms, surrogates, beyond U+10FFFF, cut sequences) is
// refused with the string error, its sample beginning at the first byte
// that makes it ill-formed; a bad \u escape with the escape error, its sample
// behind the bad character.
TEST(QJsonRead, UnicodeInStrings)
{
    // result holds the decoded string or the whole error message, and error tells which of the two
    // it is.
    struct Case {
        std::string text;
        std::string result; // the string read, or the error
        bool error;
    };
    const std::vector<Case> cases = {
        {"\"\\u0041\\u00e9\\u00E9\"", "A\xc3\xa9\xc3\xa9", false},
        {"\"\\u0001\\u001f\\u007f\"", "\x01\x1f\x7f", false},
        {"\"\\u20ac \\uFFFF\"", "\xe2\x82\xac \xef\xbf\xbf", false},
        {"\"\\ud83d\\ude00\"", "\xf0\x9f\x98\x80", false},
        {"\"\\uDBFF\\uDFFF\"", "\xf4\x8f\xbf\xbf", false},
        {"'\\u0027'", "'", false},
        {"\"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80\"", "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80", false},
        {"\"\xed\x9f\xbf\xee\x80\x80\xf4\x8f\xbf\xbf\"", "\xed\x9f\xbf\xee\x80\x80\xf4\x8f\xbf\xbf", false},
        {"\"\\u1", "unhandled escape at ''", true},
        {"\"\\u12x4\"", "unhandled escape at '4\"'", true},
        {"\"\\u0000\"", "unhandled escape at '\"'", true},
        {"\"\\udc00x\"", "unhandled escape at 'x\"'", true},
        {"\"\\ud800\"", "unhandled escape at ''", true},
        {"\"\\ud800x\"", "unhandled escape at '\"'", true},
        {"\"\\ud800\\n\"", "unhandled escape at '\"'", true},
        {"\"\\ud800\\ud800\"", "unhandled escape at '\"'", true},
        {"\"\\ud800\\u00", "unhandled escape at ''", true},
        {"\"a\x80" "b\"", "string error found at '\x80" "b\"'", true},
        {"\"\xc0\xafx\"", "string error found at '\xc0\xafx\"'", true},
        {"\"\xc1\xbf\"", "string error found at '\xc1\xbf\"'", true},
        {"\"\xe0\x80\xaf\"", "string error found at '\x80\xaf\"'", true},
        {"\"\xed\xa0\x80\"", "string error found at '\xa0\x80\"'", true},
        {"\"\xf0\x8f\xbf\xbf\"", "string error found at '\x8f\xbf\xbf\"'", true},
        {"\"\xf4\x90\x80\x80\"", "string error found at '\x90\x80\x80\"'", true},
        {"\"\xf5\x80\x80\x80\"", "string error found at '\xf5\x80\x80\x80\"'", true},
        {"\"\xff\"", "string error found at '\xff\"'", true},
        {"\"\xc3\"", "string error found at '\"'", true},
        {"\"\xe2\x82x\"", "string error found at 'x\"'", true},
        {"\"\xe2\x82", "string error found at ''", true},
        {"{\"caf\xc3\":1}", "string error found at '\":1}'", true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE("text: " + c.text);
        // Error rows go through readError so both read forms are compared. Success rows must also
        // come back as type_string.
        if (c.error) {
            EXPECT_EQ(readError(c.text), c.result);
            continue;
        }
        qjson::value v;
        ASSERT_NO_THROW(v.read(c.text));
        ASSERT_EQ(v.type, qjson::value::type_string);
        EXPECT_EQ(v.string(), c.result);
    }
}

TEST(QJsonRead, StreamFormStopsAfterTheFirstValue)
{
    // Three values separated by whitespace; the last is a bare word with a trailing letter.
    std::istringstream in("[1]  \n [2] trueX");
    qjson::value v;
    v.read(in);
    EXPECT_EQ(printed(v), "[1]");
    // peek() shows '[' here, so the first read has consumed the whitespace after "[1]" but nothing
    // of the next value.
    EXPECT_EQ(in.peek(), '[');
    v.read(in);
    EXPECT_EQ(printed(v), "[2]");
    v.read(in);
    EXPECT_EQ(v.type, qjson::value::type_bool);
    // Only "true" is consumed, and the 'X' stays in the stream, matching the string form where
    // "trueX" reads as true.
    EXPECT_EQ(in.get(), 'X');
}

TEST(QJsonRead, ReadingAgainReplacesTheDatum)
{
    qjson::value v;
    // The second read replaces the whole map, so "a" and "b" are gone afterwards.
    v.read("{\"a\":1,\"b\":[1,2]}");
    v.read("{\"c\":3}");
    EXPECT_EQ(printed(v), "{\"c\":3}");
    v.read("[1,2]");
    v.read("[3]");
    EXPECT_EQ(printed(v), "[3]");
}

TEST(QJsonRead, FailedReadKeepsWhatWasStored)
{
    qjson::value map;
    // The read throws at the missing ':' after "c". The entries parsed before that point, "a" and
    // "b", remain in the value.
    EXPECT_THROW(map.read("{\"a\":1,\"b\":\"x\",\"c\" 3}"), qjson::json_error);
    EXPECT_EQ(map.type, qjson::value::type_map);
    EXPECT_EQ(printed(map), "{\"a\":1,\"b\":\"x\"}");

    qjson::value list;
    // The list likewise keeps the two elements read before the ';'.
    EXPECT_THROW(list.read("[1,\"y\";2]"), qjson::json_error);
    EXPECT_EQ(printed(list), "[1,\"y\"]");
}

// Deep texts are refused instead of exhausting the reader's stack.
TEST(QJsonRead, NestingIsBounded)
{
    // Lists and maps count toward the same limit of 512 levels.
    const std::string deepError = "nesting deeper than 512 levels at '";
    struct Case {
        std::string text;
        std::string error; // empty: accepted and printed back unchanged
    };
    // Exactly 512 levels pass, including a list around 511 maps. One level more is refused, with a
    // sample taken just after the 513th opening. A million '{' fail earlier, because the first '{'
    // finds another '{' where a key's quote must be.
    const std::vector<Case> cases = {
        {nested('[', ']', 512), ""},
        {nestedMaps(512), ""},
        {"[" + nestedMaps(511) + "]", ""},
        {nested('[', ']', 513), deepError + "]]]]]]]]]]'"},
        {nestedMaps(513), deepError + "\"a\":1}}}}}'"},
        {"{\"a\":" + nested('[', ']', 512) + "}", deepError + "]]]]]]]]]]'"},
        {std::string(100000, '['), deepError + "[[[[[[[[[['"},
        {std::string(1000000, '{'), "'\"' not found at '{{{{{{{{{{'"},
    };
    for (auto const& c : cases) {
        // Only the size and the first 12 bytes go into the trace, since some texts are a million
        // bytes long.
        SCOPED_TRACE("text of " + std::to_string(c.text.size()) + " bytes: " + c.text.substr(0, 12));
        if (c.error.empty()) {
            qjson::value v;
            ASSERT_NO_THROW(v.read(c.text));
            // Accepted texts are already in printed form, so the printout must reproduce them byte
            // for byte.
            EXPECT_EQ(printed(v), c.text);
        } else {
            EXPECT_EQ(readError(c.text), c.error);
        }
    }
}

// Secondary threads on the target system get 512 KB of stack by default:
// the deepest accepted text must fit there, reading, printing and freeing.
TEST(QJsonRead, DeepestTextFitsASmallThreadStack)
{
    // The thread reports through these fields, because an exception leaving the start routine
    // would not reach the test thread.
    struct Job {
        std::string text;
        std::string printed;
        bool threw = false;
    };
    Job job;
    // Inserting at offset 256 puts the 256 map levels right after the 256 opening brackets. That
    // gives 512 levels in all, the deepest text accepted.
    job.text = nested('[', ']', 256);
    job.text.insert(256, nestedMaps(256));

    // A lambda without captures converts to the void* (*)(void*) that pthread_create requires.
    auto run = [](void* arg) -> void* {
        Job* j = static_cast<Job*>(arg);
        try {
            qjson::value v;
            v.read(j->text);
            j->printed = printed(v);
        } catch (qjson::json_error const&) {
            j->threw = true;
        }
        return nullptr;
    };
    std::size_t stackSize = 512 * 1024;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    stackSize *= 4; // the sanitizers' red zones and shadow calls make every frame several times larger
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    stackSize *= 4;
#endif
#endif
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    // pthread_attr_setstacksize fails for sizes below the platform minimum, hence the assertion.
    ASSERT_EQ(pthread_attr_setstacksize(&attr, stackSize), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, run, &job), 0);
    // Joining before job is inspected makes the thread's writes to it visible here.
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attr);
    EXPECT_FALSE(job.threw);
    // v is destroyed at the end of the try block, so reading, printing and freeing have all run on
    // the small stack by now.
    EXPECT_EQ(job.printed, job.text);
}

TEST(QJsonRead, NumbersOutOfRangeHaveADefinedValue)
{
    struct Case {
        std::string text;
        double expected;
    };
    // Integers past the int range read as doubles. 400 nines and 1e999 overflow to HUGE_VAL, and
    // 1e-999 underflows to 0.
    const std::vector<Case> cases = {
        {"4294967296", 4294967296.0},
        {"-9223372036854775809", -9223372036854775809.0},
        {std::string(400, '9'), HUGE_VAL},
        {"-" + std::string(400, '9'), -HUGE_VAL},
        {"1e999", HUGE_VAL},
        {"1e-999", 0.0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE("text: " + c.text.substr(0, 30));
        auto v = number(c.text);
        ASSERT_EQ(v->type, qjson::value::type_double);
        // Exact equality with the compiler's own conversion of the same literal, infinities
        // included.
        EXPECT_EQ(static_cast<double>(*v), c.expected);
        // Converting to int throws for any double, not just large ones, as the TypeErrors table
        // also expects.
        EXPECT_THROW(static_cast<void>(static_cast<int>(*v)), qjson::json_error);
    }
}

// JSON has no infinity or NaN: whatever the double, the printed text is a
// number that reads back.
TEST(QJsonPrint, DoublesPrintAsJSONNumbers)
{
    struct Case {
        double number;
        std::string printed;
    };
    // Infinities print as the largest finite magnitude and NaN of either sign prints as 0, so
    // every printed form reads back as a finite number.
    const std::vector<Case> cases = {
        {HUGE_VAL, "1.79769e+308"},
        {-HUGE_VAL, "-1.79769e+308"},
        {std::nan(""), "0"},
        {-std::nan(""), "0"},
        {1e308, "1e+308"},
        {-0.5, "-0.5"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.printed);
        qjson::value v;
        v.type = qjson::value::type_double;
        v.double_value = c.number;
        EXPECT_EQ(printed(v), c.printed);
        qjson::value back;
        // The printed number is read back inside a list and fetched as element 0.
        back.read("[" + printed(v) + "]");
        EXPECT_TRUE(std::isfinite(static_cast<double>(*back.list().at(0))));
    }
    qjson::value read;
    // Infinities made by reading print the same way when nested in maps and lists.
    read.read("{\"a\":1e999,\"b\":[-1e999]}");
    EXPECT_EQ(printed(read), "{\"a\":1.79769e+308,\"b\":[-1.79769e+308]}");
}

// Doubles print as printf's "%g" (what a default stream writes): six
// significant digits, rounded half to even on the exact binary value, the
// exponent form below 1e-4 and from 1e6 on, no trailing zeros.
TEST(QJsonPrint, DoublesPrintInPrintfsGeneralForm)
{
    struct Case {
        double number;
        const char* printed;
    };
    // Several rows sit on rounding boundaries: where rounding moves a number across 1e-4 or 1e6,
    // and exact ties at six digits.
    const Case cases[] = {
        {0.0, "0"},
        {-0.0, "-0"},
        {100, "100"},
        {0.1 + 0.2, "0.3"},
        {1e-5, "1e-05"},
        {5e-5, "5e-05"},
        {0.0001, "0.0001"},
        {9.99999e-5, "9.99999e-05"},
        {9.999995e-5, "0.0001"}, // rounds up into the fixed form
        {9.9999949e-5, "9.99999e-05"},
        {0.000123456789, "0.000123457"},
        {999999.4, "999999"},
        {999999.5, "1e+06"}, // rounds up into the exponent form
        {123456.5, "123456"}, // a tie: to even
        {123457.5, "123458"},
        {1234567, "1.23457e+06"},
        {1e15, "1e+15"},
        {-1e-300, "-1e-300"},
        {DBL_MIN, "2.22507e-308"},
        {DBL_TRUE_MIN, "4.94066e-324"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.printed);
        qjson::value v;
        v.type = qjson::value::type_double;
        v.double_value = c.number;
        EXPECT_EQ(v.print(), c.printed);
    }

    // Against printf itself: any bit pattern, and numbers with few decimals.
    std::mt19937_64 random(20261214);
    int differences = 0;
    // Stops after ten differences to keep the failure log short.
    for (int i = 0; i < 300000 && differences < 10; ++i) {
        double number;
        // Three kinds of number in turn. First, random bit patterns, skipping infinities and NaN
        // because they print differently from "%g". Second, decimals with three places in [-1e6,
        // 1e6). Third, integers below 1e7 scaled by 2 to the power -60 up to 59.
        if (i % 3 == 0) {
            std::uint64_t bits = random();
            std::memcpy(&number, &bits, sizeof(number));
            if (!std::isfinite(number))
                continue;
        } else if (i % 3 == 1) {
            number = double(std::int64_t(random() % 2000000000) - 1000000000) / 1000.0;
        } else {
            number = std::ldexp(double(random() % 10000000), int(random() % 120) - 60);
        }
        char expected[64];
        std::snprintf(expected, sizeof(expected), "%g", number);
        qjson::value v;
        v.type = qjson::value::type_double;
        v.double_value = number;
        if (v.print() != expected) {
            ++differences;
            // std::hexfloat shows the exact bits of the number that printed differently.
            ADD_FAILURE() << "%g of " << std::hexfloat << number << " is " << expected << ", printed " << v.print();
        }
    }
}

// Large inputs take time in proportion to their size.
TEST(QJsonRead, LongInputsReadInOnePass)
{
    // 200000 quoted decimal strings, so the printout must equal the input exactly.
    std::string list = "[";
    for (int i = 0; i < 200000; ++i)
        list += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
    list += "]";
    qjson::value v;
    v.read(list);
    ASSERT_EQ(v.list().size(), 200000u);
    EXPECT_EQ(printed(v), list);

    std::string map = "{";
    for (int i = 0; i < 100000; ++i)
        map += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    map += "}";
    v.read(map);
    ASSERT_EQ(v.map().size(), 100000u);
    // Keys run "k0" to "k99999", each mapped to its own index.
    EXPECT_EQ(static_cast<int>(*v.map().at("k99999")), 99999);

    const std::string longText(4 * 1024 * 1024, 'x');
    v.read("\"" + longText + "\"");
    EXPECT_EQ(v.string(), longText);

    // A million-digit fraction still reads as the nearest double.
    v.read("1." + std::string(1000000, '5'));
    EXPECT_DOUBLE_EQ(static_cast<double>(v), 1.5555555555555556);
    // A million-digit integer is far past the int range, so only its type is checked.
    v.read(std::string(1000000, '7'));
    EXPECT_EQ(v.type, qjson::value::type_double);
    // A million '-' read as int 0, like the single "-" row in the valid table.
    v.read(std::string(1000000, '-'));
    EXPECT_EQ(static_cast<int>(v), 0);
}

TEST(QJsonAccess, TypeErrors)
{
    using V = qjson::value;
    // Builds a value of each type through the public setters. Numbers are made only through
    // read(), and unknown types are made by writing type directly.
    auto make = [](std::uint32_t type) {
        V v;
        if (type == V::type_double)
            v.read("2.5");
        else if (type == V::type_int)
            v.read("7");
        else if (type == V::type_bool)
            v.set_bool(true);
        else if (type == V::type_string)
            v.set_string("s");
        else if (type == V::type_map)
            v.set_map();
        else if (type == V::type_list)
            v.set_list();
        else
            v.type = type;
        return v;
    };
    // An empty string means the call succeeded, which matches the "" entries in the table.
    auto errorOf = [](auto&& call) -> std::string {
        try {
            call();
        } catch (qjson::json_error const& e) {
            return e.what();
        }
        return "";
    };
    struct Case {
        std::uint32_t type;
        // Expected message of each accessor, in the order the calls below make them.
        std::string map, list, str, strRef, toInt, toDouble; // expected errors, "" for success
    };
    // Doubles and ints are both reported as "number". Bools convert to int but not to double, and
    // ints convert to double. The unknown type 99 is reported as "none".
    const std::vector<Case> cases = {
        {V::type_none, "map() not defined for type none", "list() not defined for type none",
         "str() not defined for type none", "string &() not defined for type none",
         "int &() not defined for type none", "double &() not defined for type none"},
        {V::type_map, "", "list() not defined for type map", "str() not defined for type map",
         "string &() not defined for type map", "int &() not defined for type map",
         "double &() not defined for type map"},
        {V::type_list, "map() not defined for type list", "", "str() not defined for type list",
         "string &() not defined for type list", "int &() not defined for type list",
         "double &() not defined for type list"},
        {V::type_string, "map() not defined for type string", "list() not defined for type string", "",
         "", "int &() not defined for type string", "double &() not defined for type string"},
        {V::type_double, "map() not defined for type number", "list() not defined for type number",
         "str() not defined for type number", "string &() not defined for type number",
         "int &() not defined for type number", ""},
        {V::type_int, "map() not defined for type number", "list() not defined for type number",
         "str() not defined for type number", "string &() not defined for type number", "", ""},
        {V::type_bool, "map() not defined for type bool", "list() not defined for type bool",
         "str() not defined for type bool", "string &() not defined for type bool", "",
         "double &() not defined for type bool"},
        {99, "map() not defined for type none", "list() not defined for type none",
         "str() not defined for type none", "string &() not defined for type none",
         "int &() not defined for type none", "double &() not defined for type none"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type));
        V v = make(c.type);
        V const& cv = v;
        // Const and non-const accessors must give the same messages.
        EXPECT_EQ(errorOf([&] { v.map(); }), c.map);
        EXPECT_EQ(errorOf([&] { cv.map(); }), c.map);
        EXPECT_EQ(errorOf([&] { v.list(); }), c.list);
        EXPECT_EQ(errorOf([&] { cv.list(); }), c.list);
        EXPECT_EQ(errorOf([&] { v.string(); }), c.str);
        EXPECT_EQ(errorOf([&] { cv.string(); }), c.str);
        // The string reference conversion is taken from the non-const value; the int and double
        // conversions go through the const one.
        EXPECT_EQ(errorOf([&] { static_cast<void>(static_cast<std::string&>(v)); }), c.strRef);
        EXPECT_EQ(errorOf([&] { static_cast<void>(static_cast<int>(cv)); }), c.toInt);
        EXPECT_EQ(errorOf([&] { static_cast<void>(static_cast<double>(cv)); }), c.toDouble);
    }
}

TEST(QJsonAccess, ConversionsGiveTheDatum)
{
    qjson::value v;
    v.read("{\"i\":-5,\"d\":2.5,\"t\":true,\"f\":false,\"s\":'txt',\"l\":[1]}");
    auto& m = v.map();
    EXPECT_EQ(static_cast<int>(*m.at("i")), -5);
    EXPECT_EQ(static_cast<double>(*m.at("i")), -5.0);
    EXPECT_EQ(static_cast<double>(*m.at("d")), 2.5);
    // Booleans convert to int as 1 and 0.
    EXPECT_EQ(static_cast<int>(*m.at("t")), 1);
    EXPECT_EQ(static_cast<int>(*m.at("f")), 0);
    EXPECT_EQ(m.at("s")->string(), "txt");
    EXPECT_EQ(static_cast<std::string&>(*m.at("s")), "txt");
    EXPECT_EQ(m.at("l")->list().size(), 1u);
}

TEST(QJsonError, MessageIsOneLine)
{
    // Each line feed in the message becomes a space.
    qjson::json_error e("first\nsecond\n");
    EXPECT_STREQ(e.what(), "first second ");
    // Binding to the std::runtime_error base checks the derivation, and what() through it gives
    // the same one-line text.
    const std::runtime_error& base = e;
    EXPECT_STREQ(base.what(), "first second ");
}

TEST(QJsonPrint, BuiltValues)
{
    using V = qjson::value;
    V root;
    root.set_map();
    root.map()["b"] = number("1");
    auto list = std::make_shared<V>();
    list->set_list();
    // set_bool and set_string return something a value can be built from, so a child is made in
    // one expression.
    list->list().push_back(std::make_shared<V>(V().set_bool(true)));
    list->list().push_back(std::make_shared<V>(V().set_string("x")));
    root.map()["a"] = list;
    EXPECT_EQ(printed(root), "{\"a\":[true,\"x\"],\"b\":1}");

    // A child of type none and a null pointer both print as nothing after the colon.
    root.map()["c"] = std::make_shared<V>();    // a value of no type
    root.map()["d"] = nullptr;                  // no value at all
    EXPECT_EQ(printed(root), "{\"a\":[true,\"x\"],\"b\":1,\"c\":,\"d\":}");

    // A bool prints true for any nonzero int_value. An unknown type prints nothing.
    V b;
    b.type = V::type_bool;
    b.int_value = 5;
    EXPECT_EQ(printed(b), "true");
    b.type = 42;
    EXPECT_EQ(printed(b), "");
}

TEST(QJsonPrint, Escapes)
{
    struct Case {
        std::string text;
        std::string escaped;
    };
    const std::vector<Case> cases = {
        {"a/b", "a\\/b"},
        {"\"\\", "\\\"\\\\"},
        {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
        {"it's", "it's"},
        // No raw control byte and nothing but well-formed UTF-8 in JSON text.
        {std::string("\x01\x1f\x7f", 3), "\\u0001\\u001f\x7f"},
        {std::string("a\0b", 3), "a\\u0000b"},
        {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
        {"a\x80" "b\xff", "a\\ufffd" "b\\ufffd"},
        {"\xc3", "\\ufffd"},
        {"\xe2\x82x", "\\ufffd\\ufffdx"},
        {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},
        {"\xc0\xaf", "\\ufffd\\ufffd"},
        {"", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE("text: " + c.text);
        std::ostringstream raw;
        // The static print writes the escaped characters without quotes; printing a string value
        // adds the quotes.
        qjson::value::print(raw, c.text);
        EXPECT_EQ(raw.str(), c.escaped);

        qjson::value s;
        s.set_string(c.text);
        EXPECT_EQ(printed(s), "\"" + c.escaped + "\"");
    }
    // Keys are escaped like strings.
    qjson::value m;
    m.set_map();
    // A key with '/' and '"' must come out escaped just as a string would.
    m.map()["k/\""] = std::make_shared<qjson::value>(qjson::value().set_string("v"));
    EXPECT_EQ(printed(m), "{\"k\\/\\\"\":\"v\"}");
}

TEST(QJsonPrint, PrintedTextReadsBack)
{
    const std::vector<std::string> texts = {
        "{\"dns\":{\"DNS_DOMAINS\":[\"a.example\",\"b\\/c\"],\"DNS_SERVERS\":[\"10.0.0.1\"]}}",
        "[\"\\\"q\\\"\",\"\\\\\",\"\\b\\f\\n\\r\\t\",-1,0.25,true,false,[],{}]",
        "{\"Bob's iPhone\":\"caf\xc3\xa9 \xf0\x9f\x98\x80\",\"c\":\"\\u0001\"}",
    };
    for (auto const& text : texts) {
        SCOPED_TRACE(text);
        qjson::value v;
        v.read(text);
        EXPECT_EQ(printed(v), text);
    }
}

TEST(QJsonValue, ToLower)
{
    // Only ASCII letters are lowered; bytes outside ASCII pass through unchanged.
    EXPECT_EQ(qjson::value::tolower("TrUe-X\xc3\x89"), "true-x\xc3\x89");
}

} // namespace
