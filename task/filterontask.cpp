/*
 * Applies a mask of filters with the command's current parameters, read at execute time through
 * the held unique_ptr reference so a later replacement is seen; a partial apply is undone and
 * fails the step.
 */
#include "task/filterontask.h"

#include "core/commandparameters.h"
#include "filter/filtermanager.h"
#include "log/log.h"

FilterOnTask::FilterOnTask(FilterManager& filters, int filterMask, std::unique_ptr<CommandParameters>& params)
    : m_filterMask(filterMask), m_params(params), m_filters(filters)
{
}

bool FilterOnTask::execute()
{
    // A mask with no known filter bit is only logged and does not stop the command.
    if ((m_filterMask & FilterManager::FILTER_ALL) == 0) {
        warn(__FILE__, __FUNCTION__, __LINE__, "FilterOnTask: invalid filters param %d", m_filterMask);
        return true;
    }
    int applied = m_filters.apply(m_params, m_filterMask);
    if (applied == m_filterMask)
        return true;
    error(__FILE__, __FUNCTION__, __LINE__, "FilterOnTask: some filters are not properly applied, %d", applied);
    // Takes back exactly what this task applied.
    m_filters.revert(applied);
    return false;
}
