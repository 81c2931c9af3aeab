#include "util/userfile.h"

#include <cerrno>
#include <climits>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <linux/magic.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#else
struct open_how {
    __u64 flags;
    __u64 mode;
    __u64 resolve;
};
#define RESOLVE_NO_MAGICLINKS 0x02
#endif
#ifndef SYS_openat2
#define SYS_openat2 437
#endif

#include "platform/spawnchild.h"

namespace {

// Outcomes beside the errno values (all below these).
enum Outcome {
    kRead = 0,
    kNotRegular = 1000,
    kTooLarge,
    kNoIdentity,
    kTimedOut,
    kReaderLost,
    kKernelView,
    kThroughLink,
    kNoSafeOpen,
};

// Everything the child needs, made before the fork: it may not allocate.
struct ReaderSetup {
    const char* path;
    size_t maxSize;
    uid_t uid;
    gid_t gid;
    const gid_t* groups;
    size_t groupCount;
    int dataWrite;
    int statusWrite;
    int maxFd;
};

void closeFd(int& fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// Opens a regular file for reading: a named pipe or a device must not block
// the open, and a terminal must not become anyone's controlling one. The
// reader is a fork of the daemon, so /proc would show the daemon's own
// memory and open files (/proc/self/maps), and its links would resolve from
// where the daemon stands (/proc/self/cwd, /proc/self/root): nothing on
// procfs or sysfs is read, and no such link is followed. Only system calls:
// the child uses it.
int openRegular(const char* path, size_t maxSize, int& fd)
{
    struct open_how how = {};
    how.flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    how.resolve = RESOLVE_NO_MAGICLINKS;
    fd = int(syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how));
    if (fd < 0) {
        if (errno == ENOSYS)
            return kNoSafeOpen;
        return errno == ELOOP ? kThroughLink : errno;
    }
    struct statfs fs;
    struct stat st;
    int outcome = kRead;
    if (fstatfs(fd, &fs) != 0)
        outcome = errno;
    else if (fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC)
        outcome = kKernelView;
    else if (fstat(fd, &st) != 0)
        outcome = errno;
    else if (!S_ISREG(st.st_mode))
        outcome = kNotRegular;
    else if (st.st_size < 0 || size_t(st.st_size) > maxSize)
        outcome = kTooLarge;
    if (outcome != kRead)
        closeFd(fd);
    return outcome;
}

bool writeAll(int fd, const void* data, size_t size)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

// Closes first..last (INT_MAX: to the end). Only system calls.
void closeRange(int first, int last, int maxFd)
{
    if (first < 0 || first > last)
        return;
    // close_range is not known before Linux 5.9.
    if (syscall(SYS_close_range, unsigned(first), last == INT_MAX ? ~0U : unsigned(last), 0) == 0)
        return;
    for (int fd = first; fd <= last && fd < maxFd; ++fd)
        close(fd);
}

void closeAllBut(int keepLow, int keepHigh, int maxFd)
{
    closeRange(0, keepLow - 1, maxFd);
    closeRange(keepLow + 1, keepHigh - 1, maxFd);
    closeRange(keepHigh + 1, INT_MAX, maxFd);
}

[[noreturn]] void finishChild(int statusFd, int outcome)
{
    writeAll(statusFd, &outcome, sizeof outcome);
    _exit(0);
}

[[noreturn]] void runReader(const ReaderSetup& s)
{
    // The user may signal this process once it is theirs: nothing of the
    // daemon's handlers may run here.
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);

    int data = s.dataWrite;
    int status = s.statusWrite;
    closeAllBut(data < status ? data : status, data < status ? status : data, s.maxFd);

    // Raw calls: they change this process alone, as the child's one thread.
    if (syscall(SYS_setgroups, s.groupCount, s.groups) != 0 || syscall(SYS_setresgid, s.gid, s.gid, s.gid) != 0 ||
        syscall(SYS_setresuid, s.uid, s.uid, s.uid) != 0)
        finishChild(status, kNoIdentity);
    // A copy of the daemon's memory: its new owner may not trace it or dump it.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);

    int fd = -1;
    int outcome = openRegular(s.path, s.maxSize, fd);
    if (outcome != kRead)
        finishChild(status, outcome);
    char buffer[16384];
    size_t total = 0;
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            finishChild(status, errno);
        if (n == 0)
            break;
        total += size_t(n);
        if (total > s.maxSize)
            finishChild(status, kTooLarge);
        if (!writeAll(data, buffer, size_t(n)))
            finishChild(status, kReaderLost);
    }
    close(data);
    finishChild(status, kRead);
}

