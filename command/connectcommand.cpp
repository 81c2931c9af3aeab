#include "command/connectcommand.h"

#include <cstring>
#include <exception>
#include <string>

#include "command/connectarbiter.h"
#include "core/connectioninfo.h"
#include "filter/filtermanager.h"
#include "log/log.h"
#include "protocol/vpnconnector.h"
#include "protocol/wireguardconfigfile.h"
#include "protocol/wireguardconnector.h"
#include "task/connectiontask.h"
#include "task/disconnectiontask.h"
#include "task/filterofftask.h"
#include "task/filterontask.h"
#include "task/repairdnssettingstask.h"
#include "task/savednssettingstask.h"
#include "task/setswitchingserverstask.h"
#include "task/waitforsignaltask.h"

Mutex ConnectCommand::m_mutexTasks;

namespace {

bool sameText(const char* a, const char* b)
{
    if (!a || !b)
        return a == b;
    return strcmp(a, b) == 0;
}

// Clears the record's switching-servers flag on every way out of the
// pre-connection tasks.
class SwitchingFlagReset {
public:
    explicit SwitchingFlagReset(ConnectionContext& context) : m_context(context) {}
    ~SwitchingFlagReset()
    {
        GuardedPtr<ConnectionInfo> info = m_context.getConnectionInfo();
        info->setSwitchingServers(false);
    }
    SwitchingFlagReset(const SwitchingFlagReset&) = delete;
    SwitchingFlagReset& operator=(const SwitchingFlagReset&) = delete;

private:
    ConnectionContext& m_context;
};

} // namespace

ConnectCommand::ConnectCommand(ConnectionContext& context, const CommandParameters* params)
    : TaskBasedCommand(context), m_connector(nullptr), m_isReconnect(false), m_postTasksOk(true),
      m_disconnectWaitMs(DEFAULT_DISCONNECT_WAIT_MS), m_disconnectGeneration(context.arbiter().disconnectRequests()),
      m_sequence(context.arbiter().nextSequence()), m_tornDown(false), m_gaveWay(false)
{
    if (params)
        m_params.reset(new CommandParameters(*params));
    // A DISCONNECT made after this request waits for it; the call reads no
    // virtual member, so it is safe while a derived part is made or goes.
    context.arbiter().enlist(this, m_sequence, [this] { return isUnderWay(); });
}

ConnectCommand::~ConnectCommand()
{
    context().arbiter().withdraw(this);
    // Waits until no connector thread is still inside update: only then may
    // the command go. The wait tasks do the same in their destructors.
    if (m_connector)
        m_connector->unsubscribe(this);
}

void ConnectCommand::execute()
{
    start();
}

bool ConnectCommand::isOverriddenByDisconnect() const
{
    return context().arbiter().disconnectRequests() != m_disconnectGeneration;
}

bool ConnectCommand::isUnderWay() const
{
    return status() != FINISHED && (m_running || m_gaveWay || m_tornDown);
}

void ConnectCommand::unlockTaskMutex()
{
    if (m_taskLock.owns_lock())
        m_taskLock.unlock();
}

void ConnectCommand::stopObserving()
{
    for (std::unique_ptr<CommandTask>& task : m_preCommandTasks) {
        WaitForDisconnectedTask* wait = dynamic_cast<WaitForDisconnectedTask*>(task.get());
        if (wait)
            wait->stopObserving();
    }
    if (m_connector)
        m_connector->unsubscribe(this);
}

