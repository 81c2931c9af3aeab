/*
 * Starts external programs with fork and exec, feeds their merged standard output and error back
 * line by line, and turns tagged lines into log messages. exec repeats runOnce, which calls
 * startProcess to build pipes and fork, where the child runs runChild. runOnce then reads the
 * start status, lets a ChildWatchDog kill the child if its first (marker) line does not arrive in
 * time, passes each later line through processOutput, printMessage and addMessage, and finally
 * collects the child. m_childMutex guards m_processId, m_childAlive and m_exitResult, which other
 * threads reach through terminate, interrupt and signalChild. Every live controller sits in a
 * static list that terminateAll walks under m_runningMutex.
 */
#include "util/process.h"

#include "platform/spawnchild.h"
#include "util/filesystem.h"
#include "util/trustedpath.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

// While this stays null, initFromCurrentProcess adds nothing, so a child gets only the variables
// set through setEnvVar.
char** g_EnvironmentVariables = nullptr;

// Filled by the constructor and emptied by the destructor, both under m_runningMutex, so
// terminateAll never walks a controller that has been destroyed.
std::vector<ProcessController*> ProcessController::m_runningScripts;
Mutex ProcessController::m_runningMutex;

namespace {

const char kStartFailurePrefix[] = "[ERROR] Could not start ";
// sizeof counts the terminating zero; without the minus one, the strncmp in runOnce would also
// demand the line end right after the prefix.
const size_t kStartFailurePrefixLength = sizeof(kStartFailurePrefix) - 1;
// fgets hands a longer line over in pieces of at most kLineBufferSize - 1 bytes, each of which
// becomes its own message.
const int kLineBufferSize = 10240;
// How long to wait for a child after a SIGKILL before giving up on it.
const long kKillWaitUs = 5 * 1000 * 1000;

// A write to a child that has gone must give EPIPE, not end the daemon.
void ignoreSigpipe()
{
    // call_once makes concurrent constructors install this at most once; a SIGPIPE handler the
    // daemon installed itself is left in place.
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction current;
        if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
            signal(SIGPIPE, SIG_IGN);
    });
}

// strerror_r is the XSI form (int) or the GNU form (char*) by platform.
[[maybe_unused]] const char* pickErrorText(int result, const char* buffer)
{
    // The XSI form returns 0 on success and leaves the text in buffer; overload resolution on
    // strerror_r's return type picks the matching form at compile time.
    return result == 0 ? buffer : "Unknown error";
}
[[maybe_unused]] const char* pickErrorText(const char* result, const char*) { return result; }

std::string errorText(int code)
{
    char buffer[1024];
    buffer[0] = 0;
    return pickErrorText(strerror_r(code, buffer, sizeof(buffer)), buffer);
}

// Resetting to -1 lets the cleanup paths call this again on the same variable without closing a
// number that has since been reused.
void closeFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Only async-signal-safe calls from here to exec: the child of a threaded
// process must not take a lock or allocate.
void writeAll(int fd, const void* data, size_t size)
{
    // Short writes are continued; any error other than EINTR drops the rest, since the child has
    // nowhere to report it.
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        p += n;
        size -= size_t(n);
    }
}

// The pointers refer to storage in startProcess's frame, which the forked child sees unchanged.
// inRead and nullFd are -1 when there is no input pipe or the run is not detached.
struct ChildSetup {
    int outWrite;
    int inRead;
    int statusWrite;
    int nullFd;
    const char* file;
    char** argv;
    char** env;
    const char* workingDir;
    int maxFd;
};

// The errno goes through the status pipe to readStartStatus in the parent. The exit status
// kStartFailureStatus alone is not taken as a failed start: runOnce maps it to -1 only when the
// first line after the marker carries the start-failure prefix.
[[noreturn]] void failChild(int statusFd, int code)
{
    if (statusFd >= 0)
        writeAll(statusFd, &code, sizeof(code));
    _exit(ProcessController::kStartFailureStatus);
}

