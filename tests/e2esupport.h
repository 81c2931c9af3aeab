#pragma once
// Helpers of the end-to-end tests, which run the real daemon and the signed
// client as child processes.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/testsupport.h"
#include "util/qjson.h"

namespace e2e {

inline std::string daemonPath() { return binaryDir() + "/com.velmora.Pellorix"; }
inline std::string clientPath() { return binaryDir() + "/pellorix-client"; }
inline std::string logreadPath() { return binaryDir() + "/pellorix-logread"; }

inline std::string shellQuoted(const std::string& text)
{
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// The exit code of a shell line, -1 when it did not exit normally.
inline int runShell(const std::string& line)
{
    int status = system(line.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The standard output of a shell line.
inline std::string shellOutput(const std::string& line)
{
    std::string out;
    FILE* pipe = popen(line.c_str(), "r");
    if (!pipe)
        return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    pclose(pipe);
    return out;
}

inline bool pathExists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

inline bool contains(const std::vector<std::string>& list, const std::string& item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

// The same command line run as another user (with that number as its group
// too), as a local user would run it.
inline std::vector<std::string> asUser(uid_t uid, const std::vector<std::string>& argv)
{
    std::vector<std::string> out = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                    "--regid=" + std::to_string(uid), "--clear-groups"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

inline std::vector<std::string> asNobody(const std::vector<std::string>& argv) { return asUser(65534, argv); }

// The daemon's socket, below the sandbox root.
const char* const kSocket = "/var/run/com.velmora.Pellorix.sock";

// What the daemon gets in its sandbox: the root, the stand-in tools first,
// probes that fail at once on loopback, and no real API host.
inline std::vector<std::string> daemonEnvironment(const std::string& root)
{
    std::string probes =
        "127.0.0.1:" + std::to_string(closedLoopbackPort()) + ",127.0.0.1:" + std::to_string(closedLoopbackPort());
    std::vector<std::string> env = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                     "PELLORIX_ROOT=" + root,
                                     "PELLORIX_TOOLS_DIR=" + sourceDir() + "/platform/macos-tools",
                                     "PELLORIX_PROBE_TARGETS=" + probes,
                                     "PELLORIX_API_HOST=localhost"};
    // A daemon of a sanitizer build reports as the tests do.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
        if (const char* value = getenv(name))
            env.push_back(std::string(name) + "=" + value);
    }
    return env;
}

// A sanitizer report in a child's standard error fails the test.
inline void expectNoSanitizerReport(const std::string& errors)
{
    for (const char* mark : {"AddressSanitizer", "ThreadSanitizer", "LeakSanitizer", "runtime error:"})
        EXPECT_EQ(std::string::npos, errors.find(mark)) << errors;
}

// True while a socket bound to path listens, as the Unix sockets of pid's
// network namespace (0: this process's) show it. The file alone is no sign:
// it is there from the bind, before its mode is set and before the listen,
// and a listener that was killed leaves its own.
inline bool listensOn(const std::string& path, pid_t pid = 0)
{
    std::string table = readWholeFile("/proc/" + (pid ? std::to_string(pid) : std::string("self")) + "/net/unix");
    for (const std::string& line : splitLines(table)) {
        std::istringstream fields(line);
        std::string slot, references, protocol, flags, type, state, inode, bound;
        fields >> slot >> references >> protocol >> flags >> type >> state >> inode >> bound;
        if (flags == "00010000" && bound == path)
            return true;
    }
    return false;
}

// True once something listens on path, false after timeoutMs.
inline bool waitForSocket(const std::string& path, int timeoutMs)
{
    return waitUntil([&] { return listensOn(path); }, timeoutMs);
}

// A file of the stand-in tools' state folder in the sandbox.
inline std::string toolStatePath(const std::string& root, const std::string& name)
{
    return root + "/var/macos-tools/" + name;
}

// A child program with the given environment and arguments, its standard
// output and error in files. Killed (by its pid) when still running at the end.
class Program {
public:
    Program(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& outputPath)
        : m_output(outputPath)
    {
        std::vector<char*> args;
        std::vector<std::string> argCopies = argv;
        for (std::string& a : argCopies)
            args.push_back(&a[0]);
        args.push_back(nullptr);
        std::vector<std::string> envCopies = env;
        std::vector<char*> envp;
        for (std::string& e : envCopies)
            envp.push_back(&e[0]);
        envp.push_back(nullptr);
        std::string errPath = outputPath + ".err";
        m_pid = fork();
        if (m_pid == 0) {
            int out = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int in = open("/dev/null", O_RDONLY);
            if (out < 0 || err < 0 || in < 0)
                _exit(126);
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            close(out);
            close(err);
            close(in);
            execve(args[0], args.data(), envp.data());
            _exit(127);
        }
    }
    ~Program()
    {
        if (m_pid > 0 && !m_reaped) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    pid_t pid() const { return m_pid; }
    std::string output() const { return readWholeFile(m_output); }
    std::string errors() const { return readWholeFile(m_output + ".err"); }

    // The wait status, or -1 when it is still running after timeoutMs.
    int wait(int timeoutMs)
    {
        if (m_reaped)
            return m_status;
        bool done = waitUntil(
            [&] {
                pid_t r = waitpid(m_pid, &m_status, WNOHANG);
                return r == m_pid;
            },
            timeoutMs);
        if (!done)
            return -1;
        m_reaped = true;
        return m_status;
    }

    // The exit code, or -1 for a signal or a time-out.
    int exitCode(int timeoutMs)
    {
        int status = wait(timeoutMs);
        return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    std::string m_output;
    pid_t m_pid = -1;
    int m_status = 0;
    bool m_reaped = false;
};

inline std::string ipPath() { return access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip"; }

// Why this machine cannot run tests in network namespaces with tun devices;
// empty when it can.
inline std::string namespaceSkipReason()
{
    if (geteuid() != 0)
        return "network namespaces need root";
    if (access("/dev/net/tun", R_OK | W_OK) != 0)
        return "no usable /dev/net/tun";
    std::string probe = "pxprobe-" + std::to_string(getpid());
    if (runShell(shellQuoted(ipPath()) + " netns add " + probe + " 2>/dev/null") != 0)
        return "ip netns add is refused here";
    runShell(shellQuoted(ipPath()) + " netns del " + probe);
    return std::string();
}

// Why Debian's wg-quick cannot drive wireguard-go in network namespaces
// here, empty when it can.
inline std::string wireguardSkipReason()
{
    for (const char* tool : {"/usr/bin/wg-quick", "/usr/bin/wg", "/usr/bin/wireguard-go", "/usr/sbin/nft"}) {
        if (access(tool, X_OK) != 0)
            return std::string("no ") + tool + " (scripts/deps.sh installs wireguard-tools, wireguard-go, nftables)";
    }
    std::string reason = namespaceSkipReason();
    if (!reason.empty())
        return reason;
    // With WireGuard in the kernel, Debian's wg-quick takes the kernel's
    // device, which has no userspace API socket for the daemon to read.
    std::string probe = "pxwgprobe-" + std::to_string(getpid());
    std::string ip = shellQuoted(ipPath());
    runShell(ip + " netns add " + probe);
    bool kernel = runShell(ip + " -n " + probe + " link add pxwgprobe type wireguard 2>/dev/null") == 0;
    runShell(ip + " netns del " + probe);
    if (kernel)
        return "this kernel has WireGuard: Debian's wg-quick would not use wireguard-go";
    return std::string();
}

// The processes of a network namespace.
inline std::vector<pid_t> namespacePids(const std::string& ns)
{
    std::vector<pid_t> out;
    for (const std::string& l : splitLines(shellOutput(shellQuoted(ipPath()) + " netns pids " + shellQuoted(ns))))
        out.push_back(atoi(l.c_str()));
    return out;
}

// True when the address answers a ping from inside the namespace (five tries).
inline bool pingFrom(const std::string& ns, const std::string& address)
{
    for (int i = 0; i < 5; ++i) {
        if (runShell(shellQuoted(ipPath()) + " netns exec " + shellQuoted(ns) + " ping -n -c 1 -W 1 " +
                     shellQuoted(address) + " >/dev/null 2>&1") == 0)
            return true;
    }
    return false;
}

// A bed of one of the scripts/*-testbed.sh scripts: "up" into a folder of its
// own, its DIR/env read into a map (the values whose names begin with the
// prefix), "down" at the end.
class TestBed {
public:
    TestBed(const std::string& script, const std::string& prefix) : m_script(script), m_prefix(prefix) {}
    ~TestBed() { down(); }
    TestBed(const TestBed&) = delete;
    TestBed& operator=(const TestBed&) = delete;

    // "up DIR ARGS..." with the NAME=value settings in its environment; false
    // with error() telling why when the bed did not come up.
    bool up(const std::vector<std::string>& args = {}, const std::vector<std::string>& settings = {})
    {
        m_dir.reset(new TempDir);
        std::string line;
        for (const std::string& s : settings) {
            size_t eq = s.find('=');
            line += s.substr(0, eq + 1) + shellQuoted(s.substr(eq + 1)) + " ";
        }
        line += shellQuoted(m_script) + " up " + shellQuoted(m_dir->path());
        for (const std::string& a : args)
            line += " " + shellQuoted(a);
        std::string log = m_dir->file("up.out");
        if (runShell(line + " >" + shellQuoted(log) + " 2>&1") != 0) {
            m_error = "the test bed did not come up: " + readWholeFile(log);
            return false;
        }
        // Every value in one NUL-separated list, as the shell reads them.
        std::string values = shellOutput("bash -c " +
                                         shellQuoted(". \"$1\" && for v in $(compgen -v \"$2\"); do "
                                                     "printf '%s=%s\\0' \"$v\" \"${!v}\"; done") +
                                         " _ " + shellQuoted(dir() + "/env") + " " + shellQuoted(m_prefix));
        size_t at = 0;
        while (at < values.size()) {
            size_t end = values.find('\0', at);
            if (end == std::string::npos)
                break;
            std::string entry = values.substr(at, end - at);
            size_t eq = entry.find('=');
            if (eq != std::string::npos)
                m_env[entry.substr(0, eq)] = entry.substr(eq + 1);
            at = end + 1;
        }
        if ((*this)[m_prefix + "CLIENT_NS"].empty()) {
            m_error = "the test bed's env file names no client namespace";
            return false;
        }
        return true;
    }

    // "down DIR"; a namespace of the bed that is still there fails the test.
    void down()
    {
        if (!m_dir)
            return;
        std::string out = shellOutput(shellQuoted(m_script) + " down " + shellQuoted(m_dir->path()) + " 2>&1");
        if (!out.empty())
            fprintf(stderr, "%s down: %s\n", m_script.c_str(), out.c_str());
        if ((*this)[m_prefix + "OWNS_NAMESPACES"] != "0") {
            std::vector<std::string> left = splitLines(shellOutput(shellQuoted(ipPath()) + " netns list"));
            for (const char* key : {"CLIENT_NS", "SERVER_NS"}) {
                std::string ns = (*this)[m_prefix + key];
                for (const std::string& l : left) {
                    if (!ns.empty() && (l == ns || l.compare(0, ns.size() + 1, ns + " ") == 0))
                        ADD_FAILURE() << "namespace left behind: " << l;
                }
            }
        }
        m_dir.reset();
        m_env.clear();
    }

    std::string operator[](const std::string& key) const
    {
        auto it = m_env.find(key);
        return it == m_env.end() ? std::string() : it->second;
    }
    const std::string& error() const { return m_error; }
    std::string dir() const { return m_dir ? m_dir->path() : std::string(); }

private:
    std::string m_script;
    std::string m_prefix;
    std::string m_error;
    std::unique_ptr<TempDir> m_dir;
    std::map<std::string, std::string> m_env;
};

// JSON text of a string, with its quotes.
inline std::string jsonQuoted(const std::string& text)
{
    std::ostringstream out;
    out << '"';
    qjson::value::print(out, text);
    out << '"';
    return out.str();
}

// An OpenVPN CONNECT with the kill switch and IPv6 leak protection on.
inline std::string openvpnConnectCommand(const std::string& proto, const std::string& server, const std::string& port,
                                         const std::string& user, const std::string& password,
                                         const std::string& openvpnRoot, const std::string& profile)
{
    return "{\"cmd\":0,\"data\":{\"mode\":\"openvpn\",\"protocol\":" + jsonQuoted(proto) + ",\"server\":" +
           jsonQuoted(server) + ",\"server_ip\":" + jsonQuoted(server) + ",\"auth_uname\":" + jsonQuoted(user) +
           ",\"auth_passwd\":" + jsonQuoted(password) + ",\"openvpn_root\":" + jsonQuoted(openvpnRoot) +
           ",\"port\":" + port + ",\"ovpn_profile\":" + jsonQuoted(profile) +
           ",\"kill_switch\":1,\"prevent_ipv6_leak\":1}}";
}

// One notification of the daemon, as the client printed it.
struct Note {
    std::string type;
    std::string state;
    std::string serverIP;
    std::string protocol;
    bool hasServer = false;
    bool hasProtocol = false;
    // BYTECOUNT: the last period's bytes in and out, the totals received and sent.
    std::string bytesIn;
    std::string bytesOut;
    std::string bytesRx;
    std::string bytesTx;
    std::string line;
};

inline std::vector<Note> parseNotes(const std::string& output)
{
    std::vector<Note> notes;
    for (const std::string& line : splitLines(output)) {
        qjson::value value;
        Note note;
        note.line = line;
        try {
            value.read(line);
            auto field = [](const std::map<std::string, std::shared_ptr<qjson::value>>& map, const char* key,
                            std::string& into) {
                auto it = map.find(key);
                if (it == map.end() || it->second->type != qjson::value::type_string)
                    return false;
                into = it->second->string();
                return true;
            };
            auto& map = value.map();
            field(map, "notificationType", note.type);
            field(map, "state", note.state);
            note.hasServer = field(map, "serverIP", note.serverIP);
            note.hasProtocol = field(map, "protocol", note.protocol);
            auto bytes = map.find("bytes");
            if (bytes != map.end() && bytes->second->type == qjson::value::type_map) {
                field(bytes->second->map(), "in", note.bytesIn);
                field(bytes->second->map(), "out", note.bytesOut);
                field(bytes->second->map(), "rx", note.bytesRx);
                field(bytes->second->map(), "tx", note.bytesTx);
            }
        } catch (const std::exception&) {
            note.type = "unreadable: " + line;
        }
        notes.push_back(note);
    }
    return notes;
}

inline std::vector<Note> notesOfType(const std::vector<Note>& notes, const std::string& type)
{
    std::vector<Note> out;
    for (const Note& n : notes) {
        if (n.type == type)
            out.push_back(n);
    }
    return out;
}

inline std::vector<Note> vpnStates(const std::vector<Note>& notes) { return notesOfType(notes, "VPN_STATE"); }

inline std::string describe(const std::vector<Note>& notes)
{
    std::string out;
    for (const Note& n : notes)
        out += n.type + (n.state.empty() ? "" : ":" + n.state) + (n.serverIP.empty() ? "" : "@" + n.serverIP) + " ";
    return out;
}

inline bool isDisconnectedState(const std::string& state)
{
    return state == "DISCONNECTED" || state == "CONN_FAILED" || state == "AUTH_FAILED" ||
           state == "ABNORMALLY_DISCONNECTED";
}

// How many of the states are of the disconnected kind (final states).
inline int finalStates(const std::vector<Note>& states)
{
    int count = 0;
    for (const Note& n : states)
        count += isDisconnectedState(n.state);
    return count;
}

// True when one of the states is this one.
inline bool hasState(const std::vector<Note>& states, const std::string& state)
{
    return std::any_of(states.begin(), states.end(), [&](const Note& n) { return n.state == state; });
}

// True when the states appear in this order (others may come between).
inline bool inOrder(const std::vector<Note>& states, const std::vector<std::string>& wanted)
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

inline bool readProcess(pid_t pid, ProcessInfo& info)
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

inline std::vector<ProcessInfo> allProcesses()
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

inline bool alive(pid_t pid)
{
    ProcessInfo info;
    return readProcess(pid, info) && info.state != 'Z';
}

// Waits for done, collecting meanwhile whatever ended under this process (a
// killed daemon's children become this process's).
inline bool waitReaping(const std::function<bool()>& done, int timeoutMs = 60000)
{
    return waitUntil(
        [&] {
            while (waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            return done();
        },
        timeoutMs);
}

inline std::string describeProcesses(const std::vector<ProcessInfo>& list)
{
    std::string out;
    for (const ProcessInfo& p : list)
        out += std::to_string(p.pid) + " [" + p.state + "] " + p.cmdline + "\n";
    return out;
}

// Every log of a sandbox root, decrypted with the development key.
inline std::string decryptedLogs(const std::string& root)
{
    std::string folder = root + "/Library/Logs/Velmora";
    std::string out;
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return out;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        // The daily logs; the tools' own output files beside them are plain text.
        if (name.compare(0, 7, "Velmora") == 0 && name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0)
            out += shellOutput(shellQuoted(logreadPath()) + " --key " +
                               shellQuoted(sourceDir() + "/keys/development-log-private.pem") + " " +
                               shellQuoted(folder + "/" + name) + " 2>&1");
    }
    closedir(dir);
    return out;
}

// The fixture of the tunnel tests: a sandbox root, the real daemon in the
// client namespace of a test bed, signed clients speaking to it, and what
// must be left afterwards. A test's SetUp skips or calls prepare(namespace).
class DaemonInNamespaceTest : public ::testing::Test {
protected:
    void prepare(const std::string& ns)
    {
        ASSERT_EQ(0, access(daemonPath().c_str(), X_OK)) << daemonPath();
        ASSERT_EQ(0, access(clientPath().c_str(), X_OK)) << clientPath();
        m_ns = ns;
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
            expectNoSanitizerReport(m_daemon->errors());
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

    virtual std::vector<std::string> daemonEnvironment() const { return e2e::daemonEnvironment(m_root.path()); }
    // The daemon inside the client namespace (ip netns exec hands its pid on).
    virtual std::vector<std::string> daemonCommand() const { return {ipPath(), "netns", "exec", m_ns, daemonPath()}; }

    std::string socketPath() const { return m_root.path() + kSocket; }
    std::string statePath(const std::string& name) const { return toolStatePath(m_root.path(), name); }
    std::vector<std::string> journal() const { return splitLines(readWholeFile(statePath("journal"))); }
    std::string pfStatus() const
    {
        std::vector<std::string> status = splitLines(readWholeFile(statePath("pfctl/status")));
        return status.empty() ? "Disabled" : status[0];
    }

    void startDaemon()
    {
        m_daemon.reset(new Program(daemonCommand(), daemonEnvironment(), m_files.file("daemon.out")));
        ASSERT_GT(m_daemon->pid(), 0);
        bool listening = waitUntil([&] { return daemonListens(); }, 60000);
        ASSERT_TRUE(listening) << "no socket; daemon status " << m_daemon->wait(0) << ": " << m_daemon->errors();
    }

    // True while the daemon listens on its socket (in its own namespace).
    bool daemonListens() const { return listensOn(socketPath(), m_daemon->pid()); }

    // SIGKILL, as a crash: none of the daemon's own teardown runs, and what
    // it had up stays.
    void killDaemon()
    {
        ASSERT_EQ(0, kill(m_daemon->pid(), SIGKILL));
        ASSERT_NE(-1, m_daemon->wait(10000)) << "still running after SIGKILL";
    }

    std::unique_ptr<Program> startClient(const std::vector<std::string>& commands, const std::string& waitType,
                                         double timeout = 15, bool asNobody = false)
    {
        return startClientAs(asNobody ? 65534 : 0, commands, waitType, timeout);
    }

    // The same, run as user uid (0: as the test runs).
    std::unique_ptr<Program> startClientAs(uid_t uid, const std::vector<std::string>& commands,
                                           const std::string& waitType, double timeout = 15)
    {
        std::vector<std::string> argv = {clientPath(), "--socket", socketPath(), "--timeout", std::to_string(timeout)};
        if (!waitType.empty()) {
            argv.push_back("--wait");
            argv.push_back(waitType);
        }
        argv.push_back("--");
        argv.insert(argv.end(), commands.begin(), commands.end());
        std::string out = m_files.file("client" + std::to_string(m_clients++));
        return std::unique_ptr<Program>(
            new Program(uid != 0 ? e2e::asUser(uid, argv) : argv, {"PATH=/usr/bin:/bin"}, out));
    }

    // A client that prints every notification until it is sent a
    // HEALTH_STATE (finish()).
    std::unique_ptr<Program> watch(const std::string& command) { return startClient({command}, "HEALTH_STATE", 120); }

    void finish(std::unique_ptr<Program>& watcher)
    {
        ask("{\"cmd\":8}", "HEALTH_STATE");
        EXPECT_EQ(0, watcher->exitCode(60000)) << watcher->errors();
    }

    std::vector<Note> ask(const std::string& command, const std::string& waitType)
    {
        std::unique_ptr<Program> client = startClient({command}, waitType);
        EXPECT_EQ(0, client->exitCode(60000)) << command << " got: " << client->output() << client->errors();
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
                      int timeoutMs = 120000)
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

    std::vector<pid_t> namespacePids() const { return e2e::namespacePids(m_ns); }

    // Every process of the client namespace but the daemon, and every child
    // of the daemon (a zombie has left the namespace but is still its
    // parent's child).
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

    std::vector<ProcessInfo> leftoversNamed(const std::string& comm) const
    {
        std::vector<ProcessInfo> out;
        for (const ProcessInfo& p : leftovers()) {
            if (p.comm == comm)
                out.push_back(p);
        }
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

    bool pingThroughTunnel(const std::string& address) const { return pingFrom(m_ns, address); }

    // After a DISCONNECT: nothing of the tunnel is left.
    void disconnectAndExpectNothingLeft()
    {
        std::unique_ptr<Program> down = watch("{\"cmd\":1}");
        EXPECT_TRUE(waitForState(*down, "DISCONNECTED", std::string(), 60000));
        finish(down);
        expectNothingLeft();
    }

    // No process, tunnel device or filter of a connection is left, and the
    // daemon reports DISCONNECTED (as it does for every final state).
    void expectNothingLeft()
    {
        expectNothingLeftBehind();
        std::vector<Note> firewall = ask("{\"cmd\":4}", "FIREWALL_STATE");
        ASSERT_FALSE(firewall.empty());
        EXPECT_EQ("DISABLED", firewall.back().state);
        std::vector<Note> ipv6 = ask("{\"cmd\":5}", "IPV6_STATE");
        ASSERT_FALSE(ipv6.empty());
        EXPECT_EQ("DISABLED", ipv6.back().state);
        EXPECT_EQ("DISCONNECTED", vpnState().state);
    }

    // No process, tunnel device or filter of a connection is left; the
    // daemon is not asked (it may have ended).
    void expectNothingLeftBehind()
    {
        EXPECT_TRUE(waitUntil([&] { return leftovers().empty(); }, 30000)) << describeProcesses(leftovers());
        EXPECT_TRUE(waitUntil([&] { return tunDevices().empty(); }, 30000)) << tunDevices().size() << " tun devices";
        EXPECT_EQ("Disabled", pfStatus());
        EXPECT_NE(0, access((m_root.path() + "/etc/pf.velmora.conf").c_str(), F_OK));
    }

    TempDir m_root;
    TempDir m_files;
    std::string m_ns;
    std::unique_ptr<Program> m_daemon;
    int m_clients = 0;
};

} // namespace e2e
