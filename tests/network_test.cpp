#include "util/network.h"

#include "platform/platformenv.h"
#include "platform/systemshell.h"
#include "tests/testsupport.h"

#include <gtest/gtest.h>
#include <linux/if_tun.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <fstream>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Runs once during static initialization, so the sandbox root is in place before any test in this
// file starts.
const bool g_sandbox = installSandboxRoot();

// Uses the steady clock, so elapsed-time checks are not disturbed by changes to the wall clock.
int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Port 0 lets the kernel choose a free port; boundPort reads it back.
sockaddr_in loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(uint16_t(port));
    return address;
}

// If getsockname fails, the zeroed address makes this return port 0.
int boundPort(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// A listening TCP socket on 127.0.0.1 (backlog as given), or -1.
int listenOnLoopback(int backlog = 16)
{
    // Any failure returns -1. A socket that was created is closed first, so no descriptor leaks.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, backlog) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

// A bound socket that never listens: its port refuses connections.
int refusingSocket()
{
    // Bound but never listening, so connects to its port are refused at once. Holding the
    // descriptor keeps the port from going to another socket. bind's result is not checked.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    return fd;
}

// Connections waiting in a listener's queue, without taking them.
int queuedConnections(int listener)
{
    // The listener is switched to non-blocking, so accept4 returns -1 once the queue is empty
    // instead of waiting. Each taken connection is closed, so a call drains the queue and the next
    // call starts from zero. The original flags are restored afterwards.
    int count = 0;
    int flags = fcntl(listener, F_GETFL);
    fcntl(listener, F_SETFL, flags | O_NONBLOCK);
    for (;;) {
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            break;
        close(fd);
        ++count;
    }
    fcntl(listener, F_SETFL, flags);
    return count;
}

std::string targetsText(const std::vector<int>& ports)
{
    std::string text;
    for (int port : ports) {
        if (!text.empty())
            text += ",";
        text += "127.0.0.1:" + std::to_string(port);
    }
    return text;
}

// Stub killall and dscacheutil first on PATH, recording their arguments.
class ShellStubs {
public:
    // The stub folder goes in front of the current PATH, or in front of /usr/bin:/bin when PATH is
    // unset, so these scripts are found first by name. Each script appends "tool args" to
    // calls.log and exits 1. That lets tests show that a flush ignores the tools' exit status.
    ShellStubs()
        : m_log(m_dir.file("calls.log")),
          m_path("PATH", (m_dir.path() + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")).c_str())
    {
        for (const char* tool : {"killall", "dscacheutil"}) {
            std::string script = "#!/bin/sh\necho \"" + std::string(tool) + " $*\" >> '" + m_log + "'\nexit 1\n";
            writeWholeFile(m_dir.file(tool), script, 0755);
        }
    }
    std::string calls() const { return readWholeFile(m_log); }
    // Removing the log makes the next calls() show only calls made after this point.
    void clear() const { unlink(m_log.c_str()); }

    static std::string flushCalls()
    {
        // The three calls one flush must make, in this order.
        return "killall -HUP mDNSResponder\nkillall mDNSResponderHelper\ndscacheutil -flushcache\n";
    }

private:
    TempDir m_dir;
    std::string m_log;
    ScopedEnv m_path;
};

// ---- A private network namespace --------------------------------------------------

const int kIsolationUnavailable = 77;

// A forked child cannot report gtest assertions to the parent. A failed check therefore prints its
// file, line and condition to stderr and returns 1 from the body lambda, which becomes the child's
// exit status.
#define CHILD_CHECK(cond)                                                         \
    do {                                                                          \
        if (!(cond)) {                                                            \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            return 1;                                                             \
        }                                                                         \
    } while (0)

// Reads the flags of lo and sets IFF_UP on them. In a fresh network namespace lo starts down, and
// loopback sockets need it up.
bool bringLoopbackUp()
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq request{};
    strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    close(fd);
    return ok;
}

// A bind mount of one file over another. It is seen only inside the child's private mount
// namespace.
bool bindFile(const std::string& source, const char* target)
{
    return mount(source.c_str(), target, nullptr, MS_BIND, nullptr) == 0;
}

// Runs body in a child process inside a new network namespace (nothing but a
// loopback interface, so nothing it sends can leave this machine) and a new
// mount namespace whose resolver configuration names only 127.0.0.1. Returns
// the child's exit status, kIsolationUnavailable when the namespaces could not
// be made.
int runIsolated(const std::function<int()>& body)
{
    // The parent owns these files and waits for the child, so they exist for as long as the
    // child's bind mounts use them.
    TempDir etc;
    writeWholeFile(etc.file("resolv.conf"), "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
    writeWholeFile(etc.file("nsswitch.conf"), "hosts: files dns\n");
    // Flushing stdio before fork keeps buffered output from being written twice, once by each
    // process.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        return kIsolationUnavailable;
    if (pid == 0) {
        // Making / recursively private stops the child's bind mounts from spreading to the host.
        // Any setup step that fails exits with kIsolationUnavailable, so the test is skipped
        // rather than failed.
        if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 || !bringLoopbackUp() ||
            !bindFile(etc.file("resolv.conf"), "/etc/resolv.conf") ||
            !bindFile(etc.file("nsswitch.conf"), "/etc/nsswitch.conf"))
            _exit(kIsolationUnavailable);
        // Where an nscd folder exists, an empty tmpfs is mounted over it. Lookups then use the
        // bind-mounted resolver files instead of a cache shared with the host.
        for (const char* cache : {"/run/nscd", "/var/run/nscd"}) {
            struct stat st;
            if (stat(cache, &st) == 0 && mount("tmpfs", cache, "tmpfs", 0, nullptr) != 0)
                _exit(kIsolationUnavailable);
        }
        // Never go on with a way out of the machine.
        if (Network::getInterfaces() != std::vector<std::string>{"lo"})
            _exit(kIsolationUnavailable);
        // body runs only after every isolation check above has passed.
        int rc = body();
        fflush(nullptr);
        // _exit skips destructors and atexit handlers. The child's copy of etc and of inherited
        // static state is therefore not torn down a second time.
        _exit(rc);
    }
    int status = 0;
    // waitpid is retried when a signal interrupts it, so the child's real status is always
    // collected.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal maps to 128 plus the signal number, so it can never read as 0 or
    // as kIsolationUnavailable.
    if (!WIFEXITED(status))
        return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    return WEXITSTATUS(status);
}

// An exit status of kIsolationUnavailable becomes a skip; any other nonzero status becomes a
// failure. A body that itself returned 77 would also be read as a skip.
#define RUN_ISOLATED(...)                                                                       \
    do {                                                                                        \
        int rc_ = runIsolated(__VA_ARGS__);                                                           \
        if (rc_ == kIsolationUnavailable)                                                       \
            GTEST_SKIP() << "cannot make a private network namespace here (needs root and unshare)"; \
        EXPECT_EQ(rc_, 0) << "the isolated part failed; see its message above";                 \
    } while (0)

// TCP connects started in this namespace so far.
long activeOpens()
{
    // /proc/net/snmp gives each protocol two lines: a header of names, then a line of values.
    // Names and numbers are matched by position. The count belongs to the current network
    // namespace; -1 means the counter was not found.
    std::ifstream in("/proc/net/snmp");
    std::string header, values;
    while (std::getline(in, header) && std::getline(in, values)) {
        if (header.compare(0, 4, "Tcp:") != 0)
            continue;
        std::istringstream names(header), numbers(values);
        std::string name, number;
        while (names >> name && numbers >> number) {
            if (name == "ActiveOpens")
                return std::stol(number);
        }
    }
    return -1;
}

// A name server on 127.0.0.1:53 that answers every query with "no such name"
// and counts the queries.
class FakeNameServer {
public:
    // Binding port 53 needs privilege, so this only works inside the isolated child. The 50 ms
    // receive timeout wakes serve() regularly to check m_stop, so the destructor's join does not
    // block forever on recvfrom.
    FakeNameServer()
    {
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(53);
        m_ok = m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        timeval tv{0, 50000};
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        m_thread = std::thread([this] { serve(); });
    }
    // The thread is stopped and joined before the socket is closed, so serve() never reads from a
    // closed descriptor.
    ~FakeNameServer()
    {
        m_stop = true;
        m_thread.join();
        close(m_fd);
    }
    bool ok() const { return m_ok; }
    int queries() const { return m_queries; }

private:
    void serve()
    {
        while (!m_stop) {
            unsigned char packet[512];
            sockaddr_in from{};
            socklen_t length = sizeof(from);
            ssize_t n = recvfrom(m_fd, packet, sizeof(packet), 0, reinterpret_cast<sockaddr*>(&from), &length);
            // Timeouts (n is -1) and packets shorter than a 12-byte DNS header are skipped without
            // an answer.
            if (n < 12)
                continue;
            // A query is counted before it is answered, so queries() has already risen by the time
            // the resolver sees the reply.
            ++m_queries;
            packet[2] |= 0x80;                          // a response
            packet[3] = (packet[3] & 0x70) | 0x80 | 3; // recursion available, NXDOMAIN
            sendto(m_fd, packet, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), length);
        }
    }

    int m_fd;
    bool m_ok;
    // Both counters are shared between the serving thread and the test thread, which is why they
    // are atomic.
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_queries{0};
    std::thread m_thread;
};

} // namespace

// ---- Latency probe ------------------------------------------------------------------

TEST(NetworkLatency, ConnectsOnceAndMeasures)
{
    // The refusing socket supplies a port that answers with a refusal.
    int listener = listenOnLoopback();
    int refusing = refusingSocket();
    ASSERT_GE(listener, 0);

    // One successful measurement must take under 500 ms and leave exactly one connection in the
    // listener's queue: the probe connects only once.
    int64_t ok = Network::measureLatency("127.0.0.1", boundPort(listener), 500);
    EXPECT_GE(ok, 0);
    EXPECT_LT(ok, 500);
    EXPECT_EQ(queuedConnections(listener), 1);

    // A refused connect returns kLatencyFailed, whose value is 1000000.
    EXPECT_EQ(Network::measureLatency("127.0.0.1", boundPort(refusing), 500), Network::kLatencyFailed);
    EXPECT_EQ(Network::kLatencyFailed, 1000000);
    close(listener);
    close(refusing);
}

TEST(NetworkLatency, TimeOutAndNoLimit)
{
    // A full accept queue: the next connect gets no answer until room is made.
    int listener = listenOnLoopback(0);
    // A backlog of 0 filled by one connection leaves no room, so the probes below get no answer.
    ASSERT_GE(listener, 0);
    int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(boundPort(listener));
    ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);

    // The time-out ends it, below and above the kernel's first SYN retry.
    for (int timeoutMs : {100, 1500}) {
        // Each probe must last at least its time-out, less 10 ms of slack, and end well under a
        // minute.
        int64_t start = nowMs();
        EXPECT_EQ(Network::measureLatency("127.0.0.1", boundPort(listener), timeoutMs), Network::kLatencyFailed);
        int64_t elapsed = nowMs() - start;
        EXPECT_GE(elapsed, timeoutMs - 10) << timeoutMs;
        EXPECT_LT(elapsed, 60000) << timeoutMs;
    }

    // A negative time-out waits for as long as it takes.
    std::thread freeSlot([&] {
        // After 200 ms the filler's connection is accepted, making room so the blocked connect can
        // finish.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
            close(fd);
    });
    int64_t latency = Network::measureLatency("127.0.0.1", boundPort(listener), -1);
    freeSlot.join();
    EXPECT_NE(latency, Network::kLatencyFailed);
    // The measured latency includes the 200 ms spent waiting for room in the queue.
    EXPECT_GE(latency, 200);
    close(filler);
    close(listener);
}

