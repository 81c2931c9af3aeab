#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/coreenumtypes.h"
#include "task/connectioncontext.h"
#include "task/task.h"
#include "util/observer.h"
#include "util/thread.h"

// One client command, executed once on a thread of its own, reaching the
// daemon through the context it is made with. Results reach the dispatcher
// through Subject::notify; the record's layout follows from the
// command's exact type (ConnectorEvent for the connection commands, the
// report records for the query commands).
class Command : public Thread, public Subject {
public:
    enum CommandStatus : std::uint32_t {
        NOT_STARTED = 0,
        RUNNING = 1,
        // Nothing more to do; once the thread has ended the owner may delete it.
        FINISHED = 2
    };

    // context outlives the command.
    explicit Command(ConnectionContext& context);
    ~Command() override;

    ConnectionContext& context() const;

    // Read by the dispatcher's thread while command and connector threads write it.
    CommandStatus status() const;
    void setStatus(const CommandStatus& status);

    // Notifies an EVENT_STATUS ConnectorEvent with both texts null.
    void notifyVPNStatus(CoreEnumTypes::ConnectionStatus status);

    // Starts the command's thread; called once per command.
    virtual void execute() = 0;

    std::atomic<CommandStatus> m_status;
    Mutex m_statusMutex;

private:
    ConnectionContext& m_context;
};

// A command built from task lists: before the connection, the connection
// itself, after the connection.
class TaskBasedCommand : public Command {
public:
    typedef std::vector<std::unique_ptr<CommandTask>> TaskList;

    explicit TaskBasedCommand(ConnectionContext& context);
    // Deletes the post-command tasks, then the connection task, then the
    // pre-command tasks.
    ~TaskBasedCommand() override;

    // Runs the tasks in order and stops at the first that fails (false); true
    // for an empty list. The tasks stay in the list.
    static bool execute(TaskList& tasks);

    TaskList m_preCommandTasks;
    std::unique_ptr<CommandTask> m_connectionTask;
    TaskList m_postCommandTasks;
};
