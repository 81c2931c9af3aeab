#include "platform/ipcclient.h"
#include "platform/ipcserver.h"
#include "platform/peeradmission.h"
#include "platform/peerprocess.h"
#include "tests/testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <csignal>
#include <condition_variable>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <future>
#include <grp.h>
#include <mutex>
#include <poll.h>
#include <sched.h>
#include <set>
#include <spawn.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

IpcDictionary cmd(const std::string& text)
{
    return {{"cmd", IpcValue::fromString(text)}};
}

IpcDictionary notify(const std::string& text)
{
    return {{"notify", IpcValue::fromString(text)}};
}

bool admitAll(int)
{
    return true;
}

std::string be32(uint32_t v)
{
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8)
        s.push_back(static_cast<char>((v >> shift) & 0xff));
    return s;
}

// An in-process daemon stand-in: records every event of every connection;
// by default answers each message with {"notify": its "cmd"}.
class TestServer {
public:
    struct Record {
        std::weak_ptr<IpcConnection> connection;
        int pid = -1;
        int uid = -1;
        gid_t gid = gid_t(-1);
        std::vector<gid_t> groups;
        std::vector<IpcEvent> events;
        std::set<std::thread::id> threads;
        int invalidCount = 0;
        bool eventAfterInvalid = false;
    };
    using Behaviour = std::function<void(IpcConnection&, const IpcEvent&)>;

    explicit TestServer(const std::string& path, Behaviour behaviour = echo, IpcProcessCheck check = admitAll,
                        IpcLimits limits = IpcLimits())
    {
        std::string error;
        m_listener = IpcListener::create(path, std::move(check), error, limits);
        EXPECT_TRUE(m_listener) << error;
        if (!m_listener)
            return;
        m_behaviour = std::move(behaviour);
        m_listener->setConnectionHandler([this](std::shared_ptr<IpcConnection> connection) { accept(connection); });
        m_listener->resume();
    }

    // Handlers point back here: end every connection and wait for their
    // last events before going.
    ~TestServer()
    {
        m_listener.reset();
        std::vector<std::shared_ptr<Record>> records;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            records = m_records;
        }
        for (auto& record : records)
            if (auto connection = record->connection.lock())
                connection->cancel();
        for (auto& record : records)
            EXPECT_TRUE(waitUntil([&] { return record->connection.expired(); }));
    }

    static void echo(IpcConnection& connection, const IpcEvent& event)
    {
        if (event.type == IpcEventType::Message)
            connection.send(notify(ipcString(event.message, "cmd")));
    }

    bool ok() const { return m_listener != nullptr; }

    size_t connectionCount()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_records.size();
    }

    // A copy of the record of the n-th accepted connection.
    Record record(size_t n)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return n < m_records.size() ? *m_records[n] : Record();
    }

    bool waitForEvents(size_t n, size_t count, int timeoutMs = 60000)
    {
        return waitUntil([&] { return record(n).events.size() >= count; }, timeoutMs);
    }

    bool waitForInvalid(size_t n, int timeoutMs = 60000)
    {
        return waitUntil([&] { return record(n).invalidCount > 0; }, timeoutMs);
    }

    std::unique_ptr<IpcListener> m_listener;

private:
    void accept(std::shared_ptr<IpcConnection> connection)
    {
        std::shared_ptr<Record> record = std::make_shared<Record>();
        record->connection = connection;
        record->pid = connection->pid();
        record->uid = connection->uid();
        record->gid = connection->gid();
        record->groups = connection->groups();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_records.push_back(record);
        }
        // Holds its connection, as the daemon's handler does.
        connection->setEventHandler([this, record, connection](const IpcEvent& event) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (record->invalidCount > 0)
                    record->eventAfterInvalid = true;
                if (event.type == IpcEventType::ConnectionInvalid)
                    ++record->invalidCount;
                record->events.push_back(event);
                record->threads.insert(std::this_thread::get_id());
            }
            if (m_behaviour)
                m_behaviour(*connection, event);
        });
        connection->resume();
    }

    std::mutex m_mutex;
    std::vector<std::shared_ptr<Record>> m_records;
    Behaviour m_behaviour;
};

std::unique_ptr<IpcClient> connectClient(const std::string& path)
{
    std::unique_ptr<IpcClient> client(new IpcClient);
    std::string error;
    EXPECT_TRUE(client->connect(path, error)) << error;
    return client;
}

// The next notify text, or a marker of what happened instead.
std::string nextNotify(IpcClient& client, int timeoutMs = 30000)
{
    IpcDictionary message;
    switch (client.receive(message, timeoutMs)) {
    case IpcClient::Receive::Message: return ipcString(message, "notify", "<no notify>");
    case IpcClient::Receive::Timeout: return "<timeout>";
    case IpcClient::Receive::Closed: return "<closed>";
    case IpcClient::Receive::Invalid: return "<invalid>";
    }
    return "";
}

// Closing drops what is still queued: the answer sent just before may or may
// not arrive, but the stream must end.
bool closesAfterAtMost(IpcClient& client, const std::string& optional)
{
    std::string text = nextNotify(client);
    if (text == optional)
        text = nextNotify(client);
    return text == "<closed>";
}

// The user and groups a client child takes before it connects.
struct ChildIdentity {
    std::vector<gid_t> groups;
    gid_t gid;
    uid_t uid;
};

// A client in a child process: it connects, sends message and reads until
// the daemon closes the connection. Its exit status: 0, or 3 when it could
// not take the identity, 1 when it could not connect, 2 when the message did
// not go out. -1 when the fork failed.
pid_t forkClient(const std::string& path, const IpcDictionary& message, const ChildIdentity* as = nullptr)
{
    // Prepared before the fork: the child only makes system calls.
    std::string frame = ipcEncodeFrame(message);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    pid_t child = fork();
    if (child != 0)
        return child;
    if (as && (syscall(SYS_setgroups, as->groups.size(), as->groups.data()) != 0 ||
               syscall(SYS_setresgid, as->gid, as->gid, as->gid) != 0 ||
               syscall(SYS_setresuid, as->uid, as->uid, as->uid) != 0))
        _exit(3);
    // Close-on-exec, as every client's connection must be.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        _exit(1);
    if (write(fd, frame.data(), frame.size()) != ssize_t(frame.size()))
        _exit(2);
    char buffer[256];
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
    _exit(0);
}

std::set<int> openDescriptors()
{
    std::set<int> fds;
    DIR* dir = opendir("/proc/self/fd");
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.')
            fds.insert(atoi(entry->d_name));
    fds.erase(dirfd(dir));
    closedir(dir);
    return fds;
}

class IpcServerTest : public ::testing::Test {
protected:
    TempDir m_dir;
    std::string m_path = m_dir.file("var/run/test.sock");
};

} // namespace

