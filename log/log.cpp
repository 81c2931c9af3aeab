/*
 * Writes leveled entries to per-day log files, one Logger per log id, found through the
 * process-wide LogManager. The level functions format and cap an entry in logEntry, encrypt it
 * outside any lock, then push it into the logger's queue, which stamps lines and groups them into
 * day runs that the queue's callback writes under the logger's mutex. Unencrypted entries skip the
 * queue and go straight through Filelog. Before writing, prepareFile rotates to a new dated file
 * when the day moves forward, deletes files a week old, and writes a key header after each
 * rotation.
 */
#include "log/log.h"

#include "platform/systempaths.h"
#include "util/filesystem.h"
#include "util/trustedpath.h"
#include "util/messageencryptor.h"
#include "util/util.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <unistd.h>

// Path of log 0, the main log, which init registers.
const char* const kMainLogPath = SystemPaths::fixed(SystemPath::MainLog);
// Written in place of an entry when encryptMessage returns a null text, so the line still shows
// that something was logged.
const char* const kWithheldEntryText = "[entry withheld: log encryption unavailable]";

namespace {

// Null means the real clock; set only through setTimeSourceForTesting, and read atomically because
// any thread may log.
std::atomic<Logger::TimeSource> g_timeSource{nullptr};

unsigned long long threadId()
{
    // Copies as many bytes of pthread_t as fit into the integer, giving a printable number
    // whatever pthread_t's type; bytes not copied stay zero.
    pthread_t self = pthread_self();
    unsigned long long id = 0;
    memcpy(&id, &self, std::min(sizeof(self), sizeof(id)));
    return id;
}

// Length of the longest prefix of text[0..limit) that does not end inside a
// UTF-8 sequence.
int utf8Cut(const char* text, int limit)
{
    // For the bytes 'a', 0xC3, 0xA9 and limit 2, text[2] is a continuation byte, so cut drops to
    // 1, where 0xC3 is not, giving the prefix "a". text[limit] is read, so it must exist.
    int cut = limit;
    // Step back over continuation bytes, then over the lead byte they belong to.
    int back = 0;
    while (cut > 0 && back < 3 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        --cut;
        ++back;
    }
    return cut;
}

void logEntry(const char* level, const char* file, const char* function, int line, int logId, bool encrypt,
              const char* format, va_list args)
{
    // vsnprintf caps the message at kMaxMessageText bytes; a null format leaves it empty.
    char message[kMaxMessageText + 1];
    message[0] = 0;
    if (format)
        vsnprintf(message, sizeof(message), format, args);

    // The location suffix holds only the file's base name, plus the function when one is given.
    const char* base = file ? FileSystem::BaseFileName(file) : "";
    char suffix[2048];
    if (function)
        snprintf(suffix, sizeof(suffix), " (%s:%i:%s)", base, line, function);
    else
        snprintf(suffix, sizeof(suffix), " (%s:%i)", base, line);

    // payload is "LEVEL<tab>message (file:line:function)", the text that is later encrypted or
    // written.
    ByteArray<4096> payload;
    payload.Append(level);
    payload.Append("\t");
    payload.Append(message);
    payload.Append(suffix);

    // findLogger falls back to log 0; the entry is dropped only when that is missing too.
    Logger* logger = LogManager::instance().findLogger(logId);
    if (!logger)
        return;

    // Unencrypted entries are written at once under the logger's mutex, bypassing the queue and
    // its day runs.
    if (!encrypt) {
        Guard guard(&logger->mutex());
        logger->Filelog("%s", payload.m_chars);
        return;
    }

    MessageEncryptor& encryptor = MessageEncryptor::instance();
    if (encryptor.hasCipher()) {
        // An encrypted text cut to the line's limit would no longer decrypt,
        // so the plain text is shortened instead, keeping the location.
        static const int limit = MessageEncryptor::maxPlainLength(kMaxEntryText);
        // Example: a limit of 100, level "ERROR" and a 20-byte suffix give fixed 5 + 1 + 20 = 26
        // and room 74, so the message is cut to at most 74 bytes, stepped back off any UTF-8
        // sequence.
        if (payload.Length() > limit) {
            int fixed = int(strlen(level)) + 1 + int(strlen(suffix));
            int room = limit - fixed;
            if (room >= 0) {
                message[utf8Cut(message, std::min(room, int(strlen(message))))] = 0;
                payload.Format("%s\t%s%s", level, message, suffix);
            } else {
                // When level and suffix alone exceed the limit, the whole payload is cut instead,
                // losing part of the location.
                payload.m_chars[utf8Cut(payload.m_chars, limit)] = 0;
            }
        }
    }
    // Encrypted outside the lock, so that threads logging at once encrypt
    // side by side.
    CString text = encryptor.encryptMessage(payload.m_chars);
    // writeEntry only queues the text; stamping and file writes happen in the queue's callback.
    logger->writeEntry(text.IsNull() ? kWithheldEntryText : text.m_text);
}

} // namespace

