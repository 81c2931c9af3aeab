/*
 * Holds the filters under their bit ids and applies and reverts them in the fixed order of kOrder,
 * each public call under the one mutex, and ends every change by writing to the FilterRecord the
 * mask of filters that report themselves applied. apply copies a request's app list, sites, server
 * and local-network switch into each kill switch it reaches, then hands the filter the request's
 * adapter name. The destructor reverts all filters and then destroys them.
 */
#include "filter/filtermanager.h"

#include "core/commandparameters.h"
#include "filter/dnsfilter.h"
#include "filter/filter.h"
#include "filter/filterrecord.h"
#include "filter/ipv6filter.h"
#include "filter/killswitchfilter.h"
#include "log/log.h"

namespace {

// IPv6 filter first, weak kill switch last.
const int kOrder[] = {FilterManager::FILTER_IPV6, FilterManager::FILTER_DNS, FilterManager::FILTER_FULL_KILLSWITCH,
                      FilterManager::FILTER_WEAK_KILLSWITCH};

} // namespace

// A function-local static, built on the first call; its destructor reverts every filter when the
// process runs its static destructors at exit.
FilterManager* FilterManager::instance()
{
    static FilterManager manager;
    return &manager;
}

FilterManager::FilterManager() : m_record(new FilterRecord()), m_recorded(0)
{
    m_filters[FILTER_WEAK_KILLSWITCH].reset(new WeakKillSwitch());
    m_filters[FILTER_FULL_KILLSWITCH].reset(new FullKillSwitch());
    m_filters[FILTER_DNS].reset(new DNSFilter());
    m_filters[FILTER_IPV6].reset(new IPv6Filter());
}

FilterManager::FilterManager(std::map<int, std::unique_ptr<Filter>> filters, const std::string& recordPath)
    : m_filters(std::move(filters)), m_record(recordPath.empty() ? nullptr : new FilterRecord(recordPath)),
      m_recorded(0)
{
}

FilterManager::~FilterManager()
{
    Guard guard(&m_mutex);
    // Reverted under the lock before the filters are destroyed, so the record is brought to what
    // they report while they still exist.
    revertLocked(FILTER_ALL);
    m_filters.clear();
}

int FilterManager::apply(std::unique_ptr<CommandParameters>& params, int mask)
{
    Guard guard(&m_mutex);
    int requested = 0;
    // The first pass only gathers the ids both asked for and present: mask 5 with all four filters
    // present gives requested 5, and an id whose entry is empty is left out.
    for (int id : kOrder) {
        auto it = m_filters.find(id);
        if ((mask & id) && it != m_filters.end() && it->second)
            requested |= id;
    }
    // Recorded before they start: a run killed half way through leaves them
    // named for the next one.
    recordLocked(appliedLocked() | requested);

    int result = 0;
    CString adapterName;
    bool haveAdapterName = false;
    for (int id : kOrder) {
        if (!(mask & id))
            continue;
        auto it = m_filters.find(id);
        if (it == m_filters.end() || !it->second)
            continue;
        Filter* filter = it->second.get();
        if ((id == FILTER_WEAK_KILLSWITCH || id == FILTER_FULL_KILLSWITCH) && params) {
            if (KillSwitchFilter* killSwitch = dynamic_cast<KillSwitchFilter*>(filter)) {
                killSwitch->setAppFilter(params->filteredApps());
                killSwitch->setSiteFilter(params->filteredSites());
                killSwitch->setServerName(params->serverIP());
                killSwitch->setLocalNetwork(params->isLocalNetworkOn());
            }
        }
        // The adapter name is read at most once, at the first filter reached, and reused for the
        // rest; with empty params it stays null and is passed as an empty text.
        if (!haveAdapterName && params)
            adapterName = params->getAdapterName();
        haveAdapterName = true;
        // result gets only the ids whose apply returned true during this call.
        if (filter->apply(adapterName.m_text ? adapterName.m_text : ""))
            result |= id;
    }
    // Re-recorded from what the filters report, which takes back ids of the earlier record that
    // failed to apply.
    recordLocked(appliedLocked());
    return result;
}

int FilterManager::revert(int mask)
{
    Guard guard(&m_mutex);
    return revertLocked(mask);
}

int FilterManager::revertLocked(int mask)
{
    int result = 0;
    for (int id : kOrder) {
        if (!(mask & id))
            continue;
        auto it = m_filters.find(id);
        if (it == m_filters.end() || !it->second)
            continue;
        // revert is called whatever isApplied says; the result counts only those whose revert
        // returned true.
        if (it->second->revert())
            result |= id;
    }
    recordLocked(appliedLocked());
    return result;
}

int FilterManager::appliedLocked()
{
    int applied = 0;
    for (int id : kOrder) {
        auto it = m_filters.find(id);
        if (it != m_filters.end() && it->second && it->second->isApplied())
            applied |= id;
    }
    return applied;
}

void FilterManager::recordLocked(int mask)
{
    // A manager built with an empty record path writes nothing, and a mask equal to the last one
    // written skips the file.
    if (!m_record || mask == m_recorded)
        return;
    // A failed write is tried again at the next change.
    if (m_record->write(mask))
        m_recorded = mask;
}

int FilterManager::revertAll()
{
    return revert(FILTER_ALL);
}

bool FilterManager::isFilterApplied(int id)
{
    // Only one of the four single ids is accepted; a combined mask such as FILTER_ALL is logged as
    // invalid and answered false.
    if (id != FILTER_WEAK_KILLSWITCH && id != FILTER_FULL_KILLSWITCH && id != FILTER_DNS && id != FILTER_IPV6) {
        error(__FILE__, __FUNCTION__, __LINE__, "Invalid filter: %d", id);
        return false;
    }
    Guard guard(&m_mutex);
    auto it = m_filters.find(id);
    if (it == m_filters.end() || !it->second)
        return false;
    return it->second->isApplied();
}