TEST_F(IpcServerTest, SocketIsMadeWorldWritableInAMissingFolder)
{
    TestServer server(m_path);
    ASSERT_TRUE(server.ok());
    struct stat st;
    ASSERT_EQ(lstat(m_path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0666u);
}

TEST_F(IpcServerTest, EventsOfEachConnectionArriveInOrderOnItsOwnThread)
{
    TestServer server(m_path);
    ASSERT_TRUE(server.ok());
    const int kClients = 4, kMessages = 200;
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int c = 0; c < kClients; ++c)
        threads.emplace_back([&, c] {
            auto client = connectClient(m_path);
            // Written all at once, so frames arrive split and merged any way.
            std::string burst;
            for (int i = 0; i < kMessages; ++i)
                burst += ipcEncodeFrame(cmd(std::to_string(c) + ":" + std::to_string(i)));
            if (!client->sendRaw(burst))
                ++wrong;
            for (int i = 0; i < kMessages; ++i)
                if (nextNotify(*client) != std::to_string(c) + ":" + std::to_string(i))
                    ++wrong;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);

    ASSERT_EQ(server.connectionCount(), size_t(kClients));
    for (int n = 0; n < kClients; ++n) {
        ASSERT_TRUE(server.waitForInvalid(n));
        TestServer::Record r = server.record(n);
        ASSERT_EQ(r.events.size(), size_t(kMessages + 1));
        std::string prefix = ipcString(r.events[0].message, "cmd");
        prefix = prefix.substr(0, prefix.find(':') + 1);
        for (int i = 0; i < kMessages; ++i) {
            EXPECT_EQ(r.events[i].type, IpcEventType::Message);
            EXPECT_EQ(ipcString(r.events[i].message, "cmd"), prefix + std::to_string(i));
        }
        EXPECT_EQ(r.events.back().type, IpcEventType::ConnectionInvalid);
        EXPECT_EQ(r.threads.size(), 1u);
        EXPECT_EQ(r.invalidCount, 1);
    }
}

TEST_F(IpcServerTest, ABusyConnectionDoesNotHoldUpTheOthers)
{
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    TestServer server(m_path, [&](IpcConnection& connection, const IpcEvent& event) {
        if (event.type != IpcEventType::Message)
            return;
        if (ipcString(event.message, "cmd") == "block") {
            std::unique_lock<std::mutex> lock(mutex);
            released.wait(lock, [&] { return release; });
        }
        connection.send(notify(ipcString(event.message, "cmd")));
    });
    ASSERT_TRUE(server.ok());
    auto blocked = connectClient(m_path);
    ASSERT_TRUE(blocked->send(cmd("block")));
    ASSERT_TRUE(blocked->send(cmd("after")));
    ASSERT_TRUE(server.waitForEvents(0, 1));

    auto other = connectClient(m_path);
    ASSERT_TRUE(other->send(cmd("free")));
    EXPECT_EQ(nextNotify(*other), "free");

    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    released.notify_all();
    EXPECT_EQ(nextNotify(*blocked), "block");
    EXPECT_EQ(nextNotify(*blocked), "after");
}

TEST_F(IpcServerTest, BrokenFramingClosesOnlyThatConnection)
{
    TestServer server(m_path);
    ASSERT_TRUE(server.ok());
    auto good = connectClient(m_path);
    ASSERT_TRUE(good->send(cmd("hello")));
    ASSERT_EQ(nextNotify(*good), "hello");

    const std::string key = be32(3) + "cmd";
    struct Case {
        const char* name;
        std::string bytes;
    };
    std::vector<Case> cases = {
        {"zero length", be32(0)},
        {"length over the limit", be32(1048577)},
        {"unknown type", be32(4 + 7 + 1 + 5) + be32(1) + key + "x" + be32(1) + "a"},
        {"truncated dictionary", be32(4 + 7) + be32(1) + key},
        {"bytes left over", be32(4 + 7 + 1 + 5 + 2) + be32(1) + key + "s" + be32(1) + "a" + "!!"},
        {"NUL in a text", be32(4 + 7 + 1 + 6) + be32(1) + key + "s" + be32(2) + std::string("a\0", 2)},
        {"bool not 0 or 1", be32(4 + 7 + 1 + 1) + be32(1) + key + "b" + "\x02"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        ASSERT_TRUE(waitUntil([&] { return server.connectionCount() == i + 1; }));
        size_t n = server.connectionCount();
        auto bad = connectClient(m_path);
        // A valid frame first: it is still delivered, in order.
        ASSERT_TRUE(bad->sendRaw(ipcEncodeFrame(cmd("before")) + cases[i].bytes));
        ASSERT_TRUE(server.waitForInvalid(n));
        TestServer::Record r = server.record(n);
        ASSERT_EQ(r.events.size(), 2u);
        EXPECT_EQ(ipcString(r.events[0].message, "cmd"), "before");
        EXPECT_EQ(r.events[1].type, IpcEventType::ConnectionInvalid);
        EXPECT_TRUE(closesAfterAtMost(*bad, "before"));

        ASSERT_TRUE(good->send(cmd("still " + std::to_string(i))));
        EXPECT_EQ(nextNotify(*good), "still " + std::to_string(i));
    }
}

TEST_F(IpcServerTest, FrameSplitAcrossWritesIsReassembled)
{
    TestServer server(m_path);
    ASSERT_TRUE(server.ok());
    auto client = connectClient(m_path);
    std::string frame = ipcEncodeFrame(cmd(std::string(300000, 'q')));
    for (size_t offset = 0; offset < frame.size(); offset += 99991) {
        ASSERT_TRUE(client->sendRaw(frame.substr(offset, 99991)));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(nextNotify(*client), std::string(300000, 'q'));
}

TEST_F(IpcServerTest, SlowClientIsDisconnectedWithoutBlockingSend)
{
    TestServer server(m_path, nullptr);
    ASSERT_TRUE(server.ok());
    auto slow = connectClient(m_path);  // never reads
    auto fine = connectClient(m_path);
    ASSERT_TRUE(slow->send(cmd("slow")));
    ASSERT_TRUE(waitUntil([&] { return server.connectionCount() == 1; }));
    ASSERT_TRUE(fine->send(cmd("fine")));
    ASSERT_TRUE(waitUntil([&] { return server.connectionCount() == 2; }));
    auto connection = server.record(0).connection.lock();
    ASSERT_TRUE(connection);
    connection->setSendQueueLimit(1024 * 1024);

    // If send blocked on the full socket, this would never finish.
    std::atomic<bool> done{false};
    std::atomic<int> accepted{0};
    std::thread sender([&] {
        IpcDictionary big = notify(std::string(256 * 1024, 'x'));
        for (int i = 0; i < 400 && connection->send(big); ++i)
            ++accepted;
        done = true;
    });
    bool finished = waitUntil([&] { return done.load(); }, 20000);
    if (!finished)
        connection->cancel();  // unblock it for the join
    sender.join();
    ASSERT_TRUE(finished);
    EXPECT_LT(accepted.load(), 400);
    EXPECT_TRUE(server.waitForInvalid(0));
    EXPECT_FALSE(connection->send(notify("later")));

    // The slow client gets what was written, then the end of the stream.
    std::string last;
    do
        last = nextNotify(*slow);
    while (last != "<closed>" && last != "<timeout>");
    EXPECT_EQ(last, "<closed>");

    // The other connection is untouched.
    auto other = server.record(1).connection.lock();
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->send(notify("hello")));
    EXPECT_EQ(nextNotify(*fine), "hello");
}

// The writer keeps the client's pace; send only queues, so a sender is never
// held up by it, and a client whose queue passes its frame bound is
// disconnected rather than waited for.
TEST_F(IpcServerTest, PacedWriterKeepsTheOrderAndBoundsTheQueueInFrames)
{
    TestServer server(m_path, nullptr);
    ASSERT_TRUE(server.ok());
    auto reader = connectClient(m_path);
    auto stalled = connectClient(m_path);
    ASSERT_TRUE(reader->send(cmd("reader")));
    ASSERT_TRUE(waitUntil([&] { return server.connectionCount() == 1; }));
    ASSERT_TRUE(stalled->send(cmd("stalled")));
    ASSERT_TRUE(waitUntil([&] { return server.connectionCount() == 2; }));
    auto paced = server.record(0).connection.lock();
    auto held = server.record(1).connection.lock();
    ASSERT_TRUE(paced && held);

    // In order, and all written by the time waitUntilSent says so.
    paced->setSendPacing(5);
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(paced->send(notify("n" + std::to_string(i))));
    EXPECT_TRUE(paced->waitUntilSent(20000));
    EXPECT_EQ(paced->queuedFrames(), 0u);
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(nextNotify(*reader), "n" + std::to_string(i));

    // A pause long enough that nothing more leaves: the sixth frame waiting
    // is one too many.
    held->setSendQueueFrames(5);
    held->setSendPacing(600000);
    ASSERT_TRUE(held->send(notify("first")));
    ASSERT_TRUE(waitUntil([&] { return held->queuedFrames() == 0; }));
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(held->send(notify("queued")));
    EXPECT_FALSE(held->send(notify("one too many")));
    EXPECT_TRUE(server.waitForInvalid(1));
    EXPECT_FALSE(held->waitUntilSent(0));
    EXPECT_EQ(nextNotify(*stalled), "first");
    EXPECT_EQ(nextNotify(*stalled), "<closed>");
}

TEST_F(IpcServerTest, CancelEndsWithOneClosedEvent)
{
    // From inside the handler: the current message is the last one.
    TestServer server(m_path, [](IpcConnection& connection, const IpcEvent& event) {
        if (event.type == IpcEventType::Message && ipcString(event.message, "cmd") == "bye")
            connection.cancel();
    });
    ASSERT_TRUE(server.ok());
    auto a = connectClient(m_path);
    ASSERT_TRUE(a->sendRaw(ipcEncodeFrame(cmd("hi")) + ipcEncodeFrame(cmd("bye")) + ipcEncodeFrame(cmd("lost"))));
    ASSERT_TRUE(server.waitForInvalid(0));
    EXPECT_EQ(nextNotify(*a), "<closed>");

    // From another thread while the reader waits for input.
    auto b = connectClient(m_path);
    ASSERT_TRUE(b->send(cmd("one")));
    ASSERT_TRUE(server.waitForEvents(1, 1));
    auto connection = server.record(1).connection.lock();
    ASSERT_TRUE(connection);
    connection->cancel();
    connection->cancel();
    ASSERT_TRUE(server.waitForInvalid(1));
    EXPECT_EQ(nextNotify(*b), "<closed>");
    EXPECT_FALSE(connection->send(notify("x")));

    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    TestServer::Record ra = server.record(0), rb = server.record(1);
    ASSERT_EQ(ra.events.size(), 3u);
    EXPECT_EQ(ipcString(ra.events[1].message, "cmd"), "bye");
    EXPECT_EQ(ra.events[2].type, IpcEventType::ConnectionInvalid);
    ASSERT_EQ(rb.events.size(), 2u);
    EXPECT_EQ(rb.invalidCount, 1);
    EXPECT_FALSE(ra.eventAfterInvalid);
    EXPECT_FALSE(rb.eventAfterInvalid);
}

TEST_F(IpcServerTest, CancelBeforeResumeStillDeliversTheClosedEvent)
{
    std::string error;
    auto listener = IpcListener::create(m_path, admitAll, error);
    ASSERT_TRUE(listener) << error;
    std::atomic<int> invalid{0};
    listener->setConnectionHandler([&](std::shared_ptr<IpcConnection> connection) {
        connection->cancel();
        connection->setEventHandler([&](const IpcEvent& event) {
            if (event.type == IpcEventType::ConnectionInvalid)
                ++invalid;
        });
        connection->resume();
    });
    listener->resume();
    auto client = connectClient(m_path);
    ASSERT_TRUE(client->send(cmd("hi")));
    EXPECT_TRUE(waitUntil([&] { return invalid.load() == 1; }));
    EXPECT_EQ(nextNotify(*client), "<closed>");
}

TEST_F(IpcServerTest, NoThreadOrDescriptorLeaks)
{
    TestServer server(m_path, [](IpcConnection& connection, const IpcEvent& event) {
        if (event.type != IpcEventType::Message)
            return;
        connection.send(notify("ok"));
        if (ipcString(event.message, "cmd") == "cancel")
            connection.cancel();
    });
    ASSERT_TRUE(server.ok());
    const int threadsBefore = countEntries("/proc/self/task");
    const std::set<int> fdsBefore = openDescriptors();

    const int kRounds = 30;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::unique_ptr<IpcClient>> clients;
        for (int i = 0; i < 3; ++i)
            clients.push_back(connectClient(m_path));
        ASSERT_TRUE(clients[0]->send(cmd("stay")));
        ASSERT_TRUE(clients[1]->send(cmd("cancel")));
        // Refused before admission: never handed over.
        ASSERT_TRUE(clients[2]->sendRaw(be32(0)));
        EXPECT_EQ(nextNotify(*clients[0]), "ok");
        EXPECT_TRUE(closesAfterAtMost(*clients[1], "ok"));
        EXPECT_EQ(nextNotify(*clients[2]), "<closed>");
        if (round == 0) {
            // Every descriptor the layer makes is close-on-exec.
            for (int fd : openDescriptors()) {
                if (!fdsBefore.count(fd)) {
                    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
                }
            }
        }
    }
    ASSERT_EQ(server.connectionCount(), size_t(2 * kRounds));
    for (int n = 0; n < 2 * kRounds; ++n)
        EXPECT_TRUE(server.waitForInvalid(n));
    // Handlers hold their connections; after the closed event nothing does.
    EXPECT_TRUE(waitUntil([&] {
        for (int n = 0; n < 2 * kRounds; ++n)
            if (!server.record(n).connection.expired())
                return false;
        return true;
    }));
    EXPECT_TRUE(waitUntil([&] { return countEntries("/proc/self/task") == threadsBefore; }))
        << countEntries("/proc/self/task") << " threads, " << threadsBefore << " before";
    EXPECT_TRUE(waitUntil([&] { return openDescriptors() == fdsBefore; }));
}

TEST_F(IpcServerTest, StaleSocketIsReplaced)
{
    ASSERT_EQ(mkdir(m_dir.file("var").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(m_dir.file("var/run").c_str(), 0755), 0);
    // A socket file whose listener is gone.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, m_path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    close(fd);

    TestServer server(m_path);
    ASSERT_TRUE(server.ok());
    auto client = connectClient(m_path);
    ASSERT_TRUE(client->send(cmd("fresh")));
    EXPECT_EQ(nextNotify(*client), "fresh");
}

TEST_F(IpcServerTest, PathThatIsNotASocketIsLeftAlone)
{
    std::string path = m_dir.file("plain");
    ASSERT_TRUE(writeWholeFile(path, "keep"));
    std::string error;
    EXPECT_FALSE(IpcListener::create(path, admitAll, error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(readWholeFile(path), "keep");
}

TEST_F(IpcServerTest, SecondListenerIsRefusedAndTheFirstKeepsServing)
{
    auto server = std::unique_ptr<TestServer>(new TestServer(m_path));
    ASSERT_TRUE(server->ok());
    std::string error;
    EXPECT_FALSE(IpcListener::create(m_path, admitAll, error));
    EXPECT_NE(error.find("another listener"), std::string::npos) << error;

    auto client = connectClient(m_path);
    ASSERT_TRUE(client->send(cmd("first")));
    EXPECT_EQ(nextNotify(*client), "first");

    // Once it is gone, its socket file goes with it and the path is free.
    server.reset();
    struct stat st;
    EXPECT_NE(lstat(m_path.c_str(), &st), 0);
    TestServer next(m_path);
    EXPECT_TRUE(next.ok());
}

TEST_F(IpcServerTest, ListenerDoesNotRemoveItsSuccessorsSocket)
{
    std::string error;
    auto old = IpcListener::create(m_path, admitAll, error);
    ASSERT_TRUE(old) << error;
    // Someone replaced the file (a successor after a stale-file check).
    ASSERT_EQ(unlink(m_path.c_str()), 0);
    TestServer successor(m_path);
    ASSERT_TRUE(successor.ok());
    old.reset();
    auto client = connectClient(m_path);
    ASSERT_TRUE(client->send(cmd("alive")));
    EXPECT_EQ(nextNotify(*client), "alive");
}

TEST_F(IpcServerTest, PeerPidComesFromTheKernel)
{
    TestServer server(m_path);
    ASSERT_TRUE(server.ok());
    pid_t child = forkClient(m_path, cmd("from child"));
    ASSERT_GE(child, 0);
    bool got = server.waitForEvents(0, 1);
    if (auto connection = server.record(0).connection.lock())
        connection->cancel();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(got);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    TestServer::Record r = server.record(0);
    EXPECT_EQ(r.pid, child);
    EXPECT_EQ(ipcString(r.events[0].message, "cmd"), "from child");
}

// The user a request comes from is the one the kernel names: the profile a
// CONNECT names is read with these rights.
TEST_F(IpcServerTest, PeerUserAndGroupsComeFromTheKernel)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "taking another user's identity needs root";
    ASSERT_EQ(chmod(m_dir.path().c_str(), 0755), 0);
    TestServer server(m_path);
    ASSERT_TRUE(server.ok());
    const ChildIdentity nobody{{4242, 4243}, 65533, 65534};
    pid_t child = forkClient(m_path, cmd("from nobody"), &nobody);
    ASSERT_GE(child, 0);
    bool got = server.waitForEvents(0, 1);
    if (auto connection = server.record(0).connection.lock())
        connection->cancel();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(got) << "child status " << status;
    TestServer::Record r = server.record(0);
    EXPECT_EQ(r.uid, 65534);
    EXPECT_EQ(r.gid, 65533u);
    EXPECT_EQ(r.groups, (std::vector<gid_t>{4242, 4243}));

    // And this test's own.
    auto client = connectClient(m_path);
    ASSERT_TRUE(client->send(cmd("from root")));
    ASSERT_EQ(nextNotify(*client), "from root");
    std::vector<gid_t> own(size_t(getgroups(0, nullptr)));
    ASSERT_EQ(getgroups(int(own.size()), own.data()), int(own.size()));
    r = server.record(1);
    EXPECT_EQ(r.uid, int(geteuid()));
    EXPECT_EQ(r.gid, getegid());
    EXPECT_EQ(r.groups, own);
}

// ------------------------------------------------------------ admission

namespace {

// The signature check of these tests: a process passes when its pid is in
// the set.
class PidSet {
public:
    void add(int pid)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pids.insert(pid);
    }
    IpcProcessCheck check()
    {
        return [this](int pid) {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_pids.count(pid) > 0;
        };
    }

private:
    std::mutex m_mutex;
    std::set<int> m_pids;
};

// Closes every descriptor from 3 on but a and b (a < b); only system
// calls, for a forked child of this multithreaded test.
void closeAllBut(int a, int b, int maxFd)
{
    closeDescriptors(3, a - 1, maxFd);
    closeDescriptors(a + 1, b - 1, maxFd);
    closeDescriptors(b + 1, INT_MAX, maxFd);
}

// In a forked child: the next step the test tells it through steps, or its
// end once the test has closed its end.
char nextStep(int steps)
{
    char step;
    if (read(steps, &step, 1) != 1)
        _exit(0);
    return step;
}

// In a forked child: stays until the test kills it.
[[noreturn]] void stayUntilKilled()
{
    for (;;)
        pause();
}

// A child of the test's, told through a pipe when to take its next step;
// killed by its pid at the end.
class PipedChild {
public:
    PipedChild() = default;
    PipedChild(const PipedChild&) = delete;
    PipedChild& operator=(const PipedChild&) = delete;
    ~PipedChild()
    {
        if (m_go >= 0)
            close(m_go);
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    pid_t pid() const { return m_pid; }

protected:
    bool tell(char step) { return write(m_go, &step, 1) == 1; }
    // Forks. Of the test's descriptors the child keeps only fd and the end
    // it reads its steps from, which it gets back (from there on: system
    // calls only); the test gets -1. Had the daemon's end of an accepted
    // connection come along too, the daemon closing it would never reach
    // the client.
    int forkKeeping(int fd)
    {
        int go[2];
        if (pipe(go) != 0)
            return -1;
        const int maxFd = int(sysconf(_SC_OPEN_MAX));
        m_pid = fork();
        if (m_pid == 0) {
            closeAllBut(std::min(fd, go[0]), std::max(fd, go[0]), maxFd);
            return go[0];
        }
        close(go[0]);
        m_go = go[1];
        return -1;
    }

    pid_t m_pid = -1;
    int m_go = -1;
};

// A connected pair of close-on-exec Unix sockets, closed at the end of the
// scope: the daemon's end and the client's.
struct SocketPair {
    int daemon = -1;
    int client = -1;
    SocketPair()
    {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0) {
            daemon = ends[0];
            client = ends[1];
        }
    }
    ~SocketPair()
    {
        for (int fd : {daemon, client})
            if (fd >= 0)
                close(fd);
    }
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;
};

// What this test process runs, as an admission records it.
ExecutableId ownExecutable()
{
    ExecutableId executable;
    std::unique_ptr<PeerProcess> self = PeerProcess::open(getpid());
    EXPECT_TRUE(self && self->executable(executable));
    return executable;
}

// A child that shares the test's connected socket fd. At the first go() it
// writes frame on fd (when not empty); at the second it execs /bin/sh, which
// writes the file execFramePath, or without one it closes its copy of fd and
// stays. It ends when killed. Everything it needs is made before the fork.
class SharingChild : public PipedChild {
public:
    SharingChild(int fd, const std::string& frame, const std::string& execFramePath = std::string())
    {
        // The test's descriptors are close-on-exec: the shell gets a copy as 9.
        const char* script = "cat \"$0\" >&9; exec sleep 30";
        const int steps = forkKeeping(fd);
        if (steps < 0)
            return;
        nextStep(steps);
        if (!frame.empty() && write(fd, frame.data(), frame.size()) != ssize_t(frame.size()))
            _exit(1);
        nextStep(steps);
        if (fd == 9)
            fcntl(fd, F_SETFD, 0);
        if (execFramePath.empty()) {
            close(fd);
            stayUntilKilled();
        }
        if (dup2(fd, 9) == 9)
            execl("/bin/sh", "sh", "-c", script, execFramePath.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    void go() { ASSERT_TRUE(tell('g')); }
};

// Whether process pid has a descriptor of the socket fd names.
bool holdsSocket(pid_t pid, int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    const std::string wanted = "socket:[" + std::to_string(st.st_ino) + "]";
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return false;
    bool holds = false;
    while (dirent* entry = readdir(dir)) {
        char target[64];
        ssize_t n = readlinkat(dirfd(dir), entry->d_name, target, sizeof target);
        holds = holds || (n > 0 && wanted == std::string(target, size_t(n)));
    }
    closedir(dir);
    return holds;
}

// A server that admits this test process and whoever else is added.
class IpcAdmissionTest : public IpcServerTest {
protected:
    void SetUp() override
    {
        m_signed.add(getpid());
        m_server.reset(new TestServer(m_path, TestServer::echo, m_signed.check()));
        ASSERT_TRUE(m_server->ok());
    }
    void TearDown() override { m_server.reset(); }

    PidSet m_signed;
    std::unique_ptr<TestServer> m_server;
};

// The verdict of an admission on process pid: refused with that end of the
// reason, or (null) admitted.
void expectVerdict(bool admitted, const PeerAdmission& admission, int pid, const char* refusal)
{
    if (refusal) {
        EXPECT_FALSE(admitted);
        EXPECT_EQ("pid " + std::to_string(pid) + refusal, admission.reason());
    } else {
        EXPECT_TRUE(admitted) << admission.reason();
    }
}

} // namespace

TEST_F(IpcAdmissionTest, AProcessOutsideTheSetThatHoldsTheClientEndAtAdmissionIsRefused)
{
    TestServer& server = *m_server;
    auto client = connectClient(m_path);
    SharingChild holder(client->fd(), "");
    ASSERT_GT(holder.pid(), 0);
    ASSERT_TRUE(client->send(cmd("from the signed one")));
    EXPECT_EQ(nextNotify(*client), "<closed>");
    EXPECT_EQ(server.connectionCount(), 0u);

    // Without the other holder the same process is served.
    auto alone = connectClient(m_path);
    ASSERT_TRUE(alone->send(cmd("alone")));
    EXPECT_EQ(nextNotify(*alone), "alone");
}

TEST_F(IpcAdmissionTest, ANewWriterOutsideTheSetClosesTheConnectionUnserved)
{
    TestServer& server = *m_server;
    auto client = connectClient(m_path);
    ASSERT_TRUE(client->send(cmd("first")));
    ASSERT_EQ(nextNotify(*client), "first");

    // It gets the descriptor after admission: checked when it writes.
    SharingChild writer(client->fd(), ipcEncodeFrame(cmd("from the child")));
    ASSERT_GT(writer.pid(), 0);
    writer.go();
    EXPECT_EQ(nextNotify(*client), "<closed>");
    ASSERT_TRUE(server.waitForInvalid(0));
    TestServer::Record r = server.record(0);
    ASSERT_EQ(r.events.size(), 2u);
    EXPECT_EQ(ipcString(r.events[0].message, "cmd"), "first");
}

TEST_F(IpcAdmissionTest, AnAdmittedProcessThatExecsAnotherProgramIsNoLongerServed)
{
    TestServer& server = *m_server;
    std::string frameFile = m_dir.file("third");
    ASSERT_TRUE(writeWholeFile(frameFile, ipcEncodeFrame(cmd("third, after exec"))));
    auto client = connectClient(m_path);
    SharingChild child(client->fd(), ipcEncodeFrame(cmd("second")), frameFile);
    ASSERT_GT(child.pid(), 0);
    m_signed.add(child.pid());

    // Both holders pass; the child is served while it runs what it ran then.
    ASSERT_TRUE(client->send(cmd("first")));
    ASSERT_EQ(nextNotify(*client), "first");
    child.go();
    ASSERT_EQ(nextNotify(*client), "second");
    // Then it execs a shell, which writes the third frame.
    child.go();
    EXPECT_EQ(nextNotify(*client), "<closed>");
    ASSERT_TRUE(server.waitForInvalid(0));
    TestServer::Record r = server.record(0);
    ASSERT_EQ(r.events.size(), 3u);
    EXPECT_EQ(ipcString(r.events[1].message, "cmd"), "second");
    EXPECT_EQ(r.events[2].type, IpcEventType::ConnectionInvalid);
}

TEST_F(IpcAdmissionTest, AClientInAnotherNetworkNamespaceIsAdmitted)
{
    // The server end of its connection lives in the client's namespace.
    std::string frame = ipcEncodeFrame(cmd("from elsewhere"));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, m_path.c_str(), sizeof address.sun_path - 1);
    int result[2], go[2];
    ASSERT_EQ(pipe(result), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char status = 'u';
        close(go[1]);
        if (read(go[0], &status, 1) == 1 && unshare(CLONE_NEWNET) == 0) {
            status = 'f';
            char answer[256];
            int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                write(fd, frame.data(), frame.size()) == ssize_t(frame.size()) && read(fd, answer, sizeof answer) > 0)
                status = 'y';
        }
        ssize_t written = write(result[1], &status, 1);
        _exit(written == 1 ? 0 : 1);
    }
    close(result[1]);
    close(go[0]);
    m_signed.add(child);
    char status = 'u';
    EXPECT_EQ(write(go[1], &status, 1), 1);
    close(go[1]);
    bool got = waitUntil([&] {
        pollfd readable{result[0], POLLIN, 0};
        return poll(&readable, 1, 10) == 1 && read(result[0], &status, 1) == 1;
    });
    close(result[0]);
    if (!got)
        kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(got);
    if (status == 'u')
        GTEST_SKIP() << "no network namespaces here";
    EXPECT_EQ(status, 'y');
}

// The executable is named by the file it runs, as stat names that file; two
// programs are told apart.
TEST(PeerProcessTest, TheExecutableIsTheFileTheProcessRuns)
{
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        execl("/bin/sleep", "sleep", "30", (char*)nullptr);
        _exit(127);
    }
    char self[PATH_MAX] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    std::unique_ptr<PeerProcess> sleeper = PeerProcess::open(child);
    ASSERT_TRUE(sleeper);
    // The exec may still be under way: ask until the child runs sleep.
    struct stat sleepFile;
    ASSERT_EQ(0, stat("/bin/sleep", &sleepFile));
    ExecutableId id;
    EXPECT_TRUE(waitUntil([&] { return sleeper->executable(id) && id.ino == sleepFile.st_ino; }));
    struct {
        const char* name;
        std::unique_ptr<PeerProcess> process;
        std::string path;
    } cases[] = {{"this test", PeerProcess::open(getpid()), self}, {"a child", std::move(sleeper), "/bin/sleep"}};
    std::vector<ExecutableId> ids;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.process);
        struct stat file;
        ASSERT_EQ(0, stat(c.path.c_str(), &file));
        ExecutableId id;
        ASSERT_TRUE(c.process->executable(id));
        EXPECT_EQ(id.dev, file.st_dev);
        EXPECT_EQ(id.ino, file.st_ino);
        ids.push_back(id);
    }
    EXPECT_NE(ids[0], ids[1]);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

