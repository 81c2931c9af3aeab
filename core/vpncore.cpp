/*
 * Runs the daemon's command loop. invokeCommand queues text commands from clients, and run takes
 * them one at a time on the core's thread, parses their cmd number, and either builds a Command
 * through the command table or answers directly. Commands report back through CommandObserver,
 * which routes each report by the table's result kind to the process methods; these send
 * notifications and update the shared ConnectionInfo record. The parameters of a CONNECT or
 * RECONNECT wait in a pending list, tied to their command, until that command reports
 * CONNECT_STARTED or CONNECTING. When idle, the loop frees finished commands and checks DNS;
 * terminate shuts down connectors, stops the loop, waits for command threads and keeps anything
 * still in use reachable instead of freeing it.
 */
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
#include "command/command.h"
#include "command/commandtable.h"
#include "command/connectarbiter.h"
#include "connect/connection.h"
#include "core/commandparameters.h"
#include "core/connectioninfo.h"
#include "core/notificationtexts.h"
#include "core/reports.h"
#include "filter/filtermanager.h"
#include "log/log.h"
#include "protocol/connectorfactory.h"
#include "protocol/vpnconnector.h"
#include "util/dnsmanager.h"
#include "util/util.h"

namespace {

// Keys whose values never reach a log line.
const char* const kCredentialKeys[] = {"auth_passwd", "auth_uname"};

// Zero or negative values sleep not at all; ms is widened to useconds_t before the multiplication
// by 1000.
void sleepMs(int ms)
{
    if (ms > 0)
        usleep(useconds_t(ms) * 1000);
}

// What terminate cannot free while command threads still run: kept reachable
// until process exit.
struct LeftBehind {
    // Each terminate that leaves commands running adds one of these; no code here ever removes
    // them.
    std::vector<Command*> commands;
    std::vector<std::unique_ptr<VPNConnector>> connectors;
    std::unique_ptr<ConnectionInfo> record;
    std::unique_ptr<ConnectionContext> context;
};

Mutex& leftBehindMutex()
{
    // Allocated and never deleted, so the mutex and the list outlive static destruction, including
    // that of the VPNCore instance, whose destructor runs terminate and may use both.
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
// owner is only compared by address and never dereferenced; it names the command whose status
// event takes these parameters.
VPNCore::PendingParams::PendingParams(const Subject* o, std::unique_ptr<CommandParameters> p)
    : owner(o), params(std::move(p))
{
}
// Move-only, because the parameters are owned through a unique pointer; the vector of these can
// still be partitioned and erased.
VPNCore::PendingParams::PendingParams(PendingParams&&) noexcept = default;
VPNCore::PendingParams& VPNCore::PendingParams::operator=(PendingParams&&) noexcept = default;
VPNCore::PendingParams::~PendingParams() = default;

// ---------------------------------------------------------------- command observer

VPNCore::CommandObserver::CommandObserver() : m_owner(nullptr) {}

VPNCore::CommandObserver::~CommandObserver() {}

void VPNCore::CommandObserver::update(Subject* command, void* data)
{
    // Reports from anything that is not a Command, or from a command type the table lacks, are
    // dropped.
    if (!command || !m_owner)
        return;
    Command* cmd = dynamic_cast<Command*>(command);
    if (!cmd)
        return;
    // The command's exact dynamic type selects the table entry, so a subclass without an entry of
    // its own is not routed.
    const CommandTable::Entry* entry = CommandTable::find(std::type_index(typeid(*cmd)));
    if (!entry)
        return;
    switch (entry->result) {
    case CommandResult::VPN_STATE_REPORT:
        m_owner->processGetVPNStateResponse(data);
        break;
    case CommandResult::FIREWALL_STATE_REPORT:
        m_owner->processGetFirewallStateResponse(data);
        break;
    case CommandResult::IPV6_STATE_REPORT:
        m_owner->processGetIPv6StateResponse(data);
        break;
    case CommandResult::CLEAN_WG_REPORT:
        m_owner->processCleanWGFolderResponse(data);
        break;
    case CommandResult::CONNECTOR_EVENT:
        // Only connector events pass the command on as the source, so processStatusEvent can find
        // that command's own pending parameters.
        m_owner->processVPNCommandResponse(data, command);
        break;
    case CommandResult::NONE:
        break;
    }
}

// ---------------------------------------------------------------- command context

VPNCore::CommandContext::CommandContext(VPNCore& owner) : m_owner(owner), m_arbiter(new ConnectArbiter()) {}

VPNCore::CommandContext::~CommandContext() {}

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
    return *m_arbiter;
}

// ---------------------------------------------------------------- construction

VPNCore* VPNCore::instance()
{
    // A function-local static, built on the first call and destroyed at exit, when its destructor
    // runs terminate.
    static VPNCore core;
    return &core;
}

VPNCore::VPNCore(bool startThread)
    : m_dnsCheckInterval(DEFAULT_DNS_CHECK_INTERVAL_US), m_deferRetryMs(DEFAULT_DEFER_RETRY_MS),
      m_maxDeferrals(DEFAULT_MAX_DEFERRALS), m_terminateWaitMs(DEFAULT_TERMINATE_WAIT_MS),
      m_commandContext(new CommandContext(*this)), m_lastDNSCheck(0), m_deferrals(0), m_curlInitialized(false),
      m_terminated(false)
{
    // Set before any command can subscribe; update ignores every report while m_owner is null.
    m_commandObserver.m_owner = this;
    m_connectionInfo.reset(new ConnectionInfo());

    Thread::init();
    Connection::init();
    AuthAPI::instance();
    // Undone in stop or terminate; m_curlInitialized makes sure the cleanup runs only once.
    curl_global_init(CURL_GLOBAL_ALL);
    m_curlInitialized = true;

    // NONE gets an empty entry, so hasConnectorEntry is true for it while getConnector returns
    // null.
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
    // terminate returns at once if it already ran, so an earlier explicit call makes this a no-op.
    terminate();
}

// ---------------------------------------------------------------- queue and accessors

void VPNCore::invokeCommand(const char* text)
{
    // A null text is queued as an empty string rather than refused.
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
        // Once MAX_QUEUED_COMMANDS are waiting, the command is dropped; the size is read under the
        // same lock as the push, so the limit holds with several callers.
        if (waiting < MAX_QUEUED_COMMANDS) {
            m_commandQueue.push_back(std::move(command));
        }
    }
    // The loop is woken outside the queue lock: waitForCommand's predicate takes the queue lock
    // while holding the wake mutex, and taking the two here in the opposite order could deadlock.
    if (waiting < MAX_QUEUED_COMMANDS) {
        wakeLoop();
        return;
    }
    // Warnings about dropped commands are rate-limited through m_droppedLines, which the loop
    // flushes when idle, and credentials are masked before the text is logged.
    if (m_droppedLines.allow())
        warn(__FILE__, __FUNCTION__, __LINE__, "VPNCore: the command queue is full (%d commands waiting), dropping: %s",
             int(waiting), maskCredentials(command.text.c_str()).c_str());
}

