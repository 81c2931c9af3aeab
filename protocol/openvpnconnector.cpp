/*
 * Runs one openvpn child per connector index and follows it through its management socket.
 * connect, under the control lock, retires the previous session, checks the request, writes a
 * profile copy, creates a new OpenVPNManager and OpenVPNObserver pair, starts openvpn and then the
 * manager's thread. The observer drops messages of any session that is no longer current and hands
 * the rest to the on* handlers, which set the status and send ConnectorEvents. disconnect asks a
 * connected openvpn to end, or terminates it, and onManagerStopped sets the final state once the
 * dialogue ends.
 */
#include "protocol/openvpnconnector.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "log/log.h"
#include "platform/systempaths.h"
#include "protocol/openvpnprofile.h"
#include "util/filesystem.h"
#include "util/trustedpath.h"
#include "util/util.h"

namespace {

bool startsWith(const char* text, const char* prefix)
{
    // Null text never matches, and only the prefix's length is compared, so "SUCCESS: ..." starts
    // with "SUCCESS".
    return text && strncmp(text, prefix, strlen(prefix)) == 0;
}

void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace

// ---------------------------------------------------------------- observer

OpenVPNConnector::OpenVPNObserver::OpenVPNObserver(OpenVPNConnector* connector, std::uint32_t session)
    : m_connector(connector), m_session(session)
{
}

void OpenVPNConnector::OpenVPNObserver::onEvent(Subject* subject, const OVPNMgmtMessage& message)
{
    // An observer made without a connector drops every message.
    if (!m_connector)
        return;
    // A later connect has taken over: this session's messages are of no use.
    if (m_session != m_connector->m_session.load())
        return;

    // A disconnect made from inside the message (by an observer down the
    // chain) knows its session and its manager.
    WorkerScope scope(m_connector, dynamic_cast<OpenVPNManager*>(subject), m_session);
    // Each message type goes to at most one handler; echo, hold, need-ok, need-str, pkcs11 and max
    // only log a warning, and proxy messages are dropped without a word.
    switch (message.type) {
    case mtOVPNMgmtMsgTypeStopped:
        m_connector->onManagerStopped();
        break;
    case mtOVPNMgmtMsgTypeByteCount:
        m_connector->onByteCount(message.text);
        break;
    case mtOVPNMgmtMsgTypeEcho:
        warn(__FILE__, kUpdate, __LINE__,
             "OpenVPN: the managements sends an echo notification, but the method is not implemented");
        break;
    case mtOVPNMgmtMsgTypeHold:
        warn(__FILE__, kUpdate, __LINE__,
             "OpenVPN: the managements sends an hold notification, but the method is not implemented");
        break;
    case mtOVPNMgmtMsgTypeLog:
        m_connector->onLog(message.text);
        break;
    case mtOVPNMgmtMsgTypePassword:
        m_connector->onPassword(message.text);
        break;
    case mtOVPNMgmtMsgTypeProxy:
        break;
    case mtOVPNMgmtMsgTypeState:
        m_connector->onStateChanged(message.text);
        break;
    case mtOVPNMgmtMsgTypeNeedOk:
        warn(__FILE__, kUpdate, __LINE__, "OpenVPN: Ok needed, but the method is not implemented");
        break;
    case mtOVPNMgmtMsgTypeNeedStr:
        warn(__FILE__, kUpdate, __LINE__, "OpenVPN: Str needed, but the method is not implemented");
        break;
    case mtOVPNMgmtMsgTypePkcs11IdCount:
        warn(__FILE__, kUpdate, __LINE__, "OpenVPN: Str PCks11IdCount, but the method is not implemented");
        break;
    case mtOVPNMgmtMsgTypeMax:
        warn(__FILE__, kUpdate, __LINE__,
             "OpenVPN: Received mtOVPNMgmtMsgTypeMax, but the method is not implemented");
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------- life

OpenVPNConnector::OpenVPNConnector(int index)
    : VPNConnector(), ProcessController(), m_index(index), m_userDisconnect(false), m_session(0),
      m_managerReadTimeoutMs(0)
{
    m_infoName = "openvpn";
}

OpenVPNConnector::~OpenVPNConnector()
{
    // The lock keeps a connect or disconnect on a command thread from running while the connector
    // is torn down; a connection still under way is asked to end before the child is waited for.
    Guard guard(&m_controlMutex);
    if (!isDisconnected())
        disconnectSession(m_manager.get());
    // Whatever the dialogue does now, the tunnel goes with the connector.
    endChild(kExitWaitMs);
    // Stops and deletes the manager and its observer only after the child is gone, so no message
    // of this session reaches a connector being destroyed.
    retireSession();
}

int OpenVPNConnector::logId() const
{
    // Index 0 logs under kLogId (1); any other index n logs under 100 + n, so index 2 gets 102.
    return m_index == 0 ? kLogId : kExtraLogIdBase + m_index;
}

std::string OpenVPNConnector::logFilePath() const
{
    // The path has the form "<log folder>/<name>_OpenVPN_<index>.log"; a null text from the
    // formatter gives an empty path.
    CString path = CString::FormatStr("%s%c%s_OpenVPN_%d.log", kLogFolder, '/', "Velmora", m_index);
    return path.m_text ? path.m_text : "";
}

std::string OpenVPNConnector::managementPath() const
{
    // One socket per index, so index 1 uses "<folder>/management-1" and two connectors never share
    // a socket.
    return SystemPaths::path(SystemPath::OpenVPNManagementFolder) + "/management-" + std::to_string(m_index);
}

CString OpenVPNConnector::challenge() const
{
    // The lock pairs with onPassword, which writes the challenge on the management thread.
    Guard guard(&m_crv1Mutex);
    return m_crv1Challenge;
}

std::vector<std::string> OpenVPNConnector::buildArguments(const CommandParameters* p) const
{
    // Null parameter values become empty strings here; argumentsAreSafe refuses empty values
    // later, after the list is already built.
    auto text = [](const char* value) { return std::string(value ? value : ""); };
    // The profile path must stay at args[1]: connect overwrites that slot with the copy's path.
    std::vector<std::string> args = {
        "--config",
        text(p->ovpnProfilePath()),
        "--remote",
        text(p->serverAddr()),
        std::to_string(p->ovpnPort()),
        p->vpnProto() == CoreEnumTypes::OPENVPN_UDP ? "udp" : "tcp",
        // A Unix socket in a folder only root can enter: on a loopback port
        // any local user who took the port first would be handed the login.
        "--management",
        managementPath(),
        "unix",
        "--management-query-passwords",
        "--management-hold",
    };
    // Local address fd00::<index+1>, remote fd00::<TAP count+1>; index 0 with 2 TAP interfaces
    // gives fd00::1 and fd00::3. Routing 2000::/3, the global unicast range, sends public IPv6
    // traffic into the tunnel.
    if (p->isIpv6LeakOn() && Util::isIpv6Enabled()) {
        args.push_back("--ifconfig-ipv6");
        args.push_back("fd00::" + std::to_string(m_index + 1));
        args.push_back("fd00::" + std::to_string(p->numberOfTAPInterfaces() + 1));
        args.push_back("--route-ipv6");
        args.push_back("2000::/3");
    }
    return args;
}

bool OpenVPNConnector::prepareManagementPath()
{
    std::string folder = SystemPaths::path(SystemPath::OpenVPNManagementFolder);
    // A folder right under "/" gives an empty parent and nothing is made; a path without '/' gives
    // npos, and substr then keeps the whole path.
    std::string parent = folder.substr(0, folder.find_last_of('/'));
    if (!parent.empty())
        FileSystem::MakePath(parent.c_str(), 0755);
    // EEXIST is accepted because the folder may remain from an earlier run; its owner and mode are
    // checked next.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        error(__FILE__, __FUNCTION__, __LINE__, "OpenVPNConnector: Can't make the management folder %s: errno %d",
              folder.c_str(), errno);
        return false;
    }
    struct stat st;
    // lstat does not follow a symbolic link, so a link in the folder's place fails S_ISDIR and is
    // refused; the owner must be the effective user.
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        error(__FILE__, __FUNCTION__, __LINE__,
              "OpenVPNConnector: %s is not a folder of this service; openvpn is not started", folder.c_str());
        return false;
    }
    // Any group or other permission bit (mask 077) sets the folder back to 0700; a folder already
    // at 0700 is left untouched.
    if ((st.st_mode & 077) != 0 && chmod(folder.c_str(), 0700) != 0) {
        error(__FILE__, __FUNCTION__, __LINE__, "OpenVPNConnector: Can't close the management folder %s: errno %d",
              folder.c_str(), errno);
        return false;
    }
    // A folder above that someone else controls could swap the whole folder.
    CString reason;
    if (!TrustedPath::isTrustedFolder(folder.c_str(), reason)) {
        error(__FILE__, __FUNCTION__, __LINE__, "OpenVPNConnector: Refusing the management folder: %s", reason.m_text);
        return false;
    }
    std::string path = managementPath();
    // sun_path must also hold the terminating NUL, so a path exactly its size is refused as well.
    if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
        error(__FILE__, __FUNCTION__, __LINE__, "OpenVPNConnector: The management path %s is too long",
              path.c_str());
        return false;
    }
    // A socket left by an openvpn that was killed.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        error(__FILE__, __FUNCTION__, __LINE__, "OpenVPNConnector: Can't remove the old management socket %s: errno %d",
              path.c_str(), errno);
        return false;
    }
    return true;
}

