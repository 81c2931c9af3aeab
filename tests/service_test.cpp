/*
 * Tests the daemon's front end: how connections are admitted, how command texts are passed on and
 * how notifications fan out. FrontEndTest puts test hooks into XPCServiceManager in place of the
 * command sink and the client check, then serves a private socket through its admission and
 * connection handlers. Clients connect with IpcClient, their commands are collected, and
 * notifications are raised through a CoreObserver and read back from each client. The client-peer
 * table is watched through its size and order. SignatureCheckTest runs signed and unsigned copies
 * of /bin/sleep to test the code-signature check and its logging. The last tests cover a failed
 * start and the PATH the daemon gives its children.
 */
#include "service/xpcservicemanager.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/ipcclient.h"
#include "platform/ipcserver.h"
#include "service/clientpeersdata.h"
#include "service/clientsignaturecheck.h"
#include "service/coreobserver.h"
#include "tests/logsupport.h"
#include "tests/testsupport.h"
#include "util/messageencryptor.h"
#include "util/process.h"

namespace {

// Initialising a namespace global runs the sandbox setup during static initialisation, before any
// test runs.
const bool g_sandbox = installSandboxRoot();

// The front end's connection handling on a listener of the test's own, with
// the command texts collected and the signature check replaced.
class FrontEndTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The peer table is a singleton, so entries left by an earlier test would spoil the size
        // checks.
        ClientPeersData::instance().clear();
        XPCServiceManager::setCommandSinkForTesting([this](const char* text) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_commands.push_back(text ? text : "(null)");
        });
        // The check answers in call order from m_admit and then with m_admitOthers. For {true,
        // false, true} the first three connections get true, false, true, and a fourth gets the
        // fallback, true by default.
        XPCServiceManager::setClientCheckForTesting([this](int, int) {
            int call = m_checks++;
            return call < int(m_admit.size()) ? m_admit[size_t(call)] : m_admitOthers.load();
        });
        std::string reason;
        // admitClientProcess decides on each connection and gives reason when creating the
        // listener fails. The connection handler is set before resume, so every connection
        // accepted afterwards has it.
        m_listener = IpcListener::create(m_dir.file("sock"), XPCServiceManager::admitClientProcess, reason);
        ASSERT_TRUE(m_listener) << reason;
        m_listener->setConnectionHandler(XPCServiceManager::handleNewConnection);
        m_listener->resume();
    }

    void TearDown() override
    {
        // The listener goes first, so no new connection arrives while the hooks are being cleared.
        m_listener.reset();
        XPCServiceManager::setCommandSinkForTesting(nullptr);
        // Also after a failed assertion: the sink a test set holds its locals.
        XPCServiceManager::setRequestSinkForTesting(nullptr);
        XPCServiceManager::setClientCheckForTesting(nullptr);
        // Let closing connections leave the table before the next test.
        waitUntil([] { return ClientPeersData::instance().size() == 0; }, 2000);
        ClientPeersData::instance().clear();
    }

    std::vector<std::string> commands()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_commands;
    }

    bool connect(IpcClient& client)
    {
        std::string reason;
        return client.connect(m_dir.file("sock"), reason);
    }

    // Builds the message form the front end reads: a dictionary whose "cmd" entry is a string.
    static IpcDictionary command(const std::string& text)
    {
        IpcDictionary message;
        message["cmd"] = IpcValue::fromString(text);
        return message;
    }

    // Through one observer, as the daemon has one.
    void notify(const char* text) { m_observer.update(nullptr, const_cast<char*>(text)); }

    // The next notification text, or a marker of what came instead.
    static std::string receive(IpcClient& client, int timeoutMs = 30000)
    {
        IpcDictionary message;
        // Each outcome other than a message becomes a fixed marker text, so tests can compare it
        // with EXPECT_EQ like any notification.
        switch (client.receive(message, timeoutMs)) {
        case IpcClient::Receive::Message:
            return ipcString(message, "notify", "(no notify)");
        case IpcClient::Receive::Timeout:
            return "(timeout)";
        case IpcClient::Receive::Closed:
            return "(closed)";
        case IpcClient::Receive::Invalid:
            return "(invalid)";
        }
        return "(?)";
    }

    TempDir m_dir;
    std::unique_ptr<IpcListener> m_listener;
    std::mutex m_mutex;
    std::vector<std::string> m_commands;
    // Counts calls to the client-check hook; it is atomic because the hook may run on the
    // listener's threads.
    std::atomic<int> m_checks{0};
    // Answers for the first calls in order; each later call gets m_admitOthers.
    std::vector<bool> m_admit;
    std::atomic<bool> m_admitOthers{true};
    CoreObserver m_observer;
};

