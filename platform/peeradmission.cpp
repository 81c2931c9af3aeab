#include "platform/peeradmission.h"

#include "platform/socketholders.h"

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

bool PeerAdmission::admitNew(std::unique_ptr<PeerProcess> process, const ExecutableId* expected)
{
    const std::string who = "pid " + std::to_string(process->pid());
    ExecutableId before, after;
    if (!process->executable(before))
        return refuse(who + " ended before it could be checked");
    if (expected && before != *expected)
        return refuse(who + " runs another executable than when it connected");
    if (!m_check || !m_check(process->pid()))
        return refuse(who + " is not a signed client");
    // An exec during the check would leave us with a verdict on another
    // file; the end of one that had begun must be over before its
    // descriptors are looked at.
    if (!process->waitOutExec() || !process->executable(after) || after != before)
        return refuse(who + " changed its executable while it was checked");
    m_admitted.push_back(Admitted{std::move(process), before});
    return true;
}

bool PeerAdmission::admitConnection(std::unique_ptr<PeerProcess> connector, const ExecutableId* executableAtAccept,
                                    std::vector<std::unique_ptr<PeerProcess>> senders)
{
    if (!connector)
        return refuse("the process that connected cannot be identified (gone, or no credentials)");
    if (!executableAtAccept)
        return refuse("pid " + std::to_string(connector->pid()) + " ended before it could be checked");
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
        // Gone since it wrote: it was checked while it ran its file.
        if (!sender->executable(now))
            return true;
        if (now != known->executable)
            return refuse("pid " + std::to_string(sender->pid()) + " runs another executable than when admitted");
        return true;
    }
    // Someone new holds the client end (inherited or passed to it): all are
    // looked at again. The writer among them: one that let go of it since
    // (an exec closed its copy) may have written as another program.
    const PeerProcess* wrote = sender.get();
    return admitNew(std::move(sender)) && admitHolders(wrote, "wrote");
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
        const std::string who = "pid " + std::to_string(found.pid);
        if (found.inheritable)
            return refuse(who + " holds the connection through a descriptor that stays open across an exec");
        if (mustHold && holder->sameAs(*mustHold))
            held = true;
        if (const Admitted* known = find(*holder)) {
            ExecutableId now;
            if (holder->executable(now) && now != known->executable)
                return refuse(who + " runs another executable than when admitted");
            continue;
        }
        if (!admitNew(std::move(holder)))
            return false;
    }
    if (mustHold && !held)
        return refuse("pid " + std::to_string(mustHold->pid()) + ", which " + did + ", no longer holds the connection");
    return true;
}
