// OpenVPN tunnels end to end: the real daemon runs inside the client namespace
// of a throw-away test bed (scripts/ovpn-testbed.sh) and drives the machine's
// openvpn against a real server in the bed's server namespace; the signed
// client speaks to it over the socket in the sandbox root.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <regex>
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
using e2e::waitReaping;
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
        EXPECT_FALSE(e2e::hasState(states, "CONNECTED")) << describe(states);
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
    EXPECT_FALSE(e2e::hasState(states, "CONNECTED")) << describe(states);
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

// ---------------------------------------------------------------- as a local user

// What a local user can do: run the signed client as nobody and name a
// profile, files and servers of their own. Nothing of theirs may run as root
// and nothing only root may read may reach them.
class AsNobodyTest : public OpenVPNTest {
protected:
    void SetUp() override
    {
        OpenVPNTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (access("/usr/bin/setpriv", X_OK) != 0)
            GTEST_SKIP() << "no /usr/bin/setpriv (util-linux)";
        // The socket and the test's folder within nobody's reach; a folder
        // of nobody's own in it.
        ASSERT_EQ(0, chmod(m_root.path().c_str(), 0755));
        ASSERT_EQ(0, chmod(m_files.path().c_str(), 0755));
        m_nobodys = m_files.file("nobodys");
        ASSERT_EQ(0, mkdir(m_nobodys.c_str(), 0755));
        ASSERT_EQ(0, chown(m_nobodys.c_str(), kNobody, kNobody));
        m_bedProfile = readWholeFile(g_bed["TESTBED_PROFILE"]);
        ASSERT_FALSE(m_bedProfile.empty());
        startDaemon();
    }

    std::string nobodysFile(const std::string& name, const std::string& contents, mode_t mode = 0600)
    {
        std::string path = m_nobodys + "/" + name;
        EXPECT_TRUE(writeWholeFile(path, contents, mode));
        EXPECT_EQ(0, chown(path.c_str(), kNobody, kNobody));
        return path;
    }

    std::string rootsFile(const std::string& name, const std::string& contents)
    {
        std::string path = m_files.file(name);
        EXPECT_TRUE(writeWholeFile(path, contents, 0600));
        return path;
    }

    // The line a text appended to the bed's profile begins on.
    int lineAfterTheBedsProfile() const { return int(std::count(m_bedProfile.begin(), m_bedProfile.end(), '\n')) + 1; }

    // CONNECT sent by nobody; the states the daemon announced (and, when
    // asked, all the client was sent).
    std::vector<Note> connectAsNobody(const std::string& command, const std::string& until, const std::string& server,
                                      std::string* sent = nullptr)
    {
        std::unique_ptr<Program> watcher = startClient({command}, "HEALTH_STATE", 120, true);
        bool reached = waitForState(*watcher, until, server, 120000);
        finish(watcher);
        if (sent)
            *sent = watcher->output();
        std::vector<Note> states = vpnStates(parseNotes(watcher->output()));
        EXPECT_TRUE(reached) << "no " << until << ": " << describe(states) << "\n" << m_daemon->errors();
        return states;
    }

    // A refused request ends in CONN_FAILED before openvpn runs, with the
    // reason in the log.
    void expectRefused(const std::vector<Note>& states, const std::string& logged)
    {
        EXPECT_FALSE(e2e::hasState(states, "CONNECTED")) << describe(states);
        std::string logs = decryptedLogs(m_root.path());
        EXPECT_NE(std::string::npos, logs.find(logged)) << logged << "\n" << logs.substr(0, 4000);
    }

    // All that clients were sent (sent), the daemon printed and its logs hold.
    std::string seenAnywhere(const std::string& sent) const
    {
        return sent + m_daemon->output() + m_daemon->errors() + decryptedLogs(m_root.path());
    }

    // None of texts reached a client, output or log, or a file of the daemon's.
    void expectNowhere(const std::vector<std::string>& texts, const std::string& sent)
    {
        const std::string seen = seenAnywhere(sent);
        std::string patterns;
        for (const std::string& text : texts) {
            EXPECT_EQ(std::string::npos, seen.find(text)) << text;
            patterns += " -e " + shellQuoted(text);
        }
        EXPECT_EQ("", shellOutput("grep -rlF" + patterns + " -- " + shellQuoted(m_root.path()) + " 2>/dev/null"));
    }
    void expectNowhere(const std::string& text, const std::string& sent)
    {
        expectNowhere(std::vector<std::string>{text}, sent);
    }