// ---- Reachability -----------------------------------------------------------------

TEST(NetworkTargets, DefaultsAndOverride)
{
    {
        // With the variable unset, the six built-in targets come back in this fixed order.
        ScopedEnv none("PELLORIX_PROBE_TARGETS", nullptr);
        std::vector<Network::TargetHost> targets = Network::targetHosts();
        ASSERT_EQ(targets.size(), 6u);
        const std::pair<const char*, int> expected[] = {{"1.1.1.1", 443}, {"1.1.1.1", 53},     {"8.8.8.8", 443},
                                                        {"8.8.4.4", 53},  {"139.130.4.5", 443}, {"139.130.4.5", 53}};
        for (size_t i = 0; i < 6; ++i) {
            EXPECT_STREQ(targets[i].host, expected[i].first);
            EXPECT_EQ(targets[i].port, expected[i].second);
        }
    }
    {
        // "bogus" has no port and is dropped. The port is taken after the last colon, so "::1:9"
        // gives host "::1" and port 9.
        ScopedEnv some("PELLORIX_PROBE_TARGETS", "127.0.0.1:7,bogus,::1:9");
        std::vector<Network::TargetHost> targets = Network::targetHosts();
        ASSERT_EQ(targets.size(), 2u);
        EXPECT_STREQ(targets[0].host, "127.0.0.1");
        EXPECT_EQ(targets[0].port, 7);
        EXPECT_STREQ(targets[1].host, "::1");
        EXPECT_EQ(targets[1].port, 9);
    }
    {
        // When no entry is valid, the built-in targets are used instead of an empty list.
        ScopedEnv useless("PELLORIX_PROBE_TARGETS", "nothing,valid:here");
        EXPECT_EQ(Network::targetHosts().size(), 6u);
    }
}

