// OpenVPN tunnels end to end: the real daemon runs inside the client namespace
// of a throw-away test bed (scripts/ovpn-testbed.sh) and drives the machine's
// openvpn against a real server in the bed's server namespace; the signed
// client speaks to it over the socket in the sandbox root.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/e2esupport.h"
#include "tests/testsupport.h"
#include "util/qjson.h"

namespace {

using e2e::clientPath;
using e2e::contains;
using e2e::daemonPath;
using e2e::Program;
using e2e::runShell;
using e2e::shellOutput;
using e2e::shellQuoted;

using e2e::kSocket;
// Escaped on the way to the management interface: the login proves it.
const char* const kBedPassword = "pw\"quote\\back-slash 1";

using e2e::ipPath;

// The test bed, made once for the program and removed at its end.
e2e::TestBed g_bed(sourceDir() + "/scripts/ovpn-testbed.sh", "TESTBED_");
std::string g_skip;     // why the machine cannot run these tests
std::string g_bedError; // why the bed could not be made

class BedEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (access("/usr/sbin/openvpn", X_OK) != 0) {
            g_skip = "no /usr/sbin/openvpn (apt-get install --no-install-recommends openvpn)";
            return;
        }
        g_skip = e2e::namespaceSkipReason();
        if (!g_skip.empty())
            return;
        // Orphans of the bed and of the daemon come to this process, which
        // reaps them, instead of lingering under an init that may not.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        if (!g_bed.up({}, {std::string("TESTBED_PASSWORD=") + kBedPassword}))
            g_bedError = g_bed.error();
        else if (g_bed["TESTBED_PASSWORD"] != kBedPassword)
            g_bedError = "the test bed's env file is not what was asked for";
    }

    void TearDown() override
    {
        g_bed.down();
        // Whatever ended under this process: the bed's servers, orphans.
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
};

const ::testing::Environment* const g_environment = ::testing::AddGlobalTestEnvironment(new BedEnvironment);

// One notification of the daemon, as the client printed it.
struct Note {
    std::string type;
    std::string state;
    std::string serverIP;
    std::string protocol;
    bool hasServer = false;
    bool hasProtocol = false;
};

std::vector<Note> parseNotes(const std::string& output)
{
    std::vector<Note> notes;
    for (const std::string& line : splitLines(output)) {
        qjson::value value;
        Note note;
        try {
            value.read(line);
            auto& map = value.map();
            auto field = [&](const char* key, std::string& into) {
                auto it = map.find(key);
                if (it == map.end() || it->second->type != qjson::value::type_string)
                    return false;
                into = it->second->string();
                return true;
            };
            field("notificationType", note.type);
            field("state", note.state);
            note.hasServer = field("serverIP", note.serverIP);
            note.hasProtocol = field("protocol", note.protocol);
        } catch (const std::exception&) {
            note.type = "unreadable: " + line;
        }
        notes.push_back(note);
    }
    return notes;
}

std::vector<Note> vpnStates(const std::vector<Note>& notes)
{
    std::vector<Note> out;
    for (const Note& n : notes) {
        if (n.type == "VPN_STATE")
            out.push_back(n);
    }
    return out;
}

std::string describe(const std::vector<Note>& notes)
{
    std::string out;
    for (const Note& n : notes)
        out += n.type + (n.state.empty() ? "" : ":" + n.state) + (n.serverIP.empty() ? "" : "@" + n.serverIP) + " ";
    return out;
}

bool isDisconnectedState(const std::string& state)
{
    return state == "DISCONNECTED" || state == "CONN_FAILED" || state == "AUTH_FAILED" ||
           state == "ABNORMALLY_DISCONNECTED";
}

// True when the states appear in this order (others may come between).
bool inOrder(const std::vector<Note>& states, const std::vector<std::string>& wanted)
{
    size_t next = 0;
    for (const Note& n : states) {
        if (next < wanted.size() && n.state == wanted[next])
            ++next;
    }
    return next == wanted.size();
}

// A process as /proc shows it.
struct ProcessInfo {
    pid_t pid = 0;
    pid_t parent = 0;
    char state = '?';
    std::string comm;
    std::string cmdline;
};

bool readProcess(pid_t pid, ProcessInfo& info)
{
    std::string stat = readWholeFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    size_t open = stat.find('(');
    if (close == std::string::npos || open == std::string::npos || close + 4 > stat.size())
        return false;
    info.pid = pid;
    info.comm = stat.substr(open + 1, close - open - 1);
    info.state = stat[close + 2];
    info.parent = atoi(stat.c_str() + close + 4);
    info.cmdline = readWholeFile("/proc/" + std::to_string(pid) + "/cmdline");
    for (char& c : info.cmdline) {
        if (c == '\0')
            c = ' ';
    }
    return true;
}