    // Nothing of the request is left; a tunnel that came up anyway is taken
    // down first, so that the next case starts clean.
    void expectNothingLeftAfter()
    {
        if (vpnState().state != "DISCONNECTED")
            disconnectAndExpectNothingLeft();
        else
            expectNothingLeft();
    }

    static const uid_t kNobody = 65534;
    std::string m_nobodys;
    std::string m_bedProfile;
};

// The attack of a local user: through the signed client, nobody hands the
// real openvpn a profile of their own that runs a script of theirs, in every
// spelling openvpn reads.
TEST_F(AsNobodyTest, NoSpellingOfAScriptOfTheirsRunsAsRoot)
{
    // Only root can write the mark: the folder is root's.
    const std::string mark = m_files.file("ran-as-root");
    const std::string up = nobodysFile("up.sh", "#!/bin/sh\nid -u >" + shellQuoted(mark) + "\n", 0755);
    const std::string more = nobodysFile("more.ovpn", "script-security 2\nup " + up + "\n", 0644);
    struct Case {
        const char* name;
        std::string added;
        const char* option; // as the log names it
        int line;           // of the added lines
    } cases[] = {
        {"the options themselves", "script-security 2\nup " + up + "\n", "up", 2},
        {"wrapped in setenv opt", "setenv opt script-security 2\nsetenv opt up " + up + "\n", "up", 2},
        {"wrapped, quoted and escaped", "setenv \"opt\" 'script-security' 2\nsetenv opt u\\p " + up + "\n", "up", 2},
        {"after the route is up", "setenv opt script-security 2\nsetenv opt route-up " + up + "\n", "route-up", 2},
        {"in a further configuration of theirs", "setenv opt config " + more + "\n", "config", 1},
        {"inside a connection block", "<connection>\nremote " + g_bed["TESTBED_SERVER_IP"] + " " +
                                          g_bed["TESTBED_UDP_PORT"] + " udp\nsetenv opt up " + up +
                                          "\n</connection>\nsetenv opt script-security 2\n",
         "up", 3},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        std::string profile = nobodysFile("client" + std::to_string(i) + ".ovpn", m_bedProfile + c.added);
        std::vector<Note> states =
            connectAsNobody(connectCommand("udp", g_bed["TESTBED_SERVER_IP"], kBedPassword, "/usr/sbin/", profile),
                            "CONN_FAILED", std::string());
        EXPECT_NE(0, access(mark.c_str(), F_OK)) << "ran as uid " << readWholeFile(mark);
        int line = lineAfterTheBedsProfile() + c.line - 1;
        expectRefused(states, "Refusing the profile: " + profile + ": line " + std::to_string(line) +
                                  " holds the option \"" + c.option + "\"");
        expectNothingLeftAfter();
    }
}

// Root reads nothing for nobody that nobody could not read: neither the
// profile itself nor a file a profile of theirs names.
TEST_F(AsNobodyTest, NoFileOnlyRootMayReadReachesThem)
{
    const std::string secret = rootsFile("secret", "root only\n");
    ASSERT_EQ(0, mkdir(m_files.file("closed").c_str(), 0700));
    ASSERT_TRUE(writeWholeFile(m_files.file("closed/client.ovpn"), m_bedProfile, 0644));
    const std::string line = std::to_string(lineAfterTheBedsProfile());
    struct Case {
        const char* name;
        std::string profile;
        std::string reason;
    } cases[] = {
        {"a profile only root may read", rootsFile("roots.ovpn", m_bedProfile), "Permission denied"},
        {"a profile in a folder only root may enter", m_files.file("closed/client.ovpn"), "Permission denied"},
        {"their profile with root's file as a passphrase", nobodysFile("askpass.ovpn", m_bedProfile + "askpass " + secret + "\n"),
         "line " + line + " holds the option \"askpass\""},
        {"their profile with root's file as a certificate", nobodysFile("ca.ovpn", m_bedProfile + "extra-certs " + secret + "\n"),
         "line " + line + " holds the option \"extra-certs\", whose file cannot be read: " + secret +
             ": Permission denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Note> states = connectAsNobody(
            connectCommand("udp", g_bed["TESTBED_SERVER_IP"], kBedPassword, "/usr/sbin/", c.profile), "CONN_FAILED",
            std::string());
        expectRefused(states, "Refusing the profile: " + c.profile + ": " + c.reason);
        expectNothingLeftAfter();
    }
}

