#include "platform/socketholders.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <linux/kcmp.h>
#include <linux/netlink.h>
#include <linux/sockios.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <string>
#include <thread>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

struct Fd {
    int fd;
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
};

// A sock_diag socket in the network namespace of socket fd: the server end
// of a connection lives in its client's namespace, and sock_diag answers
// only for sockets of its own.
int diagSocketFor(int fd)
{
    Fd space{ioctl(fd, SIOCGSKNS)};
    struct stat theirs, ours;
    if (space.fd < 0 || fstat(space.fd, &theirs) != 0 || stat("/proc/thread-self/ns/net", &ours) != 0)
        return -1;
    if (theirs.st_ino == ours.st_ino && theirs.st_dev == ours.st_dev)
        return socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    // A socket keeps the namespace it was made in: make it on a thread of its
    // own that enters theirs and ends.
    int diag = -1;
    try {
        std::thread([&] {
            if (setns(space.fd, CLONE_NEWNET) == 0)
                diag = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        }).join();
    } catch (const std::exception&) {
    }
    return diag;
}

// Whether descriptor fd of a table (folder: "PID" or "PID/task/TID" under
// the /proc that procFd opens) stays open across an exec: the "flags:" line
// of its fdinfo (octal) shows O_CLOEXEC for a close-on-exec descriptor.
bool inheritable(int procFd, const std::string& folder, const char* fd)
{
    std::string path = folder + "/fdinfo/" + fd;
    Fd info{openat(procFd, path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (info.fd < 0)
        return true;
    char text[512];
    ssize_t n = read(info.fd, text, sizeof text - 1);
    if (n <= 0)
        return true;
    text[n] = '\0';
    const char* flags = strstr(text, "flags:");
    if (!flags)
        return true;
    char* end = nullptr;
    unsigned long value = strtoul(flags + 6, &end, 8);
    return end == flags + 6 || (value & O_CLOEXEC) == 0;
}

// What the descriptor tables of one process show of the socket.
struct Holding {
    bool holds = false;
    bool inheritable = false;
};

// Reads one descriptor table (folder as for inheritable).
void scanTable(int procFd, const std::string& folder, const std::string& wanted, Holding& found)
{
    Fd fds{openat(procFd, (folder + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (fds.fd < 0)
        return;
    DIR* list = fdopendir(fds.fd);
    if (!list)
        return;
    fds.fd = -1;  // closedir closes it
    char target[64];
    while (dirent* link = readdir(list)) {
        if (link->d_name[0] == '.')
            continue;
        ssize_t n = readlinkat(dirfd(list), link->d_name, target, sizeof target);
        // Refused for one, refused for all: the kernel asks it of the thread.
        if (n < 0 && (errno == EACCES || errno == EPERM))
            break;
        if (n > 0 && size_t(n) == wanted.size() && wanted.compare(0, wanted.size(), target, size_t(n)) == 0) {
            found.holds = true;
            found.inheritable = found.inheritable || inheritable(procFd, folder, link->d_name);
        }
    }
    closedir(list);
}

// Whether the descriptor links of a thread may be read: the kernel asks the
// same of its "cwd" link, which costs one look instead of a listing.
bool tableOpen(int procFd, const std::string& folder)
{
    char target[PATH_MAX];
    return readlinkat(procFd, (folder + "/cwd").c_str(), target, sizeof target) >= 0 ||
           (errno != EACCES && errno != EPERM);
}

// Whether two threads share one descriptor table; false when the kernel
// does not tell.
bool shareTable(long a, long b)
{
    return syscall(SYS_kcmp, pid_t(a), pid_t(b), KCMP_FILES, 0UL, 0UL) == 0;
}

// Every descriptor table of process pid: its main thread's, and those of
// threads with a table of their own. A main thread that has ended leaves
// /proc/PID/fd empty while the others run on with the table they share.
Holding scanProcess(int procFd, const std::string& pid, const std::string& wanted)
{
    Holding found;
    scanTable(procFd, pid, wanted, found);
    // Most processes have one thread: the link count of the folder tells
    // (two, and one for each thread) without a listing.
    const std::string taskFolder = pid + "/task";
    struct stat tasksStat;
    if (fstatat(procFd, taskFolder.c_str(), &tasksStat, 0) != 0 || tasksStat.st_nlink <= 3)
        return found;
    Fd tasks{openat(procFd, taskFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (tasks.fd < 0)
        return found;
    DIR* list = fdopendir(tasks.fd);
    if (!list)
        return found;
    tasks.fd = -1;
    // One thread of each table read so far.
    std::vector<long> tables = {atol(pid.c_str())};
    while (dirent* task = readdir(list)) {
        if (found.holds && found.inheritable)
            break;
        char* end = nullptr;
        long tid = strtol(task->d_name, &end, 10);
        if (tid <= 0 || *end != '\0' || tid == tables.front())
            continue;
        if (std::any_of(tables.begin(), tables.end(), [tid](long other) { return shareTable(other, tid); }))
            continue;
        const std::string folder = taskFolder + "/" + task->d_name;
        if (!tableOpen(procFd, folder))
            continue;
        scanTable(procFd, folder, wanted, found);
        tables.push_back(tid);
    }
    closedir(list);
    return found;
}

std::string socketLink(ino_t inode)
{
    return "socket:[" + std::to_string(inode) + "]";
}

} // namespace

bool unixPeerInode(int fd, ino_t& peer)
{
    peer = 0;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode))
        return false;
    Fd diag{diagSocketFor(fd)};
    if (diag.fd < 0)
        return false;

    struct {
        nlmsghdr header;
        unix_diag_req request;
    } query;
    memset(&query, 0, sizeof query);
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST;
    query.request.sdiag_family = AF_UNIX;
    query.request.udiag_states = ~0u;
    query.request.udiag_ino = static_cast<__u32>(st.st_ino);
    query.request.udiag_show = UDIAG_SHOW_PEER;
    // No cookie: the inode alone names the socket.
    query.request.udiag_cookie[0] = ~0u;
    query.request.udiag_cookie[1] = ~0u;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(diag.fd, &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        ssize_t(sizeof query))
        return false;

    alignas(nlmsghdr) char buffer[8192];
    ssize_t n;
    do
        n = recv(diag.fd, buffer, sizeof buffer, 0);
    while (n < 0 && errno == EINTR);
    if (n <= 0)
        return false;
    for (nlmsghdr* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, size_t(n)); h = NLMSG_NEXT(h, n)) {
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg)))
            return false;
        unix_diag_msg* message = static_cast<unix_diag_msg*>(NLMSG_DATA(h));
        if (message->udiag_ino != static_cast<__u32>(st.st_ino))
            continue;
        int length = int(h->nlmsg_len - NLMSG_LENGTH(sizeof *message));
        for (rtattr* a = reinterpret_cast<rtattr*>(message + 1); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
            if (a->rta_type == UNIX_DIAG_PEER && RTA_PAYLOAD(a) >= sizeof(__u32))
                peer = *static_cast<__u32*>(RTA_DATA(a));
        }
        return true;
    }
    return false;
}

std::vector<SocketHolder> processesHoldingSocket(ino_t inode)
{
    std::vector<SocketHolder> holders;
    if (inode == 0)
        return holders;
    const std::string wanted = socketLink(inode);
    DIR* proc = opendir("/proc");
    if (!proc)
        return holders;
    while (dirent* entry = readdir(proc)) {
        char* end = nullptr;
        long pid = strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0')
            continue;
        Holding found = scanProcess(dirfd(proc), entry->d_name, wanted);
        if (found.holds)
            holders.push_back(SocketHolder{int(pid), found.inheritable});
    }
    closedir(proc);
    return holders;
}

bool processHoldsSocket(int pid, ino_t inode)
{
    if (pid <= 0 || inode == 0)
        return false;
    Fd proc{open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    return proc.fd >= 0 && scanProcess(proc.fd, std::to_string(pid), socketLink(inode)).holds;
}
