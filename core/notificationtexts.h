#pragma once

#include <string>

#include "core/coreenumtypes.h"
#include "core/reports.h"

class CommandParameters;

// The notification texts the clients receive: each one compact JSON object,
// its keys in ascending order as qjson prints them. Texts only: sending and
// logging them is the dispatcher's.
class NotificationTexts {
public:
    static std::string health();
    // Empty for a type that is not an error the clients are sent; without a
    // message the text has no "message" key.
    static std::string error(CoreEnumTypes::NotifycationType type, const char* message);

    static std::string vpnStateReport(const VPNStateReport& report);
    static std::string firewallState(const FilterStateReport& report);
    static std::string ipv6State(const FilterStateReport& report);
    static std::string cleanWGFolder(const CleanWGReport& report);

    // An OVPN_LOG text; a null line is sent empty.
    static std::string log(const char* line);
    // The BYTECOUNT text of a byte-count event's two texts (either may be
    // null), each cut at its first blank.
    static std::string byteCount(const char* received, const char* sent);
    // A VPN_STATE text: with the server and protocol of params when there are any.
    static std::string vpnState(CoreEnumTypes::ConnectionStatus status, const CommandParameters* params);
};

// The part of text after the first separator, which is overwritten with NUL
// so that text ends before it; null when the separator does not occur.
char* splitByteCount(char* text, char separator);
