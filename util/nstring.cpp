/*
 * Implements the owned text and byte types: CString holds one malloc'd, zero-terminated block or
 * null, CharBuffer a sized byte block, StringBuilder a block with spare capacity, and WideString a
 * UTF-16 copy of UTF-8 input. Mutators build the new block before freeing the old one, so
 * arguments may point into the object's own storage. Formatting goes through newFormatted, which
 * measures in one vsnprintf pass and fills in a second. Base64 runs both ways,
 * CharBuffer::toBase64 encoding and CString::fromBase64 decoding, and the encoder hands its block
 * to a CString through Bind.
 */
#include "util/nstring.h"

#include <climits>
#include <cstdlib>

namespace {

const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps one base64 character to its 6-bit value; every other character, '=' included, gives -1,
// which is where fromBase64 stops reading.
int base64Value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// The printf-style text of format and args in a new block of exactly its
// length + 1 bytes; null, with the negative measuring result in length, when
// the format fails. Formatted apart, so args may point into the caller's text.
char* newFormatted(const char* format, va_list args, int& length)
{
    length = -1;
    if (!format)
        return nullptr;
    // vsnprintf consumes a va_list, so the measuring pass works on a copy and leaves args whole
    // for the filling pass.
    va_list measure;
    va_copy(measure, args);
    // With a null buffer and size 0, vsnprintf writes nothing and returns the length the text
    // would have, e.g. 5 for "%d-%d" with 12 and 34.
    length = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length < 0)
        return nullptr;
    char* block = static_cast<char*>(malloc(size_t(length) + 1));
    vsnprintf(block, size_t(length) + 1, format, args);
    block[length] = 0;
    return block;
}

// A zero-filled block of size + 1 bytes holding the first length bytes of text.
char* newText(const char* text, size_t length, size_t size)
{
    // calloc zero-fills, so when size exceeds length the bytes after the copied text are already
    // terminators.
    char* block = static_cast<char*>(calloc(size + 1, 1));
    if (length > 0)
        memcpy(block, text, length);
    return block;
}

int clampLength(size_t length)
{
    // Caps a size_t at INT_MAX so lengths fit the int-based interfaces instead of wrapping
    // negative.
    return length > size_t(INT_MAX) ? INT_MAX : int(length);
}

} // namespace

// ---------------------------------------------------------------- CharBuffer

CharBuffer::CharBuffer() : m_data(nullptr), m_size(0) {}

CharBuffer::CharBuffer(int size) : m_data(nullptr), m_size(0)
{
    // A size of zero or less leaves the buffer as {null, 0}.
    if (size > 0) {
        m_data = static_cast<char*>(calloc(size_t(size), 1));
        m_size = size;
    }
}

CharBuffer::CharBuffer(const void* data, int size) : m_data(nullptr), m_size(0)
{
    Set(data, size);
}

CharBuffer::CharBuffer(const CharBuffer& other) : m_data(nullptr), m_size(0)
{
    Set(other.m_data, other.m_size);
}

// The moved-from buffer becomes {null, 0}, so its destructor frees nothing.
CharBuffer::CharBuffer(CharBuffer&& other) noexcept : m_data(other.m_data), m_size(other.m_size)
{
    other.m_data = nullptr;
    other.m_size = 0;
}

CharBuffer::~CharBuffer()
{
    free(m_data);
}

CharBuffer& CharBuffer::operator=(const CharBuffer& other)
{
    if (this != &other)
        Set(other.m_data, other.m_size);
    return *this;
}

CharBuffer& CharBuffer::operator=(CharBuffer&& other) noexcept
{
    if (this != &other) {
        // The old block goes first; the block taken over from other now belongs to this buffer
        // alone.
        free(m_data);
        m_data = other.m_data;
        m_size = other.m_size;
        other.m_data = nullptr;
        other.m_size = 0;
    }
    return *this;
}

