/*
 * Checks the text helpers of util: WildMask pattern matching with and without recorded groups,
 * RegEx matching and captured groups, Tokenizer, and the Util split, trim, replace, compare and
 * hash functions. Most tests run a table of literal cases through one object per case and compare
 * the results. Some read the public members m_groupCount, m_groupStarts, m_groupLengths, m_valid
 * and m_text directly. The long-text RegEx test runs its matcher on a thread with a 1 MiB stack,
 * so deep recursion fails there.
 */
#include "util/util.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using Groups = std::vector<std::pair<int, int>>;

// Pairs the mask's parallel start and length arrays, up to m_groupCount, so that a whole group
// list can be compared in one EXPECT_EQ.
Groups groupsOf(const WildMask& mask)
{
    Groups groups;
    for (int i = 0; i < mask.m_groupCount; ++i)
        groups.emplace_back(mask.m_groupStarts[size_t(i)], mask.m_groupLengths[size_t(i)]);
    return groups;
}

// A part with a null m_text becomes "<null>", so a null part shows up in a failure message instead
// of being passed to std::string.
std::vector<std::string> strings(const std::vector<CString>& parts)
{
    std::vector<std::string> out;
    for (const CString& part : parts)
        out.push_back(part.m_text ? part.m_text : "<null>");
    return out;
}

// Runs body on a thread with a small stack, so that a matcher whose recursion
// grows with the text fails here rather than only on very long texts.
template <typename Body>
void runOnSmallStack(Body body)
{
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 1024 * 1024);
    pthread_t thread;
    // A lambda with no captures converts to the plain function pointer that pthread_create takes.
    // The body is reached through the void pointer to the caller's copy.
    auto entry = [](void* arg) -> void* {
        (*static_cast<Body*>(arg))();
        return nullptr;
    };
    ASSERT_EQ(0, pthread_create(&thread, &attributes, entry, &body));
    // Joining before returning keeps &body valid for the whole run. It also means the caller's
    // captured results are set once this function returns.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}

} // namespace

// Each mask is tried twice, with groups off and on. Recording groups must never change whether a
// text matches, and with it off m_groupCount stays 0. The cases show that '*' takes any run,
// including an empty one, and '?' takes exactly one character. '#' takes one digit, case is
// ignored both ways, and the whole text must be consumed.
TEST(WildMask, Matches)
{
    struct Case {
        const char* mask;
        const char* text;
        bool expected;
    };
    const Case cases[] = {
        {"abc*", "ABC", true},
        {"abc*", "abc", true},
        {"abc*", "abcdef", true},
        {"ABC", "abc", true},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"x#", "x7", true},
        {"x#", "xa", false},
        {"x#", "x#", true}, // a '#' facing a '#' is a literal
        {"*.log", "app.log", true},
        {"*.log", "app.log.1", false},
        {"*.LOG", "app.log", true},
        {"*", "", true},
        {"**", "abc", true},
        {"", "", true},
        {"", "a", false},
        {"?", "", false},
        {"abc", "abcd", false}, // a prefix is not enough
        {"abcd", "abc", false},
        {"a*b*c", "aXbYc", true},
        {"a*b*c", "aXbY", false},
        {"*a", "bbba", true},
        {"*x*", "abc", false},
        {"*ab", "aab", true},
        {"*?x?y", "axbxcy", true},
        {"*#", "abc", false},
        {"*#", "abc9", true},
        {"name-####-##-##.log", "name-2024-03-07.log", true},
        {"name-####-##-##.log", "name-2024-3-07.log", false},
        {"name-####-##-##.log", "name-2024-03-07.log.1", false},
        {"name-####-##-##.log", "name-2024-03-07", false},
        {"name-####-##-##.log", "name-20a4-03-07.log", false},
    };
    for (const Case& c : cases) {
        // The second argument turns group recording off.
        WildMask plain(c.mask, false);
        EXPECT_EQ(c.expected, plain.Match(c.text)) << c.mask << " / " << c.text;
        EXPECT_EQ(0, plain.m_groupCount);
        WildMask grouped(c.mask, true);
        EXPECT_EQ(c.expected, grouped.Match(c.text)) << c.mask << " / " << c.text << " (groups)";
    }
}

