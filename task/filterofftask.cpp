/*
 * Reverts the filters of a mask through the filter manager; the step reports success whatever the
 * manager returns.
 */
#include "task/filterofftask.h"

#include "filter/filtermanager.h"
#include "log/log.h"

FilterOffTask::FilterOffTask(FilterManager& filters, int filterMask) : m_filterMask(filterMask), m_filters(filters) {}

bool FilterOffTask::execute()
{
    int reverted = m_filters.revert(m_filterMask);
    if (reverted == m_filterMask)
        return true;
    warn(__FILE__, __FUNCTION__, __LINE__, "FilterOffTask: error some filters are not reverted, %d", reverted);
    // A partial revert falls back to reverting every filter, not only the mask.
    m_filters.revert(FilterManager::FILTER_ALL);
    return true;
}
