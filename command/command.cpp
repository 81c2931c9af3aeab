/*
 * Base command plumbing: status is an atomic written under a mutex, and notifyVPNStatus wraps a
 * status in a ConnectorEvent for observers. TaskBasedCommand runs its task lists.
 */
#include "command/command.h"

#include "protocol/vpnconnector.h"

Command::Command(ConnectionContext& context) : m_status(NOT_STARTED), m_context(context) {}

Command::~Command() {}

ConnectionContext& Command::context() const
{
    return m_context;
}

Command::CommandStatus Command::status() const
{
    return m_status.load();
}

void Command::setStatus(const CommandStatus& status)
{
    // The mutex orders writers only; status() loads the atomic without taking it.
    Guard guard(&m_statusMutex);
    m_status.store(status);
}

void Command::notifyVPNStatus(CoreEnumTypes::ConnectionStatus status)
{
    ConnectorEvent event;
    event.kind = ConnectorEvent::EVENT_STATUS;
    event.value1 = nullptr;
    event.value2 = nullptr;
    event.status = status;
    notify(&event);
}

TaskBasedCommand::TaskBasedCommand(ConnectionContext& context) : Command(context) {}

TaskBasedCommand::~TaskBasedCommand()
{
    m_postCommandTasks.clear();
    m_connectionTask.reset();
    m_preCommandTasks.clear();
}

bool TaskBasedCommand::execute(TaskList& tasks)
{
    for (std::unique_ptr<CommandTask>& task : tasks) {
        // A null entry is skipped, not counted as a failure.
        if (task && !task->execute())
            return false;
    }
    return true;
}
