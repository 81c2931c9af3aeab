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

using e2e::alive;
using e2e::clientPath;
using e2e::contains;
using e2e::daemonPath;
using e2e::decryptedLogs;
using e2e::describe;
using e2e::describeProcesses;
using e2e::inOrder;
using e2e::isDisconnectedState;
using e2e::Note;
using e2e::parseNotes;
using e2e::ProcessInfo;
using e2e::Program;
using e2e::vpnStates;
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

class OpenVPNTest : public e2e::DaemonInNamespaceTest {
protected:
    void SetUp() override
    {
        if (!g_skip.empty())
            GTEST_SKIP() << g_skip;
        ASSERT_TRUE(g_bedError.empty()) << g_bedError;
        prepare(g_bed["TESTBED_CLIENT_NS"]);
    }

    std::string connectCommand(const std::string& proto, const std::string& server, const std::string& password,
                               const std::string& openvpnRoot = "/usr/sbin/", std::string profile = std::string()) const
    {
        if (profile.empty())
            profile = g_bed["TESTBED_PROFILE"];
        std::string port = proto == "tcp" ? g_bed["TESTBED_TCP_PORT"] : g_bed["TESTBED_UDP_PORT"];
        return e2e::openvpnConnectCommand(proto, server, port, g_bed["TESTBED_USER"], password, openvpnRoot, profile);
    }

    std::vector<ProcessInfo> openvpns() const { return leftoversNamed("openvpn"); }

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
    bool counting = connected && waitUntil([&] { return countsAfterConnected() >= 3; }, 60000);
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
    bool disconnected = waitForState(*down, "DISCONNECTED", std::string(), 60000);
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
        bool failed = waitForState(*watcher, "AUTH_FAILED", std::string(), 120000);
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
    bool failed = waitForState(*watcher, "CONN_FAILED", std::string(), 120000);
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
        bool settled = connected && waitUntil([&] { return openvpns().size() == 1; }, 30000);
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
        // Its notes first and with builtins only: on a loaded machine the
        // daemon may give up on it and end it soon after it starts.
        ASSERT_TRUE(c.program.empty() || writeWholeFile(here + "/openvpn",
                                   "#!/bin/bash\n"
                                   "here=" + shellQuoted(here) + "\n"
                                   "printf '%s\\n' $$ >\"$here/pid\"\n"
                                   "printf '%s\\n' \"$@\" >\"$here/args\"\n"
                                   "export -p >\"$here/environment\"\n"
                                   "management=\n"
                                   "prev=\n"
                                   "for a in \"$@\"; do [ \"$prev\" = --management ] && management=$a; prev=$a; done\n" +
                                       c.program + "\n",
                                   0755));
        std::unique_ptr<Program> watcher = watch(connectCommand("udp", g_bed["TESTBED_SERVER_IP"], password, here + "/"));
        // A peer that stays silent is given up after its twenty empty reads.
        bool failed = waitForState(*watcher, "CONN_FAILED", std::string(), 120000);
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
        ASSERT_TRUE(waitUntil([&] {
            std::string text = readWholeFile(here + "/pid");
            return !text.empty() && text.back() == '\n';
        }, 30000));
        pid_t pid = atoi(readWholeFile(here + "/pid").c_str());
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(waitUntil([&] { return access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0; }, 30000))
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
    bool failed = waitForState(*watcher, "CONN_FAILED", std::string(), 120000);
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
    EXPECT_TRUE(waitUntil([&] { return namespacePids().empty(); }, 30000));
    EXPECT_TRUE(waitUntil([&] { return tunDevices().empty(); }, 30000));
    EXPECT_EQ("Disabled", pfStatus());
}

} // namespace
