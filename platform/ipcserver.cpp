#include "platform/ipcserver.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "log/log.h"

// ---------------------------------------------------------------- connection

IpcConnection::IpcConnection(int fd, int pid, int uid) : m_fd(fd), m_pid(pid), m_uid(uid) {}

IpcConnection::~IpcConnection()
{
    // Only a connection that never ran its reader still owns its socket here:
    // the reader holds a reference until it has closed it.
    if (m_writer.joinable())
        m_writer.join();
    if (m_fd >= 0)
        close(m_fd);
}

void IpcConnection::setEventHandler(std::function<void(const IpcEvent&)> handler)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_handler = std::move(handler);
}

void IpcConnection::setSendQueueLimit(size_t bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queueLimit = bytes;
}

void IpcConnection::setSendQueueFrames(size_t frames)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queueFrames = frames;
}

void IpcConnection::setSendPacing(int milliseconds)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pacingMs = milliseconds > 0 ? milliseconds : 0;
}

bool IpcConnection::waitUntilSent(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_queueChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] {
        return m_closed.load() || (m_queue.empty() && !m_writing);
    }) && !m_closed.load();
}

void IpcConnection::resume()
{
    std::shared_ptr<IpcConnection> self = shared_from_this();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_resumed)
        return;
    m_resumed = true;
    try {
        m_writer = std::thread([this] { writerLoop(); });
    } catch (const std::exception& e) {
        error(__FILE__, __FUNCTION__, __LINE__, "IpcConnection: Cannot start the writer for pid %d: %s", m_pid, e.what());
        m_closed = true;
    }
    try {
        std::thread([self] { self->readerLoop(); }).detach();
    } catch (const std::exception& e) {
        // Without a reader nobody joins the writer or closes the socket:
        // stop the writer; the destructor does the rest.
        error(__FILE__, __FUNCTION__, __LINE__, "IpcConnection: Cannot start the reader for pid %d: %s", m_pid, e.what());
        m_closed = true;
        m_queueChanged.notify_all();
    }
}

void IpcConnection::shutdownSocket()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_fd >= 0)
        shutdown(m_fd, SHUT_RDWR);
}

void IpcConnection::cancel()
{
    m_closed = true;
    shutdownSocket();
    m_queueChanged.notify_all();
}

bool IpcConnection::send(const IpcDictionary& message)
{
    std::string frame = ipcEncodeFrame(message);
    if (frame.empty()) {
        warn(__FILE__, __FUNCTION__, __LINE__, "IpcConnection: A message for pid %d cannot be framed; not sent", m_pid);
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_closed)
            return false;
        if ((m_queuedBytes + frame.size() <= m_queueLimit || m_queue.empty()) && m_queue.size() < m_queueFrames) {
            m_queuedBytes += frame.size();
            m_queue.push_back(std::move(frame));
            m_queueChanged.notify_all();
            return true;
        }
    }
    warn(__FILE__, __FUNCTION__, __LINE__,
         "IpcConnection: Client pid %d does not read its messages (%zu waiting); disconnecting", m_pid,
         queuedFrames());
    cancel();
    return false;
}

void IpcConnection::writerLoop()
{
    for (;;) {
        std::string frame;
        int fd;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_writing = false;
            m_queueChanged.notify_all();
            m_queueChanged.wait(lock, [this] { return m_closed.load() || !m_queue.empty(); });
            if (m_closed)
                return;
            frame = std::move(m_queue.front());
            m_queue.pop_front();
            m_queuedBytes -= frame.size();
            m_writing = true;
            fd = m_fd;
        }
        // The reader closes the socket only after joining this thread.
        size_t offset = 0;
        while (offset < frame.size()) {
            ssize_t n = ::send(fd, frame.data() + offset, frame.size() - offset, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                if (!m_closed)
                    info(__FILE__, __FUNCTION__, __LINE__, "IpcConnection: Sending to pid %d failed: %s", m_pid, strerror(errno));
                cancel();
                return;
            }
            offset += size_t(n);
        }
        // The pause keeps the client's pace, on this thread only: whoever
        // queued the frame has long gone on.
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_pacingMs > 0)
            m_queueChanged.wait_for(lock, std::chrono::milliseconds(m_pacingMs), [this] { return m_closed.load(); });
    }
}

