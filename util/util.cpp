/*
 * Helpers for clocks, local-time texts, size and speed texts, splitting, trimming, hashing,
 * wildcard and regex matching. The timeval formatters share splitTimeval, which normalises
 * microseconds, and formatWithMilliseconds, which puts the milliseconds into a strftime pattern.
 * MatchFileExt and SplitStr cut their lists with Tokenizer, whose Next trims each token with
 * Util::Trim and skips empty ones. MatchFileExt falls back to WildMask for tokens holding '*' or
 * '?'. WildMask and RegEx keep the results of the last Match in members that the next Match
 * clears, so read them before matching again.
 */
#include "util/util.h"

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <regex.h>
#include <strings.h>

// All zero until Init copies the revision text into it.
char Util::VersionRevisionBuf[16];

namespace {

const char kVersionRevision[] = "6.0.268.73b926d";

// Days before each month, for a common year (row 0) and a leap year (row 1); Timegm picks the row.
const int kDaysBeforeMonth[2][12] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335},
};

char lowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isTrimChar(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

CString fromStd(const std::string& text)
{
    return CString(text.c_str(), int(text.size()));
}

// Seconds and milliseconds of a timeval; the microseconds may carry into the
// seconds (or borrow from them when negative).
void splitTimeval(const timeval& tv, time_t* seconds, int* ms)
{
    // Example: tv_usec = -1500000 gives carry -1 and usec -500000; the borrow makes usec 500000
    // and carry -2, so the seconds drop by 2 and ms is 500.
    long long sec = tv.tv_sec;
    long long usec = tv.tv_usec;
    long long carry = usec / 1000000;
    usec %= 1000000;
    if (usec < 0) {
        usec += 1000000;
        carry -= 1;
    }
    // Saturates at the long long limits instead of wrapping when the carry overflows the seconds.
    if (__builtin_add_overflow(sec, carry, &sec))
        sec = carry > 0 ? LLONG_MAX : LLONG_MIN;
    *seconds = time_t(sec);
    *ms = int(usec / 1000);
}

void localTime(time_t seconds, tm* out)
{
    // A failed conversion leaves a zeroed tm, so callers format a defined date rather than
    // garbage.
    if (!localtime_r(&seconds, out))
        memset(out, 0, sizeof(*out));
}

void formatWithMilliseconds(time_t seconds, int ms, const char* format, char* buffer, int size)
{
    // With no usable buffer nothing is written; otherwise the buffer is left empty on every
    // failure path.
    if (!buffer || size <= 0)
        return;
    buffer[0] = 0;
    if (!format)
        return;
    std::string fmt(format);
    // Only the first "zzz" is replaced, and always with three digits, since ms stays within
    // 0..999.
    size_t zzz = fmt.find("zzz");
    if (zzz != std::string::npos) {
        char digits[16];
        snprintf(digits, sizeof(digits), "%03d", ms);
        fmt.replace(zzz, 3, digits);
    }
    tm local;
    localTime(seconds, &local);
    // strftime returns 0 when the text does not fit, and the buffer contents are then unspecified,
    // so it is cleared.
    if (strftime(buffer, size_t(size), fmt.c_str(), &local) == 0)
        buffer[0] = 0;
}

} // namespace

// ---------------------------------------------------------------- clocks

time_t Util::CurrentTime()
{
    return time(nullptr);
}

int64_t Util::GetCurrentTicks()
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    // Microseconds since the epoch, from the same clock as CurrentTime.
    return int64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
}

int64_t Util::timeSinceEpochMillisec()
{
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // Division by 1000 truncates toward zero.
    return int64_t(micros.count() / 1000);
}

int Util::GetTimeOfDay(timeval* tv, struct timezone* tz)
{
    return gettimeofday(tv, tz);
}

bool Util::isIpv6Enabled()
{
    return true;
}

int Util::NumberOfCpuCores()
{
    return -1;
}

void Util::SetStandByMode(bool) {}