bool OpenVPNConnector::argumentsAreSafe(const CommandParameters* p)
{
    // openvpn reads a word beginning with '-' as an option of its own, so such
    // a server name or profile path would add options to a root process. No
    // host name or address begins with '-'.
    const char* server = p->serverAddr();
    const char* profile = p->ovpnProfilePath();
    // A null or empty value is refused too, as openvpn would get no usable argument.
    if (!server || !*server || server[0] == '-') {
        error(__FILE__, __FUNCTION__, __LINE__, "OpenVPNConnector: Refusing the server address \"%s\"",
              server ? server : "");
        return false;
    }
    if (!profile || !*profile || profile[0] == '-') {
        error(__FILE__, __FUNCTION__, __LINE__, "OpenVPNConnector: Refusing the profile path \"%s\"",
              profile ? profile : "");
        return false;
    }
    return true;
}

bool OpenVPNConnector::programIsTrusted(const CommandParameters* p)
{
    CString reason;
    if (!TrustedPath::isTrustedFile(p->connToolsBinPath(), reason)) {
        error(__FILE__, __FUNCTION__, __LINE__, "OpenVPNConnector: Refusing to run %s: %s",
              p->connToolsBinPath() ? p->connToolsBinPath() : "", reason.m_text);
        return false;
    }
    return true;
}

