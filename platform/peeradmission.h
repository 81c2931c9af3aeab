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
// end and every process that writes on it must pass the check. A process is
// checked once per connection and is served only while it runs the
// executable it ran when it passed.
class PeerAdmission {
public:
    // fd: the daemon's end of the connection, which names the client end.
    PeerAdmission(int fd, IpcProcessCheck check);
    PeerAdmission(const PeerAdmission&) = delete;
    PeerAdmission& operator=(const PeerAdmission&) = delete;

    // The process that wrote bytes about to be read (null when the kernel
    // did not say): true when they may be served.
    bool admitSender(std::unique_ptr<PeerProcess> sender);
    // Checks every process that holds the client end now and was not yet
    // checked; true when all pass.
    bool admitHolders();

    // Why the last refusal happened, for the log.
    const std::string& reason() const { return m_reason; }

private:
    struct Admitted {
        std::unique_ptr<PeerProcess> process;
        ExecutableId executable;
    };

    // The admitted entry of that process, or null.
    const Admitted* find(const PeerProcess& process) const;
    bool admitNew(std::unique_ptr<PeerProcess> process);
    bool refuse(const std::string& reason);

    int m_fd;
    IpcProcessCheck m_check;
    std::vector<Admitted> m_admitted;
    std::string m_reason;
};
