/*
 * Tests the client for the WireGuard userspace API socket. The first test feeds byte-count replies
 * through an in-memory stream and checks the code and both counters readByteCountReply leaves. The
 * fixture tests work in the shared run folder, where a name file maps a given name to a system
 * interface name. A scripted FakeUapi thread answers on that interface's socket, and stale or
 * non-socket files are also tested. The last test brings up two real wireguard-go tunnels in
 * private network namespaces and compares the counts read here with what wg reports.
 */
#include "util/wireguardipcapi.h"
#include "protocol/wireguardconnector.h"
#include "protocol/wireguardkeygen.h"

#include "tests/e2esupport.h"
#include "tests/testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Every bit set. The cases expect this for any counter the reply never set, or one a failed parse
// left unset.
const std::uint64_t kAllOnes = ~std::uint64_t(0);

struct ReplyResult {
    int code;
    std::uint64_t received, sent;
};

// Presents the reply as the FILE stream the parser reads. An empty reply is served from /dev/null,
// which gives the same immediate end of stream.
ReplyResult readReply(const std::string& reply)
{
    // fmemopen takes no empty buffer.
    FILE* stream = reply.empty() ? fopen("/dev/null", "r")
                                 : fmemopen(const_cast<char*>(reply.data()), reply.size(), "r");
    // The cases show a fresh record reads as all-ones until a count is stored, for example in
    // "nothing at all".
    WireguardConnector::ByteCount count;
    int code = WireguardIpcApi::readByteCountReply(stream, count);
    // The stream borrows reply's buffer, so it is closed here, before the reply can go away.
    fclose(stream);
    return {code, count.bytesReceived(), count.bytesSent()};
}

TEST(WireguardReply, ReadsTheCountsOrTellsWhyNot)
{
    const std::string device = "private_key=e84a434e8025528aa827bf948ab185d24c759e875b0d99ac2c4321db3df85971\n"
                               "listen_port=12912\n";
    const std::string peer = "public_key=b85996fecc9c7f1fc6d2572a76eda11d59bcd20be8e543b15ce4bd85a8e75a33\n"
                             "endpoint=[abcd:23::33%2]:51820\nlast_handshake_time_sec=1\n";
    struct Case {
        const char* what;
        std::string reply;
        ReplyResult expected;
    };
    // Traced rules: a later peer's counts overwrite an earlier one's. A bad number such as "12a",
    // "-5", " 5" or "1\r" stops parsing with EPROTO and leaves both counts unset, even when a good
    // line follows. Counts read before a line without '=' stay. errno must fit an int, so
    // 2147483647 is accepted and 2147483648 rejected. A line of "x=" plus kMaxReplyLine-2 letters
    // is exactly kMaxReplyLine characters and passes; one more letter is rejected.
    const Case cases[] = {
        {"counts", "rx_bytes=100\ntx_bytes=20\nerrno=0\n\n", {0, 100, 20}},
        {"a whole device and peer", device + peer + "tx_bytes=38333\nrx_bytes=2224\nallowed_ip=10.0.0.0/8\nerrno=0\n\n",
         {0, 2224, 38333}},
        {"the last peer's counts remain",
         device + peer + "rx_bytes=1\ntx_bytes=2\n" + peer + "rx_bytes=3\ntx_bytes=4\nerrno=0\n\n", {0, 3, 4}},
        {"largest count", "rx_bytes=18446744073709551614\ntx_bytes=0\nerrno=0\n\n", {0, kAllOnes - 1, 0}},
        {"no errno line", "rx_bytes=5\ntx_bytes=6\n\n", {0, 5, 6}},
        {"no empty line at the end", "rx_bytes=100\ntx_bytes=20\nerrno=0\n", {EPROTO, 100, 20}},
        {"end of stream inside a line", "rx_bytes=100\ntx_bytes=2", {EPROTO, 100, kAllOnes}},
        {"nothing at all", "", {EPROTO, kAllOnes, kAllOnes}},
        {"count with a letter", "rx_bytes=12a\ntx_bytes=20\nerrno=0\n\n", {EPROTO, kAllOnes, kAllOnes}},
        {"negative count", "rx_bytes=-5\ntx_bytes=20\nerrno=0\n\n", {EPROTO, kAllOnes, kAllOnes}},
        {"empty count", "tx_bytes=\nerrno=0\n\n", {EPROTO, kAllOnes, kAllOnes}},
        {"count with a blank", "rx_bytes= 5\n\n", {EPROTO, kAllOnes, kAllOnes}},
        {"count beyond 64 bits", "rx_bytes=18446744073709551616\n\n", {EPROTO, kAllOnes, kAllOnes}},
        {"line without '='", "rx_bytes=1\ntx_bytes=2\nprotocol_version\n\n", {EPROTO, 1, 2}},
        {"a carriage return is part of the value", "rx_bytes=1\r\ntx_bytes=2\n\n", {EPROTO, kAllOnes, kAllOnes}},
        {"errno names the failure", "rx_bytes=7\ntx_bytes=8\nerrno=2\n\n", {2, 7, 8}},
        {"errno not a number", "errno=x\n\n", {EPROTO, kAllOnes, kAllOnes}},
        {"errno of 2^31", "errno=2147483648\n\n", {EPROTO, kAllOnes, kAllOnes}},
        {"errno of 2^31 - 1", "errno=2147483647\n\n", {2147483647, kAllOnes, kAllOnes}},
        // A device without a peer has no counts: they are not read as traffic.
        {"no peer", device + "errno=0\n\n", {ENODATA, kAllOnes, kAllOnes}},
        {"only one of the counts", "rx_bytes=9\nerrno=0\n\n", {ENODATA, 9, kAllOnes}},
        {"a line of the longest length", "x=" + std::string(WireguardIpcApi::kMaxReplyLine - 2, 'y') +
         "\nrx_bytes=1\ntx_bytes=1\n\n", {0, 1, 1}},
        {"a line beyond the longest length", "x=" + std::string(WireguardIpcApi::kMaxReplyLine - 1, 'y') +
         "\nrx_bytes=1\ntx_bytes=1\n\n", {EPROTO, kAllOnes, kAllOnes}},
    };
    for (const Case& c : cases) {
        // Names the failing case in the output, since every case shares the same three checks.
        SCOPED_TRACE(c.what);
        ReplyResult got = readReply(c.reply);
        EXPECT_EQ(c.expected.code, got.code);
        EXPECT_EQ(c.expected.received, got.received);
        EXPECT_EQ(c.expected.sent, got.sent);
    }
}