std::vector<ProcessInfo> allProcesses()
{
    std::vector<ProcessInfo> out;
    DIR* proc = opendir("/proc");
    if (!proc)
        return out;
    while (dirent* entry = readdir(proc)) {
        char* end = nullptr;
        long pid = strtol(entry->d_name, &end, 10);
        ProcessInfo info;
        if (end && *end == '\0' && pid > 0 && readProcess(pid_t(pid), info))
            out.push_back(info);
    }
    closedir(proc);
    return out;
}

bool alive(pid_t pid)
{
    ProcessInfo info;
    return readProcess(pid, info) && info.state != 'Z';
}

std::string decryptedLogs(const std::string& root)
{
    std::string folder = root + "/Library/Logs/Velmora";
    std::string out;
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return out;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0)
            out += shellOutput(shellQuoted(e2e::logreadPath()) + " --key " +
                               shellQuoted(sourceDir() + "/keys/development-log-private.pem") + " " +
                               shellQuoted(folder + "/" + name) + " 2>&1");
    }
    closedir(dir);
    return out;
}

class OpenVPNTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!g_skip.empty())
            GTEST_SKIP() << g_skip;
        ASSERT_TRUE(g_bedError.empty()) << g_bedError;
        ASSERT_EQ(0, access(daemonPath().c_str(), X_OK)) << daemonPath();
        ASSERT_EQ(0, access(clientPath().c_str(), X_OK)) << clientPath();
        m_ns = g_bed["TESTBED_CLIENT_NS"];
        mkdir(m_root.file("etc").c_str(), 0755);
        mkdir(m_root.file("etc/codesign").c_str(), 0755);
        ASSERT_TRUE(writeWholeFile(m_root.file("etc/codesign/anchor.pem"),
                                   readWholeFile(sourceDir() + "/keys/development-codesign-public.pem")));
    }

    void TearDown() override
    {
        if (m_daemon && m_daemon->wait(0) < 0) {
            kill(m_daemon->pid(), SIGTERM);
            if (m_daemon->wait(15000) < 0)
                ADD_FAILURE() << "the daemon did not end on SIGTERM";
        }
        if (m_daemon) {
            // A sanitizer report of the daemon's build fails the test too.
            e2e::expectNoSanitizerReport(m_daemon->errors());
        }
        m_daemon.reset();
        if (m_ns.empty())
            return;
        // Leave the namespace empty for the next test; only our own
        // processes live there.
        for (pid_t pid : namespacePids()) {
            ProcessInfo info;
            readProcess(pid, info);
            ADD_FAILURE() << "left running in the client namespace: " << pid << " " << info.cmdline;
            kill(pid, SIGKILL);
        }
        waitUntil([&] { return namespacePids().empty(); }, 5000);
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }

    std::vector<std::string> daemonEnvironment() const { return e2e::daemonEnvironment(m_root.path()); }

    std::string socketPath() const { return m_root.path() + kSocket; }
    std::string statePath(const std::string& name) const { return e2e::toolStatePath(m_root.path(), name); }
    std::vector<std::string> journal() const { return splitLines(readWholeFile(statePath("journal"))); }
    std::string pfStatus() const
    {
        std::vector<std::string> status = splitLines(readWholeFile(statePath("pfctl/status")));
        return status.empty() ? "Disabled" : status[0];
    }

    // The daemon inside the client namespace (ip netns exec hands its pid on).
    void startDaemon()
    {
        m_daemon.reset(new Program({ipPath(), "netns", "exec", m_ns, daemonPath()}, daemonEnvironment(),
                                   m_files.file("daemon.out")));
        ASSERT_GT(m_daemon->pid(), 0);
        bool listening = e2e::waitForSocket(socketPath(), 10000);
        ASSERT_TRUE(listening) << "no socket; daemon status " << m_daemon->wait(0) << ": " << m_daemon->errors();
    }

    std::unique_ptr<Program> startClient(const std::vector<std::string>& commands, const std::string& waitType,
                                         double timeout = 15, bool asNobody = false)
    {
        std::vector<std::string> argv = {clientPath(), "--socket", socketPath(), "--timeout", std::to_string(timeout)};
        if (!waitType.empty()) {
            argv.push_back("--wait");
            argv.push_back(waitType);
        }
        argv.push_back("--");
        argv.insert(argv.end(), commands.begin(), commands.end());
        std::string out = m_files.file("client" + std::to_string(m_clients++));
        return std::unique_ptr<Program>(new Program(asNobody ? e2e::asNobody(argv) : argv, {"PATH=/usr/bin:/bin"}, out));
    }

    // A client that prints every notification until it is sent a
    // HEALTH_STATE (finish()).
    std::unique_ptr<Program> watch(const std::string& command) { return startClient({command}, "HEALTH_STATE", 120); }

    void finish(std::unique_ptr<Program>& watcher)
    {
        ask("{\"cmd\":8}", "HEALTH_STATE");
        EXPECT_EQ(0, watcher->exitCode(10000)) << watcher->errors();
    }

    std::vector<Note> ask(const std::string& command, const std::string& waitType)
    {
        std::unique_ptr<Program> client = startClient({command}, waitType);
        EXPECT_EQ(0, client->exitCode(20000)) << command << " got: " << client->output() << client->errors();
        return parseNotes(client->output());
    }

    Note vpnState()
    {
        std::vector<Note> notes = ask("{\"cmd\":6}", "GET_VPN_STATE");
        return notes.empty() ? Note() : notes.back();
    }

    // Waits until the watcher printed a VPN_STATE with this state (and
    // server, when given); false at once when the connection ended in
    // another way first.
    bool waitForState(Program& watcher, const std::string& state, const std::string& server = std::string(),
                      int timeoutMs = 40000)
    {
        bool found = false;
        waitUntil(
            [&] {
                for (const Note& n : vpnStates(parseNotes(watcher.output()))) {
                    if (n.state == state && (server.empty() || n.serverIP == server)) {
                        found = true;
                        return true;
                    }
                    if (isDisconnectedState(n.state) && n.state != "DISCONNECTED" && !isDisconnectedState(state))
                        return true;
                    if (isDisconnectedState(n.state) && isDisconnectedState(state) && n.state != state)
                        return true;
                }
                return false;
            },
            timeoutMs);
        return found;
    }

    std::string connectCommand(const std::string& proto, const std::string& server, const std::string& password,
                               const std::string& openvpnRoot = "/usr/sbin/", std::string profile = std::string()) const
    {
        if (profile.empty())
            profile = g_bed["TESTBED_PROFILE"];
        auto quoted = [](const std::string& text) {
            std::ostringstream out;
            out << '"';
            qjson::value::print(out, text);
            out << '"';
            return out.str();
        };
        std::string port = proto == "tcp" ? g_bed["TESTBED_TCP_PORT"] : g_bed["TESTBED_UDP_PORT"];
        return "{\"cmd\":0,\"data\":{\"mode\":\"openvpn\",\"protocol\":" + quoted(proto) + ",\"server\":" +
               quoted(server) + ",\"server_ip\":" + quoted(server) + ",\"auth_uname\":" +
               quoted(g_bed["TESTBED_USER"]) + ",\"auth_passwd\":" + quoted(password) + ",\"openvpn_root\":" +
               quoted(openvpnRoot) + ",\"port\":" + port + ",\"ovpn_profile\":" + quoted(profile) +
               ",\"kill_switch\":1,\"prevent_ipv6_leak\":1}}";
    }

    std::vector<pid_t> namespacePids() const
    {
        std::vector<pid_t> out;
        for (const std::string& l : splitLines(shellOutput(shellQuoted(ipPath()) + " netns pids " + shellQuoted(m_ns))))
            out.push_back(atoi(l.c_str()));
        return out;
    }

    // Every openvpn of the client namespace and every child of the daemon
    // (a zombie has left the namespace but is still its parent's child).
    std::vector<ProcessInfo> leftovers() const
    {
        std::vector<ProcessInfo> out;
        std::vector<pid_t> inNamespace = namespacePids();
        pid_t daemon = m_daemon && m_daemon->wait(0) < 0 ? m_daemon->pid() : -1;
        for (const ProcessInfo& p : allProcesses()) {
            bool mine = std::find(inNamespace.begin(), inNamespace.end(), p.pid) != inNamespace.end();
            if ((mine && p.pid != daemon) || (daemon > 0 && p.parent == daemon))
                out.push_back(p);
        }
        return out;
    }

    std::vector<ProcessInfo> openvpns() const
    {
        std::vector<ProcessInfo> out;
        for (const ProcessInfo& p : leftovers()) {
            if (p.comm == "openvpn")
                out.push_back(p);
        }
        return out;
    }

    static std::string describeProcesses(const std::vector<ProcessInfo>& list)
    {
        std::string out;
        for (const ProcessInfo& p : list)
            out += std::to_string(p.pid) + " [" + p.state + "] " + p.cmdline + "\n";
        return out;
    }

    std::vector<std::string> tunDevices() const
    {
        std::vector<std::string> out;
        for (const std::string& l :
             splitLines(shellOutput(shellQuoted(ipPath()) + " -n " + shellQuoted(m_ns) + " -o link show type tun"))) {
            if (!l.empty())
                out.push_back(l);
        }
        return out;
    }

    bool pingThroughTunnel(const std::string& address) const
    {
        for (int i = 0; i < 5; ++i) {
            if (runShell(shellQuoted(ipPath()) + " netns exec " + shellQuoted(m_ns) + " ping -n -c 1 -W 1 " +
                         shellQuoted(address) + " >/dev/null 2>&1") == 0)
                return true;
        }
        return false;
    }

    // CONNECT and wait for CONNECTED; the watcher's notifications.
    std::vector<Note> connectAndWait(const std::string& proto, const std::string& server)
    {
        std::unique_ptr<Program> watcher = watch(connectCommand(proto, server, kBedPassword));
        bool connected = waitForState(*watcher, "CONNECTED", server);
        finish(watcher);
        std::vector<Note> notes = parseNotes(watcher->output());
        EXPECT_TRUE(connected) << describe(notes) << "\n" << m_daemon->errors();
        return notes;
    }

    // After a DISCONNECT: nothing of the tunnel is left.
    void disconnectAndExpectNothingLeft()
    {
        std::unique_ptr<Program> down = watch("{\"cmd\":1}");
        EXPECT_TRUE(waitForState(*down, "DISCONNECTED", std::string(), 20000));
        finish(down);
        expectNothingLeft();
    }

    void expectNothingLeft()
    {
        EXPECT_TRUE(waitUntil([&] { return leftovers().empty(); }, 5000)) << describeProcesses(leftovers());
        EXPECT_TRUE(waitUntil([&] { return tunDevices().empty(); }, 5000)) << tunDevices().size() << " tun devices";
        EXPECT_EQ("Disabled", pfStatus());
        EXPECT_NE(0, access((m_root.path() + "/etc/pf.velmora.conf").c_str(), F_OK));
        std::vector<Note> firewall = ask("{\"cmd\":4}", "FIREWALL_STATE");
        ASSERT_FALSE(firewall.empty());
        EXPECT_EQ("DISABLED", firewall.back().state);
        std::vector<Note> ipv6 = ask("{\"cmd\":5}", "IPV6_STATE");
        ASSERT_FALSE(ipv6.empty());
        EXPECT_EQ("DISABLED", ipv6.back().state);
        EXPECT_EQ("DISCONNECTED", vpnState().state);
    }

    TempDir m_root;
    TempDir m_files;
    std::string m_ns;
    std::unique_ptr<Program> m_daemon;
    int m_clients = 0;
};

