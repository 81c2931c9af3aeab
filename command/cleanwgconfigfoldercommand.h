#pragma once

#include "command/command.h"

// Empties the WireGuard folder while disconnected (CleanWGReport).
class CleanWGConfigFolderCommand : public Command {
public:
    explicit CleanWGConfigFolderCommand(ConnectionContext& context);
    ~CleanWGConfigFolderCommand() override;

    void execute() override;
    void run() override;
};
