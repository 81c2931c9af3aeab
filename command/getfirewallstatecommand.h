#pragma once

#include "command/command.h"
#include "core/reports.h"

class FilterManager;

// Reports whether a kill switch is applied (FilterStateReport, FIREWALL_STATE).
class GetFirewallStateCommand : public Command {
public:
    explicit GetFirewallStateCommand(ConnectionContext& context);
    ~GetFirewallStateCommand() override;

    void execute() override;
    void run() override;

    // ENABLED while the full or the weak kill switch is applied.
    static FilterStateReport currentReport(FilterManager& manager);
};