std::string OpenVPNConnector::profileCopyPath() const
{
    return SystemPaths::path(SystemPath::OpenVPNManagementFolder) + "/profile-" + std::to_string(m_index) + ".ovpn";
}

bool OpenVPNConnector::copyProfile(const CommandParameters* p)
{
    // The profile and the files it names are read once, here, with the
    // requester's rights, and openvpn reads the copy that holds them inline:
    // nothing changed after the check reaches it, and root reads nothing for
    // a user that the user could not.
    std::string text;
    CString reason;
    // On failure reason tells why and no copy is written.
    if (!OpenVPNProfile::read(p->ovpnProfilePath(), p->requester(), text, reason)) {
        error(__FILE__, __FUNCTION__, __LINE__, "OpenVPNConnector: Refusing the profile: %s", reason.m_text);
        return false;
    }
    std::string copy = profileCopyPath();
    // O_NOFOLLOW refuses a symbolic link at the copy's path, O_TRUNC drops a copy left by an
    // earlier connect, and mode 0600 applies only when the file is created.
    int fd = open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool written = fd >= 0 && FileSystem::WriteAll(fd, text);
    // A failed close also counts the copy as not written.
    if (fd >= 0 && close(fd) != 0)
        written = false;
    if (!written) {
        // errno here may come from open, the write or close, whichever failed last.
        error(__FILE__, __FUNCTION__, __LINE__, "OpenVPNConnector: Can't write the profile copy %s: errno %d",
              copy.c_str(), errno);
        return false;
    }
    return true;
}

void OpenVPNConnector::createManager(int index)
{
    std::string path = managementPath();
    // The port is 6563 + index (6565 for index 2); the manager logs it when it can't connect.
    std::unique_ptr<OpenVPNManager> manager(new OpenVPNManager(path.c_str(), kManagementPortBase + index, index));
    if (m_managerReadTimeoutMs > 0)
        manager->setReadTimeout(m_managerReadTimeoutMs);
    // The observer takes the session number after retireSession's increment, so it matches the
    // current session.
    std::unique_ptr<OpenVPNObserver> observer(new OpenVPNObserver(this, m_session.load()));
    // prepare makes the management password before the manager is subscribed to or started.
    manager->prepare();
    manager->subscribe(observer.get());
    // The previous pair was retired by connect before this.
    m_manager = std::move(manager);
    m_observer = std::move(observer);
}

