#pragma once

#include <memory>
#include <typeindex>

class Command;
class CommandParameters;
class ConnectionContext;

// What a command hands its observers through notify; the dispatcher makes
// the notification text of it.
enum class CommandResult {
    NONE,
    CONNECTOR_EVENT,       // ConnectorEvent
    VPN_STATE_REPORT,      // VPNStateReport
    FIREWALL_STATE_REPORT, // FilterStateReport
    IPV6_STATE_REPORT,     // FilterStateReport
    CLEAN_WG_REPORT        // CleanWGReport
};

// The client commands by their number: the line the dispatcher logs when it
// takes one, how the command is made and what it reports. A new command is
// added here only, so the dispatcher starts and routes it without knowing it.
class CommandTable {
public:
    enum Number {
        CONNECT = 0,
        DISCONNECT = 1,
        RECONNECT = 2,
        CHECK_FIREWALL = 3,
        GET_FIREWALL_STATE = 4,
        GET_IPV6_STATE = 5,
        GET_VPN_STATE = 6,
        CLEAN_WG_CONFIG = 7,
        HEALTH_STATE = 8
    };

    // context: what the command reaches of the daemon; params: the request's parameters for CONNECT and RECONNECT (the
    // command keeps a copy; the caller keeps them); the others ignore them.
    typedef std::unique_ptr<Command> (*Factory)(ConnectionContext& context, std::unique_ptr<CommandParameters>& params);

    struct Entry {
        int number;
        const char* infoText; // logged at INFO when the dispatcher takes the command
        Factory make;         // null: the dispatcher answers it without a command
        std::type_index type; // the exact type of what make returns
        CommandResult result;
    };

    // Null for a number that is no command.
    static const Entry* find(int number);
    // The entry of the command of exactly this type, or null.
    static const Entry* find(const std::type_index& type);
    // The exact type of the command of a number; typeid(void) for none.
    static std::type_index typeOf(int number);
};
