#include "platform/ipcserver.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/diagnostics.h"
#include "platform/loglimiter.h"

// Older C library headers lack these (Linux 6.5 and later).
#ifndef SO_PASSPIDFD
#define SO_PASSPIDFD 76
#endif
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif
#ifndef SCM_PIDFD
#define SCM_PIDFD 0x04
#endif

namespace {

// The lines about peers refused or closed: anyone may cause them by the
// thousand. Never destroyed: connection threads may log at exit.
LogLimiter& refusals()
{
    static LogLimiter* limiter = new LogLimiter("IpcListener", "refusal lines");
    return *limiter;
}

// Reads one chunk of fd; the kernel never joins bytes of two writers in one
// read while credentials are passed, so one chunk has one sender. sender is
// the writer through the pidfd the kernel passed, or, on a kernel without
// SCM_PIDFD, through the pid of SCM_CREDENTIALS; null when neither names a
// running process. Descriptors the peer passes are closed.
ssize_t receiveChunk(int fd, char* data, size_t size, std::unique_ptr<PeerProcess>& sender)
{
    sender.reset();
    union {
        cmsghdr align;
        char bytes[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(int) * 64)];
    } control;
    iovec vector{data, size};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control.bytes;
    message.msg_controllen = sizeof control.bytes;
    ssize_t n;
    do
        n = recvmsg(fd, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return n;

    int credentialPid = -1;
    int pidfd = -1;
    bool pidfdPassed = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET)
            continue;
        if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
            ucred credentials;
            memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
            credentialPid = credentials.pid;
        } else if (c->cmsg_type == SCM_PIDFD && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
            // Negative when the writer is gone: its pid may name another
            // process by now, so it is not looked up.
            pidfdPassed = true;
            memcpy(&pidfd, CMSG_DATA(c), sizeof pidfd);
        } else if (c->cmsg_type == SCM_RIGHTS) {
            size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int passed;
                memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
                close(passed);
            }
        }
    }
    if (pidfd >= 0)
        sender = PeerProcess::adopt(pidfd);
    else if (!pidfdPassed && n > 0)
        sender = PeerProcess::open(credentialPid);
    return n;
}

// Asks the kernel to pass each writer with its bytes.
bool passCredentials(int fd)
{
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0)
        return false;
    // Not known before Linux 6.5: the pid of SCM_CREDENTIALS is used then.
    setsockopt(fd, SOL_SOCKET, SO_PASSPIDFD, &on, sizeof on);
    return true;
}

// The supplementary groups the peer had when it connected. Without them its
// requests get fewer rights, never more.
std::vector<gid_t> peerGroups(int fd, int pid)
{
    std::vector<gid_t> groups(64);
    for (int attempt = 0; attempt < 2; ++attempt) {
        socklen_t length = socklen_t(groups.size() * sizeof(gid_t));
        if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) == 0) {
            groups.resize(length / sizeof(gid_t));
            return groups;
        }
        if (errno != ERANGE)
            break;
        groups.resize(length / sizeof(gid_t) + 1);
    }
    diagnostics::warn(__FILE__, __FUNCTION__, __LINE__,
                      "IpcListener: No groups of pid %d: %s; its requests go without them", pid, strerror(errno));
    return std::vector<gid_t>();
}

} // namespace

// ---------------------------------------------------------------- connection