namespace {

// One byte with room for one descriptor beside it.
struct DescriptorMessage {
    char byte = 'd';
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    DescriptorMessage()
    {
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
    }
    DescriptorMessage(const DescriptorMessage&) = delete;
    DescriptorMessage& operator=(const DescriptorMessage&) = delete;
};

// A process in a pid namespace of its own (or, with ownNamespace, in this
// test's), forked by a child that made the namespace. It keeps only its end
// of a channel to the test, runs body with it and waits to be killed; the
// child keeps only that end too. body: system calls only, as after any fork
// of this multithreaded test.
class NamespacedChild {
public:
    NamespacedChild(bool ownNamespace, const std::function<void(int channel)>& body)
    {
        int channel[2], report[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0 || pipe2(report, O_CLOEXEC) != 0)
            return;
        // Without root, a user namespace lends the right to make one.
        const std::string idMap = "0 " + std::to_string(geteuid()) + " 1";
        const std::string groupMap = "0 " + std::to_string(getegid()) + " 1";
        const int maxFd = int(sysconf(_SC_OPEN_MAX));
        m_middle = fork();
        if (m_middle == 0) {
            closeAllBut(std::min(channel[1], report[1]), std::max(channel[1], report[1]), maxFd);
            auto writeFile = [](const char* file, const std::string& text) {
                int fd = open(file, O_WRONLY | O_CLOEXEC);
                bool ok = fd >= 0 && write(fd, text.data(), text.size()) == ssize_t(text.size());
                if (fd >= 0)
                    close(fd);
                return ok;
            };
            pid_t made = 0;
            if (!ownNamespace && unshare(CLONE_NEWPID) != 0) {
                if (errno != EPERM || unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0 ||
                    !writeFile("/proc/self/setgroups", "deny") || !writeFile("/proc/self/uid_map", idMap) ||
                    !writeFile("/proc/self/gid_map", groupMap))
                    made = -errno;
            }
            if (made == 0) {
                made = fork();
                if (made == 0) {
                    close(report[1]);
                    body(channel[1]);
                    stayUntilKilled();
                }
                if (made < 0)
                    made = -errno;
            }
            ssize_t written = write(report[1], &made, sizeof made);
            if (made > 0)
                waitpid(made, nullptr, 0);
            _exit(written == ssize_t(sizeof made) ? 0 : 1);
        }
        close(channel[1]);
        close(report[1]);
        m_channel = channel[0];
        pid_t made = 0;
        if (m_middle > 0 && read(report[0], &made, sizeof made) == ssize_t(sizeof made)) {
            if (made > 0)
                m_pid = made;
            else
                m_error = -made;
        }
        close(report[0]);
    }
    ~NamespacedChild()
    {
        // The first process of a pid namespace takes the others with it.
        if (m_pid > 0)
            kill(m_pid, SIGKILL);
        if (m_middle > 0)
            waitpid(m_middle, nullptr, 0);
        if (m_channel >= 0)
            close(m_channel);
    }
    NamespacedChild(const NamespacedChild&) = delete;
    NamespacedChild& operator=(const NamespacedChild&) = delete;