void CharBuffer::Set(const void* data, int size)
{
    // The new block is filled before the old one is freed, so data may point into m_data, as
    // self-assignment needs.
    char* block = nullptr;
    if (size > 0) {
        block = static_cast<char*>(calloc(size_t(size), 1));
        if (data)
            memcpy(block, data, size_t(size));
    }
    free(m_data);
    m_data = block;
    // Negative sizes store as 0, keeping m_size and m_data in step.
    m_size = size > 0 ? size : 0;
}

void CharBuffer::Clear()
{
    free(m_data);
    m_data = nullptr;
    m_size = 0;
}

CString CharBuffer::toBase64() const
{
    CString result;
    // A null block counts as zero bytes and encodes to the empty text, not to null.
    size_t size = (m_data && m_size > 0) ? size_t(m_size) : 0;
    // Each started 3-byte group takes 4 characters: 5 bytes give 4 * ((5 + 2) / 3) = 8.
    size_t outLength = 4 * ((size + 2) / 3);
    char* out = static_cast<char*>(calloc(outLength + 1, 1));
    const unsigned char* in = reinterpret_cast<const unsigned char*>(m_data);
    size_t o = 0;
    size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        unsigned v = (unsigned(in[i]) << 16) | (unsigned(in[i + 1]) << 8) | unsigned(in[i + 2]);
        out[o++] = kBase64Alphabet[(v >> 18) & 0x3F];
        out[o++] = kBase64Alphabet[(v >> 12) & 0x3F];
        out[o++] = kBase64Alphabet[(v >> 6) & 0x3F];
        out[o++] = kBase64Alphabet[v & 0x3F];
    }
    // One or two bytes are left over: one gives two characters and "==", two give three characters
    // and one "=".
    size_t left = size - i;
    if (left > 0) {
        unsigned v = unsigned(in[i]) << 16;
        if (left == 2)
            v |= unsigned(in[i + 1]) << 8;
        out[o++] = kBase64Alphabet[(v >> 18) & 0x3F];
        out[o++] = kBase64Alphabet[(v >> 12) & 0x3F];
        out[o++] = left == 2 ? kBase64Alphabet[(v >> 6) & 0x3F] : '=';
        out[o++] = '=';
    }
    out[o] = 0;
    // Bind hands the calloc'd block to result without copying it.
    result.Bind(out);
    return result;
}

// ---------------------------------------------------------------- CString

CString::CString() : m_text(nullptr) {}

CString::CString(const char* text) : m_text(nullptr)
{
    // A length of 0 means copy the whole zero-terminated text.
    Set(text, 0);
}

CString::CString(const char* text, int length) : m_text(nullptr)
{
    Set(text, length);
}

CString::CString(const CString& other) : m_text(nullptr)
{
    Set(other.m_text, 0);
}

// Takes the block over; the moved-from text becomes null.
CString::CString(CString&& other) noexcept : m_text(other.m_text)
{
    other.m_text = nullptr;
}

CString::~CString()
{
    free(m_text);
}

CString& CString::operator=(const CString& other)
{
    if (this != &other)
        Set(other.m_text, 0);
    return *this;
}

CString& CString::operator=(CString&& other) noexcept
{
    if (this != &other) {
        free(m_text);
        m_text = other.m_text;
        other.m_text = nullptr;
    }
    return *this;
}

CString& CString::operator=(const char* text)
{
    Set(text, 0);
    return *this;
}

int CString::Length() const
{
    // Measured on every call, since no length is stored; null counts as 0.
    return m_text ? clampLength(strlen(m_text)) : 0;
}

void CString::Set(const char* text, int length)
{
    // A null source makes this text null, which differs from the empty text.
    if (!text) {
        free(m_text);
        m_text = nullptr;
        return;
    }
    // Copied before the old block goes: text may point into it.
    size_t count = length > 0 ? strnlen(text, size_t(length)) : strlen(text);
    // With a length, the block is length + 1 bytes however short the text is: Set("ab", 5) gives a
    // 6-byte block holding "ab".
    size_t size = length > 0 ? size_t(length) : count;
    char* block = newText(text, count, size);
    free(m_text);
    m_text = block;
}