// The run folder is the tunnel process's and shared by every namespace:
// names carry this process's id, and everything made here is removed.
class RunFolder {
public:
    // A folder made here stays: other tests' tunnels may be about to use it.
    RunFolder()
    {
        // Fails harmlessly when the folder exists. Whether it can be used is decided by write
        // access alone.
        mkdir(WireguardIpcApi::kRunFolder, 0755);
        m_usable = access(WireguardIpcApi::kRunFolder, W_OK) == 0;
    }
    ~RunFolder()
    {
        // Each recorded path is tried as a file and as a folder. The call that does not fit simply
        // fails.
        for (const std::string& path : m_paths) {
            unlink(path.c_str());
            rmdir(path.c_str());
        }
    }
    bool usable() const { return m_usable; }
    // A name no other test uses.
    std::string name(const std::string& tag) const { return "pxu" + std::to_string(getpid()) + tag; }
    // Records the path for removal even if nothing is ever made there.
    std::string path(const std::string& file)
    {
        std::string p = std::string(WireguardIpcApi::kRunFolder) + "/" + file;
        m_paths.push_back(p);
        return p;
    }

private:
    bool m_usable = false;
    std::vector<std::string> m_paths;
};

// A scripted tunnel process on an API socket: each accepted client gets the
// next reply once it has sent a whole request; a reply of kStall is never
// sent and the connection is held open.
class FakeUapi {
public:
    static constexpr const char* kStall = "<stall>";

    // The thread starts even if listening failed. accept4 on -1 then fails, and serve returns at
    // once.
    FakeUapi(const std::string& path, std::vector<std::string> replies) : m_path(path), m_replies(std::move(replies))
    {
        m_listener = unixSocketAt(path);
        if (m_listener < 0)
            ADD_FAILURE() << "fake tunnel cannot listen on " << path;
        m_thread = std::thread([this] { serve(); });
    }
    ~FakeUapi()
    {
        // Set before shutdown so a stall loop that wakes up sees it. Shutting down the listener
        // makes a blocked accept4 return, so join does not wait for a client that never comes.
        m_quit = true;
        shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        close(m_listener);
        unlink(m_path.c_str());
    }
    // Copied under the lock because serve appends from its own thread.
    std::vector<std::string> requests()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }

private:
    void serve()
    {
        // One connection per scripted reply, in order. The thread ends once the replies run out.
        for (const std::string& reply : m_replies) {
            int fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            std::string request;
            char buffer[256];
            // A request ends at its first blank line, like "get=1\n\n". If the client closes or
            // errors first, the partial request is still recorded.
            while (request.find("\n\n") == std::string::npos) {
                ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
                if (n <= 0)
                    break;
                request.append(buffer, size_t(n));
            }
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_requests.push_back(request);
            }
            if (reply == kStall) {
                // Held until the client gives up.
                while (!m_quit && recv(fd, buffer, sizeof(buffer), 0) > 0) {
                }
            } else {
                // MSG_NOSIGNAL: a client that already gave up must not raise SIGPIPE in the test
                // process.
                send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
            // Closing ends the stream. A reply without its blank line, such as "rx_bytes=1\n", is
            // therefore seen as cut off.
            close(fd);
        }
    }

    std::string m_path;
    std::vector<std::string> m_replies;
    int m_listener = -1;
    std::atomic<bool> m_quit{false};
    std::mutex m_mutex;
    std::vector<std::string> m_requests;
    std::thread m_thread;
};

class WireguardIpcApiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Every test here writes to the shared run folder, so without write access it skips rather
        // than fails.
        if (!m_run.usable())
            GTEST_SKIP() << WireguardIpcApi::kRunFolder << " is not writable (needs root)";
    }
    RunFolder m_run;
};

// The name file is <name>.name in the run folder. Only its first whitespace-separated word is
// used, and errno tells why nothing was found.
TEST_F(WireguardIpcApiTest, NameFile)
{
    const std::string name = m_run.name("n");
    struct Case {
        const char* what;
        const char* contents; // null: no file; "<dir>": a folder
        std::string expected;
        int err;
    };
    const Case cases[] = {
        {"name and line feed", "utun5\n", "utun5", 0},
        {"first word only", "  utun7 trailing words\n", "utun7", 0},
        {"empty file", "", "", EBADF},
        {"missing file", nullptr, "", ENOENT},
        {"a folder", "<dir>", "", EBADF},
    };
    const std::string path = m_run.path(name + ".name");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the previous case's file or folder; whichever call does not apply fails
        // harmlessly.
        unlink(path.c_str());
        rmdir(path.c_str());
        if (c.contents && !strcmp(c.contents, "<dir>")) {
            ASSERT_EQ(0, mkdir(path.c_str(), 0700));
        } else if (c.contents) {
            ASSERT_TRUE(writeWholeFile(path, c.contents, 0600));
        }
        // A sentinel value, so the check proves the call itself sets errno, including 0 on
        // success.
        errno = 12345;
        CString got = WireguardIpcApi::getInterfaceFromFile(name.c_str());
        EXPECT_EQ(c.err, errno);
        // A null result is shown as "<null>", so it can never match an expected "".
        EXPECT_EQ(c.expected, got.m_text ? got.m_text : "<null>");
    }

    errno = 0;
    // Names holding a '/' are refused with EINVAL before any path is built, and a 120-character
    // name gets ENAMETOOLONG.
    EXPECT_STREQ("", WireguardIpcApi::getInterfaceFromFile("../etc/passwd").m_text);
    EXPECT_EQ(EINVAL, errno);
    errno = 0;
    EXPECT_EQ(nullptr, WireguardIpcApi::getWireguardInterfaceFile("a/b"));
    EXPECT_EQ(EINVAL, errno);
    errno = 0;
    EXPECT_STREQ("", WireguardIpcApi::getInterfaceFromFile(std::string(120, 'x').c_str()).m_text);
    EXPECT_EQ(ENAMETOOLONG, errno);
}

