#include "platform/socketlistener.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// Older C library headers lack it (Linux 6.5 and later).
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace {

// Closes the descriptor on every way out.
class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

} // namespace

SocketListener::Outcome SocketListener::find(const std::string& path, std::unique_ptr<PeerProcess>& process,
                                             uid_t& uid)
{
    process.reset();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path)
        return Unknown;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);

    // Non-blocking: a listener whose queue is full is not waited for.
    Descriptor fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0)
        return Unknown;
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return errno == ECONNREFUSED ? NobodyListens : Unknown;

    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || credentials.pid <= 0)
        return Unknown;
    // The pidfd holds the very process; a pid alone could meanwhile name
    // another one.
    int pidfd = -1;
    length = sizeof pidfd;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) == 0)
        process = PeerProcess::adopt(pidfd);
    else
        process = PeerProcess::open(credentials.pid);
    if (!process || process->pid() != credentials.pid)
        return Unknown;
    uid = credentials.uid;
    return Listening;
}
