// The profile check: what openvpn would take for an option that runs a
// program, loads code or writes a file, however the line is spelt.
#include "protocol/openvpnprofile.h"

#include "tests/testsupport.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

namespace {

std::string text(const CString& s) { return s.m_text ? s.m_text : ""; }

const char* const kOrdinary =
    "# a client profile as users have them\n"
    "client\n"
    "dev tun\n"
    "proto udp\n"
    "remote vpn.example.net 1194 # up and down are words here\n"
    "resolv-retry infinite\n"
    "nobind\n"
    "persist-key\n"
    "persist-tun\n"
    "remote-cert-tls server\n"
    "auth-user-pass\n"
    "data-ciphers AES-256-GCM:AES-128-GCM\n"
    "providers legacy default\n"
    "script-security 1\n"
    "up-delay\n"
    "setenv UV_ID 1\n"
    "; down /old/script\n"
    "verb 3\r\n"
    "<ca>\n"
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBszCCAVmgAwIBAgIUQ2VydGlmaWNhdGUgZm9yIHRlc3RzMAoGCCqGSM49BAMC\n"
    "-----END CERTIFICATE-----\n"
    "</ca>\n"
    "<connection>\n"
    "remote other.example.net 443 tcp\n"
    "</connection>\n";

TEST(OpenVPNProfileTest, AnOrdinaryProfilePasses)
{
    CString reason;
    EXPECT_TRUE(OpenVPNProfile::check(kOrdinary, reason)) << text(reason);
    EXPECT_TRUE(OpenVPNProfile::check("", reason));
}

TEST(OpenVPNProfileTest, OptionsThatRunOrLoadOrWriteAreRefusedHoweverSpelt)
{
    struct Case {
        const char* line;
        const char* option; // as the reason names it
    } cases[] = {
        {"up /tmp/x.sh", "up"},
        {"down /tmp/x.sh", "down"},
        {"route-up /tmp/x.sh", "route-up"},
        {"ipchange /tmp/x.sh", "ipchange"},
        {"tls-verify /tmp/x.sh", "tls-verify"},
        {"auth-user-pass-verify /tmp/x.sh via-env", "auth-user-pass-verify"},
        {"iproute /tmp/ip", "iproute"},
        {"plugin /tmp/x.so", "plugin"},
        {"engine dynamic", "engine"},
        {"providers /tmp/evil", "providers"},
        {"providers legacy ../../tmp/evil", "providers"},
        {"config /tmp/more.ovpn", "config"},
        {"cd /tmp", "cd"},
        {"log /etc/passwd", "log"},
        {"writepid /etc/shadow", "writepid"},
        {"status /etc/sudoers 1", "status"},
        {"script-security 2", "script-security"},
        {"script-security 3 system", "script-security"},
        {"script-security", "script-security"},
        {"script-security \"2\"", "script-security"},
        // Spellings openvpn reads as the same option.
        {"  \tup /tmp/x.sh", "up"},
        {"--up /tmp/x.sh", "up"},
        {"\"up\" /tmp/x.sh", "up"},
        {"'up' /tmp/x.sh", "up"},
        {"u\\p /tmp/x.sh", "up"},
        {"\"u\\p\" /tmp/x.sh", "up"},
        {"up\r", "up"},
        {"<up>", "up"},
        {"--<up>", "up"},
        {"<plugin>", "plugin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        CString reason;
        std::string profile = std::string("client\n") + c.line + "\nverb 3\n";
        EXPECT_FALSE(OpenVPNProfile::check(profile, reason));
        EXPECT_EQ(text(reason), std::string("line 2 holds the option \"") + c.option + "\", which is not allowed");
    }
}

TEST(OpenVPNProfileTest, WhatOpenvpnReadsElsewhereIsChecked)
{
    struct Case {
        const char* name;
        std::string profile;
        bool ok;
    } cases[] = {
        {"inside a connection block", "<connection>\nremote a 1\nup /tmp/x\n</connection>\n", false},
        {"after a byte-order mark", "\xEF\xBB\xBFup /tmp/x\n", false},
        {"a NUL byte", std::string("client\n\0up /tmp/x\n", 18), false},
        // openvpn reads a longer line in pieces: the rest would be a line.
        {"a line longer than openvpn reads at once", "setenv X " + std::string(250, 'a') + "up /tmp/x\n", false},
        {"the longest line openvpn reads whole", "setenv X " + std::string(OpenVPNProfile::kMaxLine - 9, 'a') + "\n",
         true},
        {"the last line without a line feed", "client\nup /tmp/x", false},
        {"comments", "#up /tmp/x\n;up /tmp/x\n  # up\n", true},
        {"similar names", "upx\nup-restart\ndown-pre\nscript-security 0\n", true},
    };
    for (const Case& c : cases) {
        CString reason;
        EXPECT_EQ(OpenVPNProfile::check(c.profile, reason), c.ok) << c.name << ": " << text(reason);
    }
}

TEST(OpenVPNProfileTest, ReadTakesARegularFileOnly)
{
    TempDir dir;
    std::string text_;
    CString reason;
    ASSERT_TRUE(writeWholeFile(dir.file("ok.ovpn"), kOrdinary, 0600));
    EXPECT_TRUE(OpenVPNProfile::read(dir.file("ok.ovpn").c_str(), text_, reason)) << text(reason);
    EXPECT_EQ(text_, kOrdinary);

    ASSERT_TRUE(writeWholeFile(dir.file("up.ovpn"), "up /tmp/x\n"));
    EXPECT_FALSE(OpenVPNProfile::read(dir.file("up.ovpn").c_str(), text_, reason));
    EXPECT_EQ(text(reason), dir.file("up.ovpn") + ": line 1 holds the option \"up\", which is not allowed");

    // A pipe nobody writes to must not hold the connection.
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    EXPECT_FALSE(OpenVPNProfile::read(dir.file("fifo").c_str(), text_, reason));
    EXPECT_FALSE(OpenVPNProfile::read(dir.path().c_str(), text_, reason));
    EXPECT_FALSE(OpenVPNProfile::read(dir.file("missing").c_str(), text_, reason));
    ASSERT_TRUE(writeWholeFile(dir.file("big"), std::string(OpenVPNProfile::kMaxSize + 1, '#')));
    EXPECT_FALSE(OpenVPNProfile::read(dir.file("big").c_str(), text_, reason));
}

} // namespace
