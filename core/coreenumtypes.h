#pragma once

#include <cstdint>

// The enumerations that cross the daemon's layers, their client texts and the
// status predicates. Every value travels as a 32-bit unsigned number.
class CoreEnumTypes {
public:
    enum ConnectionStatus : std::uint32_t {
        NOT_CONNECTED = 0,
        CONNECT_STARTED = 1,
        CONNECTING = 2,
        RECONNECTING = 3,
        CONNECT_PENDING = 4,
        CONNECTED = 5,
        DISCONNECTED = 6,
        CONN_FAILED = 7,
        DISCONNECTING = 8,
        WAIT = 9,
        AUTH_FAILED = 10,
        AUTH = 11,
        GET_CONFIG = 12,
        ASSIGN_IP = 13,
        ADD_ROUTES = 14,
        ABNORMALLY_DISCONNECTED = 15,
        ADDING_PROTECTION = 16,
        REMOVING_PROTECTION = 17,
        REMOVING_ADAPTER = 18
    };

    enum NotifycationType : std::uint32_t {
        VPN_STATE = 0,
        OVPN_LOG = 1,
        CORE_LOG = 2,
        BYTECOUNT = 3,
        FIREWALL_STATE = 4,
        EXECUTE_IKEV2_CONNECTION = 5,
        DISCONNECT_IKEV2_CONNECTION = 6,
        OK = 7,
        CLEAN_WG_FOLDER_STATUS = 8,
        ERR_DNS = 9,
        INVALID_PARAM = 10,
        GET_VPN_STATE = 11,
        ERR_INVALID_COMMAND = 12,
        ERR_COMMAND_EXCEED = 13,
        ERR_CMD_INVALID_SYNTAX = 14,
        ERR_CMD_START = 15,
        IPV6_STATE = 16
    };

    enum VPNProto : std::uint32_t {
        NONE = 0,
        OPENVPN_UDP = 1,
        OPENVPN_TCP = 2,
        IKEV2 = 3,
        WIREGUARD = 4
    };

    // The firewall and IPv6 statuses share their value names, so each lives in
    // a scope of its own: name them CoreEnumTypes::FirewallStatus::ENABLED and
    // CoreEnumTypes::IPV6Status::DISABLED. They are still plain enums.
    struct FirewallStatusScope {
        enum FirewallStatus : std::uint32_t { ENABLED = 0, DISABLED = 1 };
    };
    struct IPV6StatusScope {
        enum IPV6Status : std::uint32_t { ENABLED = 0, DISABLED = 1 };
    };
    using FirewallStatus = FirewallStatusScope::FirewallStatus;
    using IPV6Status = IPV6StatusScope::IPV6Status;

    // Constant texts; "" for a value outside the enumeration.
    static const char* connectionStatusToStr(ConnectionStatus status);
    static const char* notificationTypeToStr(NotifycationType type);
    static const char* vpnProtocolToStr(VPNProto proto);
    static const char* firewallStatusToStr(FirewallStatus status);
    static const char* ipv6StatusToStr(IPV6Status status);

    // Each status 0 to 18 is in exactly one of the four sets; others in none.
    static bool isConnected(ConnectionStatus status);
    static bool isConnecting(ConnectionStatus status);
    static bool isDisconnected(ConnectionStatus status);
    static bool isDisconnecting(ConnectionStatus status);
};