class OpenVPNProtocolTest : public OpenVPNTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(OpenVPNProtocolTest, ConnectsWithProtectionCountsBytesAndDisconnectsCleanly)
{
    const std::string proto = GetParam();
    const std::string server = g_bed["TESTBED_SERVER_IP"];
    const std::string tunnel = g_bed[proto == "tcp" ? "TESTBED_TCP_TUNNEL_IP" : "TESTBED_UDP_TUNNEL_IP"];
    const std::string protocol = "openvpn-" + proto;
    startDaemon();

    std::unique_ptr<Program> watcher = watch(connectCommand(proto, server, kBedPassword));
    bool connected = waitForState(*watcher, "CONNECTED");
    // Byte counts keep coming about once a second once the tunnel is up.
    auto countsAfterConnected = [&] {
        std::vector<Note> notes = parseNotes(watcher->output());
        int counts = 0;
        bool up = false;
        for (const Note& n : notes) {
            up = up || (n.type == "VPN_STATE" && n.state == "CONNECTED");
            counts += up && n.type == "BYTECOUNT";
        }
        return counts;
    };
    bool counting = connected && waitUntil([&] { return countsAfterConnected() >= 3; }, 8000);
    std::vector<Note> notes = parseNotes(watcher->output());
    ASSERT_TRUE(connected) << describe(notes) << "\n" << m_daemon->errors();
    EXPECT_TRUE(counting) << describe(notes);