void OpenVPNConnector::retireSession()
{
    // Incrementing first makes every observer of the old session drop its messages at once, even
    // before its thread stops.
    m_session.fetch_add(1);
    if (m_manager) {
        m_manager->stop();
        // Waits for a message still being handled on the old thread.
        if (m_observer)
            m_manager->unsubscribe(m_observer.get());
        // The manager's destructor waits for its thread to end.
        m_manager.reset();
    }
    // The observer is freed only after its manager, so the old thread never calls a deleted
    // observer.
    m_observer.reset();
    // The old openvpn has been told to end, or has ended: a short grace,
    // then it goes, so that two never run side by side.
    endChild(2000);
}

void OpenVPNConnector::endChild(int waitMs)
{
    // No child is running, so there is nothing to wait for.
    if (m_processId == 0)
        return;
    // waitMs is scaled by 1000 for waitForExit, so 2000 ms becomes 2000000; an exit within that
    // time needs no kill.
    if (waitForExit(long(waitMs) * 1000))
        return;
    warn(__FILE__, __FUNCTION__, __LINE__, "OpenVPNConnector: openvpn did not end in time; killing it");
    terminate();
    // After the kill the wait is 1000000 in the same units, so the child is collected before
    // endChild returns.
    waitForExit(1000000);
}

// ---------------------------------------------------------------- connect

bool OpenVPNConnector::connect(const CommandParameters* p)
{
    if (!p)
        return false;
    Guard guard(&m_controlMutex);
    // Only a disconnected connector is set to CONN_FAILED, so a connection still running keeps its
    // state.
    if (isShutDown()) {
        error(__FILE__, __FUNCTION__, __LINE__, "OpenVPNConnector: The service is stopping; openvpn is not started");
        if (isDisconnected())
            setStatusSilently(CoreEnumTypes::CONN_FAILED);
        return false;
    }
    // A connector that is not disconnected is left alone rather than restarted.
    if (!isDisconnected()) {
        error(__FILE__, __FUNCTION__, __LINE__,
              "OpenVPNConnector: A connection is still under way on this connector; no second openvpn is started");
        return false;
    }
    // The previous manager, thread and child must be gone before a new session starts, so two
    // openvpn processes never run side by side.
    retireSession();

    m_userDisconnect = false;
    renew();
    // CONNECT_STARTED is set before the checks; disconnectSession waits while the status stays
    // there, and every failure below replaces it with CONN_FAILED.
    updateAndNotifyVPNStatus(CoreEnumTypes::CONNECT_STARTED);

    std::vector<std::string> args = buildArguments(p);
    LogManager::instance().addLogger(logId(), logFilePath().c_str());

    // Order matters: the copy is written into the management folder, so prepareManagementPath must
    // succeed before copyProfile.
    if (!argumentsAreSafe(p) || !programIsTrusted(p) || !prepareManagementPath() || !copyProfile(p)) {
        setStatusSilently(CoreEnumTypes::CONN_FAILED);
        error(__FILE__, __FUNCTION__, __LINE__, "OpenVPNConnector: Can't start openvpn command");
        return false;
    }
    // The manager is made only once every check has passed; after a failure m_manager stays empty,
    // as retireSession left it.
    createManager(m_index);

    // openvpn reads the checked copy, never the requester's original profile.
    args[1] = profileCopyPath();

    resetEnv();
    // The program path was checked by programIsTrusted above.
    m_script = p->connToolsBinPath();
    m_args.clear();
    for (const std::string& arg : args)
        m_args.emplace_back(arg.c_str());

    // If the start fails, the manager exists but its thread is never started.
    if (execDetached(nullptr) != 0) {
        setStatusSilently(CoreEnumTypes::CONN_FAILED);
        error(__FILE__, __FUNCTION__, __LINE__, "OpenVPNConnector: Can't start openvpn command");
        return false;
    }
    resetParams(p);
    // The thread starts only after openvpn is running; its run waits and retries its connect while
    // openvpn opens the socket.
    m_manager->start();
    return true;
}

// ---------------------------------------------------------------- disconnect

