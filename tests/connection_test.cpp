/*
 * Exercises Connection, a socket wrapper that dials or listens on TCP addresses and Unix-domain
 * paths, against small local peers built from raw sockets. The fixtures provide a loopback TCP
 * listener, a listener whose accept queue is already full so connects hang, a bound but never
 * listening port that refuses, and a Unix-domain listener. Each test drives Connection through
 * connect, send, line and exact reads, cancel and disconnect, then checks its state, its
 * descriptor, close-on-exec flags, elapsed time and the count of open descriptors. ProbeConnection
 * counts connect attempts and collects error reports, so tests can compare the exact report texts.
 */
#include "connect/connection.h"

#include "platform/platformenv.h"
#include "tests/testsupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A namespace-scope const is initialised before main, so installSandboxRoot runs once, before any
// test body.
const bool g_sandbox = installSandboxRoot();

int64_t nowMs()
{
    // steady_clock is monotonic, so the elapsed-time checks are not upset by wall-clock changes.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool isCloseOnExec(int descriptor)
{
    int flags = fcntl(descriptor, F_GETFD);
    // F_GETFD gives -1 on error, so an invalid descriptor reads as not close-on-exec.
    return flags >= 0 && (flags & FD_CLOEXEC);
}

// A TCP listener on 127.0.0.1 with a port of the kernel's choice.
class TcpListener {
public:
    explicit TcpListener(int backlog = 16)
    {
        // Port 0 from the zeroed address lets bind pick a free port, which getsockname then reads
        // back into m_port.
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A failure is only recorded (non-fatal), so the test goes on and its later expectations
        // show the effect.
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(m_fd, backlog) != 0)
            ADD_FAILURE() << "listener: " << strerror(errno);
        socklen_t length = sizeof(address);
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
    }
    ~TcpListener() { close(m_fd); }
    int port() const { return m_port; }
    int fd() const { return m_fd; }
    // The next queued connection, or -1 after timeoutMs.
    int acceptOne(int timeoutMs = 30000)
    {
        // Splits milliseconds into seconds and microseconds, e.g. 1500 gives {1, 500000}. On
        // Linux, SO_RCVTIMEO on a listening socket bounds accept, which then returns -1.
        timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        return accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    }

private:
    int m_fd;
    int m_port;
};

// A listener whose accept queue is full: a further connect gets no answer
// (the kernel drops its SYN) until a queued connection is accepted.
class UnansweringListener {
public:
    // The inner listener gets backlog 0, so the single filler connection below leaves no room for
    // another.
    UnansweringListener() : m_listener(0)
    {
        m_filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(uint16_t(m_listener.port()));
        // The filler is never accepted, so it keeps the queue slot for the object's whole
        // lifetime.
        if (::connect(m_filler, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            ADD_FAILURE() << "filler: " << strerror(errno);
    }
    // The filler closes in the body and the listener afterwards, because members are destroyed
    // after the destructor body runs.
    ~UnansweringListener() { close(m_filler); }
    int port() const { return m_listener.port(); }
    // Lets a test accept the queued filler and so free the slot on purpose.
    TcpListener& listener() { return m_listener; }

private:
    TcpListener m_listener;
    int m_filler;
};

// A port on 127.0.0.1 that refuses connections: bound, never listening.
class ClosedPort {
public:
    // Without listen, the kernel answers a connect to this port with a reset, which gives
    // ECONNREFUSED. The open socket keeps the port reserved while the object lives.
    ClosedPort()
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        socklen_t length = sizeof(address);
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
    }
    ~ClosedPort() { close(m_fd); }
    int port() const { return m_port; }

private:
    int m_fd;
    int m_port;
};

class UnixListener {
public:
    explicit UnixListener(const std::string& path) : m_path(path)
    {
        m_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copies at most sizeof(sun_path) - 1 bytes, so the zeroed last byte stays a terminator.
        strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(m_fd, 16) != 0)
            ADD_FAILURE() << "unix listener: " << strerror(errno);
    }
    // A bound Unix socket leaves its file behind after close, so the path is unlinked here.
    ~UnixListener()
    {
        close(m_fd);
        unlink(m_path.c_str());
    }
    int acceptOne()
    {
        // A fixed two-second bound, so a missing client makes acceptOne return -1 instead of
        // hanging.
        timeval tv{2, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        return accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    }

private:
    std::string m_path;
    int m_fd;
};

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a closed peer into an
// error return instead of SIGPIPE. ASSERT_GT returns from this helper only.
void writeAll(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        ASSERT_GT(n, 0) << strerror(errno);
        done += size_t(n);
    }
}

