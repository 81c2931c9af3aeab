/*
 * Takes a tunnel down by calling disconnect on the borrowed connector, whose result becomes the
 * step's result; a null connector is logged as an error and fails the step.
 */
#include "task/disconnectiontask.h"

#include "log/log.h"
#include "protocol/vpnconnector.h"

DisconnectionTask::DisconnectionTask(VPNConnector* connector) : m_connector(connector) {}

bool DisconnectionTask::execute()
{
    if (!m_connector) {
        error(__FILE__, __FUNCTION__, __LINE__, "DisconnectionTask: The connector is not valid, finishing...");
        return false;
    }
    return m_connector->disconnect();
}
