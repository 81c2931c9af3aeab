/*
 * Exercises the string helpers through their public members. CString owns a heap text that can be
 * null or empty, and the two compare unequal. CharBuffer holds sized bytes and converts to and
 * from base64. ByteArray<N> is a fixed array cut at N-1 characters. StringBuilder grows its
 * capacity by about half each time. WideString turns UTF-8 into UTF-16 units. Across these types,
 * a length argument of 0 means "the whole text", and a length past the terminator stops at the
 * terminator.
 */
#include "util/nstring.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The text of a CString as a std::string, or "<null>".
std::string show(const CString& s)
{
    // Expected tables write "<null>" when m_text must be null, which keeps null apart from "".
    return s.m_text ? std::string(s.m_text) : std::string("<null>");
}

std::string bytes(const CharBuffer& b)
{
    // This uses m_size rather than strlen, so embedded zero bytes are counted.
    return b.m_data ? std::string(b.m_data, size_t(b.m_size)) : std::string();
}

} // namespace

TEST(CStringTest, NullAndEmptyAreDifferentValues)
{
    CString s("abc");
    s.Set(nullptr, 0);
    EXPECT_EQ(s.m_text, nullptr);

    CString empty;
    empty.Set("", 0);
    ASSERT_NE(empty.m_text, nullptr);
    EXPECT_STREQ(empty.m_text, "");

    // Null and empty are unequal in both directions, while null equals a default CString and a
    // null const char*.
    EXPECT_FALSE(s == empty);
    EXPECT_FALSE(empty == s);
    EXPECT_TRUE(s == CString());
    EXPECT_TRUE(s == static_cast<const char*>(nullptr));
    EXPECT_FALSE(empty == static_cast<const char*>(nullptr));
    EXPECT_TRUE(empty == "");
    EXPECT_TRUE(CString(nullptr) == CString());

    // Copies are independent, moves leave the source null.
    CString a("xyz");
    // Appending to the copy leaves a unchanged, so copying duplicates the text instead of sharing
    // it.
    CString b(a);
    b.Append("!");
    EXPECT_EQ(show(a), "xyz");
    CString c(std::move(b));
    EXPECT_EQ(b.m_text, nullptr);
    EXPECT_EQ(show(c), "xyz!");
    // Self-assignment must keep the text rather than releasing it first.
    c = c;
    EXPECT_EQ(show(c), "xyz!");
}

TEST(CStringTest, SetAppendPrepend)
{
    struct Case {
        const char* start;
        const char* op;
        const char* text;
        int length;
        const char* expected;
    };
    // Appending "" to a null string yields a non-null empty string, while prepending "" to null
    // leaves it null. Set with length 3 on "abcdef" keeps "abc"; with length 5 on "ab" it stops at
    // the terminator.
    const std::vector<Case> cases = {
        {"x", "set", "abcdef", 3, "abc"},
        {"x", "set", "ab", 5, "ab"},
        {"x", "set", "abcdef", 0, "abcdef"},
        {nullptr, "append", "abc", 0, "abc"},
        {"ab", "append", "cdef", 2, "abcd"},
        {"ab", "append", "c", 5, "abc"},
        {"ab", "append", "", 0, "ab"},
        {nullptr, "append", "", 0, ""},
        {"cd", "prepend", "abXX", 2, "abcd"},
        {nullptr, "prepend", "ab", 0, "ab"},
        {"cd", "prepend", "", 0, "cd"},
        {nullptr, "prepend", "", 0, "<null>"},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh string; a null start gives a null CString.
        CString s(c.start);
        std::string op = c.op;
        if (op == "set")
            s.Set(c.text, c.length);
        else if (op == "append")
            s.Append(c.text, c.length);
        else
            s.Prepend(c.text, c.length);
        EXPECT_EQ(show(s), c.expected) << op << " " << c.text << " " << c.length;
    }
}

TEST(CStringTest, SetFromOwnText)
{
    CString s("hello world");
    // Every call in this test passes a pointer into s's own buffer. The expected results hold only
    // if the source is read before s's storage is replaced. Here s.m_text + 6 is "world".
    s.Set(s.m_text + 6, 0);
    EXPECT_EQ(show(s), "world");
    s.Append(s.m_text, 0);
    EXPECT_EQ(show(s), "worldworld");
    // Taking 3 characters of "worldworld" prepends "wor".
    s.Prepend(s.m_text, 3);
    EXPECT_EQ(show(s), "worworldworld");
}