void CString::Append(const char* text, int length)
{
    // A length of 0 appends the whole text; Append("") on a null text turns it into the empty
    // text.
    if (!text || length < 0)
        return;
    size_t count = length > 0 ? strnlen(text, size_t(length)) : strlen(text);
    size_t old = m_text ? strlen(m_text) : 0;
    char* block = static_cast<char*>(malloc(old + count + 1));
    if (old)
        memcpy(block, m_text, old);
    if (count)
        memcpy(block + old, text, count);
    block[old + count] = 0;
    free(m_text);
    m_text = block;
}

void CString::Prepend(const char* text, int length)
{
    if (!text || length < 0)
        return;
    size_t count = length > 0 ? strnlen(text, size_t(length)) : strlen(text);
    // Unlike Append, an empty prefix changes nothing, so a null text stays null.
    if (count == 0)
        return;
    size_t old = m_text ? strlen(m_text) : 0;
    char* block = static_cast<char*>(malloc(old + count + 1));
    memcpy(block, text, count);
    if (old)
        memcpy(block + count, m_text, old);
    block[old + count] = 0;
    free(m_text);
    m_text = block;
}

int CString::AppendFmt(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int result = AppendFmtV(format, args);
    va_end(args);
    return result;
}

int CString::AppendFmtV(const char* format, va_list args)
{
    int length;
    char* piece = newFormatted(format, args, length);
    // On a failed format the text is unchanged and the negative result is returned.
    if (!piece)
        return length;
    size_t old = m_text ? strlen(m_text) : 0;
    char* block = static_cast<char*>(malloc(old + size_t(length) + 1));
    if (old)
        memcpy(block, m_text, old);
    // The piece's terminator is copied with it, ending the joined text.
    memcpy(block + old, piece, size_t(length) + 1);
    free(piece);
    free(m_text);
    m_text = block;
    return length;
}

int CString::Format(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int result = FormatV(format, args);
    va_end(args);
    return result;
}

int CString::FormatV(const char* format, va_list args)
{
    int length;
    char* block = newFormatted(format, args, length);
    // A failed format leaves the old text in place.
    if (!block)
        return length;
    free(m_text);
    m_text = block;
    return length;
}

CString CString::FormatStr(const char* format, ...)
{
    CString result;
    va_list args;
    va_start(args, format);
    // When the format fails, result stays null.
    result.FormatV(format, args);
    va_end(args);
    return result;
}

int CString::Find(const char* needle, unsigned long from) const
{
    if (!m_text || !needle)
        return -1;
    size_t length = strlen(m_text);
    // A start at or past the end gives -1, so even an empty needle is not found at the end.
    if (from >= length)
        return -1;
    const char* found = strstr(m_text + from, needle);
    return found ? clampLength(size_t(found - m_text)) : -1;
}

bool CString::Contains(const char* needle) const
{
    return m_text && needle && strstr(m_text, needle) != nullptr;
}

bool CString::EndsWith(const char* suffix) const
{
    if (!suffix)
        return false;
    // A null text counts as empty, so EndsWith("") is true even for null.
    size_t length = m_text ? strlen(m_text) : 0;
    size_t suffixLength = strlen(suffix);
    if (suffixLength > length)
        return false;
    return suffixLength == 0 || memcmp(m_text + length - suffixLength, suffix, suffixLength) == 0;
}

void CString::Chop(int count)
{
    if (!m_text || count <= 0)
        return;
    size_t length = strlen(m_text);
    // Chopping the whole length or more leaves the empty text, not null.
    size_t keep = size_t(count) >= length ? 0 : length - size_t(count);
    m_text[keep] = 0;
    m_text = static_cast<char*>(realloc(m_text, keep + 1));
}

