#pragma once

#include "command/command.h"

// Reverts every filter, then reports whether a kill switch is still applied.
class CheckFirewallStateCommand : public Command {
public:
    explicit CheckFirewallStateCommand(ConnectionContext& context);
    ~CheckFirewallStateCommand() override;

    void execute() override;
    void run() override;
};