IpcConnection::IpcConnection(int fd, int pid, int uid, std::string buffered, std::unique_ptr<PeerAdmission> admission,
                             std::shared_ptr<void> slot, std::shared_ptr<CheckWorkers> checks, int checkDeadlineMs)
    : m_fd(fd), m_pid(pid), m_uid(uid), m_buffered(std::move(buffered)), m_admission(std::move(admission)),
      m_slot(std::move(slot)), m_checks(std::move(checks)), m_checkDeadlineMs(checkDeadlineMs)
{
}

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
        diagnostics::error(__FILE__, __FUNCTION__, __LINE__, "IpcConnection: Cannot start the writer for pid %d: %s",
                           m_pid, e.what());
        m_closed = true;
    }
    try {
        std::thread([self] { self->readerLoop(); }).detach();
    } catch (const std::exception& e) {
        // Without a reader nobody joins the writer or closes the socket:
        // stop the writer; the destructor does the rest.
        diagnostics::error(__FILE__, __FUNCTION__, __LINE__, "IpcConnection: Cannot start the reader for pid %d: %s",
                           m_pid, e.what());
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
        diagnostics::warn(__FILE__, __FUNCTION__, __LINE__,
                          "IpcConnection: A message for pid %d cannot be framed; not sent", m_pid);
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
    if (refusals().allow())
        diagnostics::warn(__FILE__, __FUNCTION__, __LINE__,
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
                    diagnostics::info(__FILE__, __FUNCTION__, __LINE__, "IpcConnection: Sending to pid %d failed: %s",
                                      m_pid, strerror(errno));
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
        diagnostics::error(__FILE__, __FUNCTION__, __LINE__, "IpcConnection: The event handler of pid %d threw: %s",
                           m_pid, e.what());
    } catch (...) {
        diagnostics::error(__FILE__, __FUNCTION__, __LINE__, "IpcConnection: The event handler of pid %d threw", m_pid);
    }
}

