#include "task/connectiontask.h"

#include "core/commandparameters.h"
#include "core/vpncore.h"
#include "protocol/vpnconnector.h"

ConnectionTask::ConnectionTask(CommandParameters* params) : m_params(params) {}

bool ConnectionTask::execute()
{
    if (!m_params)
        return false;
    VPNConnector* connector = VPNCore::instance()->getConnector(m_params->vpnProto());
    if (!connector)
        return false;
    return connector->connect(m_params);
}
