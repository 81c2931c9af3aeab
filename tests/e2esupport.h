#pragma once
// Helpers of the end-to-end tests, which run the real daemon and the signed
// client as child processes.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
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

inline bool contains(const std::vector<std::string>& list, const std::string& item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

// The same command line run as user nobody, as a local user would run it.
inline std::vector<std::string> asNobody(const std::vector<std::string>& argv)
{
    std::vector<std::string> out = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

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

// True once path is a socket (the daemon listens), false after timeoutMs.
inline bool waitForSocket(const std::string& path, int timeoutMs)
{
    return waitUntil(
        [&] {
            struct stat st;
            return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
        },
        timeoutMs);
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

} // namespace e2e