    std::vector<Note> states = vpnStates(notes);
    EXPECT_TRUE(inOrder(states, {"WAIT", "AUTH", "ASSIGN_IP", "ADDING_PROTECTION", "CONNECTED"})) << describe(states);
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ("ADDING_PROTECTION", states[states.size() - 2].state) << describe(states);
    EXPECT_EQ("CONNECTED", states.back().state) << describe(states);
    for (const Note& n : states) {
        SCOPED_TRACE(n.state);
        EXPECT_FALSE(isDisconnectedState(n.state));
        EXPECT_TRUE(n.hasServer && n.hasProtocol);
        EXPECT_EQ(server, n.serverIP);
        EXPECT_EQ(protocol, n.protocol);
    }

    Note now = vpnState();
    EXPECT_EQ("CONNECTED", now.state);
    EXPECT_EQ(server, now.serverIP);
    EXPECT_EQ(protocol, now.protocol);

    // The weak kill switch (the server's address, no tunnel yet) was loaded
    // before the tunnel came up; then it went and the full one, which lets
    // the tunnel interface through, took its place.
    std::vector<std::string> pf;
    for (const std::string& l : journal()) {
        if (l.compare(0, 6, "pfctl ") == 0)
            pf.push_back(l.compare(0, 9, "pfctl -f ") == 0 ? "pfctl -f" : l);
    }
    std::vector<std::string> expectedPf = {"pfctl -f", "pfctl -e", "pfctl -d", "pfctl -f", "pfctl -e"};
    bool ordered = true;
    auto at = pf.begin();
    for (const std::string& step : expectedPf) {
        at = std::find(at, pf.end(), step);
        ordered = ordered && at != pf.end();
        if (at != pf.end())
            ++at;
    }
    EXPECT_TRUE(ordered) << readWholeFile(statePath("journal"));
    ASSERT_FALSE(pf.empty());
    EXPECT_EQ("pfctl -e", pf.back());
    std::string rules = readWholeFile(statePath("pfctl/rules"));
    EXPECT_NE(std::string::npos, rules.find("pass out quick inet from any to " + server + "\n")) << rules;
    EXPECT_NE(std::string::npos, rules.find("set skip on tun")) << rules;
    EXPECT_EQ("Enabled", pfStatus());