TEST_F(FrontEndTest, CommandTextsReachTheDispatcher)
{
    IpcClient client;
    ASSERT_TRUE(connect(client));
    IpcDictionary noCommand;
    noCommand["other"] = IpcValue::fromString("x");
    IpcDictionary numberCommand;
    numberCommand["cmd"] = IpcValue::fromInt(3);
    // Three messages: a string command, one with no "cmd" entry, and one whose "cmd" is a number.
    ASSERT_TRUE(client.send(command("{\"cmd\":7}")));
    ASSERT_TRUE(client.send(noCommand));
    ASSERT_TRUE(client.send(numberCommand));
    ASSERT_TRUE(waitUntil([&] { return commands().size() == 3; }));
    // A missing or non-string "cmd" still reaches the sink, as an empty text.
    std::vector<std::string> expected = {"{\"cmd\":7}", "", ""};
    EXPECT_EQ(expected, commands());
    // One check for the connection, not one per message.
    EXPECT_EQ(1, m_checks.load());
    EXPECT_EQ(1u, ClientPeersData::instance().size());
}

// The files a request names are read with its sender's rights: the sender
// goes with every text.
TEST_F(FrontEndTest, CommandTextsReachTheDispatcherWithTheirSender)
{
    std::mutex mutex;
    std::vector<ClientIdentity> senders;
    // The sink captures locals by reference, so it is cleared before they go out of scope;
    // TearDown clears it too in case an assertion returns early.
    XPCServiceManager::setRequestSinkForTesting([&](const char*, const ClientIdentity& sender) {
        std::lock_guard<std::mutex> lock(mutex);
        senders.push_back(sender);
    });
    IpcClient client;
    ASSERT_TRUE(connect(client));
    ASSERT_TRUE(client.send(command("{\"cmd\":2}")));
    ASSERT_TRUE(waitUntil([&] { return commands().size() == 1; }));
    XPCServiceManager::setRequestSinkForTesting(nullptr);

    // The expected sender is this process's effective uid and gid plus its supplementary groups;
    // getgroups with size 0 returns only their count, which sizes the vector.
    ClientIdentity expected;
    expected.uid = geteuid();
    expected.gid = getegid();
    expected.groups.resize(size_t(getgroups(0, nullptr)));
    ASSERT_EQ(getgroups(int(expected.groups.size()), expected.groups.data()), int(expected.groups.size()));
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(1u, senders.size());
    EXPECT_TRUE(senders[0] == expected);
}

TEST_F(FrontEndTest, RefusedConnectionIsClosedAndNeverServed)
{
    m_admit = {false};
    IpcClient refused;
    // The socket connect succeeds even for a refused client: the refusal arrives as the connection
    // being closed.
    ASSERT_TRUE(connect(refused));
    ASSERT_TRUE(refused.send(command("{\"cmd\":7}")));
    EXPECT_EQ("(closed)", receive(refused));
    EXPECT_TRUE(commands().empty());
    EXPECT_EQ(0u, ClientPeersData::instance().size());

    // A later connection of the same process is checked again.
    IpcClient admitted;
    ASSERT_TRUE(connect(admitted));
    ASSERT_TRUE(admitted.send(command("{\"cmd\":7}")));
    ASSERT_TRUE(waitUntil([&] { return commands().size() == 1; }));
    // Two checks: the refused connection and the admitted one, both from this process.
    EXPECT_EQ(2, m_checks.load());
    notify("{\"notificationType\":\"HEALTH_STATE\",\"state\":\"OK\"}");
    // The admitted client gets the notification text unchanged as the "notify" entry.
    EXPECT_EQ("{\"notificationType\":\"HEALTH_STATE\",\"state\":\"OK\"}", receive(admitted));
}