void CString::Replace(int pos, int count, const char* text, int textLength)
{
    size_t length = m_text ? strlen(m_text) : 0;
    // pos may equal the length, which inserts at the end.
    if (pos < 0 || size_t(pos) > length)
        return;
    // Negative counts remove nothing, and removal is capped at the end: on "hello", Replace(1, 3,
    // "EY") gives "hEYo".
    size_t removed = count > 0 ? size_t(count) : 0;
    if (removed > length - size_t(pos))
        removed = length - size_t(pos);
    size_t inserted = text ? strlen(text) : 0;
    // A positive textLength only shortens the inserted text; it never reads past the terminator.
    if (textLength > 0 && size_t(textLength) < inserted)
        inserted = size_t(textLength);
    size_t tail = length - size_t(pos) - removed;
    char* block = static_cast<char*>(malloc(length - removed + inserted + 1));
    if (pos > 0)
        memcpy(block, m_text, size_t(pos));
    if (inserted)
        memcpy(block + pos, text, inserted);
    if (tail)
        memcpy(block + pos + inserted, m_text + pos + removed, tail);
    block[size_t(pos) + inserted + tail] = 0;
    free(m_text);
    m_text = block;
}

void CString::Replace(const char* from, const char* to)
{
    // An empty pattern would match forever.
    if (!from || !*from || !m_text)
        return;
    if (!to)
        to = "";
    size_t fromLength = strlen(from);
    size_t toLength = strlen(to);
    size_t search = 0;
    // Scanning resumes after each inserted text, so the replacement is never matched again: "a" to
    // "aa" on "aaa" gives "aaaaaa".
    while (m_text && search < strlen(m_text)) {
        const char* found = strstr(m_text + search, from);
        if (!found)
            break;
        size_t pos = size_t(found - m_text);
        Replace(int(pos), int(fromLength), to, int(toLength));
        search = pos + toLength;
    }
}

void CString::Bind(char* text)
{
    // Binding the block already held must not free it.
    if (text == m_text)
        return;
    // The text takes ownership of a block that free can release.
    free(m_text);
    m_text = text;
}

char* CString::Unbind()
{
    // The caller now owns the block and must free it; the text becomes null.
    char* text = m_text;
    m_text = nullptr;
    return text;
}

void CString::Reserve(int capacity)
{
    if (capacity < 0)
        capacity = 0;
    size_t length = m_text ? strlen(m_text) : 0;
    // A non-empty text already at least capacity long keeps its block; otherwise the block grows
    // to capacity + 1 bytes and a null text becomes the empty text.
    if (m_text && length > 0 && length >= size_t(capacity))
        return;
    char* block = static_cast<char*>(realloc(m_text, size_t(capacity) + 1));
    block[length] = 0;
    m_text = block;
}

void CString::Resize(int length)
{
    size_t current = m_text ? strlen(m_text) : 0;
    // Same length, including 0 on an empty or null text, changes nothing.
    if (length >= 0 && size_t(length) == current)
        return;
    // Zero or a negative length makes the text null.
    if (length <= 0) {
        free(m_text);
        m_text = nullptr;
        return;
    }
    char* block = static_cast<char*>(realloc(m_text, size_t(length) + 1));
    // Growing only adds room and leaves the text as it was; shrinking cuts it at length.
    if (size_t(length) > current)
        block[current] = 0;
    else
        block[length] = 0;
    m_text = block;
}

void CString::TrimRight()
{
    if (!m_text)
        return;
    size_t length = strlen(m_text);
    while (length > 0) {
        char c = m_text[length - 1];
        // TrimRight strips spaces, tabs, CR and LF; TrimLeft strips only spaces and tabs.
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
            break;
        --length;
    }
    m_text[length] = 0;
}

void CString::TrimLeft()
{
    if (!m_text)
        return;
    size_t start = 0;
    while (m_text[start] == ' ' || m_text[start] == '\t')
        ++start;
    size_t length = strlen(m_text + start);
    // Moves the kept text and its terminator to the front before the block shrinks.
    memmove(m_text, m_text + start, length + 1);
    m_text = static_cast<char*>(realloc(m_text, length + 1));
}