// Stops early on end-of-stream or error, so the result can be shorter than count and then fails
// the caller's comparison.
std::string readExactly(int fd, size_t count)
{
    std::string out;
    char buffer[4096];
    while (out.size() < count) {
        // Caps each read at the bytes still wanted, so nothing past count is taken from the
        // socket.
        ssize_t n = ::recv(fd, buffer, std::min(sizeof(buffer), count - out.size()), 0);
        if (n <= 0)
            break;
        out.append(buffer, size_t(n));
    }
    return out;
}

// Records what would be reported, and how often connect was tried.
class ProbeConnection : public Connection {
public:
    using Connection::Connection;
    // Attempts made inside connectFailover are counted here too, which ConnectFailover's expected
    // call counts rely on.
    bool connect() override
    {
        ++connectCalls;
        return Connection::connect();
    }
    // Keeps the text instead of printing it, so a test can compare the exact report, trailing
    // newline included.
    void PrintError(const char* text) override { reports.push_back(text); }
    int connectCalls = 0;
    std::vector<std::string> reports;
};

} // namespace

// Checks a fresh object's defaults, then that each I/O call on an unconnected object fails or
// returns nothing.
TEST(Connection, ConstructionDefaults)
{
    Connection c("127.0.0.1", 4242, true);
    EXPECT_STREQ(c.host(), "127.0.0.1");
    EXPECT_EQ(c.port(), 4242);
    EXPECT_TRUE(c.acceptFlag());
    EXPECT_EQ(c.state(), Connection::stDisconnected);
    EXPECT_EQ(c.descriptor(), -1);
    EXPECT_EQ(c.timeout(), 60000);
    EXPECT_EQ(c.ipVersion(), Connection::ipAny);
    EXPECT_TRUE(c.suppressErrors());

    // data gets a non-null junk value and length gets -1, so the test can see that readBuffer sets
    // length to 0.
    char* data = reinterpret_cast<char*>(1);
    int length = -1;
    c.readBuffer(data, length);
    EXPECT_EQ(length, 0);
    EXPECT_FALSE(c.send("x", 1));
    EXPECT_EQ(c.writeLine("x\n"), -1);
    int lineLength = -1;
    char line[16];
    EXPECT_EQ(c.readLine(line, sizeof(line), lineLength), nullptr);
    EXPECT_EQ(lineLength, 0);
    EXPECT_EQ(c.accept(), nullptr);
    c.cancel(); // no descriptor: nothing happens
    EXPECT_EQ(c.state(), Connection::stDisconnected);
    // Disconnecting when already disconnected succeeds, and it still succeeds when repeated.
    EXPECT_TRUE(c.disconnect());
    EXPECT_TRUE(c.disconnect());

    // Repeated init calls are accepted.
    Connection::init();
    Connection::init();
}

