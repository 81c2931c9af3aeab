#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <sys/types.h>

#include "platform/checkworkers.h"
#include "platform/ipc.h"
#include "platform/peeradmission.h"

enum class IpcEventType {
    Message,             // a dictionary from the client
    ConnectionInvalid,   // closed: by the client, by a framing error or by cancel()
    TerminationImminent  // part of the event set; never raised on Linux
};

struct IpcEvent {
    IpcEventType type;
    IpcDictionary message;  // only for Message
};

// One admitted client connection. Owned through shared_ptr.
//
// Every chunk the reader takes from the socket comes with its sender's
// identity; a sender not yet admitted is checked (with every holder of the
// client end, on a check worker and within the check deadline) before its
// bytes are decoded, and the connection is closed when it fails. After
// resume() the connection has a reader thread of its own, which delivers
// every event in order, and a writer thread that drains the bounded send
// queue. ConnectionInvalid is always the last event, delivered exactly once
// (also after cancel()); the event handler is released after it, so a handler
// may hold the connection without keeping it alive for ever.
class IpcConnection : public std::enable_shared_from_this<IpcConnection> {
public:
    // Default bounds of the send queue, in bytes of queued frames and in
    // frames: a client that does not read is disconnected, never waited for.
    static constexpr size_t kDefaultSendQueueLimit = 8 * 1024 * 1024;
    static constexpr size_t kDefaultSendQueueFrames = 1000;

    ~IpcConnection();
    IpcConnection(const IpcConnection&) = delete;
    IpcConnection& operator=(const IpcConnection&) = delete;

    // The peer's process id and user from SO_PEERCRED at accept.
    int pid() const { return m_pid; }
    int uid() const { return m_uid; }
    // Its group (SO_PEERCRED) and supplementary groups (SO_PEERGROUPS) at accept.
    gid_t gid() const { return m_gid; }
    const std::vector<gid_t>& groups() const { return m_groups; }

    // Set before resume(); a connection without a handler drops its events.
    void setEventHandler(std::function<void(const IpcEvent&)> handler);
    // Starts the reader and writer; later calls do nothing.
    void resume();

    // Queues one frame for the writer and returns at once. false when the
    // connection is closed or the dictionary cannot be framed; when the queue
    // is over one of its limits the connection is cancelled (and logged) and
    // false returned.
    bool send(const IpcDictionary& message);

    // The writer's pause after each frame it sends (none by default); set
    // before resume().
    void setSendPacing(int milliseconds);
    // Waits up to timeoutMs until every queued frame has been written; false
    // when frames are left (or the connection closed first).
    bool waitUntilSent(int timeoutMs);

    // Closes the connection at once: messages still queued are dropped. The
    // ConnectionInvalid event follows on the connection's thread (once resumed).
    void cancel();

    bool isClosed() const { return m_closed.load(); }
    size_t queuedFrames() const;

    // For tests: the send queue bounds in bytes and in frames.
    void setSendQueueLimit(size_t bytes);
    void setSendQueueFrames(size_t frames);

private:
    friend class IpcListener;
    // buffered: bytes read before admission, not decoded yet; slot: this
    // connection's place under the listener's caps, given back at close;
    // checks, checkDeadlineMs: where and how long new writers are checked.
    IpcConnection(int fd, int pid, int uid, std::string buffered, std::unique_ptr<PeerAdmission> admission,
                  std::shared_ptr<void> slot, std::shared_ptr<CheckWorkers> checks, int checkDeadlineMs);

    void readerLoop();
    // Whether the writer of a chunk may be served; why not in reason.
    bool admitWriter(std::unique_ptr<PeerProcess> sender, std::string& reason);
    void writerLoop();
    void deliver(const IpcEvent& event);
    void shutdownSocket();

    mutable std::mutex m_mutex;  // m_fd, m_queue, m_queuedBytes, m_handler
    std::condition_variable m_queueChanged;
    int m_fd;
    const int m_pid;
    const int m_uid;
    std::function<void(const IpcEvent&)> m_handler;
    std::deque<std::string> m_queue;
    size_t m_queuedBytes = 0;
    size_t m_queueLimit = kDefaultSendQueueLimit;
    size_t m_queueFrames = kDefaultSendQueueFrames;
    int m_pacingMs = 0;
    bool m_writing = false;  // a frame taken from the queue is being written
    bool m_resumed = false;
    std::atomic<bool> m_closed{false};
    std::thread m_writer;  // joined by the reader thread
    // Used by the reader thread only (or by the destructor, when never resumed).
    std::string m_buffered;
    // Shared with a check that may outlive its deadline.
    std::shared_ptr<PeerAdmission> m_admission;
    std::shared_ptr<void> m_slot;
    // Set by the listener before the connection is handed over.
    gid_t m_gid = gid_t(-1);
    std::vector<gid_t> m_groups;
    const std::shared_ptr<CheckWorkers> m_checks;
    const int m_checkDeadlineMs;
};