TEST(NetworkReachability, ProbesEachTargetTwiceInOrder)
{
    // Six refusing ports form the base list, and each case puts the listener at one position.
    // Targets are tried in order and the probe stops at the first that answers. When none answers,
    // every target is tried twice: 12 connects. An answer at index 5 costs 6 connects.
    RUN_ISOLATED([]() -> int {
        std::vector<int> refusing;
        std::vector<int> ports;
        for (int i = 0; i < 6; ++i) {
            refusing.push_back(refusingSocket());
            ports.push_back(boundPort(refusing.back()));
        }
        int listener = listenOnLoopback();
        CHILD_CHECK(listener >= 0);

        struct Case {
            const char* name;
            int openIndex; // -1: all refuse
            bool result;
            long attempts;
        };
        const Case cases[] = {
            {"all refuse: twelve attempts", -1, false, 12},
            {"only the sixth answers", 5, true, 6},
            {"only the third answers", 2, true, 3},
            {"the first answers", 0, true, 1},
        };
        for (const Case& c : cases) {
            std::vector<int> targets = ports;
            if (c.openIndex >= 0)
                targets[size_t(c.openIndex)] = boundPort(listener);
            ScopedEnv env("PELLORIX_PROBE_TARGETS", targetsText(targets).c_str());
            // Connects are counted from the namespace counter around the call itself.
            long before = activeOpens();
            bool alive = Network::isInternetAlive();
            long attempts = activeOpens() - before;
            if (alive != c.result || attempts != c.attempts) {
                fprintf(stderr, "%s: result %d, %ld attempts\n", c.name, alive, attempts);
                return 1;
            }
            // queuedConnections both checks that a successful probe left one connection and drains
            // the queue for the next case.
            CHILD_CHECK(queuedConnections(listener) == (c.result ? 1 : 0));
        }
        return 0;
    });
}