    // As this test sees it; -1 when it was not made (error() says why).
    pid_t pid() const { return m_pid; }
    int error() const { return m_error; }
    // This test's end of the channel.
    int channel() const { return m_channel; }

    // Waits for the byte body sends once it is ready.
    bool ready() const
    {
        char byte;
        return waitUntil([&] {
            pollfd readable{m_channel, POLLIN, 0};
            return poll(&readable, 1, 10) == 1 && read(m_channel, &byte, 1) == 1;
        });
    }
    // Hands fd to body, which takes it with receiveDescriptor.
    bool give(int fd) const
    {
        DescriptorMessage one;
        cmsghdr* rights = CMSG_FIRSTHDR(&one.message);
        rights->cmsg_level = SOL_SOCKET;
        rights->cmsg_type = SCM_RIGHTS;
        rights->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(rights), &fd, sizeof fd);
        return sendmsg(m_channel, &one.message, MSG_NOSIGNAL) == 1;
    }

private:
    pid_t m_middle = -1;
    pid_t m_pid = -1;
    int m_error = 0;
    int m_channel = -1;
};

// In a body: the descriptor the test gives, close-on-exec; -1 on failure.
int receiveDescriptor(int channel)
{
    DescriptorMessage one;
    if (recvmsg(channel, &one.message, MSG_CMSG_CLOEXEC) != 1)
        return -1;
    cmsghdr* rights = CMSG_FIRSTHDR(&one.message);
    int fd = -1;
    if (rights && rights->cmsg_type == SCM_RIGHTS && rights->cmsg_len == CMSG_LEN(sizeof(int)))
        memcpy(&fd, CMSG_DATA(rights), sizeof fd);
    return fd;
}

