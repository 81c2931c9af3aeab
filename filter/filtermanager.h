#pragma once

#include "util/thread.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

class CommandParameters;
class Filter;
class FilterRecord;

// The registry of the four filters under their ids. Every public call holds
// one lock for its whole run: command threads, connector threads and the
// dispatcher apply and revert filters at the same time, and both kill switches
// share one pf rule file. What is applied is kept in a FilterRecord, so that
// the next daemon can revert what a killed one left in force.
class FilterManager {
public:
    static constexpr int32_t FILTER_WEAK_KILLSWITCH = 1;
    static constexpr int32_t FILTER_FULL_KILLSWITCH = 2;
    static constexpr int32_t FILTER_DNS = 4;
    static constexpr int32_t FILTER_IPV6 = 8;
    static constexpr int32_t FILTER_ALL = 15;

    static FilterManager* instance();

    // Applies the filters in mask (IPv6, DNS, full, weak kill switch, in this
    // order); the OR of the ids that succeeded. params may be empty: the kill
    // switches then keep their earlier settings.
    int apply(std::unique_ptr<CommandParameters>& params, int mask);
    // Reverts the filters in mask, applied or not; the OR of the ids reverted.
    int revert(int mask);
    int revertAll();
    bool isFilterApplied(int id);

    // Reverts every filter.
    ~FilterManager();
    FilterManager(const FilterManager&) = delete;
    FilterManager& operator=(const FilterManager&) = delete;

    // A manager over other filters, for tests; instance() builds the real four.
    // An empty record path: no record is kept.
    explicit FilterManager(std::map<int, std::unique_ptr<Filter>> filters,
                           const std::string& recordPath = std::string());

private:
    FilterManager();
    int revertLocked(int mask);
    int appliedLocked();
    void recordLocked(int mask);

    Mutex m_mutex;
    std::map<int, std::unique_ptr<Filter>> m_filters;
    std::unique_ptr<FilterRecord> m_record;
    // What the record holds, as far as this run wrote it.
    int m_recorded;
};
