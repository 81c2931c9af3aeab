// WireGuard tunnels end to end: the real daemon runs inside the client
// namespace of the WireGuard test bed (scripts/wg-testbed.sh), registers its
// key with the bed's HTTPS backend and drives the tools folder's wg-quick
// (platform/wireguard-tools) against the bed's wireguard-go peer; the signed
// client speaks to it over the socket in the sandbox root. When openvpn is
// there, the bed joins the namespaces of an OpenVPN bed, for the switches.
#include <csignal>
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

using e2e::decryptedLogs;
using e2e::describe;
using e2e::describeProcesses;
using e2e::inOrder;
using e2e::ipPath;
using e2e::isDisconnectedState;
using e2e::jsonQuoted;
using e2e::Note;
using e2e::notesOfType;
using e2e::parseNotes;
using e2e::ProcessInfo;
using e2e::Program;
using e2e::runShell;
using e2e::shellOutput;
using e2e::shellQuoted;
using e2e::vpnStates;

// Form-encoded on the way to the token endpoint: the grant proves it.
const char* const kPassword = "pw&quote\"=plus+ percent%25 1";
// Password of the OpenVPN bed's account: SetUp hands it to that bed through its environment, and
// openvpnConnectCommand sends it again, so both uses must read this same constant.
const char* const kOpenVPNPassword = "openvpn-pw";
// wg-quick and wireguard-go keep one "<adapter>.name" and one "<adapter>.sock" here for each
// tunnel; TearDown and expectTunnelPiecesGone look for this test's adapters by these names.
const char* const kRunDir = "/var/run/wireguard";

// Both beds are brought up once per test process by BedEnvironment and read with operator[]; every
// key read from each bed here begins with the prefix given as its second argument.
e2e::TestBed g_openvpnBed(sourceDir() + "/scripts/ovpn-testbed.sh", "TESTBED_");
e2e::TestBed g_bed(sourceDir() + "/scripts/wg-testbed.sh", "WGBED_");
// Non-empty means the whole suite is skipped; it is checked before anything else in both SetUps,
// so no bed is started when WireGuard cannot be tried.
std::string g_skip;
// Holds the error of whichever bed failed to come up. The fixture asserts it is empty, so a broken
// bed fails every test instead of skipping them.
std::string g_bedError;
std::string g_noOpenVPN; // why the switches cannot be tried

// Runs once before the first test and once after the last; the beds it starts are shared by every
// WireguardTest.
class BedEnvironment : public ::testing::Environment {
public:
    // The order matters: the skip check comes first, then the optional OpenVPN bed, and only then
    // the WireGuard bed, which is given the OpenVPN bed's directory. Without the openvpn binary
    // the WireGuard bed starts alone and only the switch test skips. If the OpenVPN bed fails, the
    // WireGuard bed is never started.
    void SetUp() override
    {
        g_skip = e2e::wireguardSkipReason();
        if (!g_skip.empty())
            return;
        // Orphans (wireguard-go daemonizes) come to this process, which reaps them.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        // Arguments for the WireGuard bed's script: either empty or the single directory of the
        // OpenVPN bed that is already up.
        std::vector<std::string> args;
        if (access("/usr/sbin/openvpn", X_OK) != 0) {
            g_noOpenVPN = "no /usr/sbin/openvpn";
        } else if (!g_openvpnBed.up({}, {std::string("TESTBED_PASSWORD=") + kOpenVPNPassword})) {
            g_bedError = g_openvpnBed.error();
            return;
        } else {
            args.push_back(g_openvpnBed.dir());
        }
        // The password goes in through the environment and is read back from the bed's env file.
        // This proves that its ampersand, quote, plus and percent characters survived the script
        // unchanged before any test relies on them.
        if (!g_bed.up(args, {std::string("WGBED_PASSWORD=") + kPassword}))
            g_bedError = g_bed.error();
        else if (g_bed["WGBED_PASSWORD"] != kPassword)
            g_bedError = "the test bed's env file is not what was asked for";
    }

    // The beds go down in the reverse of the order SetUp brought them up, so the bed that joined
    // the OpenVPN bed's namespaces is taken down first.
    void TearDown() override
    {
        g_bed.down();
        g_openvpnBed.down();
        // Reaps, without blocking, every child that has ended, including the orphans adopted as
        // subreaper. The loop stops once waitpid returns 0 (only running children are left) or -1
        // (there are no children).
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
};

// Registering at static initialization puts the environment in place before the tests run; gtest
// owns the object, and the pointer is kept only so the call is made.
const ::testing::Environment* const g_environment = ::testing::AddGlobalTestEnvironment(new BedEnvironment);

// One request the backend saw.
struct Request {
    std::string method;
    std::string path;
    std::string query;
    // The tests look up lower-case names ("x-public-key", "authorization"); with operator[], a
    // header that is missing reads as an empty string.
    std::map<std::string, std::string> headers;
    std::string body;
};

// Runs the daemon in the bed's client namespace. It gives the daemon the bed's backend, CA and
// hosts, and offers checks on the backend's journal, the wg-quick runs and whatever a tunnel
// leaves behind.
class WireguardTest : public e2e::DaemonInNamespaceTest {
protected:
    // The baselines m_dnsBefore and m_requestsBefore are taken last, after the hosts file and the
    // networksetup state are written, so later comparisons are against exactly this prepared
    // state.
    void SetUp() override
    {
        if (!g_skip.empty())
            GTEST_SKIP() << g_skip;
        ASSERT_TRUE(g_bedError.empty()) << g_bedError;
        prepare(g_bed["WGBED_CLIENT_NS"]);
        if (HasFatalFailure())
            return;
        // This is set here and not in daemonEnvironment, so a test body can replace it before
        // startDaemon, as the untrusted-CA test does.
        m_caFile = g_bed["WGBED_CA_FILE"];
        // The names of this test's servers resolve to the bed's server, for
        // the daemon and everything it runs, and for nothing else.
        std::string hosts = readWholeFile(g_bed["WGBED_HOSTS"]);
        // Adds kServers lines that each map one of this test's server names to the bed's single
        // server IP, so every name reaches the same wireguard-go peer.
        for (int i = 0; i < kServers; ++i)
            hosts += g_bed["WGBED_SERVER_IP"] + " " + serverName(i) + "\n";
        ASSERT_TRUE(writeWholeFile(m_files.file("hosts"), hosts));
        // One service with DNS servers of its own, which must come back.
        std::string state = statePath("networksetup");
        ASSERT_EQ(0, runShell("mkdir -p " + shellQuoted(state)));
        // Two services are listed, but only Wi-Fi gets DNS servers. expectTunnelPiecesGone
        // requires both services to return to exactly this state, including the one that had none.
        ASSERT_TRUE(writeWholeFile(state + "/services", "Wi-Fi\nThunderbolt Bridge\n"));
        ASSERT_TRUE(writeWholeFile(state + "/" + hexKey("Wi-Fi") + ".dns", "192.0.2.53\n"));
        m_dnsBefore = dnsState();
        // Counts the journal lines that are already there; requests() starts after them, so
        // requests made by earlier tests against the shared bed are never counted.
        m_requestsBefore = requests().size();
    }

