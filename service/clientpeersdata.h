#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <vector>

#include "util/thread.h"

class IpcConnection;
class XPCServiceManager;

// The table of admitted client connections. Handler threads add and remove
// entries while notifying threads read it, so every access takes m_mutex.
// A process may hold several connections; each is stored on its own, so one
// closing leaves the others served.
class ClientPeersData {
public:
    static ClientPeersData& instance();

    ClientPeersData();
    ~ClientPeersData();
    ClientPeersData(const ClientPeersData&) = delete;
    ClientPeersData& operator=(const ClientPeersData&) = delete;

    // Stores the connection under pid; a connection already stored stays
    // stored once.
    void addPeer(int pid, const std::shared_ptr<IpcConnection>& peer);
    // Forgets that one connection of pid; the other connections of pid stay.
    void removePeer(int pid, const IpcConnection* peer);
    bool hasPeer(int pid, const IpcConnection* peer);

    // The stored connections in ascending process id (the connections of one
    // process in the order they were admitted).
    std::vector<std::shared_ptr<IpcConnection>> peers();
    size_t size();
    // Waits, up to timeoutMs in all, until every stored connection has
    // written what is queued for it.
    void waitUntilSent(int timeoutMs);
    void clear();

    // Set by the first SIGTERM; later ones are ignored.
    std::atomic<bool> m_stopping;
    // The running manager; the stop paths reach it here.
    std::atomic<XPCServiceManager*> m_manager;

private:
    std::map<int, std::vector<std::shared_ptr<IpcConnection>>> m_peers;
    Mutex m_mutex;
};