// Each run of the same wildcard is one group of (start, length), with offsets into the text. For
// example, "name-" is 5 bytes, so "####" gives {5, 4}, and the two "##" runs after each '-' give
// {10, 2} and {13, 2}. An empty star still records its position, as in "a*b*" on "ab": {1, 0} and
// {2, 0}.
TEST(WildMask, RecordedGroups)
{
    struct Case {
        const char* mask;
        const char* text;
        Groups expected;
    };
    // In "*?x?y" on "axbxcy", the try with an empty star fails at 'y'. The star then takes "ax"
    // {0, 2}, the '?' groups land on 'b' {2, 1} and 'c' {4, 1}. In "*-##.log", the star cannot
    // stop at "a" because "1-" are not two digits, so it takes "a-1" {0, 3}.
    const Case cases[] = {
        {"name-####-##-##.log", "name-2024-03-07.log", {{5, 4}, {10, 2}, {13, 2}}},
        {"NAME-####-##-##.LOG", "name-2024-03-07.log", {{5, 4}, {10, 2}, {13, 2}}},
        {"a*", "abcd", {{1, 3}}},
        {"*", "", {{0, 0}}},
        {"*.log", "app.log", {{0, 3}}},
        {"a*b", "axxb", {{1, 2}}},
        {"*ab", "aab", {{0, 1}}},
        {"a*b*", "ab", {{1, 0}, {2, 0}}},
        {"x#", "x#", {{1, 1}}},
        {"a??b#", "axyb5", {{1, 2}, {4, 1}}},
        // Groups of a failed try after the '*' are forgotten; the star's
        // span ends where the next group begins.
        {"*?x?y", "axbxcy", {{0, 2}, {2, 1}, {4, 1}}},
        {"*-##.log", "a-1-22.log", {{0, 3}, {4, 2}}},
    };
    for (const Case& c : cases) {
        WildMask mask(c.mask, true);
        ASSERT_TRUE(mask.Match(c.text)) << c.mask << " / " << c.text;
        EXPECT_EQ(c.expected, groupsOf(mask)) << c.mask << " / " << c.text;
    }
}

// Group starts index into the matched name, so atoi reads each number and stops at the next '-' or
// '.'. That turns "05" into 5.
TEST(WildMask, LogRotationReadsTheDate)
{
    WildMask mask("pellorix-####-##-##.log", true);
    ASSERT_TRUE(mask.Match("pellorix-2026-12-05.log"));
    ASSERT_EQ(3, mask.m_groupCount);
    const char* name = "pellorix-2026-12-05.log";
    EXPECT_EQ(2026, atoi(name + mask.m_groupStarts[0]));
    EXPECT_EQ(12, atoi(name + mask.m_groupStarts[1]));
    EXPECT_EQ(5, atoi(name + mask.m_groupStarts[2]));

    // Each match starts afresh.
    EXPECT_FALSE(mask.Match("other.log"));
    // The counts and offsets here come only from this match. "pellorix-" is 9 bytes, so the year
    // starts at 9, not at an offset left over from the earlier match.
    ASSERT_TRUE(mask.Match("pellorix-2027-01-02.log"));
    EXPECT_EQ(3, mask.m_groupCount);
    EXPECT_EQ((Groups{{9, 4}, {14, 2}, {17, 2}}), groupsOf(mask));
}

// A null text is matched as if empty, so "*" accepts it. A null mask acts like an empty one and
// accepts only the empty text.
TEST(WildMask, NullTextAndPattern)
{
    WildMask mask("*", true);
    EXPECT_TRUE(mask.Match(nullptr));
    WildMask none(nullptr, false);
    EXPECT_TRUE(none.Match(""));
    EXPECT_FALSE(none.Match("a"));
}

// On a mask that has not matched yet, each ExpandArray call adds one group with start and length
// 0.
TEST(WildMask, ExpandArrayAddsZeroedGroup)
{
    WildMask mask("x", true);
    mask.ExpandArray();
    mask.ExpandArray();
    EXPECT_EQ(2, mask.m_groupCount);
    EXPECT_EQ((Groups{{0, 0}, {0, 0}}), groupsOf(mask));
}

