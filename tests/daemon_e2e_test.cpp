// The real daemon in a sandbox root, spoken to by the signed client over its
// socket.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/ipc.h"
#include "tests/e2esupport.h"
#include "tests/testsupport.h"
#include "util/filesystem.h"

namespace {

using e2e::kSocket;

using e2e::clientPath;
using e2e::contains;
using e2e::daemonPath;
using e2e::Program;
using e2e::runShell;
using e2e::shellQuoted;

class DaemonTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "the daemon runs as root only";
        ASSERT_EQ(0, access(daemonPath().c_str(), X_OK)) << daemonPath();
        ASSERT_EQ(0, access(clientPath().c_str(), X_OK)) << clientPath();
        mkdir(m_root.file("etc").c_str(), 0755);
        mkdir(m_root.file("etc/codesign").c_str(), 0755);
        ASSERT_TRUE(writeWholeFile(m_root.file("etc/codesign/anchor.pem"),
                                   readWholeFile(sourceDir() + "/keys/development-codesign-public.pem")));
        std::string sig = readWholeFile(clientPath() + ".sig");
        std::string field = "team-identifier: ";
        ASSERT_EQ(0u, sig.find(field)) << "the client is not signed";
        m_team = sig.substr(field.size(), sig.find('\n') - field.size());
    }

    void TearDown() override
    {
        if (m_daemon && m_daemon->wait(0) < 0) {
            kill(m_daemon->pid(), SIGTERM);
            if (m_daemon->wait(10000) < 0)
                ADD_FAILURE() << "the daemon did not end on SIGTERM";
        }
        if (m_daemon)
            e2e::expectNoSanitizerReport(m_daemon->errors());
        m_daemon.reset();
    }

    std::vector<std::string> daemonEnvironment() const { return e2e::daemonEnvironment(m_root.path()); }

    std::string socketPath() const { return m_root.path() + kSocket; }
    std::string statePath(const std::string& name) const { return e2e::toolStatePath(m_root.path(), name); }
    std::vector<std::string> journal() const { return splitLines(readWholeFile(statePath("journal"))); }

    void startDaemon()
    {
        m_daemon.reset(new Program({daemonPath()}, daemonEnvironment(), m_files.file("daemon.out")));
        ASSERT_GT(m_daemon->pid(), 0);
        bool listening = e2e::waitForSocket(socketPath(), 60000);
        ASSERT_TRUE(listening) << "no socket; daemon status " << m_daemon->wait(0) << ": " << m_daemon->errors();
    }

    // A client (by default the signed one) in the background.
    std::unique_ptr<Program> startClient(const std::vector<std::string>& commands, const std::string& waitType,
                                         const std::string& program = std::string(), double timeout = 15)
    {
        std::vector<std::string> argv = {program.empty() ? clientPath() : program, "--socket", socketPath(),
                                         "--timeout", std::to_string(timeout)};
        if (!waitType.empty()) {
            argv.push_back("--wait");
            argv.push_back(waitType);
        }
        argv.push_back("--");
        argv.insert(argv.end(), commands.begin(), commands.end());
        std::string out = m_files.file("client" + std::to_string(m_clients++));
        return std::unique_ptr<Program>(new Program(argv, {"PATH=/usr/bin:/bin"}, out));
    }

    // Runs the signed client to its end; its output lines.
    std::vector<std::string> ask(const std::string& command, const std::string& waitType, int* exitCode = nullptr)
    {
        std::unique_ptr<Program> client = startClient({command}, waitType);
        int code = client->exitCode(20000);
        if (exitCode)
            *exitCode = code;
        return splitLines(client->output());
    }

    // A copy of the client: unsigned (empty team) or signed with team and key.
    std::string clientCopy(const std::string& name, const std::string& team, const std::string& key)
    {
        std::string path = m_files.file(name);
        EXPECT_TRUE(writeWholeFile(path, readWholeFile(clientPath()), 0755));
        if (!team.empty()) {
            EXPECT_EQ(0, runShell(shellQuoted(sourceDir() + "/tools/codesign") + " --key " + shellQuoted(key) +
                                  " --team " + shellQuoted(team) + " " + shellQuoted(path)));
        }
        return path;
    }

    TempDir m_root;
    TempDir m_files;
    std::string m_team;
    std::unique_ptr<Program> m_daemon;
    int m_clients = 0;
};

