#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "util/clientidentity.h"
#include "util/observer.h"
#include "util/thread.h"

class IpcConnection;
class IpcListener;
class XPCServiceManager;

// Hands every notification text of the dispatcher to every admitted client.
class CoreObserver : public Observer {
public:
    // data: the NUL-terminated notification text. Queues {"notify": text}
    // for every stored connection in ascending process id and returns; each
    // connection's writer sends it, 10 ms after the previous one.
    void update(Subject* subject, void* data) override;

    // The pause each client's writer makes after every notification.
    static const int kPacingMs = 10;
};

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
    std::map<int, std::vector<std::shared_ptr<IpcConnection>>> m_peers;
    // The running manager; the stop paths reach it here.
    std::atomic<XPCServiceManager*> m_manager;
    Mutex m_mutex;
};

// The daemon's front end: the entry checks, the client socket and the hand-
// over of command texts to the dispatcher.
class XPCServiceManager {
public:
    static const char* const kServiceName;
    static const char* const kSocketPath;
    static const char* const kVersion;
    // How long stop() lets the clients' writers finish.
    static const int kStopSendWaitMs = 1000;

    // The arguments are not used. Initialises the log.
    XPCServiceManager(int argc, char** argv);
    // After a failed start: stops the dispatcher when start made one.
    ~XPCServiceManager();
    XPCServiceManager(const XPCServiceManager&) = delete;
    XPCServiceManager& operator=(const XPCServiceManager&) = delete;

    // Serves the clients for ever; returns only on a failed start, with the
    // exit status (non-zero). A listener that cannot be made ends the process
    // with status 1.
    int start();

    // Ends the daemon in order: the socket is closed, the dispatcher ended,
    // every filter reverted, then the process exits with status 0 without
    // running destructors under threads that still run. Only the first call
    // does it; a later one (another thread) waits for the exit.
    [[noreturn]] void stop();

    // The environment the daemon keeps for its children: envp with the folder
    // named by PELLORIX_TOOLS_DIR (when set and not empty) put first on PATH
    // (before launchd's default PATH when there is none).
    // The process's own PATH is set the same way. The array lives to the end
    // of the process.
    static char** prepareEnvironment(char** envp);

    // The listener's check of each process that would use a connection: the
    // signature check against the daemon's own (logged).
    static bool admitClientProcess(int pid);
    // Stores an admitted client connection and starts its events, in order,
    // on its own thread.
    static void handleNewConnection(const std::shared_ptr<IpcConnection>& peer);

    // Test seams: where command texts go (default: the dispatcher), how a
    // client is checked (default: checkXPCClientSignInfo). Null restores.
    static void setCommandSinkForTesting(std::function<void(const char*)> sink);
    // The same, with the sender each text came from.
    static void setRequestSinkForTesting(std::function<void(const char*, const ClientIdentity&)> sink);
    static void setClientCheckForTesting(std::function<bool(int ownPid, int clientPid)> check);
    // How start installs the SIGTERM handler (default: installSignalHandler).
    static void setSignalInstallerForTesting(std::function<bool(int signal, std::function<void(int)> handler)> install);

    CoreObserver* m_coreObserver;

private:
    // The dispatcher exists only once start has made it.
    bool m_coreCreated;
    std::unique_ptr<IpcListener> m_listener;
};

// True exactly when both processes' verified team identifiers were found and
// are equal.
bool checkXPCClientSignInfo(int ownPid, int clientPid);

// 0 with a heap copy of the verified team identifier of pid's executable in
// *teamIdentifier (the caller frees it), or -1 on any failure (logged).
int getSignKeyInfo(int pid, char** teamIdentifier);

// The SIGTERM handler, run on the global queue (out of signal context).
void signal_handler(int signal);
