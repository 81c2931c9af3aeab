#pragma once

#include <cstdint>

#include "core/coreenumtypes.h"

// Results of the query commands, filled on the command's stack and passed as
// the data of Subject::notify; valid only during that call.

struct VPNStateReport {
    CoreEnumTypes::NotifycationType type; // always GET_VPN_STATE
    CoreEnumTypes::ConnectionStatus status;
    char serverIP[128];                   // server address of the record's parameters; "" when none
    CoreEnumTypes::VPNProto protocol;     // NONE when the record has no parameters
};

struct FilterStateReport {
    CoreEnumTypes::NotifycationType type; // FIREWALL_STATE or IPV6_STATE
    std::uint32_t state;                  // FirewallStatus or IPV6Status: 0 ENABLED, 1 DISABLED
};

struct CleanWGReport {
    CoreEnumTypes::NotifycationType type; // always CLEAN_WG_FOLDER_STATUS
    bool result;                          // the WireGuard folder was emptied
};