TEST_F(DaemonTest, AnswersTheQueries)
{
    startDaemon();
    // A file in the WireGuard folder for CLEAN_WG_CONFIG to clean.
    std::string wireguard;
    {
        ScopedEnv root("PELLORIX_ROOT", m_root.path().c_str());
        wireguard = std::string(FileSystem::GetSystemConfigPath().m_text) + "/wireguard";
    }
    ASSERT_EQ(0, runShell("mkdir -p " + shellQuoted(wireguard)));
    ASSERT_TRUE(writeWholeFile(wireguard + "/old.conf", "x"));

    struct Case {
        const char* command;
        const char* waitType;
        const char* answer;
    };
    std::vector<Case> cases = {
        {"{\"cmd\":8}", "HEALTH_STATE", "{\"notificationType\":\"HEALTH_STATE\",\"state\":\"OK\"}"},
        {"{\"cmd\":6}", "GET_VPN_STATE",
         "{\"notificationType\":\"GET_VPN_STATE\",\"protocol\":\"none\",\"serverIP\":\"\",\"state\":\"DISCONNECTED\"}"},
        {"{\"cmd\":12}", "ERR_INVALID_COMMAND", "{\"notificationType\":\"ERR_INVALID_COMMAND\"}"},
        {"not json", "ERR_INVALID_COMMAND", "{\"notificationType\":\"ERR_INVALID_COMMAND\"}"},
        {"{\"cmd\":0}", "ERR_CMD_INVALID_SYNTAX", "{\"notificationType\":\"ERR_CMD_INVALID_SYNTAX\"}"},
        {"{\"cmd\":4}", "FIREWALL_STATE", "{\"notificationType\":\"FIREWALL_STATE\",\"state\":\"DISABLED\"}"},
        {"{\"cmd\":3}", "FIREWALL_STATE", "{\"notificationType\":\"FIREWALL_STATE\",\"state\":\"DISABLED\"}"},
        {"{\"cmd\":5}", "IPV6_STATE", "{\"notificationType\":\"IPV6_STATE\",\"state\":\"DISABLED\"}"},
        {"{\"cmd\":7}", "CLEAN_WG_FOLDER_STATUS", "{\"cleanWGResult\":true,\"notificationType\":\"CLEAN_WG_FOLDER_STATUS\"}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        int code = -1;
        std::vector<std::string> answer = ask(c.command, c.waitType, &code);
        EXPECT_EQ(0, code);
        EXPECT_EQ(std::vector<std::string>{c.answer}, answer);
    }
    EXPECT_NE(0, access((wireguard + "/old.conf").c_str(), F_OK));
    // CHECK_FIREWALL removed the kill switch: pf disabled.
    EXPECT_TRUE(contains(journal(), "pfctl -d"));
}

TEST_F(DaemonTest, IKEv2ConnectWithKillSwitchFailsAndLeavesNoRules)
{
    startDaemon();
    std::string connect =
        "{\"cmd\":0,\"data\":{\"mode\":\"ikev2\",\"server\":\"de-fra.example.test\",\"server_ip\":\"10.20.30.40\","
        "\"auth_uname\":\"user\",\"auth_passwd\":\"secret\",\"ikev2_cert\":\"/nonexistent/ca.pem\","
        "\"kill_switch\":1}}";
    std::string failed =
        "{\"notificationType\":\"VPN_STATE\",\"protocol\":\"ikev2\",\"serverIP\":\"de-fra.example.test\","
        "\"state\":\"CONN_FAILED\"}";
    // The client prints everything until HEALTH_STATE, which is asked for
    // once the failure has arrived.
    std::unique_ptr<Program> watcher = startClient({connect}, "HEALTH_STATE", std::string(), 60);
    bool failedSeen = waitUntil([&] { return contains(splitLines(watcher->output()), failed); }, 45000);
    ask("{\"cmd\":8}", "HEALTH_STATE");
    EXPECT_EQ(0, watcher->exitCode(10000));
    std::vector<std::string> seen = splitLines(watcher->output());
    EXPECT_TRUE(failedSeen) << watcher->output();
    EXPECT_FALSE(contains(seen, "{\"notificationType\":\"ERR_CMD_INVALID_SYNTAX\"}"));

    // The weak kill switch was loaded with the server's address and then
    // disabled, and its rule file is gone.
    std::vector<std::string> log = journal();
    auto load = std::find_if(log.begin(), log.end(),
                             [](const std::string& l) { return l.compare(0, 9, "pfctl -f ") == 0; });
    ASSERT_NE(log.end(), load) << readWholeFile(statePath("journal"));
    EXPECT_NE(log.end(), std::find(load, log.end(), "pfctl -d"));
    EXPECT_NE(std::string::npos, readWholeFile(statePath("pfctl/rules")).find("10.20.30.40"));
    EXPECT_NE(0, access((m_root.path() + "/etc/pf.velmora.conf").c_str(), F_OK));
    EXPECT_NE("Enabled", splitLines(readWholeFile(statePath("pfctl/status"))).empty()
                             ? std::string()
                             : splitLines(readWholeFile(statePath("pfctl/status")))[0]);
}

TEST_F(DaemonTest, ADisconnectWhileTheConnectPreparesGivesOneFinalStateOnceTheKillSwitchIsDown)
{
    startDaemon();
    std::string connect =
        "{\"cmd\":0,\"data\":{\"mode\":\"ikev2\",\"server\":\"de-fra.example.test\",\"server_ip\":\"10.20.30.40\","
        "\"auth_uname\":\"user\",\"auth_passwd\":\"secret\",\"ikev2_cert\":\"/nonexistent/ca.pem\","
        "\"kill_switch\":1}}";
    auto loads = [&] {
        for (const std::string& l : journal()) {
            if (l.compare(0, 9, "pfctl -f ") == 0)
                return true;
        }
        return false;
    };
    auto finals = [](Program& client) {
        std::vector<std::string> states;
        for (const e2e::Note& n : e2e::vpnStates(e2e::parseNotes(client.output()))) {
            if (e2e::isDisconnectedState(n.state))
                states.push_back(n.state);
        }
        return states;
    };
    // The weak kill switch's load waits while this file exists: the CONNECT
    // stays in its preparation.
    ASSERT_EQ(0, runShell("mkdir -p " + shellQuoted(statePath("pfctl"))));
    std::string hold = statePath("pfctl/hold-f");
    ASSERT_TRUE(writeWholeFile(hold, ""));
    std::unique_ptr<Program> watcher = startClient({connect}, "HEALTH_STATE", std::string(), 120);
    bool preparing = waitUntil(loads, 60000);
    std::unique_ptr<Program> down = startClient({"{\"cmd\":1}"}, "HEALTH_STATE", std::string(), 120);
    // The DISCONNECT found nothing up yet and waits for the CONNECT to give way.
    bool waiting = preparing && waitUntil(
                                    [&] {
                                        return !finals(*watcher).empty() ||
                                               e2e::decryptedLogs(m_root.path())
                                                       .find("DisconnectCommand: waiting for the connection commands") !=
                                                   std::string::npos;
                                    },
                                    60000);
    std::vector<std::string> early = finals(*watcher);
    unlink(hold.c_str());
    ASSERT_TRUE(preparing) << readWholeFile(statePath("journal"));
    ASSERT_TRUE(waiting) << e2e::decryptedLogs(m_root.path());
    EXPECT_TRUE(early.empty()) << watcher->output();

    // The final state comes once the weak kill switch is down again.
    ASSERT_TRUE(waitUntil([&] { return !finals(*watcher).empty(); }, 60000)) << watcher->output();
    std::string journalThen = readWholeFile(statePath("journal"));
    size_t load = journalThen.rfind("pfctl -f ");
    EXPECT_NE(std::string::npos, journalThen.find("pfctl -d", load == std::string::npos ? 0 : load)) << journalThen;

    // A CONNECT now waits until the DISCONNECT is over: whatever either sent
    // comes before its CONN_FAILED.
    std::unique_ptr<Program> again = startClient({connect}, "VPN_STATE", std::string(), 120);
    EXPECT_EQ(0, again->exitCode(60000)) << again->output();
    ASSERT_TRUE(waitUntil([&] { return finals(*watcher).size() >= 2; }, 60000)) << watcher->output();
    ask("{\"cmd\":8}", "HEALTH_STATE");
    EXPECT_EQ(0, watcher->exitCode(20000));
    EXPECT_EQ(0, down->exitCode(20000));
    for (Program* client : {watcher.get(), down.get()}) {
        std::vector<std::string> expected = {"DISCONNECTED", "CONN_FAILED"};
        EXPECT_EQ(expected, finals(*client)) << client->output();
    }
    EXPECT_EQ("Disabled", splitLines(readWholeFile(statePath("pfctl/status"))).at(0));
    EXPECT_NE(0, access((m_root.path() + "/etc/pf.velmora.conf").c_str(), F_OK));
}

TEST_F(DaemonTest, ClientsOfOtherSignersAreRefusedWhileTheSignedOneIsServed)
{
    startDaemon();
    std::string otherKey = m_files.file("other.pem");
    ASSERT_EQ(0, runShell("openssl genpkey -algorithm ed25519 -out " + shellQuoted(otherKey) + " 2>/dev/null"));
    std::string developmentKey = sourceDir() + "/keys/development-codesign-private.pem";

    // The signed client stays connected until HEALTH_STATE.
    std::unique_ptr<Program> good = startClient({"{\"cmd\":6}"}, "HEALTH_STATE", std::string(), 30);
    ASSERT_TRUE(waitUntil([&] { return !good->output().empty(); }, 10000)) << good->errors();

    struct Case {
        const char* name;
        std::string program;
    };
    std::vector<Case> cases = {
        {"unsigned", clientCopy("unsigned-client", "", "")},
        {"another team", clientCopy("other-team-client", m_team == "OTHERTEAM1" ? "OTHERTEAM2" : "OTHERTEAM1",
                                    developmentKey)},
        {"another key", clientCopy("other-key-client", m_team, otherKey)},
    };
    std::vector<std::unique_ptr<Program>> refused;
    for (const Case& c : cases)
        refused.push_back(startClient({"{\"cmd\":5}"}, "IPV6_STATE", c.program, 10));
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // 4: the daemon closed the connection.
        EXPECT_EQ(4, refused[i]->exitCode(15000)) << refused[i]->errors();
        EXPECT_EQ("", refused[i]->output());
    }

    ask("{\"cmd\":8}", "HEALTH_STATE");
    EXPECT_EQ(0, good->exitCode(10000));
    // Nothing the refused clients sent was run: no IPV6_STATE reached the
    // signed client.
    std::vector<std::string> expected = {
        "{\"notificationType\":\"GET_VPN_STATE\",\"protocol\":\"none\",\"serverIP\":\"\",\"state\":\"DISCONNECTED\"}",
        "{\"notificationType\":\"HEALTH_STATE\",\"state\":\"OK\"}"};
    EXPECT_EQ(expected, splitLines(good->output()));
}