void IpcConnection::readerLoop()
{
    std::string buffer;
    buffer.swap(m_buffered);
    std::vector<char> chunk(64 * 1024);
    const int fd = m_fd;  // closed only below, by this thread
    bool broken = false;
    bool first = true;
    while (!m_closed && !broken) {
        if (!first) {
            pollfd readable{fd, POLLIN, 0};
            if (poll(&readable, 1, -1) < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            std::unique_ptr<PeerProcess> sender;
            ssize_t n = receiveChunk(fd, chunk.data(), chunk.size(), sender);
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (n <= 0)
                break;
            std::string reason;
            if (!admitWriter(std::move(sender), reason)) {
                if (refusals().allow())
                    diagnostics::warn(__FILE__, __FUNCTION__, __LINE__,
                                      "IpcConnection: Closing the connection of pid %d: %s", m_pid, reason.c_str());
                break;
            }
            buffer.append(chunk.data(), size_t(n));
        }
        first = false;
        size_t offset = 0;
        while (!m_closed) {
            IpcEvent event{IpcEventType::Message, {}};
            size_t consumed = 0;
            IpcDecode result = ipcDecodeFrame(buffer.data() + offset, buffer.size() - offset, event.message, consumed);
            if (result == IpcDecode::NeedMore)
                break;
            if (result == IpcDecode::Invalid) {
                if (refusals().allow())
                    diagnostics::warn(__FILE__, __FUNCTION__, __LINE__,
                                      "IpcConnection: Malformed message from pid %d; closing the connection", m_pid);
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
    m_slot.reset();
    deliver(IpcEvent{IpcEventType::ConnectionInvalid, {}});
    // Handlers usually hold their connection: let the cycle go.
    std::function<void(const IpcEvent&)> handler;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        handler.swap(m_handler);
    }
}

bool IpcConnection::admitWriter(std::unique_ptr<PeerProcess> sender, std::string& reason)
{
    if (!m_admission) {
        reason = "no admission";
        return false;
    }
    // A process served before needs no signature check, an unknown one is
    // refused: no worker.
    if (!sender || m_admission->knows(*sender)) {
        if (m_admission->admitSender(std::move(sender)))
            return true;
        reason = m_admission->reason();
        return false;
    }
    std::shared_ptr<PeerAdmission> admission = m_admission;
    std::shared_ptr<std::unique_ptr<PeerProcess>> writer =
        std::make_shared<std::unique_ptr<PeerProcess>>(std::move(sender));
    bool answered = false;
    bool admitted = m_checks->run(
        m_uid, [admission, writer] { return admission->admitSender(std::move(*writer)); }, m_checkDeadlineMs,
        &answered);
    if (admitted)
        return true;
    // A late check still works on the admission: it is not read.
    reason = answered ? admission->reason()
                      : "the check of a new writer did not finish in " + std::to_string(m_checkDeadlineMs) + " ms";
    return false;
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

// The open connections of each user, shared by the listener and the
// connections it made, which give their slots back when they close.
class IpcListener::Budget : public std::enable_shared_from_this<IpcListener::Budget> {
public:
    explicit Budget(const IpcLimits& limits) : m_limits(limits) {}

    // A slot for a connection of uid, or null when a cap is reached.
    std::shared_ptr<void> take(int uid)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto mine = m_perUid.find(uid);
        size_t held = mine == m_perUid.end() ? 0 : mine->second;
        if (held >= m_limits.maxConnectionsPerUid || (uid != 0 && m_total >= m_limits.maxConnections))
            return nullptr;
        ++m_total;
        ++m_perUid[uid];
        std::shared_ptr<Budget> self = shared_from_this();
        return std::shared_ptr<void>(static_cast<void*>(this), [self, uid](void*) { self->give(uid); });
    }

private:
    void give(int uid)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        --m_total;
        if (--m_perUid[uid] == 0)
            m_perUid.erase(uid);
    }

    const IpcLimits m_limits;
    std::mutex m_mutex;
    size_t m_total = 0;
    std::map<int, size_t> m_perUid;
};

// A peer not admitted yet, served by the listener's loop.
struct IpcListener::Pending {
    int fd = -1;
    int pid = -1;
    int uid = -1;
    gid_t gid = gid_t(-1);
    std::vector<gid_t> groups;
    std::shared_ptr<void> slot;
    std::unique_ptr<PeerAdmission> admission;
    std::unique_ptr<PeerProcess> connector;
    // What the process that connected ran when it was accepted.
    bool executableKnown = false;
    ExecutableId executableAtAccept;
    // Who else wrote so far, each once.
    std::vector<std::unique_ptr<PeerProcess>> senders;
    std::string buffer;
    std::chrono::steady_clock::time_point deadline;

    ~Pending()
    {
        if (fd >= 0)
            close(fd);
    }
};

// A peer with a complete first frame, checked on a worker. Until the worker
// reports, the loop reads only fd and pid of it.
struct IpcListener::Check {
    std::unique_ptr<Pending> peer;
    std::chrono::steady_clock::time_point deadline;
    bool admitted = false;
};

// The checks the workers have finished, for the loop; they may finish after
// the listener is gone.
class IpcListener::Reports {
public:
    static std::shared_ptr<Reports> create()
    {
        int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        return fd < 0 ? nullptr : std::shared_ptr<Reports>(new Reports(fd));
    }
    ~Reports() { close(m_fd); }
    Reports(const Reports&) = delete;
    Reports& operator=(const Reports&) = delete;

    // Readable while reports wait.
    int fd() const { return m_fd; }

    // A check handed to a worker, to be posted.
    void started()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_underWay;
    }

    void post(std::shared_ptr<Check> check)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_done.push_back(std::move(check));
        uint64_t one = 1;
        ssize_t written = write(m_fd, &one, sizeof one);
        (void)written;
        --m_underWay;
        m_posted.notify_all();
    }

    // Waits up to timeoutMs until every check started has been posted.
    void waitForChecks(int timeoutMs)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_posted.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_underWay == 0; });
    }

    std::vector<std::shared_ptr<Check>> take()
    {
        uint64_t count;
        ssize_t n = read(m_fd, &count, sizeof count);
        (void)n;
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::shared_ptr<Check>> done;
        done.swap(m_done);
        return done;
    }

private:
    explicit Reports(int fd) : m_fd(fd) {}

    const int m_fd;
    std::mutex m_mutex;
    std::condition_variable m_posted;
    std::vector<std::shared_ptr<Check>> m_done;
    size_t m_underWay = 0;
};

