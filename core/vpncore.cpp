#include "core/vpncore.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <sstream>
#include <typeinfo>
#include <unistd.h>

#include <curl/curl.h>

#include "api/authapi.h"
#include "command/checkfirewallstatecommand.h"
#include "command/cleanwgconfigfoldercommand.h"
#include "command/command.h"
#include "command/connectarbiter.h"
#include "command/connectcommand.h"
#include "command/disconnectcommand.h"
#include "command/getfirewallstatecommand.h"
#include "command/getipv6statecommand.h"
#include "command/getvpnstatecommand.h"
#include "command/reconnectcommand.h"
#include "connect/connection.h"
#include "core/commandparameters.h"
#include "core/connectioninfo.h"
#include "core/reports.h"
#include "filter/filtermanager.h"
#include "log/log.h"
#include "protocol/connectorfactory.h"
#include "protocol/vpnconnector.h"
#include "util/dnsmanager.h"
#include "util/util.h"

namespace {

enum CommandNumber {
    CMD_CONNECT = 0,
    CMD_DISCONNECT = 1,
    CMD_RECONNECT = 2,
    CMD_CHECK_FIREWALL = 3,
    CMD_GET_FIREWALL_STATE = 4,
    CMD_GET_IPV6_STATE = 5,
    CMD_GET_VPN_STATE = 6,
    CMD_CLEAN_WG_CONFIG = 7,
    CMD_HEALTH_STATE = 8
};

// Keys whose values never reach a log line.
const char* const kCredentialKeys[] = {"auth_passwd", "auth_uname"};

void sleepMs(int ms)
{
    if (ms > 0)
        usleep(useconds_t(ms) * 1000);
}

void putString(qjson::value& object, const char* key, const char* text)
{
    auto member = std::make_shared<qjson::value>();
    member->set_string(text ? text : "");
    object.map()[key] = member;
}

// What terminate cannot free while command threads still run: kept reachable
// until process exit.
struct LeftBehind {
    std::vector<Command*> commands;
    std::vector<std::unique_ptr<VPNConnector>> connectors;
    std::unique_ptr<ConnectionInfo> record;
    std::unique_ptr<ConnectArbiter> arbiter;
    std::unique_ptr<ConnectionContext> context;
};

Mutex& leftBehindMutex()
{
    static Mutex* mutex = new Mutex();
    return *mutex;
}

std::vector<LeftBehind*>& leftBehind()
{
    static std::vector<LeftBehind*>* kept = new std::vector<LeftBehind*>();
    return *kept;
}

} // namespace

// ---------------------------------------------------------------- pending parameters

VPNCore::PendingParams::PendingParams() : owner(nullptr) {}
VPNCore::PendingParams::PendingParams(const Subject* o, std::unique_ptr<CommandParameters> p)
    : owner(o), params(std::move(p))
{
}
VPNCore::PendingParams::PendingParams(PendingParams&&) noexcept = default;
VPNCore::PendingParams& VPNCore::PendingParams::operator=(PendingParams&&) noexcept = default;
VPNCore::PendingParams::~PendingParams() = default;

// ---------------------------------------------------------------- command observer

VPNCore::CommandObserver::CommandObserver() : m_owner(nullptr) {}

VPNCore::CommandObserver::~CommandObserver() {}

void VPNCore::CommandObserver::update(Subject* command, void* data)
{
    if (!command || !m_owner)
        return;
    Command* cmd = dynamic_cast<Command*>(command);
    if (!cmd)
        return;
    const std::type_info& type = typeid(*cmd);
    if (type == typeid(GetVPNStateCommand))
        m_owner->processGetVPNStateResponse(data);
    else if (type == typeid(CleanWGConfigFolderCommand))
        m_owner->processCleanWGFolderResponse(data);
    else if (type == typeid(GetFirewallStateCommand) || type == typeid(CheckFirewallStateCommand))
        m_owner->processGetFirewallStateResponse(data);
    else if (type == typeid(GetIPv6StateCommand))
        m_owner->processGetIPv6StateResponse(data);
    else if (type == typeid(ConnectCommand) || type == typeid(ReconnectCommand) || type == typeid(DisconnectCommand))
        m_owner->processVPNCommandResponse(data, command);
}

// ---------------------------------------------------------------- command context

VPNCore::CommandContext::CommandContext(VPNCore& owner, ConnectArbiter& arbiter) : m_owner(owner), m_arbiter(arbiter)
{
}

