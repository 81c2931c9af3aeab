#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <sys/time.h>
#include <utility>
#include <vector>

#include "util/nstring.h"

// Clocks, time texts, size texts, text splitting and comparison helpers.
class Util {
public:
    static char VersionRevisionBuf[16];

    // Clocks and fixed answers.
    static time_t CurrentTime();
    // Microseconds since the epoch.
    static int64_t GetCurrentTicks();
    static int64_t timeSinceEpochMillisec();
    static int GetTimeOfDay(timeval* tv, struct timezone* tz);
    static bool isIpv6Enabled();
    static int NumberOfCpuCores();
    static void SetStandByMode(bool standBy);
    static void Init();
    static int64_t JoinInt64(unsigned hi, unsigned lo);
    static void SplitInt64(int64_t value, unsigned* hi, unsigned* lo);

    // Time texts, in the process's local time zone.
    // The log time stamp "%a %b %d %H:%M:%S.mmm YYYY"; returns the full length.
    static int FormatTime(timeval tv, char* buffer, int size);
    static CString FormatTime(timeval tv);
    // strftime with the first "zzz" of format replaced by the milliseconds.
    static void FormatTime(timeval tv, const char* format, char* buffer, int size);
    static void FormatTime(uint64_t nanoseconds, const char* format, char* buffer, int size);
    // ctime text without its line feed.
    static void FormatTime(time_t t, char* buffer, int size);
    static CString FormatTime(time_t t);

    // Seconds since the epoch of a broken-down UTC time.
    static time_t Timegm(const tm* t);
    static CString FormatSize(long long bytes);
    static CString FormatSpeed(int bytesPerSecond);
    // "%02x " for every byte.
    static CString FormatBuffer(const char* data, int length);

    // Splitting, trimming and comparison.
    static bool MatchFileExt(const char* fileName, const char* extensionList, const char* separators);
    static std::vector<CString> SplitStr(const char* text, const char* separators);
    static std::vector<CString> SplitCommandLine(const char* commandLine);
    static void TrimRight(char* text);
    static char* Trim(char* text);
    // Replaces from by a text that is not longer, in place, until no from is left.
    static char* ReduceStr(char* text, const char* from, const char* to);
    static bool EndsWith(const char* text, const char* ending, bool caseSensitive);
    static bool AlphaNum(const char* text);
    // Bob Jenkins' lookup2 hash.
    static uint32_t HashBJ96(const char* buffer, int length, unsigned initValue);
};

// Case-insensitive wildcard matcher: '*' any run, '?' one character, '#' one
// decimal digit. With keepGroups, Match records where each group matched: one
// group per '*' and per run of '?' and '#'.
class WildMask {
public:
    WildMask(const char* pattern, bool keepGroups);
    ~WildMask() {}

    bool Match(const char* text);
    void ExpandArray();

    CString m_mask;
    bool m_keepGroups;
    int m_groupCount;
    std::vector<int> m_groupStarts;
    std::vector<int> m_groupLengths;

private:
    void OpenGroup(int at);
    void CloseGroup(int at);
};

struct RegExCompiled;

// A case-insensitive POSIX extended regular expression, searched anywhere in a
// text. The matcher keeps its state on the heap, so long texts are safe.
class RegEx {
public:
    RegEx(const char* pattern, bool noSubs);
    ~RegEx();
    RegEx(const RegEx&) = delete;
    RegEx& operator=(const RegEx&) = delete;

    bool Match(const char* text);
    int MatchCount();
    std::string Group(unsigned long index);

    std::unique_ptr<RegExCompiled> m_regex;
    // Offsets of the whole match and of each group in m_subject; -1 when the
    // entry took no part in the match.
    std::vector<std::pair<long, long>> m_match;
    bool m_valid;

private:
    // The text of the last whole match.
    std::string m_subject;
};

// Cuts a text into trimmed, non-empty tokens.
class Tokenizer {
public:
    Tokenizer(const char* text, const char* separators);
    Tokenizer(char* text, const char* separators, bool inPlace);
    Tokenizer(const Tokenizer&) = delete;
    Tokenizer& operator=(const Tokenizer&) = delete;

    char* Next();

    ByteArray<1024> m_shortCopy;
    CString m_longCopy;
    char* m_working;
    const char* m_separators;
    char* m_savePtr;
    bool m_started;
};

// Text codecs for JSON, XML, URL and HTTP texts.
class WebUtil {
public:
    // The value after the quoted field name, or null; its length in valueLength.
    static const char* JsonFindField(const char* json, const char* fieldName, unsigned int* valueLength);
    static const char* JsonNextValue(const char* text, unsigned int* valueLength);

    static int DecodeBase64(char* input, int length, char* output);
    static CString XmlEncode(const char* raw);
    static void XmlDecode(char* text);
    static const char* XmlFindTag(const char* xml, const char* tag, int* valueLength);
    static bool XmlParseTagValue(const char* xml, const char* tag, char* value, int valueSize, const char** tagEnd);
    static void XmlStripTags(char* xml);
    static void XmlRemoveEntities(char* raw);
    static CString JsonEncode(const char* raw);
    // The text with the value of every member named by one of keys (a quoted
    // key before a ':', escapes decoded) replaced by "***", for log lines; it
    // need not be valid JSON. A quoted, object, list or bare value is masked
    // whole; an unterminated one to the end.
    static std::string JsonMaskValues(const char* text, const char* const* keys, size_t keyCount);
    static void JsonDecode(char* raw);
    static void HttpUnquote(char* raw);
    static void UrlDecode(char* raw);
    static CString UrlEncode(const char* raw);
    static CString Latin1ToUtf8(const char* raw);
    static time_t ParseRfc822DateTime(const char* text);
};

// An address split into protocol, credentials, host, port and resource.
class URL {
public:
    explicit URL(const char* address);

    void ParseUrl();

    CString m_address;
    CString m_protocol;
    CString m_user;
    CString m_password;
    CString m_host;
    CString m_resource;
    int m_port;
    bool m_valid;
};