    // The bed's control files are deleted first, so a scripted reply this test did not use cannot
    // answer the next test. After the base teardown, a leftover name file is reported and then
    // removed, so it does not fail later tests as well.
    void TearDown() override
    {
        for (const char* name : {"token", "peer"})
            unlink((g_bed["WGBED_CONTROL"] + "/" + name).c_str());
        e2e::DaemonInNamespaceTest::TearDown();
        for (int i = 0; i < kServers; ++i) {
            if (e2e::pathExists(std::string(kRunDir) + "/" + adapter(i) + ".name"))
                ADD_FAILURE() << "name file of " << adapter(i) << " left behind";
            unlink((std::string(kRunDir) + "/" + adapter(i) + ".name").c_str());
        }
    }

    // Base entries that start with the probe-targets or API-host prefix are dropped (rfind with
    // position 0 is a starts-with test) and replaced by the bed's values. The test's extra
    // variables are appended last.
    std::vector<std::string> daemonEnvironment() const override
    {
        std::vector<std::string> env;
        for (const std::string& e : e2e::DaemonInNamespaceTest::daemonEnvironment()) {
            if (e.rfind("PELLORIX_PROBE_TARGETS=", 0) != 0 && e.rfind("PELLORIX_API_HOST=", 0) != 0)
                env.push_back(e);
        }
        // The backend stands for the internet: the monitor's probes reach it,
        // through the tunnel once it is up.
        env.push_back("PELLORIX_PROBE_TARGETS=" + g_bed["WGBED_SERVER_IP"] + ":443");
        env.push_back("PELLORIX_API_HOST=" + g_bed["WGBED_API_HOST"]);
        env.push_back("PELLORIX_API_TEST_HOST=" + g_bed["WGBED_API_HOST"]);
        env.push_back("PELLORIX_API_IPV4=" + g_bed["WGBED_API_IPV4"]);
        env.push_back("PELLORIX_CA_FILE=" + m_caFile);
        // Carries per-test settings such as the shortened wg-quick time limit of the timeout test;
        // they must be pushed before startDaemon to take effect.
        env.insert(env.end(), m_extraEnvironment.begin(), m_extraEnvironment.end());
        return env;
    }

    // The daemon sees the test's hosts file in place of /etc/hosts (ip netns
    // exec gives it a mount namespace of its own, so nothing else does).
    std::vector<std::string> daemonCommand() const override
    {
        // Inside the bash script, $0 is "wireguard-e2e", $1 is the test's hosts file and $2 is the
        // daemon. The && means the daemon never runs if the bind mount fails, and exec makes the
        // daemon take the shell's place.
        return {ipPath(), "netns", "exec", m_ns, "/bin/bash", "-c", "mount --bind \"$1\" /etc/hosts && exec \"$2\"",
                "wireguard-e2e", m_files.file("hosts"), e2e::daemonPath()};
    }


    // Server names whose "vpnN" numbers no other running test uses: 6, this
    // process's id, the index. Their adapters are "wg3N".
    static constexpr int kServers = 4;
    // For example, if fixedWidthPid() gave "01234", then number(2) is "6012342", serverName(2) is
    // "vpn6012342.wgbed.test" and adapter(2) is "wg36012342".
    static std::string number(int i) { return "6" + fixedWidthPid() + std::to_string(i); }
    static std::string serverName(int i) { return "vpn" + number(i) + ".wgbed.test"; }
    static std::string adapter(int i) { return "wg3" + number(i); }

    // CONNECT (cmd 0) in WireGuard mode, sending both the server name and the bed's IP. The
    // password is passed through jsonQuoted, so its quote character reaches the daemon escaped.
    // The kill switch and IPv6 leak protection are on, which the first test checks through
    // pfStatus and the ".ipv6" state. An empty tools argument selects the real tools folder of the
    // source tree.
    std::string connectCommand(int server, const std::string& tools = std::string()) const
    {
        return "{\"cmd\":0,\"data\":{\"mode\":\"wireguard\",\"server\":" + jsonQuoted(serverName(server)) +
               ",\"server_ip\":" + jsonQuoted(g_bed["WGBED_SERVER_IP"]) + ",\"auth_uname\":" +
               jsonQuoted(g_bed["WGBED_USER"]) + ",\"auth_passwd\":" + jsonQuoted(kPassword) +
               ",\"wg_tools_root\":" + jsonQuoted(tools.empty() ? sourceDir() + "/platform/wireguard-tools" : tools) +
               ",\"kill_switch\":1,\"prevent_ipv6_leak\":1}}";
    }

    // CONNECT over UDP to the OpenVPN bed, using that bed's own account and profile.
    std::string openvpnConnectCommand() const
    {
        return e2e::openvpnConnectCommand("udp", g_openvpnBed["TESTBED_SERVER_IP"], g_openvpnBed["TESTBED_UDP_PORT"],
                                          g_openvpnBed["TESTBED_USER"], kOpenVPNPassword, "/usr/sbin/",
                                          g_openvpnBed["TESTBED_PROFILE"]);
    }

    // The daemon keeps its key pair and each adapter's configuration here, under the sandbox root.
    std::string wireguardFolder() const { return m_root.path() + "/Library/Application Support/Velmora/wireguard"; }

    // CONNECT and wait for CONNECTED; the watcher's notifications.
    std::vector<Note> connectAndWait(int server)
    {
        std::unique_ptr<Program> watcher = watch(connectCommand(server));
        bool connected = waitForState(*watcher, "CONNECTED", serverName(server), 60000);
        finish(watcher);
        std::vector<Note> notes = parseNotes(watcher->output());
        // This is EXPECT, not ASSERT, so the notes come back to the caller even when CONNECTED
        // never arrived.
        EXPECT_TRUE(connected) << describe(notes) << "\n" << m_daemon->errors() << tail(decryptedLogs(m_root.path()));
        return notes;
    }

    // Keeps only the end of a long text for failure messages: a 10000-character log gives its
    // characters 4000 to 9999, while anything of 6000 characters or fewer comes back whole.
    static std::string tail(const std::string& text, size_t size = 6000)
    {
        return text.size() > size ? text.substr(text.size() - size) : text;
    }