GuardedPtr<ConnectionInfo> VPNCore::CommandContext::getConnectionInfo()
{
    return m_owner.getConnectionInfo();
}

VPNConnector* VPNCore::CommandContext::getConnector(CoreEnumTypes::VPNProto proto)
{
    return m_owner.getConnector(proto);
}

FilterManager& VPNCore::CommandContext::filterManager()
{
    return *FilterManager::instance();
}

ConnectArbiter& VPNCore::CommandContext::arbiter()
{
    return m_arbiter;
}

// ---------------------------------------------------------------- construction

VPNCore* VPNCore::instance()
{
    static VPNCore core;
    return &core;
}

VPNCore::VPNCore(bool startThread)
    : m_dnsCheckInterval(DEFAULT_DNS_CHECK_INTERVAL_US), m_deferRetryMs(DEFAULT_DEFER_RETRY_MS),
      m_maxDeferrals(DEFAULT_MAX_DEFERRALS), m_terminateWaitMs(DEFAULT_TERMINATE_WAIT_MS),
      m_arbiter(new ConnectArbiter()), m_commandContext(new CommandContext(*this, *m_arbiter)), m_lastDNSCheck(0),
      m_deferrals(0), m_curlInitialized(false), m_terminated(false)
{
    m_commandObserver.m_owner = this;
    m_connectionInfo.reset(new ConnectionInfo());

    Thread::init();
    Connection::init();
    AuthAPI::instance();
    curl_global_init(CURL_GLOBAL_ALL);
    m_curlInitialized = true;

    m_connectors[CoreEnumTypes::NONE] = nullptr;
    // Protocols without a connector yet keep an empty entry.
    for (CoreEnumTypes::VPNProto proto : {CoreEnumTypes::OPENVPN_TCP, CoreEnumTypes::OPENVPN_UDP, CoreEnumTypes::IKEV2,
                                          CoreEnumTypes::WIREGUARD})
        m_connectors[proto] = ConnectorFactory::create(proto);

    m_lastDNSCheck = 0;
    if (startThread)
        start();
}

VPNCore::~VPNCore()
{
    terminate();
}

// ---------------------------------------------------------------- queue and accessors

void VPNCore::invokeCommand(const char* text)
{
    queue(QueuedCommand{text ? text : "", std::nullopt});
}

void VPNCore::invokeCommand(const char* text, const ClientIdentity& sender)
{
    queue(QueuedCommand{text ? text : "", sender});
}

void VPNCore::queue(QueuedCommand command)
{
    size_t waiting;
    {
        Guard guard(m_commandQueueMutex);
        waiting = m_commandQueue.size();
        if (waiting < MAX_QUEUED_COMMANDS) {
            m_commandQueue.push_back(std::move(command));
        }
    }
    if (waiting < MAX_QUEUED_COMMANDS) {
        wakeLoop();
        return;
    }
    if (m_droppedLines.allow())
        warn(__FILE__, __FUNCTION__, __LINE__, "VPNCore: the command queue is full (%d commands waiting), dropping: %s",
             int(waiting), maskCredentials(command.text.c_str()).c_str());
}

GuardedPtr<ConnectionInfo> VPNCore::getConnectionInfo()
{
    return GuardedPtr<ConnectionInfo>(m_connectionInfo.get(), &m_connectionInfoMutex);
}

GuardedPtr<std::vector<VPNCore::QueuedCommand>> VPNCore::getCommandQueue()
{
    return GuardedPtr<std::vector<QueuedCommand>>(&m_commandQueue, &m_commandQueueMutex);
}

GuardedPtr<std::vector<Command*>> VPNCore::getActiveCommands()
{
    return GuardedPtr<std::vector<Command*>>(&m_activeCommands, &m_activeCommandsMutex);
}

GuardedPtr<std::vector<Command*>> VPNCore::getFinishedCommands()
{
    return GuardedPtr<std::vector<Command*>>(&m_finishedCommands, &m_finishedCommandsMutex);
}

VPNConnector* VPNCore::getConnector(CoreEnumTypes::VPNProto proto)
{
    auto it = m_connectors.find(proto);
    return it == m_connectors.end() ? nullptr : it->second.get();
}

bool VPNCore::hasConnectorEntry(CoreEnumTypes::VPNProto proto) const
{
    return m_connectors.count(proto) == 1;
}