void Util::Init()
{
    // sizeof includes the terminator, which fills the 16-byte buffer exactly.
    memcpy(VersionRevisionBuf, kVersionRevision, sizeof(kVersionRevision));
    timeval tv;
    GetTimeOfDay(&tv, nullptr);
}

int64_t Util::JoinInt64(unsigned hi, unsigned lo)
{
    // Example: hi = 1, lo = 2 gives 4294967298; a hi with its top bit set yields a negative value.
    return int64_t((uint64_t(hi) << 32) | uint64_t(lo));
}

void Util::SplitInt64(int64_t value, unsigned* hi, unsigned* lo)
{
    // Converting to unsigned first keeps negative values as bit patterns: -1 splits into hi = lo =
    // 0xffffffff. A null output is skipped.
    uint64_t bits = uint64_t(value);
    if (hi)
        *hi = unsigned(bits >> 32);
    if (lo)
        *lo = unsigned(bits & 0xffffffffu);
}

// ---------------------------------------------------------------- time texts

int Util::FormatTime(timeval tv, char* buffer, int size)
{
    time_t seconds;
    int ms;
    // The microseconds are normalised first, so an out-of-range tv_usec still yields ms within
    // 0..999.
    splitTimeval(tv, &seconds, &ms);
    tm local;
    localTime(seconds, &local);
    char stamp[26];
    if (strftime(stamp, sizeof(stamp), "%a %b %d %H:%M:%S", &local) == 0)
        stamp[0] = 0;
    long long year = (long long)local.tm_year + 1900;
    // Like snprintf, returns the full length even when truncated; a null buffer or non-positive
    // size only measures.
    if (!buffer || size <= 0)
        return snprintf(nullptr, 0, "%s.%03d %lld", stamp, ms, year);
    return snprintf(buffer, size_t(size), "%s.%03d %lld", stamp, ms, year);
}

CString Util::FormatTime(timeval tv)
{
    char buffer[50];
    // 50 bytes is ample for the stamp plus a four-digit year; a longer result is cut by snprintf.
    FormatTime(tv, buffer, int(sizeof(buffer)));
    return CString(buffer);
}

void Util::FormatTime(timeval tv, const char* format, char* buffer, int size)
{
    time_t seconds;
    int ms;
    splitTimeval(tv, &seconds, &ms);
    formatWithMilliseconds(seconds, ms, format, buffer, size);
}

void Util::FormatTime(uint64_t nanoseconds, const char* format, char* buffer, int size)
{
    timeval tv;
    tv.tv_sec = time_t(nanoseconds / 1000000000u);
    // Sub-microsecond nanoseconds are dropped, so the milliseconds are truncated, not rounded.
    tv.tv_usec = suseconds_t((nanoseconds % 1000000000u) / 1000u);
    FormatTime(tv, format, buffer, size);
}

void Util::FormatTime(time_t t, char* buffer, int size)
{
    if (!buffer || size <= 0)
        return;
    // asctime_r needs 26 bytes whatever the caller's buffer holds.
    char text[64];
    text[0] = 0;
    tm local;
    if (!localtime_r(&t, &local) || !asctime_r(&local, text))
        text[0] = 0;
    // Stops at the line feed asctime_r appends, or at the terminator if the conversion failed.
    size_t length = strcspn(text, "\n");
    // Example: size 10 copies at most 9 characters of "Thu Jan  1 00:00:00 1970" and terminates.
    if (length > size_t(size - 1))
        length = size_t(size - 1);
    memcpy(buffer, text, length);
    buffer[length] = 0;
    buffer[size - 1] = 0;
}

CString Util::FormatTime(time_t t)
{
    char buffer[50];
    FormatTime(t, buffer, int(sizeof(buffer)));
    return CString(buffer);
}

// ---------------------------------------------------------------- other texts