    // Every request the backend saw since this test began.
    std::vector<Request> requests() const
    {
        std::vector<Request> out;
        std::vector<std::string> lines = splitLines(readWholeFile(g_bed["WGBED_JOURNAL"]));
        for (size_t i = m_requestsBefore; i < lines.size(); ++i) {
            Request r;
            // A line that does not parse, or that lacks one of the five fields, is still returned,
            // marked "unreadable: " followed by the line. Counts therefore include it and failure
            // messages show it; fields read before the throw stay filled.
            try {
                qjson::value v;
                v.read(lines[i]);
                r.method = v.map().at("method")->string();
                r.path = v.map().at("path")->string();
                r.query = v.map().at("query")->string();
                r.body = v.map().at("body")->string();
                for (auto& h : v.map().at("headers")->map())
                    r.headers[h.first] = h.second->string();
            } catch (const std::exception&) {
                r.method = "unreadable: " + lines[i];
            }
            out.push_back(r);
        }
        return out;
    }

    std::vector<Request> requestsTo(const std::string& path) const
    {
        // Compares only the path, which the journal keeps apart from the query, so
        // "/wireguard/peer?server=…" counts as "/wireguard/peer".
        std::vector<Request> out;
        for (const Request& r : requests()) {
            if (r.path == path)
                out.push_back(r);
        }
        return out;
    }

    // One-shot replies of the backend's peer registration, as JSON.
    void scriptRegistration(const std::string& list)
    {
        // The backend answers the next registrations with these replies, one each; TearDown
        // deletes the file, so replies that were not used end with the test.
        ASSERT_TRUE(writeWholeFile(g_bed["WGBED_CONTROL"] + "/peer", list));
    }

    std::string dnsState() const
    {
        std::string out;
        for (const char* service : {"Wi-Fi", "Thunderbolt Bridge"})
            out += std::string(service) + ": " + readWholeFile(statePath("networksetup/" + hexKey(service) + ".dns")) + "|";
        return out;
    }

    // The wg-quick runs of the tools folder.
    std::vector<std::string> wgQuickRuns() const
    {
        // Each line has the form "wg-quick up <conf>" or "wg-quick down <conf>", in the order the
        // runs happened; the tests compare whole lines.
        return splitLines(readWholeFile(m_root.path() + "/var/wireguard-tools/journal"));
    }

    std::vector<ProcessInfo> wireguardGos() const { return leftoversNamed("wireguard-go"); }

    // Nothing of any tunnel is left: no process, device, name file or socket
    // of this test's adapters, no filter, and the DNS servers are as before.
    void expectTunnelGone()
    {
        // Ask the running daemon and the system alike; use expectNothingLeftAfterExit once the
        // daemon has ended.
        expectNothingLeft();
        expectTunnelPiecesGone();
    }

    // The same once the daemon has ended, without asking it anything.
    void expectNothingLeftAfterExit()
    {
        // wait(0) returning a negative value means the daemon is still running; ASSERT stops here,
        // so the leftover checks never run while the daemon could still clean up.
        ASSERT_GE(m_daemon->wait(0), 0) << "the daemon still runs";
        expectNothingLeftBehind();
        expectTunnelPiecesGone();
    }

    void expectTunnelPiecesGone()
    {
        for (int i = 0; i < kServers; ++i) {
            SCOPED_TRACE(adapter(i));
            // The name file must already be gone, while the socket is given time to disappear,
            // through waitUntil.
            EXPECT_FALSE(e2e::pathExists(std::string(kRunDir) + "/" + adapter(i) + ".name"));
            EXPECT_TRUE(waitUntil([&] { return !e2e::pathExists(std::string(kRunDir) + "/" + adapter(i) + ".sock"); }));
        }
        // A remaining fwmark rule would mean the tunnel's routing still applies; an empty nft
        // table list means no filter of the kill switch is left.
        std::string rules = shellOutput(shellQuoted(ipPath()) + " -n " + shellQuoted(m_ns) + " rule show");
        EXPECT_EQ(std::string::npos, rules.find("fwmark")) << rules;
        EXPECT_EQ("", shellOutput(shellQuoted(ipPath()) + " netns exec " + shellQuoted(m_ns) + " nft list tables"));
        EXPECT_EQ(m_dnsBefore, dnsState());
        // IPv6 leak protection gave every service its IPv6 back.
        for (const char* service : {"Wi-Fi", "Thunderbolt Bridge"})
            EXPECT_NE("Off\n", readWholeFile(statePath("networksetup/" + hexKey(service) + ".ipv6"))) << service;
    }

    // The byte counts after the first CONNECTED: deltas that add up to the totals.
    static void expectByteCountsAddUp(const std::vector<Note>& notes)
    {
        // Only the BYTECOUNT notes from the first CONNECTED onward are checked; counts from before
        // the tunnel was up are ignored.
        bool up = false;
        std::vector<Note> counts;
        for (const Note& n : notes) {
            up = up || (n.type == "VPN_STATE" && n.state == "CONNECTED");
            if (up && n.type == "BYTECOUNT")
                counts.push_back(n);
        }
        // At least three counts are needed, so the running sums are checked over more than one
        // step.
        ASSERT_GE(counts.size(), 3u) << describe(notes);
        long long rx = 0;
        long long tx = 0;
        // Each note's totals must equal the previous totals plus its deltas, starting from zero.
        // For example, (in 100, rx 100), then (in 50, rx 150), then (in 0, rx 150) pass, but a
        // second note of (in 50, rx 160) fails.
        for (const Note& n : counts) {
            SCOPED_TRACE(n.line);
            EXPECT_EQ(std::stoll(n.bytesRx), rx + std::stoll(n.bytesIn));
            EXPECT_EQ(std::stoll(n.bytesTx), tx + std::stoll(n.bytesOut));
            rx = std::stoll(n.bytesRx);
            tx = std::stoll(n.bytesTx);
        }
        // The handshake's answer came back through the tunnel.
        EXPECT_GT(rx, 0);
    }

