/*
 * Encodes dictionaries of string, integer and boolean values into byte frames and decodes them
 * back. A frame is a 4-byte big-endian body length followed by a body. The body holds a 4-byte
 * entry count, then for each entry a 4-byte key length, the key, a type byte and the value.
 * ipcEncodeFrame refuses input that the decoder would refuse. ipcDecodeFrame reports NeedMore
 * until a whole frame is in, and Reader checks every length against the bytes left.
 */
#include "platform/ipc.h"

#include <cstring>

namespace {

const char kTypeString = 's';
const char kTypeInt = 'i';
const char kTypeBool = 'b';

// The value is written big-endian: 0x0000010b becomes 00 00 01 0b.
void putU32(std::string& out, uint32_t v)
{
    out.push_back(static_cast<char>((v >> 24) & 0xff));
    out.push_back(static_cast<char>((v >> 16) & 0xff));
    out.push_back(static_cast<char>((v >> 8) & 0xff));
    out.push_back(static_cast<char>(v & 0xff));
}

// Eight bytes are written, most significant first; a negative Int goes as its two's-complement
// bits.
void putU64(std::string& out, uint64_t v)
{
    for (int shift = 56; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((v >> shift) & 0xff));
}

uint32_t getU32(const unsigned char* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

uint64_t getU64(const unsigned char* p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = (v << 8) | p[i];
    return v;
}

// Bounds-checked reader over one frame's body.
class Reader {
public:
    // Each read fails without moving when fewer bytes are left than it needs, so m_left never
    // wraps.
    Reader(const char* data, size_t size)
        : m_p(reinterpret_cast<const unsigned char*>(data)), m_left(size) {}

    bool u32(uint32_t& v)
    {
        if (m_left < 4)
            return false;
        v = getU32(m_p);
        advance(4);
        return true;
    }
    bool u64(uint64_t& v)
    {
        if (m_left < 8)
            return false;
        v = getU64(m_p);
        advance(8);
        return true;
    }
    bool byte(unsigned char& v)
    {
        if (m_left < 1)
            return false;
        v = *m_p;
        advance(1);
        return true;
    }
    bool bytes(size_t n, std::string& out)
    {
        // n comes straight from a length field, so it is checked against what is left before
        // anything is copied.
        if (m_left < n)
            return false;
        out.assign(reinterpret_cast<const char*>(m_p), n);
        advance(n);
        return true;
    }
    size_t left() const { return m_left; }

private:
    void advance(size_t n)
    {
        m_p += n;
        m_left -= n;
    }
    const unsigned char* m_p;
    size_t m_left;
};

} // namespace

IpcValue IpcValue::fromString(const std::string& s)
{
    IpcValue v;
    v.kind = String;
    v.text = s;
    return v;
}

IpcValue IpcValue::fromInt(int64_t n)
{
    IpcValue v;
    v.kind = Int;
    v.number = n;
    return v;
}

IpcValue IpcValue::fromBool(bool b)
{
    IpcValue v;
    v.kind = Bool;
    v.flag = b;
    return v;
}

bool IpcValue::operator==(const IpcValue& other) const
{
    if (kind != other.kind)
        return false;
    switch (kind) {
    case String: return text == other.text;
    case Int: return number == other.number;
    case Bool: return flag == other.flag;
    }
    // This is reached only for a kind outside the three cases.
    return false;
}

std::string ipcString(const IpcDictionary& dictionary, const std::string& key, const std::string& fallback)
{
    auto it = dictionary.find(key);
    // A key holding another kind of value also gives the fallback.
    if (it == dictionary.end() || !it->second.isString())
        return fallback;
    return it->second.text;
}

std::string ipcEncodeDictionary(const IpcDictionary& dictionary)
{
    std::string out;
    // {"a": true} encodes as the count 00 00 00 01, the key length 00 00 00 01, 'a', 'b' and 01:
    // eleven bytes in all.
    putU32(out, static_cast<uint32_t>(dictionary.size()));
    for (const auto& entry : dictionary) {
        putU32(out, static_cast<uint32_t>(entry.first.size()));
        out += entry.first;
        const IpcValue& value = entry.second;
        switch (value.kind) {
        case IpcValue::String:
            out.push_back(kTypeString);
            putU32(out, static_cast<uint32_t>(value.text.size()));
            out += value.text;
            break;
        case IpcValue::Int:
            out.push_back(kTypeInt);
            putU64(out, static_cast<uint64_t>(value.number));
            break;
        case IpcValue::Bool:
            out.push_back(kTypeBool);
            out.push_back(value.flag ? 1 : 0);
            break;
        }
    }
    return out;
}

std::string ipcEncodeFrame(const IpcDictionary& dictionary)
{
    // An empty string means the frame was refused; a real frame is never empty, because even an
    // empty dictionary gives 8 bytes.
    for (const auto& entry : dictionary) {
        // The peer would refuse it and close the connection.
        if (entry.second.isString() && entry.second.text.find('\0') != std::string::npos)
            return std::string();
        // Checking the keys first refuses an oversized key before the body is built.
        if (entry.first.size() > kIpcMaxFrameLength)
            return std::string();
    }
    std::string body = ipcEncodeDictionary(dictionary);
    if (body.size() > kIpcMaxFrameLength)
        return std::string();
    std::string frame;
    frame.reserve(body.size() + 4);
    // The eleven-byte body above becomes a fifteen-byte frame starting with 00 00 00 0b.
    putU32(frame, static_cast<uint32_t>(body.size()));
    frame += body;
    return frame;
}

bool ipcDecodeDictionary(const char* data, size_t size, IpcDictionary& out)
{
    // out is cleared first, and it may hold some entries when false is returned.
    out.clear();
    Reader reader(data, size);
    uint32_t count = 0;
    // The count check below bounds the loop by the bytes actually present: 13 bytes after the
    // count allow at most 2 entries.
    if (!reader.u32(count))
        return false;
    // Every entry takes at least 6 bytes (key length, type, bool value).
    if (count > reader.left() / 6)
        return false;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t keyLength = 0;
        std::string key;
        unsigned char type = 0;
        if (!reader.u32(keyLength) || !reader.bytes(keyLength, key) || !reader.byte(type))
            return false;
        IpcValue value;
        switch (type) {
        case kTypeString: {
            uint32_t length = 0;
            if (!reader.u32(length) || !reader.bytes(length, value.text))
                return false;
            // Text containing a NUL byte is refused, just as the encoder refuses it.
            if (value.text.find('\0') != std::string::npos)
                return false;
            value.kind = IpcValue::String;
            break;
        }
        case kTypeInt: {
            uint64_t n = 0;
            if (!reader.u64(n))
                return false;
            value.kind = IpcValue::Int;
            value.number = static_cast<int64_t>(n);
            break;
        }
        case kTypeBool: {
            unsigned char b = 0;
            // Any byte other than 0 or 1 makes the frame invalid.
            if (!reader.byte(b) || b > 1)
                return false;
            value.kind = IpcValue::Bool;
            value.flag = b == 1;
            break;
        }
        default:
            return false;
        }
        // A repeated key keeps its last value, as a dictionary assignment would.
        out[key] = std::move(value);
    }
    // Trailing bytes after the last entry make the body invalid.
    return reader.left() == 0;
}

IpcDecode ipcDecodeFrame(const char* data, size_t size, IpcDictionary& out, size_t& consumed)
{
    // consumed stays 0 unless a whole valid frame is decoded.
    consumed = 0;
    if (size < 4)
        return IpcDecode::NeedMore;
    uint32_t length = getU32(reinterpret_cast<const unsigned char*>(data));
    // A zero length is invalid, since even an empty dictionary has a 4-byte count; an over-long
    // length is refused before waiting for its bytes.
    if (length == 0 || length > kIpcMaxFrameLength)
        return IpcDecode::Invalid;
    // size is at least 4 here, so the subtraction cannot wrap.
    if (size - 4 < length)
        return IpcDecode::NeedMore;
    if (!ipcDecodeDictionary(data + 4, length, out))
        return IpcDecode::Invalid;
    consumed = 4 + size_t(length);
    return IpcDecode::Ok;
}