// The listener's bounds on peers.
struct IpcLimits {
    // Open connections, admitted or not, in all and of one user. Root's
    // connections count but are not refused for the total: other users'
    // connections never keep root's client out.
    size_t maxConnections = 128;
    size_t maxConnectionsPerUid = 32;
    // How long a new peer has to send its first complete frame.
    int firstFrameDeadlineMs = 10000;
    // Processes, besides the one that connected, that may write before the
    // first frame is complete: each is held (a descriptor) until the check.
    size_t maxFirstFrameWriters = 8;
    // How long the check of a peer may take before it is refused.
    int checkDeadlineMs = 5000;
    // Checks running at once, in all and for one user.
    CheckLimits checks;
};

// The listening socket. One thread accepts peers and serves them, in one
// poll loop and without threads of their own, until each has sent its first
// complete frame. The executable of the process that connected is read as
// soon as it is accepted. Once the first frame is complete the peer is
// checked on a check worker, never on the loop: the process that connected
// (still running what it ran at accept, and still holding the client end),
// every sender so far and every process holding the client end. An admitted
// peer becomes an IpcConnection handed to the connection handler (on the
// loop's thread). The handler sets up each connection (event handler,
// resume) or simply drops it to close it; it may call cancel() but must not
// destroy the listener. A peer over the caps (also one with too many
// processes writing its first frame), one that misses a deadline, breaks the
// framing or fails the check is closed and logged once (a flood of such
// lines is limited to a few a second and a count).
class IpcListener {
public:
    // Binds and listens at socketPath, mode 0666; the missing parent folder
    // is made (0755). A stale socket file (nobody listening) is replaced; when
    // another listener answers there, or the path is something other than a
    // socket, creation fails with a reason in error. check decides which
    // processes may use a connection.
    static std::unique_ptr<IpcListener> create(const std::string& socketPath, IpcProcessCheck check,
                                               std::string& error, IpcLimits limits = IpcLimits());

    ~IpcListener();
    IpcListener(const IpcListener&) = delete;
    IpcListener& operator=(const IpcListener&) = delete;

    void setConnectionHandler(std::function<void(std::shared_ptr<IpcConnection>)> handler);
    // Starts accepting; later calls do nothing.
    void resume();
    // Stops accepting, closes the socket and removes its file. Connections
    // already accepted live on. Called by the destructor.
    void cancel();

    const std::string& path() const { return m_path; }

private:
    struct Pending;
    struct Check;
    class Budget;
    class Reports;

    IpcListener(int fd, int wakeFd[2], const std::string& path, dev_t dev, ino_t ino, IpcProcessCheck check,
                IpcLimits limits, std::shared_ptr<Reports> reports);
    void acceptLoop();
    // false when nothing more waits to be accepted.
    bool acceptOne(std::vector<std::unique_ptr<Pending>>& pending);
    // false when the peer is done with (closed or handed over).
    bool readPending(Pending& peer);
    // Hands a peer with a complete first frame to a check worker.
    void startCheck(std::unique_ptr<Pending> peer, std::vector<std::shared_ptr<Check>>& checking);
    // A check that has answered: the peer is handed over or refused.
    void finishCheck(Check& check);

    std::mutex m_mutex;
    int m_fd;
    int m_wake[2];
    std::string m_path;
    dev_t m_dev;
    ino_t m_ino;
    std::function<void(std::shared_ptr<IpcConnection>)> m_handler;
    std::thread m_thread;
    bool m_resumed = false;
    bool m_cancelled = false;
    const IpcProcessCheck m_check;
    const IpcLimits m_limits;
    std::shared_ptr<Budget> m_budget;  // outlives the listener while connections hold slots
    std::shared_ptr<CheckWorkers> m_workers;
    std::shared_ptr<Reports> m_reports;  // the answers of the workers, for the loop
};
