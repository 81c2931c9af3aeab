/*
 * Tests the IPC frame codec, whose wire layout is a 4-byte big-endian body length followed by a
 * body holding a 4-byte entry count and, for each entry, a length-prefixed key, a one-byte type
 * tag and the value. The tags are 's' (4-byte length, then text), 'i' (8 bytes, big-endian) and
 * 'b' (one byte, 0 or 1). The helpers build these bytes by hand so that encoder output can be
 * compared byte for byte and so that decode can be fed malformed or cut-short input. Decode
 * reports Ok, NeedMore or Invalid, and sets consumed to the frame's full length on Ok and to 0
 * otherwise.
 */
#include "platform/ipc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Most significant byte first: be32(3) gives 00 00 00 03.
std::string be32(uint32_t v)
{
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8)
        s.push_back(static_cast<char>((v >> shift) & 0xff));
    return s;
}

std::string be64(uint64_t v)
{
    std::string s;
    for (int shift = 56; shift >= 0; shift -= 8)
        s.push_back(static_cast<char>((v >> shift) & 0xff));
    return s;
}

std::string frameOf(const std::string& body)
{
    return be32(static_cast<uint32_t>(body.size())) + body;
}

// A key has a length prefix but, unlike a value, no type tag.
std::string key(const std::string& k)
{
    return be32(static_cast<uint32_t>(k.size())) + k;
}

std::string textValue(const std::string& t)
{
    return "s" + be32(static_cast<uint32_t>(t.size())) + t;
}

IpcDecode decode(const std::string& bytes, IpcDictionary& out, size_t& consumed)
{
    return ipcDecodeFrame(bytes.data(), bytes.size(), out, consumed);
}

} // namespace

TEST(IpcFrameTest, WireLayoutIsExact)
{
    // Keys come out in the map's order: "b", "cmd", "n".
    IpcDictionary d{{"cmd", IpcValue::fromString("ab")},
                    {"n", IpcValue::fromInt(-2)},
                    {"b", IpcValue::fromBool(true)}};
    // Entries appear in key order, and -2 is written as its 8-byte two's complement 0xff...fe.
    std::string body = be32(3) + key("b") + "b" + std::string(1, '\1') + key("cmd") + textValue("ab") + key("n") + "i" +
                       be64(0xfffffffffffffffeull);
    EXPECT_EQ(ipcEncodeFrame(d), frameOf(body));
}