// Marked rather than closed, so the status pipe stays open up to exec to report a failed exec and
// then closes by itself, which tells the parent the start worked. Flag value 4 is the kernel's
// close-range cloexec flag; where the call is missing or fails, the loop does the same job up to
// maxFd.
void markAllCloseOnExec(int maxFd)
{
#if defined(SYS_close_range)
    const unsigned kCloseRangeCloexec = 1u << 2;
    if (syscall(SYS_close_range, 3u, ~0u, kCloseRangeCloexec) == 0)
        return;
#endif
    for (int fd = 3; fd < maxFd; ++fd) {
        int flags = fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC))
            fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

[[noreturn]] void runChild(const ChildSetup& s)
{
    // Its own process group, so that terminate() reaches its children too.
    setsid();

    // Ignored signals and the mask survive exec; the program gets the defaults.
    struct sigaction dfl;
    memset(&dfl, 0, sizeof(dfl));
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    // Moved above 2 first: a pipe end may itself be 0, 1 or 2 when the daemon
    // runs with those closed, and dup2 onto it would lose it.
    int status = fcntl(s.statusWrite, F_DUPFD_CLOEXEC, 3);
    int out = fcntl(s.outWrite, F_DUPFD_CLOEXEC, 3);
    int in = s.inRead >= 0 ? fcntl(s.inRead, F_DUPFD_CLOEXEC, 3) : -1;
    int devNull = s.nullFd >= 0 ? fcntl(s.nullFd, F_DUPFD_CLOEXEC, 3) : -1;
    if (status < 0 || out < 0 || (s.inRead >= 0 && in < 0))
        failChild(status, errno);

    // Standard output and error share the one pipe, so the parent reads both in the order they
    // were written.
    if (dup2(out, 1) < 0 || dup2(out, 2) < 0)
        failChild(status, errno);
    if (in >= 0 && dup2(in, 0) < 0)
        failChild(status, errno);

    // Descriptors the daemon opened without close-on-exec stay behind.
    markAllCloseOnExec(s.maxFd);

    // The start marker.
    writeAll(1, "\n", 1);

    // A detached child's later output has no reader: it goes nowhere instead
    // of into a closed pipe.
    if (devNull >= 0) {
        // The pipe copy in out is close-on-exec, so once exec succeeds the parent's read end
        // reaches EOF right after the marker.
        dup2(devNull, 1);
        dup2(devNull, 2);
    }

    // Done after the marker, so a failed chdir still shows up as a start error through the status
    // pipe and not as a hang.
    if (s.workingDir && chdir(s.workingDir) != 0)
        failChild(status, errno);

    // execvp takes the program's environment from environ; assigning it hands over the prepared
    // array without allocating.
    environ = s.env;
    execvp(s.file, s.argv);
    failChild(status, errno);
}

// The errno of a failed start, or 0 once the program runs (the status pipe
// closes on exec).
int readStartStatus(int fd)
{
    // Outcomes: EOF before any byte means exec succeeded, giving 0; a full four-byte code such as
    // ENOENT from failChild is returned as it is; a partial or zero code gives EIO; a read error
    // other than EINTR is treated as a start.
    int code = 0;
    char* p = reinterpret_cast<char*>(&code);
    size_t got = 0;
    while (got < sizeof(code)) {
        ssize_t n = ::read(fd, p + got, sizeof(code) - got);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return 0;
        }
        if (n == 0)
            break;
        got += size_t(n);
    }
    if (got == 0)
        return 0;
    if (got < sizeof(code) || code == 0)
        return EIO;
    return code;
}

void sleepMicroseconds(long us)
{
    struct timespec ts;
    ts.tv_sec = us / 1000000;
    // For example, 10000 us becomes 0 s and 10,000,000 ns; nanosleep writes the time left back
    // into ts, so an interrupted sleep resumes with only the rest.
    ts.tv_nsec = (us % 1000000) * 1000;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

} // namespace

// ---------------------------------------------------------------------------

void EnvironmentStrings::clear() { std::vector<CString>::clear(); }

void EnvironmentStrings::initFromCurrentProcess()
{
    // Appends to what is already there; resetEnv clears the list first.
    for (char** entry = g_EnvironmentVariables; entry && *entry; ++entry)
        emplace_back(*entry);
}

void EnvironmentStrings::append(const char* text)
{
    if (text)
        emplace_back(text);
}