// In a body: tells the test it is ready.
void tellReady(int channel)
{
    char byte = 'r';
    if (write(channel, &byte, 1) != 1)
        _exit(1);
}

} // namespace

// Only a process of this test's own pid namespace is in it: not one in a
// namespace of its own, not one that has ended.
TEST(PeerProcessTest, OnlyAProcessOfThisPidNamespaceIsInIt)
{
    NamespacedChild here(true, tellReady);
    NamespacedChild elsewhere(false, tellReady);
    if (elsewhere.pid() < 0)
        GTEST_SKIP() << "no pid namespace can be made here: " << strerror(elsewhere.error());
    ASSERT_GT(here.pid(), 0) << strerror(here.error());
    ASSERT_TRUE(here.ready());
    ASSERT_TRUE(elsewhere.ready());
    pid_t ended = fork();
    ASSERT_GE(ended, 0);
    if (ended == 0)
        _exit(0);
    std::unique_ptr<PeerProcess> endedProcess = PeerProcess::open(ended);
    waitpid(ended, nullptr, 0);
    struct {
        const char* name;
        std::unique_ptr<PeerProcess> process;
        bool inOwn;
    } cases[] = {
        {"this test", PeerProcess::open(getpid()), true},
        {"a child in this namespace", PeerProcess::open(here.pid()), true},
        {"a child in a namespace of its own", PeerProcess::open(elsewhere.pid()), false},
        {"a child that has ended", std::move(endedProcess), false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.process);
        EXPECT_EQ(c.inOwn, c.process->inOwnPidNamespace());
    }
}

// The process that connects: it is judged by what it ran when it was
// accepted, and it must still hold the connection, through descriptors an
// exec closes, once it is admitted.
TEST_F(IpcAdmissionTest, AProcessIsJudgedByWhatItRanWhenItConnected)
{
    struct Case {
        const char* name;
        int socketFlags;
        bool exec;
        bool execBeforeAccept;
        const char* refusal;  // part of the reason, null when admitted
    };
    std::vector<Case> cases = {
        {"close-on-exec, no exec", SOCK_CLOEXEC, false, false, nullptr},
        {"no exec, but a descriptor an exec would keep", 0, false, false, "stays open across an exec"},
        {"exec after the accept", SOCK_CLOEXEC, true, false, "another executable than when it connected"},
        {"exec before the accept, the connection kept across it", 0, true, true, "stays open across an exec"},
        {"exec before the accept, the connection closed by it", SOCK_CLOEXEC, true, true, "no longer holds"},
    };
    const std::string sleepProgram = "/bin/sleep";
    char resolved[PATH_MAX];
    ASSERT_NE(nullptr, realpath(sleepProgram.c_str(), resolved));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = m_dir.file("judged.sock");
        unlink(path.c_str());
        int listening = unixSocketAt(path);
        ASSERT_GE(listening, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        int go[2];
        ASSERT_EQ(0, pipe2(go, O_CLOEXEC));
        const int maxFd = int(sysconf(_SC_OPEN_MAX));
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int fd = socket(AF_UNIX, SOCK_STREAM | c.socketFlags, 0);
            if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
                _exit(1);
            closeAllBut(std::min(fd, go[0]), std::max(fd, go[0]), maxFd);
            char byte;
            if (read(go[0], &byte, 1) != 1)
                _exit(0);
            if (c.exec)
                execl(sleepProgram.c_str(), "sleep", "30", static_cast<char*>(nullptr));
            pause();
            _exit(0);
        }
        close(go[0]);
        m_signed.add(child);
        auto runsSleep = [&] {
            char target[PATH_MAX];
            ssize_t n = readlink(("/proc/" + std::to_string(child) + "/exe").c_str(), target, sizeof target - 1);
            return n > 0 && std::string(target, size_t(n)) == resolved;
        };
        if (c.execBeforeAccept) {
            ASSERT_EQ(1, write(go[1], "g", 1));
            ASSERT_TRUE(waitUntil(runsSleep));
        }
        int accepted = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(accepted, 0);
        std::unique_ptr<PeerProcess> connector = PeerProcess::open(child);
        ASSERT_TRUE(connector);
        ExecutableId atAccept;
        ASSERT_TRUE(connector->executable(atAccept));
        if (!c.execBeforeAccept) {
            ASSERT_EQ(1, write(go[1], "g", 1));
            if (c.exec) {
                ASSERT_TRUE(waitUntil(runsSleep));
            }
        }

        PeerAdmission admission(accepted, m_signed.check());
        bool admitted = admission.admitConnection(std::move(connector), &atAccept, {});
        if (c.refusal) {
            EXPECT_FALSE(admitted);
            EXPECT_NE(std::string::npos, admission.reason().find(c.refusal)) << admission.reason();
        } else {
            EXPECT_TRUE(admitted) << admission.reason();
        }
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        close(go[1]);
        close(accepted);
        close(listening);
    }
}

