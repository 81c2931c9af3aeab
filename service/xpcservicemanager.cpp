/*
 * Runs the root daemon. start checks that it runs as root and creates the socket listener with
 * admitClientProcess as its admission check. It then recovers what an earlier run left, creates
 * the VPN dispatcher, installs the SIGTERM handler, registers handleNewConnection, subscribes the
 * CoreObserver and resumes the listener before entering the dispatch loop. Admitted connections
 * are stored in ClientPeersData, and their messages reach the dispatcher as commands with the
 * sender's kernel-reported identity. stop ends the process; the destructor covers the paths where
 * start returns.
 */
#include "service/xpcservicemanager.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/startuprecovery.h"
#include "core/vpncore.h"
#include "filter/filtermanager.h"
#include "log/log.h"
#include "platform/dispatch.h"
#include "platform/ipcserver.h"
#include "platform/loglimiter.h"
#include "platform/systempaths.h"
#include "service/clientpeersdata.h"
#include "service/clientsignaturecheck.h"
#include "service/coreobserver.h"
#include "service/servicename.h"

const char* const XPCServiceManager::kServiceName = kPellorixServiceName;
const char* const XPCServiceManager::kSocketPath = SystemPaths::fixed(SystemPath::ServiceSocket);
const char* const XPCServiceManager::kVersion = "6.0.268.73b926d";

namespace {

// Functions that, when set, replace default behaviour. Readers copy them under the mutex and call
// the copy after unlocking, so a called function may itself use a setter without deadlock.
struct Seams {
    std::mutex mutex;
    std::function<void(const char*)> commandSink;
    std::function<void(const char*, const ClientIdentity&)> requestSink;
    std::function<bool(int, int)> clientCheck;
    std::function<bool(int, std::function<void(int)>)> signalInstaller;
};

Seams& seams()
{
    static Seams* s = new Seams; // never destroyed: handler threads may run at exit
    return *s;
}

// When either test sink is set, each set sink gets the text, the request sink first, and the
// dispatcher gets nothing. Only with neither set does VPNCore receive the command.
void invokeCommand(const char* text, const ClientIdentity& sender)
{
    std::function<void(const char*)> sink;
    std::function<void(const char*, const ClientIdentity&)> requestSink;
    {
        std::lock_guard<std::mutex> lock(seams().mutex);
        sink = seams().commandSink;
        requestSink = seams().requestSink;
    }
    if (requestSink)
        requestSink(text, sender);
    if (sink)
        sink(text);
    if (!sink && !requestSink)
        VPNCore::instance()->invokeCommand(text, sender);
}

// The client as the kernel named it when it connected.
ClientIdentity senderOf(const IpcConnection& peer)
{
    ClientIdentity sender;
    sender.uid = uid_t(peer.uid());
    sender.gid = peer.gid();
    sender.groups = peer.groups();
    return sender;
}

bool clientAdmitted(int ownPid, int clientPid)
{
    std::function<bool(int, int)> check;
    {
        std::lock_guard<std::mutex> lock(seams().mutex);
        check = seams().clientCheck;
    }
    // Without a test check, admission compares code-signing team identifiers.
    return check ? check(ownPid, clientPid) : checkXPCClientSignInfo(ownPid, clientPid);
}

bool installSigtermHandler()
{
    std::function<bool(int, std::function<void(int)>)> install;
    {
        std::lock_guard<std::mutex> lock(seams().mutex);
        install = seams().signalInstaller;
    }
    // Without a test installer, the platform installer registers signal_handler.
    return install ? install(SIGTERM, signal_handler) : installSignalHandler(SIGTERM, signal_handler);
}

// Anyone may make these by the thousand: refused clients, and messages of a
// client faster than the dispatcher. Never destroyed: checks and connection
// threads may log at exit.
LogLimiter& refusedClientLines()
{
    static LogLimiter* limiter = new LogLimiter("XPCServiceManager", "refused clients' checks");
    return *limiter;
}

LogLimiter& receivedEventLines()
{
    static LogLimiter* limiter = new LogLimiter("XPCServiceManager", "\"Received new XPC event\" lines", 10);
    return *limiter;
}

// The connection was admitted by the listener before it got here; events of
// one connection arrive in order on one thread.
void handlePeerEvent(const std::shared_ptr<IpcConnection>& peer, const IpcEvent& event)
{
    // The pid is read once, so the close log and the removal name the same process.
    int pid = peer->pid();
    if (receivedEventLines().allow())
        info(__FILE__, __FUNCTION__, __LINE__, "XPCServiceManager: Received new XPC event");
    switch (event.type) {
    case IpcEventType::Message: {
        std::string command = ipcString(event.message, "cmd");
        invokeCommand(command.c_str(), senderOf(*peer));
        break;
    }
    case IpcEventType::ConnectionInvalid:
        info(__FILE__, __FUNCTION__, __LINE__, "XPCServiceManager: XPC connection from peer(pid:%d) has closed by client",
             pid);
        // Only this connection is removed; other connections of the same process keep receiving
        // notifications.
        ClientPeersData::instance().removePeer(pid, peer.get());
        break;
    case IpcEventType::TerminationImminent: {
        info(__FILE__, __FUNCTION__, __LINE__, "XPCServiceManager: com.velmora.Pellorix termination imminent");
        XPCServiceManager* manager = ClientPeersData::instance().m_manager.load();
        // m_manager is null once the manager was destroyed, and the event is then only logged.
        if (manager)
            manager->stop();
        break;
    }
    }
}

// The PATH launchd gives the daemon; used behind the tools when none is set.
const char* const kDefaultPath = "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin:/usr/local/sbin";

// Storage of the children's environment, kept to the end of the process.
std::vector<std::string>& environmentTexts()
{
    static std::vector<std::string>* texts = new std::vector<std::string>;
    return *texts;
}

std::vector<char*>& environmentArray()
{
    static std::vector<char*>* array = new std::vector<char*>;
    return *array;
}

} // namespace