std::unique_ptr<VPNConnector> VPNCore::replaceConnector(CoreEnumTypes::VPNProto proto,
                                                        std::unique_ptr<VPNConnector> connector)
{
    std::unique_ptr<VPNConnector> previous = std::move(m_connectors[proto]);
    m_connectors[proto] = std::move(connector);
    return previous;
}

ConnectionContext& VPNCore::commandContext()
{
    return *m_commandContext;
}

Observer& VPNCore::commandObserver()
{
    return m_commandObserver;
}

void VPNCore::holdPendingParams(const Subject* owner, std::unique_ptr<CommandParameters> params)
{
    Guard guard(m_connectionInfoMutex);
    m_pendingParams.emplace_back(owner, std::move(params));
}

size_t VPNCore::pendingParamsCount()
{
    Guard guard(m_connectionInfoMutex);
    return m_pendingParams.size();
}

void VPNCore::clearPendingParams()
{
    // Freed once the lock is let go.
    std::vector<PendingParams> dropped;
    Guard guard(m_connectionInfoMutex);
    dropped.swap(m_pendingParams);
}

void VPNCore::setDeferRetryMs(int ms)
{
    m_deferRetryMs = ms;
}

void VPNCore::setMaxDeferrals(int count)
{
    m_maxDeferrals = count;
}

void VPNCore::setTerminateWaitMs(int ms)
{
    m_terminateWaitMs = ms;
}

std::uint64_t VPNCore::lastDNSCheck() const
{
    return m_lastDNSCheck;
}

void VPNCore::setLastDNSCheck(std::uint64_t when)
{
    m_lastDNSCheck = when;
}

int VPNCore::countActiveCommands(const std::vector<std::type_index>& types)
{
    int count = 0;
    Guard guard(m_activeCommandsMutex);
    for (Command* command : m_activeCommands) {
        std::type_index type(typeid(*command));
        for (const std::type_index& wanted : types) {
            if (type == wanted && command->status() != Command::FINISHED)
                ++count;
        }
    }
    return count;
}

// ---------------------------------------------------------------- idle work

void VPNCore::cleanFinishedCommands()
{
    std::vector<Command*> doomed;
    {
        Guard guard(m_finishedCommandsMutex);
        doomed.swap(m_finishedCommands);
    }
    // No list lock is held here: unsubscribe waits for deliveries in progress,
    // and those take the record lock.
    for (Command* command : doomed) {
        command->unsubscribe(&m_commandObserver);
        dropPendingOf(command);
        delete command;
    }

    std::vector<Command*> done;
    {
        Guard guard(m_activeCommandsMutex);
        auto keep = std::stable_partition(m_activeCommands.begin(), m_activeCommands.end(), [](Command* command) {
            return !(command->status() == Command::FINISHED && !command->m_running);
        });
        done.assign(keep, m_activeCommands.end());
        m_activeCommands.erase(keep, m_activeCommands.end());
    }
    if (!done.empty()) {
        Guard guard(m_finishedCommandsMutex);
        m_finishedCommands.insert(m_finishedCommands.end(), done.begin(), done.end());
    }
}

void VPNCore::checkAndFixDNSSettings()
{
    std::uint64_t now = std::uint64_t(Util::GetCurrentTicks());
    if (m_lastDNSCheck != 0 && now - m_lastDNSCheck < std::uint64_t(m_dnsCheckInterval.load()))
        return;
    m_lastDNSCheck = now;

    {
        Guard guard(m_connectionInfoMutex);
        if (!m_connectionInfo->isDisconnected())
            return;
    }
    DNSManager* dns = DNSManager::instance();
    if (dns->isDNSResolverWorking())
        return;
    if (countActiveCommands({typeid(ConnectCommand), typeid(ReconnectCommand)}) > 0)
        return;

    info(__FILE__, __FUNCTION__, __LINE__, "DNSManager: Detected DNS resolver issue, fixing...");
    dns->safeFixSystemDNSSettings(DNSManager::SettingsMapPtr());
    if (dns->isDNSResolverWorking())
        info(__FILE__, __FUNCTION__, __LINE__, "DNSManager: The DNS issue was fixed");
    else
        error(__FILE__, __FUNCTION__, __LINE__, "DNSManager: Could not fix the DNS issue");
}

// ---------------------------------------------------------------- parsing