TEST(NetworkReachability, InternetAndDNS)
{
    // The targets are probed first, and the API host is looked up only after a target answers.
    // Closed then open gives 2 connects. localhost resolves through the files source, so the fake
    // server sees no query. An unresolvable host costs one query and makes the result false.
    RUN_ISOLATED([]() -> int {
        FakeNameServer dns;
        CHILD_CHECK(dns.ok());
        int refusing = refusingSocket();
        int listener = listenOnLoopback();
        CHILD_CHECK(listener >= 0);
        const int closedPort = boundPort(refusing);
        const int openPort = boundPort(listener);

        struct Case {
            const char* name;
            std::vector<int> targets;
            const char* apiHost;
            bool result;
            long attempts;
            bool queried;
        };
        const Case cases[] = {
            {"nothing answers: no lookup", {closedPort, closedPort}, "pellorix-probe.invalid", false, 4, false},
            {"answers, host resolves", {closedPort, openPort, closedPort}, "localhost", true, 2, false},
            {"answers, host does not resolve: no further probes", {openPort, openPort}, "pellorix-probe.invalid",
             false, 1, true},
        };
        for (const Case& c : cases) {
            ScopedEnv targets("PELLORIX_PROBE_TARGETS", targetsText(c.targets).c_str());
            ScopedEnv host("PELLORIX_API_HOST", c.apiHost);
            int queriesBefore = dns.queries();
            long before = activeOpens();
            bool result = Network::isInternetAndDNSAvailable();
            long attempts = activeOpens() - before;
            bool queried = dns.queries() > queriesBefore;
            if (result != c.result || attempts != c.attempts || queried != c.queried) {
                fprintf(stderr, "%s: result %d, %ld attempts, queried %d\n", c.name, result, attempts, queried);
                return 1;
            }
            // isInternetConnected must agree. Its own connects fall before the next case's
            // baseline, so they are not counted.
            CHILD_CHECK(Network::isInternetConnected() == c.result);
            // Drains the connections this case left, so the next case's listener starts empty.
            queuedConnections(listener);
        }
        return 0;
    });
}