// The address of a Unix socket path.
sockaddr_un unixAddress(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

// What comes back on fd until the daemon closes it or timeoutMs pass:
// "<closed>" is appended when it closed.
std::string readUntilClosed(int fd, int timeoutMs)
{
    std::string got;
    char buffer[4096];
    bool closed = waitUntil(
        [&] {
            pollfd readable{fd, POLLIN, 0};
            if (poll(&readable, 1, 10) <= 0)
                return false;
            ssize_t n = read(fd, buffer, sizeof buffer);
            if (n > 0)
                got.append(buffer, size_t(n));
            return n <= 0;
        },
        timeoutMs);
    return closed ? got + "<closed>" : got;
}

int threadCount(pid_t pid)
{
    return countEntries("/proc/" + std::to_string(pid) + "/task");
}

TEST_F(DaemonTest, ASocketSharedWithAnUnsignedParentIsNotServed)
{
    startDaemon();
    // This test is the unsigned parent. Its child connects a socket both
    // hold, then becomes the signed client (which keeps the socket: it is
    // not close-on-exec) and stays, waiting for a type that never comes.
    int shared = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(shared, 0);
    sockaddr_un address = unixAddress(socketPath());
    std::string client = clientPath();
    std::string sock = socketPath();
    std::string output = m_files.file("signed-child");
    const char* argv[] = {client.c_str(), "--socket", sock.c_str(), "--timeout", "60", "--wait", "NEVER",
                          "--",           "{\"cmd\":6}", nullptr};
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (connect(shared, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            _exit(126);
        int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || dup2(out, 1) != 1)
            _exit(126);
        execv(argv[0], const_cast<char**>(argv));
        _exit(127);
    }
    // Once the child runs the signed client and is served itself,
    bool childServed = waitUntil([&] { return !readWholeFile(output).empty(); }, 20000);
    // the parent writes CHECK_FIREWALL on the shared socket.
    std::string frame = ipcEncodeFrame({{"cmd", IpcValue::fromString("{\"cmd\":3}")}});
    // (Should the daemon have closed it already, the write fails and the
    // answer is the same.)
    send(shared, frame.data(), frame.size(), MSG_NOSIGNAL);
    std::string answer = readUntilClosed(shared, 20000);
    close(shared);
    std::string childSaw = readWholeFile(output);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);

    ASSERT_TRUE(childServed);
    // Closed without a word, and nothing ran: no FIREWALL_STATE reached the
    // signed child either, and pf was never asked.
    EXPECT_EQ("<closed>", answer);
    EXPECT_EQ(
        "{\"notificationType\":\"GET_VPN_STATE\",\"protocol\":\"none\",\"serverIP\":\"\",\"state\":\"DISCONNECTED\"}\n",
        childSaw);
    EXPECT_FALSE(contains(journal(), "pfctl -d"));
}

TEST_F(DaemonTest, AThousandIdleConnectionsOfNobodyTakeNoThreadsAndTheSignedClientIsStillAnswered)
{
    startDaemon();
    const std::string health = "{\"notificationType\":\"HEALTH_STATE\",\"state\":\"OK\"}";
    ASSERT_EQ(std::vector<std::string>{health}, ask("{\"cmd\":8}", "HEALTH_STATE"));
    const int threadsBefore = threadCount(m_daemon->pid());
    ASSERT_GT(threadsBefore, 0);

    // nobody opens 1,000 connections and sends nothing.
    chmod(m_root.path().c_str(), 0755);
    UserPeers nobody(socketPath(), 65534, 1000);

    // The signed client is answered while they wait, without a thread each.
    std::vector<std::string> answer = ask("{\"cmd\":8}", "HEALTH_STATE");
    int threadsAfter = threadCount(m_daemon->pid());

    ASSERT_GE(nobody.connected(), 0);
    EXPECT_EQ(1000, nobody.connected());
    EXPECT_EQ(std::vector<std::string>{health}, answer);
    // A few threads may come and go with the commands; not one per peer.
    EXPECT_LT(threadsAfter, threadsBefore + 20) << threadsBefore << " threads before";
}

TEST_F(DaemonTest, SigtermRevertsEveryFilterAndExitsZero)
{
    startDaemon();
    ASSERT_EQ(std::vector<std::string>{"{\"notificationType\":\"HEALTH_STATE\",\"state\":\"OK\"}"},
              ask("{\"cmd\":8}", "HEALTH_STATE"));

    // Leave the system as a running kill switch and IPv6 filter would: pf
    // enabled with the rule file in place, IPv6 off on a service.
    ASSERT_EQ(0, runShell("mkdir -p " + shellQuoted(statePath("pfctl")) + " " +
                          shellQuoted(statePath("networksetup"))));
    ASSERT_TRUE(writeWholeFile(statePath("pfctl/status"), "Enabled\n"));
    ASSERT_TRUE(writeWholeFile(m_root.path() + "/etc/pf.velmora.conf", "block all\n"));
    ASSERT_EQ(0, runShell("PELLORIX_ROOT=" + shellQuoted(m_root.path()) + " PATH=" +
                          shellQuoted(sourceDir() + "/platform/macos-tools") +
                          ":/usr/bin:/bin networksetup -setv6off Wi-Fi >/dev/null"));
    std::string wifi = statePath("networksetup/" + std::string("57692d4669") + ".ipv6");
    ASSERT_EQ("Off", splitLines(readWholeFile(wifi)).at(0));

    // Two in a row: one stop.
    kill(m_daemon->pid(), SIGTERM);
    kill(m_daemon->pid(), SIGTERM);
    int status = m_daemon->wait(15000);
    ASSERT_NE(-1, status) << "still running";
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(0, WEXITSTATUS(status));

    EXPECT_EQ("Disabled", splitLines(readWholeFile(statePath("pfctl/status"))).at(0));
    EXPECT_NE(0, access((m_root.path() + "/etc/pf.velmora.conf").c_str(), F_OK));
    std::string ipv6 = readWholeFile(wifi);
    EXPECT_TRUE(ipv6.empty() || splitLines(ipv6).at(0) == "Automatic") << ipv6;
    // The socket went with the daemon.
    EXPECT_NE(0, access(socketPath().c_str(), F_OK));
}

// A listening loopback socket: the reachability probe gets through.
class OpenLoopbackPort {
public:
    OpenLoopbackPort()
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            listen(m_fd, 64) == 0 && getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            m_port = ntohs(address.sin_port);
    }
    ~OpenLoopbackPort()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};