OpenVPNManager* OpenVPNConnector::handlerManager() const
{
    const WorkerScope* scope = WorkerScope::of(this);
    // The scope's worker is always a manager here: onEvent sets it from the notifying subject and
    // the manager's run sets itself.
    return scope ? static_cast<OpenVPNManager*>(scope->worker()) : nullptr;
}

bool OpenVPNConnector::onStaleHandlerThread() const
{
    const WorkerScope* scope = WorkerScope::of(this);
    // A scope stamped with an older session number marks a handler thread of a retired session.
    return scope && scope->session() != m_session.load();
}

void OpenVPNConnector::shutDown()
{
    {
        // Ordered with connect: a connect either sees the flag, or has set
        // its status by the time the flag is up.
        Guard guard(&m_controlMutex);
        // The flag is set under the control lock, so connect either sees it or has set its status
        // before it goes up.
        VPNConnector::shutDown();
    }
    // disconnect is called outside the lock because it takes the control lock itself.
    if (isConnecting())
        disconnect();
}

bool OpenVPNConnector::disconnect()
{
    // An observer of an earlier session, still finishing on its thread, must
    // not end the openvpn of the current one.
    if (onStaleHandlerThread())
        return true;
    // From inside this session's own messages: connect may be waiting for
    // this very thread while it holds the lock.
    if (OpenVPNManager* manager = handlerManager())
        return disconnectSession(manager);
    // From a command thread the lock keeps connect from replacing m_manager while it is used.
    Guard guard(&m_controlMutex);
    return disconnectSession(m_manager.get());
}

bool OpenVPNConnector::disconnectSession(OpenVPNManager* manager)
{
    // Waits up to 10 × 200 ms = 2 s for a connect still in CONNECT_STARTED to move on, so the
    // choice below uses a later state.
    for (int i = 0; i < 10 && status() == CoreEnumTypes::CONNECT_STARTED; ++i)
        sleepMs(200);
    // Set before openvpn is told to end, so onManagerStopped reports DISCONNECTED instead of
    // ABNORMALLY_DISCONNECTED.
    m_userDisconnect = true;
    if (status() == CoreEnumTypes::CONNECTED && manager) {
        // openvpn ends by itself and takes its routes down.
        manager->sendCommand("signal SIGINT", OpenVPNManager::SingleReply);
    } else if (m_processId != 0) {
        terminate();
    }
    // openvpn that has not exited within the wait is terminated again.
    if (m_processId != 0 && waitProcess(1000) != 0)
        terminate();
    // Always true; the final status arrives when the manager reports it stopped.
    return true;
}

// ---------------------------------------------------------------- messages

void OpenVPNConnector::onByteCount(const char* text)
{
    if (!text)
        return;
    // The text is "received,sent", e.g. "1024,2048" gives "1024" and "2048"; without a comma
    // nothing is sent.
    const char* comma = strchr(text, ',');
    if (!comma)
        return;
    std::string received(text, size_t(comma - text));
    std::string sent(comma + 1);
    ConnectorEvent event;
    event.kind = ConnectorEvent::EVENT_BYTECOUNT;
    // The event points into local strings, valid only while notify runs.
    event.value1 = &received[0];
    event.value2 = &sent[0];
    notify(&event);
}