int VPNCore::parseCommandFromJSON(const char* text)
{
    if (!text)
        return -1;
    unsigned int length = 0;
    const char* value = WebUtil::JsonFindField(text, "cmd", &length);
    if (!value || length > 31)
        return -1;
    char buffer[32];
    memcpy(buffer, value, length);
    buffer[length] = 0;

    const char* p = buffer;
    if (!(*p == '+' || *p == '-' || (*p >= '0' && *p <= '9')))
        return -1;
    // atoi's rule (sign, then the digits up to the first other character),
    // saturating so that 31 digits cannot overflow.
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    long number = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (number < 1000)
            number = number * 10 + (*p - '0');
    }
    if (negative)
        number = -number;
    return (number >= CMD_CONNECT && number <= CMD_HEALTH_STATE) ? int(number) : -1;
}

std::string VPNCore::maskCredentials(const char* text)
{
    return WebUtil::JsonMaskValues(text, kCredentialKeys, sizeof(kCredentialKeys) / sizeof(kCredentialKeys[0]));
}

// ---------------------------------------------------------------- the loop

void VPNCore::run()
{
    while (!m_stopped) {
        QueuedCommand command;
        bool found = false;
        {
            Guard guard(m_commandQueueMutex);
            if (!m_commandQueue.empty()) {
                command = std::move(m_commandQueue.front());
                m_commandQueue.erase(m_commandQueue.begin());
                found = true;
            }
        }
        if (!found) {
            waitForCommand(100);
            m_droppedLines.flush();
            cleanFinishedCommands();
            checkAndFixDNSSettings();
            continue;
        }

        int cmd = parseCommandFromJSON(command.text.c_str());
        if (cmd < 0) {
            error(__FILE__, __FUNCTION__, __LINE__, "VPNCore: An invalid command has been received from GUI: %s",
                  maskCredentials(command.text.c_str()).c_str());
            notifyError(CoreEnumTypes::ERR_INVALID_COMMAND, nullptr);
        } else if (cmd == CMD_CONNECT) {
            if (processConnect(command))
                continue;
        } else {
            dispatch(command, cmd);
        }
        sleepMs(10);
    }
}

void VPNCore::wakeLoop()
{
    std::lock_guard<std::mutex> lock(m_wakeMutex);
    m_wakeCondition.notify_one();
}

void VPNCore::waitForCommand(int ms)
{
    std::unique_lock<std::mutex> lock(m_wakeMutex);
    m_wakeCondition.wait_for(lock, std::chrono::milliseconds(ms), [this] {
        if (m_stopped)
            return true;
        Guard guard(m_commandQueueMutex);
        return !m_commandQueue.empty();
    });
}

void VPNCore::dispatch(const QueuedCommand& command, int cmd)
{
    switch (cmd) {
    case CMD_DISCONNECT:
        info(__FILE__, __FUNCTION__, __LINE__, "VPNCore: proccessing DISCONNECT command received from GUI");
        startCommand(new DisconnectCommand(commandContext()), nullptr);
        break;
    case CMD_RECONNECT:
        processReconnect(command);
        break;
    case CMD_CHECK_FIREWALL:
        info(__FILE__, __FUNCTION__, __LINE__, "VPNCore: proccessing CHECK_FIREWALL command received from GUI");
        startCommand(new CheckFirewallStateCommand(commandContext()), nullptr);
        break;
    case CMD_GET_FIREWALL_STATE:
        info(__FILE__, __FUNCTION__, __LINE__, "VPNCore: proccessing GET_FIREWALL_STATE command received from GUI");
        startCommand(new GetFirewallStateCommand(commandContext()), nullptr);
        break;
    case CMD_GET_IPV6_STATE:
        info(__FILE__, __FUNCTION__, __LINE__, "VPNCore: proccessing GET_IPV6_STATE command received from GUI");
        startCommand(new GetIPv6StateCommand(commandContext()), nullptr);
        break;
    case CMD_GET_VPN_STATE:
        info(__FILE__, __FUNCTION__, __LINE__, "VPNCore: proccessing GET_VPN_STATE command received from GUI");
        startCommand(new GetVPNStateCommand(commandContext()), nullptr);
        break;
    case CMD_CLEAN_WG_CONFIG:
        info(__FILE__, __FUNCTION__, __LINE__, "VPNCore: proccessing CLEAN_WG_CONFIG command received from GUI");
        startCommand(new CleanWGConfigFolderCommand(commandContext()), nullptr);
        break;
    case CMD_HEALTH_STATE:
        info(__FILE__, __FUNCTION__, __LINE__, "VPNCore: proccessing HEALTH_STATE command received from GUI");
        processHealthStatus();
        break;
    default:
        break;
    }
}