TEST_F(DaemonTest, IdleDnsRepairRunsItsSequenceWhenTheResolverFails)
{
    if (access("/usr/bin/unshare", X_OK) != 0)
        GTEST_SKIP() << "no unshare";
    // The daemon runs in a private mount namespace whose resolver is
    // 127.0.0.1 only, where nothing answers: no name resolves and no query
    // leaves the machine. The internet probe reaches a loopback listener.
    OpenLoopbackPort open;
    ASSERT_GT(open.port(), 0);
    std::string resolv = m_files.file("resolv.conf");
    ASSERT_TRUE(writeWholeFile(resolv, "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n"));
    std::string tools = "PELLORIX_ROOT=" + shellQuoted(m_root.path()) + " PATH=" +
                        shellQuoted(sourceDir() + "/platform/macos-tools") + ":/usr/bin:/bin networksetup ";
    ASSERT_EQ(0, runShell(tools + "-setdnsservers Wi-Fi 192.0.2.53 >/dev/null"));
    ASSERT_EQ(0, runShell(tools + "-setsearchdomains Wi-Fi corp.example >/dev/null"));
    if (runShell("unshare -m --propagation private /bin/bash -c " +
                 shellQuoted("mount --bind " + shellQuoted(resolv) + " /etc/resolv.conf")) != 0)
        GTEST_SKIP() << "no private mount namespace here";

    std::vector<std::string> env = daemonEnvironment();
    for (std::string& e : env) {
        if (e.rfind("PELLORIX_PROBE_TARGETS=", 0) == 0)
            e = "PELLORIX_PROBE_TARGETS=127.0.0.1:" + std::to_string(open.port());
        if (e.rfind("PELLORIX_API_HOST=", 0) == 0)
            e = "PELLORIX_API_HOST=pellorix-unresolvable.invalid";
    }
    std::string line = "mount --bind " + shellQuoted(resolv) + " /etc/resolv.conf && exec " + shellQuoted(daemonPath());
    m_daemon.reset(new Program({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/bash", "-c", line}, env,
                               m_files.file("daemon.out")));

    // The whole fall-back sequence: every service emptied, then the settings
    // in force at the start written back.
    auto restored = [&] {
        std::vector<std::string> j = journal();
        bool emptied = false;
        for (const std::string& l : j) {
            if (l == "networksetup -setdnsservers Wi-Fi Empty")
                emptied = true;
            if (emptied && l == "networksetup -setsearchdomains Wi-Fi corp.example")
                return true;
        }
        return false;
    };
    ASSERT_TRUE(waitUntil(restored, 60000)) << readWholeFile(statePath("journal")) << m_daemon->errors();

    std::vector<std::string> j = journal();
    EXPECT_TRUE(contains(j, "networksetup -listallnetworkservices"));
    EXPECT_TRUE(contains(j, "networksetup -getdnsservers Wi-Fi"));
    EXPECT_TRUE(contains(j, "networksetup -setdnsservers Wi-Fi 192.0.2.53"));
    // Nothing broken is kept: the service has its own settings again and no
    // settings file was written from the broken state.
    EXPECT_EQ(std::vector<std::string>{"192.0.2.53"}, splitLines(readWholeFile(statePath("networksetup/57692d4669.dns"))));
    EXPECT_NE(0, access((m_root.path() + "/Library/Application Support/Velmora/dns-settings.conf").c_str(), F_OK));

    kill(m_daemon->pid(), SIGTERM);
    EXPECT_EQ(0, m_daemon->exitCode(15000));
}

// The dispatcher makes the backend token client at start, which logs an
// invalid backend address once; the default address stays in use.
TEST_F(DaemonTest, AnInvalidBackendAddressIsLoggedOnceAtStart)
{
    std::vector<std::string> env = daemonEnvironment();
    env.push_back("PELLORIX_API_IPV4=203.0.113.999");
    m_daemon.reset(new Program({daemonPath()}, env, m_files.file("daemon.out")));
    ASSERT_TRUE(e2e::waitForSocket(socketPath(), 10000)) << m_daemon->errors();
    ask("{\"cmd\":8}", "HEALTH_STATE");
    kill(m_daemon->pid(), SIGTERM);
    EXPECT_EQ(0, m_daemon->exitCode(15000));
    std::string log = e2e::shellOutput(e2e::logreadPath() + " --key " + shellQuoted(sourceDir()) +
                                       "/keys/development-log-private.pem " + shellQuoted(m_root.path()) +
                                       "/Library/Logs/Velmora/VelmoraCore-*.log 2>&1");
    const std::string line = "Settings: invalid PELLORIX_API_IPV4 \"203.0.113.999\": the default 203.0.113.10 is used";
    size_t first = log.find(line);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
}

TEST_F(DaemonTest, SecondDaemonOnTheSameSocketExitsOneAndLeavesTheFirstAlone)
{
    startDaemon();
    Program second({daemonPath()}, daemonEnvironment(), m_files.file("second.out"));
    EXPECT_EQ(1, second.exitCode(15000)) << second.errors();
    // The first one still serves, its socket in place, and nobody touched pf.
    EXPECT_EQ(std::vector<std::string>{"{\"notificationType\":\"HEALTH_STATE\",\"state\":\"OK\"}"},
              ask("{\"cmd\":8}", "HEALTH_STATE"));
    for (const std::string& line : journal())
        EXPECT_NE(0u, line.find("pfctl")) << line;
}

// The second daemon writes a header with its own session key into the day's
// main log; the first daemon's later entries still read back.
TEST_F(DaemonTest, ASecondDaemonLeavesTheFirstDaemonsLogReadable)
{
    startDaemon();
    EXPECT_EQ(1u, ask("{\"cmd\":8}", "HEALTH_STATE").size());
    Program second({daemonPath()}, daemonEnvironment(), m_files.file("second.out"));
    EXPECT_EQ(1, second.exitCode(15000)) << second.errors();
    EXPECT_EQ(1u, ask("{\"cmd\":6}", "GET_VPN_STATE").size());
    kill(m_daemon->pid(), SIGTERM);
    EXPECT_EQ(0, m_daemon->exitCode(15000));

    const std::string out = m_files.file("logread.out");
    int status = runShell(shellQuoted(e2e::logreadPath()) + " --key " +
                          shellQuoted(sourceDir() + "/keys/development-log-private.pem") + " " +
                          shellQuoted(m_root.path()) + "/Library/Logs/Velmora/VelmoraCore-*.log > " + shellQuoted(out) +
                          " 2>&1");
    std::string log = readWholeFile(out);
    EXPECT_EQ(0, status) << log;
    EXPECT_EQ(std::string::npos, log.find("undecryptable")) << log;

    // Entries of both, and of the first after the second's last.
    const std::string first = "\t" + std::to_string(m_daemon->pid()) + "\t";
    const std::string other = "\t" + std::to_string(second.pid()) + "\t";
    std::vector<std::string> lines = splitLines(log);
    int lastOfSecond = -1;
    int firstAfter = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find(other) != std::string::npos)
            lastOfSecond = int(i);
        else if (lastOfSecond >= 0 && lines[i].find(first) != std::string::npos)
            ++firstAfter;
    }
    EXPECT_GE(lastOfSecond, 0) << log;
    EXPECT_GT(firstAfter, 0) << log;
}

TEST_F(DaemonTest, WithoutRootItExitsOneAndMakesNoSocket)
{
    if (access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "no setpriv";
    // Everything reachable for nobody, and a socket folder nobody could
    // write to: only the root check can stop the daemon here.
    TempDir place;
    chmod(place.path().c_str(), 0755);
    chmod(m_root.path().c_str(), 0755);
    ASSERT_EQ(0, runShell("mkdir -p " + shellQuoted(m_root.path() + "/var/run") + " && chmod 0777 " +
                          shellQuoted(m_root.path() + "/var") + " " + shellQuoted(m_root.path() + "/var/run")));
    std::string daemon = place.file("com.velmora.Pellorix");
    ASSERT_TRUE(writeWholeFile(daemon, readWholeFile(daemonPath()), 0755));
    ASSERT_TRUE(writeWholeFile(daemon + ".sig", readWholeFile(daemonPath() + ".sig")));

    Program program(e2e::asNobody({daemon}), daemonEnvironment(), place.file("out"));
    EXPECT_EQ(1, program.exitCode(15000)) << program.errors();
    EXPECT_NE(0, access(socketPath().c_str(), F_OK));
}

TEST_F(DaemonTest, ALinkedLogFolderReceivesNothing)
{
    // Root's logs and their seven-day rotation would go wherever it points.
    std::string elsewhere = m_files.file("elsewhere");
    ASSERT_EQ(0, runShell("mkdir -p " + shellQuoted(elsewhere) + " " + shellQuoted(m_root.file("Library/Logs")) +
                          " && ln -s " + shellQuoted(elsewhere) + " " + shellQuoted(m_root.file("Library/Logs/Velmora"))));
    ASSERT_TRUE(writeWholeFile(elsewhere + "/VelmoraCore-2026-01-01.log", "old\n"));
    startDaemon();
    EXPECT_EQ(std::vector<std::string>{"{\"notificationType\":\"HEALTH_STATE\",\"state\":\"OK\"}"},
              ask("{\"cmd\":8}", "HEALTH_STATE"));
    kill(m_daemon->pid(), SIGTERM);
    EXPECT_EQ(0, m_daemon->exitCode(15000));
    EXPECT_EQ("old\n", readWholeFile(elsewhere + "/VelmoraCore-2026-01-01.log"));
    EXPECT_EQ("VelmoraCore-2026-01-01.log\n", e2e::shellOutput("ls -A " + shellQuoted(elsewhere)));
    EXPECT_NE(std::string::npos, m_daemon->errors().find("Refusing the log folder")) << m_daemon->errors();
}

// The attack of a local user: through the signed client, nobody names a
// program of their own as openvpn.
TEST_F(DaemonTest, AsNobodyAProgramOfTheirsNeverRunsAsRoot)
{
    if (access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "no setpriv";
    ASSERT_EQ(0, chmod(m_root.path().c_str(), 0755)); // the socket within nobody's reach
    startDaemon();
    TempDir place;
    ASSERT_EQ(0, chmod(place.path().c_str(), 0755));
    std::string folder = place.file("nobodys");
    ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
    ASSERT_EQ(0, chown(folder.c_str(), 65534, 65534));
    // Only root can write the mark: the folder is root's.
    std::string mark = place.file("ran-as-root");
    ASSERT_TRUE(writeWholeFile(folder + "/openvpn", "#!/bin/sh\nid -u >" + shellQuoted(mark) + "\n", 0755));
    ASSERT_EQ(0, chown((folder + "/openvpn").c_str(), 65534, 65534));
    ASSERT_TRUE(writeWholeFile(place.file("profile.ovpn"), "client\ndev tun\n"));

    std::string connect = "{\"cmd\":0,\"data\":{\"mode\":\"openvpn\",\"server\":\"192.0.2.1\",\"server_ip\":"
                          "\"192.0.2.1\",\"auth_uname\":\"u\",\"auth_passwd\":\"p\",\"openvpn_root\":\"" +
                          folder + "/\",\"port\":1194,\"ovpn_profile\":\"" + place.file("profile.ovpn") + "\"}}";
    Program watcher(e2e::asNobody({clientPath(), "--socket", socketPath(), "--timeout", "120", "--wait",
                                   "HEALTH_STATE", "--", connect}),
                    {"PATH=/usr/bin:/bin"}, m_files.file("nobody.out"));
    bool failed = waitUntil([&] { return watcher.output().find("\"state\":\"CONN_FAILED\"") != std::string::npos; },
                            60000);
    ask("{\"cmd\":8}", "HEALTH_STATE");
    EXPECT_EQ(0, watcher.exitCode(10000)) << watcher.errors();
    EXPECT_TRUE(failed) << watcher.output();
    EXPECT_EQ(std::string::npos, watcher.output().find("\"state\":\"CONNECTED\"")) << watcher.output();
    EXPECT_NE(0, access(mark.c_str(), F_OK)) << "ran as uid " << readWholeFile(mark);
}

// nobody connects, writes a command and then execs the signed client, with
// the connection kept across the exec or closed by it: the command is never
// run, however the race with the daemon goes.
TEST_F(DaemonTest, AsNobodyConnectWriteThenExecTheSignedClientIsNeverServed)
{
    ASSERT_EQ(0, chmod(m_root.path().c_str(), 0755)); // the socket within nobody's reach
    startDaemon();
    // CHECK_FIREWALL: were it run, pf would be asked to disable.
    const std::string frame = ipcEncodeFrame({{"cmd", IpcValue::fromString("{\"cmd\":3}")}});
    const sockaddr_un address = unixAddress(socketPath());
    const std::string client = clientPath();
    const std::string sock = socketPath();
    struct Case {
        const char* name;
        int socketFlags;
    };
    const std::vector<Case> cases = {{"kept across the exec", 0}, {"closed by the exec", SOCK_CLOEXEC}};
    const int tries = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < tries; ++i) {
            std::string output = m_files.file("trick" + std::to_string(m_clients++));
            const char* argv[] = {client.c_str(), "--socket", sock.c_str(), "--timeout", "20", "--wait",
                                  "HEALTH_STATE",  "--",       "{\"cmd\":8}", nullptr};
            pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                if (out < 0 || dup2(out, 1) != 1 || !becomeUser(65534))
                    _exit(126);
                int fd = socket(AF_UNIX, SOCK_STREAM | c.socketFlags, 0);
                if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
                    write(fd, frame.data(), frame.size()) != ssize_t(frame.size()))
                    _exit(125);
                execv(argv[0], const_cast<char**>(argv));
                _exit(127);
            }
            int status = -1;
            bool ended = waitUntil([&] { return waitpid(child, &status, WNOHANG) == child; }, 30000);
            if (!ended) {
                kill(child, SIGKILL);
                waitpid(child, nullptr, 0);
            }
            ASSERT_TRUE(ended);
            // The signed client itself is served.
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << readWholeFile(output);
        }
    }
    int served = 0;
    for (const std::string& line : journal())
        served += line == "pfctl -d";
    EXPECT_EQ(0, served) << "the trick's command ran " << served << " times in " << 2 * tries << " tries";
}

