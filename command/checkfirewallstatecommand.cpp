/*
 * Runs on the command's thread: reverts every filter, then notifies the FilterStateReport that
 * GetFirewallStateCommand builds, with status going RUNNING then FINISHED.
 */
#include "command/checkfirewallstatecommand.h"

#include "command/getfirewallstatecommand.h"
#include "core/reports.h"
#include "filter/filtermanager.h"

CheckFirewallStateCommand::CheckFirewallStateCommand(ConnectionContext& context) : Command(context) {}

CheckFirewallStateCommand::~CheckFirewallStateCommand() {}

void CheckFirewallStateCommand::execute()
{
    start();
}

void CheckFirewallStateCommand::run()
{
    setStatus(RUNNING);
    context().filterManager().revertAll();
    FilterStateReport report = GetFirewallStateCommand::currentReport(context().filterManager());
    notify(&report);
    setStatus(FINISHED);
}
