// The WireGuard tools folder (platform/wireguard-tools/wg-quick) and the
// WireGuard test bed (scripts/wg-testbed.sh) on their own, without the
// daemon: the stand-in wg-quick brings hand-written configurations up and
// down in the bed's client namespace against the bed's wireguard-go peer.
#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>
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

using e2e::ipPath;
using e2e::runShell;
using e2e::shellOutput;
using e2e::shellQuoted;

const char* const kRunDir = "/var/run/wireguard";

e2e::TestBed g_bed(sourceDir() + "/scripts/wg-testbed.sh", "WGBED_");
std::string g_skip;
std::string g_bedError;

class BedEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        g_skip = e2e::wireguardSkipReason();
        if (!g_skip.empty())
            return;
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        if (!g_bed.up())
            g_bedError = g_bed.error();
    }
    void TearDown() override
    {
        g_bed.down();
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
};

const ::testing::Environment* const g_environment = ::testing::AddGlobalTestEnvironment(new BedEnvironment);

std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

class WireguardToolsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!g_skip.empty())
            GTEST_SKIP() << g_skip;
        ASSERT_TRUE(g_bedError.empty()) << g_bedError;
        m_ns = g_bed["WGBED_CLIENT_NS"];
        // One service with DNS servers of its own, which must come back.
        std::string state = m_root.path() + "/var/macos-tools/networksetup";
        ASSERT_EQ(0, runShell("mkdir -p " + shellQuoted(state)));
        ASSERT_TRUE(writeWholeFile(state + "/services", "Wi-Fi\nThunderbolt Bridge\n*iPhone USB\n"));
        ASSERT_TRUE(writeWholeFile(state + "/" + hexKey("Wi-Fi") + ".dns", "192.0.2.53\n192.0.2.54\n"));
        m_dnsBefore = dnsState();
    }

    void TearDown() override
    {
        if (m_ns.empty())
            return;
        for (const std::string& iface : m_used) {
            if (e2e::pathExists(std::string(kRunDir) + "/" + iface + ".sock") || linkExists(iface)) {
                ADD_FAILURE() << "tunnel " << iface << " left up";
                runShell(command("down", m_files.file(iface + ".conf")) + " >/dev/null 2>&1");
            }
        }
        for (pid_t pid : namespacePids()) {
            ADD_FAILURE() << "left running in the client namespace: " << pid << " "
                          << readWholeFile("/proc/" + std::to_string(pid) + "/cmdline");
            kill(pid, SIGKILL);
        }
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }


    // A tunnel name no other running test uses: "wg37", this pid, one digit.
    std::string newInterface()
    {
        if (m_used.size() >= 10)
            ADD_FAILURE() << "more tunnels than one digit tells apart";
        std::string name = "wg37" + fixedWidthPid() + std::to_string(m_used.size());
        m_used.push_back(name);
        return name;
    }

    // The stand-in's command line in the client namespace, with the sandbox
    // root and the stand-in macOS tools first on PATH, as the daemon runs it.
    std::string command(const std::string& action, const std::string& config) const
    {
        return shellQuoted(ipPath()) + " netns exec " + shellQuoted(m_ns) + " env -i PELLORIX_ROOT=" +
               shellQuoted(m_root.path()) + " PATH=" + shellQuoted(sourceDir() + "/platform/macos-tools") +
               ":/usr/sbin:/usr/bin:/sbin:/bin " + shellQuoted(sourceDir() + "/platform/wireguard-tools/wg-quick") +
               " " + action + " " + shellQuoted(config);
    }

    // Runs up or down; its exit code, its output in m_output.
    int run(const std::string& action, const std::string& config)
    {
        std::string out = m_files.file("out");
        // In the test's own folder, where a command that ran would leave its file.
        int code = runShell("cd " + shellQuoted(m_files.path()) + " && " + command(action, config) + " >" +
                            shellQuoted(out) + " 2>&1");
        m_output = readWholeFile(out);
        return code;
    }

    // A key pair registered with the bed's peer through its hook; the
    // address the hook gave.
    std::string registerKey(std::string& privateKey)
    {
        privateKey = trimmed(shellOutput("wg genkey"));
        std::string publicKey = trimmed(shellOutput("printf '%s' " + shellQuoted(privateKey) + " | wg pubkey"));
        std::string reply = shellOutput(shellQuoted(ipPath()) + " netns exec " + shellQuoted(g_bed["WGBED_SERVER_NS"]) +
                                        " " + shellQuoted(g_bed.dir() + "/register-hook") + " " +
                                        shellQuoted(publicKey) + " vpn39.wgbed.test");
        qjson::value value;
        value.read(reply);
        EXPECT_EQ(g_bed["WGBED_SERVER_PUBLIC_KEY"], value.map().at("server_public_key")->string());
        return value.map().at("ip_address")->string();
    }

    // A configuration as the daemon writes it, in a folder of the test's.
    std::string writeConfig(const std::string& iface, const std::string& dnsLine,
                            const std::string& folder = std::string(), const std::string& peerKey = std::string())
    {
        std::string privateKey;
        std::string address = registerKey(privateKey);
        std::string path = (folder.empty() ? m_files.path() : folder) + "/" + iface + ".conf";
        std::string text = "[Interface]\nPrivateKey = " + privateKey + "\nAddress = " + address + "\n" + dnsLine +
                           "\n\n[Peer]\nPublicKey = " + (peerKey.empty() ? g_bed["WGBED_SERVER_PUBLIC_KEY"] : peerKey) +
                           "\nAllowedIPs = 0.0.0.0/0\nEndpoint = " + g_bed["WGBED_SERVER_IP"] + ":" +
                           g_bed["WGBED_WG_PORT"] + "\n";
        EXPECT_TRUE(writeWholeFile(path, text, 0600));
        return path;
    }

    std::vector<pid_t> namespacePids() const { return e2e::namespacePids(m_ns); }

    std::string inNamespace(const std::string& line) const
    {
        return shellOutput(shellQuoted(ipPath()) + " netns exec " + shellQuoted(m_ns) + " " + line + " 2>/dev/null");
    }

    bool linkExists(const std::string& iface) const
    {
        return runShell(shellQuoted(ipPath()) + " -n " + shellQuoted(m_ns) + " link show dev " + shellQuoted(iface) +
                        " >/dev/null 2>&1") == 0;
    }

    bool ping(const std::string& address) const { return e2e::pingFrom(m_ns, address); }

    // The DNS servers every service has, as the networksetup stand-in keeps them.
    std::string dnsState() const
    {
        std::string out;
        for (const char* service : {"Wi-Fi", "Thunderbolt Bridge", "iPhone USB"})
            out += std::string(service) + ": " +
                   readWholeFile(m_root.path() + "/var/macos-tools/networksetup/" + hexKey(service) + ".dns") + "|";
        return out;
    }

    std::vector<std::string> journal() const
    {
        return splitLines(readWholeFile(m_root.path() + "/var/macos-tools/journal"));
    }

    // Nothing of the tunnel is left: no process, device, name file, socket,
    // routing rule or firewall table of it, and every service has its DNS
    // servers from before.
    void expectNothingLeft(const std::string& iface)
    {
        EXPECT_TRUE(waitUntil([&] { return namespacePids().empty(); }, 5000)) << namespacePids().size();
        EXPECT_FALSE(linkExists(iface));
        EXPECT_FALSE(e2e::pathExists(std::string(kRunDir) + "/" + iface + ".name"));
        EXPECT_FALSE(e2e::pathExists(std::string(kRunDir) + "/" + iface + ".sock"));
        std::string rules = inNamespace("ip rule show");
        EXPECT_EQ(std::string::npos, rules.find("fwmark")) << rules;
        EXPECT_EQ(std::string::npos, rules.find("suppress_prefixlength")) << rules;
        EXPECT_EQ("", inNamespace("nft list tables")) << "firewall tables left";
        EXPECT_EQ(m_dnsBefore, dnsState());
        // Only the journal and the lock stay in the stand-in's own folder.
        for (const std::string& name : splitLines(shellOutput("ls " + shellQuoted(m_root.path() + "/var/wireguard-tools"))))
            EXPECT_TRUE(name == "journal" || name == "lock") << name;
    }

    TempDir m_root;
    TempDir m_files;
    std::string m_ns;
    std::string m_dnsBefore;
    std::string m_output;
    std::vector<std::string> m_used;
};