TEST_F(WireguardIpcApiTest, ByteCountThroughTheNameFileAndTheSocket)
{
    const std::string quickName = m_run.name("q"), systemName = m_run.name("s");
    // The quick name maps to the system name, whose socket the fake tunnel serves.
    ASSERT_TRUE(writeWholeFile(m_run.path(quickName + ".name"), systemName + "\n", 0600));
    FakeUapi tunnel(m_run.path(systemName + ".sock"),
                    {"rx_bytes=100\ntx_bytes=20\nerrno=0\n\n", "rx_bytes=150\ntx_bytes=26\nerrno=0\n\n"});
    std::unique_ptr<WireguardConnector::ByteCount> count;
    // The first call creates the record, since the pointer starts empty.
    ASSERT_TRUE(WireguardConnector::ByteCount::getWireguardByteCount(quickName.c_str(), count));
    EXPECT_EQ(0, errno);
    EXPECT_EQ(100u, count->bytesReceived());
    EXPECT_EQ(20u, count->bytesSent());
    // The caller's record is reused.
    WireguardConnector::ByteCount* record = count.get();
    // A second call must fill the same record in place and return the fake's next reply.
    ASSERT_TRUE(WireguardConnector::ByteCount::getWireguardByteCount(quickName.c_str(), count));
    EXPECT_EQ(record, count.get());
    EXPECT_EQ(150u, count->bytesReceived());
    EXPECT_EQ(26u, count->bytesSent());
    // Each read sent exactly one get request.
    EXPECT_EQ(std::vector<std::string>({"get=1\n\n", "get=1\n\n"}), tunnel.requests());

    std::vector<std::string> names;
    // Interfaces are listed by their socket names, so the system name appears and the name-file
    // name does not.
    EXPECT_EQ(0, WireguardIpcApi::getWireguardInterfaces(names));
    EXPECT_NE(names.end(), std::find(names.begin(), names.end(), systemName));
    EXPECT_EQ(names.end(), std::find(names.begin(), names.end(), quickName));
}

TEST_F(WireguardIpcApiTest, FailedRepliesAreNoCount)
{
    // Without a name file the socket is looked for under the given name.
    const std::string name = m_run.name("f");
    // Four replies, used one per call in the order of the cases below. The last one closes without
    // its blank line.
    FakeUapi tunnel(m_run.path(name + ".sock"), {"rx_bytes=12a\n\n", "rx_bytes=7\ntx_bytes=8\nerrno=2\n\n",
                                                 "private_key=ab\nlisten_port=1\nerrno=0\n\n", "rx_bytes=1\n"});
    struct Case {
        const char* what;
        int err;
    };
    const Case cases[] = {{"malformed", EPROTO}, {"errno", 2}, {"no peer", ENODATA}, {"closed mid-reply", EPROTO}};
    std::unique_ptr<WireguardConnector::ByteCount> count(new WireguardConnector::ByteCount);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each failure returns false, and errno tells them apart: bad parse, a reported errno, no
        // peer counts, or a cut-off reply.
        EXPECT_FALSE(WireguardConnector::ByteCount::getWireguardByteCount(name.c_str(), count));
        EXPECT_EQ(c.err, errno);
    }
}

TEST_F(WireguardIpcApiTest, StalledTunnelIsAFailedReadWithinTheLimit)
{
    const std::string name = m_run.name("t");
    // The one connection is accepted and read, but never answered.
    FakeUapi tunnel(m_run.path(name + ".sock"), {FakeUapi::kStall});
    std::unique_ptr<WireguardConnector::ByteCount> count(new WireguardConnector::ByteCount);
    auto start = std::chrono::steady_clock::now();
    // The client must give up on its own timeout and report ETIMEDOUT.
    EXPECT_FALSE(WireguardConnector::ByteCount::getWireguardByteCount(name.c_str(), count));
    EXPECT_EQ(ETIMEDOUT, errno);
    auto elapsed = std::chrono::steady_clock::now() - start;
    // Generous: the request gives up after its limit, not when the peer does.
    EXPECT_LT(elapsed, std::chrono::milliseconds(2 * WireguardIpcApi::kRequestTimeoutMs + 60000));
    // A timed-out read leaves the counters unset.
    EXPECT_EQ(kAllOnes, count->bytesReceived());
}