size_t IpcConnection::queuedFrames() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_queue.size();
}

void IpcConnection::deliver(const IpcEvent& event)
{
    std::function<void(const IpcEvent&)> handler;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        handler = m_handler;
    }
    if (!handler)
        return;
    try {
        handler(event);
    } catch (const std::exception& e) {
        error(__FILE__, __FUNCTION__, __LINE__, "IpcConnection: The event handler of pid %d threw: %s", m_pid, e.what());
    } catch (...) {
        error(__FILE__, __FUNCTION__, __LINE__, "IpcConnection: The event handler of pid %d threw", m_pid);
    }
}

void IpcConnection::readerLoop()
{
    std::string buffer;
    std::vector<char> chunk(64 * 1024);
    const int fd = m_fd;  // closed only below, by this thread
    bool broken = false;
    while (!m_closed && !broken) {
        ssize_t n = recv(fd, chunk.data(), chunk.size(), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        buffer.append(chunk.data(), size_t(n));
        size_t offset = 0;
        while (!m_closed) {
            IpcEvent event{IpcEventType::Message, {}};
            size_t consumed = 0;
            IpcDecode result = ipcDecodeFrame(buffer.data() + offset, buffer.size() - offset, event.message, consumed);
            if (result == IpcDecode::NeedMore)
                break;
            if (result == IpcDecode::Invalid) {
                warn(__FILE__, __FUNCTION__, __LINE__, "IpcConnection: Malformed message from pid %d; closing the connection", m_pid);
                broken = true;
                break;
            }
            offset += consumed;
            deliver(event);
        }
        buffer.erase(0, offset);
    }

    m_closed = true;
    shutdownSocket();
    m_queueChanged.notify_all();
    if (m_writer.joinable())
        m_writer.join();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        close(m_fd);
        m_fd = -1;
        m_queue.clear();
        m_queuedBytes = 0;
    }
    deliver(IpcEvent{IpcEventType::ConnectionInvalid, {}});
    // Handlers usually hold their connection: let the cycle go.
    std::function<void(const IpcEvent&)> handler;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        handler.swap(m_handler);
    }
}

// ------------------------------------------------------------------ listener

namespace {

bool makeParentFolder(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return true;
    std::string parent = path.substr(0, slash);
    struct stat st;
    if (stat(parent.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    if (!makeParentFolder(parent))
        return false;
    return mkdir(parent.c_str(), 0755) == 0 || errno == EEXIST;
}

bool fillAddress(const std::string& path, sockaddr_un& address)
{
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path)
        return false;
    memcpy(address.sun_path, path.c_str(), path.size());
    return true;
}

// True when a listener answers at path.
bool someoneListens(const sockaddr_un& address)
{
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return false;
    bool alive = connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(probe);
    return alive;
}

} // namespace

IpcListener::IpcListener(int fd, int wakeFd[2], const std::string& path, dev_t dev, ino_t ino)
    : m_fd(fd), m_wake{wakeFd[0], wakeFd[1]}, m_path(path), m_dev(dev), m_ino(ino)
{
}

std::unique_ptr<IpcListener> IpcListener::create(const std::string& socketPath, std::string& error)
{
    sockaddr_un address;
    if (!fillAddress(socketPath, address)) {
        error = "socket path is empty or too long";
        return nullptr;
    }
    if (!makeParentFolder(socketPath)) {
        error = "cannot make the folder of " + socketPath + ": " + strerror(errno);
        return nullptr;
    }
    struct stat st;
    if (lstat(socketPath.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            error = socketPath + " exists and is not a socket";
            return nullptr;
        }
        if (someoneListens(address)) {
            error = "another listener is serving " + socketPath;
            return nullptr;
        }
        // Left behind by a listener that is gone.
        if (unlink(socketPath.c_str()) != 0 && errno != ENOENT) {
            error = "cannot remove the stale socket " + socketPath + ": " + strerror(errno);
            return nullptr;
        }
    }

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + strerror(errno);
        return nullptr;
    }
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        error = (errno == EADDRINUSE ? "another listener is serving " + socketPath
                                     : "bind " + socketPath + ": " + strerror(errno));
        close(fd);
        return nullptr;
    }
    // Every local user's client may connect; the daemon checks each peer itself.
    if (chmod(socketPath.c_str(), 0666) != 0 || listen(fd, 64) != 0 || stat(socketPath.c_str(), &st) != 0) {
        error = socketPath + ": " + strerror(errno);
        close(fd);
        unlink(socketPath.c_str());
        return nullptr;
    }
    int wake[2];
    if (pipe2(wake, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + strerror(errno);
        close(fd);
        unlink(socketPath.c_str());
        return nullptr;
    }
    return std::unique_ptr<IpcListener>(new IpcListener(fd, wake, socketPath, st.st_dev, st.st_ino));
}

