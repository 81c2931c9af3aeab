#include "command/disconnectcommand.h"

#include <unistd.h>

#include "command/connectarbiter.h"
#include "core/connectioninfo.h"
#include "log/log.h"
#include "protocol/vpnconnector.h"
#include "task/disconnectiontask.h"

DisconnectCommand::DisconnectCommand(ConnectionContext& context)
    : TaskBasedCommand(context), m_connector(nullptr), m_connectsBefore(context.arbiter().lastSequence()),
      m_waitingForConnects(false)
{
    // Made in request order on the dispatcher's thread: a CONNECT made before
    // this one gives way to it.
    context.arbiter().noteDisconnectRequest();
}

DisconnectCommand::~DisconnectCommand()
{
    // Waits until no connector thread is still inside update.
    if (m_connector)
        m_connector->unsubscribe(this);
}

void DisconnectCommand::execute()
{
    start();
}

bool DisconnectCommand::prepareTasks(VPNConnector* connector)
{
    m_connectionTask.reset(new DisconnectionTask(connector));
    if (m_connector)
        m_connector->unsubscribe(this);
    m_connector = connector;
    if (m_connector)
        m_connector->subscribe(this);
    return true;
}

bool DisconnectCommand::executeTasks()
{
    notifyVPNStatus(CoreEnumTypes::DISCONNECTING);
    if (m_connectionTask)
        m_connectionTask->execute();
    return true;
}

void DisconnectCommand::run()
{
    setStatus(RUNNING);

    ConnectionContext& core = context();
    CoreEnumTypes::VPNProto protocol;
    bool live;
    bool disconnecting;
    {
        GuardedPtr<ConnectionInfo> info = core.getConnectionInfo();
        protocol = info->currentProtocol();
        live = info->isConnected() || info->isConnecting();
        disconnecting = info->isDisconnecting();
    }
    VPNConnector* connector = core.getConnector(protocol);

    if (connector && disconnecting) {
        info(__FILE__, __FUNCTION__, __LINE__, "DisconnectCommand: a DISCONNECT command is already executing, skipping...");
        setStatus(FINISHED);
        return;
    }

    if (!connector || !live) {
        error(__FILE__, __FUNCTION__, __LINE__, "DisconnectCommand: invalid connector (Protocol: %s)",
              CoreEnumTypes::vpnProtocolToStr(protocol));
        connector = nullptr;
        const CoreEnumTypes::VPNProto order[] = {CoreEnumTypes::OPENVPN_UDP, CoreEnumTypes::OPENVPN_TCP,
                                                 CoreEnumTypes::IKEV2, CoreEnumTypes::WIREGUARD};
        for (CoreEnumTypes::VPNProto proto : order) {
            VPNConnector* candidate = core.getConnector(proto);
            if (candidate && (candidate->isConnected() || candidate->isConnecting())) {
                info(__FILE__, __FUNCTION__, __LINE__, "Detected connection %s in bad state %s",
                     CoreEnumTypes::vpnProtocolToStr(proto), CoreEnumTypes::connectionStatusToStr(candidate->status()));
                connector = candidate;
                break;
            }
        }
        if (!connector) {
            announceDisconnected("DisconnectCommand: The connection is already disconnected, skipping...");
            setStatus(FINISHED);
            return;
        }
    }

    // Observed before DISCONNECTING is announced, so its end cannot slip by.
    prepareTasks(connector);
    notifyVPNStatus(CoreEnumTypes::DISCONNECTING);
    // A tunnel that went down before the announcement has reported its end
    // already: DISCONNECTING must not be the record's last word.
    if (connector->isDisconnected()) {
        info(__FILE__, __FUNCTION__, __LINE__, "DisconnectCommand: The connection went down meanwhile, skipping...");
        finishDisconnected();
        return;
    }

    bool disconnected = m_connectionTask->execute();
    if (status() == FINISHED)
        return;
    if (connector->isDisconnected()) {
        // Down without an event reaching this command.
        finishDisconnected();
        return;
    }
    if (!disconnected)
        error(__FILE__, __FUNCTION__, __LINE__, "DisconnectCommand: the connector could not disconnect");
}

void DisconnectCommand::finishDisconnected()
{
    if (m_connector)
        m_connector->unsubscribe(this);
    announceDisconnected(nullptr);
    setStatus(FINISHED);
}

bool DisconnectCommand::waitForEarlierConnects()
{
    ConnectArbiter& arbiter = context().arbiter();
    if (!arbiter.anyUnderWayUpTo(m_connectsBefore))
        return false;
    info(__FILE__, __FUNCTION__, __LINE__, "DisconnectCommand: waiting for the connection commands under way");
    m_waitingForConnects = true;
    while (arbiter.anyUnderWayUpTo(m_connectsBefore) && !m_stopped)
        usleep(10 * 1000);
    m_waitingForConnects = false;
    return true;
}

void DisconnectCommand::announceDisconnected(const char* reason)
{
    // A connect command made before this one gives way to it: it reverts its
    // filters and reports the end of what it started, or leaves the answer to
    // whoever claims it first. Announcing before it is done would report
    // DISCONNECTED with the filters still up, and twice.
    if (waitForEarlierConnects()) {
        bool owed;
        {
            GuardedPtr<ConnectionInfo> record = context().getConnectionInfo();
            owed = context().arbiter().claimFinalState();
        }
        if (!owed) {
            info(__FILE__, __FUNCTION__, __LINE__, "DisconnectCommand: the end was reported by the connection command");
            return;
        }
    }
    if (reason)
        info(__FILE__, __FUNCTION__, __LINE__, "%s", reason);
    notifyVPNStatus(CoreEnumTypes::DISCONNECTED);
}

void DisconnectCommand::onEvent(Subject*, const ConnectorEvent& event)
{
    if (event.kind != ConnectorEvent::EVENT_STATUS || !CoreEnumTypes::isDisconnected(event.status))
        return;
    // From inside this command's own update: does not wait.
    if (m_connector)
        m_connector->unsubscribe(this);
    // A connect command observing the connector subscribed before this one
    // and has reported the end by now. Without one, the DISCONNECTING this
    // command announced would stay the record's last word.
    bool stillDisconnecting;
    {
        GuardedPtr<ConnectionInfo> info = context().getConnectionInfo();
        stillDisconnecting = info->isDisconnecting();
    }
    if (stillDisconnecting)
        notifyVPNStatus(CoreEnumTypes::DISCONNECTED);
    setStatus(FINISHED);
}