// Defines per level a variadic call for the main log and one for a given log id, both always
// encrypted, plus a va_list form that takes the id and the encryption choice.
#define LOG_CALL(name, level)                                                                           \
    void name(const char* file, const char* function, int line, const char* format, ...)                 \
    {                                                                                                     \
        va_list args;                                                                                     \
        va_start(args, format);                                                                           \
        logEntry(level, file, function, line, 0, true, format, args);                                     \
        va_end(args);                                                                                     \
    }                                                                                                     \
    void name(const char* file, const char* function, int line, int logId, const char* format, ...)      \
    {                                                                                                     \
        va_list args;                                                                                     \
        va_start(args, format);                                                                           \
        logEntry(level, file, function, line, logId, true, format, args);                                 \
        va_end(args);                                                                                     \
    }                                                                                                     \
    void v##name(const char* file, const char* function, int line, int logId, bool encrypt,              \
                 const char* format, va_list args)                                                        \
    {                                                                                                     \
        logEntry(level, file, function, line, logId, encrypt, format, args);                              \
    }

LOG_CALL(error, "ERROR")
LOG_CALL(warn, "WARNING")
LOG_CALL(info, "INFO")
LOG_CALL(detail, "DETAIL")

// ---------------------------------------------------------------------------

Message::Message(EKind kind, const char* text) : m_kind(kind), m_text(text ? strdup(text) : nullptr) {}

Message::~Message() { free(m_text); }

Message::Message(const Message& other)
    : m_kind(other.m_kind), m_text(other.m_text ? strdup(other.m_text) : nullptr)
{
}

Message& Message::operator=(const Message& other)
{
    if (this != &other) {
        // The copy is made before the old text is freed, and self-assignment is skipped, so
        // assigning never leaves m_text pointing at freed memory.
        char* copy = other.m_text ? strdup(other.m_text) : nullptr;
        free(m_text);
        m_text = copy;
        m_kind = other.m_kind;
    }
    return *this;
}

// ---------------------------------------------------------------------------

Logger::Logger(const char* path)
    : m_queue([this](const QueuedLines& batch) {
          // The batch is written under the same mutex that guards m_file and the rotation state.
          Guard guard(&m_mutex);
          writeBatch(batch);
      }),
      m_lastTime(0), m_writeHeader(true), m_folderRefused(false)
{
    // Example: "/var/log/app.log" gives directory "/var/log" and base "app.log"; "app.log" gets
    // directory ".", and "/app.log" gets "/" rather than an empty directory.
    std::string resolved = SystemPaths::resolve(path ? path : "");
    size_t sep = resolved.find_last_of("/\\");
    if (sep == std::string::npos) {
        m_directory.Set(".");
        m_baseName.Set(resolved.c_str());
    } else {
        m_directory.Set(resolved.substr(0, sep).c_str());
        m_baseName.Set(resolved.c_str() + sep + 1);
        if (sep == 0)
            m_directory.Set("/");
    }
}

Logger::~Logger()
{
    // Waits for any write holding the mutex before closing the file.
    Guard guard(&m_mutex);
    m_file.reset();
}

void Logger::setTimeSourceForTesting(TimeSource source) { g_timeSource.store(source); }

void Logger::currentTime(struct timeval* now)
{
    TimeSource source = g_timeSource.load();
    if (source)
        source(now);
    else
        gettimeofday(now, nullptr);
}

// Example: -1 gives -1 / 86400 = 0 with remainder -1, so day -1; 86399 gives day 0.
int64_t Logger::dayNumber(int64_t seconds)
{
    // Whole days, rounded down also before the epoch.
    int64_t day = seconds / 86400;
    if (seconds % 86400 < 0)
        --day;
    return day;
}

void Logger::Filelog(const char* format, ...)
{
    // Formats up to one entry's length and writes straight to the file; logEntry calls it while
    // holding the logger's mutex.
    char text[kMaxEntryText + 1];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    writeLine(text, strlen(text));
}