// ---------------------------------------------------------------- XPCServiceManager

XPCServiceManager::XPCServiceManager(int, char**) : m_coreObserver(new CoreObserver), m_coreCreated(false)
{
    // Registering this instance lets the SIGTERM handler and termination events reach stop.
    ClientPeersData::instance().m_manager = this;
    LogManager::instance().init();
}

XPCServiceManager::~XPCServiceManager()
{
    ClientPeersData& table = ClientPeersData::instance();
    XPCServiceManager* self = this;
    // Clears the pointer only if it still names this manager, so a newer manager's registration
    // stays.
    table.m_manager.compare_exchange_strong(self, nullptr);
    m_listener.reset();
    // A start refused before the dispatcher was made must not make one here.
    if (m_coreCreated) {
        VPNCore* core = VPNCore::instance();
        // Unsubscribing before the stop and the delete below keeps the dispatcher from notifying
        // an observer that no longer exists.
        if (!core->m_stopped) {
            core->unsubscribe(m_coreObserver);
            core->stop();
        }
        // Ended here, in order, rather than by the exit-time destructors.
        core->terminate();
    }
    delete m_coreObserver;
    m_coreObserver = nullptr;
}

int XPCServiceManager::start()
{
    info(__FILE__, __FUNCTION__, __LINE__, "XPCServiceManager: Starting the helper application %s Version: %s",
         kServiceName, kVersion);

    // All four ids must be 0. A process with euid 0 but a nonzero uid still returns 1.
    if (getuid() != 0 || getgid() != 0 || geteuid() != 0 || getegid() != 0) {
        error(__FILE__, __FUNCTION__, __LINE__,
              "XPCServiceManager: Not root:wheel; our uid = %lu; our euid = %lu; our gid = %lu; our egid = %lu",
              static_cast<unsigned long>(getuid()), static_cast<unsigned long>(geteuid()),
              static_cast<unsigned long>(getgid()), static_cast<unsigned long>(getegid()));
        return 1;
    }

    // The socket is made before the dispatcher: while another daemon serves
    // it, neither its tunnels nor its filters are touched.
    std::string reason;
    m_listener = IpcListener::create(SystemPaths::path(SystemPath::ServiceSocket), admitClientProcess, reason);
    if (!m_listener) {
        error(__FILE__, __FUNCTION__, __LINE__, "XPCServiceManager: Failed to create the XPC service");
        detail(__FILE__, __FUNCTION__, __LINE__, "XPCServiceManager: %s", reason.c_str());
        // _exit skips stdio's exit-time flush, so buffered log text is flushed first.
        fflush(nullptr);
        _exit(1);
    }
    // What an earlier run left up goes before any command is served and
    // before the dispatcher's own DNS check.
    StartupRecovery().run();

    VPNCore* core = VPNCore::instance();
    // Set right after creation, so the destructor also terminates the dispatcher when the signal
    // installation below fails.
    m_coreCreated = true;

    if (!installSigtermHandler()) {
        error(__FILE__, __FUNCTION__, __LINE__, "XPCServiceManager: Failed to set signal handler for SIGTERM");
        m_listener.reset();
        return 1;
    }

    info(__FILE__, __FUNCTION__, __LINE__, "XPCServiceManager: Configuring connection event handler for helper");
    // The handler is set and the observer subscribed before resume, so the first admitted
    // connection is served and notified from its start.
    m_listener->setConnectionHandler(handleNewConnection);
    core->subscribe(m_coreObserver);
    m_listener->resume();
    dispatchMain();
}