    // Defaults to the bed's CA in SetUp; it can be replaced before startDaemon.
    std::string m_caFile;
    std::string m_dnsBefore;
    // The number of journal lines at the end of SetUp; requests() skips that many.
    size_t m_requestsBefore = 0;
    std::vector<std::string> m_extraEnvironment;
};

// A WireGuard tools folder whose wg-quick up never returns: it brings the
// tunnel up with the real tools first (when asked), then writes its pid to
// "hanging" and waits for ever. Its down is the real one.
class HungUpTools {
public:
    // With upFirst, the real up runs first and any failure exits with its status, so a hang always
    // follows a working tunnel. The pid is written to a temporary file and renamed, so hanging()
    // never reads a half-written number. exec makes sleep keep the shell's pid, so that pid is the
    // process that hangs. The tool and its folder are made 0755 after writing.
    explicit HungUpTools(bool upFirst)
    {
        std::string real = sourceDir() + "/platform/wireguard-tools/wg-quick";
        std::string script = "#!/bin/bash\n"
                             "dir=$(dirname \"$0\")\n"
                             "if [ \"$1\" = up ]; then\n" +
                             std::string(upFirst ? "  " + shellQuoted(real) + " \"$@\" || exit $?\n" : "") +
                             "  echo $$ > \"$dir/hanging.tmp\" && mv \"$dir/hanging.tmp\" \"$dir/hanging\"\n"
                             "  exec sleep 100000\n"
                             "fi\n"
                             "exec " + shellQuoted(real) + " \"$@\"\n";
        std::string tool = m_dir.file("wg-quick");
        if (!writeWholeFile(tool, script, 0755) || chmod(tool.c_str(), 0755) != 0 || chmod(m_dir.path().c_str(), 0755) != 0)
            ADD_FAILURE() << "cannot write " << tool;
    }
    const std::string& folder() const { return m_dir.path(); }
    // The pid of the hanging up, 0 while it has not begun to hang.
    pid_t hanging() const { return pid_t(atoi(readWholeFile(m_dir.file("hanging")).c_str())); }
    bool waitUntilHanging() const
    {
        // Allows up to 60 seconds, enough for the real up to bring a tunnel up first when upFirst
        // is set.
        return waitUntil([&] { return hanging() > 0; }, 60000);
    }

private:
    TempDir m_dir;
};

TEST_F(WireguardTest, ConnectsWithProtectionCountsBytesAndDisconnectsCleanly)
{
    startDaemon();
    const std::string server = serverName(0);
    std::unique_ptr<Program> watcher = watch(connectCommand(0));
    bool connected = waitForState(*watcher, "CONNECTED", server, 60000);
    // Counts the BYTECOUNT notes that arrived after the first CONNECTED, in the same way
    // expectByteCountsAddUp selects them.
    auto countsAfterConnected = [&] {
        int counts = 0;
        bool up = false;
        for (const Note& n : parseNotes(watcher->output())) {
            up = up || (n.type == "VPN_STATE" && n.state == "CONNECTED");
            counts += up && n.type == "BYTECOUNT";
        }
        return counts;
    };
    // Counting is waited for only once connected. Four counts within 15 seconds leave
    // expectByteCountsAddUp more than the three it needs.
    bool counting = connected && waitUntil([&] { return countsAfterConnected() >= 4; }, 15000);
    std::vector<Note> notes = parseNotes(watcher->output());
    ASSERT_TRUE(connected) << describe(notes) << "\n" << m_daemon->errors() << tail(decryptedLogs(m_root.path()));
    EXPECT_TRUE(counting) << describe(notes);
    expectByteCountsAddUp(notes);

    std::vector<Note> states = vpnStates(notes);
    EXPECT_TRUE(inOrder(states, {"CONNECTING", "ADDING_PROTECTION", "CONNECTED"})) << describe(states);
    ASSERT_GE(states.size(), 2u);
    // Protection must be the step right before CONNECTED, so traffic never flows before the kill
    // switch is in place.
    EXPECT_EQ("ADDING_PROTECTION", states[states.size() - 2].state) << describe(states);
    for (const Note& n : states) {
        SCOPED_TRACE(n.state);
        EXPECT_FALSE(isDisconnectedState(n.state));
        // serverIP carries the server name that was connected to, not the bed's address.
        EXPECT_EQ(server, n.serverIP);
        EXPECT_EQ("wireguard", n.protocol);
    }
    Note now = vpnState();
    EXPECT_EQ("CONNECTED", now.state);
    EXPECT_EQ(server, now.serverIP);
    EXPECT_EQ("wireguard", now.protocol);

    // The tunnel: one wireguard-go of ours, its name file, a ping through it.
    ASSERT_EQ(1u, wireguardGos().size()) << describeProcesses(leftovers());
    EXPECT_EQ(adapter(0) + "\n", readWholeFile(std::string(kRunDir) + "/" + adapter(0) + ".name"));
    EXPECT_TRUE(pingThroughTunnel(g_bed["WGBED_TUNNEL_IP"])) << "no answer from " << g_bed["WGBED_TUNNEL_IP"];
    // The kill switch's filter is enabled, and the Wi-Fi IPv6 state is off because of leak
    // protection.
    EXPECT_EQ("Enabled", pfStatus());
    EXPECT_EQ("Off\n", readWholeFile(statePath("networksetup/" + hexKey("Wi-Fi") + ".ipv6")));

    // One token grant, with the account's credentials, and one registration
    // of the daemon's public key for this server; both over TLS checked
    // against the bed's CA (nothing else lets the request through).
    std::string publicKey = readWholeFile(wireguardFolder() + "/public");
    // Strips the trailing newlines and spaces from the key file, so it can be compared with the
    // header and the wg output.
    while (!publicKey.empty() && (publicKey.back() == '\n' || publicKey.back() == ' '))
        publicKey.pop_back();
    std::vector<Request> tokens = requestsTo("/auth/token");
    std::vector<Request> peers = requestsTo("/wireguard/peer");
    ASSERT_EQ(1u, tokens.size());
    EXPECT_NE(std::string::npos, tokens[0].body.find("grant_type=password")) << tokens[0].body;
    ASSERT_EQ(1u, peers.size());
    EXPECT_EQ("POST", peers[0].method);
    EXPECT_EQ("server=" + server, peers[0].query);
    // 44 characters is the base64 length of a 32-byte WireGuard key.
    EXPECT_EQ(44u, publicKey.size()) << publicKey;
    EXPECT_EQ(publicKey, peers[0].headers["x-public-key"]);
    std::string token = peers[0].headers["authorization"];
    ASSERT_EQ(0u, token.find("Bearer ")) << token;
    // Drops "Bearer ", which is 7 characters, leaving the token itself; the search of the logs at
    // the end uses it.
    token = token.substr(7);
    // The key appearing in the bed interface's allowed-ips shows that the registration reached the
    // peer the tunnel uses.
    std::string allowed = shellOutput("wg show " + shellQuoted(g_bed["WGBED_WG_IFACE"]) + " allowed-ips");
    EXPECT_NE(std::string::npos, allowed.find(publicKey)) << allowed;

    // The keys and the configuration file are root's alone.
    for (const std::string& name : {std::string("private"), std::string("public"), adapter(0) + ".conf"}) {
        SCOPED_TRACE(name);
        struct stat st;
        // lstat is used rather than stat, so a symlink fails the S_ISREG check instead of being
        // followed.
        ASSERT_EQ(0, lstat((wireguardFolder() + "/" + name).c_str(), &st));
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // Masking with 07777 compares only the permission bits; 0600 means the owner alone may
        // read and write.
        EXPECT_EQ(0600u, st.st_mode & 07777);
        EXPECT_EQ(0u, st.st_uid);
    }
    std::string privateKey = readWholeFile(wireguardFolder() + "/private");
    while (!privateKey.empty() && (privateKey.back() == '\n' || privateKey.back() == ' '))
        privateKey.pop_back();

    // The tunnel's DNS server was set on every service, the old one read first.
    std::vector<std::string> lines = journal();
    for (const char* service : {"Wi-Fi", "Thunderbolt Bridge"}) {
        SCOPED_TRACE(service);
        EXPECT_TRUE(e2e::contains(lines, std::string("networksetup -setdnsservers ") + service + " " +
                                             g_bed["WGBED_TUNNEL_IP"]))
            << readWholeFile(statePath("journal"));
    }
    EXPECT_EQ(g_bed["WGBED_TUNNEL_IP"] + "\n", readWholeFile(statePath("networksetup/" + hexKey("Wi-Fi") + ".dns")));

    // DISCONNECT is cmd 1; a new watcher follows the states it produces.
    std::unique_ptr<Program> down = watch("{\"cmd\":1}");
    bool disconnected = waitForState(*down, "DISCONNECTED", std::string(), 120000);
    finish(down);
    finish(watcher);
    std::vector<Note> downStates = vpnStates(parseNotes(down->output()));
    ASSERT_TRUE(disconnected) << describe(downStates) << "\n" << m_daemon->errors();
    EXPECT_TRUE(inOrder(downStates, {"DISCONNECTING", "REMOVING_ADAPTER", "REMOVING_PROTECTION", "DISCONNECTED"}))
        << describe(downStates);
    // Exactly one final state means the disconnect was not also reported in a second way.
    EXPECT_EQ(1, e2e::finalStates(downStates)) << describe(downStates);
    expectTunnelGone();
    // Exactly one up and one down of the same configuration, in that order, and nothing else.
    EXPECT_EQ((std::vector<std::string>{"wg-quick up " + wireguardFolder() + "/" + adapter(0) + ".conf",
                                        "wg-quick down " + wireguardFolder() + "/" + adapter(0) + ".conf"}),
              wgQuickRuns());

    // No secret reached a log or the daemon's output.
    std::string everything = decryptedLogs(m_root.path()) + m_daemon->output() + m_daemon->errors() +
                             readWholeFile(m_root.path() + "/Library/Logs/Velmora/wireguard-up.log") +
                             readWholeFile(m_root.path() + "/Library/Logs/Velmora/wireguard-down.log");
    // An empty key would make the search below meaningless, so the test stops first.
    ASSERT_FALSE(privateKey.empty());
    EXPECT_EQ(std::string::npos, everything.find(privateKey));
    EXPECT_EQ(std::string::npos, everything.find(kPassword));
    EXPECT_EQ(std::string::npos, everything.find(token));
}

TEST_F(WireguardTest, ATunnelWhoseProcessDiedIsReportedAbnormallyDisconnected)
{
    startDaemon();
    std::unique_ptr<Program> watcher = watch(connectCommand(1));
    bool connected = waitForState(*watcher, "CONNECTED", serverName(1), 60000);
    ASSERT_TRUE(connected) << describe(parseNotes(watcher->output())) << tail(decryptedLogs(m_root.path()));
    // Once the monitor has seen traffic it watches every 10 seconds.
    EXPECT_TRUE(waitUntil(
        [&] { return decryptedLogs(m_root.path()).find("WireguardConnector: wireguard connected") != std::string::npos; },
        120000));
    std::vector<ProcessInfo> tunnel = wireguardGos();
    ASSERT_EQ(1u, tunnel.size()) << describeProcesses(leftovers());
    // SIGKILL gives wireguard-go no chance to clean up, so the daemon's monitor alone must notice
    // and tear down.
    kill(tunnel[0].pid, SIGKILL);

    bool ended = waitForState(*watcher, "ABNORMALLY_DISCONNECTED", std::string(), 120000);
    finish(watcher);
    std::vector<Note> states = vpnStates(parseNotes(watcher->output()));
    ASSERT_TRUE(ended) << describe(states) << tail(decryptedLogs(m_root.path()));
    // Teardown steps must run even though nothing asked to disconnect, and must end in
    // ABNORMALLY_DISCONNECTED.
    EXPECT_TRUE(inOrder(states, {"CONNECTED", "REMOVING_ADAPTER", "REMOVING_PROTECTION", "ABNORMALLY_DISCONNECTED"}))
        << describe(states);
    EXPECT_EQ(1, e2e::finalStates(states)) << describe(states);
    expectTunnelGone();
}

// A daemon killed while connected leaves its tunnel up (wireguard-go, the
// device, the name file and socket, the routes, the tunnel's DNS); the next
// daemon takes all of it down before it answers anything, and then connects
// to the same server and to another one.
TEST_F(WireguardTest, AfterAKillTheNextDaemonTakesTheOldTunnelDownAndConnects)
{
    startDaemon();
    connectAndWait(0);
    std::vector<ProcessInfo> tunnel = wireguardGos();
    ASSERT_EQ(1u, tunnel.size()) << describeProcesses(leftovers());
    const std::string nameFile = std::string(kRunDir) + "/" + adapter(0) + ".name";
    const std::string socket = std::string(kRunDir) + "/" + adapter(0) + ".sock";

    // The killed daemon gets no teardown; the three checks that follow confirm that the tunnel
    // really was left behind.
    killDaemon();
    // What the killed daemon left behind.
    ASSERT_TRUE(e2e::alive(tunnel[0].pid));
    ASSERT_TRUE(e2e::pathExists(nameFile));
    ASSERT_NE(m_dnsBefore, dnsState());

    startDaemon();
    // Answered only once what was left is gone.
    EXPECT_EQ("DISCONNECTED", vpnState().state);
    // wireguard-go daemonizes, and its orphans come to this process as subreaper, so it is awaited
    // with reaping.
    EXPECT_TRUE(e2e::waitReaping([&] { return !e2e::alive(tunnel[0].pid); })) << describeProcesses(tunnel);
    EXPECT_TRUE(wireguardGos().empty()) << describeProcesses(leftovers());
    EXPECT_TRUE(tunDevices().empty()) << tunDevices().size() << " tun devices";
    EXPECT_FALSE(e2e::pathExists(nameFile));
    EXPECT_FALSE(e2e::pathExists(socket));
    std::string rules = shellOutput(shellQuoted(ipPath()) + " -n " + shellQuoted(m_ns) + " rule show");
    EXPECT_EQ(std::string::npos, rules.find("fwmark")) << rules;
    EXPECT_EQ("", shellOutput(shellQuoted(ipPath()) + " netns exec " + shellQuoted(m_ns) + " nft list tables"));
    EXPECT_EQ(m_dnsBefore, dnsState());
    // The last wg-quick run must be the new daemon's down of the old adapter's configuration.
    EXPECT_EQ("wg-quick down " + wireguardFolder() + "/" + adapter(0) + ".conf", wgQuickRuns().back());

    struct Step {
        const char* name;
        int server;
    };
    // Connecting again to the same server reuses the adapter name; another server must get its own
    // adapter.
    for (const Step& step : {Step{"the same server", 0}, Step{"another server", 1}}) {
        SCOPED_TRACE(step.name);
        connectAndWait(step.server);
        EXPECT_EQ(serverName(step.server), vpnState().serverIP);
        EXPECT_TRUE(waitUntil([&] { return wireguardGos().size() == 1; }, 10000)) << describeProcesses(leftovers());
        EXPECT_TRUE(waitUntil([&] { return tunDevices().size() == 1; }, 10000)) << tunDevices().size();
        // Each server has its own adapter, so the name file of adapter 0 exists only while server
        // 0 is connected.
        EXPECT_EQ(step.server == 0, e2e::pathExists(nameFile));
        EXPECT_TRUE(pingThroughTunnel(g_bed["WGBED_TUNNEL_IP"])) << "no answer from " << g_bed["WGBED_TUNNEL_IP"];
    }
    disconnectAndExpectNothingLeft();
    expectTunnelGone();
}

TEST_F(WireguardTest, ARegistrationRefusedTwiceEndsInConnFailedWithNothingRun)
{
    startDaemon();
    // Three refusals are scripted, but only two registrations are expected; the third reply stays
    // unused and TearDown deletes it.
    scriptRegistration(R"([{"status": 401, "body": "{\"message\": \"this key is not welcome\"}",
                            "headers": {"Content-Type": "application/json"}},
                           {"status": 401, "body": "{\"message\": \"this key is not welcome\"}",
                            "headers": {"Content-Type": "application/json"}},
                           {"status": 401, "body": "{\"message\": \"a third try\"}"}])");
    std::unique_ptr<Program> watcher = watch(connectCommand(0));
    bool failed = waitForState(*watcher, "CONN_FAILED", std::string(), 60000);
    finish(watcher);
    std::vector<Note> states = vpnStates(parseNotes(watcher->output()));
    ASSERT_TRUE(failed) << describe(states) << tail(decryptedLogs(m_root.path()));
    EXPECT_EQ(2u, requestsTo("/wireguard/peer").size());
    EXPECT_FALSE(e2e::hasState(states, "CONNECTED")) << describe(states);
    // A refused registration must stop before any configuration is written or wg-quick is run.
    EXPECT_TRUE(wgQuickRuns().empty()) << readWholeFile(m_root.path() + "/var/wireguard-tools/journal");
    EXPECT_FALSE(e2e::pathExists(wireguardFolder() + "/" + adapter(0) + ".conf"));
    expectTunnelGone();
}