time_t Util::Timegm(const tm* t)
{
    if (!t)
        return 0;
    long long year = (long long)t->tm_year + 1900;
    long long month = t->tm_mon;
    // Normalises the month into 0..11. Example: tm_mon = -13 gives years = (11+13)/12 = 2, so year
    // falls by 2 and month becomes 11; tm_mon = 14 adds one year and leaves month 2.
    if (month < 0) {
        long long years = (11 - month) / 12;
        year -= years;
        month += 12 * years;
    } else if (month >= 12) {
        year += month / 12;
        month %= 12;
    }
    // Leap is decided for the normalised year, since that year's row of kDaysBeforeMonth is used.
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    long long before = year - 1;
    // Days, hours, minutes and seconds are added linearly, so out-of-range values of those fields
    // carry over without separate normalisation.
    long long days = (long long)t->tm_mday + before * 365 + before / 4 - before / 100 + before / 400
                     + kDaysBeforeMonth[leap ? 1 : 0][month] - 719163;
    return time_t(days * 86400 + (long long)t->tm_hour * 3600 + (long long)t->tm_min * 60 + t->tm_sec);
}

CString Util::FormatSize(long long bytes)
{
    const float step = 1.0f / 1024;
    float value = float(bytes);
    CString text;
    // Thresholds and scaling differ: 2048 gives "2.00 KB", 1000 gives "1000 B", and negative
    // values fall through to the byte branch. The arithmetic is in float, so large values lose
    // precision.
    if (bytes >= 1048576001LL)
        text.Format("%.2f GB", double(value * step * step * step));
    else if (bytes > 1024000)
        text.Format("%.2f MB", double(value * step * step));
    else if (bytes >= 1001)
        text.Format("%.2f KB", double(value * step));
    else if (bytes == 0)
        text.Set("0 MB");
    else
        text.Format("%lld B", bytes);
    return text;
}

CString Util::FormatSpeed(int bytesPerSecond)
{
    CString text;
    // Four bands: 104857600 and up prints whole MB via a shift, 10485760 and up one decimal,
    // 1024000 and up two decimals, else whole KB. Example: 2097152 gives "2.00 MB/s", 512000 gives
    // "500 KB/s".
    if (bytesPerSecond >= 104857600)
        text.Format("%i MB/s", bytesPerSecond >> 20);
    else if (bytesPerSecond > 10485759)
        text.Format("%0.1f MB/s", double(float(bytesPerSecond)) / 1024 / 1024);
    else if (bytesPerSecond > 1023999)
        text.Format("%0.2f MB/s", double(float(bytesPerSecond)) / 1024 / 1024);
    else
        text.Format("%i KB/s", bytesPerSecond / 1024);
    return text;
}

CString Util::FormatBuffer(const char* data, int length)
{
    std::string text;
    if (data && length > 0) {
        text.reserve(size_t(length) * 3);
        for (int i = 0; i < length; ++i) {
            char hex[4];
            // Three characters per byte, with a trailing space: {0x0a, 0xff} gives "0a ff ".
            snprintf(hex, sizeof(hex), "%02x ", unsigned(static_cast<unsigned char>(data[i])));
            text += hex;
        }
    }
    return fromStd(text);
}

// ---------------------------------------------------------------- splitting and comparison

bool Util::MatchFileExt(const char* fileName, const char* extensionList, const char* separators)
{
    if (!fileName || !extensionList)
        return false;
    size_t nameLength = strlen(fileName);
    Tokenizer tokens(extensionList, separators);
    while (char* token = tokens.Next()) {
        size_t tokenLength = strlen(token);
        // Plain case-insensitive suffix test, so "txt" matches "notes.txt" and also "mytxt".
        if (nameLength >= tokenLength && strcasecmp(fileName + nameLength - tokenLength, token) == 0)
            return true;
        // Tokens with wildcards are also matched against the whole name, so "*.t?t" matches
        // "a.txt".
        if (strpbrk(token, "*?")) {
            WildMask mask(token, false);
            if (mask.Match(fileName))
                return true;
        }
    }
    return false;
}