TEST_F(WireguardToolsTest, UpSetsTheDNSAndWritesTheNameFileDownGivesEverythingBack)
{
    const std::string iface = newInterface();
    const std::string tunnel = g_bed["WGBED_TUNNEL_IP"];
    // The DNS line as wg-quick's own grammar allows it: any case, blanks, a comment.
    std::string config = writeConfig(iface, "  dNs = " + tunnel + " ,192.0.2.99  # the tunnel's resolver");
    std::string before = readWholeFile(config);

    // Through a pipe whose end is awaited: no process left behind (wireguard-go,
    // the name file's watcher) may hold it open.
    std::string out = m_files.file("piped");
    ASSERT_EQ(0, runShell("cd " + shellQuoted(m_files.path()) + " && timeout 60 bash -c " +
                          shellQuoted(command("up", config) + " 2>&1 | cat >" + shellQuoted(out) +
                                      "; exit ${PIPESTATUS[0]}")))
        << readWholeFile(out);
    m_output = readWholeFile(out);
    EXPECT_EQ(iface + "\n", readWholeFile(std::string(kRunDir) + "/" + iface + ".name"));
    struct stat st;
    ASSERT_EQ(0, lstat((std::string(kRunDir) + "/" + iface + ".sock").c_str(), &st));
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_TRUE(linkExists(iface));
    EXPECT_TRUE(ping(tunnel)) << "no answer from " << tunnel << " through " << iface;
    EXPECT_EQ(before, readWholeFile(config)) << "the daemon's file was changed";
    // Debian's wg-quick never saw the DNS line: it would have called resolvconf.
    EXPECT_EQ(std::string::npos, m_output.find("resolvconf")) << m_output;

    // Every service, the disabled one too, now has the tunnel's servers; the
    // ones before were read first.
    std::vector<std::string> lines = journal();
    for (const char* service : {"Wi-Fi", "Thunderbolt Bridge", "iPhone USB"}) {
        SCOPED_TRACE(service);
        auto get = std::find(lines.begin(), lines.end(), std::string("networksetup -getdnsservers ") + service);
        auto set = std::find(lines.begin(), lines.end(),
                             std::string("networksetup -setdnsservers ") + service + " " + tunnel + " 192.0.2.99");
        EXPECT_NE(lines.end(), get) << readWholeFile(m_root.path() + "/var/macos-tools/journal");
        EXPECT_NE(lines.end(), set) << readWholeFile(m_root.path() + "/var/macos-tools/journal");
        EXPECT_LT(get, set);
    }
    EXPECT_EQ(tunnel + "\n192.0.2.99\n",
              readWholeFile(m_root.path() + "/var/macos-tools/networksetup/" + hexKey("Wi-Fi") + ".dns"));

    ASSERT_EQ(0, run("down", config)) << m_output;
    expectNothingLeft(iface);
    EXPECT_EQ((std::vector<std::string>{"wg-quick up " + config, "wg-quick down " + config}),
              splitLines(readWholeFile(m_root.path() + "/var/wireguard-tools/journal")));
    // Down again: nothing to do, and down is what was asked for.
    EXPECT_EQ(0, run("down", config)) << m_output;
}