void EnvironmentStrings::append(CString&& text)
{
    // Covers the result of CString::FormatStr in setEnvVar; a null string is dropped, not stored
    // as an entry.
    if (!text.IsNull())
        push_back(std::move(text));
}

std::vector<char*> EnvironmentStrings::getStrings()
{
    // The pointers point into the stored CStrings and stay valid only until the list changes; null
    // entries are skipped and a null ends the array, as exec expects.
    std::vector<char*> strings;
    strings.reserve(size() + 1);
    for (CString& text : *this) {
        if (text.m_text)
            strings.push_back(text.m_text);
    }
    strings.push_back(nullptr);
    return strings;
}

// ---------------------------------------------------------------------------

ChildWatchDog::ChildWatchDog(ProcessController* owner, pid_t processId, const char* infoName, int timeoutMs)
    : m_processId(processId), m_infoName(infoName), m_owner(owner), m_timeoutMs(timeoutMs)
{
}

void ChildWatchDog::run() { Run(); }

// Checks m_stopped every 10 ms. If m_timeoutMs passes first, it kills the child alone (not its
// group); runOnce then reaches EOF without a marker and asks exec to start the program again.
void ChildWatchDog::Run()
{
    auto start = std::chrono::steady_clock::now();
    if (m_stopped)
        return;
    while (!m_stopped) {
        auto elapsed = std::chrono::steady_clock::now() - start;
        if (std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() >= m_timeoutMs)
            break;
        sleepMicroseconds(10000);
    }
    if (m_stopped)
        return;
    info(__FILE__, __FUNCTION__, __LINE__, "Restarting hanging child process for %s",
         m_infoName.m_text ? m_infoName.m_text : "(null)");
    // Through the owner, which never signals a child it has already reaped.
    m_owner->signalChild(SIGKILL, false);
}

// ---------------------------------------------------------------------------

ProcessController::ProcessController()
    : m_workingDir(nullptr),
      m_logPrefix(nullptr),
      m_terminated(false),
      m_completed(false),
      m_detached(false),
      m_needWrite(false),
      m_logOutput(true),
      m_readPipe(nullptr),
      m_writePipe(nullptr),
      m_processId(0),
      m_watchdogTimeoutMs(kDefaultWatchdogTimeoutMs),
      m_killWaitUs(kKillWaitUs),
      m_childAlive(false),
      m_exitResult(0),
      m_execActive(false),
      m_lastResult(0)
{
    // Makes writes through m_writePipe to a child that has ended fail with EPIPE.
    ignoreSigpipe();
    resetEnv();
    Guard guard(&m_runningMutex);
    m_runningScripts.push_back(this);
}

// Unregistered first, so terminateAll cannot reach this object while the rest of it is being torn
// down.
ProcessController::~ProcessController()
{
    {
        Guard guard(&m_runningMutex);
        m_runningScripts.erase(std::remove(m_runningScripts.begin(), m_runningScripts.end(), this),
                               m_runningScripts.end());
    }
    // The child is left running; it is only collected once it ends.
    Guard guard(&m_childMutex);
    // Hands a still-running child to collectWhenEnded so it can be collected once it ends.
    abandonChildLocked();
}

const char* ProcessController::name() const { return m_infoName.m_text ? m_infoName.m_text : "(null)"; }

bool ProcessController::readLine(char* buffer, int size, FILE* pipe)
{
    // fgets keeps the newline; processOutput trims it.
    return fgets(buffer, size, pipe) != nullptr;
}

void ProcessController::addMessage(Message::EKind kind, const char* text)
{
    // mkDebug, which processOutput can produce, falls to default and is not logged here.
    switch (kind) {
    case Message::mkInfo:
        info(__FILE__, __FUNCTION__, __LINE__, "ProcessController: %s", text);
        break;
    case Message::mkWarning:
        warn(__FILE__, __FUNCTION__, __LINE__, "ProcessController: %s", text);
        break;
    case Message::mkError:
        error(__FILE__, __FUNCTION__, __LINE__, "ProcessController: %s", text);
        break;
    case Message::mkDetail:
        detail(__FILE__, __FUNCTION__, __LINE__, "ProcessController: %s", text);
        break;
    case Message::mkProgramOutput:
        if (m_logOutput)
            detail(__FILE__, __FUNCTION__, __LINE__, "ProcessController: %s", text);
        break;
    default:
        break;
    }
}