IpcListener::IpcListener(int fd, int wakeFd[2], const std::string& path, dev_t dev, ino_t ino, IpcProcessCheck check,
                         IpcLimits limits, std::shared_ptr<Reports> reports)
    : m_fd(fd), m_wake{wakeFd[0], wakeFd[1]}, m_path(path), m_dev(dev), m_ino(ino), m_check(std::move(check)),
      m_limits(limits), m_budget(std::make_shared<Budget>(limits)), m_workers(CheckWorkers::create(limits.checks)),
      m_reports(std::move(reports))
{
}

std::unique_ptr<IpcListener> IpcListener::create(const std::string& socketPath, IpcProcessCheck check,
                                                 std::string& error, IpcLimits limits)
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

    // Non-blocking: the loop accepts until nobody waits.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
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
    // Set before listen, so that bytes written before the accept carry their
    // writer too.
    if (chmod(socketPath.c_str(), 0666) != 0 || !passCredentials(fd) || listen(fd, 64) != 0 ||
        stat(socketPath.c_str(), &st) != 0) {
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
    std::shared_ptr<Reports> reports = Reports::create();
    if (!reports) {
        error = std::string("eventfd: ") + strerror(errno);
        close(wake[0]);
        close(wake[1]);
        close(fd);
        unlink(socketPath.c_str());
        return nullptr;
    }
    return std::unique_ptr<IpcListener>(
        new IpcListener(fd, wake, socketPath, st.st_dev, st.st_ino, std::move(check), limits, std::move(reports)));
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

    {
        std::lock_guard<std::mutex> lock(m_mutex);
        close(m_fd);
        m_fd = -1;
        // Remove the file only while it is still ours, not a successor's.
        struct stat st;
        if (lstat(m_path.c_str(), &st) == 0 && st.st_dev == m_dev && st.st_ino == m_ino)
            unlink(m_path.c_str());
    }
    // The check the owner gave is not called after this returns, unless a
    // check is stuck beyond its deadline.
    m_reports->waitForChecks(m_limits.checkDeadlineMs);
}

void IpcListener::acceptLoop()
{
    using Clock = std::chrono::steady_clock;
    std::vector<std::unique_ptr<Pending>> pending;
    std::vector<std::shared_ptr<Check>> checking;
    for (;;) {
        int fd;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_cancelled)
                return;
            fd = m_fd;
        }
        Clock::time_point now = Clock::now();
        int timeoutMs = -1;
        auto until = [&](Clock::time_point deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
            int ms = int(std::max<long long>(0, left) + 1);
            if (timeoutMs < 0 || ms < timeoutMs)
                timeoutMs = ms;
        };
        for (const auto& peer : pending)
            until(peer->deadline);
        for (const auto& check : checking)
            until(check->deadline);
        // The count of refusal lines left out goes out once their second is over.
        if (refusals().holdsCount())
            until(now + std::chrono::milliseconds(1000));
        const size_t first = 3;
        std::vector<pollfd> fds = {{fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}, {m_reports->fd(), POLLIN, 0}};
        for (const auto& peer : pending)
            fds.push_back({peer->fd, POLLIN, 0});
        int n = poll(fds.data(), fds.size(), timeoutMs);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            diagnostics::error(__FILE__, __FUNCTION__, __LINE__, "IpcListener: poll failed: %s", strerror(errno));
            return;
        }
        if (fds[1].revents)
            return;
        refusals().flush();

        now = Clock::now();
        if (fds[2].revents) {
            for (const std::shared_ptr<Check>& done : m_reports->take()) {
                auto it = std::find(checking.begin(), checking.end(), done);
                // Not there: refused at its deadline already.
                if (it == checking.end())
                    continue;
                checking.erase(it);
                finishCheck(*done);
            }
        }
        // A check that takes too long (a file that cannot be read, a worker
        // that does not come free) refuses its peer; the worker finishes
        // alone and the peer's descriptor goes with it.
        for (auto it = checking.begin(); it != checking.end();) {
            if (now < (*it)->deadline) {
                ++it;
                continue;
            }
            if (refusals().allow())
                diagnostics::warn(__FILE__, __FUNCTION__, __LINE__,
                                  "IpcListener: The check of pid %d did not finish in %d ms; refusing the connection",
                                  (*it)->peer->pid, m_limits.checkDeadlineMs);
            shutdown((*it)->peer->fd, SHUT_RDWR);
            it = checking.erase(it);
        }

        // Peers first: a slot freed here may take the next one in.
        std::vector<std::unique_ptr<Pending>> still;
        for (size_t i = 0; i < pending.size(); ++i) {
            std::unique_ptr<Pending>& peer = pending[i];
            if (fds[i + first].revents) {
                if (!readPending(*peer))
                    continue;
                IpcDictionary frame;
                size_t consumed = 0;
                IpcDecode decoded = ipcDecodeFrame(peer->buffer.data(), peer->buffer.size(), frame, consumed);
                if (decoded == IpcDecode::Invalid) {
                    if (refusals().allow())
                        diagnostics::warn(__FILE__, __FUNCTION__, __LINE__,
                                          "IpcListener: Malformed first message from pid %d; closing the connection",
                                          peer->pid);
                    continue;
                }
                if (decoded == IpcDecode::Ok) {
                    startCheck(std::move(peer), checking);
                    continue;
                }
            }
            if (now >= peer->deadline) {
                if (refusals().allow())
                    diagnostics::warn(__FILE__, __FUNCTION__, __LINE__,
                                      "IpcListener: pid %d sent no complete message in %d ms; closing the connection",
                                      peer->pid, m_limits.firstFrameDeadlineMs);
                continue;
            }
            still.push_back(std::move(peer));
        }
        pending.swap(still);

        // Everyone waiting is taken at once: the executable of each is read
        // as close to its connect as can be.
        if (fds[0].revents & POLLIN) {
            for (int taken = 0; taken < 64 && acceptOne(pending); ++taken) {
            }
        }
    }
}