TEST(IpcFrameTest, DictionariesRoundTrip)
{
    std::vector<IpcDictionary> cases = {
        {},
        {{"cmd", IpcValue::fromString("{\"cmd\":\"HEALTH_STATE\"}")}},
        {{"notify", IpcValue::fromString("")}},
        {{"", IpcValue::fromString("empty key")}},
        {{"utf8", IpcValue::fromString("Caf\xc3\xa9 \xff\x80 \n\t\"")}},
        {{"min", IpcValue::fromInt(INT64_MIN)}, {"max", IpcValue::fromInt(INT64_MAX)}, {"zero", IpcValue::fromInt(0)}},
        {{"t", IpcValue::fromBool(true)}, {"f", IpcValue::fromBool(false)}},
        {{"cmd", IpcValue::fromString("x")}, {"extra", IpcValue::fromInt(7)}, {"flag", IpcValue::fromBool(false)}},
        {{"big", IpcValue::fromString(std::string(200000, 'z'))}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        std::string frame = ipcEncodeFrame(cases[i]);
        ASSERT_FALSE(frame.empty());
        // The stale entry must be gone after decoding, so decode replaces the dictionary's
        // contents instead of merging into them.
        IpcDictionary out{{"stale", IpcValue::fromInt(1)}};
        size_t consumed = 0;
        ASSERT_EQ(decode(frame, out, consumed), IpcDecode::Ok);
        EXPECT_EQ(consumed, frame.size());
        EXPECT_EQ(out, cases[i]);
    }
}

TEST(IpcFrameTest, MalformedFramesAreInvalid)
{
    // One well-formed entry, reused by the cases that damage the count or add bytes after it.
    const std::string cmd = key("cmd") + textValue("x");
    struct Case {
        const char* name;
        std::string bytes;
    };
    // Every part must fit exactly: a body that runs past its last entry is as invalid as one that
    // ends too early; tags are case-sensitive, a text may not hold NUL, and a bool must be 0 or 1.
    std::vector<Case> cases = {
        {"zero length", be32(0)},
        {"length over the limit", be32(kIpcMaxFrameLength + 1) + std::string(16, '\0')},
        {"length 0xffffffff", be32(0xffffffffu)},
        {"body shorter than the count", frameOf(be32(0).substr(0, 3))},
        {"count larger than the entries", frameOf(be32(2) + cmd)},
        {"huge count", frameOf(be32(0xffffffffu) + cmd)},
        {"key length past the end", frameOf(be32(1) + be32(50) + "cmd" + textValue("x"))},
        {"missing type byte", frameOf(be32(1) + key("cmd"))},
        {"text length past the end", frameOf(be32(1) + key("cmd") + "s" + be32(10) + "abc")},
        {"truncated integer", frameOf(be32(1) + key("n") + "i" + std::string(7, '\0'))},
        {"missing bool byte", frameOf(be32(1) + key("b") + "b")},
        {"unknown type", frameOf(be32(1) + key("cmd") + "x" + be32(1) + "a")},
        {"upper-case type", frameOf(be32(1) + key("cmd") + "S" + be32(1) + "a")},
        {"bytes left over", frameOf(be32(1) + cmd + "!")},
        {"empty dictionary with bytes left over", frameOf(be32(0) + std::string(1, '\0'))},
        {"NUL inside a text", frameOf(be32(1) + key("cmd") + textValue(std::string("a\0b", 3)))},
        {"NUL ending a text", frameOf(be32(1) + key("cmd") + textValue(std::string("ab\0", 3)))},
        {"bool 2", frameOf(be32(1) + key("b") + "b" + std::string(1, '\2'))},
        {"bool 0xff", frameOf(be32(1) + key("b") + "b" + std::string(1, '\xff'))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IpcDictionary out;
        // Starting at 99 shows that an Invalid result resets consumed to 0.
        size_t consumed = 99;
        EXPECT_EQ(decode(c.bytes, out, consumed), IpcDecode::Invalid);
        EXPECT_EQ(consumed, 0u);
    }
}

TEST(IpcFrameTest, PartialInputNeedsMore)
{
    std::string first = ipcEncodeFrame({{"cmd", IpcValue::fromString("one")}, {"n", IpcValue::fromInt(5)}});
    std::string second = ipcEncodeFrame({{"cmd", IpcValue::fromString("two")}});
    // Every proper prefix of a frame, the empty one included, needs more input and consumes
    // nothing.
    for (size_t n = 0; n < first.size(); ++n) {
        SCOPED_TRACE(n);
        IpcDictionary out;
        size_t consumed = 99;
        EXPECT_EQ(decode(first.substr(0, n), out, consumed), IpcDecode::NeedMore);
        EXPECT_EQ(consumed, 0u);
    }

    // Two frames back to back come out one at a time.
    std::string stream = first + second.substr(0, 5);
    IpcDictionary out;
    size_t consumed = 0;
    // Only the first frame is taken, even though bytes of the next one follow.
    ASSERT_EQ(decode(stream, out, consumed), IpcDecode::Ok);
    EXPECT_EQ(consumed, first.size());
    EXPECT_EQ(ipcString(out, "cmd"), "one");
    stream.erase(0, consumed);
    // The remaining 5 bytes are the next frame's length and one byte of its body, which is not
    // enough yet.
    EXPECT_EQ(decode(stream, out, consumed), IpcDecode::NeedMore);
    stream += second.substr(5);
    ASSERT_EQ(decode(stream, out, consumed), IpcDecode::Ok);
    EXPECT_EQ(ipcString(out, "cmd"), "two");
}

TEST(IpcFrameTest, LengthLimit)
{
    // A body of exactly the limit: count, key "k", type, text length, text.
    const size_t overhead = 4 + 4 + 1 + 1 + 4;
    // The body is 4 (count) + 4 (key length) + 1 (key) + 1 (tag) + 4 (text length) = 14 bytes plus
    // the text, so a text of limit - 14 bytes makes the body exactly the limit.
    IpcDictionary atLimit{{"k", IpcValue::fromString(std::string(kIpcMaxFrameLength - overhead, 'a'))}};
    std::string frame = ipcEncodeFrame(atLimit);
    ASSERT_EQ(frame.size(), kIpcMaxFrameLength + 4);
    IpcDictionary out;
    size_t consumed = 0;
    EXPECT_EQ(decode(frame, out, consumed), IpcDecode::Ok);
    EXPECT_EQ(out, atLimit);

    IpcDictionary overLimit{{"k", IpcValue::fromString(std::string(kIpcMaxFrameLength - overhead + 1, 'a'))}};
    // One byte over the limit and the encoder returns an empty string instead of a frame.
    EXPECT_EQ(ipcEncodeFrame(overLimit), "");

    // An oversized length is refused from its header alone, without waiting
    // for a megabyte that will never be accepted.
    EXPECT_EQ(decode(be32(kIpcMaxFrameLength + 1), out, consumed), IpcDecode::Invalid);
    // A header of exactly the limit is acceptable, so it waits for the body.
    EXPECT_EQ(decode(be32(kIpcMaxFrameLength), out, consumed), IpcDecode::NeedMore);
}

TEST(IpcFrameTest, TextWithNulIsNotEncoded)
{
    // The encoder refuses a text with NUL, just as the decoder does.
    EXPECT_EQ(ipcEncodeFrame({{"cmd", IpcValue::fromString(std::string("a\0b", 3))}}), "");
}

TEST(IpcFrameTest, StringLookupIgnoresOtherTypes)
{
    IpcDictionary d{{"cmd", IpcValue::fromInt(3)}, {"notify", IpcValue::fromString("n")}};
    // A key whose value is not text gives the default, as a missing key does.
    EXPECT_EQ(ipcString(d, "cmd"), "");
    EXPECT_EQ(ipcString(d, "missing", "fallback"), "fallback");
    EXPECT_EQ(ipcString(d, "notify"), "n");
}