TEST(Connection, TcpDialogue)
{
    TcpListener listener;
    // The second host goes through name resolution, and the remote address is still expected in
    // numeric form.
    const char* hosts[] = {"127.0.0.1", "localhost"};
    for (const char* host : hosts) {
        SCOPED_TRACE(host);
        Connection c(host, listener.port(), false);
        ASSERT_TRUE(c.connect());
        EXPECT_EQ(c.state(), Connection::stConnected);
        int server = listener.acceptOne();
        ASSERT_GE(server, 0);

        int fd = c.descriptor();
        // connect on a connected object succeeds and keeps the same descriptor instead of opening
        // a second socket.
        EXPECT_TRUE(c.connect()) << "connected already";
        EXPECT_EQ(c.descriptor(), fd);
        EXPECT_TRUE(isCloseOnExec(fd));
        EXPECT_STREQ(c.getRemoteAddr(), "127.0.0.1");

        EXPECT_TRUE(c.send("", 0));
        EXPECT_TRUE(c.send("hello\n", 6));
        EXPECT_EQ(c.writeLine("world\n"), 6);
        // 12 bytes are 6 from send plus 6 from writeLine, so both writes reached the peer in
        // order.
        EXPECT_EQ(readExactly(server, 12), "hello\nworld\n");

        // readLine splits lines at '\n' and keeps a preceding '\r', so the first line is 10 bytes.
        writeAll(server, "line one\r\nline two\npartial");
        char line[64];
        int length = 0;
        ASSERT_NE(c.readLine(line, sizeof(line), length), nullptr);
        EXPECT_STREQ(line, "line one\r\n");
        EXPECT_EQ(length, 10);
        ASSERT_NE(c.readLine(line, sizeof(line), length), nullptr);
        EXPECT_STREQ(line, "line two\n");

        // The rest of that read is still held by the object.
        char* pending = nullptr;
        c.readBuffer(pending, length);
        // The 7 bytes after the last newline stay buffered. readBuffer hands them out and empties
        // the buffer, so the next call gives 0.
        ASSERT_EQ(length, 7);
        EXPECT_EQ(std::string(pending, 7), "partial");
        c.readBuffer(pending, length);
        EXPECT_EQ(length, 0);

        writeAll(server, "0123456789");
        char exact[4];
        ASSERT_TRUE(c.recv(exact, 4));
        EXPECT_EQ(std::string(exact, 4), "0123");
        char more[16];
        // tryRecv returns what is there, 6 bytes here, and terminates it, which EXPECT_STREQ on
        // more relies on.
        EXPECT_EQ(c.tryRecv(more, sizeof(more)), 6);
        EXPECT_STREQ(more, "456789");

        // 36 is the 26 bytes of the line exchange plus the 10 digits. Fetching resets the count,
        // so the second call gives 0.
        EXPECT_EQ(c.fetchTotalBytesRead(), 36u);
        EXPECT_EQ(c.fetchTotalBytesRead(), 0u);

        EXPECT_TRUE(c.disconnect());
        EXPECT_EQ(c.state(), Connection::stDisconnected);
        EXPECT_EQ(c.descriptor(), -1);
        EXPECT_TRUE(c.disconnect());
        char eof;
        // recv returning 0 is an orderly end-of-stream, so disconnect really closed the socket.
        EXPECT_EQ(::recv(server, &eof, 1, 0), 0) << "the peer sees the close";
        close(server);
    }
}

TEST(Connection, UnixDomainDialogue)
{
    TempDir dir;
    std::string path = dir.file("mgmt.sock");
    UnixListener listener(path);
    // A path as host with port 0 makes the connection go over a Unix-domain socket.
    Connection c(path.c_str(), 0, false);
    ASSERT_TRUE(c.connect());
    int server = listener.acceptOne();
    ASSERT_GE(server, 0);
    EXPECT_TRUE(isCloseOnExec(c.descriptor()));
    // A Unix-domain peer has no address, and "-" is reported instead.
    EXPECT_STREQ(c.getRemoteAddr(), "-");

    EXPECT_TRUE(c.send("state on\n", 9));
    EXPECT_EQ(readExactly(server, 9), "state on\n");
    writeAll(server, ">INFO:ready\nSUCCESS: done\n");
    char line[64];
    int length = 0;
    ASSERT_NE(c.readLine(line, sizeof(line), length), nullptr);
    EXPECT_STREQ(line, ">INFO:ready\n");
    ASSERT_NE(c.readLine(line, sizeof(line), length), nullptr);
    EXPECT_STREQ(line, "SUCCESS: done\n");

    // The peer closing ends the last line and then reads as nothing.
    writeAll(server, "tail");
    close(server);
    ASSERT_NE(c.readLine(line, sizeof(line), length), nullptr);
    EXPECT_STREQ(line, "tail");
    // At end-of-stream readLine gives null with length 0, yet the state stays connected instead of
    // becoming an error.
    EXPECT_EQ(c.readLine(line, sizeof(line), length), nullptr);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(c.state(), Connection::stConnected);
    EXPECT_TRUE(c.disconnect());
    EXPECT_EQ(access(path.c_str(), F_OK), 0) << "a client never removes the server's socket";
}