// A login file their profile names is never read: root's own login to the
// bed, named there, does not log them in with a password they never had.
TEST_F(AsNobodyTest, ALoginFileOfTheirProfileIsNeverRead)
{
    const std::string credentials = rootsFile("credentials", g_bed["TESTBED_USER"] + "\n" + kBedPassword + "\n");
    const std::string profile = nobodysFile("creds.ovpn", m_bedProfile + "auth-user-pass " + credentials + "\n");
    std::vector<Note> states = connectAsNobody(
        connectCommand("udp", g_bed["TESTBED_SERVER_IP"], "not-the-password", "/usr/sbin/", profile), "AUTH_FAILED",
        std::string());
    EXPECT_FALSE(e2e::hasState(states, "CONNECTED")) << describe(states);
    expectNothingLeftAfter();
}

// The attack as it was seen: a proxy of nobody's would be sent the first
// lines of a file only root may read.
TEST_F(AsNobodyTest, AProxyOfTheirsIsSentNoFileOfRoots)
{
    if (access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "no /usr/bin/python3 for the proxy of nobody's";
    const std::string authfile = rootsFile("proxy-login", "proxyuser\nroot-only-" + std::to_string(getpid()) + "\n");
    const std::string received = m_nobodys + "/received";
    const std::string ready = m_nobodys + "/ready";
    const std::string listener = nobodysFile("proxy.py",
                                             "import socket, sys\n"
                                             "s = socket.socket()\n"
                                             "s.bind(('127.0.0.1', 3128))\n"
                                             "s.listen(4)\n"
                                             "open(sys.argv[2], 'w').close()\n"
                                             "with open(sys.argv[1], 'ab', buffering=0) as out:\n"
                                             "    while True:\n"
                                             "        c, _ = s.accept()\n"
                                             "        c.settimeout(2)\n"
                                             "        try:\n"
                                             "            while True:\n"
                                             "                d = c.recv(4096)\n"
                                             "                if not d:\n"
                                             "                    break\n"
                                             "                out.write(d)\n"
                                             "        except socket.timeout:\n"
                                             "            pass\n"
                                             "        c.close()\n",
                                             0644);
    std::unique_ptr<Program> proxy(new Program({ipPath(), "netns", "exec", m_ns, "/usr/bin/setpriv", "--reuid=65534",
                                                "--regid=65534", "--clear-groups", "/usr/bin/python3", listener, received,
                                                ready},
                                               {"PATH=/usr/bin:/bin"}, m_files.file("proxy.out")));
    ASSERT_TRUE(waitUntil([&] { return access(ready.c_str(), F_OK) == 0; }, 10000)) << proxy->errors();

    std::string profile =
        nobodysFile("proxy.ovpn", m_bedProfile + "http-proxy 127.0.0.1 3128 " + authfile + " basic\n");
    std::vector<Note> states = connectAsNobody(
        connectCommand("tcp", g_bed["TESTBED_SERVER_IP"], kBedPassword, "/usr/sbin/", profile), "CONN_FAILED",
        std::string());
    expectRefused(states, "Refusing the profile: " + profile + ": line " + std::to_string(lineAfterTheBedsProfile()) +
                              " holds the option \"http-proxy\"");
    // openvpn would have tried the proxy before giving up.
    EXPECT_EQ("", readWholeFile(received));
    proxy.reset();
    expectNothingLeftAfter();
}

// A RECONNECT that names a profile goes with the rights of whoever sent it:
// nobody cannot have root's profile read again for them.
TEST_F(AsNobodyTest, TheirReconnectReadsTheProfileWithTheirRights)
{
    const std::string profile = rootsFile("roots.ovpn", m_bedProfile);
    std::unique_ptr<Program> watcher =
        watch(connectCommand("udp", g_bed["TESTBED_SERVER_IP"], kBedPassword, "/usr/sbin/", profile));
    bool connected = waitForState(*watcher, "CONNECTED", g_bed["TESTBED_SERVER_IP"]);
    finish(watcher);
    ASSERT_TRUE(connected) << describe(vpnStates(parseNotes(watcher->output()))) << "\n" << m_daemon->errors();

    std::string reconnect =
        connectCommand("udp", g_bed["TESTBED_SERVER_IP2"], kBedPassword, "/usr/sbin/", profile);
    reconnect.replace(reconnect.find("\"cmd\":0"), 7, "\"cmd\":2");
    std::vector<Note> states = connectAsNobody(reconnect, "CONN_FAILED", std::string());
    expectRefused(states, "Refusing the profile: " + profile + ": Permission denied");
    expectNothingLeftAfter();
}

// The reader of their files is a fork of the daemon: /proc would show it the
// daemon's memory, and its links lead where the daemon stands. Such a file
// ends their CONNECT with the reason before openvpn runs, and no address of
// the daemon's memory reaches anyone.
TEST_F(AsNobodyTest, NoFileOfTheKernelsViewsIsReadForThem)
{
    const std::string line = std::to_string(lineAfterTheBedsProfile());
    const std::string view = ": a file of the kernel's process or system view (/proc, /sys), never read";
    const std::string throughRoot = "/proc/self/root" + g_bed["TESTBED_DIR"] + "/ca.crt";
    struct Case {
        const char* name;
        std::string added;
        std::string reason;
    } cases[] = {
        {"the reader's memory summary as their CRL", "crl-verify /proc/self/smaps_rollup\n",
         "line " + line + " holds the option \"crl-verify\", whose file cannot be read: /proc/self/smaps_rollup" +
             view},
        {"its memory map as their CA", "ca /proc/self/maps\n",
         "line " + line + " holds the option \"ca\", whose file cannot be read: /proc/self/maps" + view},
        {"a file through the daemon's root", "ca " + throughRoot + "\n",
         "line " + line + " holds the option \"ca\", whose file cannot be read: " + throughRoot +
             ": its path leads through a link of /proc (such as /proc/self/cwd) or through too many symbolic links"},
    };
    const std::regex addressRange("[0-9a-f]{8,}-[0-9a-f]{8,}");
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string profile = nobodysFile("kernel" + std::to_string(i) + ".ovpn", m_bedProfile + c.added);
        std::string sent;
        std::vector<Note> states =
            connectAsNobody(connectCommand("udp", g_bed["TESTBED_SERVER_IP"], kBedPassword, "/usr/sbin/", profile),
                            "CONN_FAILED", std::string(), &sent);
        expectRefused(states, "Refusing the profile: " + profile + ": " + c.reason);
        EXPECT_TRUE(openvpns().empty()) << describeProcesses(openvpns());
        std::smatch found;
        const std::string seen = seenAnywhere(sent);
        EXPECT_FALSE(std::regex_search(seen, found, addressRange)) << found.str();
        expectNothingLeftAfter();
    }
}

