#pragma once

#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/peerprocess.h"

// Whether a process may use the daemon's socket (the signature check); it
// gets the pid while that pid names the process asked about.
using IpcProcessCheck = std::function<bool(int pid)>;

// Who may use one accepted connection: every process that holds its client
// end and every process that writes on it must pass the check and run in
// the daemon's own pid namespace. A process is checked once per connection
// and is served only while it runs the executable it ran when it passed. Its
// descriptors of the connection must be close-on-exec: one that stays open
// across an exec may have been written by the program the process ran
// before. For the same reason a process that connects or writes must still
// hold the client end when it is first checked. A holder that neither
// connected nor wrote and fails is left out once it no longer holds the
// client end (a child of the client whose exec closed its copy).
class PeerAdmission {
public:
    // fd: the daemon's end of the connection, which names the client end; it
    // is used until the client end has been found.
    PeerAdmission(int fd, IpcProcessCheck check);
    PeerAdmission(const PeerAdmission&) = delete;
    PeerAdmission& operator=(const PeerAdmission&) = delete;

    // The first admission of a connection: connector, the process that
    // connected, must run executableAtAccept (what it ran when it was
    // accepted; null when that could not be read) and still hold the client
    // end; then the writers so far and the holders of the client end.
    bool admitConnection(std::unique_ptr<PeerProcess> connector, const ExecutableId* executableAtAccept,
                         std::vector<std::unique_ptr<PeerProcess>> senders);
    // The process that wrote bytes about to be read (null when the kernel
    // did not say): true when they may be served. One not admitted before
    // must hold the client end now; one admitted before must still run what
    // it ran then, or have ended.
    bool admitSender(std::unique_ptr<PeerProcess> sender);
    // Checks every process that holds the client end now and was not yet
    // checked; true when all pass.
    bool admitHolders() { return admitHolders(nullptr, nullptr); }
    // Whether the process was admitted on this connection already.
    bool knows(const PeerProcess& process) const { return find(process) != nullptr; }

    // Why the last refusal happened, for the log.
    const std::string& reason() const { return m_reason; }

private:
    struct Admitted {
        std::unique_ptr<PeerProcess> process;
        ExecutableId executable;
    };

    // The admitted entry of that process, or null.
    const Admitted* find(const PeerProcess& process) const;
    // Whether a process not admitted before may use the connection; the
    // executable it runs in executable. expected: the executable it must run
    // (null: any).
    bool passes(const PeerProcess& process, const ExecutableId* expected, ExecutableId& executable);
    bool admitNew(std::unique_ptr<PeerProcess> process, const ExecutableId* expected = nullptr);
    // mustHold: a process that must be among the holders (null: none); did:
    // what it did on the connection, for the reason.
    bool admitHolders(const PeerProcess* mustHold, const char* did);
    // Whether a holder that failed holds the client end still, once an exec
    // or an end it was in is over.
    bool stillHolds(const PeerProcess& holder) const;
    bool refuse(const std::string& reason);

    int m_fd;
    ino_t m_clientEnd = 0;  // 0 until found
    IpcProcessCheck m_check;
    std::vector<Admitted> m_admitted;
    std::string m_reason;
};