// Hands out the record paired with m_connectionInfoMutex, the same lock the core takes for the
// record and for the pending parameters.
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

// A missing entry and an empty one both give null; hasConnectorEntry tells them apart.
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
    // operator[] creates the entry if it is missing; the previous connector, possibly null, goes
    // to the caller, who then owns it.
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
    // Pending parameters share the record's lock because processStatusEvent moves them into the
    // record within one critical section.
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
    // These limits are read with load by the loop and by terminate, so they can be set from
    // another thread.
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
            // A command counts once for each matching entry in types, so a type listed twice
            // counts twice; FINISHED commands not yet moved out are ignored.
            if (type == wanted && command->status() != Command::FINISHED)
                ++count;
        }
    }
    return count;
}

// ---------------------------------------------------------------- idle work

void VPNCore::cleanFinishedCommands()
{
    // Works in two stages: a command moved to the finished list on one idle pass is freed on the
    // next, and only commands that are FINISHED and whose thread has stopped are moved.
    std::vector<Command*> doomed;
    {
        Guard guard(m_finishedCommandsMutex);
        doomed.swap(m_finishedCommands);
    }
    // No list lock is held here: unsubscribe waits for deliveries in progress,
    // and those take the record lock.
    for (Command* command : doomed) {
        command->unsubscribe(&m_commandObserver);
        // Without this, parameters of a command that never reported CONNECT_STARTED or CONNECTING
        // would stay pending for good, where a later command created at the same address could
        // take them.
        dropPendingOf(command);
        delete command;
    }

    std::vector<Command*> done;
    {
        Guard guard(m_activeCommandsMutex);
        // stable_partition keeps the still-active commands in their order; the tail it leaves is
        // moved to the finished list.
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
    // A zero m_lastDNSCheck means no check has happened yet, so the first call always goes ahead;
    // the interval is compared directly with the difference of two GetCurrentTicks values.
    if (m_lastDNSCheck != 0 && now - m_lastDNSCheck < std::uint64_t(m_dnsCheckInterval.load()))
        return;
    // The time is stored before the checks below, so a pass that returns early still waits a full
    // interval before the next one.
    m_lastDNSCheck = now;

    {
        Guard guard(m_connectionInfoMutex);
        // DNS is repaired only when disconnected, only when the resolver is failing, and only
        // while no CONNECT or RECONNECT command is active.
        if (!m_connectionInfo->isDisconnected())
            return;
    }
    DNSManager* dns = DNSManager::instance();
    if (dns->isDNSResolverWorking())
        return;
    const std::vector<std::type_index> connecting = {CommandTable::typeOf(CommandTable::CONNECT),
                                                     CommandTable::typeOf(CommandTable::RECONNECT)};
    if (countActiveCommands(connecting) > 0)
        return;

    info(__FILE__, __FUNCTION__, __LINE__, "DNSManager: Detected DNS resolver issue, fixing...");
    // An empty SettingsMapPtr is passed, and the outcome is judged by probing the resolver again.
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
    // Values longer than 31 characters are refused, so the copy and its terminator fit in buffer.
    if (!value || length > 31)
        return -1;
    char buffer[32];
    memcpy(buffer, value, length);
    buffer[length] = 0;

    const char* p = buffer;
    // A leading sign or digit is required; after that the digits are read up to the first other
    // character, so "12x" gives 12 and "+" gives 0.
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
        // The number stops growing once it reaches 1000 or more, e.g. "12345" gives 1234, while
        // any value below 1000 is read exactly.
        if (number < 1000)
            number = number * 10 + (*p - '0');
    }
    if (negative)
        number = -number;
    // Only numbers the command table knows are returned; any other number, well-formed or not,
    // gives -1.
    return CommandTable::find(int(number)) ? int(number) : -1;
}

