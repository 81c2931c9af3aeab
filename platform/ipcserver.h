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
#include <sys/types.h>

#include "platform/ipc.h"

enum class IpcEventType {
    Message,             // a dictionary from the client
    ConnectionInvalid,   // closed: by the client, by a framing error or by cancel()
    TerminationImminent  // part of the event set; never raised on Linux
};

struct IpcEvent {
    IpcEventType type;
    IpcDictionary message;  // only for Message
};

// One accepted client connection. Owned through shared_ptr.
//
// After resume() the connection has a reader thread of its own, which delivers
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

    // The peer's process id from SO_PEERCRED at accept (-1 when unknown).
    int pid() const { return m_pid; }
    int uid() const { return m_uid; }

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
    IpcConnection(int fd, int pid, int uid);

    void readerLoop();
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
};

// The listening socket. Connections are accepted on the listener's own
// thread, where the connection handler runs; the handler sets up each
// connection (event handler, resume) or simply drops it to close it. The
// handler may call cancel() but must not destroy the listener.
class IpcListener {
public:
    // Binds and listens at socketPath, mode 0666; the missing parent folder
    // is made (0755). A stale socket file (nobody listening) is replaced; when
    // another listener answers there, or the path is something other than a
    // socket, creation fails with a reason in error.
    static std::unique_ptr<IpcListener> create(const std::string& socketPath, std::string& error);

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
    IpcListener(int fd, int wakeFd[2], const std::string& path, dev_t dev, ino_t ino);
    void acceptLoop();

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
};