void CString::Trim()
{
    TrimRight();
    TrimLeft();
}

CharBuffer CString::fromBase64() const
{
    // The result holds exactly the bytes the leading run of base64 characters
    // decodes to, whatever padding or stray characters follow.
    size_t length = m_text ? strlen(m_text) : 0;
    size_t chars = 0;
    while (chars < length && base64Value(m_text[chars]) >= 0)
        ++chars;
    // Each 4 characters give 3 bytes, and a tail of 2 or 3 gives 1 or 2 more: 6 characters give 3
    // + 1 = 4 bytes, and a lone tail character gives none.
    size_t size = (chars / 4) * 3 + (chars % 4 >= 2 ? chars % 4 - 1 : 0);
    if (size > size_t(INT_MAX))
        return CharBuffer();
    CharBuffer result{int(size)};
    unsigned char* out = reinterpret_cast<unsigned char*>(result.m_data);
    size_t o = 0;
    unsigned group = 0;
    int k = 0;
    for (size_t i = 0; i < chars; ++i) {
        group = (group << 6) | unsigned(base64Value(m_text[i]));
        // Four 6-bit values fill 24 bits, emitted high byte first.
        if (++k == 4) {
            out[o++] = (unsigned char)((group >> 16) & 0xFF);
            out[o++] = (unsigned char)((group >> 8) & 0xFF);
            out[o++] = (unsigned char)(group & 0xFF);
            group = 0;
            k = 0;
        }
    }
    if (k >= 2) {
        // Shifts a short group up as if the missing characters were zero: "QQ" has k = 2 and a
        // 12-bit shift, and only the top byte is written.
        group <<= 6 * (4 - k);
        out[o++] = (unsigned char)((group >> 16) & 0xFF);
        if (k == 3)
            out[o++] = (unsigned char)((group >> 8) & 0xFF);
    }
    return result;
}

bool CString::operator==(const CString& other) const
{
    return *this == other.m_text;
}

bool CString::operator==(const char* other) const
{
    // Null equals only null, never the empty text.
    if (!m_text || !other)
        return m_text == other;
    return strcmp(m_text, other) == 0;
}

bool CString::operator<(const CString& other) const
{
    // Null sorts before any text, and two nulls are not less than each other.
    if (!m_text || !other.m_text)
        return !m_text && other.m_text;
    return strcmp(m_text, other.m_text) < 0;
}

// ---------------------------------------------------------------- StringBuilder

StringBuilder::StringBuilder() : m_text(nullptr), m_length(0), m_capacity(0) {}

StringBuilder::StringBuilder(StringBuilder&& other) noexcept
    : m_text(other.m_text), m_length(other.m_length), m_capacity(other.m_capacity)
{
    other.m_text = nullptr;
    other.m_length = 0;
    other.m_capacity = 0;
}

StringBuilder& StringBuilder::operator=(StringBuilder&& other) noexcept
{
    if (this != &other) {
        free(m_text);
        m_text = other.m_text;
        m_length = other.m_length;
        m_capacity = other.m_capacity;
        other.m_text = nullptr;
        other.m_length = 0;
        other.m_capacity = 0;
    }
    return *this;
}

StringBuilder::~StringBuilder()
{
    free(m_text);
}

void StringBuilder::Grow(int needed)
{
    // A capacity of 0 always reallocates, so an empty builder gets a terminated block.
    if (m_capacity != 0 && m_capacity >= needed)
        return;
    // Growth is at least 1.5 times: capacity 10 needing 11 becomes 15.
    int grown = int(m_capacity * 1.5);
    int capacity = needed > grown ? needed : grown;
    bool wasNull = m_text == nullptr;
    // One byte more than capacity holds the terminator.
    m_text = static_cast<char*>(realloc(m_text, size_t(capacity) + 1));
    if (wasNull)
        m_text[0] = 0;
    m_capacity = capacity;
}