    std::vector<ProcessInfo> running = openvpns();
    ASSERT_EQ(1u, running.size()) << describeProcesses(leftovers());
    EXPECT_NE(std::string::npos, running[0].cmdline.find(" --remote " + server + " ")) << running[0].cmdline;
    EXPECT_EQ(1u, tunDevices().size());
    EXPECT_TRUE(pingThroughTunnel(tunnel)) << "no answer from " << tunnel;

    std::unique_ptr<Program> down = watch("{\"cmd\":1}");
    bool disconnected = waitForState(*down, "DISCONNECTED", std::string(), 20000);
    finish(down);
    finish(watcher);
    std::vector<Note> downStates = vpnStates(parseNotes(down->output()));
    ASSERT_TRUE(disconnected) << describe(downStates) << "\n" << m_daemon->errors();
    EXPECT_TRUE(inOrder(downStates, {"DISCONNECTING", "REMOVING_PROTECTION", "DISCONNECTED"})) << describe(downStates);
    for (const Note& n : downStates)
        EXPECT_NE("CONN_FAILED", n.state);
    expectNothingLeft();
    std::string lastPf;
    for (const std::string& l : journal()) {
        if (l.compare(0, 6, "pfctl ") == 0)
            lastPf = l;
    }
    EXPECT_EQ("pfctl -d", lastPf);

    // OpenVPN's own records reached its log, and the password reached no log.
    std::string logs = decryptedLogs(m_root.path());
    EXPECT_NE(std::string::npos, logs.find("Initialization Sequence Completed")) << logs.substr(0, 2000);
    EXPECT_EQ(std::string::npos, logs.find(kBedPassword));
    std::string index = proto == "tcp" ? "1" : "0";
    EXPECT_EQ("1", shellOutput("ls " + shellQuoted(m_root.path() + "/Library/Logs/Velmora") +
                               " | grep -c '^Velmora_OpenVPN_" + index + "-.*\\.log$' | tr -d '\\n'"));
}

