#include "protocol/openvpnmanager.h"

#include "tests/testsupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

const bool g_sandbox = installSandboxRoot();

// A stand-in for openvpn's management interface on a Unix-domain socket: it
// accepts one client, keeps every byte the client sends and sends what the
// test tells it to.
class FakePeer {
public:
    explicit FakePeer(const std::string& path) : m_path(path)
    {
        m_listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address;
        memset(&address, 0, sizeof(address));
        address.sun_family = AF_UNIX;
        strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        if (bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            listen(m_listener, 4) != 0)
            ADD_FAILURE() << "fake peer cannot listen on " << path;
        m_thread = std::thread([this] { serve(); });
    }
    ~FakePeer()
    {
        m_quit = true;
        shutdown(m_listener, SHUT_RDWR);
        closeClient();
        m_thread.join();
        close(m_listener);
        unlink(m_path.c_str());
    }

    bool waitAccepted() { return waitUntil([this] { return m_client.load() >= 0; }, 60000); }
    // Sent as soon as the manager is accepted, where a peer with a short
    // read time-out must not wait for the test's thread.
    void greetOnAccept(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_greeting = text;
    }
    void send(const std::string& text)
    {
        int fd = m_client.load();
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size()));
    }
    std::string received()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }
    // Waits until everything received so far equals expected.
    bool waitReceived(const std::string& expected, int timeoutMs = 60000)
    {
        return waitUntil([&] { return received() == expected; }, timeoutMs);
    }
    void closeClient()
    {
        int fd = m_client.exchange(-2);
        if (fd >= 0)
            shutdown(fd, SHUT_RDWR);
    }

private:
    void serve()
    {
        int fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        if (m_quit) {
            close(fd);
            return;
        }
        std::string greeting;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            greeting = m_greeting;
        }
        if (!greeting.empty() &&
            ::send(fd, greeting.data(), greeting.size(), MSG_NOSIGNAL) != ssize_t(greeting.size()))
            ADD_FAILURE() << "fake peer cannot send its greeting";
        m_client = fd;
        char buffer[512];
        for (;;) {
            ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0)
                break;
            std::lock_guard<std::mutex> lock(m_mutex);
            m_received.append(buffer, size_t(n));
        }
        close(fd);
    }

    std::string m_path;
    int m_listener = -1;
    std::atomic<int> m_client{-1};
    std::atomic<bool> m_quit{false};
    std::mutex m_mutex;
    std::string m_received;
    std::string m_greeting;
    std::thread m_thread;
};

using Message = std::pair<uint32_t, std::string>;

class Recorder : public TypedObserver<OVPNMgmtMessage> {
public:
    void onEvent(Subject*, const OVPNMgmtMessage& message) override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_messages.emplace_back(message.type, message.text ? message.text : "<null>");
        }
        if (m_onMessage)
            m_onMessage(message);
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_messages.clear();
    }
    std::vector<Message> messages()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages;
    }
    size_t count(uint32_t type)
    {
        size_t n = 0;
        for (const Message& m : messages())
            n += m.first == type;
        return n;
    }
    bool waitCount(uint32_t type, size_t n, int timeoutMs = 60000)
    {
        return waitUntil([&] { return count(type) >= n; }, timeoutMs);
    }

    std::function<void(const OVPNMgmtMessage&)> m_onMessage;

private:
    std::mutex m_mutex;
    std::vector<Message> m_messages;
};

// A manager on the fake peer's socket, its thread started and connected.
class ManagerFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_recorder.clear();
        m_peer.reset();
        m_peer.reset(new FakePeer(m_dir.file("mgmt.sock")));
        m_manager.reset(new OpenVPNManager(m_dir.file("mgmt.sock").c_str(), 0, 0));
        m_manager->subscribe(&m_recorder);
    }
    void TearDown() override { endManager(); }

    void startAndAccept(int readTimeoutMs = OpenVPNManager::kTimeoutMs)
    {
        m_manager->setReadTimeout(readTimeoutMs);
        m_manager->prepare();
        m_manager->start();
        ASSERT_TRUE(m_peer->waitAccepted());
    }
    void endManager()
    {
        if (!m_manager)
            return;
        m_manager->stop();
        ASSERT_TRUE(waitUntil([&] { return !m_manager->m_running; }, 60000));
        m_manager->unsubscribe(&m_recorder);
        m_manager.reset();
    }
    // The peer has exactly expected and nothing more arrives for a moment.
    void expectReceived(const std::string& expected)
    {
        EXPECT_TRUE(m_peer->waitReceived(expected)) << "got: " << m_peer->received();
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        EXPECT_EQ(m_peer->received(), expected);
    }

    TempDir m_dir;
    std::unique_ptr<FakePeer> m_peer;
    Recorder m_recorder;
    std::unique_ptr<OpenVPNManager> m_manager;
};

