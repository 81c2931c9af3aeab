#pragma once

#include "task/task.h"
#include "util/nstring.h"

// Repairs the system DNS settings when a network service still lists one of
// the two servers a connection used; never fails.
class RepairDNSSettingsTask : public CommandTask {
public:
    // Copies both texts; null is kept as "".
    RepairDNSSettingsTask(const char* dns1, const char* dns2);
    bool execute() override;

    CString m_dns1;
    CString m_dns2;
};