void ConnectCommand::run()
{
    m_taskLock = std::unique_lock<Mutex>(m_mutexTasks);
    m_postTasksOk = true;
    setStatus(RUNNING);

    int outcome = EXECUTE_FAILURE;
    int prepared = PREPARE_FAIL;
    try {
        if (!context().arbiter().admitPreparation(m_sequence)) {
            // Two requests close together reach this lock in either order:
            // the later request wins, as if this one had come first.
            info(__FILE__, __FUNCTION__, __LINE__,
                 "ConnectCommand: a newer connection request is already under way, this one is dropped");
            prepared = PREPARE_SKIP;
        } else {
            prepared = prepareTasks();
        }
        if (prepared == PREPARE_GO)
            outcome = executeTasks();
    } catch (const std::exception& e) {
        error(__FILE__, __FUNCTION__, __LINE__, "ConnectCommand: exception while connecting: %s", e.what());
        context().filterManager().revertAll();
        prepared = PREPARE_GO;
        outcome = EXECUTE_FAILURE;
    }

    if (prepared == PREPARE_GO && outcome == EXECUTE_SUCCESS)
        return; // lives on in onEvent

    unlockTaskMutex();
    stopObserving();
    if (prepared == PREPARE_SKIP) {
        // nothing to report
    } else if (prepared == PREPARE_GO && outcome == EXECUTE_CANCELLED) {
        // The DISCONNECT gets one final state, now that the filters are
        // back. A tunnel still going down reports its own end; the
        // DISCONNECT command waits for this one and answers only when
        // nobody else did.
        bool owed;
        {
            GuardedPtr<ConnectionInfo> info = context().getConnectionInfo();
            owed = info->isDisconnected() && context().arbiter().claimFinalState();
        }
        if (owed)
            notifyVPNStatus(CoreEnumTypes::DISCONNECTED);
    } else {
        notifyVPNStatus(CoreEnumTypes::CONN_FAILED);
    }
    setStatus(FINISHED);
}

int ConnectCommand::prepareTasks()
{
    // A wait task unsubscribes from its connector when it goes.
    m_preCommandTasks.clear();

    ConnectionContext& core = context();
    FilterManager& filters = core.filterManager();
    VPNConnector* newConnector = m_params ? core.getConnector(m_params->vpnProto()) : nullptr;

    CoreEnumTypes::ConnectionStatus recordStatus;
    CoreEnumTypes::VPNProto currentProtocol;
    bool connectedOrConnecting = false;
    bool disconnecting = false;
    bool sameServer = false;
    {
        GuardedPtr<ConnectionInfo> info = core.getConnectionInfo();
        recordStatus = info->status();
        currentProtocol = info->currentProtocol();
        connectedOrConnecting = info->isConnected() || info->isConnecting();
        if (connectedOrConnecting) {
            const CommandParameters* current = info->params();
            sameServer = current && m_params && sameText(current->serverAddr(), m_params->serverAddr())
                && current->vpnProto() == m_params->vpnProto();
        } else {
            disconnecting = info->isDisconnecting();
        }
    }
    VPNConnector* currentConnector = core.getConnector(currentProtocol);

    if (connectedOrConnecting) {
        if (sameServer) {
            warn(__FILE__, __FUNCTION__, __LINE__,
                 "ConnectCommand: user is trying to connect to the same server he is already connected: %s, skipping...",
                 m_params->serverAddr() ? m_params->serverAddr() : "");
            if (recordStatus == CoreEnumTypes::CONNECTED)
                notifyVPNStatus(CoreEnumTypes::CONNECTED);
            return PREPARE_SKIP;
        }
        m_preCommandTasks.emplace_back(new SetSwitchingServersTask(core, true));
        m_preCommandTasks.emplace_back(new DisconnectionTask(currentConnector));
        m_preCommandTasks.emplace_back(new FilterOffTask(filters, FilterManager::FILTER_ALL));
    }
    if (connectedOrConnecting || disconnecting)
        m_preCommandTasks.emplace_back(new WaitForDisconnectedTask(core, currentConnector, m_disconnectWaitMs));

    bool killSwitch = m_params && m_params->isKillSwitchOn();
    bool ipv6Leak = m_params && m_params->isIpv6LeakOn();
    if (m_params && m_params->vpnProto() == CoreEnumTypes::WIREGUARD)
        m_preCommandTasks.emplace_back(new SaveDNSSettingsTask());
    if (killSwitch)
        m_preCommandTasks.emplace_back(new FilterOnTask(filters, FilterManager::FILTER_WEAK_KILLSWITCH, m_params));

    m_connectionTask.reset(new ConnectionTask(core, m_params.get()));

    info(__FILE__, __FUNCTION__, __LINE__, "ConnectCommand: post command filters ks: %d, ipv6: %d, dns: %d",
         killSwitch ? 1 : 0, ipv6Leak ? 1 : 0, 1);
    m_postCommandTasks.clear();
    if (killSwitch) {
        m_postCommandTasks.emplace_back(new FilterOffTask(filters, FilterManager::FILTER_WEAK_KILLSWITCH));
        m_postCommandTasks.emplace_back(new FilterOnTask(filters, FilterManager::FILTER_FULL_KILLSWITCH, m_params));
    }
    if (ipv6Leak)
        m_postCommandTasks.emplace_back(new FilterOnTask(filters, FilterManager::FILTER_IPV6, m_params));
    m_postCommandTasks.emplace_back(new FilterOnTask(filters, FilterManager::FILTER_DNS, m_params));

    if (!newConnector)
        return PREPARE_FAIL;

    if (m_connector && m_connector != newConnector)
        m_connector->unsubscribe(this);
    m_connector = newConnector;
    // Paused until the pre-connection tasks have succeeded: the final state of
    // a previous connection on the same connector must not reach this command.
    setPaused(true);
    m_connector->subscribe(this);
    return PREPARE_GO;
}