// The second argument false keeps subgroups. After a match MatchCount is 2 (the whole match plus
// group 1), and after a failure it is 0 with Group(1) empty. The search finds the first place the
// pattern fits, skipping "vpnA" for "vpn7". A repeated group reports its last pass, "B" in "ABCB".
TEST(RegEx, GroupsAndCase)
{
    struct Case {
        const char* pattern;
        const char* text;
        bool matches;
        const char* group1;
    };
    const Case cases[] = {
        {"[Vv][Pp][Nn]([0-9]+).*", "abc-VPN12-x", true, "12"},
        {"[Vv][Pp][Nn]([0-9]+).*", "us-vpn007.example.net", true, "007"},
        {"[Vv][Pp][Nn]([0-9]+).*", "vpnA-vpn7", true, "7"},
        {"[Vv][Pp][Nn]([0-9]+).*", "vpn.example.net", false, ""},
        {"vpn([0-9]+)", "VPN42", true, "42"}, // always case-insensitive
        {"^a(b|c)+$", "ABCB", true, "B"},
    };
    for (const Case& c : cases) {
        RegEx regex(c.pattern, false);
        ASSERT_TRUE(regex.m_valid) << c.pattern;
        EXPECT_EQ(c.matches, regex.Match(c.text)) << c.pattern << " / " << c.text;
        EXPECT_EQ(std::string(c.group1), regex.Group(1)) << c.pattern << " / " << c.text;
        EXPECT_EQ(c.matches ? 2 : 0, regex.MatchCount());
    }
}

TEST(RegEx, WholeMatchAndMissingGroups)
{
    // Group 1 did not take part in this match, so there are three slots but slot 1 is empty. Any
    // index past the last slot, including ~0ul, also gives an empty string.
    RegEx regex("(a)|(b)", false);
    ASSERT_TRUE(regex.Match("xxbyy"));
    EXPECT_EQ(3, regex.MatchCount());
    EXPECT_EQ("b", regex.Group(0));
    EXPECT_EQ("", regex.Group(1)); // took no part
    EXPECT_EQ("b", regex.Group(2));
    EXPECT_EQ("", regex.Group(3));
    EXPECT_EQ("", regex.Group(~0ul));

    // A failed match leaves no results of the previous one.
    EXPECT_FALSE(regex.Match("xyz"));
    EXPECT_EQ(0, regex.MatchCount());
    EXPECT_EQ("", regex.Group(0));
    EXPECT_FALSE(regex.Match(nullptr));
}

TEST(RegEx, NoSubsKeepsOnlyTheWholeMatch)
{
    // true drops the subgroups: only the whole match, slot 0, is kept.
    RegEx regex("vpn([0-9]+)", true);
    ASSERT_TRUE(regex.Match("xVPN12y"));
    EXPECT_EQ(1, regex.MatchCount());
    EXPECT_EQ("VPN12", regex.Group(0));
    EXPECT_EQ("", regex.Group(1));
}

TEST(RegEx, InvalidPatternNeverMatches)
{
    // Broken syntax and a null pattern both leave m_valid false. Match then fails even on text
    // that equals the pattern, and no results are left.
    for (const char* pattern : {"([", "a{2,1}", "*(", static_cast<const char*>(nullptr)}) {
        RegEx regex(pattern, false);
        EXPECT_FALSE(regex.m_valid) << (pattern ? pattern : "null");
        EXPECT_FALSE(regex.Match("(["));
        EXPECT_EQ(0, regex.MatchCount());
        EXPECT_EQ("", regex.Group(0));
    }
}

TEST(RegEx, LongServerNameDoesNotExhaustTheStack)
{
    // A client can send a server name of any length.
    std::string name(200000, 'a');
    // Text of 200000 'a', then "-vpn12-", then 200000 'b'. The whole match runs from "vpn12-" (6
    // bytes) to the end, giving 200006 bytes, and it is matched on the small stack.
    name += "-vpn12-";
    name += std::string(200000, 'b');
    bool matched = false;
    std::string group;
    size_t wholeLength = 0;
    runOnSmallStack([&]() {
        RegEx regex("[Vv][Pp][Nn]([0-9]+).*", false);
        matched = regex.Match(name.c_str());
        group = regex.Group(1);
        wholeLength = regex.Group(0).size();
    });
    EXPECT_TRUE(matched);
    EXPECT_EQ("12", group);
    EXPECT_EQ(200000u + 6, wholeLength);

    // 300000 'v' give a candidate start at each byte, with no digit ever following. A failing
    // search must also stay within the small stack.
    std::string noMatch(300000, 'v');
    runOnSmallStack([&]() {
        RegEx regex("[Vv][Pp][Nn]([0-9]+).*", false);
        matched = regex.Match(noMatch.c_str());
    });
    EXPECT_FALSE(matched);
}

