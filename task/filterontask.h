#pragma once

#include <memory>

#include "task/task.h"

class CommandParameters;
class FilterManager;

// Applies the filters of a mask with the owning command's current parameters;
// fails (taking back what it applied) when one of them could not be applied.
class FilterOnTask : public CommandTask {
public:
    FilterOnTask(FilterManager& filters, int filterMask, std::unique_ptr<CommandParameters>& params);
    bool execute() override;

    int m_filterMask;
    std::unique_ptr<CommandParameters>& m_params;

private:
    FilterManager& m_filters;
};
