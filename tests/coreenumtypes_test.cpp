/*
 * Checks the static tables of CoreEnumTypes. Each of the 19 connection statuses must keep its
 * numeric value and text and fall in exactly one of the four predicate groups. Values past the
 * tables must give empty text and no group. The notification, protocol, firewall and IPv6 texts
 * must map from their values.
 */
#include "core/coreenumtypes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

typedef CoreEnumTypes CT;

// Each status names the one predicate that must hold for it. The loop asserts that predicate true
// and the other three false.
enum Set { kConnected, kConnecting, kDisconnected, kDisconnecting };

TEST(CoreEnumTypes, EveryStatusHasItsTextAndExactlyOneSet)
{
    struct Case {
        CT::ConnectionStatus status;
        std::uint32_t value;
        const char* text;
        Set set;
    };
    // Rows follow enum order, and the value column pins each number, so any renumbering fails
    // here. Texts repeat: CONNECT_STARTED, CONNECTING and CONNECT_PENDING all print "CONNECTING".
    // The intermediate steps from WAIT through ADD_ROUTES, and ADDING_PROTECTION, count as
    // connecting. CONN_FAILED, AUTH_FAILED and ABNORMALLY_DISCONNECTED count as disconnected.
    const std::vector<Case> cases = {
        {CT::NOT_CONNECTED, 0, "DISCONNECTED", kDisconnected},
        {CT::CONNECT_STARTED, 1, "CONNECTING", kConnecting},
        {CT::CONNECTING, 2, "CONNECTING", kConnecting},
        {CT::RECONNECTING, 3, "RECONNECTING", kConnecting},
        {CT::CONNECT_PENDING, 4, "CONNECTING", kConnecting},
        {CT::CONNECTED, 5, "CONNECTED", kConnected},
        {CT::DISCONNECTED, 6, "DISCONNECTED", kDisconnected},
        {CT::CONN_FAILED, 7, "CONN_FAILED", kDisconnected},
        {CT::DISCONNECTING, 8, "DISCONNECTING", kDisconnecting},
        {CT::WAIT, 9, "WAIT", kConnecting},
        {CT::AUTH_FAILED, 10, "AUTH_FAILED", kDisconnected},
        {CT::AUTH, 11, "AUTH", kConnecting},
        {CT::GET_CONFIG, 12, "GET_CONFIG", kConnecting},
        {CT::ASSIGN_IP, 13, "ASSIGN_IP", kConnecting},
        {CT::ADD_ROUTES, 14, "ADD_ROUTES", kConnecting},
        {CT::ABNORMALLY_DISCONNECTED, 15, "ABNORMALLY_DISCONNECTED", kDisconnected},
        {CT::ADDING_PROTECTION, 16, "ADDING_PROTECTION", kConnecting},
        {CT::REMOVING_PROTECTION, 17, "REMOVING_PROTECTION", kDisconnecting},
        {CT::REMOVING_ADAPTER, 18, "REMOVING_ADAPTER", kDisconnecting},
    };
    // Catches a dropped or duplicated row: 19 statuses with values 0 to 18.
    ASSERT_EQ(cases.size(), 19u);
    for (const Case& c : cases) {
        // Because texts repeat, the trace names the text and each predicate failure also prints
        // the number, to tell the rows apart.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(std::uint32_t(c.status), c.value);
        EXPECT_STREQ(CT::connectionStatusToStr(c.status), c.text);
        EXPECT_EQ(CT::isConnected(c.status), c.set == kConnected) << c.value;
        EXPECT_EQ(CT::isConnecting(c.status), c.set == kConnecting) << c.value;
        EXPECT_EQ(CT::isDisconnected(c.status), c.set == kDisconnected) << c.value;
        EXPECT_EQ(CT::isDisconnecting(c.status), c.set == kDisconnecting) << c.value;
    }
}