int ConnectCommand::executeTasks()
{
    info(__FILE__, __FUNCTION__, __LINE__, "ConnectCommand: Executing the pre-command-tasks before connection");
    bool ok = true;
    size_t ran = 0;
    {
        SwitchingFlagReset reset(context());
        // Once a DISCONNECT has overtaken this request the rest of the
        // preparation (the weak kill switch above all) is of no use: giving
        // up at once also frees the command slots for the requests behind.
        for (std::unique_ptr<CommandTask>& task : m_preCommandTasks) {
            if (isOverriddenByDisconnect())
                break;
            ++ran;
            if (task && !task->execute()) {
                ok = false;
                break;
            }
        }
    }
    // The old connection is down (or never went): its events are of no more use.
    for (std::unique_ptr<CommandTask>& task : m_preCommandTasks) {
        WaitForDisconnectedTask* wait = dynamic_cast<WaitForDisconnectedTask*>(task.get());
        if (wait)
            wait->stopObserving();
    }

    if (ok && isOverriddenByDisconnect()) {
        info(__FILE__, __FUNCTION__, __LINE__,
             "ConnectCommand: a DISCONNECT was requested meanwhile, the connection is not started");
        // Nothing to take back when no task ran.
        if (ran > 0)
            context().filterManager().revertAll();
        return EXECUTE_CANCELLED;
    }

    if (ok) {
        setPaused(false);
        if (m_isReconnect)
            notifyVPNStatus(CoreEnumTypes::RECONNECTING);
        notifyVPNStatus(CoreEnumTypes::CONNECT_STARTED);
        // Held until the connector has started: a CONNECT right behind this
        // one then finds a connector it can take down.
        bool started = m_connectionTask && m_connectionTask->execute();
        unlockTaskMutex();
        if (started) {
            if (isOverriddenByDisconnect())
                giveWayToDisconnect();
            return EXECUTE_SUCCESS;
        }
    }
    context().filterManager().revertAll();
    return EXECUTE_FAILURE;
}

void ConnectCommand::giveWayToDisconnect()
{
    // Someone else is taking it down already; its end reaches onEvent.
    if (!m_connector || m_connector->isDisconnecting() || m_gaveWay.exchange(true))
        return;
    info(__FILE__, __FUNCTION__, __LINE__,
         "ConnectCommand: a DISCONNECT was requested meanwhile, taking the connection down");
    DisconnectionTask task(m_connector);
    task.execute();
    // A connector that was down already reports nothing: end here.
    if (m_connector->isDisconnected() && !m_tornDown) {
        ConnectorEvent down;
        down.kind = ConnectorEvent::EVENT_STATUS;
        down.status = CoreEnumTypes::DISCONNECTED;
        teardown(down);
    }
}

