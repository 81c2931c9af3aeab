/*
 * Reports the firewall state: run builds one FilterStateReport from the context's filter manager,
 * sends it to observers and finishes.
 */
#include "command/getfirewallstatecommand.h"

#include "core/reports.h"
#include "filter/filtermanager.h"

GetFirewallStateCommand::GetFirewallStateCommand(ConnectionContext& context) : Command(context) {}

GetFirewallStateCommand::~GetFirewallStateCommand() {}

void GetFirewallStateCommand::execute()
{
    start();
}

void GetFirewallStateCommand::run()
{
    setStatus(RUNNING);
    FilterStateReport report = currentReport(context().filterManager());
    notify(&report);
    setStatus(FINISHED);
}

FilterStateReport GetFirewallStateCommand::currentReport(FilterManager& manager)
{
    // ENABLED when the full or the weak kill switch filter is applied; the IPv6 or DNS filters
    // alone leave it DISABLED.
    bool enabled = manager.isFilterApplied(FilterManager::FILTER_FULL_KILLSWITCH)
        || manager.isFilterApplied(FilterManager::FILTER_WEAK_KILLSWITCH);
    FilterStateReport report;
    report.type = CoreEnumTypes::FIREWALL_STATE;
    report.state = enabled ? CoreEnumTypes::FirewallStatus::ENABLED : CoreEnumTypes::FirewallStatus::DISABLED;
    return report;
}
