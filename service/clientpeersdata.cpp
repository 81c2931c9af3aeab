/*
 * Holds the process-wide table of client connections, keyed by process id, each key listing that
 * process's connections in the order they were added. Every method locks m_mutex for its whole
 * body. peers returns a copy, so waitUntilSent and other callers walk it without holding the lock.
 */
#include "service/clientpeersdata.h"

#include <algorithm>
#include <chrono>

#include "platform/ipcserver.h"

ClientPeersData& ClientPeersData::instance()
{
    static ClientPeersData table;
    return table;
}

ClientPeersData::ClientPeersData() : m_stopping(false), m_manager(nullptr) {}

ClientPeersData::~ClientPeersData() {}

void ClientPeersData::waitUntilSent(int timeoutMs)
{
    // One deadline covers all connections, and each gets only what is left. With 500 ms, a first
    // connection taking 300 ms leaves the second at most about 200 ms; once nothing is left, the
    // rest are skipped.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (const std::shared_ptr<IpcConnection>& peer : peers()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return;
        peer->waitUntilSent(int(left.count()));
    }
}

void ClientPeersData::addPeer(int pid, const std::shared_ptr<IpcConnection>& peer)
{
    if (!peer)
        return;
    Guard guard(m_mutex);
    // operator[] makes an empty list for a pid not seen before.
    std::vector<std::shared_ptr<IpcConnection>>& connections = m_peers[pid];
    // Duplicates are found by pointer identity, so adding the same connection twice keeps one
    // entry.
    for (const std::shared_ptr<IpcConnection>& stored : connections)
        if (stored == peer)
            return;
    connections.push_back(peer);
}

void ClientPeersData::removePeer(int pid, const IpcConnection* peer)
{
    Guard guard(m_mutex);
    auto entry = m_peers.find(pid);
    if (entry == m_peers.end())
        return;
    std::vector<std::shared_ptr<IpcConnection>>& connections = entry->second;
    connections.erase(std::remove_if(connections.begin(), connections.end(),
                                     [peer](const std::shared_ptr<IpcConnection>& c) { return c.get() == peer; }),
                      connections.end());
    // A pid left with no connections is erased, so the map never holds an empty list.
    if (connections.empty())
        m_peers.erase(entry);
}

bool ClientPeersData::hasPeer(int pid, const IpcConnection* peer)
{
    Guard guard(m_mutex);
    auto entry = m_peers.find(pid);
    if (entry == m_peers.end())
        return false;
    for (const std::shared_ptr<IpcConnection>& stored : entry->second)
        if (stored.get() == peer)
            return true;
    return false;
}

std::vector<std::shared_ptr<IpcConnection>> ClientPeersData::peers()
{
    Guard guard(m_mutex);
    std::vector<std::shared_ptr<IpcConnection>> all;
    // std::map iterates in ascending key order, which gives peers its process-id ordering.
    for (const auto& entry : m_peers)
        all.insert(all.end(), entry.second.begin(), entry.second.end());
    return all;
}

size_t ClientPeersData::size()
{
    Guard guard(m_mutex);
    size_t count = 0;
    for (const auto& entry : m_peers)
        count += entry.second.size();
    return count;
}

void ClientPeersData::clear()
{
    Guard guard(m_mutex);
    m_peers.clear();
}