void OpenVPNConnector::onStateChanged(const char* text)
{
    if (!text)
        return;
    // A state line holds at least "time,word,description,rest"; fewer than three commas leaves it
    // ignored.
    const char* commas[3] = {nullptr, nullptr, nullptr};
    const char* at = text;
    for (int i = 0; i < 3; ++i) {
        at = strchr(at, ',');
        if (!at)
            return;
        commas[i] = at++;
    }
    std::string word(commas[0] + 1, size_t(commas[1] - commas[0] - 1));
    std::string description(commas[1] + 1, size_t(commas[2] - commas[1] - 1));
    std::string rest(commas[2] + 1);

    if (word == "CONNECTED") {
        // rest begins with the local IPv4 address, followed by fields parseAndSetIp walks past.
        parseAndSetIp(&rest[0]);
        // Only a description starting with "SUCCESS" counts as a clean connect.
        if (startsWith(description.c_str(), "SUCCESS")) {
            updateAndNotifyVPNStatus(CoreEnumTypes::CONNECTED);
            return;
        }
        // openvpn stays up half configured (routes or addresses failed):
        // end it, so that the connection ends in a known state.
        error(__FILE__, __FUNCTION__, __LINE__,
              "OpenVPNConnector: openvpn connected with errors (%s); the connection is ended", description.c_str());
        // Marked as ended on purpose before the child is stopped.
        m_userDisconnect = true;
        // A wait of 0 kills openvpn at once if it hasn't already exited.
        endChild(0);
        updateAndNotifyVPNStatus(CoreEnumTypes::CONN_FAILED);
        return;
    }

    static const struct {
        const char* word;
        CoreEnumTypes::ConnectionStatus status;
    } kStates[] = {
        {"CONNECTING", CoreEnumTypes::CONNECTING},     {"RECONNECTING", CoreEnumTypes::RECONNECTING},
        {"AUTH_FAILED", CoreEnumTypes::AUTH_FAILED},   {"DISCONNECTED", CoreEnumTypes::DISCONNECTED},
        {"DISCONNECTING", CoreEnumTypes::DISCONNECTING}, {"AUTH", CoreEnumTypes::AUTH},
        {"GET_CONFIG", CoreEnumTypes::GET_CONFIG},     {"WAIT", CoreEnumTypes::WAIT},
        {"ASSIGN_IP", CoreEnumTypes::ASSIGN_IP},       {"ADD_ROUTES", CoreEnumTypes::ADD_ROUTES},
    };
    // Words must match exactly, so "AUTH" never matches "AUTH_FAILED"; a word not in the table
    // leaves the status unchanged.
    for (const auto& state : kStates) {
        if (word == state.word) {
            updateAndNotifyVPNStatus(state.status);
            return;
        }
    }
}

void OpenVPNConnector::parseAndSetIp(const char* text)
{
    // The clear event goes out first, even when no address follows.
    ConnectorEvent clear;
    clear.kind = ConnectorEvent::EVENT_CLEAR_IPS;
    notify(&clear);

    if (!text)
        return;
    const char* comma = strchr(text, ',');
    if (!comma)
        return;
    std::string ipv4(text, size_t(comma - text));
    const char* at = comma + 1;
    for (int i = 0; i < 4 && at; ++i) {
        at = strchr(at, ',');
        if (at)
            ++at;
    }
    std::string ipv6;
    if (at) {
        ipv6 = at;
        // A trailing CR is cut off the IPv6 address.
        size_t cr = ipv6.find('\r');
        if (cr != std::string::npos)
            ipv6.resize(cr);
    }
    ConnectorEvent event;
    event.kind = ConnectorEvent::EVENT_LOCAL_IPS;
    // An empty IPv4 field is reported as null; an IPv6 field that is present but empty points to
    // an empty string.
    event.value1 = ipv4.empty() ? nullptr : &ipv4[0];
    event.value2 = at ? &ipv6[0] : nullptr;
    notify(&event);
}

void OpenVPNConnector::onPassword(const char* text)
{
    if (!text)
        return;
    // A challenge-response failure holds "CRV1:" followed by the challenge.
    if (startsWith(text, "Verification Failed")) {
        if (const char* crv = strstr(text, "CRV1:")) {
            const char* challenge = crv + strlen("CRV1:");
            // Only challenges starting "R" or "E,R" are kept; any other CRV1 text returns without
            // AUTH_FAILED and leaves the stored challenge as it was.
            if (!(challenge[0] == 'R' || startsWith(challenge, "E,R")))
                return;
            const char* end = strstr(challenge, "']");
            Guard guard(&m_crv1Mutex);
            // The kept text runs from after "CRV1:" up to, not including, "']".
            m_crv1Challenge.Set(challenge, end ? int(end - challenge) : 0);
        }
        // A plain verification failure also reports AUTH_FAILED.
        updateAndNotifyVPNStatus(CoreEnumTypes::AUTH_FAILED);
        return;
    }
    if (strstr(text, "'Auth'")) {
        info(__FILE__, __FUNCTION__, __LINE__, "OpenVPN: Authenticating username/password");
        // The manager of the session handled on this thread is preferred over m_manager, which a
        // new connect may already have replaced.
        OpenVPNManager* manager = handlerManager();
        if (!manager)
            manager = m_manager.get();
        CString username;
        CString password;
        {
            // The credentials are copied under the lock, and nothing else is done while it is
            // held.
            Guard guard(m_paramsMutex);
            if (m_params) {
                username = m_params->authUsername();
                password = m_params->authPasswd();
            }
        }
        // sendCredentials refuses a name or password holding a line break; only a queued pair lets
        // the login go on.
        if (manager && manager->sendCredentials(username.m_text, password.m_text) == OpenVPNManager::CredentialsQueued)
            return;
        // Nothing was sent: the login cannot go on.
        m_userDisconnect = true;
        // The login cannot continue, so openvpn is ended at once and the failure reported.
        endChild(0);
        updateAndNotifyVPNStatus(CoreEnumTypes::AUTH_FAILED);
        return;
    }
    if (strstr(text, "'Private Key'"))
        warn(__FILE__, __FUNCTION__, __LINE__, "OpenVPN: Private Key needed, but the method is not implemented");
    else if (strstr(text, "'HTTP Proxy'"))
        warn(__FILE__, __FUNCTION__, __LINE__, "OpenVPN: HTTP Proxy Auth needed, but the method is not implemented");
    else if (strstr(text, "'SOCKS Proxy'"))
        warn(__FILE__, __FUNCTION__, __LINE__, "OpenVPN: SOCKS Proxy Auth needed, but the method is not implemented");
    else if (startsWith(text, "Need '"))
        warn(__FILE__, __FUNCTION__, __LINE__, "OpenVPN: Need Str received, but the method is not implemented");
}