// Five failure modes, each tried with reports suppressed and not suppressed. Each gives false, no
// descriptor and a single report only when reports are not suppressed.
TEST(Connection, FailedConnectsAreReportedOnlyWhenAsked)
{
    TempDir dir;
    ClosedPort closed;
    UnansweringListener unanswering;
    std::string missing = dir.file("missing.sock");
    std::string longPath = "/tmp/" + std::string(99, 'p'); // 104 characters
    std::string longestPath = "/tmp/" + std::string(98, 'p'); // 103: still a valid length
    ASSERT_EQ(longPath.size(), 104u);

    struct Case {
        std::string host;
        int port;
        int timeoutMs;
        std::string report;
    };
    // Only the full-queue case needs a time-out to fail, so it gets 100 ms to keep the test short.
    // The other cases fail at once.
    std::vector<Case> cases = {
        {"127.0.0.1", closed.port(), 1000, "Connection to 127.0.0.1 failed: ErrNo 111, Connection refused"},
        {"127.0.0.1", unanswering.port(), 100, "Connection to 127.0.0.1 failed: ErrNo 110, Connection timed out"},
        {missing, 0, 1000, "Connection to " + missing + " failed: ErrNo 2, No such file or directory"},
        {longestPath, 0, 1000, "Connection to " + longestPath + " failed: ErrNo 2, No such file or directory"},
        {longPath, 0, 1000, "Connection to " + longPath + " failed: name too long\n"},
    };
    // The baseline is taken after the fixtures opened their sockets, so only what Connection
    // leaves open is counted.
    int baseline = openDescriptorCount();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        for (bool suppress : {true, false}) {
            ProbeConnection connection(c.host.c_str(), c.port, false);
            connection.setTimeout(c.timeoutMs);
            connection.setSuppressErrors(suppress);
            EXPECT_FALSE(connection.connect());
            EXPECT_EQ(connection.state(), Connection::stDisconnected);
            EXPECT_EQ(connection.descriptor(), -1);
            if (suppress) {
                EXPECT_TRUE(connection.reports.empty());
            } else {
                EXPECT_EQ(connection.reports, std::vector<std::string>{c.report});
            }
        }
        // Each failed attempt, in both modes, must close its socket.
        EXPECT_EQ(openDescriptorCount(), baseline);
    }
}

TEST(Connection, ConnectTimeOut)
{
    // Below and above the kernel's first SYN retry (one second): the time-out
    // ends the attempt, whichever comes first. Only a failing test waits for
    // the kernel to give up.
    for (int timeoutMs : {150, 1500}) {
        SCOPED_TRACE(timeoutMs);
        UnansweringListener unanswering;
        Connection c("127.0.0.1", unanswering.port(), false);
        c.setTimeout(timeoutMs);
        int64_t start = nowMs();
        EXPECT_FALSE(c.connect());
        int64_t elapsed = nowMs() - start;
        // 10 ms of slack allows for timer granularity. The upper bound only catches a wait for the
        // kernel's own give-up.
        EXPECT_GE(elapsed, timeoutMs - 10);
        EXPECT_LT(elapsed, 60000);
    }
}

TEST(Connection, ZeroTimeOutWaitsWithoutLimit)
{
    UnansweringListener unanswering;
    // Room in the queue only after a while: the kernel's SYN retry then gets in.
    std::thread freeSlot([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Accepting the filler frees the slot, so the client's next SYN retry can be queued and
        // the connect completes.
        int fd = unanswering.listener().acceptOne();
        if (fd >= 0)
            close(fd);
    });
    Connection c("127.0.0.1", unanswering.port(), false);
    c.setTimeout(0);
    int64_t start = nowMs();
    bool connected = c.connect();
    int64_t elapsed = nowMs() - start;
    // Joined before the checks, so the thread has finished with the listener either way.
    freeSlot.join();
    EXPECT_TRUE(connected);
    // At least 200 ms shows that connect waited for the slot instead of failing or giving up
    // early.
    EXPECT_GE(elapsed, 200);
}

