#include "platform/peerprocess.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

// Older headers lack it (Linux 6.11 and later).
#ifndef PIDFD_GET_PID_NAMESPACE
#define PIDFD_GET_PID_NAMESPACE _IO(0xFF, 5)
#endif

namespace {

const long kPidfsMagic = 0x50494446;

// The pid namespace this process runs in; null when it cannot be read. A
// process never leaves the one it started in.
const struct stat* ownPidNamespace()
{
    static struct stat own;
    static const bool known = stat("/proc/self/ns/pid", &own) == 0;
    return known ? &own : nullptr;
}

// The "Pid:" line of the pidfd's fdinfo: -1 once the process has ended.
int pidOfPidfd(int pidfd)
{
    std::string path = "/proc/self/fdinfo/" + std::to_string(pidfd);
    FILE* file = fopen(path.c_str(), "re");
    if (!file)
        return -1;
    int pid = -1;
    char line[256];
    while (fgets(line, sizeof line, file)) {
        if (strncmp(line, "Pid:", 4) == 0) {
            pid = atoi(line + 4);
            break;
        }
    }
    fclose(file);
    return pid > 0 ? pid : -1;
}

} // namespace

PeerProcess::PeerProcess(int pidfd, int pid) : m_pidfd(pidfd), m_pid(pid), m_pidfsInode(0)
{
    // On pidfs every process has an inode of its own, dead or alive.
    struct statfs fs;
    struct stat st;
    if (fstatfs(pidfd, &fs) == 0 && long(fs.f_type) == kPidfsMagic && fstat(pidfd, &st) == 0)
        m_pidfsInode = st.st_ino;
}

PeerProcess::~PeerProcess()
{
    close(m_pidfd);
}

std::unique_ptr<PeerProcess> PeerProcess::adopt(int pidfd)
{
    if (pidfd < 0)
        return nullptr;
    return std::unique_ptr<PeerProcess>(new PeerProcess(pidfd, pidOfPidfd(pidfd)));
}

std::unique_ptr<PeerProcess> PeerProcess::open(int pid)
{
    if (pid <= 0)
        return nullptr;
    int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0)
        return nullptr;
    if (fcntl(pidfd, F_SETFD, FD_CLOEXEC) != 0) {
        close(pidfd);
        return nullptr;
    }
    return std::unique_ptr<PeerProcess>(new PeerProcess(pidfd, pid));
}

bool PeerProcess::alive() const
{
    if (m_pid <= 0)
        return false;
    pollfd fd{m_pidfd, POLLIN, 0};
    int n;
    do
        n = poll(&fd, 1, 0);
    while (n < 0 && errno == EINTR);
    return n == 0;
}

bool PeerProcess::sameAs(const PeerProcess& other) const
{
    if (m_pidfsInode != 0 && other.m_pidfsInode != 0)
        return m_pidfsInode == other.m_pidfsInode;
    return m_pid > 0 && m_pid == other.m_pid && alive() && other.alive();
}

bool PeerProcess::executable(ExecutableId& out) const
{
    if (!alive())
        return false;
    std::string link = "/proc/" + std::to_string(m_pid) + "/exe";
    // The listener asks this of every new peer on its own thread: the file
    // system the program lives on is not asked (a user's own mount could
    // leave the question unanswered); device and inode never change anyway.
    struct statx st;
    if (statx(AT_FDCWD, link.c_str(), AT_STATX_DONT_SYNC, STATX_INO, &st) != 0)
        return false;
    // Still running: the pid named this process during the look.
    if (!alive())
        return false;
    out.dev = makedev(st.stx_dev_major, st.stx_dev_minor);
    out.ino = st.stx_ino;
    return true;
}

bool PeerProcess::executableFile(struct stat& out) const
{
    if (!alive())
        return false;
    std::string link = "/proc/" + std::to_string(m_pid) + "/exe";
    return stat(link.c_str(), &out) == 0 && alive();
}

bool PeerProcess::commandLine(std::vector<std::string>& out) const
{
    if (!alive())
        return false;
    std::string path = "/proc/" + std::to_string(m_pid) + "/cmdline";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0 && text.size() < (1u << 20))
        text.append(buffer, size_t(n));
    close(fd);
    if (n < 0 || !alive())
        return false;
    out.clear();
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\0', start);
        if (end == std::string::npos)
            end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return true;
}

bool PeerProcess::runByRoot() const
{
    if (!alive())
        return false;
    std::string path = "/proc/" + std::to_string(m_pid) + "/status";
    FILE* file = fopen(path.c_str(), "re");
    if (!file)
        return false;
    bool root = false;
    char line[256];
    while (fgets(line, sizeof line, file)) {
        unsigned long real, effective, saved, fs;
        if (sscanf(line, "Uid: %lu %lu %lu %lu", &real, &effective, &saved, &fs) == 4) {
            root = real == 0 && effective == 0 && saved == 0 && fs == 0;
            break;
        }
    }
    fclose(file);
    return root && alive();
}

bool PeerProcess::sendSignal(int signal) const
{
    if (m_pid <= 0)
        return false;
    return syscall(SYS_pidfd_send_signal, m_pidfd, signal, nullptr, 0) == 0;
}

bool PeerProcess::waitForEnd(int ms) const
{
    if (m_pid <= 0)
        return true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd fd{m_pidfd, POLLIN, 0};
        int n = poll(&fd, 1, int(std::max<long long>(0, left.count())));
        if (n > 0)
            return true;
        if (n == 0 || errno != EINTR)
            return false;
    }
}

bool PeerProcess::inOwnPidNamespace() const
{
    const struct stat* own = ownPidNamespace();
    if (!own || !alive())
        return false;
    struct stat theirs;
    int space = ioctl(m_pidfd, PIDFD_GET_PID_NAMESPACE, 0);
    if (space >= 0) {
        bool read = fstat(space, &theirs) == 0;
        close(space);
        if (!read)
            return false;
    } else if (errno == ENOTTY || errno == EOPNOTSUPP) {
        // A kernel without the request: through /proc, while the pid names it.
        std::string link = "/proc/" + std::to_string(m_pid) + "/ns/pid";
        if (stat(link.c_str(), &theirs) != 0)
            return false;
    } else {
        return false;
    }
    return theirs.st_dev == own->st_dev && theirs.st_ino == own->st_ino && alive();
}

bool PeerProcess::waitOutExec() const
{
    if (!alive())
        return false;
    // Opening a file of its memory takes the lock an exec holds from the
    // switch of the executable until its close-on-exec descriptors are
    // closed and its credentials set.
    std::string auxv = "/proc/" + std::to_string(m_pid) + "/auxv";
    int fd = ::open(auxv.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0)
        close(fd);
    return alive();
}
