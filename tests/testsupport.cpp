#include "tests/testsupport.h"

#include "log/diagnosticslog.h"
#include "platform/platformenv.h"
#include "util/process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <poll.h>
#include <csignal>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <memory>
#include <ftw.h>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace {
// As in the daemon, platform/'s lines go to the log, for the tests that read them.
const bool g_platformDiagnosticsLogged = (logPlatformDiagnostics(), true);

// Callback for nftw: removes each entry it is given and always returns 0, so a failed remove does
// not stop the walk.
int removeEntry(const char* path, const struct stat*, int, struct FTW*)
{
    ::remove(path);
    return 0;
}
} // namespace

TempDir::TempDir()
{
    char tmpl[] = "/tmp/pellorix-test-XXXXXX";
    if (!mkdtemp(tmpl))
        throw std::runtime_error("mkdtemp failed");
    m_path = tmpl;
    // Records the creating process, so that a forked child destroying its copy leaves the folder
    // in place.
    m_owner = getpid();
}

TempDir::~TempDir()
{
    if (getpid() != m_owner)
        return;
    // FTW_DEPTH visits a folder's contents before the folder itself, so each folder is empty when
    // it is removed. FTW_PHYS removes symbolic links instead of following them out of the tree.
    // nftw keeps at most 32 descriptors open.
    nftw(m_path.c_str(), removeEntry, 32, FTW_DEPTH | FTW_PHYS);
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : m_name(name)
{
    const char* old = getenv(name);
    // Remembers whether the variable existed, so the destructor can unset it again rather than set
    // it to an empty text.
    m_hadOld = old != nullptr;
    if (old)
        m_old = old;
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
    // Reloads the platform settings so that they see the new value at once.
    PlatformEnv::reload();
}

ScopedEnv::~ScopedEnv()
{
    if (m_hadOld)
        setenv(m_name.c_str(), m_old.c_str(), 1);
    else
        unsetenv(m_name.c_str());
    PlatformEnv::reload();
}

std::string readWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    // Copies the whole stream; a file that cannot be opened yields an empty text.
    out << in.rdbuf();
    return out.str();
}

bool writeWholeFile(const std::string& path, const std::string& contents, int mode)
{
    // O_TRUNC drops any older, longer contents. open applies mode only to a new file, and the
    // umask masks it, hence the fchmod below.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < contents.size()) {
        ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
        // A failed write, or one that wrote nothing, ends the attempt; the file may then be left
        // partly written.
        if (n <= 0) {
            ::close(fd);
            return false;
        }
        // Loops because write may take only part of the buffer.
        done += size_t(n);
    }
    ::fchmod(fd, mode);
    return ::close(fd) == 0;
}

// Both folders come from preprocessor definitions supplied by the build.
std::string sourceDir() { return PELLORIX_SOURCE_DIR; }
std::string binaryDir() { return PELLORIX_BINARY_DIR; }

char mainThreadState(pid_t pid)
{
    // Reads the stat file of the thread whose id equals the process id, which is the main thread.
    std::string stat = readWholeFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/stat");
    // The name in parentheses may hold anything; the state follows it.
    size_t close = stat.rfind(')');
    // In "12 (name) S ...", the state sits two characters past the last ')'. If there is no ')' or
    // the text is too short, '?' is returned.
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// Returns -1 when the folder cannot be opened, and otherwise counts entries without "." and "..".
int countEntries(const std::string& folder)
{
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return -1;
    int n = 0;
    while (dirent* entry = readdir(dir))
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
            ++n;
    closedir(dir);
    return n;
}

int openDescriptorCount()
{
    int count = countEntries("/proc/self/fd");
    // opendir keeps one descriptor open while it lists this folder, so one is subtracted; e.g. 5
    // entries means 4 descriptors open before the call.
    return count < 0 ? -1 : count - 1; // the listing's own descriptor
}

long long bytesRead(pid_t pid)
{
    std::string io = readWholeFile("/proc/" + std::to_string(pid) + "/io");
    size_t at = io.find("rchar: ");
    // Skips the 7 characters of "rchar: " and parses the number after them; -1 if that field is
    // missing.
    return at == std::string::npos ? -1 : atoll(io.c_str() + at + 7);
}

int liveProcessesInGroup(pid_t group)
{
    int count = 0;
    DIR* proc = opendir("/proc");
    if (!proc)
        return -1;
    while (dirent* entry = readdir(proc)) {
        // Only names starting with a digit are processes.
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        std::string stat = readWholeFile(std::string("/proc/") + entry->d_name + "/stat");
        // Searches from the last ')' because a process name may itself contain parentheses or
        // spaces.
        size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        // After the name: state, parent, process group.
        char state = 0;
        int parent = 0;
        int pgrp = 0;
        // A zombie has ended but has not yet been reaped, so it does not count as live.
        if (sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &parent, &pgrp) == 3 && pgrp == group && state != 'Z')
            ++count;
    }
    closedir(proc);
    return count;
}

