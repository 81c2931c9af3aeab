#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

// The framed dictionaries spoken on the daemon's Unix socket, both ways:
//   frame      = length L (4 bytes, big-endian, 1..kIpcMaxFrameLength), then L bytes
//   dictionary = entry count (4 bytes BE), then per entry:
//                key length (4 bytes BE), key bytes, type byte, value
//   value      's' (0x73): length (4 bytes BE) and text bytes, no NUL byte
//              'i' (0x69): 8-byte BE signed integer
//              'b' (0x62): one byte, 0 or 1
// A frame must hold exactly one dictionary: bytes left over make it invalid.

constexpr size_t kIpcMaxFrameLength = 1048576;

struct IpcValue {
    enum Kind { String, Int, Bool };

    Kind kind = String;
    std::string text;
    int64_t number = 0;
    bool flag = false;

    IpcValue() = default;
    static IpcValue fromString(const std::string& s);
    static IpcValue fromInt(int64_t n);
    static IpcValue fromBool(bool b);

    bool isString() const { return kind == String; }
    bool isInt() const { return kind == Int; }
    bool isBool() const { return kind == Bool; }

    bool operator==(const IpcValue& other) const;
    bool operator!=(const IpcValue& other) const { return !(*this == other); }
};

using IpcDictionary = std::map<std::string, IpcValue>;

// The text under key when it is a string value; fallback otherwise (absent or
// of another type).
std::string ipcString(const IpcDictionary& dictionary, const std::string& key,
                      const std::string& fallback = std::string());

// The whole frame: length prefix and dictionary. A dictionary that does not
// fit kIpcMaxFrameLength, or a text holding a NUL byte, gives the empty text
// (nothing to send).
std::string ipcEncodeFrame(const IpcDictionary& dictionary);

// The dictionary alone (the frame's body), without checking the frame limit.
std::string ipcEncodeDictionary(const IpcDictionary& dictionary);

enum class IpcDecode { Ok, NeedMore, Invalid };

// Decodes the first frame of data[0..size). Ok: out holds the dictionary and
// consumed the frame's whole length (prefix included). NeedMore: the frame is
// not complete yet (nothing consumed). Invalid: the stream is broken for good.
IpcDecode ipcDecodeFrame(const char* data, size_t size, IpcDictionary& out, size_t& consumed);

// Decodes a frame's body; false when it is not exactly one valid dictionary.
bool ipcDecodeDictionary(const char* data, size_t size, IpcDictionary& out);