void XPCServiceManager::stop()
{
    static std::atomic<bool> stopping(false);
    if (stopping.exchange(true)) {
        // The first caller is ending the process.
        for (;;)
            pause();
    }
    info(__FILE__, __FUNCTION__, __LINE__, "XPCServiceManager: Finishing Velmora XPC service listener");
    // No new clients; the socket file goes with the listener.
    if (m_listener)
        m_listener->cancel();
    VPNCore* core = VPNCore::instance();
    // The observer leaves first, so nothing new is queued while the queues drain. Filters are
    // reverted only after the dispatcher has stopped.
    core->unsubscribe(m_coreObserver);
    core->stop();
    core->terminate();
    FilterManager::instance()->revertAll();
    // What was queued for the clients before the observer left still goes out.
    ClientPeersData::instance().waitUntilSent(kStopSendWaitMs);
    // Threads of the clients and the queues still run: the singletons they may
    // reach are not destroyed under them.
    fflush(nullptr);
    _exit(0);
}

// Copies envp into strings that live to the process end. When PELLORIX_TOOLS_DIR is non-empty, the
// first PATH entry gets that folder put in front; an empty PATH is replaced by kDefaultPath; a
// PATH is added if none exists. The daemon's own PATH is set to the same value. Example: tools
// "/t" with "PATH=/usr/bin" gives "PATH=/t:/usr/bin". Later PATH entries are kept as they are. The
// returned array ends with a null pointer.
char** XPCServiceManager::prepareEnvironment(char** envp)
{
    std::vector<std::string>& texts = environmentTexts();
    std::vector<char*>& array = environmentArray();
    // A second call clears the storage, so the array returned by an earlier call no longer holds
    // valid pointers.
    texts.clear();
    array.clear();

    const char* toolsDir = getenv("PELLORIX_TOOLS_DIR");
    bool prepend = toolsDir && *toolsDir;
    bool pathSeen = false;
    for (char** entry = envp; entry && *entry; ++entry) {
        std::string text = *entry;
        if (prepend && text.compare(0, 5, "PATH=") == 0 && !pathSeen) {
            pathSeen = true;
            std::string path = text.substr(5);
            text = "PATH=" + std::string(toolsDir) + ":" + (path.empty() ? kDefaultPath : path);
        }
        texts.push_back(text);
    }
    if (prepend && !pathSeen)
        texts.push_back("PATH=" + std::string(toolsDir) + ":" + kDefaultPath);
    if (prepend) {
        for (const std::string& text : texts)
            if (text.compare(0, 5, "PATH=") == 0) {
                setenv("PATH", text.c_str() + 5, 1);
                break;
            }
    }
    // Pointers are taken only after texts stops growing; a push_back could reallocate and move the
    // strings.
    for (std::string& text : texts)
        array.push_back(&text[0]);
    array.push_back(nullptr);
    return array.data();
}