TEST(CStringTest, FormatSizesExactly)
{
    std::string big(10000, 'q');
    CString s("old");
    // Format returns the full formatted length, 10000, and sizes the CString to hold all of it.
    EXPECT_EQ(s.Format("%s", big.c_str()), 10000);
    EXPECT_EQ(show(s), big);

    ByteArray<128> b;
    // ByteArray<128> still returns the would-be length 10000, but it keeps only 127 characters,
    // leaving one byte for the terminator.
    EXPECT_EQ(b.Format("%s", big.c_str()), 10000);
    EXPECT_EQ(std::string(b.Str()), big.substr(0, 127));
    EXPECT_EQ(b.Length(), 127);

    CString t("a");
    // AppendFmt returns only the number of characters it added: "-42-b" is 5.
    EXPECT_EQ(t.AppendFmt("-%d-%s", 42, "b"), 5);
    EXPECT_EQ(show(t), "a-42-b");
    CString n;
    // AppendFmt on a null CString works like Format.
    EXPECT_EQ(n.AppendFmt("%d", 7), 1);
    EXPECT_EQ(show(n), "7");

    // Arguments that point into the string itself.
    CString p("dir");
    // The argument p.m_text aliases the target while it is being rewritten.
    p.Format("%s/%s", p.m_text, "file");
    EXPECT_EQ(show(p), "dir/file");
    p.AppendFmt(" (%s)", p.m_text);
    EXPECT_EQ(show(p), "dir/file (dir/file)");

    EXPECT_EQ(show(CString::FormatStr("%05d|%s", 42, "x")), "00042|x");
    // Formatting to an empty result gives "", not a null string.
    EXPECT_EQ(show(CString::FormatStr("%s", "")), "");
}

TEST(CStringTest, ReplaceText)
{
    struct Case {
        const char* text;
        const char* from;
        const char* to;
        const char* expected;
    };
    // Matches are replaced left to right without overlap, and inserted text is not rescanned. So
    // "aaa" with "aa" to "b" gives "ba", and "a" to "aa" in "banana" ends after one pass.
    const std::vector<Case> cases = {
        {"banana", "a", "aa", "baanaanaa"},
        {"banana", "an", "", "ba"},
        {"banana", "x", "y", "banana"},
        {"aaa", "aa", "b", "ba"},
        {"{KEY}=1&{KEY}", "{KEY}", "value", "value=1&value"},
        {"abc", "abc", "", ""},
        {"", "a", "b", ""},
        {nullptr, "a", "b", "<null>"},
    };
    for (const Case& c : cases) {
        CString s(c.text);
        s.Replace(c.from, c.to);
        EXPECT_EQ(show(s), c.expected) << (c.text ? c.text : "<null>") << " " << c.from << "->" << c.to;
    }
}

TEST(CStringTest, ReplacePositional)
{
    struct Case {
        const char* text;
        int pos;
        int count;
        const char* insert;
        int insertLength;
        const char* expected;
    };
    // Trace for "hello" at position 1, count 3, inserting 2 characters of "ABCDEF": keep "h", drop
    // "ell", insert "AB", keep "o", giving "hABo". A count past the end is clipped, and position 5
    // (equal to the length) appends. A position past the end, or a negative one, changes nothing.
    // An insert length of 0 or -1 means the whole insert text.
    const std::vector<Case> cases = {
        {"hello", 2, 100, "X", 0, "heX"},
        {"hello", 9, 1, "X", 0, "hello"},
        {"hello", 0, 1, "J", 0, "Jello"},
        {"hello", 5, 0, "!", 0, "hello!"},
        {"hello", 1, 3, "ABCDEF", 2, "hABo"},
        {"hello", 1, 3, "AB", 10, "hABo"},
        {"hello", 1, 3, "AB", -1, "hABo"},
        {"hello", 1, 0, "xy", 0, "hxyello"},
        {"hello", -1, 1, "X", 0, "hello"},
    };
    for (const Case& c : cases) {
        CString s(c.text);
        s.Replace(c.pos, c.count, c.insert, c.insertLength);
        EXPECT_EQ(show(s), c.expected) << c.text << " at " << c.pos << " count " << c.count;
    }
}

