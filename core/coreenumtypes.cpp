/*
 * Maps the enumerations to client texts by indexing constant tables with each enum's number, and
 * sorts connection statuses into the four predicate sets with switches. Each table's order must
 * follow its enum's numbering: inserting an enum value without its text shifts every later text.
 */
#include "core/coreenumtypes.h"

namespace {

// Some statuses share a text: NOT_CONNECTED (0) and DISCONNECTED (6) both read DISCONNECTED, and
// CONNECT_STARTED, CONNECTING and CONNECT_PENDING (1, 2, 4) all read CONNECTING.
const char* const kConnectionStatusTexts[] = {
    "DISCONNECTED", "CONNECTING", "CONNECTING", "RECONNECTING", "CONNECTING",
    "CONNECTED", "DISCONNECTED", "CONN_FAILED", "DISCONNECTING", "WAIT",
    "AUTH_FAILED", "AUTH", "GET_CONFIG", "ASSIGN_IP", "ADD_ROUTES",
    "ABNORMALLY_DISCONNECTED", "ADDING_PROTECTION", "REMOVING_PROTECTION", "REMOVING_ADAPTER"};

const char* const kNotificationTypeTexts[] = {
    "VPN_STATE", "OVPN_LOG", "CORE_LOG", "BYTECOUNT", "FIREWALL_STATE",
    "EXECUTE_IKEV2_CONNECTION", "DISCONNECT_IKEV2_CONNECTION", "OK", "CLEAN_WG_FOLDER_STATUS",
    "ERR_DNS", "INVALID_PARAM", "GET_VPN_STATE", "ERR_INVALID_COMMAND", "ERR_COMMAND_EXCEED",
    "ERR_CMD_INVALID_SYNTAX", "ERR_CMD_START", "IPV6_STATE"};

const char* const kVPNProtoTexts[] = {"none", "openvpn-udp", "openvpn-tcp", "ikev2", "wireguard"};

// Shared by FirewallStatus and IPV6Status, whose ENABLED is 0 and DISABLED is 1 in both.
const char* const kOnOffTexts[] = {"ENABLED", "DISABLED"};

// N is the table's length deduced from its type, so the bound follows the table: status 19, one
// past the 19 status texts, gives the empty text.
template <std::size_t N>
const char* textOf(const char* const (&table)[N], std::uint32_t value)
{
    return value < N ? table[value] : "";
}

} // namespace

const char* CoreEnumTypes::connectionStatusToStr(ConnectionStatus status)
{
    return textOf(kConnectionStatusTexts, status);
}

const char* CoreEnumTypes::notificationTypeToStr(NotifycationType type)
{
    return textOf(kNotificationTypeTexts, type);
}

const char* CoreEnumTypes::vpnProtocolToStr(VPNProto proto)
{
    return textOf(kVPNProtoTexts, proto);
}

const char* CoreEnumTypes::firewallStatusToStr(FirewallStatus status)
{
    return textOf(kOnOffTexts, status);
}

const char* CoreEnumTypes::ipv6StatusToStr(IPV6Status status)
{
    return textOf(kOnOffTexts, status);
}

bool CoreEnumTypes::isConnected(ConnectionStatus status)
{
    return status == CONNECTED;
}

bool CoreEnumTypes::isConnecting(ConnectionStatus status)
{
    switch (status) {
    case CONNECT_STARTED:
    case CONNECTING:
    case RECONNECTING:
    case CONNECT_PENDING:
    case WAIT:
    case AUTH:
    case GET_CONFIG:
    case ASSIGN_IP:
    case ADD_ROUTES:
    case ADDING_PROTECTION:
        return true;
    default:
        return false;
    }
}

bool CoreEnumTypes::isDisconnected(ConnectionStatus status)
{
    switch (status) {
    case NOT_CONNECTED:
    case DISCONNECTED:
    case CONN_FAILED:
    case AUTH_FAILED:
    case ABNORMALLY_DISCONNECTED:
        return true;
    default:
        return false;
    }
}

bool CoreEnumTypes::isDisconnecting(ConnectionStatus status)
{
    return status == DISCONNECTING || status == REMOVING_PROTECTION || status == REMOVING_ADAPTER;
}
