/*
 * Blocking client side of the framed-dictionary protocol. connect opens a Unix stream socket, send
 * frames and writes a dictionary, and receive collects bytes in m_buffer and decodes one frame per
 * call. Bytes of a later frame read along with an earlier one stay buffered for the next receive,
 * which decodes the buffer before touching the socket.
 */
#include "platform/ipcclient.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

IpcClient::~IpcClient()
{
    close();
}

bool IpcClient::connect(const std::string& socketPath, std::string& error)
{
    // Any earlier connection is dropped first, so a failed connect leaves the client unconnected.
    close();
    sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // sun_path must keep room for its terminating NUL, so a path as long as sun_path is refused.
    if (socketPath.empty() || socketPath.size() >= sizeof address.sun_path) {
        error = "socket path is empty or too long";
        return false;
    }
    memcpy(address.sun_path, socketPath.c_str(), socketPath.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + strerror(errno);
        return false;
    }
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        error = socketPath + ": " + strerror(errno);
        ::close(fd);
        return false;
    }
    m_fd = fd;
    return true;
}

bool IpcClient::send(const IpcDictionary& message)
{
    std::string frame = ipcEncodeFrame(message);
    // An empty frame means the message could not be framed (too large, or a text holding NUL), so
    // nothing is written.
    return !frame.empty() && sendRaw(frame);
}

bool IpcClient::sendRaw(const std::string& bytes)
{
    if (m_fd < 0)
        return false;
    size_t offset = 0;
    while (offset < bytes.size()) {
        // MSG_NOSIGNAL makes writing to a closed peer return an error instead of raising SIGPIPE;
        // partial writes loop until every byte is out.
        ssize_t n = ::send(m_fd, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        offset += size_t(n);
    }
    return true;
}

IpcClient::Receive IpcClient::receive(IpcDictionary& out, int timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    // The deadline is fixed once, so signal retries and partial reads do not stretch the total
    // wait.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        size_t consumed = 0;
        // A frame already buffered is returned even after the socket was closed.
        IpcDecode result = ipcDecodeFrame(m_buffer.data(), m_buffer.size(), out, consumed);
        if (result == IpcDecode::Ok) {
            m_buffer.erase(0, consumed);
            return Receive::Message;
        }
        if (result == IpcDecode::Invalid)
            return Receive::Invalid;
        if (m_fd < 0)
            return Receive::Closed;

        int wait = -1;
        if (timeoutMs >= 0) {
            // Truncated to whole milliseconds: with 0.7 ms left, left is 0 and receive reports
            // Timeout.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                return Receive::Timeout;
            wait = static_cast<int>(left);
        }
        pollfd pfd{m_fd, POLLIN, 0};
        int ready = poll(&pfd, 1, wait);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return Receive::Closed;
        if (ready == 0)
            continue;  // the deadline check above ends it
        char chunk[64 * 1024];
        ssize_t n = recv(m_fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // A count of 0 is the peer's orderly close; an error ends the connection the same way.
        if (n <= 0) {
            // Whatever is buffered is an incomplete frame now.
            close();
            m_buffer.clear();
            return Receive::Closed;
        }
        m_buffer.append(chunk, size_t(n));
    }
}

void IpcClient::close()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}