// Ignores the name and always returns defaultValue.
const char* ProcessController::getOptValue(const char*, const char* defaultValue) { return defaultValue; }

void ProcessController::resetEnv()
{
    m_environment.clear();
    m_environment.initFromCurrentProcess();
}

int ProcessController::execDetached(const char* stdinText)
{
    m_detached = true;
    // The text is written only once the marker has been read, and only when m_needWrite gave the
    // run a write pipe.
    m_stdinText.Set(stdinText);
    return exec();
}

int ProcessController::exec()
{
    m_completed = false;
    // A controller already terminated returns 0 without starting anything; renew clears the flag.
    if (m_terminated) {
        m_lastResult = 0;
        m_completed = true;
        return 0;
    }
    m_execActive = true;

    int result = 0;
    bool restart = false;
    // Shared across the loop's runs, so the permission repair is tried at most once per exec.
    bool permissionsFixed = false;
    do {
        result = runOnce(restart, permissionsFixed);
    } while (restart && !m_terminated);

    m_execActive = false;
    m_lastResult = result;
    m_completed = true;
    return result;
}

void ProcessController::startProcess(int& readFd, int& writeFd, int& statusFd)
{
    readFd = -1;
    writeFd = -1;
    statusFd = -1;

    int outPipe[2] = {-1, -1};
    int inPipe[2] = {-1, -1};
    int statusPipe[2] = {-1, -1};
    // Every pipe is close-on-exec, so programs the daemon starts elsewhere do not inherit these
    // ends.
    if (pipe2(outPipe, O_CLOEXEC) != 0)
        return;
    if (m_needWrite && pipe2(inPipe, O_CLOEXEC) != 0) {
        error(__FILE__, __FUNCTION__, __LINE__, "ProcessController: Could not open write pipe: errno %i", errno);
        closeFd(outPipe[0]);
        closeFd(outPipe[1]);
        return;
    }
    if (pipe2(statusPipe, O_CLOEXEC) != 0) {
        error(__FILE__, __FUNCTION__, __LINE__, "ProcessController: Could not open status pipe: errno %i", errno);
        closeFd(outPipe[0]);
        closeFd(outPipe[1]);
        closeFd(inPipe[0]);
        closeFd(inPipe[1]);
        return;
    }
    int nullFd = m_detached ? ::open("/dev/null", O_RDWR | O_CLOEXEC) : -1;

    // Everything the child needs is built here: it may not allocate.
    static char emptyText[] = "";
    // Built before fork because the child may not allocate.
    std::vector<char*> env = m_environment.getStrings();
    std::vector<char*> argv;
    argv.reserve(m_args.size() + 2);
    char* file = m_script.m_text ? m_script.m_text : emptyText;
    argv.push_back(file);
    for (CString& arg : m_args)
        argv.push_back(arg.m_text ? arg.m_text : emptyText);
    argv.push_back(nullptr);
    CString workingDir(m_workingDir && *m_workingDir ? m_workingDir : nullptr);

    long openMax = sysconf(_SC_OPEN_MAX);
    ChildSetup setup;
    setup.outWrite = outPipe[1];
    setup.inRead = inPipe[0];
    setup.statusWrite = statusPipe[1];
    setup.nullFd = nullFd;
    setup.file = file;
    setup.argv = argv.data();
    setup.env = env.data();
    setup.workingDir = workingDir.m_text;
    // Bounds the fallback loop in markAllCloseOnExec; for example openMax of -1 (no limit
    // reported) gives 65536.
    setup.maxFd = (openMax <= 0 || openMax > 65536) ? 65536 : int(openMax);

    pid_t pid = fork();
    if (pid == 0)
        runChild(setup);
    // Saved at once: taking the lock and closing descriptors below can change errno.
    int forkError = errno;
    if (pid > 0) {
        // Recorded under the lock so signalChild and terminate on other threads see the child from
        // now on.
        Guard guard(&m_childMutex);
        m_processId = pid;
        m_childAlive = true;
        m_exitResult = 0;
    }

    // The parent must drop the child's ends, or the read end would never reach EOF while the
    // parent still held a write end.
    closeFd(outPipe[1]);
    closeFd(inPipe[0]);
    closeFd(statusPipe[1]);
    closeFd(nullFd);

    if (pid < 0) {
        error(__FILE__, __FUNCTION__, __LINE__, "ProcessController: Could not start %s: errno %i", name(), forkError);
        closeFd(outPipe[0]);
        closeFd(inPipe[1]);
        closeFd(statusPipe[0]);
        return;
    }
    readFd = outPipe[0];
    writeFd = inPipe[1];
    statusFd = statusPipe[0];
}

