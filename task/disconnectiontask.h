#pragma once

#include "task/task.h"

class VPNConnector;

// Takes a connector's tunnel down; blocks until the connector has done its part.
class DisconnectionTask : public CommandTask {
public:
    // connector is borrowed and may be null (the task then fails).
    explicit DisconnectionTask(VPNConnector* connector);
    bool execute() override;

    VPNConnector* m_connector;
};
