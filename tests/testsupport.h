#pragma once
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

// A fresh folder under /tmp, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
    // A forked child that exits normally must not remove its parent's folder.
    pid_t m_owner;
};

// Sets (or unsets, with a null value) an environment variable for the scope and
// makes PlatformEnv read the environment again; restores both on destruction.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    std::string m_old;
    bool m_hadOld;
};

std::string readWholeFile(const std::string& path);
bool writeWholeFile(const std::string& path, const std::string& contents, int mode = 0644);

// Absolute paths of the source and build trees.
std::string sourceDir();
// This process's id in seven digits: names built from it never run into
// another process's id followed by more digits.
std::string fixedWidthPid();
std::string binaryDir();

// The entries of a folder other than "." and ".."; -1 when it cannot be read.
int countEntries(const std::string& folder);
// The descriptors this process has open; -1 when they cannot be counted.
int openDescriptorCount();

// The state letter of the main thread of process pid ('Z' once it has
// ended while other threads run on); '?' when it cannot be read.
char mainThreadState(pid_t pid);

// The bytes process pid has read so far (all its threads); -1 when unknown.
long long bytesRead(pid_t pid);

// A network service's name as the networksetup stand-in names its state
// files: its bytes in lowercase hex.
std::string hexKey(const std::string& name);

// The lines of a text, without their line feeds.
std::vector<std::string> splitLines(const std::string& text);
// Each line of text with end put before its line feed (only the first count
// lines): a block as a web page or an editor leaves it.
std::string endEachLine(const std::string& text, const std::string& end, size_t count = std::string::npos);

// Puts the stand-in macOS tools (platform/macos-tools) first on PATH for the
// rest of the process. Use at namespace scope: const bool g_toolsFirst = ...
bool putStandInToolsFirstOnPath();

// Polls done() every millisecond; false when it is still false after timeoutMs.
bool waitUntil(const std::function<bool()>& done, int timeoutMs = 30000);

// Registers a global test environment that points PELLORIX_ROOT at a fresh
// temporary folder for the whole test program. Use at namespace scope:
//   const bool g_sandbox = installSandboxRoot();
bool installSandboxRoot();

// A Unix-domain stream socket bound at path (an old file there is removed
// first), listening when listening is set; -1 on failure.
int unixSocketAt(const std::string& path, bool listening = true);

// A loopback TCP port where nothing listens (probes to it fail at once).
int closedLoopbackPort();

// How many processes of the process group still run (zombies not counted).
int liveProcessesInGroup(pid_t group);
// Waits until no process of the group runs: a group ended with SIGKILL is
// gone only once each of its processes has been scheduled to die.
bool groupEnds(pid_t group);
// Makes this process uid's, with uid as its group and no other groups. For
// a child forked by a root test: system calls only, as after a fork of a
// multithreaded process.
bool becomeUser(uid_t uid);
// Closes descriptors from to to (both included), those below maxFd at least
// (sysconf(_SC_OPEN_MAX), read before a fork). System calls only.
void closeDescriptors(int from, int to, int maxFd);
// A child running pellorix-thread-holder MODE (see tests/tools/threadholder.cpp)
// with a copy of socket fd and no other descriptor of the test's: it holds
// the socket through threads, which a forked child of a threaded test may
// not start under the thread sanitizer. Killed by its pid at the end.
class ThreadHolder {
public:
    ThreadHolder(int fd, const std::string& mode);
    ~ThreadHolder();
    ThreadHolder(const ThreadHolder&) = delete;
    ThreadHolder& operator=(const ThreadHolder&) = delete;

    pid_t pid() const { return m_pid; }
    // It runs the program, its copy close-on-exec.
    bool started() const { return m_started; }
    // Tells it to do what its mode says; true once it has.
    bool act();

private:
    // The next byte it writes is expected.
    bool answered(char expected);

    pid_t m_pid = -1;
    int m_go = -1;
    int m_done = -1;
    bool m_started = false;
};

// A child of another user (root's test makes it) that holds n idle
// connections to the Unix socket at path, close-on-exec as a client's are,
// until it is destroyed; it is killed by its pid.
class UserPeers {
public:
    UserPeers(const std::string& path, uid_t uid, int n);
    ~UserPeers();
    UserPeers(const UserPeers&) = delete;
    UserPeers& operator=(const UserPeers&) = delete;

    // How many it connected; -1 when it could not.
    int connected() const { return m_connected; }
    // How many of them the other end has closed by now; -1 on failure.
    int closed();

private:
    bool answer(int& value);

    pid_t m_pid = -1;
    int m_ask = -1;
    int m_tell = -1;
    int m_connected = -1;
};

// For test programs that use the daemon's singletons (filter manager, DNS
// keeper, dispatcher): a sandbox root, loopback probe targets (unless already
// set), a loopback API host and the stand-in macOS tools first on PATH, set
// for the whole process and kept until after the singletons' destructors have
// run, so that nothing ever reaches the real /etc or the real tools. Take it
// at namespace scope, before anything reads the environment:
//   DaemonSandbox& g_sandbox = DaemonSandbox::instance();
class DaemonSandbox {
public:
    static DaemonSandbox& instance();

    std::string root() const { return m_dir.path(); }
    // A file of the stand-in tools' state folder.
    std::string state(const std::string& name) const { return m_dir.path() + "/var/macos-tools/" + name; }
    std::string journal() const { return readWholeFile(state("journal")); }
    void clearJournal() const { writeWholeFile(state("journal"), ""); }
    std::string supportFolder() const { return m_dir.path() + "/Library/Application Support/Velmora"; }
    // The network services the stand-in networksetup lists, one per line.
    void setServices(const std::string& lines) const { writeWholeFile(state("networksetup/services"), lines); }

private:
    DaemonSandbox();
    TempDir m_dir;
};