TEST(Connection, WorksWithDescriptorsAbove1024)
{
    rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // Raises the soft limit to 1300 when needed, capped at the hard limit. The test is skipped if
    // 1300 cannot be reached.
    if (limit.rlim_cur < 1300) {
        rlimit raised = limit;
        raised.rlim_cur = std::min<rlim_t>(limit.rlim_max, 1300);
        if (raised.rlim_cur < 1300 || setrlimit(RLIMIT_NOFILE, &raised) != 0)
            GTEST_SKIP() << "cannot open 1300 descriptors here";
    }
    std::vector<int> filler;
    // 1100 open descriptors push every socket made after them above 1024.
    for (int i = 0; i < 1100; ++i) {
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        filler.push_back(fd);
    }
    TcpListener listener;
    UnansweringListener unanswering;
    TempDir dir;
    UnixListener unixListener(dir.file("high.sock"));

    Connection tcp("127.0.0.1", listener.port(), false);
    tcp.setTimeout(1000);
    EXPECT_TRUE(tcp.connect());
    EXPECT_GT(tcp.descriptor(), 1024);
    int server = listener.acceptOne();
    ASSERT_GE(server, 0);
    writeAll(server, "pong\n");
    char line[16];
    int length = 0;
    EXPECT_NE(tcp.readLine(line, sizeof(line), length), nullptr);
    EXPECT_STREQ(line, "pong\n");
    close(server);

    Connection local(dir.file("high.sock").c_str(), 0, false);
    EXPECT_TRUE(local.connect());
    EXPECT_GT(local.descriptor(), 1024);

    // The time-out path is checked with a high descriptor as well.
    Connection slow("127.0.0.1", unanswering.port(), false);
    slow.setTimeout(100);
    EXPECT_FALSE(slow.connect());

    for (int fd : filler)
        close(fd);
    // Restores the limit the process had before the test.
    setrlimit(RLIMIT_NOFILE, &limit);
}

TEST(Connection, ReconnectingKeepsOneDescriptor)
{
    TcpListener listener;
    ClosedPort closed;
    // Taken after both fixtures exist, so baseline + 1 means exactly the one socket Connection
    // holds.
    int baseline = openDescriptorCount();
    {
        Connection c("127.0.0.1", listener.port(), false);
        ASSERT_TRUE(c.connect());
        EXPECT_EQ(openDescriptorCount(), baseline + 1);

        // After a cancel the socket is still open; a new connect replaces it.
        c.cancel();
        // cancel changes the state and leaves the socket open. The count at 458 then shows that
        // connect replaced it instead of adding a second.
        EXPECT_EQ(c.state(), Connection::stCancelled);
        EXPECT_NE(c.descriptor(), -1);
        ASSERT_TRUE(c.connect());
        EXPECT_EQ(c.state(), Connection::stConnected);
        EXPECT_EQ(openDescriptorCount(), baseline + 1);

        // The same after an I/O error.
        int server = listener.acceptOne();
        int second = listener.acceptOne();
        ASSERT_GE(server, 0);
        ASSERT_GE(second, 0);
        close(server);
        close(second);
        std::string block(65536, 'x');
        for (int i = 0; i < 100 && c.send(block.data(), int(block.size())); ++i) {
        }
        EXPECT_EQ(c.state(), Connection::stIOError);
        ASSERT_TRUE(c.connect());
        EXPECT_EQ(openDescriptorCount(), baseline + 1);
        c.disconnect();
        EXPECT_EQ(openDescriptorCount(), baseline);

        // Failed attempts leave nothing behind either.
        Connection refused("127.0.0.1", closed.port(), false);
        // Three refused tries 1 ms apart must leave no socket open.
        EXPECT_FALSE(refused.connectFailover(3, 1));
        EXPECT_EQ(openDescriptorCount(), baseline);

        // Connects once more, so that leaving the scope checks that the destructor closes an open
        // socket.
        ASSERT_TRUE(c.connect());
        int third = listener.acceptOne();
        ASSERT_GE(third, 0);
        close(third);
    }
    EXPECT_EQ(openDescriptorCount(), baseline) << "the destructor closes";
}