IpcListener::~IpcListener()
{
    cancel();
    if (m_thread.joinable()) {
        if (m_thread.get_id() == std::this_thread::get_id())
            m_thread.detach();
        else
            m_thread.join();
    }
    close(m_wake[0]);
    close(m_wake[1]);
}

void IpcListener::setConnectionHandler(std::function<void(std::shared_ptr<IpcConnection>)> handler)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_handler = std::move(handler);
}

void IpcListener::resume()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_resumed || m_cancelled)
        return;
    m_resumed = true;
    m_thread = std::thread([this] { acceptLoop(); });
}

void IpcListener::cancel()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_cancelled)
            return;
        m_cancelled = true;
    }
    char byte = 1;
    ssize_t written = write(m_wake[1], &byte, 1);
    (void)written;
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();

    std::lock_guard<std::mutex> lock(m_mutex);
    close(m_fd);
    m_fd = -1;
    // Remove the file only while it is still ours, not a successor's.
    struct stat st;
    if (lstat(m_path.c_str(), &st) == 0 && st.st_dev == m_dev && st.st_ino == m_ino)
        unlink(m_path.c_str());
}

void IpcListener::acceptLoop()
{
    for (;;) {
        int fd;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_cancelled)
                return;
            fd = m_fd;
        }
        pollfd fds[2] = {{fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        int n = poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error(__FILE__, __FUNCTION__, __LINE__, "IpcListener: poll failed: %s", strerror(errno));
            return;
        }
        if (fds[1].revents)
            return;
        if (!(fds[0].revents & POLLIN))
            continue;
        int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN)
                continue;
            error(__FILE__, __FUNCTION__, __LINE__, "IpcListener: accept failed: %s", strerror(errno));
            // Out of descriptors: give the others time to go.
            poll(&fds[1], 1, 100);
            continue;
        }
        ucred credentials;
        socklen_t length = sizeof credentials;
        int pid = -1, uid = -1;
        if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0) {
            pid = credentials.pid;
            uid = static_cast<int>(credentials.uid);
        }
        std::shared_ptr<IpcConnection> connection(new IpcConnection(client, pid, uid));
        std::function<void(std::shared_ptr<IpcConnection>)> handler;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            handler = m_handler;
        }
        if (!handler)
            continue;  // dropped: closed
        try {
            handler(std::move(connection));
        } catch (const std::exception& e) {
            error(__FILE__, __FUNCTION__, __LINE__, "IpcListener: The connection handler threw: %s", e.what());
        } catch (...) {
            error(__FILE__, __FUNCTION__, __LINE__, "IpcListener: The connection handler threw");
        }
    }
}
