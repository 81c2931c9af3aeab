#pragma once

#include "command/command.h"

// Reports the connection record's status, server and protocol (VPNStateReport).
class GetVPNStateCommand : public Command {
public:
    explicit GetVPNStateCommand(ConnectionContext& context);
    ~GetVPNStateCommand() override;

    void execute() override;
    void run() override;
};
