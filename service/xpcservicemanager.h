#pragma once

#include <functional>
#include <memory>

#include "util/clientidentity.h"

class CoreObserver;
class IpcConnection;
class IpcListener;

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

// The SIGTERM handler, run on the global queue (out of signal context).
void signal_handler(int signal);