void OpenVPNConnector::onLog(const char* text)
{
    // A null text becomes an empty string; the event points into this copy.
    std::string copy(text ? text : "");

    ConnectorEvent event;
    event.kind = ConnectorEvent::EVENT_LOG;
    event.value1 = &copy[0];
    notify(&event);
    // Logged under this connector's own log id.
    info(__FILE__, __FUNCTION__, __LINE__, logId(), "%s", copy.c_str());

    static const char kDnsKey[] = "dhcp-option DNS ";
    static const char kGatewayKey[] = "route-gateway ";
    std::string dns;
    bool anyDns = false;
    size_t at = 0;
    while ((at = copy.find(kDnsKey, at)) != std::string::npos) {
        size_t start = at + strlen(kDnsKey);
        size_t end = copy.find(',', start);
        if (end == std::string::npos)
            break;
        if (anyDns)
            dns += ' ';
        dns.append(copy, start, end - start);
        anyDns = true;
        at = end;
    }
    std::string gateway;
    bool haveGateway = false;
    // Only the first route-gateway is used, and only when a comma ends it.
    size_t g = copy.find(kGatewayKey);
    if (g != std::string::npos) {
        size_t start = g + strlen(kGatewayKey);
        size_t end = copy.find(',', start);
        if (end != std::string::npos) {
            gateway.assign(copy, start, end - start);
            haveGateway = true;
        }
    }
    // An event is sent only when a server or a gateway was found.
    if (dns.empty() && gateway.empty())
        return;
    ConnectorEvent found;
    found.kind = ConnectorEvent::EVENT_DNS_GATEWAY;
    found.value1 = dns.empty() ? nullptr : &dns[0];
    found.value2 = haveGateway && !gateway.empty() ? &gateway[0] : nullptr;
    notify(&found);
}

void OpenVPNConnector::onManagerStopped()
{
    info(__FILE__, __FUNCTION__, __LINE__, "The core manager has stopped");
    // The status is read once, so the branch taken stays consistent with itself.
    CoreEnumTypes::ConnectionStatus current = status();
    // The child is collected before the final state goes out, so that
    // nothing of the tunnel is left when its end is announced.
    switch (current) {
    // A connection already down is not announced again; only the child is collected.
    case CoreEnumTypes::NOT_CONNECTED:
    case CoreEnumTypes::DISCONNECTED:
    case CoreEnumTypes::DISCONNECTING:
        endChild(kExitWaitMs);
        return;
    case CoreEnumTypes::CONNECTED:
        // An end that was asked for gets the full grace; an unexpected end kills at once and
        // reports ABNORMALLY_DISCONNECTED.
        if (m_userDisconnect) {
            endChild(kExitWaitMs);
            updateAndNotifyVPNStatus(CoreEnumTypes::DISCONNECTED);
        } else {
            endChild(0);
            updateAndNotifyVPNStatus(CoreEnumTypes::ABNORMALLY_DISCONNECTED);
        }
        return;
    // Any other state means the connection was still coming up, so it counts as failed.
    default:
        m_userDisconnect = true;
        endChild(0);
        updateAndNotifyVPNStatus(CoreEnumTypes::CONN_FAILED);
        return;
    }
}