TEST_F(WireguardTest, AReplyWithALineBreakInAnyValueEndsInConnFailedWithNothingRun)
{
    startDaemon();
    const std::string marker = m_files.file("ran");
    // In the reply's JSON, the backslash and n decode to a real line break. If the daemon wrote a
    // value containing it to the configuration, a PostUp line would appear and wg-quick would
    // create the marker file.
    const std::string injected = "\\nPostUp = touch " + marker;
    const std::string key = g_bed["WGBED_SERVER_PUBLIC_KEY"];
    const std::string address = "10.240.0.2";
    const std::string dns = g_bed["WGBED_TUNNEL_IP"];
    // Builds a one-reply list whose body has the four fields; each case passes one of them with
    // the injected text.
    auto reply = [&](const std::string& k, const std::string& a, const std::string& d, const std::string& port) {
        std::string body = "{\"server_public_key\": \"" + k + "\", \"ip_address\": \"" + a + "\", \"dns_address\": \"" +
                           d + "\", \"server_port\": " + port + "}";
        return "[{\"status\": 200, \"body\": " + jsonQuoted(body) +
               ", \"headers\": {\"Content-Type\": \"application/json\"}}]";
    };
    struct Case {
        const char* name;
        std::string list;
    };
    std::vector<Case> cases = {
        {"server_public_key", reply(key + injected, address, dns, g_bed["WGBED_WG_PORT"])},
        {"ip_address", reply(key, address + injected, dns, g_bed["WGBED_WG_PORT"])},
        {"dns_address", reply(key, address, dns + injected, g_bed["WGBED_WG_PORT"])},
        {"server_port", reply(key, address, dns, "\"" + g_bed["WGBED_WG_PORT"] + injected + "\"")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The baseline is taken per case, since the cases share one daemon and one journal.
        size_t registrations = requestsTo("/wireguard/peer").size();
        scriptRegistration(c.list);
        std::unique_ptr<Program> watcher = watch(connectCommand(0));
        bool failed = waitForState(*watcher, "CONN_FAILED", std::string(), 60000);
        finish(watcher);
        std::vector<Note> states = vpnStates(parseNotes(watcher->output()));
        EXPECT_TRUE(failed) << describe(states) << tail(decryptedLogs(m_root.path()));
        // The reply was delivered, and taken for a failed configuration.
        EXPECT_EQ(registrations + 1, requestsTo("/wireguard/peer").size());
        EXPECT_FALSE(e2e::hasState(states, "CONNECTED")) << describe(states);
        EXPECT_TRUE(wgQuickRuns().empty()) << readWholeFile(m_root.path() + "/var/wireguard-tools/journal");
        EXPECT_FALSE(e2e::pathExists(wireguardFolder() + "/" + adapter(0) + ".conf"));
        // The missing marker shows that no PostUp ran from any of the values.
        EXPECT_FALSE(e2e::pathExists(marker));
        expectTunnelGone();
    }
}

TEST_F(WireguardTest, ADisconnectDuringTheRegistrationEndsDisconnectedWithNoTunnel)
{
    startDaemon();
    // A reply that would bring a tunnel up, after a delay.
    const double delay = 6;
    std::string body = "{\"server_public_key\": \"" + g_bed["WGBED_SERVER_PUBLIC_KEY"] +
                       "\", \"ip_address\": \"10.240.0.3\", \"dns_address\": \"" + g_bed["WGBED_TUNNEL_IP"] +
                       "\", \"server_port\": " + g_bed["WGBED_WG_PORT"] + "}";
    // The registration is answered only after the delay, which leaves time to disconnect while the
    // request is pending.
    scriptRegistration("[{\"delay\": " + std::to_string(delay) + ", \"status\": 200, \"body\": " + jsonQuoted(body) +
                       ", \"headers\": {\"Content-Type\": \"application/json\"}}]");
    std::unique_ptr<Program> watcher = watch(connectCommand(0));
    ASSERT_TRUE(waitUntil([&] { return requestsTo("/wireguard/peer").size() == 1; }, 120000))
        << describe(parseNotes(watcher->output()));

    std::unique_ptr<Program> down = watch("{\"cmd\":1}");
    bool disconnected = waitForState(*down, "DISCONNECTED", std::string(), 120000);
    finish(down);
    ASSERT_TRUE(disconnected) << describe(vpnStates(parseNotes(down->output()))) << tail(decryptedLogs(m_root.path()));
    // Past the delayed reply: the attempt ends without a tunnel and without
    // a second final state.
    sleep(unsigned(delay) + 4);
    finish(watcher);
    std::vector<Note> states = vpnStates(parseNotes(watcher->output()));
    EXPECT_FALSE(e2e::hasState(states, "CONNECTED")) << describe(states);
    EXPECT_EQ(1, e2e::finalStates(states)) << describe(states);
    // Even after the late reply, the last state must still be DISCONNECTED, with no tunnel brought
    // up from it.
    EXPECT_EQ("DISCONNECTED", states.empty() ? "" : states.back().state) << describe(states);
    EXPECT_TRUE(wireguardGos().empty()) << describeProcesses(leftovers());
    expectTunnelGone();
}

TEST_F(WireguardTest, AConnectSwitchesBetweenOpenVPNAndWireGuard)
{
    if (!g_noOpenVPN.empty())
        GTEST_SKIP() << g_noOpenVPN;
    startDaemon();
    connectAndWait(0);
    ASSERT_EQ(1u, wireguardGos().size()) << describeProcesses(leftovers());

    struct Step {
        const char* name;
        bool openvpn;
        std::string server;
        std::string tunnel;
        std::string protocol;
    };
    // Starts on WireGuard server 0, switches to OpenVPN, then returns to WireGuard on server 1,
    // not server 0.
    std::vector<Step> steps = {
        {"to OpenVPN", true, g_openvpnBed["TESTBED_SERVER_IP"], g_openvpnBed["TESTBED_UDP_TUNNEL_IP"], "openvpn-udp"},
        {"back to WireGuard", false, serverName(1), g_bed["WGBED_TUNNEL_IP"], "wireguard"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        std::unique_ptr<Program> watcher = watch(s.openvpn ? openvpnConnectCommand() : connectCommand(1));
        bool connected = waitForState(*watcher, "CONNECTED", s.server, 60000);
        finish(watcher);
        std::vector<Note> states = vpnStates(parseNotes(watcher->output()));
        ASSERT_TRUE(connected) << describe(states) << tail(decryptedLogs(m_root.path()));
        for (const Note& n : states)
            EXPECT_FALSE(isDisconnectedState(n.state)) << describe(states);
        Note now = vpnState();
        EXPECT_EQ("CONNECTED", now.state);
        EXPECT_EQ(s.server, now.serverIP);
        EXPECT_EQ(s.protocol, now.protocol);
        // The old tunnel is gone, the new one carries traffic.
        EXPECT_TRUE(waitUntil([&] { return leftoversNamed(s.openvpn ? "wireguard-go" : "openvpn").empty(); }, 10000))
            << describeProcesses(leftovers());
        EXPECT_EQ(1u, leftoversNamed(s.openvpn ? "openvpn" : "wireguard-go").size()) << describeProcesses(leftovers());
        EXPECT_TRUE(waitUntil([&] { return tunDevices().size() == 1; }, 10000)) << tunDevices().size();
        // Adapter 0 was left on the first switch; adapter 1's name file exists only during the
        // WireGuard step.
        EXPECT_FALSE(e2e::pathExists(std::string(kRunDir) + "/" + adapter(0) + ".name"));
        EXPECT_EQ(!s.openvpn, e2e::pathExists(std::string(kRunDir) + "/" + adapter(1) + ".name"));
        EXPECT_TRUE(pingThroughTunnel(s.tunnel)) << "no answer from " << s.tunnel;
    }

    std::unique_ptr<Program> down = watch("{\"cmd\":1}");
    EXPECT_TRUE(waitForState(*down, "DISCONNECTED", std::string(), 120000));
    finish(down);
    expectTunnelGone();
}

TEST_F(WireguardTest, CleanWGConfigEmptiesTheFolderOnlyWhileDisconnected)
{
    startDaemon();
    connectAndWait(0);
    auto clean = [&] {
        // CLEAN_WG_FOLDER (cmd 7); the last CLEAN_WG_FOLDER_STATUS line carries the result, or an
        // empty string if none came.
        std::unique_ptr<Program> client = startClient({"{\"cmd\":7}"}, "CLEAN_WG_FOLDER_STATUS");
        EXPECT_EQ(0, client->exitCode(20000)) << client->errors();
        std::vector<Note> notes = notesOfType(parseNotes(client->output()), "CLEAN_WG_FOLDER_STATUS");
        return notes.empty() ? std::string() : notes.back().line;
    };
    // Error output is dropped, so a folder that does not exist reads as empty, just like an empty
    // one.
    auto files = [&] { return shellOutput("ls -A " + shellQuoted(wireguardFolder()) + " 2>/dev/null"); };
    const std::string before = files();
    ASSERT_NE(std::string::npos, before.find("private")) << before;

    // While connected, cleaning is refused, the files stay as they were and the tunnel still
    // carries traffic.
    EXPECT_NE(std::string::npos, clean().find("\"cleanWGResult\":false"));
    EXPECT_EQ(before, files());
    EXPECT_TRUE(pingThroughTunnel(g_bed["WGBED_TUNNEL_IP"]));

    disconnectAndExpectNothingLeft();
    EXPECT_NE(std::string::npos, clean().find("\"cleanWGResult\":true"));
    EXPECT_EQ("", files());
    expectTunnelGone();
}

TEST_F(WireguardTest, ABackendWhoseCertificateIsNotTrustedIsNeverSentAnything)
{
    // A CA that did not sign the backend's certificate.
    m_caFile = g_bed.dir() + "/pki/other-ca.pem";
    // The backend's log grows across tests, so refusals are counted before and after, stepping
    // find past each hit.
    auto refusals = [] {
        std::string log = readWholeFile(g_bed.dir() + "/backend.log");
        size_t count = 0;
        for (size_t at = log.find("ALERT_UNKNOWN_CA"); at != std::string::npos; at = log.find("ALERT_UNKNOWN_CA", at + 1))
            ++count;
        return count;
    };
    size_t refusedBefore = refusals();
    startDaemon();
    std::unique_ptr<Program> watcher = watch(connectCommand(0));
    bool failed = waitForState(*watcher, "CONN_FAILED", std::string(), 90000);
    finish(watcher);
    std::vector<Note> states = vpnStates(parseNotes(watcher->output()));
    ASSERT_TRUE(failed) << describe(states) << tail(decryptedLogs(m_root.path()));
    // The daemon did try, and refused the certificate in the handshake,
    // which leaves no line in the journal.
    EXPECT_GT(refusals(), refusedBefore) << readWholeFile(g_bed.dir() + "/backend.log");
    // The refused handshake happens before any request exists, so the journal has no new line.
    EXPECT_TRUE(requests().empty());
    EXPECT_TRUE(wgQuickRuns().empty());
    expectTunnelGone();
}

// A DISCONNECT while wg-quick up hangs ends the up at once (not at its time
// limit), runs down and leaves nothing of the tunnel it had brought up.
TEST_F(WireguardTest, ADisconnectDuringAHungUpEndsItAtOnce)
{
    // The real up runs first, so a wireguard-go exists while wg-quick hangs.
    HungUpTools tools(true);
    startDaemon();
    std::unique_ptr<Program> watcher = watch(connectCommand(0, tools.folder()));
    ASSERT_TRUE(tools.waitUntilHanging()) << describe(parseNotes(watcher->output())) << tail(decryptedLogs(m_root.path()));
    pid_t up = tools.hanging();
    ASSERT_EQ(1u, wireguardGos().size()) << describeProcesses(leftovers());

    std::unique_ptr<Program> down = watch("{\"cmd\":1}");
    // 20 seconds, so the test fails if the up is only ended at its time limit rather than by the
    // disconnect.
    bool disconnected = waitForState(*down, "DISCONNECTED", std::string(), 20000);
    finish(down);
    finish(watcher);
    std::vector<Note> states = vpnStates(parseNotes(watcher->output()));
    ASSERT_TRUE(disconnected) << describe(states) << tail(decryptedLogs(m_root.path()));
    EXPECT_TRUE(inOrder(states, {"CONNECTING", "DISCONNECTING", "REMOVING_ADAPTER", "REMOVING_PROTECTION", "DISCONNECTED"}))
        << describe(states);
    EXPECT_EQ(1, e2e::finalStates(states)) << describe(states);
    EXPECT_FALSE(e2e::hasState(states, "CONNECTED")) << describe(states);
    // The hanging process, the sleep that replaced the script, must have been ended.
    EXPECT_FALSE(e2e::alive(up));
    std::string log = decryptedLogs(m_root.path());
    EXPECT_NE(std::string::npos, log.find("WireguardConnector: wg-quick up was cancelled")) << tail(log);
    // One up, taken down: nothing brought it up again.
    std::vector<std::string> runs = wgQuickRuns();
    const std::string config = wireguardFolder() + "/" + adapter(0) + ".conf";
    // The first run is the up; every later run must be a down of the same configuration, and more
    // than one down is allowed.
    ASSERT_GE(runs.size(), 2u);
    EXPECT_EQ("wg-quick up " + config, runs[0]);
    for (size_t i = 1; i < runs.size(); ++i)
        EXPECT_EQ("wg-quick down " + config, runs[i]);
    expectTunnelGone();
}

// An up that never returns is ended at the (here shortened) time limit: the
// attempt fails after a down.
TEST_F(WireguardTest, AnUpThatNeverReturnsEndsInConnFailedAtTheTimeLimit)
{
    // Without upFirst, the real tools never run up and the script only hangs.
    HungUpTools tools(false);
    // Shortens the wg-quick limit to 5000 ms; the log line checked below names the same number.
    m_extraEnvironment.push_back("PELLORIX_WG_QUICK_LIMIT_MS=5000");
    startDaemon();
    std::unique_ptr<Program> watcher = watch(connectCommand(0, tools.folder()));
    bool failed = waitForState(*watcher, "CONN_FAILED", std::string(), 60000);
    finish(watcher);
    std::vector<Note> states = vpnStates(parseNotes(watcher->output()));
    ASSERT_TRUE(failed) << describe(states) << tail(decryptedLogs(m_root.path()));
    EXPECT_EQ(1, e2e::finalStates(states)) << describe(states);
    EXPECT_FALSE(e2e::hasState(states, "CONNECTED")) << describe(states);
    // Asserting a real pid first keeps the next check from being made about pid 0.
    ASSERT_GT(tools.hanging(), 0);
    EXPECT_FALSE(e2e::alive(tools.hanging()));
    std::string log = decryptedLogs(m_root.path());
    EXPECT_NE(std::string::npos, log.find("did not end within 5000 ms and was ended")) << tail(log);
    // The hanging up never reached the real tools; their down ran.
    EXPECT_EQ(std::vector<std::string>{"wg-quick down " + wireguardFolder() + "/" + adapter(0) + ".conf"},
              wgQuickRuns());
    expectTunnelGone();
}

// SIGTERM while wg-quick up hangs: the daemon ends the up, takes the tunnel
// down and exits with status 0.
TEST_F(WireguardTest, SigtermDuringAHungUpExitsCleanly)
{
    HungUpTools tools(true);
    startDaemon();
    std::unique_ptr<Program> watcher = watch(connectCommand(0, tools.folder()));
    ASSERT_TRUE(tools.waitUntilHanging()) << describe(parseNotes(watcher->output())) << tail(decryptedLogs(m_root.path()));
    pid_t up = tools.hanging();
    ASSERT_EQ(1u, wireguardGos().size()) << describeProcesses(leftovers());

    // SIGTERM while the up hangs: the daemon must end it, take the tunnel down and exit with
    // status 0 within 15 seconds.
    kill(m_daemon->pid(), SIGTERM);
    EXPECT_EQ(0, m_daemon->exitCode(15000)) << m_daemon->errors() << tail(decryptedLogs(m_root.path()));
    EXPECT_FALSE(e2e::alive(up));
    expectNothingLeftAfterExit();
}

// SIGTERM while the registration is in flight: the reply that lands during
// the daemon's end brings nothing up, and the daemon exits with status 0.
TEST_F(WireguardTest, SigtermDuringTheRegistrationLeavesNothingBehind)
{
    startDaemon();
    std::string body = "{\"server_public_key\": \"" + g_bed["WGBED_SERVER_PUBLIC_KEY"] +
                       "\", \"ip_address\": \"10.240.0.3\", \"dns_address\": \"" + g_bed["WGBED_TUNNEL_IP"] +
                       "\", \"server_port\": " + g_bed["WGBED_WG_PORT"] + "}";
    // The 4-second delay keeps the registration pending when SIGTERM arrives; the 30-second exit
    // limit covers it.
    scriptRegistration("[{\"delay\": 4, \"status\": 200, \"body\": " + jsonQuoted(body) +
                       ", \"headers\": {\"Content-Type\": \"application/json\"}}]");
    std::unique_ptr<Program> watcher = watch(connectCommand(0));
    ASSERT_TRUE(waitUntil([&] { return requestsTo("/wireguard/peer").size() == 1; }, 30000))
        << describe(parseNotes(watcher->output()));

    kill(m_daemon->pid(), SIGTERM);
    EXPECT_EQ(0, m_daemon->exitCode(30000)) << m_daemon->errors() << tail(decryptedLogs(m_root.path()));
    // The reply that arrived during shutdown must not have started wg-quick or wireguard-go.
    EXPECT_TRUE(wgQuickRuns().empty()) << readWholeFile(m_root.path() + "/var/wireguard-tools/journal");
    EXPECT_TRUE(wireguardGos().empty()) << describeProcesses(leftovers());
    expectNothingLeftAfterExit();
}

} // namespace