std::string VPNCore::maskCredentials(const char* text)
{
    // The key count comes from the array itself, so adding a key to kCredentialKeys needs no other
    // change.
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
            // One command is taken per pass, from the front, so commands run in arrival order,
            // except those that processConnect puts back at the front.
            if (!m_commandQueue.empty()) {
                command = std::move(m_commandQueue.front());
                m_commandQueue.erase(m_commandQueue.begin());
                found = true;
            }
        }
        // Idle work runs only when the queue was empty, after waiting up to 100 ms for a new
        // command or for stop.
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
        } else if (cmd == CommandTable::CONNECT) {
            // true means the CONNECT was put back because a disconnection is under way; the loop
            // retries at once, since processConnect has already waited.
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
    // Notifying under m_wakeMutex keeps a wakeup from being lost between the waiter's predicate
    // check and its sleep.
    std::lock_guard<std::mutex> lock(m_wakeMutex);
    m_wakeCondition.notify_one();
}

void VPNCore::waitForCommand(int ms)
{
    std::unique_lock<std::mutex> lock(m_wakeMutex);
    // The predicate is checked before sleeping and on every wakeup, so a command queued before the
    // wait makes it return at once.
    m_wakeCondition.wait_for(lock, std::chrono::milliseconds(ms), [this] {
        if (m_stopped)
            return true;
        Guard guard(m_commandQueueMutex);
        return !m_commandQueue.empty();
    });
}