TEST(Tokenizer, TrimsAndSkipsEmptyTokens)
{
    // Tokens are trimmed of spaces, tabs, CR and LF, and empty tokens are skipped. Once the text
    // is used up, Next keeps returning nullptr.
    Tokenizer tokens(" a ,, b ,\r\n", ",");
    EXPECT_STREQ("a", tokens.Next());
    EXPECT_STREQ("b", tokens.Next());
    EXPECT_EQ(nullptr, tokens.Next());
    EXPECT_EQ(nullptr, tokens.Next());

    Tokenizer none(static_cast<const char*>(nullptr), ",");
    EXPECT_EQ(nullptr, none.Next());
    Tokenizer blanks(" \t ,  ", ",");
    EXPECT_EQ(nullptr, blanks.Next());
}

TEST(Tokenizer, LongTextsAreCopiedWhole)
{
    // Lengths near and well beyond 1023 bytes. The first token is always length-2 'x's, returned
    // whole, and "y" still follows it.
    for (size_t length : {1021u, 1022u, 1023u, 5000u}) {
        std::string text(length - 2, 'x');
        text += ";y";
        Tokenizer tokens(text.c_str(), ";");
        char* first = tokens.Next();
        ASSERT_NE(nullptr, first) << length;
        EXPECT_EQ(length - 2, strlen(first)) << length;
        EXPECT_STREQ("y", tokens.Next()) << length;
        EXPECT_EQ(nullptr, tokens.Next());
    }
}

TEST(Tokenizer, InPlaceCutsTheCallersText)
{
    char text[] = "a;b";
    {
        // With false the tokenizer cuts a copy, so the caller's array still reads "a;b"
        // afterwards.
        Tokenizer copy(text, ";", false);
        EXPECT_STREQ("a", copy.Next());
        EXPECT_STREQ("b", copy.Next());
    }
    EXPECT_STREQ("a;b", text);

    // With true the separator is overwritten in the caller's array. The first token points into
    // text itself, which then reads "a".
    Tokenizer inPlace(text, ";", true);
    char* first = inPlace.Next();
    EXPECT_EQ(text, first);
    EXPECT_STREQ("b", inPlace.Next());
    EXPECT_STREQ("a", text);
}

TEST(UtilSplit, SplitStr)
{
    // Parts are trimmed and empty ones skipped. When the separator never occurs, the whole trimmed
    // text is one part, and inner spaces stay. Empty and null texts give no parts.
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), strings(Util::SplitStr("a, b,,c ,", ",")));
    EXPECT_EQ((std::vector<std::string>{"a b"}), strings(Util::SplitStr(" a b ", ";")));
    EXPECT_TRUE(Util::SplitStr("", ",").empty());
    EXPECT_TRUE(Util::SplitStr(nullptr, ",").empty());
}