// The start-up dialogue as openvpn runs it, each command sent only after the
// reply to the one before, with the "log all on" list closed in either order.
TEST_F(ManagerFixture, StartUpDialogueAndLogin)
{
    struct Case {
        const char* name;
        std::vector<std::string> logReply;
    };
    const std::vector<Case> cases = {
        {"status then END",
         {"SUCCESS: real-time log notification set to ON\r\n", "END\r\n"}},
        {"history, END, then status (openvpn 2.6)",
         {"1765700000,I,OpenVPN 2.6.3 x86_64\r\n1765700000,,MANAGEMENT: unix domain socket listening\r\nEND\r\n",
          "SUCCESS: real-time log notification set to ON\r\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        m_recorder.m_onMessage = [this](const OVPNMgmtMessage& message) {
            if (message.type == mtOVPNMgmtMsgTypePassword && strstr(message.text, "Need 'Auth'"))
                m_manager->sendCredentials("user", "pass");
        };
        startAndAccept();

        std::string sent;
        m_peer->send(">INFO:OpenVPN Management Interface Version 5 -- type 'help' for more info\r\n"
                     ">HOLD:Waiting for hold release:0\r\n");
        expectReceived(sent += "state on\n");
        // One made-up CONNECTING state, no HOLD record, before any command went out.
        EXPECT_EQ(m_recorder.messages(),
                  (std::vector<Message>{{mtOVPNMgmtMsgTypeState, "1599758849,CONNECTING,,,,,,"}}));

        m_peer->send("SUCCESS: real-time state notification set to ON\r\n");
        expectReceived(sent += "bytecount 1\n");
        m_peer->send("SUCCESS: bytecount interval changed\r\n");
        expectReceived(sent += "log all on\n");
        m_peer->send(c.logReply[0]);
        expectReceived(sent);
        m_peer->send(c.logReply[1]);
        expectReceived(sent += "hold off\n");
        m_peer->send("SUCCESS: hold flag set to OFF\r\n");
        expectReceived(sent += "hold release\n");
        m_peer->send("SUCCESS: hold release succeeded\r\n");
        m_peer->send(">PASSWORD:Need 'Auth' username/password\r\n");
        expectReceived(sent += "username \"Auth\" \"user\"\n");
        m_peer->send("SUCCESS: 'Auth' username entered, but not yet verified\r\n");
        expectReceived(sent += "password \"Auth\" \"pass\"\n");
        m_peer->send("SUCCESS: 'Auth' password entered, but not yet verified\r\n");

        // Lines split across reads; a plain "\n" line end too.
        m_peer->send(">STATE:1765700001,CONNECTED,SUCC");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        m_peer->send("ESS,10.8.0.2,10.0.0.1,1194,,,fd00::2\r\n>BYTECOUNT:1234,5678\n>LOG:1765700001,I,Init");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        m_peer->send("ialization Sequence Completed\r\n>UNKNOWN:ignored\r\n>PASSWORD:Verification Failed: 'Auth'\r\n");
        ASSERT_TRUE(m_recorder.waitCount(mtOVPNMgmtMsgTypePassword, 2));
        EXPECT_EQ(m_recorder.messages(),
                  (std::vector<Message>{
                      {mtOVPNMgmtMsgTypeState, "1599758849,CONNECTING,,,,,,"},
                      {mtOVPNMgmtMsgTypePassword, "Need 'Auth' username/password"},
                      {mtOVPNMgmtMsgTypeState, "1765700001,CONNECTED,SUCCESS,10.8.0.2,10.0.0.1,1194,,,fd00::2"},
                      {mtOVPNMgmtMsgTypeByteCount, "1234,5678"},
                      {mtOVPNMgmtMsgTypeLog, "1765700001,I,Initialization Sequence Completed"},
                      {mtOVPNMgmtMsgTypePassword, "Verification Failed: 'Auth'"},
                  }));

        // openvpn ends: the dialogue reports stopped once and the thread ends.
        m_peer->closeClient();
        ASSERT_TRUE(m_recorder.waitCount(mtOVPNMgmtMsgTypeStopped, 1, 60000));
        ASSERT_TRUE(waitUntil([&] { return !m_manager->m_running; }, 60000));
        EXPECT_EQ(m_recorder.count(mtOVPNMgmtMsgTypeStopped), 1u);
    }
}

// Every message word, without a thread or a socket.
TEST(OpenVPNManagerParse, LinesAndWords)
{
    struct Case {
        const char* name;
        std::vector<std::string> reads;
        std::vector<Message> expected;
    };
    const std::vector<Case> cases = {
        {"split across reads", {">LOG:ab", "c,d\r", "\n"}, {{mtOVPNMgmtMsgTypeLog, "abc,d"}}},
        {"LF and CRLF", {">ECHO:1\n>PROXY:2\r\n"}, {{mtOVPNMgmtMsgTypeEcho, "1"}, {mtOVPNMgmtMsgTypeProxy, "2"}}},
        {"no line end yet", {">STATE:1,WAIT,,"}, {}},
        {"need-ok, need-str, bytecount",
         {">NEED-OK:x\r\n>NEED-STR:y\r\n>BYTECOUNT:1,2\r\n"},
         {{mtOVPNMgmtMsgTypeNeedOk, "x"}, {mtOVPNMgmtMsgTypeNeedStr, "y"}, {mtOVPNMgmtMsgTypeByteCount, "1,2"}}},
        {"hold, unknown word, stray replies", {">HOLD:Waiting\r\n>FATAL:x\r\nSUCCESS: y\r\nEND\r\nplain\r\n"}, {}},
        {"CR only inside a line is kept", {">LOG:a\rb\r\n"}, {{mtOVPNMgmtMsgTypeLog, "a\rb"}}},
        {"empty text", {">STATE:\r\n"}, {{mtOVPNMgmtMsgTypeState, ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpenVPNManager manager("/nonexistent/mgmt.sock", 0, 0);
        Recorder recorder;
        manager.subscribe(&recorder);
        for (const std::string& read : c.reads)
            manager.parseOVPNMessage(read.data(), int(read.size()));
        EXPECT_EQ(recorder.messages(), c.expected);
        manager.unsubscribe(&recorder);
    }
}

// A full 4096-byte read carries no terminator; the text goes by its count.
TEST(OpenVPNManagerParse, ReadWithoutTerminator)
{
    OpenVPNManager manager("/nonexistent/mgmt.sock", 0, 0);
    Recorder recorder;
    manager.subscribe(&recorder);
    std::string line = ">LOG:" + std::string(20, 'x') + "\n";
    std::vector<char> read(line.begin(), line.end());
    read.insert(read.end(), {'>', 'L', 'O', 'G', ':', 'y'}); // an unfinished line, then garbage
    read.insert(read.end(), 64, 'Z');
    manager.parseOVPNMessage(read.data(), int(line.size() + 6));
    manager.parseOVPNMessage("z\n", 0);
    EXPECT_EQ(recorder.messages(), (std::vector<Message>{{mtOVPNMgmtMsgTypeLog, std::string(20, 'x')},
                                                         {mtOVPNMgmtMsgTypeLog, "yz"}}));
    manager.unsubscribe(&recorder);
}

// Lines holding NUL bytes, and what the observer sees of them: the text up to
// the first NUL, as a C string.
struct NulLines {
    std::string text;
    std::vector<Message> expected;
};

const std::vector<NulLines>& nulLines()
{
    using namespace std::string_literals;
    static const std::vector<NulLines> cases = {
        {">LOG:a\0b\r\n>STATE:1,CONNECTED\r\n"s,
         {{mtOVPNMgmtMsgTypeLog, "a"}, {mtOVPNMgmtMsgTypeState, "1,CONNECTED"}}},
        // The byte before the line feed is the NUL, not a carriage return.
        {">LOG:a\r\0\n>ECHO:e\n"s, {{mtOVPNMgmtMsgTypeLog, "a\r"}, {mtOVPNMgmtMsgTypeEcho, "e"}}},
        {"\0>LOG:x\n>LO\0G:y\n>LOG:z\n"s, {{mtOVPNMgmtMsgTypeLog, "z"}}},
    };
    return cases;
}

// The same bytes give the same messages wherever a read splits them.
TEST(OpenVPNManagerParse, NulBytesWhereverAReadSplits)
{
    for (const NulLines& c : nulLines()) {
        for (size_t split = 0; split <= c.text.size(); ++split) {
            SCOPED_TRACE("split at " + std::to_string(split) + " of " + std::to_string(c.text.size()));
            OpenVPNManager manager("/nonexistent/mgmt.sock", 0, 0);
            Recorder recorder;
            manager.subscribe(&recorder);
            if (split > 0)
                manager.parseOVPNMessage(c.text.data(), int(split));
            if (split < c.text.size())
                manager.parseOVPNMessage(c.text.data() + split, int(c.text.size() - split));
            EXPECT_EQ(recorder.messages(), c.expected);
            manager.unsubscribe(&recorder);
        }
    }
}

TEST(OpenVPNManagerParse, ReceiverMayChangeTheTextInPlace)
{
    OpenVPNManager manager("/nonexistent/mgmt.sock", 0, 0);
    Recorder recorder;
    recorder.m_onMessage = [](const OVPNMgmtMessage& message) {
        if (char* comma = strchr(message.text, ','))
            *comma = '\0';
    };
    manager.subscribe(&recorder);
    manager.parseOVPNMessage(">INFO:x\r\n>BYTECOUNT:10,20\r\n>INFO:y\r\n", 0);
    EXPECT_EQ(recorder.messages(), (std::vector<Message>{{mtOVPNMgmtMsgTypeState, "1599758849,CONNECTING,,,,,,"},
                                                         {mtOVPNMgmtMsgTypeByteCount, "10,20"},
                                                         {mtOVPNMgmtMsgTypeState, "1599758849,CONNECTING,,,,,,"}}));
    manager.unsubscribe(&recorder);
}

TEST(OpenVPNManagerParse, ManagementPassword)
{
    OpenVPNManager manager("/nonexistent/mgmt.sock", 0, 0);
    EXPECT_TRUE(manager.managementPasword().IsNull());
    manager.prepare();
    CString password = manager.managementPasword();
    ASSERT_EQ(password.Length(), 15);
    for (int i = 0; i < 15; ++i) {
        EXPECT_GE(password.m_text[i], 33);
        EXPECT_LE(password.m_text[i], 33 + 93);
    }
}

// Credentials: quoted and escaped, sent whole however long; a line break in
// either value refuses both and sends nothing.
// The same through a socket: the peer sends one text in two writes, split at
// every position in turn, the second only after the first had time to be read.
TEST_F(ManagerFixture, NulBytesWhereverTheSocketSplits)
{
    const NulLines& c = nulLines().at(1);
    for (size_t split = 1; split < c.text.size(); ++split) {
        SCOPED_TRACE("split at " + std::to_string(split));
        TearDown();
        SetUp();
        startAndAccept();
        m_peer->send(c.text.substr(0, split));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        m_peer->send(c.text.substr(split));
        ASSERT_TRUE(m_recorder.waitCount(mtOVPNMgmtMsgTypeEcho, 1));
        EXPECT_EQ(m_recorder.messages(), c.expected);
    }
}

TEST_F(ManagerFixture, Credentials)
{
    startAndAccept();
    const std::string longPassword(300, 'p');
    struct Case {
        const char* name;
        std::string username;
        std::string password;
        std::string expectedUser; // empty: refused
        std::string expectedPassword;
    };
    const std::vector<Case> cases = {
        {"plain", "alice", "secret", "username \"Auth\" \"alice\"\n", "password \"Auth\" \"secret\"\n"},
        {"quote and backslash", "a\"b", "c\\d\" e", "username \"Auth\" \"a\\\"b\"\n",
         "password \"Auth\" \"c\\\\d\\\" e\"\n"},
        {"empty", "", "", "username \"Auth\" \"\"\n", "password \"Auth\" \"\"\n"},
        {"300 characters", "u", longPassword, "username \"Auth\" \"u\"\n",
         "password \"Auth\" \"" + longPassword + "\"\n"},
        {"LF in user name", "bob\nsignal SIGTERM", "x", "", ""},
        {"CR in password", "bob", "x\rsignal SIGTERM", "", ""},
        {"injection attempt", "bob", "x\"\nsignal SIGTERM\n", "", ""},
    };
    std::string sent;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpenVPNManager::CredentialsResult result = m_manager->sendCredentials(c.username.c_str(), c.password.c_str());
        if (c.expectedUser.empty()) {
            EXPECT_EQ(result, OpenVPNManager::CredentialsRefused);
            EXPECT_TRUE(m_manager->credentialsRefused());
            expectReceived(sent);
            continue;
        }
        EXPECT_EQ(result, OpenVPNManager::CredentialsQueued);
        expectReceived(sent += c.expectedUser);
        m_peer->send("SUCCESS: 'Auth' username entered, but not yet verified\r\n");
        expectReceived(sent += c.expectedPassword);
        m_peer->send("SUCCESS: 'Auth' password entered, but not yet verified\r\n");
    }
    // Nothing the refused values held was ever sent.
    EXPECT_EQ(m_peer->received().find("SIGTERM"), std::string::npos);
}

TEST(OpenVPNManagerCredentials, RefusalIsStickyAndStartsClear)
{
    OpenVPNManager manager("/nonexistent/mgmt.sock", 0, 0);
    EXPECT_FALSE(manager.credentialsRefused());
    EXPECT_EQ(manager.sendCredentials("a", "b"), OpenVPNManager::CredentialsQueued);
    EXPECT_FALSE(manager.credentialsRefused());
    EXPECT_EQ(manager.sendCredentials("a\n", "b"), OpenVPNManager::CredentialsRefused);
    EXPECT_TRUE(manager.credentialsRefused());
    CString quoted;
    EXPECT_TRUE(OpenVPNManager::quoteArgument(nullptr, quoted));
    EXPECT_STREQ(quoted.m_text, "\"\"");
}

// The queue: one command on the wire at a time, long commands whole, stray
// replies harmless, an ERROR ends a list command at once.
TEST_F(ManagerFixture, CommandQueue)
{
    startAndAccept();
    std::string sent;
    // A reply with nothing queued changes nothing.
    // The log line after it shows when the stray reply has been read.
    m_peer->send("SUCCESS: stray\r\nEND\r\n>LOG:after the stray\r\n");
    ASSERT_TRUE(m_recorder.waitCount(mtOVPNMgmtMsgTypeLog, 1));

    const std::string command126(126, 'c');
    const std::string command400 = "echo " + std::string(395, 'e');
    EXPECT_TRUE(m_manager->sendCommand(command126.c_str(), OpenVPNManager::SingleReply));
    expectReceived(sent += command126 + "\n");
    EXPECT_TRUE(m_manager->sendCommand(command400.c_str(), OpenVPNManager::SingleReply));
    EXPECT_TRUE(m_manager->sendCommand("log all on", OpenVPNManager::ReplyThenList));
    EXPECT_TRUE(m_manager->sendCommand("signal SIGINT", OpenVPNManager::SingleReply));
    expectReceived(sent);
    // A line break would start a second command: refused, nothing queued.
    EXPECT_FALSE(m_manager->sendCommand("echo x\nsignal SIGTERM", OpenVPNManager::SingleReply));
    // openvpn logs a CRL's text whole: its lines come as lines of their own
    // and end no reply, however they begin.
    m_peer->send(">LOG:1765700000,I,CRL: loaded 1 CRLs from file -----BEGIN X509 CRL-----\r\n"
                 "ENDBq2c1PQ0q8vAg+dJzMIGqMFECAQEwCgYIKoZIzj0EAwIwEjEQMA4GA1UEAwwH\r\n"
                 "-----END X509 CRL-----\r\n>LOG:after the CRL\r\n");
    ASSERT_TRUE(m_recorder.waitCount(mtOVPNMgmtMsgTypeLog, 3));
    expectReceived(sent);

    m_peer->send("SUCCESS: 1\r\n");
    expectReceived(sent += command400 + "\n");
    m_peer->send("SUCCESS: 2\r\n");
    expectReceived(sent += "log all on\n");
    m_peer->send("ERROR: log all on failed\r\n");
    expectReceived(sent += "signal SIGINT\n");
    m_peer->send("SUCCESS: signal SIGINT thrown in hold\r\n");
    // The queue is empty again: the next command goes out at once.
    EXPECT_TRUE(m_manager->sendCommand("state", OpenVPNManager::SingleReply));
    expectReceived(sent += "state\n");
    EXPECT_TRUE(m_manager->sendCommand());
    expectReceived(sent += "state\n");
}

// Nothing listens on the path: four attempts, then one stopped record.
TEST(OpenVPNManagerLifetime, NoListener)
{
    TempDir dir;
    Recorder recorder;
    OpenVPNManager manager(dir.file("none.sock").c_str(), 0, 0);
    manager.subscribe(&recorder);
    auto begin = std::chrono::steady_clock::now();
    manager.start();
    ASSERT_TRUE(waitUntil([&] { return !manager.m_running; }, 60000));
    auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(took, std::chrono::milliseconds(1500));
    EXPECT_EQ(recorder.messages(), (std::vector<Message>{{mtOVPNMgmtMsgTypeStopped, ""}}));
    manager.unsubscribe(&recorder);
}

// A peer that never speaks gets nothing and ends the dialogue after the
// empty reads, within a bounded time.
TEST_F(ManagerFixture, SilentPeer)
{
    startAndAccept(50);
    ASSERT_TRUE(m_recorder.waitCount(mtOVPNMgmtMsgTypeStopped, 1, 60000));
    ASSERT_TRUE(waitUntil([&] { return !m_manager->m_running; }, 60000));
    EXPECT_EQ(m_peer->received(), "");
    EXPECT_EQ(m_recorder.messages(), (std::vector<Message>{{mtOVPNMgmtMsgTypeStopped, ""}}));
}

// A peer that stops answering after its greeting gets the first command only.
TEST_F(ManagerFixture, PeerStopsAnswering)
{
    m_peer->greetOnAccept(">INFO:OpenVPN Management Interface Version 5\r\n>PASSWORD:Need 'Auth' username/password\r\n");
    startAndAccept(50);
    ASSERT_TRUE(m_recorder.waitCount(mtOVPNMgmtMsgTypeStopped, 1, 60000));
    EXPECT_EQ(m_peer->received(), "state on\n");
}

// The read waits for up to two minutes here: ending well before that shows
// that stop() woke it.
const int kLongReadMs = 120000;

// stop() ends the thread at once, even during a read, with no more records.
TEST_F(ManagerFixture, StopDuringRead)
{
    startAndAccept(kLongReadMs);
    m_peer->send(">LOG:one\r\n");
    ASSERT_TRUE(m_recorder.waitCount(mtOVPNMgmtMsgTypeLog, 1));
    auto begin = std::chrono::steady_clock::now();
    m_manager->stop();
    ASSERT_TRUE(waitUntil([&] { return !m_manager->m_running; }, kLongReadMs));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(kLongReadMs / 2));
    EXPECT_EQ(m_recorder.messages(), (std::vector<Message>{{mtOVPNMgmtMsgTypeLog, "one"}}));
}

// Deleting a running manager waits for its thread (the sanitizer build would
// report a use after free otherwise).
TEST_F(ManagerFixture, DeleteWhileRunning)
{
    startAndAccept(kLongReadMs);
    m_peer->send(">LOG:one\r\n");
    ASSERT_TRUE(m_recorder.waitCount(mtOVPNMgmtMsgTypeLog, 1));
    m_manager->unsubscribe(&m_recorder);
    auto begin = std::chrono::steady_clock::now();
    m_manager.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(kLongReadMs / 2));
}

} // namespace
