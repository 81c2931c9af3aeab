#pragma once

#include "command/command.h"

// Reports whether the IPv6 leak filter is applied (FilterStateReport, IPV6_STATE).
class GetIPv6StateCommand : public Command {
public:
    explicit GetIPv6StateCommand(ConnectionContext& context);
    ~GetIPv6StateCommand() override;

    void execute() override;
    void run() override;
};