TEST_F(WireguardIpcApiTest, StaleSocketIsRemoved)
{
    const std::string name = m_run.name("d");
    const std::string path = m_run.path(name + ".sock");
    // A socket file whose process is gone: bound, never listening. Any wg
    // that lists the interfaces meanwhile removes it too, so a refusal is
    // waited for.
    bool refused = false;
    // Each pass makes a bound, non-listening socket. Connecting to it is refused, and the lookup
    // must delete it. A wg run elsewhere may delete it first, giving ENOENT, so up to five tries
    // wait for an ECONNREFUSED.
    for (int attempt = 0; attempt < 5 && !refused; ++attempt) {
        int fd = unixSocketAt(path, false);
        ASSERT_GE(fd, 0);
        close(fd);
        EXPECT_EQ(nullptr, WireguardIpcApi::getWireguardInterfaceFile(name.c_str()));
        refused = errno == ECONNREFUSED;
        EXPECT_NE(0, access(path.c_str(), F_OK));
    }
    EXPECT_TRUE(refused);
    // Once deleted, the lookup finds nothing.
    EXPECT_EQ(nullptr, WireguardIpcApi::getWireguardInterfaceFile(name.c_str()));
    EXPECT_EQ(ENOENT, errno);

    // Not a socket.
    ASSERT_TRUE(writeWholeFile(path, "", 0600));
    // A regular file in the socket's place is rejected with EBADF and is not removed here.
    EXPECT_EQ(nullptr, WireguardIpcApi::getWireguardInterfaceFile(name.c_str()));
    EXPECT_EQ(EBADF, errno);

    std::unique_ptr<WireguardConnector::ByteCount> count;
    // The byte-count call reports that same case as EPROTO.
    EXPECT_FALSE(WireguardConnector::ByteCount::getWireguardByteCount(name.c_str(), count));
    EXPECT_EQ(EPROTO, errno);
}

// Two wireguard-go tunnels in two private network namespaces joined by a
// veth pair; everything is removed again, the processes ended by pid.
class WireguardGoPair {
public:
    // The socket paths are registered with the run folder so they are removed after the test.
    explicit WireguardGoPair(RunFolder& run) : m_run(run)
    {
        const std::string id = std::to_string(getpid());
        for (int side = 0; side < 2; ++side) {
            m_namespaces[side] = "pxwg" + id + (side ? "b" : "a");
            m_interfaces[side] = "pxg" + id + (side ? "b" : "a");
            m_run.path(m_interfaces[side] + ".sock");
        }
    }
    ~WireguardGoPair()
    {
        // Each tunnel is ended and reaped before its namespace is deleted.
        for (pid_t pid : m_pids) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        for (const std::string& ns : m_namespaces)
            e2e::runShell("ip netns del " + ns + " 2>/dev/null");
    }

    const std::string& interfaceName(int side) const { return m_interfaces[side]; }

    // Empty on success, else what failed.
    std::string up()
    {
        const std::string a = m_namespaces[0], b = m_namespaces[1];
        for (const std::string& ns : m_namespaces) {
            if (sh("ip netns add " + ns) != 0)
                return "ip netns add " + ns;
            sh("ip -n " + ns + " link set lo up");
        }
        if (sh("ip -n " + a + " link add pxva type veth peer name pxvb netns " + b) != 0)
            return "veth pair";
        sh("ip -n " + a + " addr add 10.213.0.1/24 dev pxva");
        sh("ip -n " + b + " addr add 10.213.0.2/24 dev pxvb");
        sh("ip -n " + a + " link set pxva up");
        sh("ip -n " + b + " link set pxvb up");

        // [side][0] is written to the key file as the private key. [side][1] is the public key the
        // other side uses as its peer. Each key has 44 characters plus NUL.
        char keys[2][2][45];
        for (int side = 0; side < 2; ++side) {
            if (!WireguardKeyGen::genKeyPair(keys[side][0], keys[side][1]))
                return "key pair";
            if (!writeWholeFile(m_dir.file("key" + std::to_string(side)), std::string(keys[side][0]) + "\n", 0600))
                return "key file";
            if (!startTunnel(side))
                return "wireguard-go " + m_interfaces[side];
        }
        for (int side = 0; side < 2; ++side) {
            const std::string socketPath = std::string(WireguardIpcApi::kRunFolder) + "/" + m_interfaces[side] + ".sock";
            // The tunnel makes its socket after fork returns, so configuring must wait for the
            // file.
            if (!waitUntil([&] { return access(socketPath.c_str(), F_OK) == 0; }, 20000))
                return "the API socket of " + m_interfaces[side];
        }
        for (int side = 0; side < 2; ++side) {
            const std::string ns = m_namespaces[side], ifname = m_interfaces[side];
            const int other = 1 - side;
            const std::string line = "ip netns exec " + ns + " wg set " + ifname + " private-key " +
                                     m_dir.file("key" + std::to_string(side)) + " listen-port " +
                                     std::to_string(51801 + side) + " peer " + keys[other][1] +
                                     " allowed-ips 10.214.0." + std::to_string(other + 1) + "/32 endpoint 10.213.0." +
                                     std::to_string(other + 1) + ":" + std::to_string(51801 + other);
            if (sh(line) != 0)
                return "wg set " + ifname;
            sh("ip -n " + ns + " addr add 10.214.0." + std::to_string(side + 1) + "/24 dev " + ifname);
            if (sh("ip -n " + ns + " link set " + ifname + " up") != 0)
                return "link up " + ifname;
        }
        return "";
    }

