#pragma once

#include "task/task.h"

class FilterManager;

// Reverts the filters of a mask; never fails.
class FilterOffTask : public CommandTask {
public:
    FilterOffTask(FilterManager& filters, int filterMask);
    bool execute() override;

    int m_filterMask;

private:
    FilterManager& m_filters;
};