// A RECONNECT that reuses a profile reads it with the rights of the user who
// named it, whoever sends it: uid 1234's RECONNECT cannot have nobody's
// profile name a file only uid 1234 may read, and nothing of that file
// reaches either of them.
TEST_F(AsNobodyTest, AnotherUsersReconnectReadsTheirProfileWithTheirRights)
{
    const uid_t kOther = 1234;
    const std::string folder = m_files.file("user1234");
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    ASSERT_EQ(0, chown(folder.c_str(), kOther, kOther));
    // A real CRL of the bed's: read with uid 1234's rights, it would pass.
    const std::string crl = readWholeFile(g_bed["TESTBED_CRL"]);
    ASSERT_NE(crl.find("-----BEGIN X509 CRL-----"), std::string::npos);
    const std::string secret = folder + "/private.pem";
    ASSERT_TRUE(writeWholeFile(secret, crl, 0600));
    ASSERT_EQ(0, chown(secret.c_str(), kOther, kOther));

    const std::string server = g_bed["TESTBED_SERVER_IP"];
    // Their profile as profiles usually are: anyone may read it.
    const std::string profile = nobodysFile("theirs.ovpn", m_bedProfile, 0644);
    connectAsNobody(connectCommand("udp", server, kBedPassword, "/usr/sbin/", profile), "CONNECTED", server);
    disconnectAndExpectNothingLeft();

    nobodysFile("theirs.ovpn", m_bedProfile + "crl-verify " + secret + "\n", 0644);
    std::unique_ptr<Program> nobodys = startClient({"{\"cmd\":6}"}, "HEALTH_STATE", 120, true);
    std::unique_ptr<Program> others = startClientAs(kOther, {"{\"cmd\":2}"}, "HEALTH_STATE", 120);
    bool failed = waitForState(*others, "CONN_FAILED", std::string(), 120000);
    finish(others);
    EXPECT_EQ(0, nobodys->exitCode(60000)) << nobodys->errors();
    std::vector<Note> states = vpnStates(parseNotes(others->output()));
    EXPECT_TRUE(failed) << describe(states) << "\n" << m_daemon->errors();
    expectRefused(states, "Refusing the profile: " + profile + ": line " + std::to_string(lineAfterTheBedsProfile()) +
                              " holds the option \"crl-verify\", whose file cannot be read: " + secret +
                              ": Permission denied");
    EXPECT_TRUE(openvpns().empty()) << describeProcesses(openvpns());
    std::vector<std::string> encoded;
    for (const std::string& l : splitLines(crl)) {
        if (l.compare(0, 5, "-----") != 0)
            encoded.push_back(l);
    }
    ASSERT_FALSE(encoded.empty());
    expectNowhere(encoded, nobodys->output() + others->output());
    expectNothingLeftAfter();
}