// ---- Name resolution -----------------------------------------------------------------

TEST(NetworkResolution, NumericAndLocalhost)
{
    using A = std::vector<std::pair<std::string, Connection::EIPVersion>>;
    // Each case resolves a host with a version filter and lists the expected addresses with their
    // versions.
    struct Case {
        const char* host;
        Connection::EIPVersion filter;
        A expected;
    };
    // Numeric addresses come back as themselves. A filter for the other family gives an empty
    // result.
    const Case cases[] = {
        {"127.0.0.1", Connection::ipAny, {{"127.0.0.1", Connection::ipV4}}},
        {"127.0.0.1", Connection::ipV4, {{"127.0.0.1", Connection::ipV4}}},
        {"127.0.0.1", Connection::ipV6, {}},
        {"::1", Connection::ipAny, {{"::1", Connection::ipV6}}},
        {"::1", Connection::ipV6, {{"::1", Connection::ipV6}}},
        {"::1", Connection::ipV4, {}},
        {"localhost", Connection::ipV4, {{"127.0.0.1", Connection::ipV4}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " filter " + std::to_string(c.filter));
        A got;
        for (const Network::HostAddress& a : Network::getHostAddress(c.host, c.filter)) {
            // The address text is null-terminated inside its fixed buffer.
            EXPECT_LT(strlen(a.address), sizeof(a.address));
            got.push_back({a.address, a.version});
        }
        EXPECT_EQ(got, c.expected);
    }

    // localhost with ipAny may give both families. Each address's version must match whether its
    // text holds a colon.
    std::vector<Network::HostAddress> any = Network::getHostAddress("localhost", Connection::ipAny);
    ASSERT_FALSE(any.empty());
    for (const Network::HostAddress& a : any)
        EXPECT_EQ(a.version, strchr(a.address, ':') ? Connection::ipV6 : Connection::ipV4) << a.address;

    // The list form keeps the input order and duplicates, one result per entry. An empty list
    // gives an empty result.
    std::vector<Network::HostAddress> list =
        Network::getHostAddress(std::vector<std::string>{"::1", "127.0.0.1", "::1"}, Connection::ipAny);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_STREQ(list[0].address, "::1");
    EXPECT_STREQ(list[1].address, "127.0.0.1");
    EXPECT_STREQ(list[2].address, "::1");
    EXPECT_TRUE(Network::getHostAddress(std::vector<std::string>{}, Connection::ipAny).empty());
}

TEST(NetworkResolution, NameThatDoesNotResolve)
{
    // The unknown name is sent to the fake server, whose "no such name" reply gives an empty
    // result. localhost still resolves, because the hosts file is left in place and "files" comes
    // first in nsswitch.
    RUN_ISOLATED([]() -> int {
        FakeNameServer dns;
        CHILD_CHECK(dns.ok());
        CHILD_CHECK(Network::getHostAddress("pellorix-probe.invalid", Connection::ipAny).empty());
        CHILD_CHECK(dns.queries() > 0);
        CHILD_CHECK(!Network::getHostAddress("localhost", Connection::ipAny).empty());
        return 0;
    });
}

// ---- DNS flush ---------------------------------------------------------------------

TEST(NetworkDNS, FlushRunsTheShellLine)
{
    // flushDNS returns true even though both stubs exit 1, and it makes the three calls in order.
    // canQueryDNS makes the same flush when the host resolves.
    ShellStubs stubs;
    EXPECT_TRUE(Network::flushDNS()) << "the tools' exit status is ignored";
    EXPECT_EQ(stubs.calls(), ShellStubs::flushCalls());

    stubs.clear();
    ScopedEnv host("PELLORIX_API_HOST", "localhost");
    EXPECT_TRUE(Network::canQueryDNS());
    EXPECT_EQ(stubs.calls(), ShellStubs::flushCalls());
}

TEST(NetworkDNS, CanQueryDNSFlushesAlsoWhenResolutionFails)
{
    ShellStubs stubs;
    // The stubs are set up in the parent. The forked child inherits the changed PATH and writes to
    // the same log file, so the check inside the child sees the calls. The flush must happen even
    // when the lookup fails.
    RUN_ISOLATED([&]() -> int {
        FakeNameServer dns;
        CHILD_CHECK(dns.ok());
        ScopedEnv host("PELLORIX_API_HOST", "pellorix-probe.invalid");
        CHILD_CHECK(!Network::canQueryDNS());
        CHILD_CHECK(dns.queries() > 0);
        CHILD_CHECK(stubs.calls() == ShellStubs::flushCalls());
        return 0;
    });
}

// ---- Interfaces and fixed answers -----------------------------------------------------

TEST(NetworkInterfaces, EachInterfaceOnce)
{
    // Every name must appear once, and the set must equal the entries of /sys/class/net without
    // dot entries.
    std::vector<std::string> names = Network::getInterfaces();
    std::set<std::string> unique(names.begin(), names.end());
    EXPECT_EQ(unique.size(), names.size()) << "no name twice";

    std::set<std::string> system;
    if (DIR* dir = opendir("/sys/class/net")) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.')
                system.insert(entry->d_name);
        }
        closedir(dir);
    }
    EXPECT_EQ(unique, system);
    EXPECT_TRUE(unique.count("lo"));
}