TEST(CStringTest, FindContainsEndsWith)
{
    CString hello("hello");
    CString null;
    EXPECT_EQ(null.Find("a", 0), -1);
    // Find returns the first match at or after the start index; starting at 3 in "hello" finds the
    // second 'l'.
    EXPECT_EQ(hello.Find("l", 3), 3);
    EXPECT_EQ(hello.Find("l", 0), 2);
    EXPECT_EQ(hello.Find("lo", 0), 3);
    EXPECT_EQ(hello.Find("h", 1), -1);
    EXPECT_EQ(hello.Find("o", 5), -1);
    // A start past the end returns -1 instead of reading beyond the text.
    EXPECT_EQ(hello.Find("o", 100), -1);

    EXPECT_TRUE(hello.Contains("ell"));
    EXPECT_FALSE(hello.Contains("xyz"));
    EXPECT_FALSE(null.Contains("a"));

    struct Case {
        const char* text;
        const char* suffix;
        bool expected;
    };
    // EndsWith is case-sensitive. An empty suffix matches, while a null suffix or a null text does
    // not.
    const std::vector<Case> cases = {
        {"hello", "lo", true},
        {"hello", "hello", true},
        {"hello", "xhello", false},
        {"hello", "Lo", false},
        {"hello", "", true},
        {"hello", nullptr, false},
        {nullptr, "a", false},
    };
    for (const Case& c : cases) {
        CString s(c.text);
        EXPECT_EQ(s.EndsWith(c.suffix), c.expected) << (c.text ? c.text : "<null>") << " / " << (c.suffix ? c.suffix : "<null>");
    }
}

TEST(CStringTest, ResizeReserveChop)
{
    struct Case {
        const char* text;
        const char* op;
        int n;
        const char* expected;
    };
    // Resize to 0 or a negative size makes the string null. Resize past the length leaves the
    // visible text unchanged. Resize on null with 4 gives a non-null empty string. Reserve never
    // shortens the text, and on null it gives "". Chop clamps at the empty string, not null, and
    // leaves a null string null.
    const std::vector<Case> cases = {
        {"abc", "resize", 0, "<null>"},
        {"abc", "resize", 2, "ab"},
        {"abc", "resize", 5, "abc"},
        {"abc", "resize", 3, "abc"},
        {"abc", "resize", -1, "<null>"},
        {nullptr, "resize", 4, ""},
        {nullptr, "resize", 0, "<null>"},
        {nullptr, "reserve", 10, ""},
        {"abc", "reserve", 2, "abc"},
        {"abc", "reserve", 50, "abc"},
        {"", "reserve", 0, ""},
        {"hello", "chop", 2, "hel"},
        {"hello", "chop", 5, ""},
        {"hello", "chop", 9, ""},
        {"hello", "chop", 0, "hello"},
        {nullptr, "chop", 1, "<null>"},
    };
    for (const Case& c : cases) {
        CString s(c.text);
        std::string op = c.op;
        if (op == "resize")
            s.Resize(c.n);
        else if (op == "reserve")
            s.Reserve(c.n);
        else
            s.Chop(c.n);
        EXPECT_EQ(show(s), c.expected) << (c.text ? c.text : "<null>") << " " << op << " " << c.n;
    }

    // The room made by Reserve is usable.
    CString r("ab");
    r.Reserve(20);
    // strcat writes 18 more characters and a terminator, 21 bytes in all. This passes only if
    // Reserve(20) leaves room for 20 characters plus the terminator.
    strcat(r.m_text, "cdefghijklmnopqrst");
    EXPECT_EQ(show(r), "abcdefghijklmnopqrst");
}