// A real CRL of the bed's CA beside their profile connects (openvpn checks
// the server against it); text of theirs named as a CRL is refused before
// openvpn runs, and its text is nowhere.
TEST_F(AsNobodyTest, ARealCrlBesideTheirProfileConnectsAndTextAsACrlIsRefused)
{
    const std::string server = g_bed["TESTBED_SERVER_IP"];
    nobodysFile("crl.pem", readWholeFile(g_bed["TESTBED_CRL"]));
    const std::string withCrl = nobodysFile("crl.ovpn", m_bedProfile + "crl-verify crl.pem\n");
    connectAsNobody(connectCommand("udp", server, kBedPassword, "/usr/sbin/", withCrl), "CONNECTED", server);
    EXPECT_TRUE(pingThroughTunnel(g_bed["TESTBED_UDP_TUNNEL_IP"]));
    disconnectAndExpectNothingLeft();
    std::string logs = decryptedLogs(m_root.path());
    EXPECT_NE(std::string::npos, logs.find("CRL: loaded 1 CRLs from file")) << logs.substr(0, 4000);

    const std::string marker = "their-words-" + fixedWidthPid();
    const std::string words =
        nobodysFile("words.txt", "some words of theirs " + marker + "\n>STATE:1,CONNECTED,SUCCESS,10.8.0.2\n");
    const std::string withText = nobodysFile("text.ovpn", m_bedProfile + "crl-verify words.txt\n");
    std::string sent;
    std::vector<Note> states = connectAsNobody(connectCommand("udp", server, kBedPassword, "/usr/sbin/", withText),
                                               "CONN_FAILED", std::string(), &sent);
    expectRefused(states, "Refusing the profile: " + withText + ": line " + std::to_string(lineAfterTheBedsProfile()) +
                              " holds the option \"crl-verify\", whose file " + words +
                              " holds no block of the kind its option reads; expected PEM CRLs (X509 CRL)");
    EXPECT_TRUE(openvpns().empty()) << describeProcesses(openvpns());
    expectNowhere(marker, sent);
    expectNothingLeftAfter();
}

