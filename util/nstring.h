#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#define NSTRING_PRINTF(fmtIndex, argIndex) __attribute__((format(printf, fmtIndex, argIndex)))

class CString;

// An owned block of bytes (not necessarily text).
class CharBuffer {
public:
    char* m_data;
    int m_size;

    CharBuffer();
    // size zero-filled bytes
    explicit CharBuffer(int size);
    // a copy of size bytes of data (null data gives size zero-filled bytes)
    CharBuffer(const void* data, int size);
    CharBuffer(const CharBuffer& other);
    CharBuffer(CharBuffer&& other) noexcept;
    ~CharBuffer();

    CharBuffer& operator=(const CharBuffer& other);
    CharBuffer& operator=(CharBuffer&& other) noexcept;

    // Replaces the contents with a copy of size bytes of data.
    void Set(const void* data, int size);
    // Frees the block; the buffer becomes {null, 0}.
    void Clear();

    CString toBase64() const;
};

// An owning text in one heap block (malloc/realloc/free). Null (no value) and
// the empty text are different states.
class CString {
public:
    char* m_text;

    CString();
    CString(const char* text);
    CString(const char* text, int length);
    CString(const CString& other);
    CString(CString&& other) noexcept;
    ~CString();

    CString& operator=(const CString& other);
    CString& operator=(CString&& other) noexcept;
    CString& operator=(const char* text);

    // Length of the text; 0 for null.
    int Length() const;
    bool IsNull() const { return m_text == nullptr; }
    // Null or the empty text.
    bool IsEmpty() const { return m_text == nullptr || m_text[0] == 0; }

    void Set(const char* text, int length = 0);
    void Append(const char* text, int length = 0);
    void Prepend(const char* text, int length = 0);
    int AppendFmt(const char* format, ...) NSTRING_PRINTF(2, 3);
    int AppendFmtV(const char* format, va_list args);
    int Format(const char* format, ...) NSTRING_PRINTF(2, 3);
    int FormatV(const char* format, va_list args);
    static CString FormatStr(const char* format, ...) NSTRING_PRINTF(1, 2);

    int Find(const char* needle, unsigned long from = 0) const;
    bool Contains(const char* needle) const;
    bool EndsWith(const char* suffix) const;

    void Chop(int count);
    void Replace(int pos, int count, const char* text, int textLength = 0);
    void Replace(const char* from, const char* to);

    void Bind(char* text);
    char* Unbind();
    void Reserve(int capacity);
    void Resize(int length);

    void TrimRight();
    void TrimLeft();
    void Trim();

    CharBuffer fromBase64() const;

    bool operator==(const CString& other) const;
    bool operator==(const char* other) const;
    bool operator!=(const CString& other) const { return !(*this == other); }
    bool operator!=(const char* other) const { return !(*this == other); }
    // Ordering for use as a map key: null first, then byte-wise.
    bool operator<(const CString& other) const;
};

inline bool operator==(const char* left, const CString& right) { return right == left; }
inline bool operator!=(const char* left, const CString& right) { return !(right == left); }

// A text of at most N-1 characters stored inline; never allocates and silently
// cuts what does not fit.
template <int N>
class ByteArray {
    static_assert(N >= 2, "ByteArray needs room for one character");

public:
    char m_chars[N];

    ByteArray() { m_chars[0] = 0; }
    ByteArray(const char* text) { m_chars[0] = 0; Set(text, 0); }
    // printf-style; only with at least one argument after the format
    template <typename Arg, typename... Args>
    ByteArray(const char* format, Arg arg, Args... args)
    {
        m_chars[0] = 0;
        Format(format, arg, args...);
    }
    ByteArray(const ByteArray& other) = default;
    ByteArray(ByteArray&& other) = default;
    ByteArray& operator=(const ByteArray& other) = default;
    ByteArray& operator=(ByteArray&& other) = default;

    ByteArray& operator=(const char* text)
    {
        Set(text, 0);
        return *this;
    }
    ByteArray& operator=(const std::string& text)
    {
        Set(text.c_str(), text.size() < size_t(N) ? int(text.size()) : N - 1);
        return *this;
    }

    void Set(const char* text, int length)
    {
        if (!text) {
            m_chars[0] = 0;
            return;
        }
        size_t limit = (length >= 1 && length < N - 1) ? size_t(length) : size_t(N - 1);
        size_t count = strnlen(text, limit);
        memmove(m_chars, text, count);
        m_chars[count] = 0;
    }

    int Format(const char* format, ...) NSTRING_PRINTF(2, 3)
    {
        va_list args;
        va_start(args, format);
        int result = FormatV(format, args);
        va_end(args);
        return result;
    }

    int FormatV(const char* format, va_list args)
    {
        // Formatted apart first: the arguments may point into this array.
        char tmp[N];
        int result = vsnprintf(tmp, N, format, args);
        if (result < 0)
            return result;
        memcpy(m_chars, tmp, strnlen(tmp, N - 1) + 1);
        m_chars[N - 1] = 0;
        return result;
    }

    void Append(const char* text, int length = 0)
    {
        if (!text || length < 0)
            return;
        size_t used = Length();
        size_t room = size_t(N - 1) - used;
        if (room == 0)
            return;
        size_t limit = (length == 0 || size_t(length) > room) ? room : size_t(length);
        size_t count = strnlen(text, limit);
        memmove(m_chars + used, text, count);
        m_chars[used + count] = 0;
    }

    int AppendFmt(const char* format, ...) NSTRING_PRINTF(2, 3)
    {
        va_list args;
        va_start(args, format);
        int result = AppendFmtV(format, args);
        va_end(args);
        return result;
    }

    int AppendFmtV(const char* format, va_list args)
    {
        size_t used = Length();
        char tmp[N];
        int result = vsnprintf(tmp, N - used, format, args);
        if (result < 0)
            return result;
        size_t count = strnlen(tmp, N - 1 - used);
        memcpy(m_chars + used, tmp, count);
        m_chars[used + count] = 0;
        return result;
    }

    int Length() const { return int(strnlen(m_chars, N - 1)); }
    int Capacity() const { return N - 1; }
    bool Empty() const { return m_chars[0] == 0; }
    void Clear() { m_chars[0] = 0; }

    char* Str() { return m_chars; }
    const char* Str() const { return m_chars; }
    operator char*() { return m_chars; }
    operator const char*() const { return m_chars; }
    char* operator*() { return m_chars; }
    const char* operator*() const { return m_chars; }
};

// A growing text buffer with spare capacity.
class StringBuilder {
public:
    char* m_text;
    int m_length;
    int m_capacity;

    StringBuilder();
    StringBuilder(const StringBuilder&) = delete;
    StringBuilder& operator=(const StringBuilder&) = delete;
    StringBuilder(StringBuilder&& other) noexcept;
    StringBuilder& operator=(StringBuilder&& other) noexcept;
    ~StringBuilder();

    void Append(const char* text, int length = 0);
    int AppendFmt(const char* format, ...) NSTRING_PRINTF(2, 3);
    int AppendFmtV(const char* format, va_list args);
    void Reserve(int size, bool exact = false);
    void Clear();
    char* Unbind();

private:
    void Grow(int needed);
};

// UTF-8 to UTF-16 code units, one per wchar_t element, zero-terminated.
class WideString {
public:
    wchar_t* m_data;

    explicit WideString(const char* utf8);
    WideString(const WideString&) = delete;
    WideString& operator=(const WideString&) = delete;
    ~WideString();
};