bool VPNCore::processConnect(const QueuedCommand& queued)
{
    bool disconnecting;
    {
        Guard guard(m_connectionInfoMutex);
        disconnecting = m_connectionInfo->isDisconnecting();
    }
    int disconnects = countActiveCommands({typeid(DisconnectCommand)});
    if (disconnecting || disconnects > 0) {
        if (m_deferrals < m_maxDeferrals.load()) {
            ++m_deferrals;
            warn(__FILE__, __FUNCTION__, __LINE__,
                 "VPNCore: the CONNECT command was called, but there is a disconnection command in course, enqueing the command");
            {
                Guard guard(m_commandQueueMutex);
                m_commandQueue.insert(m_commandQueue.begin(), queued);
            }
            // A client's liveness check must not wait for the disconnection.
            answerQueuedHealthChecks();
            for (int waited = 0; waited < m_deferRetryMs.load() && !m_stopped; waited += 10)
                sleepMs(10);
            return true;
        }
        // A disconnection that never ends must not hold every later command.
        warn(__FILE__, __FUNCTION__, __LINE__,
             "VPNCore: the CONNECT command waited %d times for a disconnection that did not end, dropping it",
             m_deferrals);
        m_deferrals = 0;
        notifyError(CoreEnumTypes::ERR_COMMAND_EXCEED, nullptr);
        return false;
    }
    m_deferrals = 0;

    info(__FILE__, __FUNCTION__, __LINE__, "VPNCore: proccessing CONNECT command received from GUI");

    int running = countActiveCommands({typeid(DisconnectCommand), typeid(ConnectCommand), typeid(ReconnectCommand)});
    if (running >= 2) {
        warn(__FILE__, __FUNCTION__, __LINE__, "VPNCore: The number of connection commands (%d) was exceeded", running);
        notifyError(CoreEnumTypes::ERR_COMMAND_EXCEED, nullptr);
        return false;
    }

    std::unique_ptr<CommandParameters> params = CommandParameters::parseFromJSON(queued.text.c_str(), true, false);
    if (!params) {
        // Parameters queued for other commands stay theirs.
        error(__FILE__, __FUNCTION__, __LINE__, "VPNCore: Invalid CONNECT Command Syntax");
        notifyError(CoreEnumTypes::ERR_CMD_INVALID_SYNTAX, nullptr);
        return false;
    }
    params->setRequester(queued.sender ? &*queued.sender : nullptr);
    Command* command = new ConnectCommand(commandContext(), params.get());
    startCommand(command, std::move(params));
    return false;
}

void VPNCore::processReconnect(const QueuedCommand& queued)
{
    info(__FILE__, __FUNCTION__, __LINE__, "VPNCore: proccessing RECONNECT command received from GUI");
    std::unique_ptr<CommandParameters> params = CommandParameters::parseFromJSON(queued.text.c_str(), true, true);
    {
        Guard guard(m_connectionInfoMutex);
        CommandParameters::mergeInto(m_connectionInfo->params(), params);
    }
    // The profile is read again, with the rights of whoever asked this time.
    if (params)
        params->setRequester(queued.sender ? &*queued.sender : nullptr);
    Command* command = new ReconnectCommand(commandContext(), params);
    startCommand(command, std::move(params));
}

void VPNCore::startCommand(Command* command, std::unique_ptr<CommandParameters> pending)
{
    // Tied to this command, so only its own CONNECT_STARTED moves them.
    if (pending)
        holdPendingParams(static_cast<Subject*>(command), std::move(pending));
    {
        Guard guard(m_activeCommandsMutex);
        m_activeCommands.push_back(command);
    }
    command->subscribe(&m_commandObserver);
    command->execute();
    // A thread that never started leaves the command NOT_STARTED for ever,
    // where it would count as active: let the idle pass collect it.
    if (command->status() == Command::NOT_STARTED && !command->m_running) {
        error(__FILE__, __FUNCTION__, __LINE__, "VPNCore: the command thread could not be started");
        command->setStatus(Command::FINISHED);
    }
}

void VPNCore::answerQueuedHealthChecks()
{
    int count = 0;
    {
        Guard guard(m_commandQueueMutex);
        auto health =
            std::stable_partition(m_commandQueue.begin(), m_commandQueue.end(), [](const QueuedCommand& queued) {
                return parseCommandFromJSON(queued.text.c_str()) != CMD_HEALTH_STATE;
            });
        count = int(m_commandQueue.end() - health);
        m_commandQueue.erase(health, m_commandQueue.end());
    }
    for (int i = 0; i < count; ++i) {
        info(__FILE__, __FUNCTION__, __LINE__, "VPNCore: proccessing HEALTH_STATE command received from GUI");
        processHealthStatus();
    }
}