void VPNCore::dispatch(const QueuedCommand& command, int cmd)
{
    // A CONNECT is admitted by run (processConnect) before it gets here.
    const CommandTable::Entry* entry = CommandTable::find(cmd);
    if (!entry || cmd == CommandTable::CONNECT)
        return;
    if (cmd == CommandTable::RECONNECT) {
        processReconnect(command);
        return;
    }
    info(__FILE__, __FUNCTION__, __LINE__, "%s", entry->infoText);
    // Any entry without a make function is answered with the health status, and no command object
    // is built.
    if (!entry->make) {
        processHealthStatus();
        return;
    }
    std::unique_ptr<CommandParameters> none;
    // Commands dispatched here get no parameters, so nothing is held pending for them.
    startCommand(entry->make(commandContext(), none).release(), nullptr);
}

bool VPNCore::processConnect(const QueuedCommand& queued)
{
    bool disconnecting;
    {
        Guard guard(m_connectionInfoMutex);
        disconnecting = m_connectionInfo->isDisconnecting();
    }
    int disconnects = countActiveCommands({CommandTable::typeOf(CommandTable::DISCONNECT)});
    // A CONNECT during a disconnection is put back up to m_maxDeferrals times in a row; with a
    // limit of 3, the fourth time it is dropped with ERR_COMMAND_EXCEED and the count resets.
    if (disconnecting || disconnects > 0) {
        if (m_deferrals < m_maxDeferrals.load()) {
            ++m_deferrals;
            warn(__FILE__, __FUNCTION__, __LINE__,
                 "VPNCore: the CONNECT command was called, but there is a disconnection command in course, enqueing the command");
            {
                Guard guard(m_commandQueueMutex);
                // A copy goes back into the queue, because queued refers to the loop's local
                // command.
                m_commandQueue.insert(m_commandQueue.begin(), queued);
            }
            // A client's liveness check must not wait for the disconnection.
            answerQueuedHealthChecks();
            // Waits in 10 ms steps, so that stop cuts the wait short.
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
    // A CONNECT that gets past the disconnection check resets the deferral count.
    m_deferrals = 0;

    const CommandTable::Entry* connect = CommandTable::find(CommandTable::CONNECT);
    info(__FILE__, __FUNCTION__, __LINE__, "%s", connect->infoText);

    int running = countActiveCommands({CommandTable::typeOf(CommandTable::DISCONNECT), connect->type,
                                       CommandTable::typeOf(CommandTable::RECONNECT)});
    // At most two connection commands run at once: with two DISCONNECT, CONNECT or RECONNECT
    // commands already active, such as one CONNECT and one RECONNECT, a new CONNECT is refused.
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
    // A command queued without a sender gets a null requester. params is passed to make as an
    // lvalue and only then moved to startCommand, which holds it pending under the new command's
    // address.
    params->setRequester(queued.sender ? &*queued.sender : nullptr);
    Command* command = connect->make(commandContext(), params).release();
    startCommand(command, std::move(params));
    return false;
}

void VPNCore::processReconnect(const QueuedCommand& queued)
{
    const CommandTable::Entry* reconnect = CommandTable::find(CommandTable::RECONNECT);
    info(__FILE__, __FUNCTION__, __LINE__, "%s", reconnect->infoText);
    std::unique_ptr<CommandParameters> params = CommandParameters::parseFromJSON(queued.text.c_str(), true, true);
    // A profile the request names is read with its sender's rights; one
    // reused from the current parameters with those of whoever named it.
    if (params)
        params->setRequester(queued.sender ? &*queued.sender : nullptr);
    {
        Guard guard(m_connectionInfoMutex);
        // mergeInto receives the record's current parameters and the parsed ones, even when
        // parsing gave null; this is done under the record lock.
        CommandParameters::mergeInto(m_connectionInfo->params(), params);
    }
    Command* command = reconnect->make(commandContext(), params).release();
    startCommand(command, std::move(params));
}

void VPNCore::startCommand(Command* command, std::unique_ptr<CommandParameters> pending)
{
    // Tied to this command, so only its own CONNECT_STARTED moves them.
    if (pending)
        holdPendingParams(static_cast<Subject*>(command), std::move(pending));
    {
        Guard guard(m_activeCommandsMutex);
        // The command is listed and subscribed before execute, so counts include it at once and
        // none of its reports are missed.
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
        // Every queued HEALTH_STATE command is removed, the rest keep their order, and each
        // removed one is answered once; two health checks queued behind a deferred CONNECT get two
        // replies right away.
        auto health =
            std::stable_partition(m_commandQueue.begin(), m_commandQueue.end(), [](const QueuedCommand& queued) {
                return parseCommandFromJSON(queued.text.c_str()) != CommandTable::HEALTH_STATE;
            });
        count = int(m_commandQueue.end() - health);
        m_commandQueue.erase(health, m_commandQueue.end());
    }
    for (int i = 0; i < count; ++i) {
        info(__FILE__, __FUNCTION__, __LINE__, "%s", CommandTable::find(CommandTable::HEALTH_STATE)->infoText);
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
        // Removed entries are moved into dropped, which destroys them at the end of the function,
        // after the lock has been released.
        std::move(stale, m_pendingParams.end(), std::back_inserter(dropped));
        m_pendingParams.erase(stale, m_pendingParams.end());
    }
}

// ---------------------------------------------------------------- shutdown

void VPNCore::stop()
{
    Thread::stop();
    // Wakes a loop sleeping in waitForCommand so that it rechecks the stop flag without waiting
    // out its 100 ms.
    wakeLoop();
    // exchange ensures the curl cleanup runs only once across stop and terminate.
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
    // The active lock is still held while the finished lock is taken; no code here holds the two
    // in the opposite order.
    Guard finished(m_finishedCommandsMutex);
    for (Command* command : m_finishedCommands) {
        if (command->m_running)
            return true;
    }
    return false;
}

void VPNCore::terminate()
{
    // Runs at most once; a second call, including the one from the destructor, returns here.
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

    // Waits up to m_terminateWaitMs in 10 ms steps, and stops early once no command thread is
    // running.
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
        // Each command is unsubscribed before it is either freed or kept.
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
        // All pending parameters are dropped, including those of the commands that are kept.
        m_pendingParams.clear();
    }
    if (left > 0) {
        // The running commands may still reach the connectors and the record.
        warn(__FILE__, __FUNCTION__, __LINE__, "VPNCore: %d commands still running at termination, left in place", left);
        // A tunnel that is up still goes before the daemon ends (attempts
        // still coming up were cancelled above and end by themselves).
        for (auto& entry : m_connectors) {
            // Only connectors that are already connected are disconnected; the kept commands may
            // still reach them, so the connectors are kept as well instead of freed.
            if (entry.second && entry.second->isConnected())
                entry.second->disconnect();
        }
        // The connectors, the record and the command context move into one LeftBehind in the
        // global list, which leaves the core's members empty.
        LeftBehind* kept = new LeftBehind;
        kept->commands = running;
        for (auto& entry : m_connectors)
            kept->connectors.push_back(std::move(entry.second));
        m_connectors.clear();
        kept->record = std::move(m_connectionInfo);
        kept->context = std::move(m_commandContext);
        Guard guard(leftBehindMutex());
        leftBehind().push_back(kept);
    } else {
        m_connectors.clear();
        Guard guard(m_connectionInfoMutex);
        // With no command left running, the connectors and the record are freed here; the command
        // context stays until the core itself is destroyed.
        m_connectionInfo.reset();
    }
    info(__FILE__, __FUNCTION__, __LINE__, "VPNCore: VPNCore terminated");
}

// ---------------------------------------------------------------- notifications

void VPNCore::sendMessage(qjson::value& notification, bool log)
{
    sendMessage(notification.print(), log);
}

void VPNCore::sendMessage(std::string text, bool log)
{
    if (log)
        info(__FILE__, __FUNCTION__, __LINE__, "VPNCore: sending notification data: %s", text.c_str());
    // notify gets a writable pointer into text; for an empty string it points at the terminator.
    notify(&text[0]);
}

void VPNCore::notifyError(CoreEnumTypes::NotifycationType type, const char* message)
{
    // An empty text means the type has no error notification; it is logged and nothing is sent.
    std::string text = NotificationTexts::error(type, message);
    if (text.empty()) {
        warn(__FILE__, __FUNCTION__, __LINE__, "VPNCore: Invalid error type: %d", int(type));
        return;
    }
    sendMessage(std::move(text), true);
}

void VPNCore::processHealthStatus()
{
    sendMessage(NotificationTexts::health(), true);
}

void VPNCore::processGetVPNStateResponse(void* report)
{
    // A null report is ignored; its real type is given by the result kind the observer routed on.
    if (report)
        sendMessage(NotificationTexts::vpnStateReport(*static_cast<const VPNStateReport*>(report)), true);
}

void VPNCore::processGetFirewallStateResponse(void* report)
{
    if (report)
        sendMessage(NotificationTexts::firewallState(*static_cast<const FilterStateReport*>(report)), true);
}

void VPNCore::processGetIPv6StateResponse(void* report)
{
    if (report)
        sendMessage(NotificationTexts::ipv6State(*static_cast<const FilterStateReport*>(report)), true);
}

void VPNCore::processCleanWGFolderResponse(void* report)
{
    if (report)
        sendMessage(NotificationTexts::cleanWGFolder(*static_cast<const CleanWGReport*>(report)), true);
}

void VPNCore::processVPNCommandResponse(void* event)
{
    // Without a source, a CONNECT_STARTED or CONNECTING status takes the most recently held
    // pending parameters.
    processVPNCommandResponse(event, nullptr);
}

void VPNCore::processVPNCommandResponse(void* data, const Subject* source)
{
    const ConnectorEvent* event = static_cast<const ConnectorEvent*>(data);
    if (!event)
        return;

    switch (event->kind) {
    case ConnectorEvent::EVENT_LOG:
    case ConnectorEvent::EVENT_LOG_ECHOED:
        // Only EVENT_LOG_ECHOED lines are also written to the daemon's log; byte counts never are.
        sendMessage(NotificationTexts::log(event->value1), event->kind == ConnectorEvent::EVENT_LOG_ECHOED);
        break;
    case ConnectorEvent::EVENT_BYTECOUNT:
        sendMessage(NotificationTexts::byteCount(event->value1, event->value2), false);
        break;
    case ConnectorEvent::EVENT_LOCAL_IPS: {
        Guard guard(m_connectionInfoMutex);
        // The connected-since time is set in wall-clock seconds when the local addresses arrive.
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
    std::string text;
    bool suppressed = false;
    {
        // One critical section: the hand-over of the pending parameters, the
        // texts taken from the record and the stored status belong together.
        Guard guard(m_connectionInfoMutex);
        if (status == CoreEnumTypes::CONNECT_STARTED || status == CoreEnumTypes::CONNECTING) {
            auto entry = m_pendingParams.end();
            // With a source, only that command's parameters are taken; without one, the last held
            // entry is. If none is found, the record keeps the parameters it had.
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
        // The text is built under the lock from the parameters just installed, so it names the
        // connection now starting.
        text = NotificationTexts::vpnState(status, m_connectionInfo->params());
        // Each failed or disconnected status clears the current protocol, after the text has been
        // built.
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
        // A disconnected status while servers are being switched is stored but not sent, and the
        // arbiter is not told that a final state was sent.
        suppressed = CoreEnumTypes::isDisconnected(status) && m_connectionInfo->isSwitchingServers();
        m_connectionInfo->setStatus(status);
        if (CoreEnumTypes::isDisconnected(status) && !suppressed)
            m_commandContext->arbiter().noteFinalStateSent();
    }
    // Sent after the record lock has been released.
    if (!suppressed)
        sendMessage(std::move(text), true);
}