// A folder of nobody's in a place nobody can reach.
std::string nobodysFolder(const TempDir& place)
{
    chmod(place.path().c_str(), 0755);
    std::string folder = place.file("nobodys");
    EXPECT_EQ(0, mkdir(folder.c_str(), 0755));
    EXPECT_EQ(0, chown(folder.c_str(), 65534, 65534));
    return folder;
}

// A copy of the client in folder, nobody's.
std::string nobodysClient(const std::string& folder)
{
    std::string program = folder + "/pellorix-client";
    EXPECT_TRUE(writeWholeFile(program, readWholeFile(clientPath()), 0755));
    EXPECT_EQ(0, chown(program.c_str(), 65534, 65534));
    return program;
}

// The descriptors of process pid that are sockets; false when they cannot
// be read.
bool socketDescriptors(pid_t pid, std::vector<int>& fds)
{
    std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    fds.clear();
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return false;
    while (dirent* entry = readdir(dir)) {
        char target[64];
        ssize_t n = readlinkat(dirfd(dir), entry->d_name, target, sizeof target - 1);
        if (n > 7 && std::string(target, 7) == "socket:")
            fds.push_back(atoi(entry->d_name));
    }
    closedir(dir);
    return true;
}

// The sockets process pid holds.
int socketCount(pid_t pid)
{
    std::vector<int> fds;
    return socketDescriptors(pid, fds) ? int(fds.size()) : -1;
}

// Reads one value from fd within timeoutMs; meanwhile is called while it
// waits.
template <typename T>
bool readValue(int fd, T& value, int timeoutMs, const std::function<void()>& meanwhile = nullptr)
{
    bool ready = waitUntil(
        [&] {
            if (meanwhile)
                meanwhile();
            pollfd readable{fd, POLLIN, 0};
            return poll(&readable, 1, 0) == 1;
        },
        timeoutMs);
    return ready && read(fd, &value, sizeof value) == ssize_t(sizeof value);
}