// A process that wrote and let go of the client end before it is checked
// may have written as another program (an exec closes a close-on-exec
// copy): a writer not admitted before is served only while it holds the
// client end, with the first frame and later alike.
TEST_F(IpcAdmissionTest, ANewWriterThatNoLongerHoldsTheClientEndIsRefused)
{
    struct Case {
        const char* name;
        bool firstFrame;      // it wrote the first frame; else after the admission
        bool letGo;           // it closed its copy before it is checked
        const char* refusal;  // part of the reason, null when admitted
    };
    const std::vector<Case> cases = {
        {"first frame, still holding", true, false, nullptr},
        {"first frame, let go", true, true, ", which wrote, no longer holds the connection"},
        {"after the admission, still holding", false, false, nullptr},
        {"after the admission, let go", false, true, ", which wrote, no longer holds the connection"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair ends;
        ASSERT_GE(ends.daemon, 0);
        std::unique_ptr<PeerProcess> connector = PeerProcess::open(getpid());
        ASSERT_TRUE(connector);
        ExecutableId atAccept;
        ASSERT_TRUE(connector->executable(atAccept));
        PeerAdmission admission(ends.daemon, m_signed.check());
        // Admitted alone, the writer comes later: it is new to the admission.
        if (!c.firstFrame) {
            ASSERT_TRUE(admission.admitConnection(std::move(connector), &atAccept, {})) << admission.reason();
        }

        SharingChild writer(ends.client, "");
        ASSERT_GT(writer.pid(), 0);
        m_signed.add(writer.pid());
        if (c.letGo) {
            writer.go();
            writer.go();
            ASSERT_TRUE(waitUntil([&] { return !holdsSocket(writer.pid(), ends.client); }));
        }
        std::unique_ptr<PeerProcess> sender = PeerProcess::open(writer.pid());
        ASSERT_TRUE(sender);
        bool admitted;
        if (c.firstFrame) {
            std::vector<std::unique_ptr<PeerProcess>> senders;
            senders.push_back(std::move(sender));
            admitted = admission.admitConnection(std::move(connector), &atAccept, std::move(senders));
        } else {
            admitted = admission.admitSender(std::move(sender));
        }
        expectVerdict(admitted, admission, writer.pid(), c.refusal);
    }
}

// Whatever a process of another pid namespace does on a connection (there
// it may name any process of its namespace as the writer of what it
// writes), it is refused, though it passes the signature check; the same
// process in this namespace is admitted.
TEST_F(IpcAdmissionTest, AProcessInAnotherPidNamespaceIsRefusedWhateverItDoes)
{
    enum class Role { Connects, WritesTheFirstFrame, WritesLater, HoldsOnly };
    struct Case {
        const char* name;
        Role role;
    };
    const std::vector<Case> cases = {
        {"it connects", Role::Connects},
        {"it writes the first frame", Role::WritesTheFirstFrame},
        {"it writes after the admission", Role::WritesLater},
        {"it only holds the client end", Role::HoldsOnly},
    };
    const std::string path = m_dir.file("namespaces.sock");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const ExecutableId selfExecutable = ownExecutable();
    for (const Case& c : cases) {
        for (bool own : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (own ? ", in this pid namespace" : ", in another pid namespace"));
            SocketPair ends;
            ASSERT_GE(ends.daemon, 0);
            int listening = -1, accepted = -1;
            std::shared_ptr<void> closeAll(nullptr, [&](void*) {
                for (int fd : {listening, accepted})
                    if (fd >= 0)
                        close(fd);
            });
            if (c.role == Role::Connects) {
                listening = unixSocketAt(path);
                ASSERT_GE(listening, 0);
            }
            NamespacedChild child(own, [&](int channel) {
                if (c.role == Role::Connects) {
                    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
                        _exit(1);
                } else if (receiveDescriptor(channel) < 0) {
                    _exit(1);
                }
                tellReady(channel);
            });
            if (!own && child.pid() < 0)
                GTEST_SKIP() << "no pid namespace can be made here: " << strerror(child.error());
            ASSERT_GT(child.pid(), 0) << strerror(child.error());
            m_signed.add(child.pid());

            std::unique_ptr<PeerAdmission> admission;
            bool admitted = false;
            if (c.role == Role::Connects) {
                ASSERT_TRUE(child.ready());
                accepted = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
                ASSERT_GE(accepted, 0);
                std::unique_ptr<PeerProcess> connector = PeerProcess::open(child.pid());
                ASSERT_TRUE(connector);
                ExecutableId atAccept;
                ASSERT_TRUE(connector->executable(atAccept));
                admission.reset(new PeerAdmission(accepted, m_signed.check()));
                admitted = admission->admitConnection(std::move(connector), &atAccept, {});
            } else {
                admission.reset(new PeerAdmission(ends.daemon, m_signed.check()));
                if (c.role == Role::WritesLater) {
                    ASSERT_TRUE(admission->admitConnection(PeerProcess::open(getpid()), &selfExecutable, {}))
                        << admission->reason();
                }
                ASSERT_TRUE(child.give(ends.client));
                ASSERT_TRUE(child.ready());
                std::vector<std::unique_ptr<PeerProcess>> senders;
                if (c.role == Role::WritesTheFirstFrame)
                    senders.push_back(PeerProcess::open(child.pid()));
                if (c.role == Role::WritesLater)
                    admitted = admission->admitSender(PeerProcess::open(child.pid()));
                else
                    admitted = admission->admitConnection(PeerProcess::open(getpid()), &selfExecutable,
                                                          std::move(senders));
            }
            expectVerdict(admitted, *admission, child.pid(), own ? nullptr : " is in another pid namespace");
        }
    }
}

namespace {

// A child holding the test's close-on-exec descriptor fd of a socket and no
// other descriptor of the test's. At act() it does what it is told.
class ActingHolder : public PipedChild {
public:
    enum Action : char {
        Exec = 'e',   // execs /bin/sleep, which closes the copy
        End = 'x',    // ends
        Close = 'c'   // closes the copy and stays
    };

    explicit ActingHolder(int fd)
    {
        const int steps = forkKeeping(fd);
        if (steps < 0)
            return;
        const char action = nextStep(steps);
        if (action == Exec)
            execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        if (action == Close)
            close(fd);
        if (action != End)
            stayUntilKilled();
        _exit(0);
    }
    bool act(Action action) { return tell(action); }
};

} // namespace

// A holder of the client end that fails its check while it lets go of the
// client end (a child of the client, whose exec closes its copy) is left
// out of the verdict once it no longer holds it; one that still holds it,
// and the writer whatever it does, are refused.
TEST_F(IpcAdmissionTest, AHolderThatFailsAndNoLongerHoldsTheClientEndIsLeftOut)
{
    struct Case {
        const char* name;
        bool writer;          // it wrote the first frame
        bool signedChild;     // what its check answers
        char duringCheck;     // what it does meanwhile: an Action, or 0
        const char* refusal;  // the end of the reason, null when admitted
    };
    const std::vector<Case> cases = {
        {"unsigned, it execs", false, false, ActingHolder::Exec, nullptr},
        {"unsigned, it ends", false, false, ActingHolder::End, nullptr},
        {"unsigned, it closes its copy", false, false, ActingHolder::Close, nullptr},
        {"unsigned, it goes on holding", false, false, 0, " is not a signed client"},
        {"signed, it execs", false, true, ActingHolder::Exec, nullptr},
        {"the writer, signed, it execs", true, true, ActingHolder::Exec,
         " changed its executable while it was checked"},
        {"the writer, unsigned, it closes its copy", true, false, ActingHolder::Close, " is not a signed client"},
    };
    const ExecutableId selfExecutable = ownExecutable();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair ends;
        ASSERT_GE(ends.daemon, 0);
        ActingHolder holder(ends.client);
        ASSERT_GT(holder.pid(), 0);
        // Its check is where it acts: listed as a holder, gone by the verdict.
        bool checked = false;
        IpcProcessCheck check = [&](int pid) {
            if (pid == getpid())
                return true;
            if (pid != holder.pid())
                return false;
            checked = true;
            if (c.duringCheck) {
                EXPECT_TRUE(holder.act(ActingHolder::Action(c.duringCheck)));
                EXPECT_TRUE(waitUntil([&] { return !holdsSocket(holder.pid(), ends.client); }));
            }
            return c.signedChild;
        };
        PeerAdmission admission(ends.daemon, check);
        std::vector<std::unique_ptr<PeerProcess>> senders;
        if (c.writer)
            senders.push_back(PeerProcess::open(holder.pid()));
        bool admitted = admission.admitConnection(PeerProcess::open(getpid()), &selfExecutable, std::move(senders));
        EXPECT_TRUE(checked);
        expectVerdict(admitted, admission, holder.pid(), c.refusal);
    }
}