TEST_F(WireguardToolsTest, DownAfterTheUserspaceProcessDiedLeavesNothing)
{
    const std::string iface = newInterface();
    std::string config = writeConfig(iface, "DNS = " + g_bed["WGBED_TUNNEL_IP"]);
    ASSERT_EQ(0, run("up", config)) << m_output;
    pid_t tunnel = 0;
    for (pid_t pid : namespacePids()) {
        if (trimmed(readWholeFile("/proc/" + std::to_string(pid) + "/comm")) == "wireguard-go")
            tunnel = pid;
    }
    ASSERT_GT(tunnel, 0);
    const std::string nameFile = std::string(kRunDir) + "/" + iface + ".name";
    ASSERT_TRUE(e2e::pathExists(nameFile));
    kill(tunnel, SIGKILL);
    // The name file goes with the process, as the daemon's check expects,
    // also while the process is a zombie that nobody has reaped yet.
    EXPECT_TRUE(waitUntil([&] { return !e2e::pathExists(nameFile); }, 10000));
    ASSERT_TRUE(waitUntil(
        [&] {
            while (waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            return namespacePids().empty() && !linkExists(iface);
        },
        10000))
        << namespacePids().size() << " processes";
    // What it leaves: the routing rules, the firewall table and its socket
    // (unless some wg elsewhere has listed the interfaces meanwhile, which
    // removes dead sockets).
    EXPECT_NE(std::string::npos, inNamespace("ip rule show").find("fwmark"));
    EXPECT_NE(std::string::npos, inNamespace("nft list tables").find("wg-quick-" + iface));

    // The daemon's folder may have been cleaned meanwhile.
    ASSERT_EQ(0, unlink(config.c_str()));
    EXPECT_EQ(0, run("down", config)) << m_output;
    expectNothingLeft(iface);
}

TEST_F(WireguardToolsTest, AFailedUpLeavesNothingBehind)
{
    const std::string marker = m_files.file("ran");
    struct Case {
        const char* name;
        std::string fileName; // empty: the interface's own name
        std::string dnsLine;
        std::string peerKey;  // empty: the bed's
        const char* failing;  // a networksetup subcommand told to fail
    };
    std::vector<Case> cases = {
        {"no interface name", ".conf", "DNS = 10.0.0.1", "", nullptr},
        {"name too long for an interface", "wg3123456789012345.conf", "DNS = 10.0.0.1", "", nullptr},
        {"a command in the DNS line", "", "DNS = 10.0.0.1, $(touch " + marker + ")", "", nullptr},
        {"a quote in the DNS line", "", "DNS = 10.0.0.1'; touch " + marker + "; '", "", nullptr},
        {"a peer key wg refuses", "", "DNS = 10.0.0.1", "not-a-key", nullptr},
        {"the DNS cannot be set", "", "DNS = 10.0.0.1", "", "setdnsservers"},
        {"the services cannot be listed", "", "DNS = 10.0.0.1", "", "listallnetworkservices"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string iface = newInterface();
        std::string config = writeConfig(iface, c.dnsLine, std::string(), c.peerKey);
        if (!c.fileName.empty()) {
            std::string renamed = m_files.file(c.fileName);
            ASSERT_EQ(0, rename(config.c_str(), renamed.c_str()));
            config = renamed;
        }
        std::string failFile = m_root.path() + "/var/macos-tools/networksetup/fail-" + (c.failing ? c.failing : "");
        if (c.failing) {
            ASSERT_TRUE(writeWholeFile(failFile, ""));
        }
        EXPECT_NE(0, run("up", config)) << m_output;
        if (c.failing)
            unlink(failFile.c_str());
        expectNothingLeft(iface);
        EXPECT_FALSE(e2e::pathExists(marker));
        if (c.fileName.empty()) {
            EXPECT_EQ(0, run("down", config)) << m_output;
        }
    }
}

// Debian's wg-quick runs PreUp, PostUp, PreDown and PostDown as root's shell
// commands and SaveConfig makes it write files: a configuration holding any
// key the daemon never writes is refused, however wg-quick would spell it,
// before anything runs, and "down" of it runs none of it either.
TEST_F(WireguardToolsTest, AConfigurationWithAKeyTheDaemonNeverWritesIsRefusedWithNothingRun)
{
    const std::string marker = m_files.file("ran");
    const std::string touch = "touch " + marker;
    struct Case {
        const char* name;
        std::string interfaceLine; // after the DNS line of [Interface]
        std::string trailer;       // after [Peer]
    };
    std::vector<Case> cases = {
        {"PostUp", "PostUp = " + touch, ""},
        {"lower case, no blanks", "postup=" + touch, ""},
        {"upper case, blanks, a comment", "  POSTUP \t=  " + touch + "  # tidy up", ""},
        {"a vertical tab before the key", "\vPostUp = " + touch, ""},
        {"a carriage return after the key", "PostUp\r= " + touch, ""},
        {"PreUp", "PreUp = " + touch, ""},
        {"PreDown", "PreDown = " + touch, ""},
        {"PostDown", "PostDown = " + touch, ""},
        {"SaveConfig", "SaveConfig = true", ""},
        {"a second Interface section", "", "[interface]\nPostUp = " + touch + "\n"},
        {"a key wg-quick knows", "Table = off", ""},
        {"a key wg takes", "ListenPort = 51820", ""},
        {"a key without a section", "", "[Other]\nPostUp = " + touch + "\n"},
    };
    // Nothing comes up, so one tunnel name serves every case.
    const std::string iface = newInterface();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string config = writeConfig(iface, "DNS = " + g_bed["WGBED_TUNNEL_IP"] + "\n" + c.interfaceLine);
        ASSERT_TRUE(writeWholeFile(config, readWholeFile(config) + c.trailer, 0600));
        size_t toolRuns = journal().size();

        EXPECT_NE(0, run("up", config)) << m_output;
        EXPECT_FALSE(e2e::pathExists(marker));
        // Not even the services were read.
        EXPECT_EQ(toolRuns, journal().size()) << readWholeFile(m_root.path() + "/var/macos-tools/journal");
        expectNothingLeft(iface);
        EXPECT_EQ(0, run("down", config)) << m_output;
        EXPECT_FALSE(e2e::pathExists(marker));
        unlink(marker.c_str());
    }
}

// The name file goes when the tunnel's own wireguard-go ends: a process that
// merely looks like it (its name, the tunnel's name as its argument, started
// before the tunnel in the same namespace) is not watched in its place.
TEST_F(WireguardToolsTest, ALookAlikeWireguardGoIsNotTakenForTheTunnelsProcess)
{
    // A copy of bash named wireguard-go runs a script named after the tunnel
    // and waits on a pipe for ever; user nobody may run it.
    char folderName[] = "/tmp/pellorix-lookalike-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(folderName));
    const std::string folder = folderName;
    struct Remove {
        std::string path;
        ~Remove() { runShell("rm -rf " + shellQuoted(path)); }
    } remove{folder};
    ASSERT_EQ(0, chmod(folder.c_str(), 0755));
    ASSERT_EQ(0, runShell("cp /bin/bash " + shellQuoted(folder + "/wireguard-go")));
    ASSERT_EQ(0, mkfifo((folder + "/hold").c_str(), 0666));
    ASSERT_EQ(0, chmod((folder + "/hold").c_str(), 0666));

    struct Case {
        const char* name;
        bool asNobody;
    };
    for (const Case& c : {Case{"of user nobody", true}, Case{"of root, another program", false}}) {
        SCOPED_TRACE(c.name);
        const std::string iface = newInterface();
        ASSERT_TRUE(writeWholeFile(folder + "/" + iface, "read -r line <> ./hold\n", 0644));
        std::vector<std::string> argv = {"/usr/bin/env", "-C", folder, folder + "/wireguard-go", iface};
        if (c.asNobody)
            argv = e2e::asNobody(argv);
        argv.insert(argv.begin(), {ipPath(), "netns", "exec", m_ns});
        std::unique_ptr<e2e::Program> lookalike(new e2e::Program(argv, {"PATH=/usr/bin:/bin"}, m_files.file("lookalike")));
        const std::string proc = "/proc/" + std::to_string(lookalike->pid());
        ASSERT_TRUE(waitUntil([&] { return trimmed(readWholeFile(proc + "/comm")) == "wireguard-go"; }, 10000))
            << lookalike->errors();

        std::string config = writeConfig(iface, "DNS = " + g_bed["WGBED_TUNNEL_IP"]);
        ASSERT_EQ(0, run("up", config)) << m_output;
        pid_t tunnel = 0;
        for (pid_t pid : namespacePids()) {
            if (pid != lookalike->pid() &&
                trimmed(readWholeFile("/proc/" + std::to_string(pid) + "/comm")) == "wireguard-go")
                tunnel = pid;
        }
        ASSERT_GT(tunnel, 0);
        const std::string nameFile = std::string(kRunDir) + "/" + iface + ".name";
        ASSERT_TRUE(e2e::pathExists(nameFile));

        kill(tunnel, SIGKILL);
        EXPECT_TRUE(waitUntil([&] { return !e2e::pathExists(nameFile); }, 10000))
            << "the name file outlived the tunnel's process";
        EXPECT_TRUE(e2e::alive(lookalike->pid()));
        lookalike.reset();
        EXPECT_EQ(0, run("down", config)) << m_output;
        expectNothingLeft(iface);
    }
}

TEST_F(WireguardToolsTest, PathsAreDataEvenWithQuotesAndCommandsInThem)
{
    const std::string marker = m_files.file("ran");
    std::string folder = m_files.file("it's a \"$(touch ran)\" `touch ran` folder");
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    const std::string iface = newInterface();
    std::string config = writeConfig(iface, "DNS = " + g_bed["WGBED_TUNNEL_IP"], folder);

    ASSERT_EQ(0, run("up", config)) << m_output;
    EXPECT_TRUE(ping(g_bed["WGBED_TUNNEL_IP"]));
    ASSERT_EQ(0, run("down", config)) << m_output;
    expectNothingLeft(iface);
    EXPECT_FALSE(e2e::pathExists(marker));
}

TEST_F(WireguardToolsTest, ATunnelOfTheSameNameIsNotTouched)
{
    const std::string iface = newInterface();
    std::string config = writeConfig(iface, "DNS = " + g_bed["WGBED_TUNNEL_IP"]);
    ASSERT_EQ(0, run("up", config)) << m_output;
    std::string dnsUp = dnsState();
    EXPECT_NE(0, run("up", config)) << m_output;
    EXPECT_TRUE(e2e::pathExists(std::string(kRunDir) + "/" + iface + ".name"));
    EXPECT_EQ(dnsUp, dnsState());
    EXPECT_TRUE(ping(g_bed["WGBED_TUNNEL_IP"]));
    ASSERT_EQ(0, run("down", config)) << m_output;
    expectNothingLeft(iface);
}

TEST_F(WireguardToolsTest, RefusesToRunOutsideASandbox)
{
    EXPECT_EQ(2, runShell("env -u PELLORIX_ROOT " + shellQuoted(sourceDir() + "/platform/wireguard-tools/wg-quick") +
                          " up /nonexistent/wg30.conf >/dev/null 2>&1"));
    EXPECT_EQ(1, runShell("PELLORIX_ROOT=" + shellQuoted(m_root.path()) + " " +
                          shellQuoted(sourceDir() + "/platform/wireguard-tools/wg-quick") +
                          " sideways /nonexistent/wg30.conf >/dev/null 2>&1"));
}

// The bed's backend, over TLS checked against the bed's CA, grants a token
// for its account and registers a key as a peer of the bed's server.
TEST_F(WireguardToolsTest, TheBedsBackendRegistersKeysOverVerifiedTLS)
{
    if (access("/usr/bin/python3", X_OK) != 0 && runShell("command -v python3 >/dev/null") != 0)
        GTEST_SKIP() << "no python3";
    std::string client = m_files.file("client.py");
    ASSERT_TRUE(writeWholeFile(client, R"(import http.client, json, ssl, sys, urllib.parse
host, ca, user, password, key = sys.argv[1:]
def post(path, body, headers):
    c = http.client.HTTPSConnection(host, 443, context=ssl.create_default_context(cafile=ca), timeout=20)
    c.request("POST", path, body, headers)
    r = c.getresponse()
    return r.status, r.read().decode()
try:
    status, text = post("/auth/token", urllib.parse.urlencode({"grant_type": "password", "client_id": "c",
        "username": user, "password": password}), {"Content-Type": "application/x-www-form-urlencoded"})
except ssl.SSLError as e:
    print("tls", e.reason)
    sys.exit(0)
if status != 200:
    print("token", status, text)
    sys.exit(0)
token = json.loads(text)["access_token"]
print(post("/wireguard/peer?server=vpn39.wgbed.test", None, {"x-public-key": key, "Authorization": "Bearer " + token})[1])
)"));
    std::string key = trimmed(shellOutput("wg genkey | wg pubkey"));
    auto ask = [&](const std::string& host, const std::string& ca, const std::string& password) {
        return trimmed(shellOutput(shellQuoted(ipPath()) + " netns exec " + shellQuoted(m_ns) + " python3 " +
                                   shellQuoted(client) + " " + shellQuoted(host) + " " + shellQuoted(ca) + " " +
                                   shellQuoted(g_bed["WGBED_USER"]) + " " + shellQuoted(password) + " " +
                                   shellQuoted(key) + " 2>&1"));
    };
    std::string reply = ask(g_bed["WGBED_API_IPV4"], g_bed["WGBED_CA_FILE"], g_bed["WGBED_PASSWORD"]);
    qjson::value value;
    ASSERT_NO_THROW(value.read(reply)) << reply;
    std::string address = value.map().at("ip_address")->string();
    EXPECT_EQ(g_bed["WGBED_SERVER_PUBLIC_KEY"], value.map().at("server_public_key")->string());
    EXPECT_EQ(g_bed["WGBED_TUNNEL_IP"], value.map().at("dns_address")->string());
    EXPECT_EQ(g_bed["WGBED_WG_PORT"], std::to_string(int(*value.map().at("server_port"))));
    std::string peers = shellOutput("wg show " + shellQuoted(g_bed["WGBED_WG_IFACE"]) + " allowed-ips");
    EXPECT_NE(std::string::npos, peers.find(key + "\t" + address + "/32")) << peers;

    // The same key again: the same address.
    EXPECT_EQ(reply, ask(g_bed["WGBED_API_IPV4"], g_bed["WGBED_CA_FILE"], g_bed["WGBED_PASSWORD"]));
    EXPECT_EQ("token 401 {\"message\": \"invalid credentials\"}",
              ask(g_bed["WGBED_API_IPV4"], g_bed["WGBED_CA_FILE"], "wrong"));
    std::string other = g_bed.dir() + "/pki/other-ca.pem";
    EXPECT_EQ(0u, ask(g_bed["WGBED_API_IPV4"], other, g_bed["WGBED_PASSWORD"]).find("tls CERTIFICATE_VERIFY_FAILED"));
}

} // namespace
