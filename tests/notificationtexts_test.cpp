/*
 * Checks each NotificationTexts builder against the exact JSON text it is expected to return, with
 * keys in alphabetical order. Each case is a named lambda compared to an expected string. A second
 * test passes const character arrays to byteCount to confirm it reads the caller's counter texts
 * without changing them.
 */
#include "core/notificationtexts.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/commandparameters.h"

namespace {
using S = CoreEnumTypes;

// Each text straight from the class, without a dispatcher to send it.
TEST(NotificationTexts, OneTextPerKind)
{
    // params sets both server and protocol, so vpnState is expected to include protocol and
    // serverIP. noServer sets only the protocol, and the serverIP key is still expected, holding
    // an empty string.
    CommandParameters params;
    params.setServerAddr("nl.example");
    params.setVpnProto(S::WIREGUARD);
    CommandParameters noServer;
    noServer.setVpnProto(S::OPENVPN_TCP);

    struct Case {
        const char* name;
        // The text is built lazily, inside the loop rather than when the table is made. The [&]
        // lambdas hold references to params and noServer, which outlive the vector.
        std::function<std::string()> make;
        std::string expected;
    };
    // error is expected to return an empty text both for a kind that is not an error (VPN_STATE)
    // and for ERR_CMD_START. Firewall state 1 maps to DISABLED and IPv6 state 0 maps to ENABLED.
    // byteCount splits each "a b" text at the space. A null text gives "" for the first half and
    // "0" for the second.
    const std::vector<Case> cases = {
        {"health", [] { return NotificationTexts::health(); }, R"({"notificationType":"HEALTH_STATE","state":"OK"})"},
        {"error without message", [] { return NotificationTexts::error(S::ERR_COMMAND_EXCEED, nullptr); },
         R"({"notificationType":"ERR_COMMAND_EXCEED"})"},
        {"error with message", [] { return NotificationTexts::error(S::ERR_DNS, "x"); },
         R"({"message":"x","notificationType":"ERR_DNS"})"},
        {"not an error", [] { return NotificationTexts::error(S::VPN_STATE, "x"); }, ""},
        {"never sent", [] { return NotificationTexts::error(S::ERR_CMD_START, nullptr); }, ""},
        {"vpn state report",
         [] {
             // The braced report holds kind, state, server and protocol in that order. AUTH_FAILED
             // is expected to be reported as DISCONNECTED, just as NOT_CONNECTED is in the last
             // case.
             return NotificationTexts::vpnStateReport({S::GET_VPN_STATE, S::AUTH_FAILED, "a.example", S::IKEV2});
         },
         R"({"notificationType":"GET_VPN_STATE","protocol":"ikev2","serverIP":"a.example","state":"DISCONNECTED"})"},
        {"firewall", [] { return NotificationTexts::firewallState({S::FIREWALL_STATE, 1}); },
         R"({"notificationType":"FIREWALL_STATE","state":"DISABLED"})"},
        {"ipv6", [] { return NotificationTexts::ipv6State({S::IPV6_STATE, 0}); },
         R"({"notificationType":"IPV6_STATE","state":"ENABLED"})"},
        {"clean folder", [] { return NotificationTexts::cleanWGFolder({S::CLEAN_WG_FOLDER_STATUS, true}); },
         R"({"cleanWGResult":true,"notificationType":"CLEAN_WG_FOLDER_STATUS"})"},
        {"log", [] { return NotificationTexts::log("a\tb"); }, R"({"message":"a\tb","notificationType":"OVPN_LOG"})"},
        {"null log", [] { return NotificationTexts::log(nullptr); }, R"({"message":"","notificationType":"OVPN_LOG"})"},
        {"byte counts", [] { return NotificationTexts::byteCount("10 2", "300 4"); },
         R"({"bytes":{"in":"10","out":"2","rx":"300","tx":"4"},"notificationType":"BYTECOUNT"})"},
        {"null byte counts", [] { return NotificationTexts::byteCount(nullptr, nullptr); },
         R"({"bytes":{"in":"","out":"0","rx":"","tx":"0"},"notificationType":"BYTECOUNT"})"},
        {"state with parameters", [&] { return NotificationTexts::vpnState(S::CONNECTED, &params); },
         R"({"notificationType":"VPN_STATE","protocol":"wireguard","serverIP":"nl.example","state":"CONNECTED"})"},
        {"state with parameters without a server",
         [&] { return NotificationTexts::vpnState(S::CONNECTING, &noServer); },
         R"({"notificationType":"VPN_STATE","protocol":"openvpn-tcp","serverIP":"","state":"CONNECTING"})"},
        {"state without parameters", [] { return NotificationTexts::vpnState(S::NOT_CONNECTED, nullptr); },
         R"({"notificationType":"VPN_STATE","state":"DISCONNECTED"})"},
    };
    // The case name is streamed into the failure message, so a mismatch names its case.
    for (const Case& c : cases)
        EXPECT_EQ(c.make(), c.expected) << c.name;
}

// The counters come from texts the caller keeps: read-only ones will do.
TEST(NotificationTexts, ByteCountsLeaveTheirTextsAlone)
{
    // The arrays are const, so byteCount must accept const char* and cannot split them in place.
    const char received[] = "1 2";
    const char sent[] = "3 4";
    NotificationTexts::byteCount(received, sent);
    // Equal contents after the call show no terminator was written over the space.
    EXPECT_STREQ(received, "1 2");
    EXPECT_STREQ(sent, "3 4");
}

} // namespace