std::vector<CString> Util::SplitStr(const char* text, const char* separators)
{
    std::vector<CString> parts;
    Tokenizer tokens(text, separators);
    while (char* token = tokens.Next())
        parts.emplace_back(token);
    return parts;
}

std::vector<CString> Util::SplitCommandLine(const char* commandLine)
{
    const size_t maxArgument = 1023;
    std::vector<CString> arguments;
    if (!commandLine)
        return arguments;
    const char* p = commandLine;
    while (*p) {
        while (*p == ' ')
            ++p;
        if (!*p)
            break;
        std::string argument;
        // Characters beyond 1023 are dropped, so an overlong argument is cut, not split.
        auto add = [&argument, maxArgument](char c) {
            if (argument.size() < maxArgument)
                argument += c;
        };
        // A quote is special only at the start of an argument. Inside it, '' gives one quote. An
        // unterminated quote runs to the end of the text. The argument ends at the closing quote
        // even without a space, so 'a b'c gives "a b" and "c".
        if (*p == '\'') {
            ++p;
            while (*p) {
                if (*p == '\'') {
                    if (p[1] == '\'') {
                        add('\'');
                        p += 2;
                        continue;
                    }
                    ++p;
                    break;
                }
                add(*p++);
            }
        } else {
            while (*p && *p != ' ')
                add(*p++);
        }
        // An empty quoted argument '' is dropped.
        if (!argument.empty())
            arguments.push_back(fromStd(argument));
    }
    return arguments;
}

void Util::TrimRight(char* text)
{
    if (!text)
        return;
    size_t length = strlen(text);
    while (length > 0 && isTrimChar(text[length - 1]))
        --length;
    text[length] = 0;
}

char* Util::Trim(char* text)
{
    if (!text)
        return text;
    TrimRight(text);
    // Returns a pointer into the same buffer; leading whitespace is skipped, not removed.
    while (isTrimChar(*text))
        ++text;
    return text;
}

char* Util::ReduceStr(char* text, const char* from, const char* to)
{
    if (!text || !from || !to || !*from)
        return text;
    size_t fromLength = strlen(from);
    size_t toLength = strlen(to);
    // A longer replacement does not fit in place; an identical one would be
    // found again at the same place for ever.
    if (toLength > fromLength || (toLength == fromLength && memcmp(from, to, fromLength) == 0))
        return text;
    // The search restarts at the start of the text each time, so a replacement can form a new
    // match: "aaab" with "ab"→"b" becomes "aab", "ab", then "b".
    while (char* hit = strstr(text, from)) {
        memmove(hit, to, toLength);
        if (toLength < fromLength)
            memmove(hit + toLength, hit + fromLength, strlen(hit + fromLength) + 1);
    }
    return text;
}

bool Util::EndsWith(const char* text, const char* ending, bool caseSensitive)
{
    if (!text)
        return false;
    // A null or empty ending counts as a match for any non-null text.
    if (!ending || !*ending)
        return true;
    size_t textLength = strlen(text);
    size_t endingLength = strlen(ending);
    if (endingLength > textLength)
        return false;
    const char* tail = text + textLength - endingLength;
    return caseSensitive ? strcmp(tail, ending) == 0 : strcasecmp(tail, ending) == 0;
}