namespace {

// Appends the decimal digits of value.
char* appendNumber(char* out, unsigned long long value)
{
    char digits[24];
    int n = 0;
    // The do-while emits "0" for zero; digits come out lowest first and are copied back in
    // reverse.
    do {
        digits[n++] = char('0' + value % 10);
        value /= 10;
    } while (value);
    while (n)
        *out++ = digits[--n];
    return out;
}

} // namespace

void Logger::writeEntry(const char* text)
{
    // Entries longer than kMaxEntryText are cut to that length.
    const size_t length = std::min(strlen(text), size_t(kMaxEntryText));
    // "\tPID\tTHREAD\t", the part of the prefix after the stamp.
    char ids[64];
    char* end = ids;
    *end++ = '\t';
    end = appendNumber(end, static_cast<unsigned long long>(getpid()));
    *end++ = '\t';
    end = appendNumber(end, threadId());
    *end++ = '\t';

    // The callback captures ids, end, text and length by reference from this frame.
    m_queue.push([&](QueuedLines& queued) { queueLine(queued, ids, size_t(end - ids), text, length); });
}

void Logger::queueLine(QueuedLines& queued, const char* ids, size_t idsLength, const char* text, size_t length)
{
    // Stamped in the order the entries queue, which is their order in the
    // file: stamps never go backwards.
    struct timeval now;
    currentTime(&now);
    char stamp[50];
    // m_queueStamp is a cache separate from writeLine's m_stamp.
    formatStamp(m_queueStamp, now, stamp, sizeof(stamp));
    const int64_t day = dayNumber(now.tv_sec);
    std::string& lines = queued.lines;
    std::vector<DayRun>& runs = queued.runs;
    const size_t start = lines.size();
    lines.append(stamp);
    lines.append(ids, idsLength);
    // A run starts at the batch's first line and wherever the day changes; its header is that
    // line's stamp and ids, used as the key header's prefix if the run opens a new file.
    if (runs.empty() || runs.back().day != day)
        runs.push_back(DayRun{day, 0, 0, lines.substr(start)});
    lines.append(text, length);
    lines.push_back('\n');
    // lastSecond lets prepareFile rotate by the run's last entry; end marks where the run's bytes
    // stop in lines.
    runs.back().lastSecond = now.tv_sec;
    runs.back().end = lines.size();
}

void Logger::writeBatch(const QueuedLines& batch)
{
    size_t start = 0;
    for (const DayRun& run : batch.runs) {
        // A run that prepareFile refuses is dropped, but start still advances, so later runs write
        // only their own bytes.
        if (prepareFile(run.lastSecond, run.header.c_str())) {
            m_file->Write(batch.lines.data() + start, static_cast<long long>(run.end - start));
            m_file->Flush();
        }
        start = run.end;
    }
}

bool Logger::prepareFile(int64_t seconds, const char* headerPrefix)
{
    // Rotates when no file is named yet or the day has moved forward; a clock that goes back to an
    // earlier day keeps the current file.
    if (m_fileName.IsEmpty() || dayNumber(m_lastTime) < dayNumber(seconds)) {
        m_file.reset();
        RotateLog();
    }
    m_lastTime = seconds;
    // An empty name after rotation means the folder was refused; every later write retries the
    // rotation.
    if (m_fileName.IsEmpty())
        return false;

    if (!m_file) {
        std::unique_ptr<DiskFile> file(new DiskFile);
        // A link planted at the log's name must not redirect root's writes.
        if (!file->Open(m_fileName.m_text, DiskFile::omAppend, true)) {
            // perror reports the failure on stderr; the file stays closed and the next write tries
            // again.
            perror(m_fileName.m_text);
            return false;
        }
        m_file = std::move(file);
    }
    // The file is open for appending (O_APPEND): every write lands at its
    // end without a seek.
    if (m_writeHeader) {
        // The header is headerPrefix followed by "{key}", or "{}" when there is no key; it is
        // written once after each rotation.
        CString key = MessageEncryptor::instance().getEncodedKey();
        m_file->Print("%s{%s}\n", headerPrefix, key.IsNull() ? "" : key.m_text);
        m_writeHeader = false;
    }
    return true;
}

void Logger::writeLine(const char* text, size_t length)
{
    struct timeval now;
    currentTime(&now);
    char stamp[50];
    formatStamp(m_stamp, now, stamp, sizeof(stamp));
    char prefix[128];
    // The prefix also serves as the header prefix if this write opens a new file.
    const int prefixLength = snprintf(prefix, sizeof(prefix), "%s\t%llu\t%llu\t", stamp,
                                      static_cast<unsigned long long>(getpid()), threadId());
    if (!prepareFile(now.tv_sec, prefix))
        return;
    m_file->Write(prefix, prefixLength);
    m_file->Write(text, static_cast<long long>(length));
    m_file->Write("\n", 1);
    m_file->Flush();
}