// Returns the run's result and sets restart when exec should start the program again.
int ProcessController::runOnce(bool& restart, bool& permissionsFixed)
{
    restart = false;
    int readFd = -1, writeFd = -1, statusFd = -1;
    startProcess(readFd, writeFd, statusFd);
    if (readFd < 0)
        return -1;

    m_readPipe = fdopen(readFd, "r");
    if (!m_readPipe) {
        error(__FILE__, __FUNCTION__, __LINE__, "ProcessController: Could not open read pipe to %s", name());
        closeFd(readFd);
        closeFd(writeFd);
        closeFd(statusFd);
        // Killed and collected, so a failed stream setup leaves no unreaped child.
        signalChild(SIGKILL, true);
        collectChild();
        return -1;
    }
    m_writePipe = nullptr;
    if (m_needWrite) {
        m_writePipe = fdopen(writeFd, "w");
        if (!m_writePipe) {
            error(__FILE__, __FUNCTION__, __LINE__, "ProcessController: Could not open write pipe to %s", name());
            fclose(m_readPipe);
            m_readPipe = nullptr;
            closeFd(writeFd);
            closeFd(statusFd);
            signalChild(SIGKILL, true);
            collectChild();
            return -1;
        }
    }

    // Started before the start status is read, so a child whose marker line does not arrive within
    // m_watchdogTimeoutMs is killed.
    ChildWatchDog watchdog(this, m_processId, m_infoName.m_text, m_watchdogTimeoutMs);
    watchdog.start();

    int startError = readStartStatus(statusFd);
    closeFd(statusFd);
    bool retry = false;
    // EACCES gets one attempt to repair the file's permissions; when that goes ahead, the run ends
    // with restart set.
    if (startError == EACCES && !permissionsFixed) {
        permissionsFixed = true;
        retry = fixExecPermission();
    }
    if (startError != 0 && !retry) {
        // Logged here: the child may not take the logger's lock.
        error(__FILE__, __FUNCTION__, __LINE__, "ChildProcess: [ERROR] Could not start: %s",
              m_script.m_text ? m_script.m_text : "");
        std::string line = kStartFailurePrefix;
        line += m_script.m_text ? m_script.m_text : "";
        line += ": ";
        line += errorText(startError);
        processOutput(line.c_str());
    }

    std::vector<char> buffer(kLineBufferSize, 0);
    bool markerSeen = false;
    bool firstAfterMarker = true;
    bool startFailureLine = false;
    // Ends on terminate, detach, EOF or a read error; an EINTR error is cleared and the read
    // retried. The marker line is consumed without being shown and stops the watchdog.
    while (!m_terminated && !m_detached && !feof(m_readPipe) && !ferror(m_readPipe)) {
        if (!readLine(buffer.data(), kLineBufferSize, m_readPipe)) {
            if (ferror(m_readPipe) && errno == EINTR)
                clearerr(m_readPipe);
            continue;
        }
        if (!markerSeen) {
            markerSeen = true;
            watchdog.stop();
            continue;
        }
        if (firstAfterMarker) {
            firstAfterMarker = false;
            startFailureLine = strncmp(buffer.data(), kStartFailurePrefix, kStartFailurePrefixLength) == 0;
        }
        processOutput(buffer.data());
    }
    // A detached run skips the loop, so the marker is read here alone; that blocks until the
    // marker or EOF arrives.
    if (!markerSeen && m_detached && !feof(m_readPipe) && !ferror(m_readPipe)) {
        if (readLine(buffer.data(), kLineBufferSize, m_readPipe))
            markerSeen = true;
    }
    // The watchdog is a local that calls back into this object, so its thread must have finished
    // before it goes out of scope.
    watchdog.stop();
    while (watchdog.m_running)
        sleepMicroseconds(5000);

    // For a detached run the stdin text goes out only now, after the marker, and closing the
    // stream gives the child EOF on its input.
    fclose(m_readPipe);
    m_readPipe = nullptr;
    if (m_writePipe) {
        if (m_detached && !m_stdinText.IsEmpty())
            fputs(m_stdinText.m_text, m_writePipe);
        fclose(m_writePipe);
        m_writePipe = nullptr;
    }

    if (m_terminated && m_infoName.m_text)
        warn(__FILE__, __FUNCTION__, __LINE__, "ProcessController: Interrupted %s", m_infoName.m_text);

    // A failed start gives -1; a terminated run kills the group and gives the exit status, or 0
    // when detached; a normal run gives the exit status, with 137 for SIGKILL; a detached child
    // that printed its marker is left running and not collected here.
    int result = 0;
    if (startError != 0) {
        collectChild();
        result = -1;
    } else if (m_terminated) {
        // terminate() may have come before the pid was known.
        signalChild(SIGKILL, true);
        int status = collectChild();
        result = m_detached ? 0 : status;
    } else if (!m_detached) {
        result = collectChild();
        if (result == kStartFailureStatus && startFailureLine)
            result = -1;
    } else if (!markerSeen) {
        // A detached child that ended (or was killed) before its marker.
        collectChild();
    }

    // A start again is asked for after a permission repair, or when no marker was seen without
    // terminate or a start error, as after a watchdog kill; exec then runs runOnce again.
    if (retry && !m_terminated) {
        restart = true;
        return result;
    }
    if (markerSeen || m_terminated || startError != 0)
        return result;
    restart = true;
    return result;
}

