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

bool PeerAdmission::admitNew(std::unique_ptr<PeerProcess> process)
{
    const std::string who = "pid " + std::to_string(process->pid());
    ExecutableId before, after;
    if (!process->executable(before))
        return refuse(who + " ended before it could be checked");
    if (!m_check || !m_check(process->pid()))
        return refuse(who + " is not a signed client");
    // An exec during the check would leave us with a verdict on another file.
    if (!process->executable(after) || after != before)
        return refuse(who + " changed its executable while it was checked");
    m_admitted.push_back(Admitted{std::move(process), before});
    return true;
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
    // looked at again.
    return admitNew(std::move(sender)) && admitHolders();
}

bool PeerAdmission::admitHolders()
{
    ino_t clientEnd = 0;
    if (!unixPeerInode(m_fd, clientEnd))
        return refuse("the holders of the client end cannot be found (no sock_diag)");
    for (int pid : processesHoldingSocket(clientEnd)) {
        std::unique_ptr<PeerProcess> holder = PeerProcess::open(pid);
        if (!holder)
            continue;  // ended: holds nothing any more
        if (const Admitted* known = find(*holder)) {
            ExecutableId now;
            if (holder->executable(now) && now != known->executable)
                return refuse("pid " + std::to_string(pid) + " runs another executable than when admitted");
            continue;
        }
        if (!admitNew(std::move(holder)))
            return false;
    }
    return true;
}