TEST(Connection, ConnectFailover)
{
    TcpListener listener;
    ClosedPort closed;
    struct Case {
        const char* name;
        int port;
        unsigned tries;
        unsigned long delayMs;
        bool result;
        int calls;
        int64_t minElapsed;
    };
    // 120 ms is 3 tries times 40 ms, so a sleep follows every failed try, the last one included.
    // On success no sleep follows, or the 60 s delay would break the 30 s bound.
    Case cases[] = {
        {"no tries", listener.port(), 0, 50, false, 0, 0},
        {"refused, sleeps after every try", closed.port(), 3, 40, false, 3, 120},
        // A sleep after it would take a minute.
        {"first try succeeds", listener.port(), 4, 60000, true, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProbeConnection connection("127.0.0.1", c.port, false);
        int64_t start = nowMs();
        EXPECT_EQ(connection.connectFailover(c.tries, c.delayMs), c.result);
        int64_t elapsed = nowMs() - start;
        EXPECT_EQ(connection.connectCalls, c.calls);
        EXPECT_GE(elapsed, c.minElapsed);
        if (c.result) {
            EXPECT_LT(elapsed, 30000);
        }
    }
}

TEST(Connection, SendToClosedPeerFailsWithoutSignal)
{
    struct sigaction previous;
    struct sigaction defaults{};
    defaults.sa_handler = SIG_DFL;
    // With SIGPIPE at its default action, a write that raised the signal would end the process.
    // The previous action is restored at the end.
    sigaction(SIGPIPE, &defaults, &previous);

    TcpListener listener;
    Connection c("127.0.0.1", listener.port(), false);
    ASSERT_TRUE(c.connect());
    int server = listener.acceptOne();
    ASSERT_GE(server, 0);
    close(server);

    std::string block(65536, 'x');
    bool failed = false;
    // The first blocks may be buffered before the peer's reset arrives, so the test sends up to
    // 100 blocks until one fails.
    for (int i = 0; i < 100 && !failed; ++i)
        failed = !c.send(block.data(), int(block.size()));
    EXPECT_TRUE(failed);
    EXPECT_EQ(c.state(), Connection::stIOError);
    EXPECT_FALSE(c.send("x", 1)) << "no longer connected";
    EXPECT_FALSE(c.send("", 0)) << "not connected comes first";

    // writeLine the same way.
    Connection w("127.0.0.1", listener.port(), false);
    ASSERT_TRUE(w.connect());
    server = listener.acceptOne();
    ASSERT_GE(server, 0);
    close(server);
    int result = 1;
    for (int i = 0; i < 100 && result > 0; ++i)
        result = w.writeLine("a line that goes nowhere\n");
    // Below 1 accepts either 0 or a negative result from writeLine.
    EXPECT_LT(result, 1);
    EXPECT_EQ(w.state(), Connection::stIOError);

    sigaction(SIGPIPE, &previous, nullptr);
}

TEST(Connection, TryRecv)
{
    TcpListener listener;
    Connection c("127.0.0.1", listener.port(), false);
    c.setTimeout(100); // receive time-out, set on connect
    ASSERT_TRUE(c.connect());
    int server = listener.acceptOne();
    ASSERT_GE(server, 0);

    // Nothing to read: the receive time-out ends the wait.
    char buffer[16];
    int64_t start = nowMs();
    // A negative result on time-out, and the state stays connected.
    EXPECT_LT(c.tryRecv(buffer, sizeof(buffer)), 0);
    EXPECT_LT(nowMs() - start, 30000);
    EXPECT_EQ(c.state(), Connection::stConnected);

    // A read that fills the buffer leaves it terminated. The bytes are in
    // before the read: its short time-out is for the case above.
    writeAll(server, std::string(100, 'z'));
    // Waits until all 100 bytes are queued, so one tryRecv can fill the buffer instead of hitting
    // the 100 ms time-out.
    ASSERT_TRUE(waitUntil([&] {
        int queued = 0;
        return ioctl(c.descriptor(), FIONREAD, &queued) == 0 && queued >= 100;
    }));
    memset(buffer, 'q', sizeof(buffer));
    // A 16-byte buffer takes 15 bytes plus a terminator. The 'q' fill shows that the terminator
    // was actually written.
    EXPECT_EQ(c.tryRecv(buffer, sizeof(buffer)), 15);
    EXPECT_EQ(buffer[15], '\0');
    EXPECT_EQ(std::string(buffer), std::string(15, 'z'));

    close(server);
    // Waits for the peer's close to arrive, so the next read returns all remaining bytes at once.
    ASSERT_TRUE(waitUntil([&] {
        pollfd entry{c.descriptor(), POLLRDHUP, 0};
        return poll(&entry, 1, 0) == 1 && (entry.revents & POLLRDHUP);
    }));
    char rest[128];
    // 85 is the 100 bytes sent minus the 15 already read. The read after them gives 0 for
    // end-of-stream.
    EXPECT_EQ(c.tryRecv(rest, sizeof(rest)), 85);
    EXPECT_EQ(c.tryRecv(rest, sizeof(rest)), 0) << "peer closed";
    EXPECT_EQ(c.state(), Connection::stConnected);
}

TEST(Connection, ReceiveBufferStaysTerminated)
{
    TcpListener listener;
    Connection c("127.0.0.1", listener.port(), false);
    ASSERT_TRUE(c.connect());
    int server = listener.acceptOne();
    ASSERT_GE(server, 0);
    writeAll(server, std::string(2000, 'a') + "\n");
    // All of it has arrived, so that the first refill is a full one.
    ASSERT_TRUE(waitUntil([&] {
        int queued = 0;
        return ioctl(c.descriptor(), FIONREAD, &queued) == 0 && queued >= 2001;
    }));

    char small[10];
    int length = 0;
    // A 10-byte line buffer takes 9 bytes plus a terminator, so the 2001-byte line is cut after 9.
    ASSERT_NE(c.readLine(small, sizeof(small), length), nullptr);
    EXPECT_EQ(length, 9);
    EXPECT_EQ(std::string(small), std::string(9, 'a'));

    char* pending = nullptr;
    c.readBuffer(pending, length);
    // 1024 - 9 pending bytes show that the first refill took 1024 bytes. The byte after them must
    // still be a terminator.
    ASSERT_EQ(length, 1024 - 9);
    EXPECT_EQ(pending[length], '\0');
    EXPECT_EQ(strlen(pending), size_t(length));

    char big[4096];
    ASSERT_NE(c.readLine(big, sizeof(big), length), nullptr);
    // readBuffer consumed the pending bytes, so this line holds only the 977 bytes (2001 - 1024)
    // still in the socket, ending with the newline.
    EXPECT_EQ(length, 2001 - 1024);
    EXPECT_EQ(big[length - 1], '\n');
    close(server);
}

TEST(Connection, LongLineIsCutAndContinues)
{
    TcpListener listener;
    Connection c("127.0.0.1", listener.port(), false);
    ASSERT_TRUE(c.connect());
    int server = listener.acceptOne();
    ASSERT_GE(server, 0);
    writeAll(server, "abcdefgh\nxy\n");
    // 5 bytes leave room for 4 characters, so "abcdefgh\n" comes back as "abcd", "efgh" and "\n".
    char line[5];
    int length = 0;
    std::vector<std::string> pieces;
    // Stops after 4 pieces, so an unexpected extra read cannot block waiting for data.
    while (pieces.size() < 4 && c.readLine(line, sizeof(line), length))
        pieces.push_back(line);
    EXPECT_EQ(pieces, (std::vector<std::string>{"abcd", "efgh", "\n", "xy\n"}));
    close(server);
}

TEST(Connection, CancelWakesABlockedRead)
{
    TcpListener listener;
    Connection c("127.0.0.1", listener.port(), false);
    // A two-minute receive time-out, so only the cancel can end the read within the test's bound.
    c.setTimeout(120000);
    ASSERT_TRUE(c.connect());
    int server = listener.acceptOne();
    ASSERT_GE(server, 0);

    std::atomic<int> result{-2};
    std::thread reader([&] {
        char buffer[64];
        result = c.tryRecv(buffer, sizeof(buffer));
    });
    // Gives the reader time to block in tryRecv before the cancel.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int64_t start = nowMs();
    c.cancel();
    reader.join();
    // Well before the read's own time-out.
    EXPECT_LT(nowMs() - start, 30000);
    // After cancel the blocked read sees end-of-stream and returns 0 instead of an error.
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(c.state(), Connection::stCancelled);
    EXPECT_NE(c.descriptor(), -1) << "cancel shuts down but does not close";
    close(server);
}

TEST(Connection, ListenAndAcceptTcp)
{
    int port;
    {
        // Borrows a free port number. The socket closes at the end of the block, so the server can
        // bind that port.
        ClosedPort free;
        port = free.port();
    }
    Connection server("127.0.0.1", port, true);
    ASSERT_TRUE(server.bind());
    EXPECT_EQ(server.state(), Connection::stListening);
    // Binding again while listening succeeds.
    EXPECT_TRUE(server.bind());
    EXPECT_TRUE(isCloseOnExec(server.descriptor()));

    Connection client("127.0.0.1", port, false);
    ASSERT_TRUE(client.connect());
    std::unique_ptr<Connection> accepted = server.accept();
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->state(), Connection::stConnected);
    // The accepted object takes the listener's accept flag, the peer's numeric address as host,
    // and port 0.
    EXPECT_TRUE(accepted->acceptFlag());
    EXPECT_STREQ(accepted->host(), "127.0.0.1");
    EXPECT_EQ(accepted->port(), 0);
    EXPECT_STREQ(accepted->getRemoteAddr(), "127.0.0.1");
    EXPECT_TRUE(isCloseOnExec(accepted->descriptor()));

    EXPECT_TRUE(accepted->send("ping", 4));
    char reply[4];
    ASSERT_TRUE(client.recv(reply, 4));
    EXPECT_EQ(std::string(reply, 4), "ping");

    // A cancel from another thread ends a blocked accept quietly.
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        server.cancel();
    });
    EXPECT_EQ(server.accept(), nullptr);
    canceller.join();
}