// nobody starts the signed client, copies its admitted connection
// (pidfd_getfd: the copy is close-on-exec), writes a command on the copy and
// execs the signed client, which closes the copy: the command is never run,
// however the race with the daemon goes.
TEST_F(DaemonTest, AsNobodyACopiedConnectionWrittenThenExecTheSignedClientIsNeverServed)
{
    // A parent may copy its child's descriptors unless ptrace is restricted
    // further.
    const std::string scope = readWholeFile("/proc/sys/kernel/yama/ptrace_scope");
    if (!scope.empty() && atoi(scope.c_str()) >= 2)
        GTEST_SKIP() << "ptrace_scope is " << scope << ": nobody cannot copy its child's descriptors";
    ASSERT_EQ(0, chmod(m_root.path().c_str(), 0755)); // the socket within nobody's reach
    startDaemon();
    // CHECK_FIREWALL: were it run, pf would be asked to disable.
    const std::string frame = ipcEncodeFrame({{"cmd", IpcValue::fromString("{\"cmd\":3}")}});
    const std::string client = clientPath();
    const std::string sock = socketPath();
    // The holder waits for a type that never comes: its connection stays.
    const char* holderArgv[] = {client.c_str(), "--socket", sock.c_str(), "--timeout", "60", "--wait", "NEVER",
                                "--",           "{\"cmd\":6}", nullptr};
    const char* execArgv[] = {client.c_str(), "--socket", sock.c_str(), "--timeout", "20", "--wait",
                              "HEALTH_STATE",  "--",       "{\"cmd\":8}", nullptr};
    // How far the trick got, as its process tells.
    struct Outcome {
        int stage;  // 0: copied and written; 1: pidfd_open, 2: pidfd_getfd, 3: the write failed
        int error;
    };
    const int tries = 20;
    for (int i = 0; i < tries; ++i) {
        SCOPED_TRACE("try " + std::to_string(i));
        const std::string holderOutput = m_files.file("holder" + std::to_string(i));
        const std::string trickOutput = m_files.file("trick" + std::to_string(i));
        // Both clients' complaints.
        const std::string trickErrors = trickOutput + ".err";
        int report[2], go[2];
        ASSERT_EQ(0, pipe2(report, O_CLOEXEC));
        ASSERT_EQ(0, pipe2(go, O_CLOEXEC));
        pid_t trick = fork();
        ASSERT_GE(trick, 0);
        if (trick == 0) {
            // System calls only: the test is multithreaded.
            int out = open(trickOutput.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            int err = open(trickErrors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            int holderOut = open(holderOutput.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (out < 0 || err < 0 || holderOut < 0 || dup2(err, 2) != 2 || !becomeUser(65534))
                _exit(126);
            pid_t holder = fork();
            if (holder == 0) {
                if (dup2(holderOut, 1) != 1)
                    _exit(126);
                execv(holderArgv[0], const_cast<char**>(holderArgv));
                _exit(127);
            }
            int fd = -1;
            if (holder < 0 || write(report[1], &holder, sizeof holder) != ssize_t(sizeof holder) ||
                read(go[0], &fd, sizeof fd) != ssize_t(sizeof fd))
                _exit(125);
            Outcome outcome{0, 0};
            int pidfd = int(syscall(SYS_pidfd_open, holder, 0));
            int copy = pidfd < 0 ? -1 : int(syscall(SYS_pidfd_getfd, pidfd, fd, 0));
            if (pidfd < 0)
                outcome = Outcome{1, errno};
            else if (copy < 0)
                outcome = Outcome{2, errno};
            else if (send(copy, frame.data(), frame.size(), MSG_NOSIGNAL) != ssize_t(frame.size()))
                outcome = Outcome{3, errno};
            if (write(report[1], &outcome, sizeof outcome) != ssize_t(sizeof outcome) || outcome.stage != 0)
                _exit(125);
            if (dup2(out, 1) != 1)
                _exit(126);
            execv(execArgv[0], const_cast<char**>(execArgv));
            _exit(127);
        }
        close(report[1]);
        close(go[0]);
        pid_t holder = -1;
        std::shared_ptr<void> cleanup(nullptr, [&](void*) {
            close(report[0]);
            close(go[1]);
            if (holder > 0 && e2e::alive(holder))
                kill(holder, SIGKILL);
            if (waitpid(trick, nullptr, WNOHANG) == 0) {
                kill(trick, SIGKILL);
                waitpid(trick, nullptr, 0);
            }
        });
        ASSERT_TRUE(readValue(report[0], holder, 30000));
        // Once the holder is admitted and answered, its connection is copied.
        ASSERT_TRUE(waitUntil([&] { return !readWholeFile(holderOutput).empty(); }, 30000)) << "the holder was not served";
        // Its connection: its one socket past standard input, output and
        // error (which it got from this test and may be sockets too).
        std::vector<int> sockets;
        ASSERT_TRUE(socketDescriptors(holder, sockets));
        sockets.erase(std::remove_if(sockets.begin(), sockets.end(), [](int fd) { return fd <= 2; }), sockets.end());
        ASSERT_EQ(1u, sockets.size());
        ASSERT_EQ(ssize_t(sizeof(int)), write(go[1], &sockets[0], sizeof(int)));
        Outcome outcome{-1, 0};
        ASSERT_TRUE(readValue(report[0], outcome, 30000));
        if (outcome.stage != 0 && outcome.error == ENOSYS)
            GTEST_SKIP() << (outcome.stage == 1 ? "no pidfd_open" : "no pidfd_getfd") << " on this kernel";
        ASSERT_EQ(0, outcome.stage) << strerror(outcome.error);

        int status = -1;
        ASSERT_TRUE(waitUntil([&] { return waitpid(trick, &status, WNOHANG) == trick; }, 30000));
        // The signed client it became is served on a connection of its own;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << status << " " << readWholeFile(trickOutput) << readWholeFile(trickErrors);
        // the copied one is closed, and the holder goes with it, never
        // answered for the command.
        auto answered = [&] { return readWholeFile(holderOutput).find("FIREWALL_STATE") != std::string::npos; };
        EXPECT_TRUE(waitUntil([&] { return !e2e::alive(holder) || answered(); }, 30000));
        EXPECT_FALSE(answered()) << readWholeFile(holderOutput);
    }
    int served = 0;
    for (const std::string& line : journal())
        served += line == "pfctl -d";
    EXPECT_EQ(0, served) << "pf was asked to disable " << served << " times in " << tries << " tries";
}

// nobody, in a user and pid namespace of its own (unshare -Urp --fork
// --mount-proc), starts the signed client, copies its connection and writes
// GET_VPN_STATE and CHECK_FIREWALL on the copy from its own unsigned
// program, naming the signed client in SCM_CREDENTIALS, as the namespace
// lets it: the kernel hands the daemon the named process as the writer.
// Nothing is served, and the log says why; the signed client in the
// daemon's own namespace is answered.
TEST_F(DaemonTest, AsNobodyInANamespaceOfItsOwnAWriterNamingTheSignedClientIsNeverServed)
{
    const std::string trick = binaryDir() + "/pellorix-forged-writer";
    ASSERT_EQ(0, access(trick.c_str(), X_OK)) << trick;
    if (access("/usr/bin/unshare", X_OK) != 0 || access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "no unshare or setpriv";
    ASSERT_EQ(0, chmod(m_root.path().c_str(), 0755)); // the socket within nobody's reach
    startDaemon();
    TempDir place;
    const std::string folder = nobodysFolder(place);
    const int tries = 10;
    int answeredTries = 0;
    for (int i = 0; i < tries; ++i) {
        SCOPED_TRACE("try " + std::to_string(i));
        const std::string holderOutput = folder + "/holder" + std::to_string(i);
        Program run(e2e::asNobody({"/usr/bin/unshare", "-Urp", "--mount-proc", "--kill-child", trick, clientPath(),
                                   socketPath(), holderOutput}),
                    {"PATH=/usr/bin:/bin"}, m_files.file("trick" + std::to_string(i)));
        const int code = run.exitCode(120000);
        if (code != 0 && run.errors().find("unshare failed") != std::string::npos)
            GTEST_SKIP() << "nobody cannot make a user and pid namespace here: " << run.errors();
        ASSERT_EQ(0, code) << run.output() << run.errors();
        e2e::expectNoSanitizerReport(run.errors());
        const std::string did = run.output();
        if (did.find("Function not implemented") != std::string::npos)
            GTEST_SKIP() << "no pidfd_open or pidfd_getfd on this kernel";
        // Written, or the signed client's connection was closed before the
        // trick could copy it (refused).
        EXPECT_TRUE(did.compare(0, 7, "written") == 0 || did.compare(0, 13, "write failed:") == 0 ||
                    did == "no copy: No such process\n")
            << did;
        const std::string saw = readWholeFile(holderOutput);
        answeredTries += saw.find("VPN_STATE") != std::string::npos || saw.find("FIREWALL_STATE") != std::string::npos;
    }
    int pfDisabled = 0;
    for (const std::string& line : journal())
        pfDisabled += line == "pfctl -d";
    EXPECT_EQ(0, answeredTries) << "answered in " << answeredTries << " of " << tries << " tries";
    EXPECT_EQ(0, pfDisabled) << "pf was asked to disable " << pfDisabled << " times in " << tries << " tries";
    EXPECT_TRUE(waitUntil([&] {
        return e2e::decryptedLogs(m_root.path()).find("is in another pid namespace") != std::string::npos;
    })) << e2e::decryptedLogs(m_root.path());
    EXPECT_EQ(std::vector<std::string>{"{\"notificationType\":\"HEALTH_STATE\",\"state\":\"OK\"}"},
              ask("{\"cmd\":8}", "HEALTH_STATE"));
}

// A signed client whose other thread forks without pause, each child
// working 0, 0.1 or 2 ms before it execs a helper: at every connection some
// children hold copies of it that their exec closes while they are checked.
// Every round trip is answered.
TEST_F(DaemonTest, ASignedClientThatStartsProgramsWhileItConnectsIsServedEveryTime)
{
    const std::string program = binaryDir() + "/pellorix-forking-client";
    ASSERT_EQ(0, access(program.c_str(), X_OK)) << program;
    startDaemon();
    for (const char* gapUs : {"0", "100", "2000"}) {
        SCOPED_TRACE(std::string(gapUs) + " us from fork to exec");
        Program client({program, socketPath(), "20", gapUs}, {"PATH=/usr/bin:/bin"},
                       m_files.file("forking-client" + std::string(gapUs)));
        EXPECT_EQ(0, client.exitCode(600000)) << client.output() << client.errors();
        EXPECT_NE(std::string::npos, client.output().find("answered 20 of 20")) << client.output();
    }
}

TEST_F(DaemonTest, AsNobodyAFifoForASignatureHoldsUpNoOne)
{
    ASSERT_EQ(0, chmod(m_root.path().c_str(), 0755)); // the socket within nobody's reach
    startDaemon();
    TempDir place;
    std::string program = nobodysClient(nobodysFolder(place));
    std::string fifo = program + ".sig";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644));
    ASSERT_EQ(0, chown(fifo.c_str(), 65534, 65534));
    const int socketsBefore = socketCount(m_daemon->pid());

    Program peer(e2e::asNobody({program, "--socket", socketPath(), "--timeout", "60", "--wait", "HEALTH_STATE", "--",
                                "{\"cmd\":8}"}),
                 {"PATH=/usr/bin:/bin"}, m_files.file("fifo-peer"));
    // Once the daemon has taken it in (or already sent it away), nobody
    // writes to the FIFO: whatever opened it for reading would wait.
    ASSERT_TRUE(waitUntil([&] { return socketCount(m_daemon->pid()) > socketsBefore || peer.wait(0) >= 0; }, 20000));
    int code = -1;
    std::vector<std::string> answer = ask("{\"cmd\":8}", "HEALTH_STATE", &code);
    EXPECT_EQ(0, code);
    EXPECT_EQ(std::vector<std::string>{"{\"notificationType\":\"HEALTH_STATE\",\"state\":\"OK\"}"}, answer);

    // Let a reader that waits go, then the peer must have been sent away.
    int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0)
        close(writer);
    EXPECT_LT(writer, 0) << "the daemon was waiting for a writer of the FIFO";
    EXPECT_EQ(4, peer.exitCode(20000)) << peer.output() << peer.errors();
}

TEST_F(DaemonTest, AsNobodyAHugeExecutableIsRefusedUnreadAndHoldsUpNoOne)
{
    ASSERT_EQ(0, chmod(m_root.path().c_str(), 0755));
    startDaemon();
    TempDir place;
    std::string program = nobodysClient(nobodysFolder(place));
    // 300 MiB, sparse, with the real client's signature: bogus for it.
    ASSERT_EQ(0, truncate(program.c_str(), off_t(300) * 1024 * 1024));
    ASSERT_TRUE(writeWholeFile(program + ".sig", readWholeFile(clientPath() + ".sig")));
    ASSERT_EQ(0, chown((program + ".sig").c_str(), 65534, 65534));
    // The signed client is hashed at its first check (a sanitizer build's
    // is large): only what the huge one costs is counted.
    ASSERT_EQ(std::vector<std::string>{"{\"notificationType\":\"HEALTH_STATE\",\"state\":\"OK\"}"},
              ask("{\"cmd\":8}", "HEALTH_STATE"));
    const long long readBefore = bytesRead(m_daemon->pid());
    ASSERT_GE(readBefore, 0);

    Program peer(e2e::asNobody({program, "--socket", socketPath(), "--timeout", "60", "--wait", "HEALTH_STATE", "--",
                                "{\"cmd\":8}"}),
                 {"PATH=/usr/bin:/bin"}, m_files.file("huge-peer"));
    int code = -1;
    std::vector<std::string> answer = ask("{\"cmd\":8}", "HEALTH_STATE", &code);
    EXPECT_EQ(0, code);
    EXPECT_EQ(std::vector<std::string>{"{\"notificationType\":\"HEALTH_STATE\",\"state\":\"OK\"}"}, answer);
    EXPECT_EQ(4, peer.exitCode(60000)) << peer.output() << peer.errors();
    EXPECT_LT(bytesRead(m_daemon->pid()) - readBefore, 64LL * 1024 * 1024);
}

TEST_F(DaemonTest, RootsClientIsServedWhileOtherUsersFillTheTotalCap)
{
    ASSERT_EQ(0, chmod(m_root.path().c_str(), 0755));
    startDaemon();
    const int socketsBefore = socketCount(m_daemon->pid());
    // Four users' idle connections: 32 each, 128 in all.
    std::vector<std::unique_ptr<UserPeers>> users;
    for (uid_t uid : {65534u, 65533u, 65532u, 65531u}) {
        users.emplace_back(new UserPeers(socketPath(), uid, 32));
        ASSERT_EQ(32, users.back()->connected()) << uid;
    }
    ASSERT_TRUE(waitUntil([&] { return socketCount(m_daemon->pid()) >= socketsBefore + 128; }, 20000));
    UserPeers fifth(socketPath(), 65530, 1);
    ASSERT_EQ(1, fifth.connected());

    int code = -1;
    std::vector<std::string> answer = ask("{\"cmd\":8}", "HEALTH_STATE", &code);
    EXPECT_EQ(0, code);
    EXPECT_EQ(std::vector<std::string>{"{\"notificationType\":\"HEALTH_STATE\",\"state\":\"OK\"}"}, answer);
    // Another user still finds the total full.
    EXPECT_TRUE(waitUntil([&] { return fifth.closed() == 1; }));
}

// nobody's 32 connections, the first message of each written a byte at a
// time by 40 processes that stay: the daemon holds a few descriptors for
// each connection, not one for each writer, and root's client is answered
// meanwhile.
TEST_F(DaemonTest, AsNobodyManyProcessesWritingFirstMessagesHoldNoDescriptorEach)
{
    ASSERT_EQ(0, chmod(m_root.path().c_str(), 0755));
    startDaemon();
    const std::string health = "{\"notificationType\":\"HEALTH_STATE\",\"state\":\"OK\"}";
    // The signed client's first check leaves what it opens counted in.
    ASSERT_EQ(std::vector<std::string>{health}, ask("{\"cmd\":8}", "HEALTH_STATE"));
    const std::string daemonFds = "/proc/" + std::to_string(m_daemon->pid()) + "/fd";
    const int before = countEntries(daemonFds);
    ASSERT_GT(before, 0);
    int peak = before;
    auto sample = [&] { peak = std::max(peak, countEntries(daemonFds)); };

    const int connections = 32;
    const int writers = 40;
    // A length the bytes never reach: every first message stays incomplete.
    const char head[4] = {0, 0, 4, 0};
    const sockaddr_un address = unixAddress(socketPath());
    int made[2], pids[2], counts[2];
    ASSERT_EQ(0, pipe2(made, O_CLOEXEC));
    ASSERT_EQ(0, pipe2(pids, O_CLOEXEC));
    ASSERT_EQ(0, pipe2(counts, O_CLOEXEC));
    pid_t flood = fork();
    ASSERT_GE(flood, 0);
    if (flood == 0) {
        // System calls only: the test is multithreaded.
        int fds[connections];
        int n = 0;
        if (becomeUser(65534)) {
            for (; n < connections; ++n) {
                fds[n] = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (fds[n] < 0 || connect(fds[n], reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
                    write(fds[n], head, sizeof head) != ssize_t(sizeof head))
                    break;
            }
        }
        if (write(made[1], &n, sizeof n) != ssize_t(sizeof n))
            _exit(1);
        const pid_t self = getpid();
        for (int w = 0; w < writers; ++w) {
            pid_t writer = fork();
            if (writer == 0) {
                // Killed by its pid; with the flood too, should the test stop early.
                if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != self)
                    _exit(1);
                int written = 0;
                for (int i = 0; i < n; ++i)
                    written += send(fds[i], "w", 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1;
                if (write(counts[1], &written, sizeof written) != ssize_t(sizeof written))
                    _exit(1);
                for (;;)
                    pause();
            }
            if (write(pids[1], &writer, sizeof writer) != ssize_t(sizeof writer))
                _exit(1);
        }
        for (;;)
            pause();
    }
    for (int fd : {made[1], pids[1], counts[1]})
        close(fd);
    std::vector<pid_t> started;
    std::shared_ptr<void> cleanup(nullptr, [&](void*) {
        for (pid_t writer : started)
            kill(writer, SIGKILL);
        kill(flood, SIGKILL);
        waitpid(flood, nullptr, 0);
        for (int fd : {made[0], pids[0], counts[0]})
            close(fd);
    });
    int connected = -1;
    ASSERT_TRUE(readValue(made[0], connected, 30000));
    ASSERT_EQ(connections, connected);
    for (int w = 0; w < writers; ++w) {
        pid_t writer = -1;
        ASSERT_TRUE(readValue(pids[0], writer, 30000, sample));
        ASSERT_GT(writer, 0);
        started.push_back(writer);
    }

    // Root's signed client while they write.
    std::vector<std::string> answer = ask("{\"cmd\":8}", "HEALTH_STATE");
    sample();
    int written = 0;
    for (int w = 0; w < writers; ++w) {
        int count = -1;
        ASSERT_TRUE(readValue(counts[0], count, 30000, sample));
        written += count;
    }
    sample();

    EXPECT_EQ(std::vector<std::string>{health}, answer);
    // Enough went out for every connection to see a ninth writer.
    EXPECT_GE(written, connections * 9);
    // Each connection: its socket, the process that connected and 8 more.
    EXPECT_LE(peak, before + connections * (8 + 2) + 32) << before << " descriptors before";
}

TEST_F(DaemonTest, AsNobodyFloodsOfRefusedPeersAndDroppedCommandsGrowTheLogByAFewLinesASecond)
{
    ASSERT_EQ(0, chmod(m_root.path().c_str(), 0755));
    startDaemon();
    ASSERT_EQ(0, chmod(m_files.path().c_str(), 0755)); // nobody's client writes its output there
    ask("{\"cmd\":8}", "HEALTH_STATE");
    const size_t linesBefore = splitLines(e2e::decryptedLogs(m_root.path())).size();
    const auto start = std::chrono::steady_clock::now();

    // nobody, unsigned (this test program), connects and writes a command,
    // over and over: each is refused.
    const int refusals = 2000;
    const std::string frame = ipcEncodeFrame({{"cmd", IpcValue::fromString("{\"cmd\":3}")}});
    const sockaddr_un address = unixAddress(socketPath());
    int result[2];
    ASSERT_EQ(0, pipe(result));
    pid_t flood = fork();
    ASSERT_GE(flood, 0);
    if (flood == 0) {
        close(result[0]);
        int refused = 0;
        if (becomeUser(65534)) {
            for (int i = 0; i < refusals; ++i) {
                int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
                    break;
                char byte;
                if (write(fd, frame.data(), frame.size()) == ssize_t(frame.size()) && read(fd, &byte, 1) == 0)
                    ++refused;
                close(fd);
            }
        }
        ssize_t written = write(result[1], &refused, sizeof refused);
        _exit(written == ssize_t(sizeof refused) ? 0 : 1);
    }
    close(result[1]);
    int refused = -1;
    pollfd done{result[0], POLLIN, 0};
    bool flooded = poll(&done, 1, 120000) == 1 && read(result[0], &refused, sizeof refused) == sizeof refused;
    close(result[0]);
    if (!flooded)
        kill(flood, SIGKILL);
    waitpid(flood, nullptr, 0);
    ASSERT_TRUE(flooded);
    EXPECT_EQ(refusals, refused);

    // nobody's signed client sends far more than the queue holds at once.
    const int commands = 3000;
    std::vector<std::string> argv = {clientPath(), "--socket", socketPath(), "--timeout", "30", "--wait",
                                     "HEALTH_STATE", "--"};
    for (int i = 0; i < commands; ++i)
        argv.push_back("{\"cmd\":8}");
    Program sender(e2e::asNobody(argv), {"PATH=/usr/bin:/bin"}, m_files.file("sender"));
    EXPECT_EQ(0, sender.exitCode(60000)) << sender.errors();
    // Its connection is read to the end before the daemon sees it closed.
    const std::string closed = "XPC connection from peer(pid:" + std::to_string(sender.pid()) + ") has closed";
    ASSERT_TRUE(waitUntil(
        [&] {
            if (e2e::decryptedLogs(m_root.path()).find(closed) != std::string::npos)
                return true;
            usleep(200000);
            return false;
        },
        60000));
    const long long seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count() + 1;

    std::vector<std::string> lines = splitLines(e2e::decryptedLogs(m_root.path()));
    ASSERT_GE(lines.size(), linesBefore);
    long long noise = 0;
    int drops = 0;
    for (size_t i = linesBefore; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        drops += line.find("dropping: {\"cmd\":8}") != std::string::npos;
        // The work of each command the dispatcher took in has its lines.
        if (line.find("proccessing HEALTH_STATE command received from GUI") == std::string::npos &&
            line.find("sending notification data: {\"notificationType\":\"HEALTH_STATE\"") == std::string::npos)
            ++noise;
    }
    EXPECT_GE(drops, 1);
    // The rest: a few lines a second of each kind, however long it took.
    EXPECT_LE(noise, 100 * seconds) << noise << " lines in " << seconds << " s";
}

// The client sends any text it is given: only a development build signs it.
TEST(DaemonExecutable, AReleaseKeySignsTheDaemonButNotTheClient)
{
    if (e2e::runShell("command -v cmake >/dev/null && command -v ninja >/dev/null") != 0)
        GTEST_SKIP() << "no cmake or ninja";
    TempDir dir;
    std::string key = dir.file("release.pem");
    ASSERT_EQ(0, runShell("openssl genpkey -algorithm ed25519 -out " + shellQuoted(key) + " 2>/dev/null"));
    ASSERT_EQ(0, runShell("cmake -S " + shellQuoted(sourceDir()) + " -B " + shellQuoted(dir.file("build")) +
                          " -G Ninja -DPELLORIX_CODESIGN_KEY=" + shellQuoted(key) + " >" +
                          shellQuoted(dir.file("configure.out")) + " 2>&1"))
        << readWholeFile(dir.file("configure.out"));
    // The commands run after each link, by target.
    std::map<std::string, std::string> postBuild;
    std::string target;
    for (const std::string& line : splitLines(readWholeFile(dir.file("build/build.ninja")))) {
        if (line.compare(0, 6, "build ") == 0)
            target = line.substr(6, line.find(':') - 6);
        else if (line.compare(0, 15, "  POST_BUILD = ") == 0)
            postBuild[target] = line;
    }
    EXPECT_NE(std::string::npos, postBuild["com.velmora.Pellorix"].find("codesign --key " + key));
    EXPECT_EQ(std::string::npos, postBuild["pellorix-client"].find("codesign")) << postBuild["pellorix-client"];
    EXPECT_NE(std::string::npos, postBuild["pellorix-client"].find("pellorix-client.sig"));
    EXPECT_NE(std::string::npos, readWholeFile(dir.file("configure.out")).find("pellorix-client is a development tool"));
}

TEST(DaemonExecutable, CarriesBothPropertyLists)
{
    if (access("/usr/bin/objcopy", X_OK) != 0)
        GTEST_SKIP() << "no objcopy";
    TempDir dir;
    struct Case {
        const char* section;
        const char* file;
    };
    std::vector<Case> cases = {{".launchd_plist", "launchd.plist"}, {".info_plist", "Info.plist"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.section);
        std::string out = dir.file(c.file);
        ASSERT_EQ(0, runShell("objcopy -O binary --only-section=" + std::string(c.section) + " " +
                              shellQuoted(daemonPath()) + " " + shellQuoted(out)));
        std::string embedded = readWholeFile(out);
        EXPECT_EQ(readWholeFile(binaryDir() + "/plists/" + c.file), embedded);
        EXPECT_EQ(0u, embedded.find("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"));
    }
    std::string launchd = readWholeFile(dir.file("launchd.plist"));
    // The keys in their order.
    std::vector<std::string> keys = {"AssociatedBundleIdentifiers", "EnableTransactions", "EnvironmentVariables",
                                     "ExitTimeOut", "KeepAlive", "Label", "MachServices", "ProcessType", "Program",
                                     "RunAtLoad", "StandardErrorPath", "StandardOutPath"};
    size_t at = 0;
    for (const std::string& key : keys) {
        size_t found = launchd.find("\t<key>" + key + "</key>", at);
        EXPECT_NE(std::string::npos, found) << key;
        at = found == std::string::npos ? at : found;
    }
    std::string info = readWholeFile(dir.file("Info.plist"));
    EXPECT_NE(std::string::npos, info.find("<string>6.0.268</string>"));
    std::string team = readWholeFile(daemonPath() + ".sig");
    team = team.substr(17, team.find('\n') - 17);
    EXPECT_NE(std::string::npos, info.find("certificate leaf[subject.OU] = \"" + team + "\""));
}

} // namespace
