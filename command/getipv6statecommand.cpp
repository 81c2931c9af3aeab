/*
 * Answers a query for the IPv6 leak filter: run asks the context's filter manager whether that
 * filter is applied and sends one FilterStateReport with the result, with the status set to
 * RUNNING before and FINISHED after.
 */
#include "command/getipv6statecommand.h"

#include "core/reports.h"
#include "filter/filtermanager.h"

GetIPv6StateCommand::GetIPv6StateCommand(ConnectionContext& context) : Command(context) {}

GetIPv6StateCommand::~GetIPv6StateCommand() {}

void GetIPv6StateCommand::execute()
{
    start();
}

void GetIPv6StateCommand::run()
{
    setStatus(RUNNING);
    bool enabled = context().filterManager().isFilterApplied(FilterManager::FILTER_IPV6);
    FilterStateReport report;
    report.type = CoreEnumTypes::IPV6_STATE;
    report.state = enabled ? CoreEnumTypes::IPV6Status::ENABLED : CoreEnumTypes::IPV6Status::DISABLED;
    notify(&report);
    setStatus(FINISHED);
}
