#include "task/filterofftask.h"

#include "filter/filtermanager.h"
#include "log/log.h"

FilterOffTask::FilterOffTask(int filterMask) : m_filterMask(filterMask) {}

bool FilterOffTask::execute()
{
    FilterManager* manager = FilterManager::instance();
    int reverted = manager->revert(m_filterMask);
    if (reverted == m_filterMask)
        return true;
    warn(__FILE__, __FUNCTION__, __LINE__, "FilterOffTask: error some filters are not reverted, %d", reverted);
    manager->revert(FilterManager::FILTER_ALL);
    return true;
}