TEST_F(FrontEndTest, EveryConnectionIsCheckedNotOncePerProcess)
{
    // Same process, three connections: the second is refused, the others
    // are served; the refused one never reaches the table.
    m_admit = {true, false, true};
    // All three clients are in this process, so the check cannot be cached per process id.
    IpcClient first, second, third;
    ASSERT_TRUE(connect(first));
    ASSERT_TRUE(first.send(command("first")));
    // Each command is waited for before the next connect, so the check calls happen in the order
    // m_admit assumes.
    ASSERT_TRUE(waitUntil([&] { return commands().size() == 1; }));
    ASSERT_TRUE(connect(second));
    ASSERT_TRUE(second.send(command("second")));
    EXPECT_EQ("(closed)", receive(second));
    ASSERT_TRUE(connect(third));
    ASSERT_TRUE(third.send(command("third")));
    ASSERT_TRUE(waitUntil([&] { return commands().size() == 2; }));
    EXPECT_EQ(3, m_checks.load());
    EXPECT_EQ((std::vector<std::string>{"first", "third"}), commands());
    EXPECT_EQ(2u, ClientPeersData::instance().size());
}

TEST_F(FrontEndTest, ClosingOneConnectionOfAProcessKeepsTheOther)
{
    IpcClient first, second;
    ASSERT_TRUE(connect(first));
    ASSERT_TRUE(connect(second));
    ASSERT_TRUE(first.send(command("a")));
    ASSERT_TRUE(second.send(command("b")));
    // A connection enters the table when it sends; waiting for both keeps the notification below
    // from arriving before either is registered.
    ASSERT_TRUE(waitUntil([] { return ClientPeersData::instance().size() == 2; }));

    // Both connections of the process get each notification, once.
    notify("one");
    EXPECT_EQ("one", receive(first));
    EXPECT_EQ("one", receive(second));
    // The short 50 ms read confirms no copy of the notification is delivered twice.
    EXPECT_EQ("(timeout)", receive(first, 50));
    EXPECT_EQ("(timeout)", receive(second, 50));

    first.close();
    ASSERT_TRUE(waitUntil([] { return ClientPeersData::instance().size() == 1; }));
    notify("two");
    EXPECT_EQ("two", receive(second));

    second.close();
    ASSERT_TRUE(waitUntil([] { return ClientPeersData::instance().size() == 0; }));
}

TEST_F(FrontEndTest, NotificationWithoutClientsIsLost)
{
    // With the table empty the text goes nowhere and is not queued, so the client's first text
    // later is "kept".
    notify("lost");
    IpcClient client;
    ASSERT_TRUE(connect(client));
    ASSERT_TRUE(client.send(command("x")));
    ASSERT_TRUE(waitUntil([] { return ClientPeersData::instance().size() == 1; }));
    notify("kept");
    EXPECT_EQ("kept", receive(client));
}

