/*
 * Writes the switching-servers flag into the connection record, which stays locked while the
 * guarded pointer lives, that is until execute returns.
 */
#include "task/setswitchingserverstask.h"

#include "core/connectioninfo.h"
#include "task/connectioncontext.h"

SetSwitchingServersTask::SetSwitchingServersTask(ConnectionContext& context, bool switching)
    : m_switching(switching), m_context(context)
{
}

bool SetSwitchingServersTask::execute()
{
    GuardedPtr<ConnectionInfo> info = m_context.getConnectionInfo();
    info->setSwitchingServers(m_switching);
    return true;
}
