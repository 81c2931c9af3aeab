/*
 * Tests WebUtil's JSON, XML, HTTP, URL, Base64 and RFC 822 date helpers and the URL parser. Most
 * tests are tables of input and expected output checked in a loop. Each input is copied into an
 * exact-size heap block, so a sanitizer build catches any read past the terminator. In-place
 * decoders run on that copy through decoded(). Results become std::string, with "<null>" for a
 * null pointer, so null and empty results can sit in the same tables.
 */
#include "util/util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// The text in a heap block of exactly its size, so that the sanitizer build
// reports any read past its end.
struct ExactText {
    // The block is size+1 bytes, so the terminator is its last byte and the next byte lies outside
    // it.
    explicit ExactText(const std::string& text) : m_block(static_cast<char*>(malloc(text.size() + 1)))
    {
        memcpy(m_block, text.c_str(), text.size() + 1);
    }
    ~ExactText() { free(m_block); }
    // Copying is deleted because two copies would free the same block twice.
    ExactText(const ExactText&) = delete;
    ExactText& operator=(const ExactText&) = delete;

    char* get() { return m_block; }

    char* m_block;
};

std::string text(const CString& s)
{
    // A null CString maps to "<null>" rather than "", so a null part and an empty part stay
    // distinct in comparisons.
    return s.m_text ? std::string(s.m_text) : std::string("<null>");
}

// The value JsonFindField gives, "<null>" when there is none.
std::string findField(const std::string& json, const char* field)
{
    ExactText exact(json);
    // The sentinel lets the test check that a failed search leaves length unwritten.
    unsigned int length = 12345;
    const char* value = WebUtil::JsonFindField(exact.get(), field, &length);
    if (!value) {
        EXPECT_EQ(12345u, length) << json;
        return "<null>";
    }
    // The value points into the exact copy, so the string is built before that copy is freed on
    // return.
    return std::string(value, length);
}

std::string nextValue(const std::string& input)
{
    ExactText exact(input);
    unsigned int length = 0;
    const char* value = WebUtil::JsonNextValue(exact.get(), &length);
    return value ? std::string(value, length) : std::string("<null>");
}

// Runs an in-place decoder over an exact heap copy and returns the result.
std::string decoded(void (*decoder)(char*), const std::string& input)
{
    ExactText exact(input);
    decoder(exact.get());
    // A decoder that made the text longer would write past the exact block, and the sanitizer
    // would report it.
    return std::string(exact.get());
}

} // namespace

