#pragma once

#include "task/task.h"

class CommandParameters;

// Starts the connector of the parameters' protocol.
class ConnectionTask : public CommandTask {
public:
    // params is borrowed from the owning command.
    explicit ConnectionTask(CommandParameters* params);
    bool execute() override;

    CommandParameters* m_params;
};