bool ProcessController::fixExecPermission()
{
    const char* path = m_script.m_text ? m_script.m_text : "";
    // A path someone else can change could be swapped for their own program
    // between the repair and the start.
    CString reason;
    // An untrusted path returns false, so runOnce reports the EACCES as a start failure.
    if (!TrustedPath::isTrustedFile(path, reason)) {
        warn(__FILE__, __FUNCTION__, __LINE__, "ProcessController: Not fixing permissions for %s: %s", path,
             reason.m_text ? reason.m_text : "");
        return false;
    }
    // Logged here: the child may not take the logger's lock.
    error(__FILE__, __FUNCTION__, __LINE__, "ChildProcess: [WARNING] Fixing permissions for: %s", path);
    std::string line = "[WARNING] Fixing permissions for";
    line += path;
    processOutput(line.c_str());
    FileSystem::FixExecPermission(path);
    return true;
}

int ProcessController::collectChild()
{
    // Waits up to the watchdog timeout, for example 1000 ms as 1,000,000 us, then kills the group
    // and waits m_killWaitUs (5 s); a child still not collected is abandoned and the result
    // becomes -1.
    if (!reapChild(long(m_watchdogTimeoutMs) * 1000)) {
        warn(__FILE__, __FUNCTION__, __LINE__,
             "ProcessController: %s did not exit after its output ended; killing it", name());
        signalChild(SIGKILL, true);
        if (!reapChild(m_killWaitUs)) {
            Guard guard(&m_childMutex);
            abandonChildLocked();
            m_exitResult = -1;
        }
    }
    Guard guard(&m_childMutex);
    return m_exitResult;
}

bool ProcessController::signalChild(int sig, bool group)
{
    Guard guard(&m_childMutex);
    pid_t pid = m_processId;
    // Only while m_childAlive holds under the lock, so a pid already reaped and maybe reused is
    // never signalled.
    if (!m_childAlive || pid <= 0)
        return false;
    pid_t target = pid;
    // The group is used only once the child leads it; before its setsid has run, getpgid differs
    // and only the child itself is signalled.
    if (group && getpgid(pid) == pid)
        target = -pid;
    return ::kill(target, sig) == 0;
}