// A writer admitted before is served while it runs what it ran then, and
// once it has ended (it was checked while it ran its file); one that runs
// on while its executable cannot be read (its main thread has ended) is not.
TEST_F(IpcAdmissionTest, AKnownWriterIsServedWhileItIsTheProcessAdmittedOrAfterItEnded)
{
    enum class Then { RunsOn, Ends, EndsItsMainThread };
    struct Case {
        const char* name;
        Then then;
        const char* refusal;  // the end of the reason, null when served
    };
    const std::vector<Case> cases = {
        {"it runs as admitted", Then::RunsOn, nullptr},
        {"it has ended", Then::Ends, nullptr},
        {"its main thread has ended, another runs on", Then::EndsItsMainThread,
         " runs, but its executable cannot be read"},
    };
    const ExecutableId selfExecutable = ownExecutable();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair ends;
        ASSERT_GE(ends.daemon, 0);
        ThreadHolder writer(ends.client, "main-ends");
        ASSERT_TRUE(writer.started());
        m_signed.add(writer.pid());
        PeerAdmission admission(ends.daemon, m_signed.check());
        std::vector<std::unique_ptr<PeerProcess>> senders;
        senders.push_back(PeerProcess::open(writer.pid()));
        ASSERT_TRUE(admission.admitConnection(PeerProcess::open(getpid()), &selfExecutable, std::move(senders)))
            << admission.reason();
        // What the kernel hands over with its next bytes.
        std::unique_ptr<PeerProcess> sender = PeerProcess::open(writer.pid());
        ASSERT_TRUE(sender);
        if (c.then == Then::Ends) {
            kill(writer.pid(), SIGKILL);
            ASSERT_TRUE(sender->waitForEnd(30000));
        } else if (c.then == Then::EndsItsMainThread) {
            ASSERT_TRUE(writer.act());
            ASSERT_TRUE(waitUntil([&] { return mainThreadState(writer.pid()) == 'Z'; }));
        }
        bool served = admission.admitSender(std::move(sender));
        expectVerdict(served, admission, writer.pid(), c.refusal);
    }
}

TEST_F(IpcServerTest, ABlockedCheckHoldsUpNoOtherPeerAndIsRefusedAtItsDeadline)
{
    // The second check blocks until the end of the test; the others pass.
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    std::atomic<int> calls(0);
    std::atomic<bool> returned(false);
    IpcProcessCheck check = [&](int) {
        if (++calls != 2)
            return true;
        std::unique_lock<std::mutex> lock(mutex);
        opened.wait(lock, [&] { return open; });
        returned = true;
        return true;
    };
    IpcLimits limits;
    limits.checkDeadlineMs = 1000;
    auto openGate = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        opened.notify_all();
    };
    TestServer server(m_path, TestServer::echo, check, limits);
    // Whatever happens, the check ends before the server goes.
    std::shared_ptr<void> openAtEnd(nullptr, [&](void*) { openGate(); });
    ASSERT_TRUE(server.ok());

    auto admitted = connectClient(m_path);
    ASSERT_TRUE(admitted->send(cmd("first")));
    ASSERT_EQ(nextNotify(*admitted), "first");
    auto blocked = connectClient(m_path);
    ASSERT_TRUE(blocked->send(cmd("blocked")));
    ASSERT_TRUE(waitUntil([&] { return calls.load() >= 2; }));

    // While that check hangs: an admitted client is answered, a new one is
    // admitted, and the hung one is refused once its time is up.
    ASSERT_TRUE(admitted->send(cmd("again")));
    EXPECT_EQ(nextNotify(*admitted), "again");
    auto next = connectClient(m_path);
    ASSERT_TRUE(next->send(cmd("next")));
    EXPECT_EQ(nextNotify(*next), "next");
    EXPECT_EQ(nextNotify(*blocked), "<closed>");
    EXPECT_EQ(server.connectionCount(), 2u);

    openGate();
    // Its late verdict changes nothing.
    EXPECT_TRUE(waitUntil([&] { return returned.load(); }));
    auto last = connectClient(m_path);
    ASSERT_TRUE(last->send(cmd("last")));
    EXPECT_EQ(nextNotify(*last), "last");
    EXPECT_EQ(server.connectionCount(), 3u);
}

TEST_F(IpcServerTest, IdlePeersTakeNoThreadsAndDoNotHoldUpTheNextClient)
{
    TestServer server(m_path);
    ASSERT_TRUE(server.ok());
    const int threadsBefore = countEntries("/proc/self/task");
    std::vector<std::unique_ptr<IpcClient>> idle;
    for (int i = 0; i < 30; ++i)
        idle.push_back(connectClient(m_path));
    // Half a frame is as idle as nothing.
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(idle[size_t(i)]->sendRaw(be32(100) + "abc"));
    auto client = connectClient(m_path);
    ASSERT_TRUE(client->send(cmd("served")));
    EXPECT_EQ(nextNotify(*client), "served");
    // The served client's reader and writer, nothing for the others (the
    // worker that checked it ends once it has answered).
    EXPECT_TRUE(waitUntil([&] { return countEntries("/proc/self/task") <= threadsBefore + 2; }))
        << countEntries("/proc/self/task") << " threads, " << threadsBefore << " before";
    EXPECT_EQ(server.connectionCount(), 1u);
}

// A first message written in many pieces, each read before the next is
// written, holds one descriptor per process that wrote, not one per piece.
TEST_F(IpcServerTest, AFirstFrameInManyPiecesHoldsNoDescriptorPerPiece)
{
    TestServer server(m_path);
    ASSERT_TRUE(server.ok());
    auto client = connectClient(m_path);
    const std::string frame = ipcEncodeFrame(cmd(std::string(400, 'p')));
    const size_t fdsBefore = openDescriptors().size();
    for (size_t i = 0; i + 1 < frame.size(); ++i) {
        ASSERT_TRUE(client->sendRaw(frame.substr(i, 1)));
        // Read by the listener: nothing of it waits in the socket.
        ASSERT_TRUE(waitUntil([&] {
            int unread = -1;
            return ioctl(client->fd(), SIOCOUTQ, &unread) == 0 && unread == 0;
        }));
    }
    EXPECT_LT(openDescriptors().size(), fdsBefore + 50);
    ASSERT_TRUE(client->sendRaw(frame.substr(frame.size() - 1)));
    EXPECT_EQ(nextNotify(*client), std::string(400, 'p'));
}

// Each process that writes a first message is held until the check: eight
// besides the one that connected are, a ninth closes the connection unserved
// at once, and the listener goes on serving others.
TEST_F(IpcServerTest, AFirstFrameWrittenByMoreThanEightOtherProcessesIsRefused)
{
    TestServer server(m_path);
    ASSERT_TRUE(server.ok());
    const std::string text(40, 'w');
    const std::string frame = ipcEncodeFrame(cmd(text));
    const size_t head = frame.find(text);
    ASSERT_NE(std::string::npos, head);
    struct Case {
        const char* name;
        size_t others;  // writers besides the one that connected
        bool served;
    };
    const std::vector<Case> cases = {
        {"the connector alone", 0, true},
        {"eight others", 8, true},
        {"nine others", 9, false},
    };
    size_t served = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = connectClient(m_path);
        // The connector writes the head and the tail of the text, each of the
        // others one byte between: whatever their order, the bytes make the
        // frame, complete only with the last of them.
        ASSERT_TRUE(client->sendRaw(frame.substr(0, head)));
        std::vector<std::unique_ptr<SharingChild>> others;
        for (size_t i = 0; i < c.others; ++i) {
            others.emplace_back(new SharingChild(client->fd(), "w"));
            ASSERT_GT(others.back()->pid(), 0);
            others.back()->go();
        }
        // Refused, the connection may be closed before the tail goes out.
        bool tailSent = client->sendRaw(frame.substr(head + c.others));
        if (c.served) {
            ASSERT_TRUE(tailSent);
            EXPECT_EQ(text, nextNotify(*client));
            ++served;
        } else {
            EXPECT_EQ("<closed>", nextNotify(*client));
        }
        EXPECT_EQ(served, server.connectionCount());

        auto next = connectClient(m_path);
        ASSERT_TRUE(next->send(cmd("next")));
        EXPECT_EQ("next", nextNotify(*next));
        ++served;
    }
}