bool IpcListener::acceptOne(std::vector<std::unique_ptr<Pending>>& pending)
{
    int client = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return false;
        if (errno == EINTR || errno == ECONNABORTED)
            return true;
        if (refusals().allow())
            diagnostics::error(__FILE__, __FUNCTION__, __LINE__, "IpcListener: accept failed: %s", strerror(errno));
        // Out of descriptors: give the others time to go.
        pollfd wake { m_wake[0], POLLIN, 0 };
        poll(&wake, 1, 100);
        return false;
    }
    std::unique_ptr<Pending> peer(new Pending);
    peer->fd = client;
    ucred credentials;
    socklen_t length = sizeof credentials;
    if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        if (refusals().allow())
            diagnostics::error(__FILE__, __FUNCTION__, __LINE__, "IpcListener: No credentials of a new peer: %s",
                               strerror(errno));
        return true;
    }
    peer->pid = credentials.pid;
    peer->uid = static_cast<int>(credentials.uid);
    peer->gid = credentials.gid;
    // The process that connected, held from now on so that its pid is never
    // taken for a successor's, and the executable it runs: a process must
    // have been the signed program when it made the connection, whatever it
    // execs before its first frame is read.
    int pidfd = -1;
    length = sizeof pidfd;
    if (getsockopt(client, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) == 0)
        peer->connector = PeerProcess::adopt(pidfd);
    else
        peer->connector = PeerProcess::open(peer->pid);
    if (peer->connector)
        peer->executableKnown = peer->connector->executable(peer->executableAtAccept);
    peer->slot = m_budget->take(peer->uid);
    if (!peer->slot) {
        if (refusals().allow())
            diagnostics::warn(__FILE__, __FUNCTION__, __LINE__,
                              "IpcListener: Too many connections (uid %d); refusing pid %d", peer->uid, peer->pid);
        return true;
    }
    // Asked only of a peer that is kept: a failure is logged.
    peer->groups = peerGroups(client, peer->pid);
    peer->admission.reset(new PeerAdmission(client, m_check));
    peer->deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_limits.firstFrameDeadlineMs);
    pending.push_back(std::move(peer));
    return true;
}