void Logger::formatStamp(StampCache& cache, const struct timeval& now, char* stamp, size_t size)
{
    // Falls back to full formatting for a microsecond count out of range, or for a buffer smaller
    // than the cache's text, which the memcpy below copies whole.
    if (now.tv_usec < 0 || now.tv_usec >= 1000000 || size < sizeof(cache.text)) {
        Util::FormatTime(now, stamp, int(size));
        return;
    }
    // The local time is worked out once a second; entries only change the
    // milliseconds.
    if (!cache.valid || cache.second != int64_t(now.tv_sec)) {
        struct timeval whole = now;
        whole.tv_usec = 0;
        Util::FormatTime(whole, cache.text, int(sizeof(cache.text)));
        const char* dot = strrchr(cache.text, '.');
        cache.dot = dot ? int(dot - cache.text) : -1;
        cache.second = now.tv_sec;
        // A stamp without a "." cannot take milliseconds, so the cache stays invalid and every
        // call formats in full.
        cache.valid = cache.dot >= 0;
        if (!cache.valid) {
            Util::FormatTime(now, stamp, int(size));
            return;
        }
    }
    memcpy(stamp, cache.text, sizeof(cache.text));
    // Example: tv_usec 123456 gives ms 123, written as '1', '2', '3' just after the dot.
    const int ms = int(now.tv_usec / 1000);
    stamp[cache.dot + 1] = char('0' + ms / 100);
    stamp[cache.dot + 2] = char('0' + ms / 10 % 10);
    stamp[cache.dot + 3] = char('0' + ms % 10);
}

void Logger::RotateLog()
{
    ByteArray<2048> directory(m_directory.m_text);
    ByteArray<2048> baseName(m_baseName.m_text);
    // Set before the folder check, so the next file opened gets a key header even after a refusal.
    m_writeHeader = true;

    ByteArray<2048> stem(baseName.m_chars);
    ByteArray<2048> extension;
    char* dot = strrchr(baseName.m_chars, '.');
    // "app.log" gives stem "app" and extension ".log"; a leading dot, as in ".log", stays in the
    // stem.
    if (dot && dot != baseName.m_chars) {
        extension = dot;
        stem.Set(baseName.m_chars, int(dot - baseName.m_chars));
    }

    // For "app.log" the mask is "app-####-##-##.log", the shape of the names made below.
    ByteArray<2048> mask("%s-####-##-##%s", stem.m_chars, extension.m_chars);

    struct timeval tv;
    currentTime(&tv);
    int64_t now = tv.tv_sec;
    int64_t today = dayNumber(now);

    // Root's entries are never written, nor old files deleted, through a
    // folder that someone else controls.
    CString reason;
    if (!TrustedPath::makeTrustedFolder(directory.m_chars, reason)) {
        // The refusal is printed only on the first of consecutive refusals; clearing m_fileName
        // makes prepareFile return false.
        if (!m_folderRefused)
            fprintf(stderr, "Logger: Refusing the log folder: %s\n", reason.m_text);
        m_folderRefused = true;
        m_fileName = CString();
        return;
    }
    m_folderRefused = false;

    {
        DirBrowser browser(directory.m_chars);
        WildMask wildMask(mask.m_chars, true);
        while (const char* name = browser.Next()) {
            if (!wildMask.Match(name) || wildMask.m_groupCount < 3)
                continue;
            // The date is in the last three groups (the stem could hold
            // wildcard characters of its own).
            int first = wildMask.m_groupCount - 3;
            ByteArray<2048> path("%s%c%s", directory.m_chars, '/', name);
            struct tm date;
            memset(&date, 0, sizeof(date));
            // atoi reads each group's digits up to the next non-digit.
            date.tm_year = atoi(name + wildMask.m_groupStarts[first]) - 1900;
            date.tm_mon = atoi(name + wildMask.m_groupStarts[first + 1]) - 1;
            date.tm_mday = atoi(name + wildMask.m_groupStarts[first + 2]);
            int64_t day = dayNumber(static_cast<int64_t>(Util::Timegm(&date)));
            // Files dated seven or more days before today are deleted: with today as day 100, a
            // file of day 93 goes and one of day 94 stays.
            if (day <= today - 7)
                FileSystem::DeleteFile(path.m_chars);
        }
    }

    time_t nowTime = static_cast<time_t>(now);
    struct tm utc;
    memset(&utc, 0, sizeof(utc));
    gmtime_r(&nowTime, &utc);
    // The new name uses today's UTC date, with month and day padded to two digits, so later
    // rotations match it with the mask above.
    m_fileName.Format("%s%c%s-%i-%.2i-%.2i%s", directory.m_chars, '/', stem.m_chars, utc.tm_year + 1900,
                      utc.tm_mon + 1, utc.tm_mday, extension.m_chars);
}