// "lport 0", as two firewall distributions export it: a free local port of
// the system's choosing, bound by openvpn.
TEST_F(AsNobodyTest, TheirProfileWithLportZeroConnects)
{
    const std::string server = g_bed["TESTBED_SERVER_IP"];
    std::string bound;
    for (const std::string& l : splitLines(m_bedProfile)) {
        // openvpn refuses a local port together with nobind.
        if (l != "nobind")
            bound += l + "\n";
    }
    ASSERT_LT(bound.size(), m_bedProfile.size()) << "the bed's profile has no nobind";
    const std::string profile = nobodysFile("lport.ovpn", bound + "lport 0\n");
    connectAsNobody(connectCommand("udp", server, kBedPassword, "/usr/sbin/", profile), "CONNECTED", server);
    EXPECT_TRUE(pingThroughTunnel(g_bed["TESTBED_UDP_TUNNEL_IP"]));
    disconnectAndExpectNothingLeft();
    // Bound, as without nobind.
    std::string logs = decryptedLogs(m_root.path());
    EXPECT_NE(std::string::npos, logs.find("link local (bound): [AF_INET][undef]:0")) << logs.substr(0, 4000);
}

// Their own profiles still connect: the bed's, and one as a provider hands
// it out, with inline certificates and key, a login through the dialogue
// and the usual client options.
TEST_F(AsNobodyTest, TheirOwnProfilesConnect)
{
    // A client certificate and key of their own (the bed asks for none).
    const std::string keyPath = m_files.file("client.key");
    const std::string certPath = m_files.file("client.crt");
    ASSERT_EQ(0, runShell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
                          shellQuoted(keyPath) + " -out " + shellQuoted(certPath) +
                          " -days 1 -subj /CN=pellorix-client >/dev/null 2>&1"));
    const std::string server = g_bed["TESTBED_SERVER_IP"];
    std::string ca = readWholeFile(g_bed["TESTBED_DIR"] + "/ca.crt");
    ASSERT_FALSE(ca.empty());
    auto provider = [&](const std::string& caBlock, const std::string& certBlock, const std::string& keyBlock) {
        return "# Example VPN, server 12\n"
               "client\n"
               "dev tun\n"
               "proto udp\n"
               "remote " + server + " " + g_bed["TESTBED_UDP_PORT"] + "\n"
               "resolv-retry infinite\n"
               "nobind\n"
               "persist-key\n"
               "persist-tun\n"
               "remote-cert-tls server\n"
               "verify-x509-name pellorix-test-server- name-prefix\n"
               "data-ciphers AES-256-GCM:AES-128-GCM:CHACHA20-POLY1305\n"
               "data-ciphers-fallback AES-256-CBC\n"
               "auth SHA256\n"
               "tls-version-min 1.2\n"
               "allow-compression no\n"
               "auth-user-pass\n"
               "auth-nocache\n"
               "setenv opt block-outside-dns\n"
               "setenv UV_CLIENT example\n"
               "pull-filter ignore \"block-outside-dns\"\n"
               "ping 10\n"
               "ping-restart 60\n"
               "hand-window 30\n"
               "tun-mtu 1500\n"
               "mssfix 1400\n"
               "explicit-exit-notify 1\n"
               "disable-dco\n"
               "verb 3\n"
               "mute 20\n"
               "<ca>\n" + caBlock + "</ca>\n"
               "<cert>\n" + certBlock + "</cert>\n"
               "<key>\n" + keyBlock + "</key>\n";
    };
    const std::string cert = readWholeFile(certPath);
    const std::string key = readWholeFile(keyPath);
    struct Case {
        const char* name;
        std::string profile;
    } cases[] = {
        {"the bed's profile", nobodysFile("bed.ovpn", m_bedProfile)},
        {"a provider's profile", nobodysFile("provider.ovpn", provider(ca, cert, key))},
        // Pasted from a web page or an e-mail: what was after each line there
        // came along.
        {"the same with its blocks pasted",
         nobodysFile("pasted.ovpn", provider(endEachLine(ca, "  "), endEachLine(cert, "\t"), endEachLine(key, " \r")))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Note> states = connectAsNobody(
            connectCommand("udp", server, kBedPassword, "/usr/sbin/", c.profile), "CONNECTED", server);
        EXPECT_TRUE(pingThroughTunnel(g_bed["TESTBED_UDP_TUNNEL_IP"]));
        disconnectAndExpectNothingLeft();
    }
}

