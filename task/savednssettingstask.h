#pragma once

#include "task/task.h"

// Saves the DNS settings of every network service to disk before a WireGuard
// connection changes them; never fails.
class SaveDNSSettingsTask : public CommandTask {
public:
    SaveDNSSettingsTask();
    bool execute() override;
};
