/*
 * Checks the ConnectionInfo record: the defaults of a fresh record, that the status predicates and
 * status text follow setStatus, that the text setters keep their own copies and are cleared by
 * null, and that setParams moves ownership out of the caller's unique_ptr. Each test builds its
 * own record, so no state passes between them.
 */
#include "core/connectioninfo.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

TEST(ConnectionInfo, NewRecord)
{
    ConnectionInfo info;
    EXPECT_EQ(info.status(), CoreEnumTypes::NOT_CONNECTED);
    // NOT_CONNECTED prints as "DISCONNECTED", the same text DISCONNECTED has in the enum table.
    EXPECT_STREQ(info.statusAsStr(), "DISCONNECTED");
    EXPECT_TRUE(info.isDisconnected());
    EXPECT_FALSE(info.isConnected() || info.isConnecting() || info.isDisconnecting());
    EXPECT_EQ(info.params(), nullptr);
    EXPECT_EQ(info.currentProtocol(), CoreEnumTypes::NONE);
    EXPECT_EQ(info.firewallStatus(), CoreEnumTypes::FirewallStatus::DISABLED);
    EXPECT_FALSE(info.isSwitchingServers());
    EXPECT_EQ(info.connectedSince(), 0);
    EXPECT_EQ(info.localIpv4(), nullptr);
    EXPECT_EQ(info.localIpv6(), nullptr);
    EXPECT_EQ(info.vpnDSN(), nullptr);
    EXPECT_EQ(info.vpnGateway(), nullptr);
}

TEST(ConnectionInfo, StatusPredicatesFollowTheStatus)
{
    ConnectionInfo info;
    info.setStatus(CoreEnumTypes::REMOVING_PROTECTION);
    EXPECT_TRUE(info.isDisconnecting());
    EXPECT_STREQ(info.statusAsStr(), "REMOVING_PROTECTION");
    info.setStatus(CoreEnumTypes::CONNECT_PENDING);
    EXPECT_TRUE(info.isConnecting());
    // CONNECT_PENDING has no text of its own and reads as "CONNECTING".
    EXPECT_STREQ(info.statusAsStr(), "CONNECTING");
    info.setStatus(CoreEnumTypes::CONNECTED);
    EXPECT_TRUE(info.isConnected());
    info.setSwitchingServers(true);
    EXPECT_TRUE(info.isSwitchingServers());
}

TEST(ConnectionInfo, TextsAreOwnedCopiesAndNullClears)
{
    ConnectionInfo info;
    char* text = strdup("10.8.0.2");
    info.setLocalIPV4(text);
    info.setLocalIPv6(text);
    info.setVpnDNS(text);
    info.setVpnGateway(text);
    // The buffer is overwritten with 'x' and freed before anything is read back. A setter that
    // kept the caller's pointer would show the 'x's or freed memory instead of the address.
    memset(text, 'x', strlen(text));
    free(text);
    EXPECT_STREQ(info.localIpv4(), "10.8.0.2");
    EXPECT_STREQ(info.localIpv6(), "10.8.0.2");
    EXPECT_STREQ(info.vpnDSN(), "10.8.0.2");
    EXPECT_STREQ(info.vpnGateway(), "10.8.0.2");

    info.setLocalIPV4(nullptr);
    EXPECT_EQ(info.localIpv4(), nullptr);
    info.setVpnDNS(nullptr);
    info.setVpnGateway(nullptr);
    EXPECT_EQ(info.vpnDSN(), nullptr);
    EXPECT_EQ(info.vpnGateway(), nullptr);
    // An empty string is stored as empty text, which is distinct from the null that clears the
    // field.
    info.setLocalIPV4("");
    EXPECT_STREQ(info.localIpv4(), "");
    info.clearIPs();
    EXPECT_EQ(info.localIpv4(), nullptr);
    EXPECT_EQ(info.localIpv6(), nullptr);
}

TEST(ConnectionInfo, SetParamsTakesOwnership)
{
    ConnectionInfo info;
    std::unique_ptr<CommandParameters> first(new CommandParameters());
    first->setServerAddr("first");
    CommandParameters* raw = first.get();
    // setParams takes the unique_ptr by reference and leaves it null. The record then holds the
    // very object the caller made, as the raw pointer comparison shows.
    info.setParams(first);
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(info.params(), raw);

    std::unique_ptr<CommandParameters> second(new CommandParameters());
    second->setServerAddr("second");
    // A second call replaces the held parameters, so serverAddr now answers "second".
    info.setParams(second);
    EXPECT_EQ(second, nullptr);
    ASSERT_NE(info.params(), nullptr);
    EXPECT_STREQ(info.params()->serverAddr(), "second");

    std::unique_ptr<CommandParameters> empty;
    // Passing an empty pointer drops the held parameters instead of keeping the old ones.
    info.setParams(empty);
    EXPECT_EQ(info.params(), nullptr);

    std::unique_ptr<CommandParameters> third(new CommandParameters());
    info.setParams(third);
    info.clearParams();
    EXPECT_EQ(info.params(), nullptr);

    info.setCurrentProtocol(CoreEnumTypes::WIREGUARD);
    EXPECT_EQ(info.currentProtocol(), CoreEnumTypes::WIREGUARD);
    // Any nonzero value is returned unchanged, in contrast to the 0 of a fresh record.
    info.setConnectedSince(1700000000);
    EXPECT_EQ(info.connectedSince(), 1700000000);
}

} // namespace