bool Util::AlphaNum(const char* text)
{
    if (!text)
        return false;
    // An empty text passes, since no character fails.
    for (; *text; ++text) {
        char c = *text;
        if (!isDigit(c) && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z'))
            return false;
    }
    return true;
}

namespace {

inline void mixBJ96(uint32_t& a, uint32_t& b, uint32_t& c)
{
    a -= b; a -= c; a ^= (c >> 13);
    b -= c; b -= a; b ^= (a << 8);
    c -= a; c -= b; c ^= (b >> 13);
    a -= b; a -= c; a ^= (c >> 12);
    b -= c; b -= a; b ^= (a << 16);
    c -= a; c -= b; c ^= (b >> 5);
    a -= b; a -= c; a ^= (c >> 3);
    b -= c; b -= a; b ^= (a << 10);
    c -= a; c -= b; c ^= (b >> 15);
}

inline uint32_t word(const unsigned char* k)
{
    // Little-endian assembly, so the hash does not depend on the host's byte order.
    return uint32_t(k[0]) | (uint32_t(k[1]) << 8) | (uint32_t(k[2]) << 16) | (uint32_t(k[3]) << 24);
}

} // namespace

uint32_t Util::HashBJ96(const char* buffer, int length, unsigned initValue)
{
    // A null buffer or negative length hashes as empty input, still mixing initValue and the
    // length.
    if (!buffer || length < 0)
        length = 0;
    const unsigned char* k = reinterpret_cast<const unsigned char*>(buffer);
    uint32_t a = 0x9e3779b9u;
    uint32_t b = 0x9e3779b9u;
    uint32_t c = initValue;
    uint32_t left = uint32_t(length);
    while (left >= 12) {
        a += word(k);
        b += word(k + 4);
        c += word(k + 8);
        mixBJ96(a, b, c);
        k += 12;
        left -= 12;
    }
    // The total length enters c before the tail bytes, so inputs that differ only in trailing zero
    // bytes hash differently.
    c += uint32_t(length);
    switch (left) {
    case 11: c += uint32_t(k[10]) << 24; [[fallthrough]];
    case 10: c += uint32_t(k[9]) << 16; [[fallthrough]];
    case 9: c += uint32_t(k[8]) << 8; [[fallthrough]];
    case 8: b += uint32_t(k[7]) << 24; [[fallthrough]];
    case 7: b += uint32_t(k[6]) << 16; [[fallthrough]];
    case 6: b += uint32_t(k[5]) << 8; [[fallthrough]];
    case 5: b += k[4]; [[fallthrough]];
    case 4: a += uint32_t(k[3]) << 24; [[fallthrough]];
    case 3: a += uint32_t(k[2]) << 16; [[fallthrough]];
    case 2: a += uint32_t(k[1]) << 8; [[fallthrough]];
    case 1: a += k[0]; break;
    default: break;
    }
    mixBJ96(a, b, c);
    return c;
}

// ---------------------------------------------------------------- WildMask

WildMask::WildMask(const char* pattern, bool keepGroups)
    : m_mask(pattern), m_keepGroups(keepGroups), m_groupCount(0)
{
}

void WildMask::ExpandArray()
{
    // Grows both arrays by one entry, zero-initialised; OpenGroup then fills it.
    ++m_groupCount;
    m_groupStarts.resize(size_t(m_groupCount), 0);
    m_groupLengths.resize(size_t(m_groupCount), 0);
}

void WildMask::OpenGroup(int at)
{
    if (!m_keepGroups)
        return;
    ExpandArray();
    m_groupStarts[size_t(m_groupCount - 1)] = at;
    m_groupLengths[size_t(m_groupCount - 1)] = 0;
}

void WildMask::CloseGroup(int at)
{
    if (!m_keepGroups || m_groupCount <= 0)
        return;
    // Length is measured from the group's start, so the group stays correct even if the index
    // moved.
    m_groupLengths[size_t(m_groupCount - 1)] = at - m_groupStarts[size_t(m_groupCount - 1)];
}

bool WildMask::Match(const char* text)
{
    // Every call starts afresh, so groups from an earlier Match are lost.
    m_groupCount = 0;
    m_groupStarts.clear();
    m_groupLengths.clear();
    m_groupStarts.reserve(100);
    m_groupLengths.reserve(100);

    const char* mask = m_mask.m_text ? m_mask.m_text : "";
    const char* s = text ? text : "";
    int p = 0;
    int t = 0;
    bool marks = false;
    bool star = false;
    bool haveStar = false;
    int starP = 0;
    int starT = 0;
    int starGroup = 0; // groups kept when backing up to the last '*'

    // An empty text skips both phases, so it matches only a mask made entirely of '*'.
    if (s[0]) {
        // Up to the first '*' every pattern character must match in turn.
        while (mask[p] != '*') {
            char pc = mask[p];
            char tc = s[t];
            if (pc == '?' || pc == '#') {
                if (!marks)
                    OpenGroup(t);
                marks = true;
            } else if (marks) {
                CloseGroup(t);
                marks = false;
            }
            // The text's terminator never equals a non-'?' pattern character, and a mask that ends
            // first fails on its terminator. Either way a length mismatch before the first '*'
            // returns false.
            bool same = lowerAscii(pc) == lowerAscii(tc) || pc == '?' || (pc == '#' && isDigit(tc));
            if (!same)
                return false;
            ++p;
            ++t;
            if (!s[t])
                break;
        }
        if (marks) {
            CloseGroup(t);
            marks = false;
        }

        while (s[t]) {
            char pc = mask[p];
            char tc = s[t];
            // A '#' facing a non-digit falls through to the literal branch, which fails unless the
            // text holds '#' itself.
            if (pc == '?' || (pc == '#' && isDigit(tc))) {
                if (!marks) {
                    // The star's span ends where the marks begin.
                    if (star) {
                        CloseGroup(t);
                        star = false;
                    }
                    OpenGroup(t);
                }
                marks = true;
                ++p;
                ++t;
            } else if (pc == '*') {
                if (marks) {
                    CloseGroup(t);
                    marks = false;
                }
                if (!star) {
                    OpenGroup(t);
                    // Counts groups up to and including this star's, so a backtrack keeps the
                    // star's group and drops only later ones.
                    starGroup = m_groupCount;
                }
                star = true;
                ++p;
                // A trailing '*' takes the rest of the text; its group length is that remaining
                // length.
                if (!mask[p]) {
                    if (m_keepGroups && m_groupCount > 0)
                        m_groupLengths[size_t(m_groupCount - 1)] = int(strlen(s + t));
                    return true;
                }
                starP = p;
                // On a later mismatch the star swallows one more character and the pattern resumes
                // after it. Example: "*.t?t" on "a.txt" first fails '.' against 'a', retries at t
                // = 1, and ends with groups (0,1) and (3,1).
                starT = t + 1;
                haveStar = true;
            } else if (lowerAscii(pc) == lowerAscii(tc)) {
                if (marks) {
                    marks = false;
                    CloseGroup(t);
                } else if (star) {
                    star = false;
                    CloseGroup(t);
                }
                ++p;
                ++t;
            } else {
                if (!haveStar)
                    return false;
                // Groups recorded since the last '*' belong to the failed try.
                if (m_keepGroups && m_groupCount > starGroup) {
                    m_groupCount = starGroup;
                    m_groupStarts.resize(size_t(m_groupCount));
                    m_groupLengths.resize(size_t(m_groupCount));
                }
                marks = false;
                t = starT;
                ++starT;
                p = starP;
                star = true;
            }
        }
        if (marks) {
            CloseGroup(t);
            marks = false;
        }
    }

    // Trailing stars left over match nothing; the first gets an empty group at the end of the
    // text.
    if (mask[p] == '*' && !star)
        OpenGroup(t);
    while (mask[p] == '*')
        ++p;
    return mask[p] == 0;
}

// ---------------------------------------------------------------- RegEx

struct RegExCompiled {
    regex_t regex;
    size_t groups = 0;
    bool compiled = false;

    ~RegExCompiled()
    {
        // regfree is only called after regcomp succeeded, which the flag records.
        if (compiled)
            regfree(&regex);
    }
};

RegEx::RegEx(const char* pattern, bool noSubs) : m_valid(false)
{
    if (!pattern)
        return;
    try {
        std::unique_ptr<RegExCompiled> compiled(new RegExCompiled);
        // The match always ignores case. A null pattern or a failed compile leaves m_valid false,
        // so every Match returns false.
        if (regcomp(&compiled->regex, pattern, REG_EXTENDED | REG_ICASE) != 0)
            return;
        compiled->compiled = true;
        // Without groups only the whole match is reported.
        compiled->groups = noSubs ? 0 : size_t(compiled->regex.re_nsub);
        m_regex = std::move(compiled);
        m_valid = true;
    } catch (...) {
        m_regex.reset();
        m_valid = false;
    }
}

RegEx::~RegEx() = default;

bool RegEx::Match(const char* text)
{
    m_match.clear();
    m_subject.clear();
    if (!m_valid || !m_regex || !text)
        return false;
    try {
        std::vector<regmatch_t> found(m_regex->groups + 1);
        if (regexec(&m_regex->regex, text, found.size(), found.data(), 0) != 0)
            return false;
        // Offsets are rebased to the start of the whole match, so they index m_subject rather than
        // text.
        long base = long(found[0].rm_so);
        m_subject.assign(text + base, size_t(found[0].rm_eo - found[0].rm_so));
        for (const regmatch_t& entry : found) {
            // Groups that took no part come back from regexec with negative offsets and are stored
            // as (-1, -1).
            if (entry.rm_so < 0 || entry.rm_eo < entry.rm_so)
                m_match.emplace_back(-1, -1);
            else
                m_match.emplace_back(long(entry.rm_so) - base, long(entry.rm_eo) - base);
        }
        return true;
    } catch (...) {
        m_match.clear();
        m_subject.clear();
        return false;
    }
}

int RegEx::MatchCount()
{
    // After a successful match this is the group count plus one for the whole match; it is zero
    // after a failed match.
    return int(m_match.size());
}

std::string RegEx::Group(unsigned long index)
{
    if (index >= m_match.size())
        return std::string();
    const std::pair<long, long>& entry = m_match[index];
    // Returns empty both for an unused group and for an index past the last match; the two cannot
    // be told apart.
    if (entry.first < 0 || entry.second > long(m_subject.size()))
        return std::string();
    try {
        return m_subject.substr(size_t(entry.first), size_t(entry.second - entry.first));
    } catch (...) {
        return std::string();
    }
}

// ---------------------------------------------------------------- Tokenizer

Tokenizer::Tokenizer(const char* text, const char* separators)
    : m_working(nullptr), m_separators(separators), m_savePtr(nullptr), m_started(false)
{
    if (!text)
        return;
    // strtok_r writes terminators into its input, so the const text is copied: short texts into
    // the fixed buffer, longer ones into m_longCopy.
    if (strlen(text) <= 1022) {
        m_shortCopy.Set(text, 0);
        m_working = m_shortCopy.Str();
    } else {
        m_longCopy.Set(text, 0);
        m_working = m_longCopy.m_text;
    }
}

Tokenizer::Tokenizer(char* text, const char* separators, bool inPlace)
    : m_working(nullptr), m_separators(separators), m_savePtr(nullptr), m_started(false)
{
    if (!text)
        return;
    if (inPlace) {
        // inPlace cuts the caller's buffer, which must stay alive and writable while tokens are
        // used.
        m_working = text;
    } else {
        m_longCopy.Set(text, 0);
        m_working = m_longCopy.m_text;
    }
}

char* Tokenizer::Next()
{
    if (!m_working)
        return nullptr;
    // With null separators the whole text becomes a single, trimmed token.
    const char* separators = m_separators ? m_separators : "";
    for (;;) {
        // The first call hands over the buffer and later calls continue from m_savePtr. Tokens
        // point into the working buffer, so copying the Tokenizer is disallowed.
        char* token = strtok_r(m_started ? nullptr : m_working, separators, &m_savePtr);
        m_started = true;
        if (!token)
            return nullptr;
        token = Util::Trim(token);
        // Tokens that are all whitespace are skipped, so "a, ,b" split on ',' gives "a" and "b".
        if (*token)
            return token;
    }
}
