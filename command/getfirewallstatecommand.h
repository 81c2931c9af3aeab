#pragma once

#include "command/command.h"

// Reports whether a kill switch is applied (FilterStateReport, FIREWALL_STATE).
class GetFirewallStateCommand : public Command {
public:
    GetFirewallStateCommand();
    ~GetFirewallStateCommand() override;

    void execute() override;
    void run() override;
};