int ProcessController::resultOfStatus(int status)
{
    // For example a normal exit 3 gives 3, and death by SIGKILL (9) gives 137.
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

// Returns true once the child is collected; with no live child it returns true only if there ever
// was one. The lock is released while sleeping, so signalChild can run in between.
bool ProcessController::reapChild(long timeoutUs)
{
    long waited = 0;
    long step = 100;
    for (;;) {
        {
            Guard guard(&m_childMutex);
            if (!m_childAlive)
                return m_processId != 0;
            int status = 0;
            pid_t r = waitpid(m_processId, &status, WNOHANG);
            if (r == m_processId) {
                m_childAlive = false;
                m_exitResult = resultOfStatus(status);
                return true;
            }
            if (r < 0 && errno != EINTR) {
                // Collected elsewhere (SIGCHLD ignored): its status is lost.
                m_childAlive = false;
                m_exitResult = -1;
                return true;
            }
        }
        if (waited >= timeoutUs)
            return false;
        sleepMicroseconds(step);
        waited += step;
        // Steps of 100, 200, 400 us and so on, capped at 10 ms.
        step = std::min(step * 2, 10000L);
    }
}

void ProcessController::abandonChildLocked()
{
    if (!m_childAlive)
        return;
    // Cleared first so no later signal reaches the pid.
    m_childAlive = false;
    int status = 0;
    pid_t pid = m_processId;
    // A nonzero result means the child was just collected or cannot be waited for; only a child
    // still running is handed to collectWhenEnded.
    if (waitpid(pid, &status, WNOHANG) != 0)
        return;
    collectWhenEnded(pid);
}

void ProcessController::terminate()
{
    // Set before signalling so exec's loop and runOnce's read loop stop instead of starting the
    // program again.
    m_terminated = true;
    if (!signalChild(SIGKILL, true)) {
        if (!m_completed)
            error(__FILE__, __FUNCTION__, __LINE__, "ProcessController: Could not terminate %s", name());
        return;
    }
    // A running exec collects the child itself; otherwise nobody would.
    if (!m_execActive)
        reapChild(m_killWaitUs);
}

int ProcessController::waitProcess(int limit)
{
    // limit is in microseconds, matching the 100 us per step; when it passes, 0 is returned.
    long counter = 0;
    for (;;) {
        {
            Guard guard(&m_childMutex);
            if (!m_childAlive)
                return m_processId != 0 ? m_exitResult : 0;
            int status = 0;
            pid_t r = waitpid(m_processId, &status, WNOHANG);
            if (r == m_processId) {
                m_childAlive = false;
                m_exitResult = resultOfStatus(status);
                return m_exitResult;
            }
            if (r < 0 && errno != EINTR) {
                m_childAlive = false;
                m_exitResult = -1;
                return m_exitResult;
            }
        }
        sleepMicroseconds(100);
        counter += 100;
        if (counter > limit)
            return 0;
    }
}

bool ProcessController::waitForExit(long timeoutUs)
{
    {
        Guard guard(&m_childMutex);
        if (!m_childAlive)
            return true;
    }
    // reapChild returns false when timeoutUs passes with the child still running.
    return reapChild(timeoutUs);
}

void ProcessController::renew()
{
    {
        Guard guard(&m_childMutex);
        // A child still running is abandoned and the id zeroed, so waitProcess and reapChild
        // report no child until the next start.
        abandonChildLocked();
        m_processId = 0;
        m_exitResult = 0;
    }
    m_terminated = false;
    m_detached = false;
}

void ProcessController::processOutput(const char* line)
{
    if (!line)
        return;
    size_t length = strlen(line);
    // Trailing newlines, carriage returns and spaces are trimmed; a line left empty, such as the
    // bare marker, produces no message.
    while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r' || line[length - 1] == ' '))
        --length;
    if (length == 0)
        return;
    std::string text(line, length);

    static const struct {
        const char* tag;
        Message::EKind kind;
    } kTags[] = {
        {"[INFO] ", Message::mkInfo},     {"[WARNING] ", Message::mkWarning}, {"[ERROR] ", Message::mkError},
        {"[DETAIL] ", Message::mkDetail}, {"[DEBUG] ", Message::mkDebug},
    };
    // A tag counts only at the very start, with its space: "[WARNING] disk low" becomes a warning
    // reading "disk low", while an untagged line becomes program output.
    for (const auto& tag : kTags) {
        size_t tagLength = strlen(tag.tag);
        if (text.compare(0, tagLength, tag.tag) == 0) {
            printMessage(tag.kind, "%s", text.c_str() + tagLength);
            return;
        }
    }
    printMessage(Message::mkProgramOutput, "%s", text.c_str());
}

void ProcessController::printMessage(Message::EKind kind, const char* format, ...)
{
    ByteArray<1024> text;
    va_list args;
    va_start(args, format);
    text.FormatV(format, args);
    va_end(args);
    // m_logPrefix, when set, goes in front as "prefix: text".
    if (m_logPrefix) {
        ByteArray<1024> prefixed("%s: %s", m_logPrefix, text.Str());
        addMessage(kind, prefixed.Str());
    } else {
        addMessage(kind, text.Str());
    }
}

void ProcessController::terminateAll()
{
    // Held for the whole walk, so no controller is destroyed mid-walk; detached runs are skipped.
    Guard guard(&m_runningMutex);
    for (ProcessController* runner : m_runningScripts) {
        if (runner->m_processId == 0 || runner->m_detached)
            continue;
        {
            Guard childGuard(&runner->m_childMutex);
            if (!runner->m_childAlive)
                continue;
        }
        if (runner->signalChild(SIGINT, false)) {
            // Gives each child up to 101 steps of 100 ms (about ten seconds) to finish after
            // SIGINT, then kills its group through terminate either way.
            for (int waited = 0; !runner->m_completed && waited <= 10000; waited += 100)
                sleepMicroseconds(100000);
        } else {
            warn(__FILE__, __FUNCTION__, __LINE__, "ProcessController: Could not send break signal to %s",
                 runner->name());
        }
        runner->terminate();
    }
}

bool ProcessController::interrupt()
{
    // SIGINT reaches only the child, not the rest of its process group.
    if (signalChild(SIGINT, false))
        return true;
    warn(__FILE__, __FUNCTION__, __LINE__, "ProcessController: Could not send break signal to %s", name());
    return false;
}

void ProcessController::detach()
{
    // The read loop sees the flag and closes the pipe itself: closing it here
    // could pull the stream from under a read on another thread.
    m_detached = true;
}

void ProcessController::write(const char* text)
{
    // Does nothing without a write pipe, that is, when m_needWrite is false or no run is under
    // way.
    if (!m_writePipe || !text)
        return;
    fputs(text, m_writePipe);
    // Flushed so the child sees each text at once instead of when the buffer fills.
    fflush(m_writePipe);
}

void ProcessController::setEnvVar(const char* name, const char* value)
{
    // Always appended; an earlier entry with the same name stays in the list.
    m_environment.append(CString::FormatStr("%s=%s", name ? name : "", value ? value : ""));
}

void ProcessController::setIntEnvVar(const char* name, int value)
{
    ByteArray<32> text("%i", value);
    setEnvVar(name, text.Str());
}

void ProcessController::setEnvVarSpecial(const char* a, const char* b, const char* value)
{
    CString first = CString::FormatStr("%s_%s", a ? a : "", b ? b : "");
    setEnvVar(first.m_text, value);

    // A second name is made with each of these characters replaced by an underscore and every
    // other character uppercased, for example "my.app_port" giving "MY_APP_PORT"; it is added only
    // when it differs from the first.
    static const char kReplaced[] = ".:*!\"$%&/()=`+~#'{}[]@- ";
    std::string second = first.m_text ? first.m_text : "";
    for (char& c : second) {
        if (strchr(kReplaced, c))
            c = '_';
        else
            c = char(toupper(static_cast<unsigned char>(c)));
    }
    if (second != (first.m_text ? first.m_text : ""))
        setEnvVar(second.c_str(), value);
}

// ---------------------------------------------------------------------------

void ProcessBuffered::addMessage(Message::EKind kind, const char* text)
{
    // Logs as the base does, and keeps untagged program output lines in the buffer, one per line.
    ProcessController::addMessage(kind, text);
    if (kind == Message::mkProgramOutput)
        m_buffer << text << '\n';
}

std::string ProcessBuffered::getBufferedOutput() const { return m_buffer.str(); }

std::vector<std::string> ProcessBuffered::getBufferedLines() const
{
    std::vector<std::string> lines;
    std::istringstream in(m_buffer.str());
    std::string line;
    // Splits on newline; the newline after the last line yields no empty trailing entry.
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}