    // Three pings from side a to side b's tunnel address, so both tunnels carry traffic before the
    // counts are read.
    bool ping() { return sh("ip netns exec " + m_namespaces[0] + " ping -c 3 -i 0.2 -W 5 10.214.0.2") == 0; }

    // "rx tx" of the interface's one peer as wg reports them.
    std::string wgTransfer(int side)
    {
        // wg prints one line per peer: the key, then rx and tx, separated by tabs.
        std::string out = e2e::shellOutput("ip netns exec " + m_namespaces[side] + " wg show " + m_interfaces[side] +
                                           " transfer");
        size_t tab = out.find('\t');
        // Without a tab, the raw output is returned so a mismatch shows what wg printed.
        if (tab == std::string::npos)
            return out;
        out = out.substr(tab + 1);
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        std::replace(out.begin(), out.end(), '\t', ' ');
        return out;
    }

private:
    // Output is discarded; only the exit status is returned.
    int sh(const std::string& line) { return e2e::runShell(line + " >/dev/null 2>&1"); }

    bool startTunnel(int side)
    {
        const std::string log = m_dir.file("wireguard-go-" + std::to_string(side) + ".log");
        pid_t pid = fork();
        if (pid < 0)
            return false;
        // The child sends its output to the side's log, then runs the tunnel in the foreground
        // inside the namespace. The recorded pid stays the one the destructor signals.
        if (pid == 0) {
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            setenv("WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD", "1", 1);
            execlp("ip", "ip", "netns", "exec", m_namespaces[side].c_str(), "wireguard-go", "-f",
                   m_interfaces[side].c_str(), static_cast<char*>(nullptr));
            // Reached only if exec fails. _exit skips the parent's atexit handlers and buffers.
            _exit(127);
        }
        m_pids.push_back(pid);
        return true;
    }

    RunFolder& m_run;
    TempDir m_dir;
    std::string m_namespaces[2];
    std::string m_interfaces[2];
    std::vector<pid_t> m_pids;
};

TEST_F(WireguardIpcApiTest, ReadsTheCountersOfARealWireguardGoTunnel)
{
    // The end-to-end test needs all three tools and the tun device, so it skips rather than fails
    // without them.
    if (e2e::runShell("command -v wireguard-go >/dev/null 2>&1 && command -v wg >/dev/null 2>&1 && "
                      "command -v ip >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "wireguard-go, wg or ip is not installed";
    if (access("/dev/net/tun", R_OK | W_OK) != 0)
        GTEST_SKIP() << "/dev/net/tun is missing";
    WireguardGoPair pair(m_run);
    std::string failed = pair.up();
    // up returns which step failed, which becomes the failure message.
    ASSERT_EQ("", failed) << "could not bring the tunnels up: " << failed;
    ASSERT_TRUE(pair.ping());

    for (int side = 0; side < 2; ++side) {
        SCOPED_TRACE(pair.interfaceName(side));
        std::unique_ptr<WireguardConnector::ByteCount> count;
        // strerror(errno) explains a failed read.
        ASSERT_TRUE(WireguardConnector::ByteCount::getWireguardByteCount(pair.interfaceName(side).c_str(), count))
            << strerror(errno);
        EXPECT_GT(count->bytesReceived(), 0u);
        EXPECT_GT(count->bytesSent(), 0u);
        // Nothing moves once the pings are answered: both readers agree.
        EXPECT_EQ(std::to_string(count->bytesReceived()) + " " + std::to_string(count->bytesSent()),
                  pair.wgTransfer(side));
    }
}

} // namespace