TEST_F(FrontEndTest, ClientsOfSeveralProcessesInAscendingPidOrder)
{
    // Three client processes, each sends one command and waits for DONE.
    std::string client = binaryDir() + "/pellorix-client";
    // The client helper must exist and be executable next to the test binary.
    ASSERT_EQ(0, access(client.c_str(), X_OK)) << client;
    std::vector<pid_t> children;
    std::vector<std::string> outputs;
    for (int i = 0; i < 3; ++i) {
        outputs.push_back(m_dir.file("out" + std::to_string(i)));
        // Everything the child needs is made before the fork.
        std::string sock = m_dir.file("sock");
        std::string text = "hello" + std::to_string(i);
        const char* output = outputs.back().c_str();
        pid_t pid = fork();
        if (pid == 0) {
            int fd = open(output, O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // The child's exit codes: 126 when its stdout cannot be redirected to the output file,
            // 127 when exec fails.
            if (fd < 0 || dup2(fd, 1) < 0)
                _exit(126);
            execl(client.c_str(), client.c_str(), "--socket", sock.c_str(), "--wait", "DONE", "--timeout", "120",
                  text.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_GT(pid, 0);
        children.push_back(pid);
    }
    // Waits up to 60 s for all three processes to be registered; each client waits at most 120 s
    // for DONE.
    bool admitted = waitUntil([] { return ClientPeersData::instance().size() == 3; }, 60000);
    if (admitted) {
        std::vector<std::shared_ptr<IpcConnection>> peers = ClientPeersData::instance().peers();
        ASSERT_EQ(3u, peers.size());
        // peers() lists connections by ascending process id, whatever order they connected in.
        EXPECT_LT(peers[0]->pid(), peers[1]->pid());
        EXPECT_LT(peers[1]->pid(), peers[2]->pid());
        notify("{\"notificationType\":\"DONE\"}");
    }
    for (size_t i = 0; i < children.size(); ++i) {
        int status = 0;
        // When admission failed, the children are killed, since no DONE will come, and then
        // reaped, so no process outlives the test.
        if (!admitted)
            kill(children[i], SIGKILL);
        ASSERT_EQ(children[i], waitpid(children[i], &status, 0));
        if (admitted) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            // Each client prints the notification that met its --wait text, followed by a newline,
            // to its output file.
            EXPECT_EQ("{\"notificationType\":\"DONE\"}\n", readWholeFile(outputs[i]));
        }
    }
    ASSERT_TRUE(admitted);
    // A connection is in the table before its first command is handed on.
    ASSERT_TRUE(waitUntil([&] { return commands().size() >= 3; }));
    auto texts = commands();
    // The three processes send in no fixed order, so the texts are sorted before comparing.
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ((std::vector<std::string>{"hello0", "hello1", "hello2"}), texts);
}

// Notifiers only queue: two threads notify at once while one client does not
// read, and each reading client still gets every notification, both in the
// same order, each notifier's own in the order it raised them.
TEST_F(FrontEndTest, NotifiersQueueAndEveryClientGetsOneOrder)
{
    // silent never reads, so its queue fills while the other two still must get every
    // notification.
    IpcClient first, second, silent;
    ASSERT_TRUE(connect(first));
    ASSERT_TRUE(connect(second));
    ASSERT_TRUE(connect(silent));
    for (IpcClient* client : {&first, &second, &silent})
        ASSERT_TRUE(client->send(command("hello")));
    ASSERT_TRUE(waitUntil([] { return ClientPeersData::instance().size() == 3; }, 60000));

    // Two threads each raise 40 texts of the form "thread:index", 80 in all.
    const int perThread = 40;
    std::vector<std::thread> notifiers;
    for (int t = 0; t < 2; ++t)
        notifiers.emplace_back([this, t] {
            for (int i = 0; i < perThread; ++i)
                notify((std::to_string(t) + ":" + std::to_string(i)).c_str());
        });
    for (std::thread& notifier : notifiers)
        notifier.join();

    std::vector<std::string> seen[2];
    IpcClient* readers[] = {&first, &second};
    for (int c = 0; c < 2; ++c) {
        int next[2] = {0, 0};
        for (int k = 0; k < 2 * perThread; ++k) {
            std::string text = receive(*readers[c], 20000);
            // A text must look like "t:i" with a one-digit thread number, or the rest of the
            // parsing is not reached.
            ASSERT_EQ(text.size() >= 3 && text[1] == ':', true) << text;
            int t = text[0] - '0';
            ASSERT_TRUE(t == 0 || t == 1) << text;
            // next[t] tracks the index expected from thread t, so each thread's texts must come in
            // the order it raised them.
            EXPECT_EQ(text.substr(2), std::to_string(next[t]++));
            seen[c].push_back(text);
        }
    }
    // Both readers must see the same interleaving of the two threads.
    EXPECT_EQ(seen[0], seen[1]);
}

TEST_F(FrontEndTest, TableSurvivesConnectionsComingAndGoingWhileNotifying)
{
    std::atomic<bool> done{false};
    // Notifies in a loop while connections come and go, so the table is walked and changed at the
    // same time.
    std::thread notifier([&] {
        while (!done)
            notify("tick");
    });
    std::vector<std::thread> churners;
    for (int t = 0; t < 3; ++t) {
        churners.emplace_back([&] {
            for (int i = 0; i < 15; ++i) {
                IpcClient client;
                if (!connect(client))
                    continue;
                client.send(command("x"));
                // This waits for the command sink to have anything at all: after the first command
                // anywhere it returns at once, so later connections close right away.
                waitUntil([&] { return commands().size() > 0; }, 100);
                client.close();
            }
        });
    }
    for (std::thread& churner : churners)
        churner.join();
    done = true;
    notifier.join();
    // After the churn every connection must leave the table.
    EXPECT_TRUE(waitUntil([] { return ClientPeersData::instance().size() == 0; }));
}

// ---------------------------------------------------------------- signatures

const char* const kTeam = "PX7VELMORA";

// system returns a wait status; -1 stands for a shell that did not exit normally, such as one
// killed by a signal.
int runShell(const std::string& line)
{
    int status = system(line.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class SignatureCheckTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The development public key is installed as the anchor under the sandbox root. mkdir
        // results are ignored because the folders may already exist.
        std::string root = getenv("PELLORIX_ROOT");
        mkdir((root + "/etc").c_str(), 0755);
        mkdir((root + "/etc/codesign").c_str(), 0755);
        ASSERT_TRUE(writeWholeFile(root + "/etc/codesign/anchor.pem",
                                   readWholeFile(sourceDir() + "/keys/development-codesign-public.pem")));
        // A second ed25519 key lets a copy be signed for the right team with a key the anchor does
        // not match.
        ASSERT_EQ(0, runShell("openssl genpkey -algorithm ed25519 -out '" + m_dir.file("other.pem") + "' 2>/dev/null"));
    }

    void TearDown() override
    {
        // Every sleep child is killed and reaped, including after a failed assertion.
        for (pid_t pid : m_children) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    // A running copy of /bin/sleep, signed for team with key (unsigned when
    // team is empty).
    pid_t runSleep(const std::string& name, const std::string& team, const std::string& key = std::string())
    {
        // Each executable is a fresh copy in the temp folder, so it can be signed on its own.
        std::string path = m_dir.file(name);
        EXPECT_TRUE(writeWholeFile(path, readWholeFile("/bin/sleep"), 0755));
        if (!team.empty()) {
            std::string signingKey = key.empty() ? sourceDir() + "/keys/development-codesign-private.pem" : key;
            EXPECT_EQ(0, runShell("'" + sourceDir() + "/tools/codesign' --key '" + signingKey + "' --team '" + team +
                                  "' '" + path + "'"));
        }
        pid_t pid = fork();
        if (pid == 0) {
            execl(path.c_str(), path.c_str(), "30", static_cast<char*>(nullptr));
            _exit(127);
        }
        m_children.push_back(pid);
        // Waits until /proc/<pid>/exe is the copied file, so the check reads the signed executable
        // and not the test binary the child ran before exec.
        std::string link = "/proc/" + std::to_string(pid) + "/exe";
        EXPECT_TRUE(waitUntil([&] {
            char target[4096];
            ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            return n > 0 && std::string(target, size_t(n)) == path;
        }));
        return pid;
    }

    TempDir m_dir;
    std::vector<pid_t> m_children;
};

TEST_F(SignatureCheckTest, SameVerifiedTeamOnly)
{
    pid_t daemon = runSleep("daemon", kTeam);
    pid_t sameTeam = runSleep("same", kTeam);
    pid_t otherTeam = runSleep("other-team", "OTHERTEAM1");
    pid_t wrongKey = runSleep("wrong-key", kTeam, m_dir.file("other.pem"));
    pid_t unsignedClient = runSleep("unsigned", "");

    struct Case {
        const char* name;
        pid_t own;
        pid_t client;
        bool admitted;
    };
    // Pid 0 stands for a client that does not exist; an unsigned daemon refuses even a correctly
    // signed client.
    std::vector<Case> cases = {
        {"same team", daemon, sameTeam, true},
        {"another team", daemon, otherTeam, false},
        {"signed with another key", daemon, wrongKey, false},
        {"unsigned client", daemon, unsignedClient, false},
        {"unsigned daemon", unsignedClient, sameTeam, false},
        {"no such client", daemon, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.admitted, checkXPCClientSignInfo(c.own, c.client));
    }

    // On success getSignKeyInfo hands back an allocated team string, which the caller frees.
    char* team = nullptr;
    ASSERT_EQ(0, getSignKeyInfo(daemon, &team));
    EXPECT_STREQ(kTeam, team);
    free(team);
    // A non-null marker shows that a failed lookup resets the output to nullptr.
    team = reinterpret_cast<char*>(1);
    EXPECT_EQ(-1, getSignKeyInfo(wrongKey, &team));
    EXPECT_EQ(nullptr, team);
}

// A refused client's lines, held until the verdict, are cut where every log
// line is: the reason names its executable by a path that may be long.
TEST_F(SignatureCheckTest, HeldLinesAreCutWhereEveryLineIs)
{
    startLog();
    std::string folder = "deep";
    // Five components of 220 characters make a path of over 1100 characters: 5 × (1 + 220) = 1105
    // before the temp folder and "deep".
    for (int i = 0; i < 5; ++i)
        folder += "/" + std::string(220, char('a' + i));
    ASSERT_EQ(0, runShell("mkdir -p '" + m_dir.file(folder) + "'"));
    pid_t daemon = runSleep("daemon", kTeam);
    pid_t unsignedClient = runSleep(folder + "/unsigned", "");
    const std::string reason = "XPCServiceManager: " + m_dir.file(folder + "/unsigned") + ".sig: No such file or directory";
    // Longer than held lines were cut, shorter than an encrypted entry's text.
    ASSERT_GT(reason.size(), 1100u);
    // The 64 spare characters leave room for the source-location suffix within one encrypted
    // entry.
    ASSERT_LT(reason.size() + 64, size_t(MessageEncryptor::maxPlainLength(kMaxEntryText)));

    LogFromHere log;
    {
        // Lines logged during the check are held by this object until write(), which logs them
        // once the verdict is known.
        ClientCheckLines held;
        EXPECT_FALSE(checkXPCClientSignInfo(daemon, unsignedClient));
        held.write();
    }
    // The whole reason is followed by the source file suffix, so the held line was not cut before
    // its end.
    EXPECT_NE(log.text().find(reason + " (clientsignaturecheck.cpp:"), std::string::npos) << log.text();
}

// ---------------------------------------------------------------- failed start

TEST(FailedStartDeathTest, NoSigtermHandlerIsAFailedStart)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "start refuses anyone but root";
    // The threadsafe style runs the statement in a freshly started copy of the test binary.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string tools = sourceDir() + "/platform/macos-tools";
    ScopedEnv toolsDir("PELLORIX_TOOLS_DIR", tools.c_str());
    ScopedEnv probes("PELLORIX_PROBE_TARGETS", "127.0.0.1:9");
    // The child's own environment and signal-installer hook come from here; the hook refuses every
    // handler, so start must fail with status 1 and remove its socket, otherwise the child exits
    // 99.
    ScopedEnv api("PELLORIX_API_HOST", "localhost");
    // The child starts the whole front end in a sandbox of its own; it ends
    // with start's status, or 99 when the socket outlived the failed start.
    EXPECT_EXIT(
        {
            g_EnvironmentVariables = XPCServiceManager::prepareEnvironment(environ);
            XPCServiceManager::setSignalInstallerForTesting([](int, std::function<void(int)>) { return false; });
            int status;
            {
                XPCServiceManager manager(0, nullptr);
                status = manager.start();
            }
            std::string socket = std::string(getenv("PELLORIX_ROOT")) + XPCServiceManager::kSocketPath;
            exit(access(socket.c_str(), F_OK) == 0 ? 99 : status);
        },
        ::testing::ExitedWithCode(1), "");
}

// ---------------------------------------------------------------- environment

TEST(DaemonEnvironment, ToolsFolderComesFirstOnPath)
{
    // The PATH used when the environment has none or an empty one.
    const std::string defaultPath = "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin:/usr/local/sbin";
    struct Case {
        const char* name;
        const char* toolsDir;
        std::vector<std::string> env;
        // ownPath is this process's PATH afterwards: "/unchanged" means it was left alone.
        std::string childPath; // "-" for no PATH entry
        std::string ownPath;
    };
    std::vector<Case> cases = {
        {"prepended", "/opt/tools", {"A=1", "PATH=/usr/bin:/bin", "B=2"}, "/opt/tools:/usr/bin:/bin",
         "/opt/tools:/usr/bin:/bin"},
        {"no PATH before", "/opt/tools", {"A=1"}, "/opt/tools:" + defaultPath, "/opt/tools:" + defaultPath},
        {"empty PATH before", "/opt/tools", {"PATH="}, "/opt/tools:" + defaultPath, "/opt/tools:" + defaultPath},
        {"not set", nullptr, {"A=1", "PATH=/usr/bin"}, "/usr/bin", "/unchanged"},
        {"set empty", "", {"PATH=/usr/bin"}, "/usr/bin", "/unchanged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A null value unsets the variable; "" sets it empty, and neither changes PATH.
        ScopedEnv tools("PELLORIX_TOOLS_DIR", c.toolsDir);
        ScopedEnv path("PATH", "/unchanged");
        std::vector<std::string> texts = c.env;
        std::vector<char*> envp;
        for (std::string& text : texts)
            envp.push_back(&text[0]);
        envp.push_back(nullptr);

        // With a tools folder, its path is put before the environment's PATH, for example
        // "/opt/tools" with "/usr/bin:/bin" gives "/opt/tools:/usr/bin:/bin". The process's own
        // PATH becomes the same text.
        char** result = XPCServiceManager::prepareEnvironment(envp.data());
        std::vector<std::string> out;
        for (char** entry = result; *entry; ++entry)
            out.push_back(*entry);
        size_t paths = 0;
        for (const std::string& text : out)
            if (text.compare(0, 5, "PATH=") == 0) {
                ++paths;
                EXPECT_EQ(c.childPath, text.substr(5));
            }
        // The result has exactly one PATH entry, whether the input had one or none.
        EXPECT_EQ(1u, paths);
        EXPECT_EQ(c.ownPath, getenv("PATH"));
        // The other entries pass unchanged.
        for (const std::string& text : c.env) {
            if (text.compare(0, 5, "PATH=") != 0) {
                EXPECT_NE(out.end(), std::find(out.begin(), out.end(), text)) << text;
            }
        }
    }
    // The children see it: the process runner copies this environment.
    ScopedEnv tools("PELLORIX_TOOLS_DIR", "/opt/tools");
    ScopedEnv path("PATH", "/usr/bin:/bin");
    std::string entry = "PATH=/usr/bin:/bin";
    char* envp[] = {&entry[0], nullptr};
    // The global environment is saved and put back so other tests get their own.
    char** saved = g_EnvironmentVariables;
    g_EnvironmentVariables = XPCServiceManager::prepareEnvironment(envp);
    ProcessBuffered process;
    process.m_script = "/bin/sh";
    process.m_args.push_back(CString("-c"));
    process.m_args.push_back(CString("echo \"$PATH\""));
    // The shell prints the PATH it got, showing that the process runner passes
    // g_EnvironmentVariables to its children.
    int code = process.exec();
    g_EnvironmentVariables = saved;
    EXPECT_EQ(0, code);
    EXPECT_EQ((std::vector<std::string>{"/opt/tools:/usr/bin:/bin"}), process.getBufferedLines());
}

} // namespace