TEST(UtilSplit, SplitCommandLine)
{
    struct Case {
        const char* line;
        std::vector<std::string> expected;
    };
    // Single quotes group words, and a doubled quote inside quotes is one literal quote. Empty
    // quoted arguments are dropped, and a quote inside an unquoted word is kept. An unclosed quote
    // runs to the end, and a closing quote ends the argument even with no space after it.
    const Case cases[] = {
        {"'a b' c", {"a b", "c"}},
        {"'it''s' x", {"it's", "x"}},
        {"  a   b  ", {"a", "b"}},
        {"'' a ''", {"a"}},
        {"a'b c", {"a'b", "c"}},
        {"'open to the end", {"open to the end"}},
        {"'a'b", {"a", "b"}},
        {"", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, strings(Util::SplitCommandLine(c.line))) << c.line;

    // A 3000-byte quoted argument comes back cut to 1023 bytes, and the arguments after it are
    // still split correctly.
    std::string longArgument(3000, 'z');
    std::vector<std::string> parts = strings(Util::SplitCommandLine(("x '" + longArgument + "' y").c_str()));
    ASSERT_EQ(3u, parts.size());
    EXPECT_EQ(std::string(1023, 'z'), parts[1]);
    EXPECT_EQ("y", parts[2]);
    EXPECT_TRUE(Util::SplitCommandLine(nullptr).empty());
}

TEST(UtilTrim, TrimRightAndTrim)
{
    struct Case {
        const char* text;
        const char* right;
        const char* both;
    };
    const Case cases[] = {
        {"  a b \t\r\n", "  a b", "a b"},
        {"\r\n\tx", "\r\n\tx", "x"},
        {" \t\r\n", "", ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        std::string right = c.text;
        // &right[0] is valid on the empty case too, where it points at the terminating null.
        Util::TrimRight(&right[0]);
        EXPECT_STREQ(c.right, right.c_str());
        std::string both = c.text;
        // Trim returns a pointer to the first kept character inside the same buffer, not a copy.
        EXPECT_STREQ(c.both, Util::Trim(&both[0]));
    }
}

TEST(UtilReduceStr, ReplacesUntilNoneLeft)
{
    struct Case {
        const char* text;
        const char* from;
        const char* to;
        const char* expected;
    };
    // Replacing repeats over the whole text until no match is left: "aaaa" becomes "aa", then "a".
    // "abba" becomes "bbaa" after one replacement, with no "ab" left.
    const Case cases[] = {
        {"a  b   c", "  ", " ", "a b c"},
        {"aaaa", "aa", "a", "a"},
        {"abcabc", "b", "", "acac"},
        {"abba", "ab", "ba", "bbaa"},
        {"xyz", "q", "", "xyz"},
        // A replacement equal to the searched text would be found again for
        // ever; a longer one does not fit in place; an empty search has no
        // occurrences to replace.
        {"abc", "b", "b", "abc"},
        {"abc", "bc", "bc", "abc"},
        {"abc", "b", "bb", "abc"},
        {"abc", "", "x", "abc"},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        // The text is changed in place and its own pointer is returned. A null text gives null.
        EXPECT_EQ(&text[0], Util::ReduceStr(&text[0], c.from, c.to));
        EXPECT_STREQ(c.expected, text.c_str()) << c.text << " " << c.from << " -> " << c.to;
    }
    EXPECT_EQ(nullptr, Util::ReduceStr(nullptr, "a", ""));
}

TEST(UtilCompare, EndsWith)
{
    struct Case {
        const char* text;
        const char* ending;
        bool caseSensitive;
        bool expected;
    };
    // An empty or null ending always matches. A null text never does, and an ending longer than
    // the text fails.
    const Case cases[] = {
        {"file.LOG", ".log", false, true},
        {"file.LOG", ".log", true, false},
        {"file.log", ".log", true, true},
        {"log", "a.log", false, false},
        {"abc", "", true, true},
        {"abc", nullptr, true, true},
        {nullptr, "a", false, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, Util::EndsWith(c.text, c.ending, c.caseSensitive))
            << (c.text ? c.text : "null") << " " << (c.ending ? c.ending : "null");
}

TEST(UtilCompare, AlphaNum)
{
    // Only ASCII letters and digits count, and the empty text passes. The bytes of a UTF-8 letter
    // are rejected.
    EXPECT_TRUE(Util::AlphaNum("abc123XYZ"));
    EXPECT_TRUE(Util::AlphaNum(""));
    EXPECT_FALSE(Util::AlphaNum("a-b"));
    EXPECT_FALSE(Util::AlphaNum("a b"));
    EXPECT_FALSE(Util::AlphaNum("caf\xc3\xa9"));
}

TEST(UtilCompare, MatchFileExt)
{
    struct Case {
        const char* name;
        const char* list;
        const char* separators;
        bool expected;
    };
    // The list is split at the given separators, with each entry trimmed and empty ones skipped.
    // Comparison ignores case, an entry without its dot still matches, and an entry may be a mask
    // such as "*.log.?". A name with no dot, or an empty list, does not match.
    const Case cases[] = {
        {"app.LOG", "txt; .log", ";", true},
        {"app.log.1", ".log;*.log.?", ";", true},
        {"app.txt", ".log, .conf", ",", false},
        {"g", ".log", ",", false},
        {"wg0.conf", " , ,conf", ",", true},
        {"a.b", "", ",", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, Util::MatchFileExt(c.name, c.list, c.separators)) << c.name << " " << c.list;
}

TEST(UtilHash, HashBJ96KnownValues)
{
    struct Case {
        std::string data;
        unsigned init;
        uint32_t expected;
    };
    // Fixed expected values pin the output for the empty input, for several lengths and for a
    // nonzero seed.
    const Case cases[] = {
        {"", 0, 0xbd49d10du},
        {"a", 0, 0x29eec818u},
        {"abcdefghijkl", 0, 0x0b1b3ea5u},
        {"The quick brown fox jumps over the lazy dog", 0, 0xfc1558deu},
        {"The quick brown fox jumps over the lazy dog", 0x12345678u, 0x853faba2u},
        {std::string(13, '\xff'), 0, 0xec211416u}, // bytes are unsigned
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, Util::HashBJ96(c.data.data(), int(c.data.size()), c.init)) << c.data;

    // Only length bytes are read.
    EXPECT_EQ(Util::HashBJ96("a", 1, 0), Util::HashBJ96("ab", 1, 0));
}
