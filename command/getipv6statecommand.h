#pragma once

#include "command/command.h"

// Reports whether the IPv6 leak filter is applied (FilterStateReport, IPV6_STATE).
class GetIPv6StateCommand : public Command {
public:
    GetIPv6StateCommand();
    ~GetIPv6StateCommand() override;

    void execute() override;
    void run() override;
};