TEST(CStringTest, Trims)
{
    struct Case {
        const char* text;
        const char* op;
        const char* expected;
    };
    // Trim and TrimRight strip spaces, tabs, CR and LF from the right. Left trimming is expected
    // to strip only spaces and tabs, which is why "\r\nabc" keeps its leading CR LF under both
    // trim and left.
    const std::vector<Case> cases = {
        {" \t abc \t\r\n", "trim", "abc"},
        {"\r\nabc", "trim", "\r\nabc"},
        {"\r\nabc", "left", "\r\nabc"},
        {"  a b  ", "left", "a b  "},
        {"  a b \n", "right", "  a b"},
        {" \t\r\n", "trim", ""},
        {"", "trim", ""},
        {nullptr, "trim", "<null>"},
    };
    for (const Case& c : cases) {
        CString s(c.text);
        std::string op = c.op;
        if (op == "trim")
            s.Trim();
        else if (op == "left")
            s.TrimLeft();
        else
            s.TrimRight();
        EXPECT_EQ(show(s), c.expected) << op;
    }
}

TEST(CStringTest, BindAndUnbind)
{
    CString s("old");
    // The block comes from malloc, and the pointer Unbind hands back is released with free.
    char* block = static_cast<char*>(malloc(4));
    memcpy(block, "new", 4);
    s.Bind(block);
    EXPECT_EQ(s.m_text, block);
    // Unbind hands the pointer to the caller and leaves the CString null, so nothing is freed
    // twice.
    char* taken = s.Unbind();
    EXPECT_EQ(taken, block);
    EXPECT_EQ(s.m_text, nullptr);
    free(taken);
    s.Bind(nullptr);
    EXPECT_EQ(s.m_text, nullptr);
}

TEST(Base64Test, Encode)
{
    struct Case {
        std::string in;
        const char* expected;
    };
    // Standard base64 with '=' padding: one leftover byte gives "==" and two give "=", as in "a"
    // and "ab".
    const std::vector<Case> cases = {
        {"abc", "YWJj"},
        {"ab", "YWI="},
        {"a", "YQ=="},
        {"", ""},
        {"abcd", "YWJjZA=="},
        {std::string("\xff\xfe\x00\x01", 4), "//4AAQ=="},
        {"Man is", "TWFuIGlz"},
    };
    for (const Case& c : cases) {
        // The explicit size keeps embedded zero bytes that a C string length would drop.
        CharBuffer b(c.in.data(), int(c.in.size()));
        CString encoded = b.toBase64();
        EXPECT_EQ(show(encoded), c.expected) << c.in;
    }
}

TEST(Base64Test, DecodeSizesTheResultToWhatItDecodes)
{
    struct Case {
        const char* in;
        std::string expected;
    };
    // Unpadded input keeps every whole byte its bits cover. "YWI" is 18 bits, giving 2 bytes;
    // "YWJjZ" is 30 bits, giving 3 bytes; a lone "Y" is 6 bits, giving none. Decoding ends at the
    // first '=' or other character outside the alphabet, so "YQ==YWJj" yields only "a".
    const std::vector<Case> cases = {
        {"YWJjZA==", "abcd"},
        {"YWJj", "abc"},
        {"YWI=", "ab"},
        {"YQ==", "a"},
        {"//4AAQ==", std::string("\xff\xfe\x00\x01", 4)},
        // Lengths that are not a multiple of four: every decodable byte kept.
        {"YWJjZA", "abcd"},
        {"YWI", "ab"},
        {"YQ", "a"},
        {"Y", ""},
        {"YWJjZ", "abc"},
        // Padding only, or padding in the middle.
        {"=", ""},
        {"==", ""},
        {"====", ""},
        {"========", ""},
        {"YQ==YWJj", "a"},
        // Decoding stops at the first character outside the alphabet.
        {"YWJj!!!!", "abc"},
        {"YW Jj", "a"},
        {"", ""},
        {nullptr, ""},
    };
    for (const Case& c : cases) {
        CString s(c.in);
        CharBuffer b = s.fromBase64();
        // m_size is checked on its own, so a result allocated larger than the bytes decoded fails
        // even when the leading bytes match.
        EXPECT_EQ(b.m_size, int(c.expected.size())) << (c.in ? c.in : "<null>");
        EXPECT_EQ(bytes(b), c.expected) << (c.in ? c.in : "<null>");
    }
}

