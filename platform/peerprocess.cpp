#include "platform/peerprocess.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace {

const long kPidfsMagic = 0x50494446;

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
    struct stat st;
    if (stat(link.c_str(), &st) != 0)
        return false;
    // Still running: the pid named this process during the stat.
    if (!alive())
        return false;
    out.dev = st.st_dev;
    out.ino = st.st_ino;
    return true;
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
