#include "command/checkfirewallstatecommand.h"

#include "core/reports.h"
#include "filter/filtermanager.h"

CheckFirewallStateCommand::CheckFirewallStateCommand() {}

CheckFirewallStateCommand::~CheckFirewallStateCommand() {}

void CheckFirewallStateCommand::execute()
{
    start();
}

void CheckFirewallStateCommand::run()
{
    setStatus(RUNNING);
    FilterManager* manager = FilterManager::instance();
    manager->revertAll();
    bool enabled = manager->isFilterApplied(FilterManager::FILTER_FULL_KILLSWITCH)
        || manager->isFilterApplied(FilterManager::FILTER_WEAK_KILLSWITCH);
    FilterStateReport report;
    report.type = CoreEnumTypes::FIREWALL_STATE;
    report.state = enabled ? CoreEnumTypes::FirewallStatus::ENABLED : CoreEnumTypes::FirewallStatus::DISABLED;
    notify(&report);
    setStatus(FINISHED);
}
