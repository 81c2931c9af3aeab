#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <sys/time.h>
#include <vector>

#include "log/logqueue.h"
#include "util/nstring.h"
#include "util/thread.h"

class DiskFile;

#define LOG_PRINTF(fmtIndex, argIndex) __attribute__((format(printf, fmtIndex, argIndex)))

// The four logging calls. Every call site passes __FILE__, __FUNCTION__ (or
// null) and __LINE__; the first form writes to the main log (id 0), the second
// to the log logId (an unregistered id writes to the main log).
void error(const char* file, const char* function, int line, const char* format, ...) LOG_PRINTF(4, 5);
void warn(const char* file, const char* function, int line, const char* format, ...) LOG_PRINTF(4, 5);
void info(const char* file, const char* function, int line, const char* format, ...) LOG_PRINTF(4, 5);
void detail(const char* file, const char* function, int line, const char* format, ...) LOG_PRINTF(4, 5);

void error(const char* file, const char* function, int line, int logId, const char* format, ...) LOG_PRINTF(5, 6);
void warn(const char* file, const char* function, int line, int logId, const char* format, ...) LOG_PRINTF(5, 6);
void info(const char* file, const char* function, int line, int logId, const char* format, ...) LOG_PRINTF(5, 6);
void detail(const char* file, const char* function, int line, int logId, const char* format, ...) LOG_PRINTF(5, 6);

// Most characters of the text one logging call formats; the rest is cut.
const int kMaxMessageText = 2047;

// The shared bodies; encrypt = false writes the payload as it is.
void verror(const char* file, const char* function, int line, int logId, bool encrypt, const char* format, va_list args);
void vwarn(const char* file, const char* function, int line, int logId, bool encrypt, const char* format, va_list args);
void vinfo(const char* file, const char* function, int line, int logId, bool encrypt, const char* format, va_list args);
void vdetail(const char* file, const char* function, int line, int logId, bool encrypt, const char* format, va_list args);

// A queued log record; its kinds are shared with the process runner.
class Message {
public:
    enum EKind {
        mkInfo = 0,
        mkWarning = 1,
        mkError = 2,
        mkDebug = 3,
        mkDetail = 4,
        mkProgramOutput = 5
    };

    Message(EKind kind, const char* text);
    ~Message();
    Message(const Message& other);
    Message& operator=(const Message& other);

    EKind m_kind;
    char* m_text;
};

// An object that can dump its debugging state into the log.
class Debuggable {
public:
    virtual ~Debuggable() {}
    virtual void DumpDebugInfo() = 0;
};

// One log: formats entries and appends them to one file per UTC day.
class Logger {
public:
    // path: "/folder/Name.ext"; fixed system paths are resolved for this
    // machine (PELLORIX_ROOT) here, once.
    explicit Logger(const char* path);
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Writes one entry line; the caller holds mutex().
    void Filelog(const char* format, ...) LOG_PRINTF(2, 3);
    // Names today's file and deletes files dated seven or more days back.
    void RotateLog();
    // Closes the file when the latest entry is 2 s or more away from now.
    void IntervalCheck();
    CString logFilename() const;
    // Deletes the current daily file from the disk.
    void ResetLog();
    void Clear();

    void RegisterDebuggable(Debuggable* object);
    void UnregisterDebuggable(Debuggable* object);
    void LogDebugInfo();

    Mutex& mutex() { return m_mutex; }

    // Writes one entry line (cut to kMaxEntryText characters), taking
    // mutex() itself: entries are prepared (encrypted) before it, on as
    // many threads as log at once.
    void writeEntry(const char* text);

    // Test seam: replaces the clock the logger reads (null restores the
    // system clock).
    typedef void (*TimeSource)(struct timeval* now);
    static void setTimeSourceForTesting(TimeSource source);
    static void currentTime(struct timeval* now);

    // Day number of a time in seconds: whole UTC days since the epoch.
    static int64_t dayNumber(int64_t seconds);

private:
    Mutex m_mutex;
    // The caller holds m_mutex.
    void writeLine(const char* text, size_t length);

    // Util::FormatTime of a time, its local time worked out once a second.
    struct StampCache {
        char text[50];
        int dot = -1;
        int64_t second = 0;
        bool valid = false;
    };
    static void formatStamp(StampCache& cache, const struct timeval& now, char* stamp, size_t size);
    StampCache m_stamp; // under m_mutex

    // Lines of one UTC day in a batch of queued lines; header holds the
    // prefix of its first line, for the key header of a new daily file.
    struct DayRun {
        int64_t day;
        int64_t lastSecond;
        size_t end;
        std::string header;
    };
    // Today's file named and open, the key header written when it is new;
    // false when there is no file to write to. The caller holds m_mutex.
    bool prepareFile(int64_t seconds, const char* headerPrefix);

    // Queued lines of one or more entries, with their day runs.
    struct QueuedLines {
        std::string lines;
        std::vector<DayRun> runs;
        bool empty() const { return lines.empty(); }
        void clear()
        {
            lines.clear();
            runs.clear();
        }
        void swap(QueuedLines& other)
        {
            lines.swap(other.lines);
            runs.swap(other.runs);
        }
    };
    // Writes a batch of lines; the caller holds m_mutex.
    void writeBatch(const QueuedLines& batch);
    // Appends one entry; the queue's lock is held, which also guards
    // m_queueStamp.
    void queueLine(QueuedLines& queued, const char* ids, size_t idsLength, const char* text, size_t length);
    StampCache m_queueStamp;
    // Entries are written a batch at a time, each call returning once its
    // line is in the file.
    LogQueue<QueuedLines> m_queue;

    std::deque<Message> m_messages;
    std::list<Debuggable*> m_debuggables;
    Mutex m_debugMutex;
    CString m_fileName;
    CString m_directory;
    CString m_baseName;
    std::unique_ptr<DiskFile> m_file;
    int64_t m_lastTime;
    bool m_writeHeader;
    // The folder was refused; said once until it is accepted again.
    bool m_folderRefused;
};

// The registry of loggers by log id. The instance lives until the process
// ends (it is never destroyed, so threads still logging at exit find it).
class LogManager {
public:
    static LogManager& instance();

    // Registers the main log and makes the session key.
    void init();
    // Registers a logger for path under id; an id already registered keeps
    // its first path.
    void addLogger(int id, const char* path);
    // The slot of id, or the slot of the main log for an unregistered id.
    std::unique_ptr<Logger>& getLogger(int id);
    std::unique_ptr<Logger>& getRootLogger();

    // The logger of id (the main log for an unregistered id), or null when
    // there is none; the logger stays valid to the end of the process.
    Logger* findLogger(int id);

    LogManager();
    ~LogManager();
    LogManager(const LogManager&) = delete;
    LogManager& operator=(const LogManager&) = delete;

private:
    Mutex m_registryMutex;
    std::map<int, std::unique_ptr<Logger>> m_loggers;
    // The main log's logger once registered; a logger is never replaced.
    std::atomic<Logger*> m_mainLogger{nullptr};
};

// Path of the main log as the system names it.
extern const char* const kMainLogPath;

// The entry text written in place of an entry that could not be encrypted
// safely (no random bytes for the key or the vector): the entry is withheld
// rather than written under a predictable key.
extern const char* const kWithheldEntryText;

// Most characters of entry text in one line.
const int kMaxEntryText = 2047;
