#pragma once

#include "task/task.h"

// Sets the connection record's switching-servers flag.
class SetSwitchingServersTask : public CommandTask {
public:
    explicit SetSwitchingServersTask(bool switching);
    bool execute() override;

    bool m_switching;
};
