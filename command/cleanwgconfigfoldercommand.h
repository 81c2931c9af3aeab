#pragma once

#include "command/command.h"

// Empties the WireGuard folder while disconnected (CleanWGReport).
class CleanWGConfigFolderCommand : public Command {
public:
    CleanWGConfigFolderCommand();
    ~CleanWGConfigFolderCommand() override;

    void execute() override;
    void run() override;
};
