#include "service/xpcservicemanager.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unistd.h>

#include "core/startuprecovery.h"
#include "core/vpncore.h"
#include "filter/filtermanager.h"
#include "log/log.h"
#include "platform/loglimiter.h"
#include "platform/codesign.h"
#include "platform/dispatch.h"
#include "platform/ipcserver.h"
#include "platform/systempaths.h"

const char* const XPCServiceManager::kServiceName = "com.velmora.Pellorix";
const char* const XPCServiceManager::kSocketPath = SystemPaths::fixed(SystemPath::ServiceSocket);
const char* const XPCServiceManager::kVersion = "6.0.268.73b926d";

namespace {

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
    return check ? check(ownPid, clientPid) : checkXPCClientSignInfo(ownPid, clientPid);
}

bool installSigtermHandler()
{
    std::function<bool(int, std::function<void(int)>)> install;
    {
        std::lock_guard<std::mutex> lock(seams().mutex);
        install = seams().signalInstaller;
    }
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

enum class Level { Error, Info, Detail };

// The lines of one client check, held on its thread until the verdict: a
// refused client's are written only while refusals are not limited.
class CheckLines {
public:
    CheckLines() : m_outer(s_current) { s_current = this; }
    ~CheckLines() { s_current = m_outer; }
    CheckLines(const CheckLines&) = delete;
    CheckLines& operator=(const CheckLines&) = delete;

    // The lines held on this thread now, or null.
    static CheckLines* current() { return s_current; }

    void hold(Level level, const char* file, const char* function, int line, const std::string& text)
    {
        m_lines.push_back(Line{level, file, function, line, text});
    }

    void write() const
    {
        for (const Line& l : m_lines) {
            switch (l.level) {
            case Level::Error: error(l.file, l.function, l.line, "%s", l.text.c_str()); break;
            case Level::Info: info(l.file, l.function, l.line, "%s", l.text.c_str()); break;
            case Level::Detail: detail(l.file, l.function, l.line, "%s", l.text.c_str()); break;
            }
        }
    }

private:
    struct Line {
        Level level;
        const char* file;
        const char* function;
        int line;
        std::string text;
    };

    static thread_local CheckLines* s_current;
    CheckLines* const m_outer;
    std::vector<Line> m_lines;
};

thread_local CheckLines* CheckLines::s_current = nullptr;

// A log line of the signature check: held while a check holds its lines.
void checkLine(Level level, const char* file, const char* function, int line, const char* format, ...)
    LOG_PRINTF(5, 6);

void checkLine(Level level, const char* file, const char* function, int line, const char* format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (CheckLines* held = CheckLines::current()) {
        held->hold(level, file, function, line, text);
        return;
    }
    CheckLines now;
    now.hold(level, file, function, line, text);
    now.write();
}

// The connection was admitted by the listener before it got here; events of
// one connection arrive in order on one thread.
void handlePeerEvent(const std::shared_ptr<IpcConnection>& peer, const IpcEvent& event)
{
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
        ClientPeersData::instance().removePeer(pid, peer.get());
        break;
    case IpcEventType::TerminationImminent: {
        info(__FILE__, __FUNCTION__, __LINE__, "XPCServiceManager: com.velmora.Pellorix termination imminent");
        XPCServiceManager* manager = ClientPeersData::instance().m_manager.load();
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

// ---------------------------------------------------------------- CoreObserver

void CoreObserver::update(Subject*, void* data)
{
    const char* text = static_cast<const char*>(data);
    if (!text)
        return;
    std::vector<std::shared_ptr<IpcConnection>> peers = ClientPeersData::instance().peers();
    if (peers.empty())
        return;
    IpcDictionary message;
    message["notify"] = IpcValue::fromString(text);
    // Each connection's writer sends and keeps the 10 ms pace of its client,
    // so neither this thread nor the other clients wait for any client.
    // Notifiers queue one after the other: every client gets the
    // notifications in the same order.
    static std::mutex orderMutex;
    std::lock_guard<std::mutex> order(orderMutex);
    for (const std::shared_ptr<IpcConnection>& peer : peers)
        peer->send(message);
}

// ---------------------------------------------------------------- ClientPeersData

ClientPeersData& ClientPeersData::instance()
{
    static ClientPeersData table;
    return table;
}

ClientPeersData::ClientPeersData() : m_stopping(false), m_manager(nullptr) {}

ClientPeersData::~ClientPeersData() {}

void ClientPeersData::waitUntilSent(int timeoutMs)
{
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
    std::vector<std::shared_ptr<IpcConnection>>& connections = m_peers[pid];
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

// ---------------------------------------------------------------- XPCServiceManager

XPCServiceManager::XPCServiceManager(int, char**) : m_coreObserver(new CoreObserver), m_coreCreated(false)
{
    ClientPeersData::instance().m_manager = this;
    LogManager::instance().init();
}

XPCServiceManager::~XPCServiceManager()
{
    ClientPeersData& table = ClientPeersData::instance();
    XPCServiceManager* self = this;
    table.m_manager.compare_exchange_strong(self, nullptr);
    m_listener.reset();
    // A start refused before the dispatcher was made must not make one here.
    if (m_coreCreated) {
        VPNCore* core = VPNCore::instance();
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
        fflush(nullptr);
        _exit(1);
    }
    // What an earlier run left up goes before any command is served and
    // before the dispatcher's own DNS check.
    StartupRecovery().run();

    VPNCore* core = VPNCore::instance();
    m_coreCreated = true;

    if (!installSigtermHandler()) {
        error(__FILE__, __FUNCTION__, __LINE__, "XPCServiceManager: Failed to set signal handler for SIGTERM");
        m_listener.reset();
        return 1;
    }

    info(__FILE__, __FUNCTION__, __LINE__, "XPCServiceManager: Configuring connection event handler for helper");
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

char** XPCServiceManager::prepareEnvironment(char** envp)
{
    std::vector<std::string>& texts = environmentTexts();
    std::vector<char*>& array = environmentArray();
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
    for (std::string& text : texts)
        array.push_back(&text[0]);
    array.push_back(nullptr);
    return array.data();
}

bool XPCServiceManager::admitClientProcess(int pid)
{
    CheckLines lines;
    checkLine(Level::Info, __FILE__, __FUNCTION__, __LINE__, "XPCServiceManager: New connection from UI...");
    bool admitted = clientAdmitted(getpid(), pid);
    if (!admitted)
        checkLine(Level::Error, __FILE__, __FUNCTION__, __LINE__,
                  "XPCServiceManager: Could not get security properties or mismatched code signer info from PID: %d",
                  pid);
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
    peer->setEventHandler([weak](const IpcEvent& event) {
        std::shared_ptr<IpcConnection> connection = weak.lock();
        if (connection)
            handlePeerEvent(connection, event);
    });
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

// ---------------------------------------------------------------- signatures

int getSignKeyInfo(int pid, char** teamIdentifier)
{
    if (!teamIdentifier)
        return -1;
    *teamIdentifier = nullptr;
    CodeSign::Lookup lookup = CodeSign::lookupProcess(pid);
    switch (lookup.result) {
    case CodeSign::Ok:
        break;
    case CodeSign::InvalidPid:
        checkLine(Level::Error, __FILE__, __FUNCTION__, __LINE__, "XPCServiceManager: Could create value entry for pid %d",
                  pid);
        break;
    case CodeSign::NoProcess:
        checkLine(Level::Error, __FILE__, __FUNCTION__, __LINE__,
                  "XPCServiceManager: Could not copy dictionary of the pid %d. Error %d", pid, lookup.error);
        break;
    case CodeSign::UnreadableCode:
        checkLine(Level::Error, __FILE__, __FUNCTION__, __LINE__,
                  "XPCServiceManager: Could not copy the static code for pid %d", pid);
        break;
    case CodeSign::BadSignature:
        checkLine(Level::Error, __FILE__, __FUNCTION__, __LINE__,
                  "XPCServiceManager: Could not copy the signing information for pid %d. Error %d", pid, lookup.error);
        break;
    case CodeSign::NoTeamIdentifier:
        checkLine(Level::Error, __FILE__, __FUNCTION__, __LINE__,
                  "XPCServiceManager: Could not get the team identifier for pid %d", pid);
        break;
    }
    if (lookup.result != CodeSign::Ok) {
        checkLine(Level::Detail, __FILE__, __FUNCTION__, __LINE__, "XPCServiceManager: %s", lookup.reason.c_str());
        return -1;
    }
    *teamIdentifier = strdup(lookup.team.c_str());
    return *teamIdentifier ? 0 : -1;
}

bool checkXPCClientSignInfo(int ownPid, int clientPid)
{
    checkLine(Level::Info, __FILE__, __FUNCTION__, __LINE__,
              "XPCServiceManager: Comparing code signing info between processes %d and %d", ownPid, clientPid);
    char* own = nullptr;
    if (getSignKeyInfo(ownPid, &own) != 0) {
        checkLine(Level::Error, __FILE__, __FUNCTION__, __LINE__,
                  "XPCServiceManager: Could not get signing certificate for %s", XPCServiceManager::kServiceName);
        return false;
    }
    char* client = nullptr;
    if (getSignKeyInfo(clientPid, &client) != 0) {
        checkLine(Level::Error, __FILE__, __FUNCTION__, __LINE__,
                  "XPCServiceManager: Could not get signing certificate for the XPC client App");
        free(own);
        return false;
    }
    bool same = own && client && strcmp(own, client) == 0;
    if (same)
        checkLine(Level::Info, __FILE__, __FUNCTION__, __LINE__,
                  "XPCServiceManager: Signing info of %d and %d is the same", ownPid, clientPid);
    else
        checkLine(Level::Info, __FILE__, __FUNCTION__, __LINE__, "XPCServiceManager: Signing info of %d and %d differs",
                  ownPid, clientPid);
    free(own);
    free(client);
    return same;
}

// ---------------------------------------------------------------- SIGTERM

void signal_handler(int signal)
{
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