// A profile as providers ship it, in their own folder: the files beside it,
// a login file, options that run nothing and options of other systems. The
// certificate is read with their rights and openvpn is given it inline; the
// login comes with the request. Named by a file only root may read, the
// certificate stops the connection before openvpn runs, and nothing of it
// reaches anyone.
TEST_F(AsNobodyTest, TheirProfileWithFilesBesideItConnectsAndRootsFileStopsIt)
{
    const std::string server = g_bed["TESTBED_SERVER_IP"];
    const std::string ca = readWholeFile(g_bed["TESTBED_DIR"] + "/ca.crt");
    ASSERT_FALSE(ca.empty());
    nobodysFile("ca.crt", ca);
    // A login that is not the bed's: were it read, the server would refuse it.
    nobodysFile("creds.txt", "someone-else\nnot-the-password\n");
    const std::string marker = "root-only-" + fixedWidthPid();
    const std::string rootsCa = rootsFile("roots-ca.crt", "# " + marker + "\n" + ca);
    auto profile = [&](const std::string& caLine) {
        return "# Example VPN, exported for our client\n"
               "client\n"
               "dev tun\n"
               "proto udp\n"
               "remote " + server + " " + g_bed["TESTBED_UDP_PORT"] + "\n"
               "nobind\n"
               "persist-key\n"
               "remote-cert-tls server\n" +
               caLine + "\n"
               "auth-user-pass creds.txt\n"
               "script-security 2\n"
               "route-method exe\n"
               "passtos\n"
               "tls-exit\n"
               "ignore-unknown-option block-outside-dns\n"
               "setenv opt block-outside-dns\n"
               "block-outside-dns\n"
               "setenv FORWARD_COMPATIBLE 1\n"
               "disable-dco\n"
               "verb 3\n";
    };

    const std::string theirs = nobodysFile("provider.ovpn", profile("ca ca.crt"));
    std::vector<Note> states =
        connectAsNobody(connectCommand("udp", server, kBedPassword, "/usr/sbin/", theirs), "CONNECTED", server);
    EXPECT_TRUE(pingThroughTunnel(g_bed["TESTBED_UDP_TUNNEL_IP"]));
    disconnectAndExpectNothingLeft();

    const std::string withRoots = nobodysFile("roots-ca.ovpn", profile("ca " + rootsCa));
    std::string sent;
    states = connectAsNobody(connectCommand("udp", server, kBedPassword, "/usr/sbin/", withRoots), "CONN_FAILED",
                             std::string(), &sent);
    expectRefused(states, "Refusing the profile: " + withRoots + ": line 9 holds the option \"ca\", whose file "
                          "cannot be read: " + rootsCa + ": Permission denied");
    EXPECT_TRUE(openvpns().empty()) << describeProcesses(openvpns());
    expectNowhere(marker, sent);
    expectNothingLeftAfter();
}

// A daemon killed while connected leaves its openvpn running; the next
// daemon ends it before it answers anything, and then connects.
TEST_F(OpenVPNTest, AfterAKillTheNextDaemonEndsTheOldOpenvpnAndConnects)
{
    const std::string server = g_bed["TESTBED_SERVER_IP"];
    startDaemon();
    connectAndWait("udp", server);
    std::vector<ProcessInfo> running = openvpns();
    ASSERT_EQ(1u, running.size()) << describeProcesses(leftovers());

    killDaemon();
    // The killed daemon's openvpn runs on, now this process's child.
    ASSERT_TRUE(alive(running[0].pid));

    startDaemon();
    // Answered only once the old openvpn is gone.
    EXPECT_EQ("DISCONNECTED", vpnState().state);
    EXPECT_TRUE(waitReaping([&] { return !alive(running[0].pid); })) << describeProcesses(running);
    EXPECT_TRUE(openvpns().empty()) << describeProcesses(leftovers());
    EXPECT_TRUE(waitUntil([&] { return tunDevices().empty(); }, 60000)) << tunDevices().size() << " tun devices";

    connectAndWait("udp", server);
    EXPECT_EQ(1u, openvpns().size()) << describeProcesses(leftovers());
    EXPECT_EQ(1u, tunDevices().size());
    EXPECT_TRUE(pingThroughTunnel(g_bed["TESTBED_UDP_TUNNEL_IP"]));
    disconnectAndExpectNothingLeft();
}