void ConnectCommand::onEvent(Subject*, const ConnectorEvent& event)
{
    // Handed on as a copy: the record stays the connector's.
    ConnectorEvent forwarded = event;
    if (event.kind != ConnectorEvent::EVENT_STATUS) {
        notify(&forwarded);
        return;
    }

    if (CoreEnumTypes::isDisconnected(event.status)) {
        teardown(event);
        return;
    }

    if (event.status == CoreEnumTypes::CONNECTED) {
        info(__FILE__, kUpdate, __LINE__, "ConnectCommand: Executing the post-command-tasks after connection");
        ConnectorEvent adding;
        adding.kind = ConnectorEvent::EVENT_STATUS;
        adding.value1 = event.value1;
        adding.value2 = event.value2;
        adding.status = CoreEnumTypes::ADDING_PROTECTION;
        notify(&adding);

        bool ok = TaskBasedCommand::execute(m_postCommandTasks);
        m_postTasksOk = ok;
        if (ok && isOverriddenByDisconnect()) {
            // A DISCONNECT came while the protection went on: the client has
            // been told DISCONNECTING, so this attempt never reports CONNECTED.
            // Its end arrives through onEvent.
            info(__FILE__, kUpdate, __LINE__,
                 "ConnectCommand: a DISCONNECT was requested meanwhile, CONNECTED is not reported");
            giveWayToDisconnect();
            return;
        }
        if (ok) {
            notify(&forwarded);
            return;
        }
        // Its disconnected state comes back through onEvent and is reported
        // as CONN_FAILED.
        VPNConnector* connector = m_params ? context().getConnector(m_params->vpnProto()) : nullptr;
        DisconnectionTask task(connector);
        task.execute();
        return;
    }

    notify(&forwarded);
}

void ConnectCommand::teardown(const ConnectorEvent& event)
{
    if (m_tornDown.exchange(true))
        return;
    // From inside this command's own update: does not wait. The destructor's
    // unsubscribe waits for this delivery to end.
    if (m_connector)
        m_connector->unsubscribe(this);

    CString server(m_params ? m_params->serverAddr() : nullptr);
    CString protocol(m_params ? CoreEnumTypes::vpnProtocolToStr(m_params->vpnProto()) : nullptr);
    ConnectorEvent removing;
    removing.kind = ConnectorEvent::EVENT_STATUS;
    removing.value1 = server.m_text;
    removing.value2 = protocol.m_text;
    removing.status = CoreEnumTypes::REMOVING_PROTECTION;
    notify(&removing);

    context().filterManager().revertAll();
    if (m_params && m_params->vpnProto() == CoreEnumTypes::WIREGUARD)
        repairWireguardDNS();

    // The connector's record goes on to its other observers unchanged.
    ConnectorEvent end = event;
    if (!m_postTasksOk) {
        error(__FILE__, kUpdate, __LINE__, "ConnectCommand: The connection failed due to error applying the filters");
        end.status = CoreEnumTypes::CONN_FAILED;
    }
    notify(&end);
    setStatus(FINISHED);
}

void ConnectCommand::repairWireguardDNS()
{
    if (m_params->isPrimaryDNSOn()) {
        RepairDNSSettingsTask task(m_params->getPrimaryDNS(), m_params->getSecondaryDNS());
        task.execute();
        return;
    }
    // The DNS servers the tunnel was given, as its configuration file holds them.
    CString path = m_params->getWireguardConfigFilePath();
    WireguardConfigFile file(path.m_text ? path.m_text : "");
    CString dns;
    if (file.loadConfigFile())
        dns = CString(file.adapter().dns());
    RepairDNSSettingsTask task(dns.IsEmpty() ? WireguardConnector::kDefaultDNS : dns.m_text, nullptr);
    task.execute();
}

void ConnectCommand::sendStatusNotification(CoreEnumTypes::ConnectionStatus status)
{
    CString server(m_params ? m_params->serverAddr() : nullptr);
    CString protocol(m_params ? CoreEnumTypes::vpnProtocolToStr(m_params->vpnProto()) : nullptr);
    ConnectorEvent event;
    event.kind = ConnectorEvent::EVENT_STATUS;
    event.value1 = server.m_text;
    event.value2 = protocol.m_text;
    event.status = status;
    notify(&event);
}
