#pragma once

#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

// Which file a process runs: the executable's device and inode.
struct ExecutableId {
    dev_t dev = 0;
    ino_t ino = 0;

    bool operator==(const ExecutableId& other) const { return dev == other.dev && ino == other.ino; }
    bool operator!=(const ExecutableId& other) const { return !(*this == other); }
};

// A process held through a pidfd. Its pid is acted on only while the pidfd
// says the process still runs: a pid is reused only after its process ended,
// so a look-up through /proc/PID that is followed by a live check was about
// this process and no other.
class PeerProcess {
public:
    // Takes ownership of pidfd; null when it is negative.
    static std::unique_ptr<PeerProcess> adopt(int pidfd);
    // The process that pid names now; null when there is none.
    static std::unique_ptr<PeerProcess> open(int pid);

    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // The pid the process had when adopted; -1 when it had already ended.
    int pid() const { return m_pid; }
    bool alive() const;
    // The same process, also after either ended when the kernel can tell
    // (pidfs); otherwise only while both run.
    bool sameAs(const PeerProcess& other) const;
    // The executable the process runs now; false once it has ended.
    bool executable(ExecutableId& out) const;
    // The status of the file it runs (of that very file, also after the path
    // was given to another); false once it has ended.
    bool executableFile(struct stat& out) const;
    // Its argument list; false once it has ended.
    bool commandLine(std::vector<std::string>& out) const;
    // True while it runs with every user id (real, effective, saved, file
    // system) root's.
    bool runByRoot() const;
    // Sends the signal through the pidfd, never to a later process of the
    // same pid; false once it has ended.
    bool sendSignal(int signal) const;
    // Waits up to ms for the process to end; true once it has.
    bool waitForEnd(int ms) const;
    // True while it runs in the pid namespace this process runs in. Within
    // it a writer can name only itself as the sender of what it writes; one
    // in a namespace of its own (which any user may make) can name any
    // process there. false once it has ended or when it cannot be told.
    bool inOwnPidNamespace() const;
    // Waits until an exec the process is in the middle of is over: its new
    // executable shows before the descriptors it closes are gone. false once
    // the process has ended.
    bool waitOutExec() const;

private:
    PeerProcess(int pidfd, int pid);

    int m_pidfd;
    int m_pid;
    ino_t m_pidfsInode;  // 0 when the pidfd is not on pidfs
};
