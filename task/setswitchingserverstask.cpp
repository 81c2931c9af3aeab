#include "task/setswitchingserverstask.h"

#include "core/connectioninfo.h"
#include "core/vpncore.h"

SetSwitchingServersTask::SetSwitchingServersTask(bool switching) : m_switching(switching) {}

bool SetSwitchingServersTask::execute()
{
    GuardedPtr<ConnectionInfo> info = VPNCore::instance()->getConnectionInfo();
    info->setSwitchingServers(m_switching);
    return true;
}