void VPNCore::dropPendingOf(const Subject* owner)
{
    std::vector<PendingParams> dropped;
    {
        Guard guard(m_connectionInfoMutex);
        auto stale = std::stable_partition(m_pendingParams.begin(), m_pendingParams.end(),
                                           [owner](const PendingParams& entry) { return entry.owner != owner; });
        std::move(stale, m_pendingParams.end(), std::back_inserter(dropped));
        m_pendingParams.erase(stale, m_pendingParams.end());
    }
}

// ---------------------------------------------------------------- shutdown

void VPNCore::stop()
{
    Thread::stop();
    wakeLoop();
    if (m_curlInitialized.exchange(false))
        curl_global_cleanup();
}

bool VPNCore::hasCommandThreadsRunning()
{
    Guard active(m_activeCommandsMutex);
    for (Command* command : m_activeCommands) {
        if (command->m_running)
            return true;
    }
    Guard finished(m_finishedCommandsMutex);
    for (Command* command : m_finishedCommands) {
        if (command->m_running)
            return true;
    }
    return false;
}

void VPNCore::terminate()
{
    if (m_terminated.exchange(true))
        return;
    // Nothing comes up any more: attempts under way are cancelled now, so
    // that the commands running them end within the wait below.
    for (auto& entry : m_connectors) {
        if (entry.second)
            entry.second->shutDown();
    }
    if (m_running) {
        stop();
        // Everything below is used by the loop: it must have ended first
        // (unless this is the loop's own thread).
        while (m_running && !pthread_equal(pthread_self(), m_threadHandle))
            sleepMs(10);
    } else if (m_curlInitialized.exchange(false)) {
        curl_global_cleanup();
    }

    for (int waited = 0; waited < m_terminateWaitMs.load() && hasCommandThreadsRunning(); waited += 10)
        sleepMs(10);

    std::vector<Command*> commands;
    {
        Guard guard(m_activeCommandsMutex);
        commands.swap(m_activeCommands);
    }
    {
        Guard guard(m_finishedCommandsMutex);
        commands.insert(commands.end(), m_finishedCommands.begin(), m_finishedCommands.end());
        m_finishedCommands.clear();
    }
    std::vector<Command*> running;
    for (Command* command : commands) {
        command->unsubscribe(&m_commandObserver);
        if (command->m_running) {
            // Its thread still uses it: leave it rather than free it under it.
            running.push_back(command);
            continue;
        }
        delete command;
    }
    int left = int(running.size());
    {
        Guard guard(m_connectionInfoMutex);
        m_pendingParams.clear();
    }
    if (left > 0) {
        // The running commands may still reach the connectors and the record.
        warn(__FILE__, __FUNCTION__, __LINE__, "VPNCore: %d commands still running at termination, left in place", left);
        // A tunnel that is up still goes before the daemon ends (attempts
        // still coming up were cancelled above and end by themselves).
        for (auto& entry : m_connectors) {
            if (entry.second && entry.second->isConnected())
                entry.second->disconnect();
        }
        LeftBehind* kept = new LeftBehind;
        kept->commands = running;
        for (auto& entry : m_connectors)
            kept->connectors.push_back(std::move(entry.second));
        m_connectors.clear();
        kept->record = std::move(m_connectionInfo);
        kept->arbiter = std::move(m_arbiter);
        kept->context = std::move(m_commandContext);
        Guard guard(leftBehindMutex());
        leftBehind().push_back(kept);
    } else {
        m_connectors.clear();
        Guard guard(m_connectionInfoMutex);
        m_connectionInfo.reset();
    }
    info(__FILE__, __FUNCTION__, __LINE__, "VPNCore: VPNCore terminated");
}

// ---------------------------------------------------------------- notifications

void VPNCore::sendMessage(qjson::value& notification, bool log)
{
    std::string text = notification.print();
    if (log)
        info(__FILE__, __FUNCTION__, __LINE__, "VPNCore: sending notification data: %s", text.c_str());
    notify(&text[0]);
}