TEST_F(IpcServerTest, APeerWithoutACompleteFirstFrameIsClosedAtTheDeadline)
{
    IpcLimits limits;
    limits.firstFrameDeadlineMs = 200;
    TestServer server(m_path, TestServer::echo, admitAll, limits);
    ASSERT_TRUE(server.ok());
    struct Case {
        const char* name;
        std::string bytes;
    };
    std::vector<Case> cases = {
        {"nothing sent", ""},
        {"half a frame", be32(1000) + "half"},
        {"a length prefix cut short", be32(1000).substr(0, 2)},
    };
    std::vector<std::unique_ptr<IpcClient>> clients;
    for (const Case& c : cases) {
        clients.push_back(connectClient(m_path));
        ASSERT_TRUE(c.bytes.empty() || clients.back()->sendRaw(c.bytes));
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(nextNotify(*clients[i], 30000), "<closed>");
    }
    EXPECT_EQ(server.connectionCount(), 0u);
}

TEST_F(IpcServerTest, ConnectionsOverTheCapsAreRefusedUntilOneCloses)
{
    struct Case {
        const char* name;
        size_t total;
        size_t perUid;
        size_t admitted;  // the cap that applies here: all are this test's uid
    };
    // Root is held to its own cap only; the total is tested with other users.
    std::vector<Case> cases = {
        {"cap per user", 10, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        IpcLimits limits;
        limits.maxConnections = c.total;
        limits.maxConnectionsPerUid = c.perUid;
        TestServer server(dir.file("sock"), TestServer::echo, admitAll, limits);
        ASSERT_TRUE(server.ok());
        // One served, the others idle: admitted and waiting ones both count.
        std::vector<std::unique_ptr<IpcClient>> open;
        open.push_back(connectClient(dir.file("sock")));
        ASSERT_TRUE(open.back()->send(cmd("in")));
        ASSERT_EQ(nextNotify(*open.back()), "in");
        while (open.size() < c.admitted)
            open.push_back(connectClient(dir.file("sock")));

        auto over = connectClient(dir.file("sock"));
        over->send(cmd("over"));  // may find it closed already
        EXPECT_EQ(nextNotify(*over), "<closed>");
        for (auto& client : open)
            EXPECT_EQ(nextNotify(*client, 20), "<timeout>");

        // A slot comes free once the listener has seen one go.
        open.back()->close();
        EXPECT_TRUE(waitUntil([&] {
            auto next = connectClient(dir.file("sock"));
            return next->send(cmd("next")) && nextNotify(*next) == "next";
        }));
        EXPECT_EQ(server.connectionCount(), 2u);
    }
}

TEST_F(IpcServerTest, TheTotalCapRefusesOtherUsersButNeverRoot)
{
    IpcLimits limits;
    limits.maxConnections = 4;
    limits.maxConnectionsPerUid = 2;
    TestServer server(m_path, TestServer::echo, admitAll, limits);
    ASSERT_TRUE(server.ok());
    chmod(m_dir.path().c_str(), 0755);
    const size_t before = openDescriptors().size();
    // Two users fill the total with idle connections.
    UserPeers first(m_path, 65534, 2);
    UserPeers second(m_path, 65533, 2);
    ASSERT_EQ(2, first.connected());
    ASSERT_EQ(2, second.connected());
    // Taken in by the listener (its descriptors are this process's).
    ASSERT_TRUE(waitUntil([&] { return openDescriptors().size() >= before + 4 + 4; }));

    UserPeers third(m_path, 65532, 1);
    ASSERT_EQ(1, third.connected());
    EXPECT_TRUE(waitUntil([&] { return third.closed() == 1; }));
    // Root's client comes in over the total.
    auto root = connectClient(m_path);
    ASSERT_TRUE(root->send(cmd("root")));
    EXPECT_EQ(nextNotify(*root), "root");
    EXPECT_EQ(0, first.closed());
    EXPECT_EQ(0, second.closed());
}

// ------------------------------------------------------------ pellorix-client

namespace {

struct RunResult {
    int status = -1;
    std::string out;
};

RunResult runClient(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {})
{
    RunResult result;
    std::string program = binaryDir() + "/pellorix-client";
    std::vector<std::string> argStrings{program};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStrings)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> envStrings(extraEnv);
    for (char** e = environ; *e; ++e)
        envStrings.push_back(*e);
    std::vector<char*> envp;
    for (auto& e : envStrings)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        return result;
    }
    char buffer[4096];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0)
        result.out.append(buffer, size_t(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// Answers every command with two notifications, the second of type "<cmd>_DONE";
// "close" closes the connection instead, "quiet" answers nothing.
void answer(IpcConnection& connection, const IpcEvent& event)
{
    if (event.type != IpcEventType::Message)
        return;
    std::string text = ipcString(event.message, "cmd");
    if (text == "close") {
        connection.cancel();
        return;
    }
    if (text == "quiet")
        return;
    connection.send(notify("{\"notificationType\":\"ECHO\",\"text\":\"" + text + "\"}"));
    connection.send(notify("{\"notificationType\":\"" + text + "_DONE\"}"));
}

} // namespace

TEST_F(IpcServerTest, ClientSendsCommandsAndWaitsForTheType)
{
    TestServer server(m_path, answer);
    ASSERT_TRUE(server.ok());
    RunResult r = runClient({"--socket", m_path, "--wait", "B_DONE", "--timeout", "10", "A", "B"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "{\"notificationType\":\"ECHO\",\"text\":\"A\"}\n"
              "{\"notificationType\":\"A_DONE\"}\n"
              "{\"notificationType\":\"ECHO\",\"text\":\"B\"}\n"
              "{\"notificationType\":\"B_DONE\"}\n");
    ASSERT_TRUE(server.waitForInvalid(0));
    TestServer::Record rec = server.record(0);
    ASSERT_EQ(rec.events.size(), 3u);
    EXPECT_EQ(rec.events[0].message, cmd("A"));
    EXPECT_EQ(rec.events[1].message, cmd("B"));
}

TEST_F(IpcServerTest, ClientExitStatuses)
{
    TestServer server(m_path, answer);
    ASSERT_TRUE(server.ok());
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string out;
    };
    const std::string echoQ = "{\"notificationType\":\"ECHO\",\"text\":\"Q\"}\n{\"notificationType\":\"Q_DONE\"}\n";
    // Where the time runs out, the answers must still arrive before it does,
    // on a loaded machine too; the clients run at once, so it is waited out once.
    std::vector<Case> cases = {
        {"type never arrives", {"--socket", m_path, "--wait", "OTHER", "--timeout", "15", "Q"}, 1, echoQ},
        {"no wait: the time runs out normally", {"--socket", m_path, "--timeout=15", "Q"}, 0, echoQ},
        {"a type in a text is not a type", {"--socket", m_path, "--wait", "ECHO\",\"text", "--timeout", "15", "Q"}, 1, echoQ},
        {"connection closed by the daemon", {"--socket", m_path, "--timeout", "10", "close"}, 4, ""},
        {"closed while waiting", {"--socket", m_path, "--wait", "X", "--timeout", "10", "close"}, 4, ""},
        {"nobody listens", {"--socket", m_dir.file("none.sock"), "--timeout", "1", "Q"}, 3, ""},
        {"unknown option", {"--socket", m_path, "--bogus", "Q"}, 2, ""},
        {"bad timeout", {"--socket", m_path, "--timeout", "soon", "Q"}, 2, ""},
        {"negative timeout", {"--socket", m_path, "--timeout", "-1", "Q"}, 2, ""},
        {"missing value", {"--socket", m_path, "--wait"}, 2, ""},
    };
    std::vector<std::future<RunResult>> runs;
    for (const Case& c : cases)
        runs.push_back(std::async(std::launch::async, [&c] { return runClient(c.args); }));
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        RunResult r = runs[i].get();
        EXPECT_EQ(r.status, cases[i].status);
        EXPECT_EQ(r.out, cases[i].out);
    }
    RunResult help = runClient({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Exit status"), std::string::npos);
}

TEST_F(IpcServerTest, ClientFindsTheDaemonSocketUnderTheRoot)
{
    std::string path = m_dir.file("var/run/com.velmora.Pellorix.sock");
    TestServer server(path, answer);
    ASSERT_TRUE(server.ok());
    RunResult r = runClient({"--wait", "Z_DONE", "Z"}, {"PELLORIX_ROOT=" + m_dir.path()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "{\"notificationType\":\"ECHO\",\"text\":\"Z\"}\n{\"notificationType\":\"Z_DONE\"}\n");
}

TEST_F(IpcServerTest, ClientReportsTimeoutsAndBrokenFramingFromTheDaemon)
{
    std::string path = m_dir.file("raw.sock");
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    auto client = connectClient(path);
    int peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(peer, 0);

    IpcDictionary message;
    EXPECT_EQ(client->receive(message, 30), IpcClient::Receive::Timeout);

    std::string frame = ipcEncodeFrame(notify("half and half"));
    ASSERT_EQ(write(peer, frame.data(), 5), 5);
    EXPECT_EQ(client->receive(message, 30), IpcClient::Receive::Timeout);
    std::string rest = frame.substr(5) + be32(0);
    ASSERT_EQ(write(peer, rest.data(), rest.size()), ssize_t(rest.size()));
    ASSERT_EQ(client->receive(message, 30000), IpcClient::Receive::Message);
    EXPECT_EQ(message, notify("half and half"));
    EXPECT_EQ(client->receive(message, 30000), IpcClient::Receive::Invalid);
    close(peer);
    close(listener);
}