TEST(CoreEnumTypes, ValuesOutsideTheTablesHaveNoTextAndNoSet)
{
    // 19 is the first value past REMOVING_ADAPTER (18). 100 is farther out, and the last two cover
    // the top bit and the full 32-bit range.
    for (std::uint32_t v : {19u, 100u, 0x80000000u, 0xFFFFFFFFu}) {
        CT::ConnectionStatus s = static_cast<CT::ConnectionStatus>(v);
        EXPECT_STREQ(CT::connectionStatusToStr(s), "") << v;
        EXPECT_FALSE(CT::isConnected(s) || CT::isConnecting(s) || CT::isDisconnected(s) || CT::isDisconnecting(s)) << v;
    }
    // 17 is one past IPV6_STATE (16), the last notification type.
    EXPECT_STREQ(CT::notificationTypeToStr(static_cast<CT::NotifycationType>(17)), "");
    EXPECT_STREQ(CT::notificationTypeToStr(static_cast<CT::NotifycationType>(0xFFFFFFFFu)), "");
    // 5 is one past WIREGUARD (4), the last protocol with text.
    EXPECT_STREQ(CT::vpnProtocolToStr(static_cast<CT::VPNProto>(5)), "");
    // A cast value of 2 lies outside the firewall table and must print nothing.
    EXPECT_STREQ(CT::firewallStatusToStr(static_cast<CT::FirewallStatus>(2)), "");
    EXPECT_STREQ(CT::ipv6StatusToStr(static_cast<CT::IPV6Status>(0xFFFFFFFFu)), "");
}

TEST(CoreEnumTypes, OtherTexts)
{
    // The list is indexed by notification value, so its order must match the enum: 17 texts for
    // values 0 to 16.
    const std::vector<const char*> notifications = {
        "VPN_STATE", "OVPN_LOG", "CORE_LOG", "BYTECOUNT", "FIREWALL_STATE", "EXECUTE_IKEV2_CONNECTION",
        "DISCONNECT_IKEV2_CONNECTION", "OK", "CLEAN_WG_FOLDER_STATUS", "ERR_DNS", "INVALID_PARAM",
        "GET_VPN_STATE", "ERR_INVALID_COMMAND", "ERR_COMMAND_EXCEED", "ERR_CMD_INVALID_SYNTAX",
        "ERR_CMD_START", "IPV6_STATE"};
    for (std::uint32_t v = 0; v < notifications.size(); ++v)
        EXPECT_STREQ(CT::notificationTypeToStr(static_cast<CT::NotifycationType>(v)), notifications[v]);
    // These two spot checks tie list positions 14 and 16 to the named constants.
    EXPECT_EQ(std::uint32_t(CT::ERR_CMD_INVALID_SYNTAX), 14u);
    EXPECT_EQ(std::uint32_t(CT::IPV6_STATE), 16u);

    EXPECT_STREQ(CT::vpnProtocolToStr(CT::NONE), "none");
    EXPECT_STREQ(CT::vpnProtocolToStr(CT::OPENVPN_UDP), "openvpn-udp");
    EXPECT_STREQ(CT::vpnProtocolToStr(CT::OPENVPN_TCP), "openvpn-tcp");
    EXPECT_STREQ(CT::vpnProtocolToStr(CT::IKEV2), "ikev2");
    EXPECT_STREQ(CT::vpnProtocolToStr(CT::WIREGUARD), "wireguard");
    EXPECT_EQ(std::uint32_t(CT::WIREGUARD), 4u);

    EXPECT_STREQ(CT::firewallStatusToStr(CT::FirewallStatus::ENABLED), "ENABLED");
    EXPECT_STREQ(CT::firewallStatusToStr(CT::FirewallStatus::DISABLED), "DISABLED");
    EXPECT_STREQ(CT::ipv6StatusToStr(CT::IPV6Status::ENABLED), "ENABLED");
    EXPECT_STREQ(CT::ipv6StatusToStr(CT::IPV6Status::DISABLED), "DISABLED");
    // Pins IPv6 DISABLED at 1, so a reordering of the IPv6 enum is caught.
    EXPECT_EQ(std::uint32_t(CT::IPV6Status::DISABLED), 1u);
}

} // namespace
