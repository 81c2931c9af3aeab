/*
 * Keeps the state every connector shares: the status as an atomic number, the shutdown flag, and a
 * private copy of the command parameters guarded by m_paramsMutex. A status change goes through
 * updateAndNotifyVPNStatus, which reads the server and protocol texts under the lock, swaps the
 * status in one atomic step and notifies observers only when the status changed; setStatusSilently
 * stores a status without an event. The is* queries each classify one atomic read of the status,
 * and reconnect calls the subclass's connect only from the disconnected set.
 */
#include "protocol/vpnconnector.h"

VPNConnector::VPNConnector() : m_status(CoreEnumTypes::NOT_CONNECTED), m_shutDown(false) {}

VPNConnector::~VPNConnector() {}

bool VPNConnector::reconnect(const CommandParameters* params)
{
    if (!isDisconnected())
        return false;
    return connect(params);
}

void VPNConnector::shutDown()
{
    m_shutDown = true;
}

bool VPNConnector::isShutDown() const
{
    return m_shutDown.load();
}

CoreEnumTypes::ConnectionStatus VPNConnector::status() const
{
    return static_cast<CoreEnumTypes::ConnectionStatus>(m_status.load());
}

CommandParameters* VPNConnector::params() const
{
    Guard guard(m_paramsMutex);
    return m_params.get();
}

void VPNConnector::resetParams(const CommandParameters* params)
{
    // The copy is made before the lock is taken, and the old parameters are moved into old, so
    // they are destroyed when it leaves scope after the lock is released; the mutex is held only
    // for the two pointer moves.
    std::unique_ptr<CommandParameters> fresh;
    if (params)
        fresh.reset(new CommandParameters(*params));
    std::unique_ptr<CommandParameters> old;
    {
        Guard guard(m_paramsMutex);
        old = std::move(m_params);
        m_params = std::move(fresh);
    }
}

void VPNConnector::updateAndNotifyVPNStatus(CoreEnumTypes::ConnectionStatus s)
{
    // The texts are copied under the lock: a resetParams on another thread
    // may delete the parameters while the observers still read them.
    CString server;
    ByteArray<32> protocol;
    bool haveParams = false;
    {
        Guard guard(m_paramsMutex);
        if (m_params) {
            haveParams = true;
            server = m_params->serverAddr();
            protocol = CoreEnumTypes::vpnProtocolToStr(m_params->vpnProto());
        }
    }
    // One atomic step: of two threads reporting the same change, one notifies.
    if (m_status.exchange(s) == std::uint32_t(s))
        return;
    ConnectorEvent event;
    event.kind = ConnectorEvent::EVENT_STATUS;
    event.status = s;
    if (haveParams) {
        event.value1 = server.m_text;
        event.value2 = protocol.Str();
    }
    notify(&event);
}

void VPNConnector::setStatusSilently(CoreEnumTypes::ConnectionStatus s)
{
    m_status.store(s);
}

bool VPNConnector::isConnected() const
{
    return CoreEnumTypes::isConnected(status());
}

bool VPNConnector::isConnecting() const
{
    return CoreEnumTypes::isConnecting(status());
}

bool VPNConnector::isDisconnected() const
{
    return CoreEnumTypes::isDisconnected(status());
}

bool VPNConnector::isDisconnecting() const
{
    return CoreEnumTypes::isDisconnecting(status());
}