bool groupEnds(pid_t group)
{
    // Polls until no live process is left in the group, or waitUntil's limit passes.
    return waitUntil([group] { return liveProcessesInGroup(group) == 0; });
}

// Checks the condition before looking at the clock, so a condition that holds is reported even at
// or past the deadline, and a zero limit still tests it once. Between checks it sleeps 1 ms.
bool waitUntil(const std::function<bool()>& done, int timeoutMs)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

namespace {
// A googletest global environment that sets the root variable to its own temporary folder for the
// whole run and restores the old value afterwards.
class SandboxEnvironment : public ::testing::Environment {
public:
    void SetUp() override { m_root.reset(new ScopedEnv("PELLORIX_ROOT", m_dir.path().c_str())); }
    void TearDown() override { m_root.reset(); }

private:
    TempDir m_dir;
    std::unique_ptr<ScopedEnv> m_root;
};
} // namespace

bool installSandboxRoot()
{
    ::testing::AddGlobalTestEnvironment(new SandboxEnvironment);
    // Returns a value so that the call can initialise a static flag.
    return true;
}

int unixSocketAt(const std::string& path, bool listening)
{
    ::unlink(path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the field, so the zeroed address keeps its terminator.
    strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        (listening && listen(fd, 4) != 0)) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

// Binds to port 0 so that the kernel picks a free loopback port, reads which port that was, then
// closes the socket so nothing listens there.
int closedLoopbackPort()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

ThreadHolder::ThreadHolder(int fd, const std::string& mode)
{
    // Made before the fork: the child only makes system calls.
    const std::string program = binaryDir() + "/pellorix-thread-holder";
    // Runs the helper program with mode as its only argument.
    const char* argv[] = {program.c_str(), mode.c_str(), nullptr};
    const int maxFd = int(sysconf(_SC_OPEN_MAX));
    int go[2], done[2];
    if (pipe2(go, O_CLOEXEC) != 0)
        return;
    if (pipe2(done, O_CLOEXEC) != 0) {
        ::close(go[0]);
        ::close(go[1]);
        return;
    }
    m_pid = fork();
    if (m_pid == 0) {
        // Out of the way of 0, 1 and 3 first; dup2 leaves the copies open
        // across the exec.
        int socketCopy = fcntl(fd, F_DUPFD, 10);
        int goCopy = fcntl(go[0], F_DUPFD, 10);
        int doneCopy = fcntl(done[1], F_DUPFD, 10);
        if (socketCopy < 0 || goCopy < 0 || doneCopy < 0 || dup2(goCopy, 0) != 0 || dup2(doneCopy, 1) != 1 ||
            dup2(socketCopy, 3) != 3)
            _exit(126);
        closeDescriptors(4, INT_MAX, maxFd);
        execv(argv[0], const_cast<char**>(argv));
        _exit(127);
    }
    ::close(go[0]);
    ::close(done[1]);
    m_go = go[1];
    m_done = done[0];
    // The child is counted as started only after it writes 's' on the done pipe.
    m_started = m_pid > 0 && answered('s');
}

ThreadHolder::~ThreadHolder()
{
    if (m_go >= 0)
        ::close(m_go);
    if (m_done >= 0)
        ::close(m_done);
    if (m_pid > 0) {
        // Killed and reaped, so no zombie or stray holder outlives the object.
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
}

bool ThreadHolder::answered(char expected)
{
    char byte = 0;
    // Each poll waits up to 10 ms, repeated until waitUntil's limit passes.
    bool readable = waitUntil([&] {
        pollfd done{m_done, POLLIN, 0};
        return poll(&done, 1, 10) == 1;
    });
    return readable && read(m_done, &byte, 1) == 1 && byte == expected;
}

bool ThreadHolder::act()
{
    // Writes 'g' to the child and succeeds only if it answers 'r'.
    return m_started && write(m_go, "g", 1) == 1 && answered('r');
}

void closeDescriptors(int from, int to, int maxFd)
{
    if (from > to)
        return;
#if defined(SYS_close_range)
    // Tries close_range, where the system defines it, to close the whole range in one call. If
    // that call fails, falls back to closing each descriptor below maxFd.
    if (syscall(SYS_close_range, unsigned(from), unsigned(to), 0u) == 0)
        return;
#endif
    for (int fd = from; fd <= to && fd < maxFd; ++fd)
        ::close(fd);
}

bool becomeUser(uid_t uid)
{
    // Drops supplementary groups and the group id while still root, because once the user id
    // changes those calls are no longer allowed. The same number is used as both group and user
    // id.
    return setgroups(0, nullptr) == 0 && setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0;
}

UserPeers::UserPeers(const std::string& path, uid_t uid, int n)
{
    // Made before the fork: the child only makes system calls.
    std::vector<int> fds(size_t(std::max(n, 0)));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    int ask[2], tell[2];
    if (pipe2(ask, O_CLOEXEC) != 0)
        return;
    if (pipe2(tell, O_CLOEXEC) != 0) {
        ::close(ask[0]);
        ::close(ask[1]);
        return;
    }
    m_pid = fork();
    if (m_pid == 0) {
        // System calls only: the test is multithreaded.
        int made = 0;
        // Room for n more descriptors, raised while still root.
        const rlim_t wanted = rlim_t(n) + 64;
        rlimit files{};
        if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < wanted) {
            files.rlim_cur = wanted;
            files.rlim_max = std::max(files.rlim_max, wanted);
            setrlimit(RLIMIT_NOFILE, &files);
        }
        if (becomeUser(uid)) {
            // Stops at the first socket that fails; made then counts only the connected ones.
            for (; made < n; ++made) {
                fds[made] = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (fds[made] < 0 || connect(fds[made], reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
                    break;
            }
        }
        // The parent reads this count first, as the constructor's answer.
        if (write(tell[1], &made, sizeof made) != ssize_t(sizeof made))
            _exit(1);
        // Each byte asked: how many of them the other end has closed.
        char byte;
        while (read(ask[0], &byte, 1) == 1) {
            int closed = 0;
            for (int i = 0; i < made; ++i) {
                pollfd p{fds[i], POLLIN, 0};
                // A socket counts as closed when poll finds it readable or hung up, which is how a
                // peer's close shows up.
                closed += poll(&p, 1, 0) == 1 && (p.revents & (POLLIN | POLLHUP));
            }
            if (write(tell[1], &closed, sizeof closed) != ssize_t(sizeof closed))
                _exit(1);
        }
        _exit(0);
    }
    ::close(ask[0]);
    ::close(tell[1]);
    m_ask = ask[1];
    m_tell = tell[0];
    // m_connected becomes -1 if the fork failed or no count arrived within the answer timeout.
    if (m_pid < 0 || !answer(m_connected))
        m_connected = -1;
}

UserPeers::~UserPeers()
{
    if (m_ask >= 0)
        ::close(m_ask);
    if (m_tell >= 0)
        ::close(m_tell);
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
}

int UserPeers::closed()
{
    int count = -1;
    // Asks with one byte and reads one count back; -1 on any failure.
    return m_ask >= 0 && write(m_ask, "?", 1) == 1 && answer(count) ? count : -1;
}

bool UserPeers::answer(int& value)
{
    pollfd p{m_tell, POLLIN, 0};
    // Waits at most 30 seconds for the child's answer, and accepts only a whole int.
    return poll(&p, 1, 30000) == 1 && read(m_tell, &value, sizeof value) == ssize_t(sizeof value);
}

DaemonSandbox& DaemonSandbox::instance()
{
    // Made before the singletons it protects, so destroyed after them.
    static DaemonSandbox sandbox;
    return sandbox;
}

DaemonSandbox::DaemonSandbox()
{
    setenv("PELLORIX_ROOT", m_dir.path().c_str(), 1);
    if (!getenv("PELLORIX_PROBE_TARGETS")) {
        // Probe targets point by default at a loopback port where nothing listens, so probes fail
        // at once and reach no network.
        std::string targets = "127.0.0.1:" + std::to_string(closedLoopbackPort());
        setenv("PELLORIX_PROBE_TARGETS", targets.c_str(), 1);
    }
    if (!getenv("PELLORIX_API_HOST"))
        setenv("PELLORIX_API_HOST", "localhost", 1);
    putStandInToolsFirstOnPath();
    // Reloads only after every variable is set, so the platform settings see them all together.
    PlatformEnv::reload();
    // The process runner hands its children this environment, as the daemon's main does.
    g_EnvironmentVariables = environ;
    // Parents come before children in this list, because mkdir makes one level at a time.
    for (const char* folder : {"/etc", "/Library", "/Library/Application Support", "/Library/Application Support/Velmora",
                               "/var", "/var/macos-tools", "/var/macos-tools/networksetup", "/var/macos-tools/pfctl"})
        mkdir((m_dir.path() + folder).c_str(), 0755);
}

std::string hexKey(const std::string& name)
{
    // Turns each byte into two lowercase hex digits, high half first: "A" becomes "41".
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : name) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    // getline drops each newline, so "a\nb\n" gives {"a", "b"} with no empty last line, while
    // "a\n\nb" keeps the empty middle one.
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

std::string endEachLine(const std::string& text, const std::string& end, size_t count)
{
    std::string ended;
    size_t n = 0;
    for (const std::string& line : splitLines(text))
        ended += line + (n++ < count ? end : "") + "\n";
    return ended;
}

bool putStandInToolsFirstOnPath()
{
    const char* path = getenv("PATH");
    std::string value = sourceDir() + "/platform/macos-tools:" + (path ? path : "/usr/bin:/bin");
    return setenv("PATH", value.c_str(), 1) == 0;
}

std::string fixedWidthPid()
{
    char text[16];
    // Zero-pads the process id to seven digits (1234 becomes "0001234"); a longer id is printed in
    // full.
    snprintf(text, sizeof text, "%07d", static_cast<int>(getpid()));
    return text;
}