TEST(Base64Test, RoundTripEveryLengthAndByte)
{
    // Sizes 0 to 69 cover every remainder modulo 3, and the byte pattern changes with both index
    // and size.
    for (int size = 0; size < 70; ++size) {
        std::string data;
        for (int i = 0; i < size; ++i)
            data.push_back(char((i * 37 + size * 11) & 0xFF));
        CharBuffer b(data.data(), size);
        CString text = b.toBase64();
        // Padded length is 4 times the number of 3-byte groups, rounded up. For example, size 4
        // gives 4 * 2 = 8.
        EXPECT_EQ(text.Length(), 4 * ((size + 2) / 3));
        CharBuffer back = text.fromBase64();
        EXPECT_EQ(bytes(back), data) << size;
    }
}

TEST(CharBufferTest, ConstructionCopyMove)
{
    // A size-only CharBuffer is expected to hold that many zero bytes.
    CharBuffer zero(5);
    ASSERT_EQ(zero.m_size, 5);
    EXPECT_EQ(bytes(zero), std::string(5, '\0'));

    CharBuffer a("xyz", 3);
    CharBuffer b(a);
    b.m_data[0] = 'Q';
    EXPECT_EQ(bytes(a), "xyz");
    EXPECT_EQ(bytes(b), "Qyz");

    CharBuffer c(std::move(b));
    // A moved-from buffer is left with null data and size 0.
    EXPECT_EQ(b.m_data, nullptr);
    EXPECT_EQ(b.m_size, 0);
    EXPECT_EQ(bytes(c), "Qyz");

    a = c;
    EXPECT_EQ(bytes(a), "Qyz");
    a = CharBuffer("1234", 4);
    EXPECT_EQ(bytes(a), "1234");
    a.Clear();
    EXPECT_EQ(a.m_size, 0);
    EXPECT_EQ(CharBuffer().toBase64() == "", true);
}

TEST(ByteArrayTest, CutsAtCapacity)
{
    // ByteArray<32> holds at most 31 characters. After 10, appending 40 'x's keeps 21 of them, and
    // a later append adds nothing.
    ByteArray<32> b("0123456789");
    std::string forty(40, 'x');
    b.Append(forty.c_str(), 0);
    EXPECT_EQ(b.Length(), 31);
    EXPECT_EQ(std::string(b.Str()), "0123456789" + std::string(21, 'x'));
    b.Append("more", 0);
    EXPECT_EQ(b.Length(), 31);
    EXPECT_EQ(b.Capacity(), 31);

    ByteArray<16> c("abc");
    c.Append("defgh", 2);
    EXPECT_STREQ(c.Str(), "abcde");
    // For Append, length -1 adds nothing, unlike Set, where -2 takes the whole text.
    c.Append("zz", -1);
    EXPECT_STREQ(c.Str(), "abcde");
    // AppendFmt returns the full formatted length, 16, though only 10 characters fit after "abcde"
    // in the 15 available.
    EXPECT_EQ(c.AppendFmt("%s", "0123456789ABCDEF"), 16);
    EXPECT_STREQ(*c, "abcde0123456789");

    struct SetCase {
        const char* text;
        int length;
        const char* expected;
    };
    // The cut to capacity applies whatever length is asked: 18 characters from a 20-character text
    // still keep 15 in ByteArray<16>.
    const std::vector<SetCase> sets = {
        {"abcdef", 3, "abc"},
        {"abcdef", 0, "abcdef"},
        {"abcdef", -2, "abcdef"},
        {"0123456789ABCDEFGHIJ", 0, "0123456789ABCDE"},
        {"0123456789ABCDEFGHIJ", 18, "0123456789ABCDE"},
        {"ab", 9, "ab"},
    };
    for (const SetCase& s : sets) {
        ByteArray<16> d("old");
        d.Set(s.text, s.length);
        EXPECT_STREQ(d.Str(), s.expected) << s.text << " " << s.length;
    }

    ByteArray<8> e;
    EXPECT_TRUE(e.Empty());
    // Assigning a std::string cuts it to the 7 characters ByteArray<8> can hold.
    e = std::string("0123456789");
    EXPECT_STREQ(e.Str(), "0123456");
    e = "ab";
    EXPECT_STREQ(e.Str(), "ab");
    e.Clear();
    EXPECT_TRUE(e.Empty());
}

