/*
 * Starts a connection: the context supplies the connector for the parameters' protocol, and that
 * connector is handed the borrowed parameters.
 */
#include "task/connectiontask.h"

#include "core/commandparameters.h"
#include "protocol/vpnconnector.h"
#include "task/connectioncontext.h"

ConnectionTask::ConnectionTask(ConnectionContext& context, CommandParameters* params)
    : m_params(params), m_context(context)
{
}

bool ConnectionTask::execute()
{
    if (!m_params)
        return false;
    VPNConnector* connector = m_context.getConnector(m_params->vpnProto());
    // The context gives null for NONE and for a protocol without a connector.
    if (!connector)
        return false;
    return connector->connect(m_params);
}