INSTANTIATE_TEST_SUITE_P(Protocols, OpenVPNProtocolTest, ::testing::Values("udp", "tcp"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

TEST_F(OpenVPNTest, RefusedLoginsEndInAuthFailedWithNothingLeft)
{
    startDaemon();
    struct Case {
        const char* name;
        std::string password;
    };
    std::vector<Case> cases = {
        {"wrong password", "not-the-password"},
        // Never sent: it would end the command and start another.
        {"line break", std::string(kBedPassword) + "\nsignal SIGTERM"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Program> watcher = watch(connectCommand("udp", g_bed["TESTBED_SERVER_IP"], c.password));
        bool failed = waitForState(*watcher, "AUTH_FAILED", std::string(), 30000);
        finish(watcher);
        std::vector<Note> states = vpnStates(parseNotes(watcher->output()));
        EXPECT_TRUE(failed) << describe(states) << "\n" << m_daemon->errors();
        for (const Note& n : states)
            EXPECT_NE("CONNECTED", n.state) << describe(states);
        expectNothingLeft();
    }
}

TEST_F(OpenVPNTest, ConnectToAnotherServerSwitchesWithoutAnnouncingTheDisconnection)
{
    startDaemon();
    const std::string first = g_bed["TESTBED_SERVER_IP"];
    const std::string second = g_bed["TESTBED_SERVER_IP2"];
    connectAndWait("udp", first);
    ASSERT_EQ(1u, openvpns().size()) << describeProcesses(leftovers());

    struct Case {
        const char* name;
        std::string proto;
        std::string server;
        std::string tunnel;
    };
    std::vector<Case> cases = {
        // The hard one: the same connector, driven again while its old
        // openvpn goes down.
        {"same protocol, other address", "udp", second, g_bed["TESTBED_UDP_TUNNEL_IP"]},
        {"other protocol", "tcp", first, g_bed["TESTBED_TCP_TUNNEL_IP"]},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Note> notes = connectAndWait(c.proto, c.server);
        std::vector<Note> states = vpnStates(notes);
        for (const Note& n : states)
            EXPECT_FALSE(isDisconnectedState(n.state)) << describe(states);
        ASSERT_FALSE(states.empty());
        EXPECT_EQ("CONNECTED", states.back().state);

        std::vector<ProcessInfo> running = openvpns();
        ASSERT_EQ(1u, running.size()) << describeProcesses(leftovers());
        EXPECT_NE(std::string::npos, running[0].cmdline.find(" --remote " + c.server + " ")) << running[0].cmdline;
        EXPECT_NE(std::string::npos, running[0].cmdline.find(" " + c.proto + " --management ")) << running[0].cmdline;
        Note now = vpnState();
        EXPECT_EQ("CONNECTED", now.state);
        EXPECT_EQ(c.server, now.serverIP);
        EXPECT_EQ("openvpn-" + c.proto, now.protocol);
        EXPECT_EQ(1u, tunDevices().size());
        EXPECT_TRUE(pingThroughTunnel(c.tunnel)) << "no answer from " << c.tunnel;
    }

    disconnectAndExpectNothingLeft();
}

TEST_F(OpenVPNTest, TunnelUpWithErrorsEndsInConnFailedWithNothingLeft)
{
    startDaemon();
    // A route whose gateway is nowhere: openvpn comes up, but reports its
    // initialisation as completed with errors.
    std::string profile = m_files.file("broken-route.ovpn");
    ASSERT_TRUE(writeWholeFile(profile, readWholeFile(g_bed["TESTBED_PROFILE"]) +
                                            "route 10.99.0.0 255.255.0.0 10.99.99.99\n"));
    std::unique_ptr<Program> watcher =
        watch(connectCommand("udp", g_bed["TESTBED_SERVER_IP"], kBedPassword, "/usr/sbin/", profile));
    bool failed = waitForState(*watcher, "CONN_FAILED", std::string(), 30000);
    finish(watcher);
    std::vector<Note> states = vpnStates(parseNotes(watcher->output()));
    EXPECT_TRUE(failed) << describe(states) << "\n" << m_daemon->errors();
    for (const Note& n : states)
        EXPECT_NE("CONNECTED", n.state) << describe(states);
    expectNothingLeft();
    // The case really happened: openvpn said CONNECTED with an error.
    std::string logs = decryptedLogs(m_root.path());
    EXPECT_NE(std::string::npos, logs.find(",CONNECTED,ROUTE_ERROR,")) << logs;
}

TEST_F(OpenVPNTest, BackToBackConnectsLeaveOneOpenvpnOnTheLastServer)
{
    startDaemon();
    const std::string first = g_bed["TESTBED_SERVER_IP"];
    const std::string second = g_bed["TESTBED_SERVER_IP2"];
    struct Case {
        const char* name;
        std::string firstProto;
        std::string secondProto;
        std::string tunnel;
    };
    std::vector<Case> cases = {
        {"one connector", "udp", "udp", g_bed["TESTBED_UDP_TUNNEL_IP"]},
        {"both connectors", "udp", "tcp", g_bed["TESTBED_TCP_TUNNEL_IP"]},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One client sends both at once: the second arrives while the first
        // is still coming up.
        std::unique_ptr<Program> watcher =
            startClient({connectCommand(c.firstProto, first, kBedPassword), connectCommand(c.secondProto, second, kBedPassword)},
                        "HEALTH_STATE", 120);
        bool connected = waitForState(*watcher, "CONNECTED", second);
        // Let a stray start of the first request show itself.
        bool settled = connected && waitUntil([&] { return openvpns().size() == 1; }, 3000);
        finish(watcher);
        std::vector<Note> states = vpnStates(parseNotes(watcher->output()));
        EXPECT_TRUE(connected) << describe(states) << "\n" << m_daemon->errors();
        EXPECT_TRUE(settled) << describeProcesses(leftovers());

        // Whatever went wrong above, the DISCONNECT below must still leave
        // nothing behind.
        std::vector<ProcessInfo> running = openvpns();
        EXPECT_EQ(1u, running.size()) << describeProcesses(leftovers());
        for (const ProcessInfo& p : running)
            EXPECT_NE(std::string::npos, p.cmdline.find(" --remote " + second + " ")) << p.cmdline;
        Note now = vpnState();
        EXPECT_EQ("CONNECTED", now.state);
        EXPECT_EQ(second, now.serverIP);
        EXPECT_EQ("openvpn-" + c.secondProto, now.protocol);
        EXPECT_EQ(1u, tunDevices().size());
        EXPECT_TRUE(connected && pingThroughTunnel(c.tunnel)) << "no answer from " << c.tunnel;

        disconnectAndExpectNothingLeft();
    }
}

TEST_F(OpenVPNTest, ManagementThatNeverAnswersEndsInConnFailedAndTheCredentialsGoNowhere)
{
    startDaemon();
    const std::string password = "never-sent-" + std::to_string(getpid()) + "-pw";
    struct Case {
        const char* name;
        std::string program; // what the stand-in does once it noted its start; empty: no program at all
    };
    std::vector<Case> cases = {
        {"never opens the socket", "exec /bin/sleep 120"},
        {"exits at once", "exit 1"},
        {"cannot be started", ""},
    };
    if (access("/usr/bin/python3", X_OK) == 0) {
        const std::string listener = m_files.file("listen.py");
        ASSERT_TRUE(writeWholeFile(listener, "import socket, sys, time\n"
                                             "s = socket.socket(socket.AF_UNIX)\n"
                                             "s.bind(sys.argv[1])\n"
                                             "s.listen(4)\n"
                                             "with open(sys.argv[2], 'ab', buffering=0) as out:\n"
                                             "    while True:\n"
                                             "        c, _ = s.accept()\n"
                                             "        c.settimeout(0.2)\n"
                                             "        end = time.time() + 10\n"
                                             "        while time.time() < end:\n"
                                             "            try:\n"
                                             "                d = c.recv(4096)\n"
                                             "            except socket.timeout:\n"
                                             "                continue\n"
                                             "            if not d:\n"
                                             "                break\n"
                                             "            out.write(d)\n"));
        cases.push_back({"opens it and never speaks",
                         "exec /usr/bin/python3 " + shellQuoted(listener) + " \"$management\" \"$here/received\""});
    } else {
        fprintf(stderr, "no /usr/bin/python3: the silent-listener case is left out\n");
    }

    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // The stand-in's own folder is the "openvpn_root" of the request.
        std::string here = m_files.file("standin" + std::to_string(i));
        ASSERT_EQ(0, mkdir(here.c_str(), 0755));
        ASSERT_TRUE(c.program.empty() || writeWholeFile(here + "/openvpn",
                                   "#!/bin/bash\n"
                                   "here=" + shellQuoted(here) + "\n"
                                   "printf '%s\\n' \"$@\" >\"$here/args\"\n"
                                   "env >\"$here/environment\"\n"
                                   "management=\n"
                                   "prev=\n"
                                   "for a in \"$@\"; do [ \"$prev\" = --management ] && management=$a; prev=$a; done\n"
                                   "echo $$ >\"$here/pid.tmp\" && mv \"$here/pid.tmp\" \"$here/pid\"\n" +
                                       c.program + "\n",
                                   0755));
        std::unique_ptr<Program> watcher = watch(connectCommand("udp", g_bed["TESTBED_SERVER_IP"], password, here + "/"));
        // A peer that stays silent is given up after its twenty empty reads.
        bool failed = waitForState(*watcher, "CONN_FAILED", std::string(), 70000);
        finish(watcher);
        std::vector<Note> states = vpnStates(parseNotes(watcher->output()));
        EXPECT_TRUE(failed) << describe(states) << "\n" << m_daemon->errors() << decryptedLogs(m_root.path());

        if (c.program.empty()) {
            EXPECT_TRUE(leftovers().empty()) << describeProcesses(leftovers());
            EXPECT_EQ("DISCONNECTED", vpnState().state);
            EXPECT_EQ("Disabled", pfStatus());
            continue;
        }

        // It was started, then ended and reaped by the daemon: no zombie.
        ASSERT_TRUE(waitUntil([&] { return access((here + "/pid").c_str(), F_OK) == 0; }, 1000));
        pid_t pid = atoi(readWholeFile(here + "/pid").c_str());
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(waitUntil([&] { return access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0; }, 5000))
            << "pid " << pid << " still there: " << readWholeFile("/proc/" + std::to_string(pid) + "/stat");

        // The management endpoint lay in a folder only root may enter.
        std::vector<std::string> args = splitLines(readWholeFile(here + "/args"));
        auto management = std::find(args.begin(), args.end(), "--management");
        ASSERT_NE(args.end(), management);
        ASSERT_LT(management + 2, args.end());
        EXPECT_EQ("unix", *(management + 2));
        std::string folder = (management + 1)->substr(0, (management + 1)->rfind('/'));
        struct stat st;
        ASSERT_EQ(0, stat(folder.c_str(), &st)) << folder;
        EXPECT_EQ(0u, st.st_uid);
        EXPECT_EQ(0u, st.st_mode & 077) << std::oct << st.st_mode;

        // The password appears nowhere.
        std::string everything = readWholeFile(here + "/args") + readWholeFile(here + "/environment") +
                                 readWholeFile(here + "/received") + m_daemon->output() + m_daemon->errors() +
                                 decryptedLogs(m_root.path()) + watcher->output() +
                                 shellOutput("grep -rlF -- " + shellQuoted(password) + " " +
                                             shellQuoted(m_root.path()) + " 2>/dev/null");
        EXPECT_EQ(std::string::npos, everything.find(password));
        EXPECT_TRUE(leftovers().empty()) << describeProcesses(leftovers());
        EXPECT_EQ("DISCONNECTED", vpnState().state);
        EXPECT_EQ("Disabled", pfStatus());
    }
}

// The attack of a local user: through the signed client, nobody hands the
// real openvpn a profile of their own that runs a script of theirs.
TEST_F(OpenVPNTest, AsNobodyAProfileOfTheirsRunsNoScriptAsRoot)
{
    if (access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "no setpriv";
    ASSERT_EQ(0, chmod(m_root.path().c_str(), 0755)); // the socket within nobody's reach
    startDaemon();
    std::string folder = m_files.file("nobodys");
    ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
    ASSERT_EQ(0, chown(folder.c_str(), 65534, 65534));
    // Only root can write the mark: the folder is root's.
    std::string mark = m_files.file("ran-as-root");
    std::string up = folder + "/up.sh";
    std::string profile = folder + "/client.ovpn";
    ASSERT_TRUE(writeWholeFile(up, "#!/bin/sh\nid -u >" + shellQuoted(mark) + "\n", 0755));
    ASSERT_TRUE(writeWholeFile(profile, readWholeFile(g_bed["TESTBED_PROFILE"]) + "script-security 2\nup " + up + "\n"));
    ASSERT_EQ(0, chown(up.c_str(), 65534, 65534));
    ASSERT_EQ(0, chown(profile.c_str(), 65534, 65534));

    std::unique_ptr<Program> watcher =
        startClient({connectCommand("udp", g_bed["TESTBED_SERVER_IP"], kBedPassword, "/usr/sbin/", profile)},
                    "HEALTH_STATE", 120, true);
    bool failed = waitForState(*watcher, "CONN_FAILED", std::string(), 30000);
    finish(watcher);
    std::vector<Note> states = vpnStates(parseNotes(watcher->output()));
    EXPECT_TRUE(failed) << describe(states) << "\n" << m_daemon->errors();
    for (const Note& n : states)
        EXPECT_NE("CONNECTED", n.state) << describe(states);
    EXPECT_NE(0, access(mark.c_str(), F_OK)) << "ran as uid " << readWholeFile(mark);
    EXPECT_NE(std::string::npos, decryptedLogs(m_root.path()).find("Refusing the profile: " + profile + ": line "));
    expectNothingLeft();
}

TEST_F(OpenVPNTest, SigtermWhileConnectedLeavesNoOpenvpnBehind)
{
    startDaemon();
    connectAndWait("udp", g_bed["TESTBED_SERVER_IP"]);
    std::vector<ProcessInfo> running = openvpns();
    ASSERT_EQ(1u, running.size()) << describeProcesses(leftovers());

    kill(m_daemon->pid(), SIGTERM);
    int status = m_daemon->wait(15000);
    ASSERT_NE(-1, status) << "still running";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // An openvpn the daemon left would now be this process's child.
    EXPECT_TRUE(waitUntil(
        [&] {
            while (waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            return !alive(running[0].pid);
        },
        2000))
        << describeProcesses(running);
    EXPECT_TRUE(waitUntil([&] { return namespacePids().empty(); }, 5000));
    EXPECT_TRUE(waitUntil([&] { return tunDevices().empty(); }, 5000));
    EXPECT_EQ("Disabled", pfStatus());
}

} // namespace