TEST(NetworkInterfaces, PrivateNamespaceHasOnlyLoopback)
{
    RUN_ISOLATED([]() -> int {
        CHILD_CHECK(Network::getInterfaces() == std::vector<std::string>{"lo"});
        return 0;
    });
}

// A tun device has no link-level address; the kill switch still has to skip it.
TEST(NetworkInterfaces, TunnelDevicesAreListed)
{
    // Skipped where /dev/net/tun cannot be opened for reading and writing.
    if (access("/dev/net/tun", R_OK | W_OK) != 0)
        GTEST_SKIP() << "no /dev/net/tun on this machine";
    RUN_ISOLATED([]() -> int {
        int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        CHILD_CHECK(fd >= 0);
        ifreq request{};
        request.ifr_flags = IFF_TUN | IFF_NO_PI;
        snprintf(request.ifr_name, sizeof request.ifr_name, "%s", "pxtest0");
        // TUNSETIFF creates the tun device, which lasts while fd stays open. The list must be
        // exactly lo then the new device.
        CHILD_CHECK(ioctl(fd, TUNSETIFF, &request) == 0);
        std::vector<std::string> names = Network::getInterfaces();
        CHILD_CHECK((names == std::vector<std::string>{"lo", "pxtest0"}));
        close(fd);
        return 0;
    });
}

// The adapter index lookups return false and leave index at 77. getTotalBytes returns true but
// leaves both counters unchanged. The description is empty.
TEST(Network, OperationsWithoutEffect)
{
    unsigned long index = 77, received = 5, sent = 6;
    EXPECT_FALSE(Network::getAdapterIndexFrom("lo", index));
    EXPECT_FALSE(Network::getAdapterIndex("lo", index));
    EXPECT_EQ(index, 77u);
    EXPECT_TRUE(Network::getTotalBytes("lo", received, sent));
    EXPECT_TRUE(Network::getTotalBytes(1ul, received, sent));
    EXPECT_EQ(received, 5u);
    EXPECT_EQ(sent, 6u);
    EXPECT_TRUE(Network::getAdapterDescription("lo").IsEmpty());
}