TEST(ByteArrayTest, OnlyTheVariadicConstructorFormats)
{
    // With no extra arguments the text is copied as-is, so "%d" survives. With arguments, the text
    // is formatted.
    ByteArray<32> literal("100%d");
    EXPECT_STREQ(literal.Str(), "100%d");
    ByteArray<32> formatted("%s-%d", "n", 7);
    EXPECT_STREQ(formatted.Str(), "n-7");
    ByteArray<4> cut("%d", 123456);
    EXPECT_STREQ(cut.Str(), "123");

    // Copies carry the text; each copy is its own.
    ByteArray<32> copy(formatted);
    copy.Append("x", 0);
    EXPECT_STREQ(formatted.Str(), "n-7");
    EXPECT_STREQ(copy.Str(), "n-7x");

    // Formatting from its own text.
    ByteArray<32> path("/tmp");
    // Str() points into path's own array while Format rewrites it.
    path.Format("%s/%s", path.Str(), "file");
    EXPECT_STREQ(path.Str(), "/tmp/file");
    path.AppendFmt("|%s", path.Str());
    EXPECT_STREQ(path.Str(), "/tmp/file|/tmp/file");
}

TEST(StringBuilderTest, Growth)
{
    StringBuilder b;
    EXPECT_EQ(b.m_text, nullptr);
    b.Append("0123456789", 0);
    // The first append sizes capacity exactly to the 10 characters needed.
    EXPECT_EQ(b.m_capacity, 10);
    EXPECT_EQ(b.m_length, 10);
    b.Append("a", 0);
    // Growth multiplies by 1.5 and rounds down: 10 becomes 15, and later 15 becomes 22 when
    // AppendFmt pushes the length to 18.
    EXPECT_EQ(b.m_capacity, 15);
    EXPECT_STREQ(b.m_text, "0123456789a");
    b.Append("bcdefghij", 3);
    EXPECT_EQ(b.m_length, 14);
    EXPECT_EQ(b.AppendFmt("%s,%d", "x", 12), 4);
    EXPECT_STREQ(b.m_text, "0123456789abcdx,12");
    EXPECT_EQ(b.m_capacity, 22);

    // A piece taken from the builder's own text while it grows.
    b.Append(b.m_text, 0);
    EXPECT_STREQ(b.m_text, "0123456789abcdx,120123456789abcdx,12");

    // Unbind also resets length and capacity to 0, so the builder starts over empty.
    char* taken = b.Unbind();
    EXPECT_EQ(b.m_text, nullptr);
    EXPECT_EQ(b.m_length, 0);
    EXPECT_EQ(b.m_capacity, 0);
    free(taken);

    StringBuilder r;
    // Reserve(4, true) from nothing gives capacity 4 with a non-null empty text. Reserve(5, false)
    // then grows to 6, which is 4 * 1.5, and Reserve(3, false) never shrinks.
    r.Reserve(4, true);
    EXPECT_EQ(r.m_capacity, 4);
    EXPECT_STREQ(r.m_text, "");
    r.Reserve(5, false);
    EXPECT_EQ(r.m_capacity, 6);
    r.Reserve(3, false);
    EXPECT_EQ(r.m_capacity, 6);
    r.Clear();
    EXPECT_EQ(r.m_text, nullptr);
    EXPECT_EQ(r.m_capacity, 0);
}

TEST(WideStringTest, Utf8ToUtf16)
{
    struct Case {
        const char* in;
        std::vector<unsigned> expected;
    };
    // Characters beyond the basic plane are expected as surrogate pairs. A UTF-8 encoded surrogate
    // is dropped, not copied.
    const std::vector<Case> cases = {
        {"", {}},
        {"Az", {'A', 'z'}},
        {"\xC3\xA9", {0xE9}},
        {"\xE2\x82\xAC!", {0x20AC, '!'}},
        {"\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},
        {"\xF4\x8F\xBF\xBF", {0xDBFF, 0xDFFF}},
        // An encoded surrogate is dropped.
        {"a\xED\xA0\x80z", {'a', 'z'}},
    };
    for (const Case& c : cases) {
        WideString w(c.in);
        std::vector<unsigned> got;
        // The loop stops at the first zero unit, so the result relies on m_data being
        // zero-terminated.
        for (const wchar_t* p = w.m_data; *p; ++p)
            got.push_back(unsigned(*p));
        EXPECT_EQ(got, c.expected) << c.in;
    }
}
