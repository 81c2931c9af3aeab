#pragma once

#include "task/task.h"

// Reverts the filters of a mask; never fails.
class FilterOffTask : public CommandTask {
public:
    explicit FilterOffTask(int filterMask);
    bool execute() override;

    int m_filterMask;
};