TEST(Connection, ListenAndAcceptUnixPath)
{
    TempDir dir;
    std::string path = dir.file("listen.sock");
    // A plain file sits at the path, so bind must replace it to succeed.
    writeWholeFile(path, "stale"); // a leftover file is replaced
    {
        Connection server(path.c_str(), 0, false);
        ASSERT_TRUE(server.bind());
        Connection client(path.c_str(), 0, false);
        ASSERT_TRUE(client.connect());
        std::unique_ptr<Connection> accepted = server.accept();
        ASSERT_TRUE(accepted);
        EXPECT_FALSE(accepted->acceptFlag());
        // An accepted Unix-domain connection has an empty host, and its accept flag comes from the
        // listener, here false.
        EXPECT_STREQ(accepted->host(), "");
        EXPECT_TRUE(client.send("abc", 3));
        char got[3];
        ASSERT_TRUE(accepted->recv(got, 3));
        EXPECT_EQ(std::string(got, 3), "abc");
        client.disconnect();
        // recv needs all 3 bytes, so end-of-stream before them makes it fail.
        EXPECT_FALSE(accepted->recv(got, 3)) << "peer closed before all bytes came";
        EXPECT_EQ(access(path.c_str(), F_OK), 0);
    }
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "a listening socket's path goes with it";

    // The same 104-character path that connect rejects, now rejected by bind with its own report.
    std::string longPath = "/tmp/" + std::string(99, 'p');
    ProbeConnection tooLong(longPath.c_str(), 0, false);
    tooLong.setSuppressErrors(false);
    EXPECT_FALSE(tooLong.bind());
    EXPECT_EQ(tooLong.reports, std::vector<std::string>{"Binding socket failed for " + longPath + ": name too long\n"});
}
