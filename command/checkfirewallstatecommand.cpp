#include "command/checkfirewallstatecommand.h"

#include "command/getfirewallstatecommand.h"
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
    FilterManager::instance()->revertAll();
    FilterStateReport report = GetFirewallStateCommand::currentReport();
    notify(&report);
    setStatus(FINISHED);
}
