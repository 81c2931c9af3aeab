#pragma once

#include "task/task.h"

class CommandParameters;
class ConnectionContext;

// Starts the connector of the parameters' protocol.
class ConnectionTask : public CommandTask {
public:
    // params is borrowed from the owning command.
    ConnectionTask(ConnectionContext& context, CommandParameters* params);
    bool execute() override;

    CommandParameters* m_params;

private:
    ConnectionContext& m_context;
};
