/*
 * Maps command numbers to entries built once, on first use. Each entry holds a factory, the exact
 * type it makes and the kind of result it reports. find by number indexes the vector directly, so
 * entries must stay in number order. find by type scans the vector, and typeOf turns a number into
 * a type for routing.
 */
#include "command/commandtable.h"

#include <typeinfo>
#include <vector>

#include "command/checkfirewallstatecommand.h"
#include "command/cleanwgconfigfoldercommand.h"
#include "command/connectcommand.h"
#include "command/disconnectcommand.h"
#include "command/getfirewallstatecommand.h"
#include "command/getipv6statecommand.h"
#include "command/getvpnstatecommand.h"
#include "command/reconnectcommand.h"
#include "core/commandparameters.h"

namespace {

// For commands that take no parameters; params is ignored.
template <class T>
std::unique_ptr<Command> make(ConnectionContext& context, std::unique_ptr<CommandParameters>&)
{
    return std::unique_ptr<Command>(new T(context));
}

std::unique_ptr<Command> makeConnect(ConnectionContext& context, std::unique_ptr<CommandParameters>& params)
{
    // Passes only the raw pointer; the unique_ptr stays with the caller.
    return std::unique_ptr<Command>(new ConnectCommand(context, params.get()));
}

std::unique_ptr<Command> makeReconnect(ConnectionContext& context, std::unique_ptr<CommandParameters>& params)
{
    // Passes the caller's unique_ptr itself, by reference.
    return std::unique_ptr<Command>(new ReconnectCommand(context, params));
}

// Indexed by the command number.
const std::vector<CommandTable::Entry>& entries()
{
    // The order matches Number, CONNECT = 0 through HEALTH_STATE = 8. HEALTH_STATE has no factory
    // and typeid(void), so no command type maps to it.
    static const std::vector<CommandTable::Entry> table = {
        {CommandTable::CONNECT, "VPNCore: proccessing CONNECT command received from GUI", &makeConnect,
         typeid(ConnectCommand), CommandResult::CONNECTOR_EVENT},
        {CommandTable::DISCONNECT, "VPNCore: proccessing DISCONNECT command received from GUI",
         &make<DisconnectCommand>, typeid(DisconnectCommand), CommandResult::CONNECTOR_EVENT},
        {CommandTable::RECONNECT, "VPNCore: proccessing RECONNECT command received from GUI", &makeReconnect,
         typeid(ReconnectCommand), CommandResult::CONNECTOR_EVENT},
        {CommandTable::CHECK_FIREWALL, "VPNCore: proccessing CHECK_FIREWALL command received from GUI",
         &make<CheckFirewallStateCommand>, typeid(CheckFirewallStateCommand), CommandResult::FIREWALL_STATE_REPORT},
        {CommandTable::GET_FIREWALL_STATE, "VPNCore: proccessing GET_FIREWALL_STATE command received from GUI",
         &make<GetFirewallStateCommand>, typeid(GetFirewallStateCommand), CommandResult::FIREWALL_STATE_REPORT},
        {CommandTable::GET_IPV6_STATE, "VPNCore: proccessing GET_IPV6_STATE command received from GUI",
         &make<GetIPv6StateCommand>, typeid(GetIPv6StateCommand), CommandResult::IPV6_STATE_REPORT},
        {CommandTable::GET_VPN_STATE, "VPNCore: proccessing GET_VPN_STATE command received from GUI",
         &make<GetVPNStateCommand>, typeid(GetVPNStateCommand), CommandResult::VPN_STATE_REPORT},
        {CommandTable::CLEAN_WG_CONFIG, "VPNCore: proccessing CLEAN_WG_CONFIG command received from GUI",
         &make<CleanWGConfigFolderCommand>, typeid(CleanWGConfigFolderCommand), CommandResult::CLEAN_WG_REPORT},
        {CommandTable::HEALTH_STATE, "VPNCore: proccessing HEALTH_STATE command received from GUI", nullptr,
         typeid(void), CommandResult::NONE},
    };
    return table;
}

} // namespace

const CommandTable::Entry* CommandTable::find(int number)
{
    const std::vector<Entry>& table = entries();
    // For example, 9 or -1 gives null and 8 gives the HEALTH_STATE entry.
    if (number < 0 || number >= int(table.size()))
        return nullptr;
    return &table[size_t(number)];
}

const CommandTable::Entry* CommandTable::find(const std::type_index& type)
{
    // Checked first because HEALTH_STATE's entry carries typeid(void) and would match it in the
    // scan.
    if (type == std::type_index(typeid(void)))
        return nullptr;
    for (const Entry& entry : entries()) {
        if (entry.type == type)
            return &entry;
    }
    return nullptr;
}

std::type_index CommandTable::typeOf(int number)
{
    const Entry* entry = find(number);
    // Numbers that are no command, and HEALTH_STATE, both give typeid(void). For example, 6 gives
    // GetVPNStateCommand.
    return entry ? entry->type : std::type_index(typeid(void));
}