void StringBuilder::Append(const char* text, int length)
{
    if (!text || length < 0)
        return;
    size_t count = length > 0 ? strnlen(text, size_t(length)) : strlen(text);
    // The piece may lie inside our own block, which Grow can move.
    std::ptrdiff_t offset = -1;
    // The source offset is taken before Grow, because realloc may move the block text points into.
    if (m_text && text >= m_text && text <= m_text + m_capacity)
        offset = text - m_text;
    Grow(m_length + int(count));
    const char* source = offset >= 0 ? m_text + offset : text;
    // memmove, because source and destination may share the block.
    memmove(m_text + m_length, source, count);
    m_length += int(count);
    m_text[m_length] = 0;
}

int StringBuilder::AppendFmt(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int result = AppendFmtV(format, args);
    va_end(args);
    return result;
}

int StringBuilder::AppendFmtV(const char* format, va_list args)
{
    int length;
    char* piece = newFormatted(format, args, length);
    if (!piece)
        return length;
    Grow(m_length + length);
    memcpy(m_text + m_length, piece, size_t(length));
    m_length += length;
    m_text[m_length] = 0;
    free(piece);
    return length;
}

void StringBuilder::Reserve(int size, bool exact)
{
    if (m_capacity != 0 && m_capacity >= size)
        return;
    if (size < 0)
        size = 0;
    int grown = int(m_capacity * 1.5);
    // exact skips the 1.5 growth; the capacity never drops below the current length.
    int capacity = exact ? size : (size > grown ? size : grown);
    if (capacity < m_length)
        capacity = m_length;
    bool wasNull = m_text == nullptr;
    m_text = static_cast<char*>(realloc(m_text, size_t(capacity) + 1));
    if (wasNull)
        m_text[0] = 0;
    m_capacity = capacity;
}

void StringBuilder::Clear()
{
    free(m_text);
    m_text = nullptr;
    m_length = 0;
    m_capacity = 0;
}

char* StringBuilder::Unbind()
{
    char* text = m_text;
    m_text = nullptr;
    m_length = 0;
    m_capacity = 0;
    return text;
}

// ---------------------------------------------------------------- WideString

WideString::WideString(const char* utf8) : m_data(nullptr)
{
    size_t length = utf8 ? strlen(utf8) : 0;
    // Each input byte yields at most one code unit, and a 4-byte sequence yields two, so 2 *
    // length + 1 elements always suffice.
    m_data = static_cast<wchar_t*>(calloc(2 * length + 1, sizeof(wchar_t)));
    size_t o = 0;
    unsigned long value = 0;
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        // A lead byte resets value to its payload bits; each continuation byte shifts in 6 more
        // bits, kept to 32 bits: 0xC3 0xA9 gives 0x03, then 0xE9.
        if (c < 0x80)
            value = c;
        else if (c <= 0xBF)
            value = ((value << 6) | (c & 0x3F)) & 0xFFFFFFFFUL;
        else if (c <= 0xDF)
            value = c & 0x1F;
        else if (c <= 0xEF)
            value = c & 0x0F;
        else
            value = c & 0x07;

        // At the last byte this reads the terminator, which is not a continuation byte.
        unsigned char next = static_cast<unsigned char>(utf8[i + 1]);
        bool continues = next >= 0x80 && next <= 0xBF;
        // A code point is written only when its sequence ends; values past 0x10FFFF are dropped.
        if (continues || value > 0x10FFFF)
            continue;
        if (value >= 0x10000) {
            // Code points above the BMP become a surrogate pair: 0x1F600 gives 0xD83D and 0xDE00.
            m_data[o++] = wchar_t(0xD800 + ((value - 0x10000) >> 10));
            m_data[o++] = wchar_t(0xDC00 + (value & 0x3FF));
        } else if (value < 0xD800 || value > 0xDFFF) {
            m_data[o++] = wchar_t(value);
        }
    }
    m_data[o] = 0;
}

WideString::~WideString()
{
    free(m_data);
}