void VPNCore::notifyError(CoreEnumTypes::NotifycationType type, const char* message)
{
    switch (type) {
    case CoreEnumTypes::ERR_DNS:
    case CoreEnumTypes::INVALID_PARAM:
    case CoreEnumTypes::ERR_INVALID_COMMAND:
    case CoreEnumTypes::ERR_COMMAND_EXCEED:
    case CoreEnumTypes::ERR_CMD_INVALID_SYNTAX:
        break;
    default:
        warn(__FILE__, __FUNCTION__, __LINE__, "VPNCore: Invalid error type: %d", int(type));
        return;
    }
    qjson::value notification;
    notification.set_map();
    putString(notification, "notificationType", CoreEnumTypes::notificationTypeToStr(type));
    if (message)
        putString(notification, "message", message);
    sendMessage(notification, true);
}

void VPNCore::processHealthStatus()
{
    qjson::value notification;
    notification.set_map();
    putString(notification, "notificationType", "HEALTH_STATE");
    putString(notification, "state", "OK");
    sendMessage(notification, true);
}

void VPNCore::processGetVPNStateResponse(void* data)
{
    const VPNStateReport* report = static_cast<const VPNStateReport*>(data);
    if (!report)
        return;
    CoreEnumTypes::ConnectionStatus status = report->status;
    if (CoreEnumTypes::isDisconnected(status))
        status = CoreEnumTypes::DISCONNECTED;
    qjson::value notification;
    notification.set_map();
    putString(notification, "notificationType", CoreEnumTypes::notificationTypeToStr(report->type));
    putString(notification, "state", CoreEnumTypes::connectionStatusToStr(status));
    putString(notification, "serverIP", std::string(report->serverIP, strnlen(report->serverIP, sizeof(report->serverIP))).c_str());
    putString(notification, "protocol", CoreEnumTypes::vpnProtocolToStr(report->protocol));
    sendMessage(notification, true);
}

void VPNCore::processGetFirewallStateResponse(void* data)
{
    const FilterStateReport* report = static_cast<const FilterStateReport*>(data);
    if (!report)
        return;
    qjson::value notification;
    notification.set_map();
    putString(notification, "notificationType", CoreEnumTypes::notificationTypeToStr(report->type));
    putString(notification, "state",
              CoreEnumTypes::firewallStatusToStr(CoreEnumTypes::FirewallStatus(report->state)));
    sendMessage(notification, true);
}

void VPNCore::processGetIPv6StateResponse(void* data)
{
    const FilterStateReport* report = static_cast<const FilterStateReport*>(data);
    if (!report)
        return;
    qjson::value notification;
    notification.set_map();
    putString(notification, "notificationType", CoreEnumTypes::notificationTypeToStr(report->type));
    putString(notification, "state", CoreEnumTypes::ipv6StatusToStr(CoreEnumTypes::IPV6Status(report->state)));
    sendMessage(notification, true);
}

void VPNCore::processCleanWGFolderResponse(void* data)
{
    const CleanWGReport* report = static_cast<const CleanWGReport*>(data);
    if (!report)
        return;
    qjson::value notification;
    notification.set_map();
    putString(notification, "notificationType", CoreEnumTypes::notificationTypeToStr(report->type));
    auto result = std::make_shared<qjson::value>();
    result->set_bool(report->result);
    notification.map()["cleanWGResult"] = result;
    sendMessage(notification, true);
}

void VPNCore::processVPNCommandResponse(void* event)
{
    processVPNCommandResponse(event, nullptr);
}

