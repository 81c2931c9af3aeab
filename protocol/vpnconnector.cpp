#include "protocol/vpnconnector.h"

VPNConnector::VPNConnector() : m_status(CoreEnumTypes::NOT_CONNECTED) {}

VPNConnector::~VPNConnector() {}

bool VPNConnector::reconnect(const CommandParameters* params)
{
    if (!isDisconnected())
        return false;
    return connect(params);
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

void VPNConnector::updateAndNotifyVPNStatus(CoreEnumTypes::ConnectionStatus)
{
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