// A killed daemon's kill switch and IPv6 leak protection stay in force (pf
// enabled with its rules, IPv6 off) until the next start lifts them, before
// it serves anything; a first start lifts nothing.
TEST_F(OpenVPNTest, AfterAKillTheNextDaemonLiftsTheOldKillSwitchAndIPv6Protection)
{
    const std::string server = g_bed["TESTBED_SERVER_IP"];
    const std::string rulesFile = m_root.path() + "/etc/pf.velmora.conf";
    const std::string record = m_root.path() + "/Library/Application Support/Velmora/applied-filters";
    const std::vector<std::string> services = {"Wi-Fi", "Thunderbolt Bridge", "Bluetooth PAN"};
    auto ipv6 = [&](const std::string& service) {
        std::string text = readWholeFile(statePath("networksetup/" + hexKey(service) + ".ipv6"));
        return text.empty() ? std::string("Automatic") : splitLines(text).at(0);
    };
    auto stateOf = [&](const std::string& command, const std::string& type) {
        std::vector<Note> notes = ask(command, type);
        return notes.empty() ? std::string() : notes.back().state;
    };
    auto lifting = [&] {
        std::vector<std::string> lines;
        for (const std::string& l : journal()) {
            if (l == "pfctl -d" || l.find("-setv6automatic") != std::string::npos)
                lines.push_back(l);
        }
        return lines;
    };

    startDaemon();
    EXPECT_EQ("DISCONNECTED", vpnState().state);
    EXPECT_TRUE(lifting().empty()) << readWholeFile(statePath("journal"));
    connectAndWait("udp", server);
    EXPECT_EQ("ENABLED", stateOf("{\"cmd\":4}", "FIREWALL_STATE"));
    EXPECT_EQ("ENABLED", stateOf("{\"cmd\":5}", "IPV6_STATE"));

    killDaemon();
    // What the killed daemon left in force.
    ASSERT_EQ("Enabled", pfStatus());
    ASSERT_EQ(0, access(rulesFile.c_str(), F_OK));
    for (const std::string& service : services)
        ASSERT_EQ("Off", ipv6(service)) << service;
    struct stat st;
    if (lstat(record.c_str(), &st) == 0) {
        EXPECT_EQ(0u, st.st_uid);
        EXPECT_EQ(0600u, st.st_mode & 07777);
    } else {
        ADD_FAILURE() << "no record of the filters applied";
    }

    startDaemon();
    // Answered only once the old filters are lifted.
    EXPECT_EQ("DISABLED", stateOf("{\"cmd\":4}", "FIREWALL_STATE"));
    EXPECT_EQ("DISABLED", stateOf("{\"cmd\":5}", "IPV6_STATE"));
    EXPECT_EQ("Disabled", pfStatus());
    EXPECT_NE(0, access(rulesFile.c_str(), F_OK));
    for (const std::string& service : services)
        EXPECT_EQ("Automatic", ipv6(service)) << service;
    EXPECT_NE(0, lstat(record.c_str(), &st));
    EXPECT_TRUE(waitReaping([&] { return openvpns().empty() && tunDevices().empty(); }))
        << describeProcesses(leftovers());

    connectAndWait("udp", server);
    EXPECT_EQ("Enabled", pfStatus());
    EXPECT_EQ("ENABLED", stateOf("{\"cmd\":4}", "FIREWALL_STATE"));
    EXPECT_EQ("Off", ipv6("Wi-Fi"));
    EXPECT_TRUE(pingThroughTunnel(g_bed["TESTBED_UDP_TUNNEL_IP"]));
    disconnectAndExpectNothingLeft();
    for (const std::string& service : services)
        EXPECT_EQ("Automatic", ipv6(service)) << service;
    EXPECT_NE(0, lstat(record.c_str(), &st));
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
    EXPECT_TRUE(waitReaping([&] { return !alive(running[0].pid); })) << describeProcesses(running);
    EXPECT_TRUE(waitUntil([&] { return namespacePids().empty(); }, 30000));
    EXPECT_TRUE(waitUntil([&] { return tunDevices().empty(); }, 30000));
    EXPECT_EQ("Disabled", pfStatus());
}

} // namespace