bool IpcListener::readPending(Pending& peer)
{
    char chunk[64 * 1024];
    std::unique_ptr<PeerProcess> sender;
    ssize_t n = receiveChunk(peer.fd, chunk, sizeof chunk, sender);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return true;
    if (n <= 0) {
        if (refusals().allow())
            diagnostics::info(__FILE__, __FUNCTION__, __LINE__, "IpcListener: pid %d left before its first message",
                              peer.pid);
        return false;
    }
    if (!sender) {
        if (refusals().allow())
            diagnostics::warn(__FILE__, __FUNCTION__, __LINE__,
                              "IpcListener: A message of pid %d came without its sender; closing", peer.pid);
        return false;
    }
    // A process that writes in many pieces is one sender, and the process
    // that connected is held already: a descriptor kept for each piece, or
    // for each of any number of writers, would let one peer use up the
    // daemon's.
    const PeerProcess& writer = *sender;
    auto same = [&](const std::unique_ptr<PeerProcess>& known) {
        return known && known->pid() == writer.pid() && known->sameAs(writer);
    };
    if (!same(peer.connector) && std::none_of(peer.senders.begin(), peer.senders.end(), same)) {
        if (peer.senders.size() >= m_limits.maxFirstFrameWriters) {
            if (refusals().allow())
                diagnostics::warn(__FILE__, __FUNCTION__, __LINE__,
                                  "IpcListener: More than %zu processes besides pid %d wrote its first message; "
                                  "closing the connection",
                                  m_limits.maxFirstFrameWriters, peer.pid);
            return false;
        }
        peer.senders.push_back(std::move(sender));
    }
    peer.buffer.append(chunk, size_t(n));
    return true;
}

void IpcListener::startCheck(std::unique_ptr<Pending> peer, std::vector<std::shared_ptr<Check>>& checking)
{
    std::shared_ptr<Check> check = std::make_shared<Check>();
    check->peer = std::move(peer);
    check->deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_limits.checkDeadlineMs);
    checking.push_back(check);
    std::shared_ptr<Reports> reports = m_reports;
    reports->started();
    m_workers->submit(check->peer->uid, [check, reports] {
        // The first frame is complete: the process that connected, everyone
        // who wrote it and whoever holds the client end now.
        Pending& peer = *check->peer;
        try {
            check->admitted = peer.admission->admitConnection(
                std::move(peer.connector), peer.executableKnown ? &peer.executableAtAccept : nullptr,
                std::move(peer.senders));
        } catch (const std::exception& e) {
            diagnostics::error(__FILE__, __FUNCTION__, __LINE__, "IpcListener: The check of pid %d threw: %s", peer.pid,
                               e.what());
            check->admitted = false;
        }
        reports->post(check);
    });
}

void IpcListener::finishCheck(Check& check)
{
    std::unique_ptr<Pending> peer = std::move(check.peer);
    if (!check.admitted) {
        if (refusals().allow())
            diagnostics::warn(__FILE__, __FUNCTION__, __LINE__, "IpcListener: Refusing the connection of pid %d: %s",
                              peer->pid, peer->admission->reason().c_str());
        return;
    }
    // Its threads block on it; the reader asks for each read not to.
    fcntl(peer->fd, F_SETFL, fcntl(peer->fd, F_GETFL) & ~O_NONBLOCK);
    std::shared_ptr<IpcConnection> connection(new IpcConnection(peer->fd, peer->pid, peer->uid, std::move(peer->buffer),
                                                                std::move(peer->admission), std::move(peer->slot),
                                                                m_workers, m_limits.checkDeadlineMs));
    peer->fd = -1;
    connection->m_gid = peer->gid;
    connection->m_groups = std::move(peer->groups);
    std::function<void(std::shared_ptr<IpcConnection>)> handler;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        handler = m_handler;
    }
    if (!handler)
        return;  // dropped: closed
    try {
        handler(std::move(connection));
    } catch (const std::exception& e) {
        diagnostics::error(__FILE__, __FUNCTION__, __LINE__, "IpcListener: The connection handler threw: %s", e.what());
    } catch (...) {
        diagnostics::error(__FILE__, __FUNCTION__, __LINE__, "IpcListener: The connection handler threw");
    }
}