// ---- The system shell ----------------------------------------------------------------

TEST(SystemShell, WaitStatusLikeSystem)
{
    struct Case {
        const char* line;
        bool exited;
        // For a case that exited, code is the exit status; for a case killed by a signal, it is
        // the signal number.
        int code; // exit status or signal
    };
    // A missing command exits 127. "kill -TERM $$" kills the shell itself, so it ends by signal
    // rather than by exit.
    const Case cases[] = {
        {"exit 0", true, 0},
        {"exit 3", true, 3},
        {"[[ abc == a* ]] && exit 4", true, 4}, // bash, not a plain sh
        {"false; true", true, 0},
        {"pellorix-no-such-command-here", true, 127},
        {"kill -TERM $$", false, SIGTERM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        int status = SystemShell::run(c.line);
        ASSERT_NE(status, -1);
        EXPECT_EQ(WIFEXITED(status), c.exited);
        if (c.exited) {
            EXPECT_EQ(WEXITSTATUS(status), c.code);
        } else {
            EXPECT_EQ(WTERMSIG(status), c.code);
        }
    }
    // A null command line returns nonzero.
    EXPECT_NE(SystemShell::run(nullptr), 0);

    // Every child has been waited for.
    errno = 0;
    // ECHILD from a non-blocking waitpid shows that no child is left unreaped.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// A signal set to be ignored stays ignored across exec, and so does the signal mask. The child
// still dying of SIGUSR1 and SIGUSR2 shows that run resets both. The test process's mask and
// handler are restored afterwards, so later tests are unaffected.
TEST(SystemShell, ChildStartsWithDefaultSignalsAndNoInheritedDescriptors)
{
    // Ignored and blocked here; the child must still die of them.
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous;
    sigaction(SIGUSR1, &ignore, &previous);
    sigset_t block, oldMask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &block, &oldMask);

    int status = SystemShell::run("kill -USR1 $$; exit 0");
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGUSR1) << status;
    status = SystemShell::run("kill -USR2 $$; exit 0");
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGUSR2) << status;

    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    sigaction(SIGUSR1, &previous, nullptr);

    int closing = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int inherited = open("/dev/null", O_RDONLY);
    ASSERT_GE(closing, 0);
    ASSERT_GE(inherited, 0);
    // $$ is the shell's pid. The close-on-exec descriptor must be absent (otherwise exit 1), and
    // the one without the flag still open (otherwise exit 2).
    std::string probe = "[ -e /proc/$$/fd/" + std::to_string(closing) + " ] && exit 1; [ -e /proc/$$/fd/" +
                        std::to_string(inherited) + " ] || exit 2; exit 0";
    status = SystemShell::run(probe.c_str());
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    close(closing);
    close(inherited);
}

namespace {
// Incremented by the SIGALRM handler and read by the test afterwards.
std::atomic<int> g_alarms{0};
void onAlarm(int) { ++g_alarms; }
} // namespace

TEST(SystemShell, WaitSurvivesInterruptions)
{
    struct sigaction handler{};
    handler.sa_handler = onAlarm; // no SA_RESTART: waitpid sees EINTR
    struct sigaction previous;
    sigaction(SIGALRM, &handler, &previous);
    // A 30 ms interval fires about ten alarms during the 0.3 s sleep, each able to interrupt the
    // wait inside run.
    itimerval every{{0, 30000}, {0, 30000}};
    itimerval off{};
    setitimer(ITIMER_REAL, &every, nullptr);
    int status = SystemShell::run("sleep 0.3; exit 5");
    // The timer and handler are restored before the checks, so a failing ASSERT cannot leave
    // alarms firing into later tests.
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &previous, nullptr);

    // At least one alarm shows that interruptions really happened while run was waiting.
    EXPECT_GT(g_alarms.load(), 0);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 5);
    errno = 0;
    // No child was left behind by an interrupted wait.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}
