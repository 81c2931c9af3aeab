/*
 * Checks that each named system path maps to its fixed text, and how that text moves under a root
 * folder taken from the environment. The first test walks a table of every named path. For each
 * one it compares the fixed text, the path resolved with the root variable unset, and the path
 * resolved under a temporary root written with and without a trailing slash. The second test gives
 * other texts straight to the resolver: an unnamed absolute path, a root of '/', a relative name
 * and the empty text.
 */
#include "platform/systempaths.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/testsupport.h"

namespace {

// The paths as the system names them: the daemon's files, its client's and
// the tools' share these texts.
const struct {
    SystemPath which;
    const char* fixed;
    // Whether a set root goes in front of the fixed text; the WireGuard run folder is the one row
    // where it does not.
    bool insideRoot;
} kExpected[] = {
    {SystemPath::SupportFolder, "/Library/Application Support/Velmora", true},
    {SystemPath::LogFolder, "/Library/Logs/Velmora", true},
    {SystemPath::MainLog, "/Library/Logs/Velmora/VelmoraCore.log", true},
    {SystemPath::KillSwitchRules, "/etc/pf.velmora.conf", true},
    {SystemPath::Hosts, "/etc/hosts", true},
    {SystemPath::HostsTemporary, "/etc/hosts.velmora", true},
    {SystemPath::OpenVPNManagementFolder, "/var/run/velmora-openvpn", true},
    {SystemPath::ServiceSocket, "/var/run/com.velmora.Pellorix.sock", true},
    {SystemPath::CodeSignAnchor, "/etc/codesign/anchor.pem", true},
    {SystemPath::WireguardRunFolder, "/var/run/wireguard", false},
};

TEST(SystemPaths, EachPathWithAndWithoutTheRoot)
{
    // Keeps this table as long as the resolver's own table, so a path added there without a row
    // here makes the test fail.
    ASSERT_EQ(std::size(kExpected), std::size(SystemPaths::kTable));
    TempDir root;
    for (const auto& expected : kExpected) {
        SCOPED_TRACE(expected.fixed);
        EXPECT_STREQ(expected.fixed, SystemPaths::fixed(expected.which));
        {
            // With the root variable unset, every named path resolves to its fixed text unchanged.
            ScopedEnv unset("PELLORIX_ROOT", nullptr);
            EXPECT_EQ(expected.fixed, SystemPaths::path(expected.which));
        }
        // A trailing '/' of the setting makes no double one.
        for (const std::string& setting : {root.path(), root.path() + "/"}) {
            ScopedEnv set("PELLORIX_ROOT", setting.c_str());
            // With a root of /tmp/x, a setting of either /tmp/x or /tmp/x/ turns /etc/hosts into
            // /tmp/x/etc/hosts.
            EXPECT_EQ(expected.insideRoot ? root.path() + expected.fixed : expected.fixed,
                      SystemPaths::path(expected.which));
        }
    }
}

TEST(SystemPaths, OtherFixedPathsGoInsideTheRootToo)
{
    TempDir root;
    struct Case {
        const char* root; // null: unset
        const char* fixed;
        std::string expected;
    };
    // A root of '/' leaves an absolute text as it is, with no doubled slash. Texts not starting
    // with '/' (the relative name, the empty text) are not prefixed even under a real root.
    const Case cases[] = {
        {nullptr, "/Library/Logs/Velmora/Velmora_Wireguard.log", "/Library/Logs/Velmora/Velmora_Wireguard.log"},
        {root.path().c_str(), "/Library/Logs/Velmora/Velmora_Wireguard.log",
         root.path() + "/Library/Logs/Velmora/Velmora_Wireguard.log"},
        {"/", "/etc/hosts", "/etc/hosts"},
        {root.path().c_str(), "relative/name", "relative/name"},
        {root.path().c_str(), "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.root ? c.root : "(unset)") + " " + c.fixed);
        ScopedEnv set("PELLORIX_ROOT", c.root);
        EXPECT_EQ(c.expected, SystemPaths::resolve(c.fixed));
    }
}

} // namespace