int readHere(const char* path, size_t maxSize, std::string& text)
{
    int fd = -1;
    int outcome = openRegular(path, maxSize, fd);
    if (outcome != kRead)
        return outcome;
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            outcome = errno;
            break;
        }
        if (n == 0)
            break;
        text.append(buffer, size_t(n));
        // It grew after the check.
        if (text.size() > maxSize) {
            outcome = kTooLarge;
            break;
        }
    }
    close(fd);
    return outcome;
}

typedef std::chrono::steady_clock Clock;

// Waits for fd to be readable until deadline; false when the time is up.
bool waitReadable(int fd, Clock::time_point deadline)
{
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, int(left));
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return true; // the read reports it
    }
}

// The child has nothing left to do once its outcome is known; stopped by its
// new owner or not, it goes.
void collect(pid_t pid)
{
    ::kill(pid, SIGKILL);
    for (int i = 0; i < 5000; ++i) {
        pid_t done = waitpid(pid, nullptr, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A child stuck in the kernel is not waited for any longer, yet it stays
    // no zombie.
    collectWhenEnded(pid);
}

int readAsUser(const ClientIdentity& who, const char* path, size_t maxSize, std::string& text, int timeoutMs)
{
    int data[2] = {-1, -1};
    int status[2] = {-1, -1};
    if (pipe2(data, O_CLOEXEC) != 0)
        return errno;
    if (pipe2(status, O_CLOEXEC) != 0) {
        int failure = errno;
        closeFd(data[0]);
        closeFd(data[1]);
        return failure;
    }
    long openMax = sysconf(_SC_OPEN_MAX);
    ReaderSetup setup;
    setup.path = path;
    setup.maxSize = maxSize;
    setup.uid = who.uid;
    setup.gid = who.gid;
    setup.groups = who.groups.data();
    setup.groupCount = who.groups.size();
    setup.dataWrite = data[1];
    setup.statusWrite = status[1];
    setup.maxFd = (openMax <= 0 || openMax > 65536) ? 65536 : int(openMax);

    pid_t pid = fork();
    if (pid == 0)
        runReader(setup);
    int forkError = errno;
    closeFd(data[1]);
    closeFd(status[1]);
    if (pid < 0) {
        closeFd(data[0]);
        closeFd(status[0]);
        return forkError;
    }

    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    int outcome = kRead;
    char buffer[16384];
    for (;;) {
        if (!waitReadable(data[0], deadline)) {
            outcome = kTimedOut;
            break;
        }
        ssize_t n = ::read(data[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, size_t(n));
        if (text.size() > maxSize) {
            outcome = kTooLarge;
            break;
        }
    }
    if (outcome == kRead) {
        int reported = kReaderLost;
        size_t got = 0;
        char* p = reinterpret_cast<char*>(&reported);
        while (got < sizeof reported) {
            if (!waitReadable(status[0], deadline)) {
                outcome = kTimedOut;
                break;
            }
            ssize_t n = ::read(status[0], p + got, sizeof reported - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += size_t(n);
        }
        if (outcome == kRead)
            outcome = got == sizeof reported ? reported : kReaderLost;
    }
    closeFd(data[0]);
    closeFd(status[0]);
    collect(pid);
    return outcome;
}

} // namespace

bool UserFile::read(const ClientIdentity* requester, const char* path, size_t maxSize, std::string& text,
                    CString& reason, int timeoutMs)
{
    text.clear();
    if (!path || !*path) {
        reason = "no file named";
        return false;
    }
    int outcome = (!requester || requester->uid == 0) ? readHere(path, maxSize, text)
                                                      : readAsUser(*requester, path, maxSize, text, timeoutMs);
    if (outcome == kRead)
        return true;
    text.clear();
    switch (outcome) {
    case kNotRegular:
        reason = CString::FormatStr("%s: not a regular file", path);
        break;
    case kTooLarge:
        reason = CString::FormatStr("%s: larger than %zu bytes", path, maxSize);
        break;
    case kNoIdentity:
        reason = CString::FormatStr("%s: the requester's user and groups could not be taken", path);
        break;
    case kTimedOut:
        reason = CString::FormatStr("%s: not read within %d ms", path, timeoutMs);
        break;
    case kReaderLost:
        reason = CString::FormatStr("%s: the reader ended before the end of the file", path);
        break;
    case kKernelView:
        reason = CString::FormatStr("%s: a file of the kernel's process or system view (/proc, /sys), never read", path);
        break;
    case kThroughLink:
        reason = CString::FormatStr(
            "%s: its path leads through a link of /proc (such as /proc/self/cwd) or through too many symbolic links",
            path);
        break;
    case kNoSafeOpen:
        reason = CString::FormatStr("%s: this kernel cannot open a file without following links of /proc "
                                    "(openat2, Linux 5.6 or later)",
                                    path);
        break;
    default:
        reason = CString::FormatStr("%s: %s", path, strerror(outcome));
        break;
    }
    return false;
}
