/*
 * Declares a step that sets the connection record's switching flag through a held context
 * reference, which must outlive the task.
 */
#pragma once

#include "task/task.h"

class ConnectionContext;

// Sets the connection record's switching-servers flag.
class SetSwitchingServersTask : public CommandTask {
public:
    SetSwitchingServersTask(ConnectionContext& context, bool switching);
    bool execute() override;

    bool m_switching;

private:
    ConnectionContext& m_context;
};