TEST(WebUtilJson, FindFieldOnClientRequests)
{
    struct Case {
        const char* json;
        const char* expected;
    };
    // The value is the next token after the colon, with separators skipped. So a missing value
    // yields the following key, as in "{\"cmd\":,\"x\":1}". Quoted values keep their quotes and
    // escapes.
    const Case cases[] = {
        {"{\"cmd\":3,\"data\":{}}", "3"},
        {"{ \"cmd\" \n :\r\n\t 3 }", "3"},
        {"{\"cmd\":8}", "8"},
        {"{\"cmd\":-1}", "-1"},
        {"{\"cmd\":\"12\"}", "\"12\""},
        {"{'cmd': 5}", "5"},
        {"{\"data\":1}", "<null>"},
        {"", "<null>"},
        // The first occurrence counts, wherever it is.
        {"{\"list\":[\"cmd\",4],\"cmd\":1}", "4"},
        {"{\"data\":{\"cmd\":9},\"cmd\":1}", "9"},
        // An empty value is a value of length 0, left to the caller to refuse.
        {"{\"cmd\":}", ""},
        {"{\"cmd\":,\"x\":1}", "\"x\""},
        {"{\"cmd\":  ", "<null>"},
        {"{\"cmd\"", "<null>"},
        {"{\"cmd\":42", "42"},
        {"{\"cmd\":\"a\\\"b\"}", "\"a\\\"b\""},
        {"{\"cmd\":\"abc", "\"abc"},
        {"{\"cmd\":'7'}", "'7'"},
        {"{\"cmd\":\"x'y\"}", "\"x'y\""},
        // An escape at the very end is no value; nothing past the end is read.
        {"{\"cmd\":\"abc\\", "<null>"},
        {"{\"cmd\":\"ab\\c", "<null>"},
        {"{\"cmd\":\\", "<null>"},
        {"{\"cmd\":3\\", "<null>"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(std::string(c.expected), findField(c.json, "cmd")) << c.json;
}

TEST(WebUtilJson, FindFieldWithOddArguments)
{
    unsigned int length = 7;
    // A null json or a null field name gives null, and length keeps its 7.
    EXPECT_EQ(nullptr, WebUtil::JsonFindField(nullptr, "cmd", &length));
    EXPECT_EQ(nullptr, WebUtil::JsonFindField("{\"cmd\":1}", nullptr, &length));
    EXPECT_EQ(7u, length);

    // A name too long for the key buffer is searched cut at 127 characters
    // of key; the value then starts right after that cut key.
    std::string longName(300, 'n');
    std::string json = "{\"" + longName + "\":1}";
    // With a 300-character name, offset 128 is just past the brace and 127 key characters. The
    // value is the rest of the name, the quote, the colon and 1, ending before '}'.
    EXPECT_EQ(json.substr(128, json.size() - 129), findField(json, longName.c_str()));
    std::string longest(125, 'n');
    // A 125-character name is 127 characters with its two quotes, so it is matched whole and the
    // value is 1.
    EXPECT_EQ("1", findField("{\"" + longest + "\":1}", longest.c_str()));
}

TEST(WebUtilJson, NextValue)
{
    struct Case {
        const char* text;
        const char* expected;
    };
    // Leading spaces, commas, brackets and colons are skipped. A quoted token runs to its
    // unescaped closing quote. A backslash keeps a space inside an unquoted token.
    const Case cases[] = {
        {" , ,  ", "<null>"},
        {"", "<null>"},
        {"  42", "42"},
        {"[1,2]", "1"},
        {"{:true}", "true"},
        {"null\n", "null"},
        {"\"a b\" x", "\"a b\""},
        {"\"\\\\\" x", "\"\\\\\""},
        {"a\\ b c", "a\\ b"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(std::string(c.expected), nextValue(c.text)) << c.text;
    // A null text gives null even with no length pointer.
    EXPECT_EQ(nullptr, WebUtil::JsonNextValue(nullptr, nullptr));
}

TEST(WebUtilJson, EncodeAndDecode)
{
    struct EncodeCase {
        const char* raw;
        const char* expected;
    };
    const EncodeCase encodes[] = {
        {"a/b", "a\\/b"},
        {"\n", "\\n"},
        {"\b\t\f\r", "\\b\\t\\f\\r"},
        {"\"\\", "\\\"\\\\"},
        {"caf\xc3\xa9", "caf\\u00e9"},
        {"\xe2\x82\xac", "\\u20ac"},
        {"\xf0\x9f\x98\x80", "\\u002e"},
        {"\x01", "\\u0001"},
        {"ok\xf0\x9f", "ok"}, // the text ends inside a character
    };
    for (const EncodeCase& c : encodes)
        EXPECT_EQ(std::string(c.expected), text(WebUtil::JsonEncode(ExactText(c.raw).get()))) << c.raw;

    struct DecodeCase {
        const char* raw;
        std::string expected;
    };
    const DecodeCase decodes[] = {
        {"a\\nb", "a\nb"},
        {"\\\"\\/\\\\", "\"/\\"},
        {"\\b\\f\\r\\t", "\b\f\r\t"},
        {"\\q", "q"},
        {"caf\\u00e9", "caf\xe9"},
        {"\\u0041BC", "ABC"}, // the escape has four digits at most
        {"\\u41;x", "A"},
        {"abc\\", "abc"},
        {"x\\u", "x"},
        {"x\\u00", "x"},
        {"x\\u004", "x\x04"},
    };
    for (const DecodeCase& c : decodes)
        EXPECT_EQ(c.expected, decoded(WebUtil::JsonDecode, c.raw)) << c.raw;
}

TEST(WebUtilXml, EncodeAndDecode)
{
    struct EncodeCase {
        const char* raw;
        const char* expected;
    };
    // Non-ASCII code points become &#x with six hex digits. \x01 becomes '.', while tab is kept as
    // an entity. A lone \x81 byte is encoded as its own value.
    const EncodeCase encodes[] = {
        {"a<b&\"", "a&lt;b&amp;&quot;"},
        {"'>", "&apos;&gt;"},
        {"\xc3\xa9", "&#x0000e9;"},
        {"\xe2\x82\xac", "&#x0020ac;"},
        {"\xf0\x9f\x98\x80", "&#x01f600;"},
        {"\x01", "."},
        {"\t", "&#x000009;"},
        {"a\xe2\x82", "a"}, // the text ends inside a character
        {"\x81", "&#x000081;"},
    };
    for (const EncodeCase& c : encodes)
        EXPECT_EQ(std::string(c.expected), text(WebUtil::XmlEncode(ExactText(c.raw).get()))) << c.raw;

    struct DecodeCase {
        const char* raw;
        const char* expected;
    };
    // &#321 gives 0x141; its low byte 0x41 is 'A'. Named entities without ';' and unknown ones
    // stay as written. A numeric entity needs no ';'.
    const DecodeCase decodes[] = {
        {"a&lt;b&gt;&amp;&apos;&quot;", "a<b>&'\""},
        {"&#65;B", "AB"},
        {"&#321x", "Ax"}, // the low 8 bits
        {"&x", "&x"},
        {"&lt", "&lt"},
        {"ab&", "ab&"},
        {"&#", "&#"},
        {"&#12", "\x0c"},
    };
    for (const DecodeCase& c : decodes)
        EXPECT_EQ(std::string(c.expected), decoded(WebUtil::XmlDecode, c.raw)) << c.raw;
}

TEST(WebUtilXml, FindAndParseTags)
{
    int length = -1;
    const char* xml = "<r><a>1</a><b/><c>x</r>";
    const char* value = WebUtil::XmlFindTag(xml, "a", &length);
    ASSERT_NE(nullptr, value);
    EXPECT_EQ("1", std::string(value, size_t(length)));
    value = WebUtil::XmlFindTag(xml, "b", &length);
    // A self-closing tag yields a pointer to the tag itself and length 0. A tag with no closing
    // form yields null.
    EXPECT_EQ(strstr(xml, "<b/>"), value);
    EXPECT_EQ(0, length);
    EXPECT_EQ(nullptr, WebUtil::XmlFindTag(xml, "c", &length)); // no closing form
    EXPECT_EQ(nullptr, WebUtil::XmlFindTag(xml, "d", &length));
    const char* both = "<a/><a>x</a>";
    // The first occurrence wins, whether it is self-closing or paired.
    EXPECT_EQ(both, WebUtil::XmlFindTag(both, "a", &length));
    EXPECT_EQ(0, length);

    char buffer[3];
    const char* end = nullptr;
    const char* hello = "<a>hello</a>";
    // A 3-byte buffer holds two characters and the terminator, so "hello" is cut to "he". end is
    // set to the closing tag.
    EXPECT_TRUE(WebUtil::XmlParseTagValue(hello, "a", buffer, int(sizeof(buffer)), &end));
    EXPECT_STREQ("he", buffer);
    EXPECT_EQ(strstr(hello, "</a>"), end);
    EXPECT_FALSE(WebUtil::XmlParseTagValue(hello, "b", buffer, int(sizeof(buffer)), nullptr));
}

TEST(WebUtilXml, StripTagsAndEntities)
{
    // Each character of a tag becomes a space, so the length is unchanged. An unclosed '<' is left
    // as is.
    EXPECT_EQ("   text    ", decoded(WebUtil::XmlStripTags, "<a>text</a>"));
    EXPECT_EQ("  x<y", decoded(WebUtil::XmlStripTags, "<>x<y"));

    struct Case {
        const char* raw;
        const char* expected;
    };
    // Only an '&' that reaches a ';' becomes one space. A bare "&", "&;" or an unterminated entity
    // stays.
    const Case cases[] = {
        {"a&amp;b", "a b"},
        {"a&#65;b", "a b"},
        {"a & b", "a & b"},
        {"a&;b", "a&;b"},
        {"a&amp", "a&amp"},
        {"a&", "a&"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(std::string(c.expected), decoded(WebUtil::XmlRemoveEntities, c.raw)) << c.raw;
}

TEST(WebUtilHttp, UnquoteAndUrlCodecs)
{
    struct Case {
        const char* raw;
        const char* expected;
    };
    // The quoted text runs up to the closing quote, with \" unescaped. A trailing backslash or a
    // missing closing quote just ends the text. Unquoted input is unchanged.
    const Case unquotes[] = {
        {"\"abc\"def", "abc"},
        {"\"a\\\"b\"", "a\"b"},
        {"\"abc", "abc"},
        {"\"abc\\", "abc"},
        {"\"", ""},
        {"plain \"x\"", "plain \"x\""},
    };
    for (const Case& c : unquotes)
        EXPECT_EQ(std::string(c.expected), decoded(WebUtil::HttpUnquote, c.raw)) << c.raw;

    // '+' is not turned into a space. An escape with fewer than two characters left is kept
    // literally.
    const Case urlDecodes[] = {
        {"a%20b%41", "a bA"},
        {"a+b", "a+b"},
        {"%4g", "@"}, // a non-hexadecimal digit counts as 0
        {"ab%4", "ab%4"},
        {"ab%", "ab%"},
    };
    for (const Case& c : urlDecodes)
        EXPECT_EQ(std::string(c.expected), decoded(WebUtil::UrlDecode, c.raw)) << c.raw;

    // Among these characters, only the space is escaped.
    EXPECT_EQ("a%20b", text(WebUtil::UrlEncode("a b")));
    EXPECT_EQ("a+b/%", text(WebUtil::UrlEncode("a+b/%")));
    EXPECT_EQ("caf\xc3\xa9 \xc2\xa0", text(WebUtil::Latin1ToUtf8("caf\xe9 \xa0")));
}

TEST(WebUtilBase64, Decode)
{
    struct Case {
        const char* input;
        int length;
        std::string expected;
    };
    // A length of 0 means the whole string, and 4 stops after the first group. Whitespace and
    // bytes outside the alphabet are skipped. Each case yields at most 3 bytes, well under the
    // 16-byte buffer.
    const Case cases[] = {
        {"YWJj", 0, "abc"},
        {"YWI=", 0, "ab"},
        {"YQ==", 0, "a"},
        {"YW Jj\n", 0, "abc"},
        {"YWJjZA", 0, "abc"}, // a short last group is ignored
        {"YWJjYWJj", 4, "abc"},
        {"", 0, ""},
        {"\xff\x80YWJj", 0, "abc"},
    };
    for (const Case& c : cases) {
        char output[16];
        int written = WebUtil::DecodeBase64(ExactText(c.input).get(), c.length, output);
        EXPECT_EQ(c.expected, std::string(output, size_t(written))) << c.input;
    }
}

TEST(WebUtilDate, ParseRfc822)
{
    struct Case {
        const char* text;
        long long expected;
    };
    // The offset is subtracted. +0200 gives 7200 seconds earlier, and -0030 adds 1800, so the sign
    // covers the minutes too. Month names match in any case. 4102444800 exceeds the signed 32-bit
    // range. Missing or empty input gives 0.
    const Case cases[] = {
        {"Thu, 01 Jan 1970 00:00:00 +0000", 0},
        {"Tue, 29 Feb 2000 12:00:00 +0000", 951825600},
        {"Tue, 29 Feb 2000 12:00:00 +0200", 951825600 - 7200},
        {"Tue, 29 Feb 2000 12:00:00 -0130", 951825600 + 5400},
        {"Tue, 29 Feb 2000 12:00:00 -0030", 951825600 + 1800},
        {"Tue, 29 feb 2000 12:00:00 +0000", 951825600},
        {"Fri, 01 Jan 2100 00:00:00 +0000", 4102444800LL},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Thu, 01 Jan 1970", 0},
        {"", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, (long long)WebUtil::ParseRfc822DateTime(c.text)) << c.text;
    EXPECT_EQ(0, WebUtil::ParseRfc822DateTime(nullptr));
}

TEST(URLTest, Parts)
{
    struct Case {
        const char* address;
        bool valid;
        const char* protocol;
        const char* user;
        const char* password;
        const char* host;
        int port;
        const char* resource;
    };
    // This matches text()'s rendering of a null part.
    const char* null = "<null>";
    // An absent port is 0 and an absent resource is "/". An '@' after the first '/' belongs to the
    // resource. An empty user stays null. An empty port leaves "host:" as the host. Without "://",
    // the URL is invalid and every part is null.
    const Case cases[] = {
        {"https://user:pw@host.example:8443/path?q=1", true, "https", "user", "pw", "host.example", 8443, "/path?q=1"},
        {"http://host", true, "http", null, null, "host", 0, "/"},
        {"http://user@host/", true, "http", "user", null, "host", 0, "/"},
        {"http://host:80", true, "http", null, null, "host", 80, "/"},
        {"http://a/b@c", true, "http", null, null, "a", 0, "/b@c"},
        {"http://:pw@host/x", true, "http", null, "pw", "host", 0, "/x"},
        {"http://host:/", true, "http", null, null, "host:", 0, "/"},
        {"host/path", false, null, null, null, null, 0, null},
    };
    for (const Case& c : cases) {
        URL url(c.address);
        EXPECT_EQ(c.valid, url.m_valid) << c.address;
        // The address is kept even when the URL is invalid.
        EXPECT_EQ(std::string(c.address), text(url.m_address));
        EXPECT_EQ(std::string(c.protocol), text(url.m_protocol)) << c.address;
        EXPECT_EQ(std::string(c.user), text(url.m_user)) << c.address;
        EXPECT_EQ(std::string(c.password), text(url.m_password)) << c.address;
        EXPECT_EQ(std::string(c.host), text(url.m_host)) << c.address;
        EXPECT_EQ(c.port, url.m_port) << c.address;
        EXPECT_EQ(std::string(c.resource), text(url.m_resource)) << c.address;
    }
    // A null address gives an invalid URL whose m_address is null.
    URL none(nullptr);
    EXPECT_FALSE(none.m_valid);
    EXPECT_TRUE(none.m_address.IsNull());
}
