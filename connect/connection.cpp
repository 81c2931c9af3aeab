/*
 * Wraps a stream socket that either connects out (TCP through getaddrinfo, or Unix-domain when the
 * host starts with '/') or binds, listens and accepts. connect and bind create the socket and set
 * send and receive timeouts from m_timeout. accept hands each new descriptor to a fresh Connection
 * that owns it. Reads share one receive buffer: readLine fills m_buffer and walks m_pendingData
 * and m_pendingCount, and recv and readBuffer take what it left before the socket is read again.
 * m_state tracks connected, listening, cancelled and I/O-error states, and cancel shuts the socket
 * down so a blocked call returns.
 */
#include "connect/connection.h"

#include "log/log.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

// A process-wide object, created or replaced by Connection::init.
std::unique_ptr<ConnectionFinalizer> m_connectionFinalizer;

namespace {

// Milliseconds from the monotonic clock, so deadlines do not move when the wall clock is set. For
// example, 3 s and 250,000,000 ns give 3250.
int64_t monotonicMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Splits milliseconds into the form SO_RCVTIMEO and SO_SNDTIMEO take. For example, 2500 gives 2 s
// and 500000 µs. A negative value becomes 0, which those options treat as no timeout.
timeval timeoutToTimeval(int timeoutMs)
{
    timeval tv;
    if (timeoutMs < 0)
        timeoutMs = 0;
    tv.tv_sec = timeoutMs / 1000;
    tv.tv_usec = (timeoutMs % 1000) * 1000;
    return tv;
}

// Text of a peer address; empty when there is none to be had.
void peerAddressText(int descriptor, char* out, size_t size)
{
    // Cleared first, so every early return leaves an empty string.
    out[0] = '\0';
    sockaddr_storage address;
    socklen_t length = sizeof(address);
    memset(&address, 0, sizeof(address));
    if (getpeername(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return;
    const void* raw = nullptr;
    if (address.ss_family == AF_INET)
        raw = &reinterpret_cast<sockaddr_in*>(&address)->sin_addr;
    else if (address.ss_family == AF_INET6)
        raw = &reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr;
    // Families other than IPv4 and IPv6, such as a Unix-domain peer, leave the text empty, as does
    // a failed conversion.
    if (!raw || !inet_ntop(address.ss_family, raw, out, socklen_t(size)))
        out[0] = '\0';
}

// Calls recv again while a signal interrupts it. Any other result, including 0 at end of stream,
// goes back to the caller.
ssize_t recvRetrying(int descriptor, char* buffer, size_t size)
{
    ssize_t n;
    do {
        n = ::recv(descriptor, buffer, size, 0);
    } while (n < 0 && errno == EINTR);
    return n;
}

bool fillUnixAddress(const char* path, sockaddr_un& address)
{
    memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    size_t length = strlen(path);
    // The path must leave room for a terminator both under kMaxUnixPath and in sun_path, and the
    // memset supplies that terminator. A 103-character path fits, while a 104-character path is
    // refused.
    if (length >= size_t(Connection::kMaxUnixPath) || length >= sizeof(address.sun_path))
        return false;
    memcpy(address.sun_path, path, length);
    return true;
}

} // namespace

// The client or listening form has no socket until connect or bind runs. Error reporting starts
// suppressed, so ReportError prints nothing until setSuppressErrors(false) is called.
Connection::Connection(const char* host, int port, bool acceptFlag)
    : m_host(host),
      m_port(port),
      m_acceptFlag(acceptFlag),
      m_ipVersion(ipAny),
      m_socket(-1),
      m_buffer(static_cast<char*>(calloc(kReceiveBufferSize, 1))),
      m_bufferSize(kReceiveBufferSize),
      m_pendingCount(0),
      m_pendingData(m_buffer),
      m_state(stDisconnected),
      m_timeout(kDefaultTimeoutMs),
      m_suppressErrors(true),
      m_bytesRead(0),
      m_gracefulClose(false),
      m_closeOnCancel(false)
{
    m_remoteAddr[0] = '\0';
}

// The accepted form starts connected on a descriptor it now owns. The host text is taken from the
// peer's address text, which is empty for a Unix-domain peer, so isUnixPath is false for it.
Connection::Connection(int descriptor, bool acceptFlag)
    : m_port(0),
      m_acceptFlag(acceptFlag),
      m_ipVersion(ipAny),
      m_socket(descriptor),
      m_buffer(static_cast<char*>(calloc(kReceiveBufferSize, 1))),
      m_bufferSize(kReceiveBufferSize),
      m_pendingCount(0),
      m_pendingData(m_buffer),
      m_state(stConnected),
      m_timeout(kDefaultTimeoutMs),
      m_suppressErrors(true),
      m_bytesRead(0),
      m_gracefulClose(false),
      m_closeOnCancel(false)
{
    peerAddressText(descriptor, m_remoteAddr, sizeof(m_remoteAddr));
    m_host.Set(m_remoteAddr, 0);
}

Connection::~Connection()
{
    // Whatever the state, an open descriptor is ours to close.
    if (m_socket >= 0)
        DoDisconnect();
    free(m_buffer);
}

void Connection::init()
{
    m_connectionFinalizer.reset(new ConnectionFinalizer);
}

void Connection::PrintError(const char* text)
{
    error(__FILE__, __FUNCTION__, __LINE__, "Connection: %s", text);
}

void Connection::ReportError(const char* format, const char* argument, bool withErrorNumber, int errorNumber,
                             const char* errorText)
{
    // errno is saved before anything can overwrite it, because an errorNumber of 0 reports this
    // saved value.
    int savedErrno = errno;
    if (m_suppressErrors)
        return;
    ByteArray<1024> message;
    message.Format(format, argument ? argument : "");
    if (!withErrorNumber) {
        PrintError(message.Str());
        return;
    }
    char scratch[256];
    // An errorNumber of 0 means the saved errno is used, with its text from strerror_r. A nonzero
    // number without text is looked up with hstrerror. getaddrinfo failures pass their own code
    // together with gai_strerror text.
    if (errorNumber == 0) {
        errorNumber = savedErrno;
        errorText = strerror_r(errorNumber, scratch, sizeof(scratch));
    } else if (!errorText) {
        errorText = hstrerror(errorNumber);
    }
    ByteArray<1024> text;
    text.Format("%s: ErrNo %i, %s", message.Str(), errorNumber, errorText ? errorText : "");
    PrintError(text.Str());
}

bool Connection::connect()
{
    // An object that is already connected succeeds without touching the socket. A failed attempt
    // is torn down, so the object is left disconnected with no descriptor.
    if (m_state == stConnected)
        return true;
    if (DoConnect()) {
        m_state = stConnected;
        return true;
    }
    DoDisconnect();
    return false;
}

bool Connection::connectFailover(unsigned tries, unsigned long delayMs)
{
    // Makes up to tries attempts, waiting delayMs between them. The wait also follows the last
    // failure, so 3 failed tries at 500 ms take at least 1.5 s. With 0 tries it returns false at
    // once.
    for (unsigned i = 0; i < tries; ++i) {
        if (connect())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    }
    return false;
}

bool Connection::disconnect()
{
    // Disconnecting an object that is already closed does nothing. Otherwise the descriptor is
    // closed and buffered input is discarded. The result is always true.
    if (m_state == stDisconnected && m_socket < 0)
        return true;
    DoDisconnect();
    m_state = stDisconnected;
    m_socket = -1;
    m_pendingCount = 0;
    return true;
}

bool Connection::DoConnect()
{
    // A new attempt after a cancel or an I/O error still holds the old socket.
    if (m_socket >= 0)
        DoDisconnect();
    // The buffered-read position is reset, so no bytes from a previous connection survive.
    m_socket = -1;
    m_pendingCount = 0;
    m_pendingData = m_buffer;

    const char* host = this->host();
    if (isUnixPath()) {
        sockaddr_un address;
        if (!fillUnixAddress(host, address)) {
            ReportError("Connection to %s failed: name too long\n", host, false, 0, nullptr);
            return false;
        }
        m_socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_socket < 0) {
            ReportError("Socket creation failed for %s", host, true, 0, nullptr);
            return false;
        }
        if (!ConnectWithTimeout(reinterpret_cast<sockaddr*>(&address), sizeof(address))) {
            ReportError("Connection to %s failed", host, true, 0, nullptr);
            close(m_socket);
            m_socket = -1;
            return false;
        }
        return InitSocketOpts(m_socket);
    }

    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_socktype = SOCK_STREAM;
    // ipAny leaves the family open, so getaddrinfo may return both IPv4 and IPv6 candidates.
    hints.ai_family = m_ipVersion == ipV4 ? AF_INET : m_ipVersion == ipV6 ? AF_INET6 : AF_UNSPEC;
    char portText[16];
    snprintf(portText, sizeof(portText), "%d", m_port);
    addrinfo* results = nullptr;
    int rc = getaddrinfo(host, portText, &hints, &results);
    // EAI_SYSTEM means the cause is in errno, so the errno form of the report is used. Other codes
    // pass their own number and text.
    if (rc != 0) {
        if (rc == EAI_SYSTEM)
            ReportError("Could not resolve hostname %s", host, true, 0, nullptr);
        else
            ReportError("Could not resolve hostname %s", host, true, rc, gai_strerror(rc));
        return false;
    }

    // Each candidate is keyed only by family, socket type and protocol, so later addresses with a
    // triple already tried are skipped. For example, two IPv4 addresses for one host give one IPv4
    // attempt.
    std::vector<SockAddr> tried;
    bool connected = false;
    int lastErrno = 0;
    for (addrinfo* ai = results; ai; ai = ai->ai_next) {
        SockAddr key{ai->ai_family, ai->ai_socktype, ai->ai_protocol};
        bool seen = false;
        for (const SockAddr& k : tried)
            seen = seen || k == key;
        if (seen)
            continue;
        tried.push_back(key);
        // The socket from a failed earlier candidate is closed before a new one is made.
        if (m_socket >= 0) {
            close(m_socket);
            m_socket = -1;
        }
        m_socket = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (m_socket < 0) {
            lastErrno = errno;
            continue;
        }
        if (ConnectWithTimeout(ai->ai_addr, ai->ai_addrlen)) {
            connected = true;
            break;
        }
        // The errno of the failed attempt is kept, so the final report shows it.
        lastErrno = errno;
    }
    // If a socket still exists, the last failure was the connect itself. If none exists but
    // candidates were tried, socket creation failed. An empty list of results reports nothing.
    if (!connected) {
        errno = lastErrno;
        if (m_socket >= 0) {
            ReportError("Connection to %s failed", host, true, 0, nullptr);
            close(m_socket);
            m_socket = -1;
        } else if (!tried.empty()) {
            ReportError("Socket creation failed for %s", host, true, 0, nullptr);
        }
    }
    freeaddrinfo(results);
    if (m_socket < 0)
        return false;
    // If setting the timeouts fails, the result is false and connect then closes the descriptor.
    return InitSocketOpts(m_socket);
}

// Connects within m_timeout ms. The socket is made non-blocking, connect is started, poll waits,
// and SO_ERROR gives the outcome. The original flags are restored only on success.
bool Connection::ConnectWithTimeout(const sockaddr* address, unsigned length)
{
    int flags = fcntl(m_socket, F_GETFL);
    if (flags < 0 || fcntl(m_socket, F_SETFL, flags | O_NONBLOCK) < 0)
        return false;

    if (::connect(m_socket, address, socklen_t(length)) == 0)
        return fcntl(m_socket, F_SETFL, flags) == 0;
    // An interrupted connect goes on in the background, as one in progress does.
    if (errno != EINPROGRESS && errno != EINTR)
        return false;

    // poll, unlike select, has no limit on the descriptor's number.
    pollfd entry;
    entry.fd = m_socket;
    entry.events = POLLIN | POLLOUT;
    entry.revents = 0;
    const bool limited = m_timeout > 0;
    // A timeout of 0 or less means there is no deadline, and poll waits without limit.
    const int64_t deadline = limited ? monotonicMs() + m_timeout : 0;
    int rc;
    for (;;) {
        int waitMs = -1;
        if (limited) {
            // The wait is recomputed from the deadline after each signal, so interruptions do not
            // extend the total. For example, with 60000 ms and a signal at 20000 ms, poll waits
            // 40000 more.
            int64_t left = deadline - monotonicMs();
            waitMs = left > 0 ? int(left) : 0;
        }
        rc = poll(&entry, 1, waitMs);
        if (rc < 0 && errno == EINTR)
            continue;
        break;
    }
    if (rc < 0)
        return false;
    // Zero ready descriptors means the deadline passed. ETIMEDOUT is set so the caller's report
    // names the cause.
    if (rc == 0) {
        errno = ETIMEDOUT;
        return false;
    }
    if (entry.revents & POLLNVAL)
        return false;
    if (!(entry.revents & (POLLIN | POLLOUT | POLLERR | POLLHUP)))
        return false;

    // Readiness alone does not mean success. SO_ERROR holds the result of the connect and becomes
    // errno on failure.
    int socketError = 0;
    socklen_t size = sizeof(socketError);
    if (getsockopt(m_socket, SOL_SOCKET, SO_ERROR, &socketError, &size) != 0)
        return false;
    if (socketError != 0) {
        errno = socketError;
        return false;
    }
    return fcntl(m_socket, F_SETFL, flags) == 0;
}

bool Connection::InitSocketOpts(int descriptor)
{
    // The same m_timeout bounds every later blocking send and receive on this descriptor, so a
    // stalled readLine or recv fails after that long.
    timeval tv = timeoutToTimeval(m_timeout);
    if (setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0 ||
        setsockopt(descriptor, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0) {
        ReportError("Socket initialization failed for %s", host(), true, 0, nullptr);
        return false;
    }
    return true;
}

bool Connection::DoDisconnect()
{
    // A listening Unix-domain socket created its path at bind, so that path is removed on close. A
    // client socket leaves the path alone.
    if (m_socket >= 0) {
        if (isUnixPath()) {
            int listening = 0;
            socklen_t size = sizeof(listening);
            if (getsockopt(m_socket, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening)
                unlink(host());
        }
        if (m_gracefulClose)
            closesocket_gracefully(m_socket);
        else
            close(m_socket);
        m_socket = -1;
    }
    m_state = stDisconnected;
    return true;
}

// Closes after a one-second linger. Sending is shut down first, then unread input is drained
// without blocking until recv returns 0 or an error, so unread data does not turn the close into a
// reset.
void Connection::closesocket_gracefully(int descriptor)
{
    linger lingerOption;
    lingerOption.l_onoff = 1;
    lingerOption.l_linger = 1;
    setsockopt(descriptor, SOL_SOCKET, SO_LINGER, &lingerOption, sizeof(lingerOption));
    shutdown(descriptor, SHUT_WR);
    int flags = fcntl(descriptor, F_GETFL);
    if (flags >= 0)
        fcntl(descriptor, F_SETFL, flags | O_NONBLOCK);
    char discard[1024];
    while (recvRetrying(descriptor, discard, sizeof(discard)) > 0) {
    }
    close(descriptor);
}

bool Connection::send(const char* data, int length)
{
    // Loops until all length bytes are written, because one send may write fewer. A length below 1
    // succeeds with nothing sent. A failed or zero-byte send sets stIOError.
    if (m_state != stConnected)
        return false;
    if (length < 1)
        return true;
    int done = 0;
    while (done < length) {
        // MSG_NOSIGNAL: a peer that has gone must not kill the process.
        ssize_t n = ::send(m_socket, data + done, size_t(length - done), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            m_state = stIOError;
            return false;
        }
        done += int(n);
    }
    return true;
}

int Connection::tryRecv(char* buffer, int size)
{
    // Does one recv straight from the socket into the zeroed buffer, so bytes that readLine
    // buffered are not included. For example, size 1025 reads up to 1024 bytes. It returns the
    // recv result: 0 at end of stream, negative on error.
    if (!buffer || size <= 0)
        return 0;
    memset(buffer, 0, size_t(size));
    // One byte stays for the terminator.
    if (size < 2)
        return 0;
    ssize_t n = recvRetrying(m_socket, buffer, size_t(size - 1));
    if (n > 0)
        m_bytesRead += uint32_t(n);
    else if (n < 0)
        ReportError("Could not receive data on socket from %s", host(), true, 0, nullptr);
    return int(n);
}

void Connection::readBuffer(char*& data, int& length)
{
    // Hands out the unread bytes that readLine buffered in m_buffer and marks them consumed. The
    // pointer stays valid only until the next read refills that buffer.
    data = m_pendingData;
    length = m_pendingCount;
    m_pendingCount = 0;
}

void Connection::cancel()
{
    // The state is set before shutdown, so an accept woken by it sees stCancelled and reports
    // nothing. The descriptor is closed here only when close-on-cancel is set; otherwise a later
    // disconnect closes it.
    if (m_socket < 0)
        return;
    m_state = stCancelled;
    shutdown(m_socket, SHUT_RDWR);
    if (m_closeOnCancel) {
        close(m_socket);
        m_socket = -1;
    }
}

bool Connection::bind()
{
    // Calling bind while already listening succeeds at once. Any other open socket is closed
    // first.
    if (m_state == stListening)
        return true;
    if (m_socket >= 0)
        DoDisconnect();
    const char* host = this->host();

    if (isUnixPath()) {
        sockaddr_un address;
        if (!fillUnixAddress(host, address)) {
            ReportError("Binding socket failed for %s: name too long\n", host, false, 0, nullptr);
            return false;
        }
        m_socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_socket < 0) {
            ReportError("Socket creation failed for %s", host, true, 0, nullptr);
            return false;
        }
        // A file left at the path by an earlier listener would make bind fail, so it is removed
        // first.
        unlink(host);
        if (::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            ReportError("Binding socket failed for %s", host, true, 0, nullptr);
            close(m_socket);
            m_socket = -1;
            return false;
        }
    } else {
        addrinfo hints;
        memset(&hints, 0, sizeof(hints));
        hints.ai_flags = AI_PASSIVE;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_family = m_ipVersion == ipV4 ? AF_INET : m_ipVersion == ipV6 ? AF_INET6 : AF_UNSPEC;
        char portText[16];
        snprintf(portText, sizeof(portText), "%d", m_port);
        addrinfo* results = nullptr;
        // An empty host passes null together with AI_PASSIVE, which gives the wildcard address.
        int rc = getaddrinfo(*host ? host : nullptr, portText, &hints, &results);
        if (rc != 0) {
            if (rc == EAI_SYSTEM)
                ReportError("Could not resolve hostname %s", host, true, 0, nullptr);
            else
                ReportError("Could not resolve hostname %s", host, true, rc, gai_strerror(rc));
            return false;
        }
        bool socketFailed = false;
        int lastErrno = 0;
        // Unlike connect, every candidate is tried in turn, and the first that binds wins.
        // SO_REUSEADDR is set on each so that a recently used port can be bound again.
        for (addrinfo* ai = results; ai; ai = ai->ai_next) {
            int descriptor = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
            if (descriptor < 0) {
                socketFailed = true;
                lastErrno = errno;
                continue;
            }
            socketFailed = false;
            int on = 1;
            setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
            if (::bind(descriptor, ai->ai_addr, ai->ai_addrlen) == 0) {
                m_socket = descriptor;
                break;
            }
            lastErrno = errno;
            close(descriptor);
        }
        freeaddrinfo(results);
        if (m_socket < 0) {
            errno = lastErrno;
            // socketFailed reflects only the last candidate and chooses which of the two messages
            // is printed.
            if (socketFailed)
                ReportError("Socket creation failed for %s", host, true, 0, nullptr);
            else
                ReportError("Binding socket failed for %s", host, true, 0, nullptr);
            return false;
        }
    }

    // Up to 100 pending connections may queue before accept takes them.
    if (listen(m_socket, 100) != 0) {
        ReportError("Listen on socket failed for %s", host, true, 0, nullptr);
        DoDisconnect();
        return false;
    }
    m_state = stListening;
    return true;
}

// Waits for a client, calling again after signals, and wraps the new descriptor in a Connection
// that keeps the accept flag. The descriptor gets this listener's m_timeout as its socket
// timeouts. After cancel, the failed accept returns null without a report.
std::unique_ptr<Connection> Connection::accept()
{
    if (m_state != stListening)
        return nullptr;
    int descriptor;
    do {
        descriptor = accept4(m_socket, nullptr, nullptr, SOCK_CLOEXEC);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) {
        if (m_state != stCancelled)
            ReportError("Could not accept connection for %s", host(), true, 0, nullptr);
        return nullptr;
    }
    InitSocketOpts(descriptor);
    return std::unique_ptr<Connection>(new Connection(descriptor, m_acceptFlag));
}

// Copies bytes up to and including a newline into buffer, at most size-1 of them, and refills
// m_buffer when no buffered bytes remain. Bytes after the newline stay for the next call. End of
// stream ends the line quietly, while a receive error sets stIOError. For example, if "ab\ncd"
// arrives and size is 10, the call gives "ab\n" with length 3 and leaves 2 bytes buffered. It
// returns null when nothing was copied.
char* Connection::readLine(char* buffer, int size, int& length)
{
    length = 0;
    if (m_state != stConnected || !buffer || size < 1)
        return nullptr;
    int copied = 0;
    while (copied < size - 1) {
        if (m_pendingCount <= 0) {
            m_pendingCount = 0;
            m_pendingData = m_buffer;
            // The last byte of the receive buffer stays the terminator.
            ssize_t n = recvRetrying(m_socket, m_buffer, m_bufferSize - 1);
            if (n < 0) {
                ReportError("Could not receive data on socket from %s", host(), true, 0, nullptr);
                m_state = stIOError;
                break;
            }
            if (n == 0)
                break;
            // With the 1025-byte buffer, a full read of 1024 bytes puts its terminator at index
            // 1024, still inside the buffer.
            m_buffer[n] = '\0';
            m_bytesRead += uint32_t(n);
            m_pendingCount = int32_t(n);
        }
        char c = *m_pendingData++;
        --m_pendingCount;
        buffer[copied++] = c;
        if (c == '\n')
            break;
    }
    buffer[copied] = '\0';
    length = copied;
    return copied > 0 ? buffer : nullptr;
}

bool Connection::recv(char* buffer, int size)
{
    // Size 0 succeeds at once, while a negative size or a null buffer fails. Bytes buffered by
    // readLine are used first, then the socket is read until exactly size bytes have arrived. End
    // of stream before that point is a failure, but the state is left unchanged.
    if (!buffer || size <= 0)
        return size == 0;
    memset(buffer, 0, size_t(size));
    int got = 0;
    if (m_pendingCount > 0) {
        int take = m_pendingCount < size ? m_pendingCount : size;
        memcpy(buffer, m_pendingData, size_t(take));
        m_pendingData += take;
        m_pendingCount -= take;
        got = take;
    }
    while (got < size) {
        ssize_t n = recvRetrying(m_socket, buffer + got, size_t(size - got));
        if (n <= 0) {
            ReportError("Could not receive data on socket from %s", host(), true, 0, nullptr);
            return false;
        }
        m_bytesRead += uint32_t(n);
        got += int(n);
    }
    return true;
}

// Sends the text in a single call with no loop, so the result may be shorter than the text. A null
// text is sent as empty. Any result below 1, including a zero-length send, sets stIOError.
int Connection::writeLine(const char* text)
{
    if (m_state != stConnected)
        return -1;
    const char* line = text ? text : "";
    ssize_t n;
    do {
        n = ::send(m_socket, line, strlen(line), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 1)
        m_state = stIOError;
    return int(n);
}

const char* Connection::getRemoteAddr()
{
    // Unix-domain peers have no address text, so "-" is returned. For other peers the address is
    // looked up again on each call.
    if (isUnixPath())
        return "-";
    peerAddressText(m_socket, m_remoteAddr, sizeof(m_remoteAddr));
    return m_remoteAddr;
}

unsigned Connection::fetchTotalBytesRead()
{
    // Returns the bytes received since the last call and restarts the count, so periodic callers
    // get a total for each interval.
    unsigned bytes = m_bytesRead;
    m_bytesRead = 0;
    return bytes;
}