void VPNCore::processVPNCommandResponse(void* data, const Subject* source)
{
    const ConnectorEvent* event = static_cast<const ConnectorEvent*>(data);
    if (!event)
        return;

    switch (event->kind) {
    case ConnectorEvent::EVENT_LOG:
    case ConnectorEvent::EVENT_LOG_ECHOED: {
        qjson::value notification;
        notification.set_map();
        putString(notification, "notificationType", CoreEnumTypes::notificationTypeToStr(CoreEnumTypes::OVPN_LOG));
        putString(notification, "message", event->value1);
        sendMessage(notification, event->kind == ConnectorEvent::EVENT_LOG_ECHOED);
        break;
    }
    case ConnectorEvent::EVENT_BYTECOUNT: {
        // The event's texts are borrowed: split copies of them.
        std::string first(event->value1 ? event->value1 : "");
        std::string second(event->value2 ? event->value2 : "");
        std::vector<char> in(first.begin(), first.end());
        in.push_back(0);
        std::vector<char> rx(second.begin(), second.end());
        rx.push_back(0);
        const char* out = splitByteCount(in.data(), ' ');
        const char* tx = splitByteCount(rx.data(), ' ');

        qjson::value bytes;
        bytes.set_map();
        putString(bytes, "in", in.data());
        putString(bytes, "out", out ? out : "0");
        putString(bytes, "rx", rx.data());
        putString(bytes, "tx", tx ? tx : "0");
        qjson::value notification;
        notification.set_map();
        notification.map()["bytes"] = std::make_shared<qjson::value>(std::move(bytes));
        putString(notification, "notificationType", CoreEnumTypes::notificationTypeToStr(CoreEnumTypes::BYTECOUNT));
        sendMessage(notification, false);
        break;
    }
    case ConnectorEvent::EVENT_LOCAL_IPS: {
        Guard guard(m_connectionInfoMutex);
        m_connectionInfo->setConnectedSince(int(time(nullptr)));
        m_connectionInfo->setLocalIPV4(event->value1);
        m_connectionInfo->setLocalIPv6(event->value2);
        break;
    }
    case ConnectorEvent::EVENT_DNS_GATEWAY: {
        Guard guard(m_connectionInfoMutex);
        m_connectionInfo->setVpnDNS(event->value1);
        m_connectionInfo->setVpnGateway(event->value2);
        break;
    }
    case ConnectorEvent::EVENT_CLEAR_IPS: {
        Guard guard(m_connectionInfoMutex);
        m_connectionInfo->setLocalIPV4(nullptr);
        m_connectionInfo->setLocalIPv6(nullptr);
        break;
    }
    case ConnectorEvent::EVENT_STATUS:
        processStatusEvent(event->status, source);
        break;
    default:
        break;
    }
}

void VPNCore::processStatusEvent(CoreEnumTypes::ConnectionStatus status, const Subject* source)
{
    qjson::value notification;
    notification.set_map();
    putString(notification, "notificationType", CoreEnumTypes::notificationTypeToStr(CoreEnumTypes::VPN_STATE));
    putString(notification, "state", CoreEnumTypes::connectionStatusToStr(status));

    bool suppressed = false;
    {
        // One critical section: the hand-over of the pending parameters, the
        // texts taken from the record and the stored status belong together.
        Guard guard(m_connectionInfoMutex);
        if (status == CoreEnumTypes::CONNECT_STARTED || status == CoreEnumTypes::CONNECTING) {
            auto entry = m_pendingParams.end();
            if (source) {
                entry = std::find_if(m_pendingParams.begin(), m_pendingParams.end(),
                                     [source](const PendingParams& p) { return p.owner == source; });
            } else if (!m_pendingParams.empty()) {
                entry = m_pendingParams.end() - 1;
            }
            if (entry != m_pendingParams.end()) {
                m_connectionInfo->setCurrentProtocol(entry->params->vpnProto());
                m_connectionInfo->setParams(entry->params);
                m_pendingParams.erase(entry);
            }
        }
        if (const CommandParameters* params = m_connectionInfo->params()) {
            putString(notification, "serverIP", params->serverAddr());
            putString(notification, "protocol", CoreEnumTypes::vpnProtocolToStr(params->vpnProto()));
        }
        if (status == CoreEnumTypes::DISCONNECTED || status == CoreEnumTypes::CONN_FAILED
            || status == CoreEnumTypes::AUTH_FAILED || status == CoreEnumTypes::ABNORMALLY_DISCONNECTED)
            m_connectionInfo->setCurrentProtocol(CoreEnumTypes::NONE);
        if (status == CoreEnumTypes::CONNECT_STARTED) {
            // Not sent, but stored: a CONNECT that follows close behind must
            // see this connection coming up and take it down first, not start
            // a second tunnel beside it.
            m_connectionInfo->setStatus(status);
            return;
        }
        suppressed = CoreEnumTypes::isDisconnected(status) && m_connectionInfo->isSwitchingServers();
        m_connectionInfo->setStatus(status);
        if (CoreEnumTypes::isDisconnected(status) && !suppressed)
            m_arbiter->noteFinalStateSent();
    }
    if (!suppressed)
        sendMessage(notification, true);
}

// ---------------------------------------------------------------- byte counts

char* splitByteCount(char* text, char separator)
{
    if (!text || !separator)
        return nullptr;
    char* at = strchr(text, separator);
    if (!at)
        return nullptr;
    *at = 0;
    return at + 1;
}