void Logger::IntervalCheck()
{
    Guard guard(&m_mutex);
    if (!m_file)
        return;
    struct timeval now;
    currentTime(&now);
    int64_t distance = static_cast<int64_t>(now.tv_sec) - m_lastTime;
    // A gap of two seconds or more in either direction closes the file; the next write reopens it
    // by name.
    if (distance >= 2 || distance <= -2)
        m_file.reset();
}

CString Logger::logFilename() const { return m_fileName; }

void Logger::ResetLog()
{
    // Deletes only the current file; m_file is left as it is.
    if (!m_fileName.IsEmpty())
        FileSystem::DeleteFile(m_fileName.m_text);
}

void Logger::Clear()
{
    Guard guard(&m_mutex);
    m_messages.clear();
}

void Logger::RegisterDebuggable(Debuggable* object)
{
    Guard guard(&m_debugMutex);
    m_debuggables.push_back(object);
}

void Logger::UnregisterDebuggable(Debuggable* object)
{
    Guard guard(&m_debugMutex);
    m_debuggables.remove(object);
}

void Logger::LogDebugInfo()
{
    static const char* const kDashes = "--------------------------------------------";
    // The banners go through info, so they land in the main log, encrypted, whichever logger this
    // is.
    info(__FILE__, __FUNCTION__, __LINE__, "%s", kDashes);
    info(__FILE__, __FUNCTION__, __LINE__, "Dumping debug info to log");
    info(__FILE__, __FUNCTION__, __LINE__, "%s", kDashes);
    {
        // Each DumpDebugInfo runs with m_debugMutex held.
        Guard guard(&m_debugMutex);
        for (Debuggable* object : m_debuggables)
            object->DumpDebugInfo();
    }
    info(__FILE__, __FUNCTION__, __LINE__, "%s", kDashes);
}

// ---------------------------------------------------------------------------

LogManager& LogManager::instance()
{
    // Never destroyed: detached threads may still log while the process exits.
    static LogManager* manager = new LogManager;
    return *manager;
}

LogManager::LogManager() {}

LogManager::~LogManager() {}

void LogManager::init()
{
    // Registers the main log first, so findLogger's fallback to id 0 has a target.
    addLogger(0, kMainLogPath);
    MessageEncryptor& encryptor = MessageEncryptor::instance();
    // A second key would not match the headers already written this run.
    if (!encryptor.hasCipher())
        encryptor.genKey();
}

void LogManager::addLogger(int id, const char* path)
{
    Guard guard(&m_registryMutex);
    std::unique_ptr<Logger>& slot = m_loggers[id];
    // A second call for an existing id keeps the first logger and ignores the new path.
    if (!slot)
        slot.reset(new Logger(path));
    // Publishing the main logger with release lets findLogger read it without the lock, using
    // acquire.
    if (id == 0)
        m_mainLogger.store(slot.get(), std::memory_order_release);
}

std::unique_ptr<Logger>& LogManager::getLogger(int id)
{
    Guard guard(&m_registryMutex);
    auto it = m_loggers.find(id);
    if (it != m_loggers.end() && it->second)
        return it->second;
    // Unknown ids fall back to slot 0.
    return m_loggers[0];
}

std::unique_ptr<Logger>& LogManager::getRootLogger()
{
    Guard guard(&m_registryMutex);
    return m_loggers[0];
}

Logger* LogManager::findLogger(int id)
{
    // Most entries go to the main log: found without the registry's lock.
    if (id == 0) {
        if (Logger* main = m_mainLogger.load(std::memory_order_acquire))
            return main;
    }
    Guard guard(&m_registryMutex);
    auto it = m_loggers.find(id);
    if (it != m_loggers.end() && it->second)
        return it->second.get();
    // Unknown ids fall back to the main log; the result is null only when no main logger has been
    // added.
    it = m_loggers.find(0);
    if (it != m_loggers.end())
        return it->second.get();
    return nullptr;
}