// Holds the check's lines until the verdict. An admitted client's lines are always written. A
// refused client's lines are written only while the limiter allows them, otherwise they are
// dropped when lines goes out of scope.
bool XPCServiceManager::admitClientProcess(int pid)
{
    ClientCheckLines lines;
    ClientCheckLines::add(ClientCheckLines::Level::Info, __FILE__, __FUNCTION__, __LINE__,
                          "XPCServiceManager: New connection from UI...");
    // The daemon's own pid is the reference: the client must carry the same team identifier.
    bool admitted = clientAdmitted(getpid(), pid);
    if (!admitted)
        ClientCheckLines::add(
            ClientCheckLines::Level::Error, __FILE__, __FUNCTION__, __LINE__,
            "XPCServiceManager: Could not get security properties or mismatched code signer info from PID: %d", pid);
    if (admitted || refusedClientLines().allow())
        lines.write();
    return admitted;
}

void XPCServiceManager::handleNewConnection(const std::shared_ptr<IpcConnection>& peer)
{
    if (!peer)
        return;
    info(__FILE__, __FUNCTION__, __LINE__, "XPCServiceManager: Configuring message event handler for helper");
    std::weak_ptr<IpcConnection> weak = peer;
    // The handler holds only a weak pointer, so the handler stored in the connection does not keep
    // its own connection alive. Events after the connection is gone are dropped.
    peer->setEventHandler([weak](const IpcEvent& event) {
        std::shared_ptr<IpcConnection> connection = weak.lock();
        if (connection)
            handlePeerEvent(connection, event);
    });
    // Pacing is set before the connection is stored, so its first notification is already paced.
    peer->setSendPacing(CoreObserver::kPacingMs);
    // Admitted: notifications reach it from now on.
    ClientPeersData::instance().addPeer(peer->pid(), peer);
    peer->resume();
}

void XPCServiceManager::setCommandSinkForTesting(std::function<void(const char*)> sink)
{
    std::lock_guard<std::mutex> lock(seams().mutex);
    seams().commandSink = std::move(sink);
}

void XPCServiceManager::setRequestSinkForTesting(std::function<void(const char*, const ClientIdentity&)> sink)
{
    std::lock_guard<std::mutex> lock(seams().mutex);
    seams().requestSink = std::move(sink);
}

void XPCServiceManager::setClientCheckForTesting(std::function<bool(int, int)> check)
{
    std::lock_guard<std::mutex> lock(seams().mutex);
    seams().clientCheck = std::move(check);
}

void XPCServiceManager::setSignalInstallerForTesting(std::function<bool(int, std::function<void(int)>)> install)
{
    std::lock_guard<std::mutex> lock(seams().mutex);
    seams().signalInstaller = std::move(install);
}

// ---------------------------------------------------------------- SIGTERM

void signal_handler(int signal)
{
    // Only SIGTERM leads to a stop. m_stopping makes the first one call stop; later ones are
    // logged and ignored. The same holds before a manager is registered.
    if (signal != SIGTERM)
        return;
    info(__FILE__, __FUNCTION__, __LINE__, "XPCServiceManager: SIGTERM received");
    ClientPeersData& table = ClientPeersData::instance();
    if (table.m_stopping.exchange(true))
        return;
    XPCServiceManager* manager = table.m_manager.load();
    if (manager)
        manager->stop();
}
