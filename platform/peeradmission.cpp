#include "platform/peeradmission.h"

#include "platform/socketholders.h"

namespace {

// A process whose executable cannot be read while it still runs is on its
// way out (its memory goes before its descriptors and its end) or runs on
// without its main thread: the first is given this long to end.
const int kEndWaitMs = 2000;

std::string who(const PeerProcess& process)
{
    return "pid " + std::to_string(process.pid());
}

} // namespace

PeerAdmission::PeerAdmission(int fd, IpcProcessCheck check) : m_fd(fd), m_check(std::move(check)) {}

const PeerAdmission::Admitted* PeerAdmission::find(const PeerProcess& process) const
{
    for (const Admitted& admitted : m_admitted)
        if (admitted.process->sameAs(process))
            return &admitted;
    return nullptr;
}

bool PeerAdmission::refuse(const std::string& reason)
{
    m_reason = reason;
    return false;
}

bool PeerAdmission::passes(const PeerProcess& process, const ExecutableId* expected, ExecutableId& executable)
{
    ExecutableId after;
    if (!process.executable(executable))
        return refuse(who(process) + " ended before it could be checked");
    // Outside the daemon's own pid namespace a writer may name any process
    // of its namespace as itself.
    if (!process.inOwnPidNamespace())
        return refuse(who(process) +
                      (process.alive() ? " is in another pid namespace" : " ended before it could be checked"));
    if (expected && executable != *expected)
        return refuse(who(process) + " runs another executable than when it connected");
    if (!m_check || !m_check(process.pid()))
        return refuse(who(process) + " is not a signed client");
    // An exec during the check would leave us with a verdict on another
    // file; the end of one that had begun must be over before its
    // descriptors are looked at.
    if (!process.waitOutExec() || !process.executable(after) || after != executable)
        return refuse(who(process) + " changed its executable while it was checked");
    return true;
}

bool PeerAdmission::admitNew(std::unique_ptr<PeerProcess> process, const ExecutableId* expected)
{
    ExecutableId executable;
    if (!passes(*process, expected, executable))
        return false;
    m_admitted.push_back(Admitted{std::move(process), executable});
    return true;
}

bool PeerAdmission::admitConnection(std::unique_ptr<PeerProcess> connector, const ExecutableId* executableAtAccept,
                                    std::vector<std::unique_ptr<PeerProcess>> senders)
{
    if (!connector)
        return refuse("the process that connected cannot be identified (gone, or no credentials)");
    if (!executableAtAccept)
        return refuse(who(*connector) + " ended before it could be checked");
    const PeerProcess* made = connector.get();
    if (!admitNew(std::move(connector), executableAtAccept))
        return false;
    for (std::unique_ptr<PeerProcess>& sender : senders)
        if (!admitSender(std::move(sender)))
            return false;
    // A process that made the connection and let go of it since (an exec
    // closed it) may have written it as another program.
    return admitHolders(made, "connected");
}

bool PeerAdmission::admitSender(std::unique_ptr<PeerProcess> sender)
{
    if (!sender)
        return refuse("a process that cannot be identified (gone, or no credentials) wrote or connected");
    if (const Admitted* known = find(*sender)) {
        ExecutableId now;
        if (!sender->executable(now)) {
            // Gone since it wrote: it was checked while it ran its file.
            if (sender->waitForEnd(kEndWaitMs))
                return true;
            return refuse(who(*sender) + " runs, but its executable cannot be read");
        }
        if (now != known->executable)
            return refuse(who(*sender) + " runs another executable than when admitted");
        if (!sender->inOwnPidNamespace() && sender->alive())
            return refuse(who(*sender) + " is in another pid namespace");
        return true;
    }
    // Someone new holds the client end (inherited or passed to it): all are
    // looked at again. The writer among them: one that let go of it since
    // (an exec closed its copy) may have written as another program.
    const PeerProcess* wrote = sender.get();
    return admitNew(std::move(sender)) && admitHolders(wrote, "wrote");
}

bool PeerAdmission::stillHolds(const PeerProcess& holder) const
{
    // Ended, or through the exec it was in, which closed its copy.
    if (!holder.waitOutExec() || !processHoldsSocket(holder.pid(), m_clientEnd))
        return false;
    ExecutableId now;
    return holder.executable(now) || !holder.waitForEnd(kEndWaitMs);
}

bool PeerAdmission::admitHolders(const PeerProcess* mustHold, const char* did)
{
    // The client end stays the same socket: found once, the daemon's end is
    // not needed again.
    if (m_clientEnd == 0 && !unixPeerInode(m_fd, m_clientEnd))
        return refuse("the holders of the client end cannot be found (no sock_diag)");
    bool held = false;
    for (const SocketHolder& found : processesHoldingSocket(m_clientEnd)) {
        std::unique_ptr<PeerProcess> holder = PeerProcess::open(found.pid);
        if (!holder)
            continue;  // ended: holds nothing any more
        if (found.inheritable)
            return refuse(who(*holder) + " holds the connection through a descriptor that stays open across an exec");
        const bool writer = mustHold && holder->sameAs(*mustHold);
        held = held || writer;
        if (const Admitted* known = find(*holder)) {
            ExecutableId now;
            if (!holder->executable(now) || now == known->executable)
                continue;
            refuse(who(*holder) + " runs another executable than when admitted");
        } else {
            ExecutableId executable;
            if (passes(*holder, nullptr, executable)) {
                m_admitted.push_back(Admitted{std::move(holder), executable});
                continue;
            }
        }
        // The writer is judged as it is. Another holder may have been on its
        // way out when it was listed (a child of the client, whose exec
        // closes its copy): only one that still holds the client end counts.
        if (writer || stillHolds(*holder))
            return false;
    }
    if (mustHold && !held)
        return refuse(who(*mustHold) + ", which " + did + ", no longer holds the connection");
    return true;
}
