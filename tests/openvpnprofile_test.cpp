// The profile check: only the options of a provider's client profile, in
// forms that name no file, however openvpn would come to read them.
#include "protocol/openvpnprofile.h"

#include "tests/testsupport.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string text(const CString& s) { return s.m_text ? s.m_text : ""; }

const char* const kPem = "-----BEGIN CERTIFICATE-----\n"
                         "MIIBszCCAVmgAwIBAgIUQ2VydGlmaWNhdGUgZm9yIHRlc3RzMAoGCCqGSM49BAMC\n"
                         "-----END CERTIFICATE-----\n";

// Each listed option in a form a provider's profile has it.
const std::map<std::string, std::string> kSamples = {
    {"client", "client"},
    {"pull", "pull"},
    {"tls-client", "tls-client"},
    {"dev", "dev tun"},
    {"dev-type", "dev-type tun"},
    {"proto", "proto udp"},
    {"remote", "remote vpn.example.net 1194 udp"},
    {"remote-random", "remote-random"},
    {"remote-random-hostname", "remote-random-hostname"},
    {"port", "port 1194"},
    {"rport", "rport 1194"},
    {"lport", "lport 0"},
    {"nobind", "nobind"},
    {"float", "float"},
    {"resolv-retry", "resolv-retry infinite"},
    {"persist-key", "persist-key"},
    {"persist-tun", "persist-tun"},
    {"persist-remote-ip", "persist-remote-ip"},
    {"sndbuf", "sndbuf 393216"},
    {"rcvbuf", "rcvbuf 393216"},
    {"fast-io", "fast-io"},
    {"disable-dco", "disable-dco"},
    {"push-peer-info", "push-peer-info"},
    {"http-proxy", "http-proxy proxy.example.net 8080"},
    {"socks-proxy", "socks-proxy 127.0.0.1 1080"},
    {"explicit-exit-notify", "explicit-exit-notify 2"},
    {"ca", std::string("<ca>\n") + kPem + "</ca>"},
    {"cert", std::string("<cert>\n") + kPem + "</cert>"},
    {"key", "<key>\n-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIA==\n-----END PRIVATE KEY-----\n</key>"},
    {"extra-certs", std::string("<extra-certs>\n") + kPem + "</extra-certs>"},
    {"pkcs12", "<pkcs12>\nMIIBszCCAVmgAwIBAgIUQ2VydGlmaWNhdGUgZm9yIHRlc3Rz\n</pkcs12>"},
    {"tls-auth", "<tls-auth>\n-----BEGIN OpenVPN Static key V1-----\n00\n-----END OpenVPN Static key V1-----\n</tls-auth>"},
    {"tls-crypt", "<tls-crypt>\n-----BEGIN OpenVPN Static key V1-----\n00\n-----END OpenVPN Static key V1-----\n</tls-crypt>"},
    {"tls-crypt-v2", "<tls-crypt-v2>\n-----BEGIN OpenVPN tls-crypt-v2 client key-----\n00\n"
                     "-----END OpenVPN tls-crypt-v2 client key-----\n</tls-crypt-v2>"},
    {"key-direction", "key-direction 1"},
    {"remote-cert-tls", "remote-cert-tls server"},
    {"remote-cert-ku", "remote-cert-ku a0 88"},
    {"remote-cert-eku", "remote-cert-eku \"TLS Web Server Authentication\""},
    {"verify-x509-name", "verify-x509-name 'C=US, CN=server' subject"},
    {"cipher", "cipher AES-256-CBC"},
    {"data-ciphers", "data-ciphers AES-256-GCM:AES-128-GCM:CHACHA20-POLY1305"},
    {"data-ciphers-fallback", "data-ciphers-fallback AES-256-CBC"},
    {"ncp-ciphers", "ncp-ciphers AES-256-GCM:AES-128-GCM"},
    {"auth", "auth SHA512"},
    {"tls-cipher", "tls-cipher TLS-ECDHE-RSA-WITH-AES-256-GCM-SHA384"},
    {"tls-ciphersuites", "tls-ciphersuites TLS_AES_256_GCM_SHA384"},
    {"tls-groups", "tls-groups X25519:prime256v1"},
    {"tls-version-min", "tls-version-min 1.2 or-highest"},
    {"tls-version-max", "tls-version-max 1.3"},
    {"tls-cert-profile", "tls-cert-profile preferred"},
    {"ecdh-curve", "ecdh-curve secp384r1"},
    {"replay-window", "replay-window 128 30"},
    {"mute-replay-warnings", "mute-replay-warnings"},
    {"providers", "providers legacy default"},
    {"compress", "compress lz4-v2"},
    {"comp-lzo", "comp-lzo no"},
    {"allow-compression", "allow-compression no"},
    {"verb", "verb 3"},
    {"mute", "mute 20"},
    {"keepalive", "keepalive 10 60"},
    {"ping", "ping 10"},
    {"ping-restart", "ping-restart 60"},
    {"ping-exit", "ping-exit 120"},
    {"ping-timer-rem", "ping-timer-rem"},
    {"connect-retry", "connect-retry 2 300"},
    {"connect-retry-max", "connect-retry-max 3"},
    {"connect-timeout", "connect-timeout 10"},
    {"server-poll-timeout", "server-poll-timeout 4"},
    {"hand-window", "hand-window 30"},
    {"tls-timeout", "tls-timeout 2"},
    {"reneg-sec", "reneg-sec 0"},
    {"reneg-bytes", "reneg-bytes 0"},
    {"reneg-pkts", "reneg-pkts 0"},
    {"tran-window", "tran-window 3600"},
    {"inactive", "inactive 3600 10000000"},
    {"tun-mtu", "tun-mtu 1500"},
    {"tun-mtu-extra", "tun-mtu-extra 32"},
    {"link-mtu", "link-mtu 1542"},
    {"mssfix", "mssfix 1450"},
    {"fragment", "fragment 1300"},
    {"mtu-disc", "mtu-disc yes"},
    {"redirect-gateway", "redirect-gateway def1 bypass-dhcp ipv6"},
    {"redirect-private", "redirect-private local"},
    {"route-nopull", "route-nopull"},
    {"pull-filter", "pull-filter ignore \"route-ipv6\""},
    {"route", "route 10.0.0.0 255.0.0.0 net_gateway"},
    {"route-ipv6", "route-ipv6 2000::/3"},
    {"route-metric", "route-metric 10"},
    {"route-delay", "route-delay 2"},
    {"dhcp-option", "dhcp-option DNS 10.8.0.1"},
    {"block-ipv6", "block-ipv6"},
    {"block-outside-dns", "block-outside-dns"},
    {"auth-user-pass", "auth-user-pass"},
    {"auth-nocache", "auth-nocache"},
    {"script-security", "script-security 1"},
    {"setenv", "setenv UV_CLIENT_ID 42"},
    {"connection", "<connection>\nremote other.example.net 443 tcp\n</connection>"},
};

TEST(OpenVPNProfileTest, EveryListedOptionPassesInItsForm)
{
    std::set<std::string> listed;
    for (const std::string& name : OpenVPNProfile::listedOptions())
        listed.insert(name);
    std::set<std::string> sampled;
    for (const auto& sample : kSamples)
        sampled.insert(sample.first);
    // A new option on the list comes with its sample here.
    EXPECT_EQ(listed, sampled);

    std::string all;
    for (const auto& sample : kSamples) {
        SCOPED_TRACE(sample.second);
        CString reason;
        EXPECT_TRUE(OpenVPNProfile::check(sample.second + "\n", reason)) << text(reason);
        // Wrapped as older openvpn versions are told to skip what they do not know.
        if (OpenVPNProfile::formOf(sample.first) != OpenVPNProfile::InlineOnly) {
            EXPECT_TRUE(OpenVPNProfile::check("setenv opt " + sample.second + "\n", reason)) << text(reason);
        }
        all += sample.second + "\r\n";
    }
    CString reason;
    EXPECT_TRUE(OpenVPNProfile::check(all, reason)) << text(reason);
}

// What a provider hands out: inline certificates and keys, a login through
// the dialogue, comments and blanks in every place openvpn allows them.
const char* const kProviderProfile =
    "\xEF\xBB\xBF# Example VPN, profile for vpn12.example.net\n"
    "client\n"
    "dev tun\n"
    "proto udp\n"
    "remote vpn12.example.net 1194\n"
    "remote vpn12b.example.net 443 tcp ; a second way in\n"
    "remote-random\n"
    "resolv-retry infinite\n"
    "nobind\n"
    "persist-key\n"
    "persist-tun\n"
    "\n"
    "remote-cert-tls server\n"
    "verify-x509-name vpn12.example.net name\n"
    "data-ciphers AES-256-GCM:AES-128-GCM\n"
    "cipher AES-256-CBC\n"
    "auth SHA512\n"
    "tls-version-min 1.2\n"
    "auth-user-pass\n"
    "auth-nocache\n"
    "setenv CLIENT_CERT 0\n"
    "setenv opt block-outside-dns\n"
    "comp-lzo no\n"
    "verb 3\r\n"
    "  mute 20\n"
    "ping 15\n"
    "ping-restart 60\n"
    "mssfix 1450\n"
    "explicit-exit-notify\n"
    "key-direction 1\n"
    "<ca>\n-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n</ca>\n"
    "<cert>\n-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n</cert>\n"
    "<key>\n-----BEGIN PRIVATE KEY-----\nMC4C\n-----END PRIVATE KEY-----\n</key>\n"
    "<tls-auth>\n-----BEGIN OpenVPN Static key V1-----\n00ff\n-----END OpenVPN Static key V1-----\n</tls-auth>\n";

TEST(OpenVPNProfileTest, AProviderProfilePasses)
{
    CString reason;
    EXPECT_TRUE(OpenVPNProfile::check(kProviderProfile, reason)) << text(reason);
    EXPECT_TRUE(OpenVPNProfile::check("", reason)) << text(reason);
}

TEST(OpenVPNProfileTest, EverySpellingOfAnOptionOffTheListIsRefused)
{
    struct Case {
        const char* line;
        const char* reason; // after "line 2 holds the option "
    } cases[] = {
        // Programs, code, further configurations, files written.
        {"up /tmp/x.sh", "\"up\", which is not allowed"},
        {"route-up /tmp/x.sh", "\"route-up\", which is not allowed"},
        {"tls-verify /tmp/x.sh", "\"tls-verify\", which is not allowed"},
        {"iproute /tmp/ip", "\"iproute\", which is not allowed"},
        {"plugin /tmp/x.so", "\"plugin\", which is not allowed"},
        {"engine dynamic", "\"engine\", which is not allowed"},
        {"config /tmp/more.ovpn", "\"config\", which is not allowed"},
        {"cd /tmp", "\"cd\", which is not allowed"},
        {"log /etc/passwd", "\"log\", which is not allowed"},
        {"writepid /etc/shadow", "\"writepid\", which is not allowed"},
        {"status /etc/sudoers 1", "\"status\", which is not allowed"},
        {"daemon", "\"daemon\", which is not allowed"},
        {"user nobody", "\"user\", which is not allowed"},
        {"script-security 2", "\"script-security\", which is allowed only with level 0 or 1"},
        {"script-security \"2\"", "\"script-security\", which is allowed only with level 0 or 1"},
        {"script-security", "\"script-security\", which is allowed only with level 0 or 1"},
        {"providers /tmp/evil", "\"providers\", which is allowed only with names of OpenSSL's own providers"},
        {"providers legacy ../../tmp/evil", "\"providers\", which is allowed only with names of OpenSSL's own providers"},
        // Options that make unknown ones pass.
        {"ignore-unknown-option up", "\"ignore-unknown-option\", which is not allowed"},
        {"setenv FORWARD_COMPATIBLE 1",
         "\"setenv\", which is allowed only for a plain variable (UV_ names and profile hints) with at most one value"},
        // Unwrapped as openvpn unwraps them.
        {"setenv opt up /tmp/x.sh", "\"up\", which is not allowed"},
        {"setenv opt script-security 2", "\"script-security\", which is allowed only with level 0 or 1"},
        {"setenv opt config /tmp/more.ovpn", "\"config\", which is not allowed"},
        {"setenv opt setenv opt up /tmp/x.sh", "\"up\", which is not allowed"},
        {"--setenv opt \"up\" /tmp/x.sh", "\"up\", which is not allowed"},
        {"setenv opt --up /tmp/x.sh", "\"--up\", which is not allowed"},
        {"setenv opt", "\"setenv opt\", which is not allowed"},
        {"setenv opt ca /root/ca.crt", "\"ca\", which is allowed only as the inline block <ca>"},
        // Variables that reach the programs openvpn runs, or that it reads.
        {"setenv LD_PRELOAD /tmp/x.so",
         "\"setenv\", which is allowed only for a plain variable (UV_ names and profile hints) with at most one value"},
        {"setenv IV_SSO openurl",
         "\"setenv\", which is allowed only for a plain variable (UV_ names and profile hints) with at most one value"},
        {"setenv UV_X=Y 1",
         "\"setenv\", which is allowed only for a plain variable (UV_ names and profile hints) with at most one value"},
        {"setenv GENERIC_CONFIG",
         "\"setenv\", which is allowed only for a plain variable (UV_ names and profile hints) with at most one value"},
        {"setenv PUSH_PEER_INFO 1",
         "\"setenv\", which is allowed only for a plain variable (UV_ names and profile hints) with at most one value"},
        {"setenv SERVER_POLL_TIMEOUT",
         "\"setenv\", which is allowed only for a plain variable (UV_ names and profile hints) with at most one value"},
        // Files openvpn would read as root.
        {"auth-user-pass /root/file", "\"auth-user-pass\", which is allowed only alone, without arguments"},
        {"askpass", "\"askpass\", which is not allowed"},
        {"askpass /root/pass", "\"askpass\", which is not allowed"},
        {"http-proxy proxy 8080 /root/authfile basic", "\"http-proxy\", which is allowed only with a server and a port"},
        {"http-proxy proxy 8080 auto", "\"http-proxy\", which is allowed only with a server and a port"},
        {"socks-proxy proxy 1080 /root/authfile", "\"socks-proxy\", which is allowed only with a server and a port"},
        {"ca /path/ca.crt", "\"ca\", which is allowed only as the inline block <ca>"},
        {"tls-auth /etc/ta.key 1", "\"tls-auth\", which is allowed only as the inline block <tls-auth>"},
        {"pkcs12 /root/id.p12", "\"pkcs12\", which is allowed only as the inline block <pkcs12>"},
        {"secret /root/static.key", "\"secret\", which is not allowed"},
        {"crl-verify /root/crl.pem", "\"crl-verify\", which is not allowed"},
        {"dev-node /dev/sda", "\"dev-node\", which is not allowed"},
        {"dev ../../root/x", "\"dev\", which is allowed only with a plain interface name"},
        {"dev tun extra", "\"dev\", which is allowed only with a plain interface name"},
        // The daemon's own dialogue with openvpn.
        {"management 127.0.0.1 7505", "\"management\", which is not allowed"},
        {"management-client-auth", "\"management-client-auth\", which is not allowed"},
        {"auth-retry interact", "\"auth-retry\", which is not allowed"},
        {"static-challenge \"Code\" 1", "\"static-challenge\", which is not allowed"},
        // Spellings openvpn reads as the same option.
        {"  \tup /tmp/x.sh", "\"up\", which is not allowed"},
        {"--up /tmp/x.sh", "\"up\", which is not allowed"},
        {"\"up\" /tmp/x.sh", "\"up\", which is not allowed"},
        {"'up' /tmp/x.sh", "\"up\", which is not allowed"},
        {"u\\p /tmp/x.sh", "\"up\", which is not allowed"},
        {"\"u\\p\" /tmp/x.sh", "\"up\", which is not allowed"},
        {"up\r", "\"up\", which is not allowed"},
        {"Client", "\"Client\", which is not allowed"},
        {"client extra", "\"client\", which is allowed only alone, without arguments"},
        {"--client\rup /tmp/x.sh", "\"client\", which is allowed only alone, without arguments"},
        // Inline blocks of anything but data.
        {"<up>", "\"up\", which is not allowed"},
        {"--<up>", "\"up\", which is not allowed"},
        {"\"<plugin>\"", "\"plugin\", which is not allowed"},
        {"<verb>", "\"<verb>\", which is not allowed"},
        {"<auth-user-pass>", "\"<auth-user-pass>\", which is not allowed"},
        {"<dh>", "\"dh\", which is not allowed"},
        {"<>", "\"\", which is not allowed"},
        {"connection x", "\"connection\", which is allowed only as the inline block <connection>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        CString reason;
        // Every block is closed, so a refusal is the line's own.
        std::string profile = std::string("client\n") + c.line + "\nverb 3\n";
        std::string line = c.line;
        size_t open = line.find('<');
        if (open != std::string::npos && open < 3)
            profile += "data\n</" + line.substr(open + 1, line.find('>') - open - 1) + ">\n";
        EXPECT_FALSE(OpenVPNProfile::check(profile, reason));
        EXPECT_EQ(text(reason), std::string("line 2 holds the option ") + c.reason);
    }
}

TEST(OpenVPNProfileTest, InlineDataAndConnectionBlocksAreReadAsOpenvpnReadsThem)
{
    struct Case {
        const char* name;
        std::string profile;
        const char* reason; // empty: accepted
    } cases[] = {
        {"data lines that look like options", "<ca>\nup /tmp/x\nplugin /tmp/x.so\n<up>\n</ca>\n", ""},
        {"the closing tag after blanks ends the block, the rest of its line dropped",
         "<ca>\nx\n  \t</ca> up /tmp/x\nverb 3\n", ""},
        {"a line after the closing tag is an option again", "<ca>\nx\n  </ca>\nup /tmp/x\n</ca>\n",
         "line 4 holds the option \"up\", which is not allowed"},
        {"a tag that is not the closing one is data", "<ca>\n</ca\n</cert>\nup /tmp/x\n</ca>\n", ""},
        {"an unclosed block", "client\n<ca>\nx\n", "line 2 opens the inline block <ca>, which is never closed"},
        {"an option inside a connection block", "<connection>\nremote a 1\nup /tmp/x\n</connection>\n",
         "line 3 holds the option \"up\", which is not allowed"},
        {"setenv opt inside a connection block", "<connection>\nsetenv opt up /tmp/x\n</connection>\n",
         "line 2 holds the option \"up\", which is not allowed"},
        {"a file option inside a connection block", "<connection>\nhttp-proxy p 80 /root/f\n</connection>\n",
         "line 2 holds the option \"http-proxy\", which is allowed only with a server and a port"},
        {"inline data inside a connection block", "<connection>\nremote a 1\n<ca>\nup /tmp/x\n</ca>\n</connection>\n",
         ""},
        // openvpn ends the outer block at the first closing tag, inside the
        // inner one: the inner block is then never closed.
        {"a connection block closed inside its own inline block",
         "<connection>\n<ca>\n</connection>\n</ca>\n", "line 2 opens the inline block <ca>, which is never closed"},
        {"a connection block inside another", "<connection>\n<connection>\nremote a 1\n</connection>\n</connection>\n",
         "line 2 opens the inline block <connection>, which is never closed"},
        {"after a byte-order mark", "\xEF\xBB\xBFup /tmp/x\n", "line 1 holds the option \"up\", which is not allowed"},
        // Skipped at the start of the file only.
        {"a byte-order mark on a later line", "client\n\xEF\xBB\xBFverb 3\n",
         "line 2 holds the option \"\xEF\xBB\xBFverb\", which is not allowed"},
        {"a NUL byte", std::string("client\n\0up /tmp/x\n", 18), "the profile holds a NUL byte"},
        // openvpn reads a longer line in pieces: the rest would be a line.
        {"a line longer than openvpn reads at once", "remote " + std::string(250, 'a') + "up /tmp/x\n",
         "line 1 is longer than openvpn reads at once"},
        {"a data line longer than openvpn reads at once", "<ca>\n" + std::string(250, 'a') + "</ca>\nup /tmp/x\n</ca>\n",
         "line 2 is longer than openvpn reads at once"},
        {"the longest line openvpn reads whole", "remote " + std::string(OpenVPNProfile::kMaxLine - 7, 'a') + "\n", ""},
        {"the last line without a line feed", "client\nup /tmp/x", "line 2 holds the option \"up\", which is not allowed"},
        {"comments", "#up /tmp/x\n;up /tmp/x\n  # up\nverb 3 # up\n", ""},
        // The escaped line feed is the last word: a file named "\n".
        {"a backslash before the line feed", "auth-user-pass \\\nverb 3\n",
         "line 1 holds the option \"auth-user-pass\", which is allowed only alone, without arguments"},
        {"an escaped blank begins a word", "\\ up /tmp/x\n", "line 1 holds the option \" up\", which is not allowed"},
        // openvpn refuses these lines, and so does the check.
        {"a quote left open", "client\nverb \"3\n", "line 2 leaves a quote or an escape open"},
        {"an escape at the end of the file", "client\nverb 3\\", "line 2 leaves a quote or an escape open"},
        {"similar names", "upx\n", "line 1 holds the option \"upx\", which is not allowed"},
        {"setenv names openvpn reads as options", "setenv REMOTE_RANDOM_HOSTNAME\nsetenv PUSH_PEER_INFO\n"
                                                   "setenv SERVER_POLL_TIMEOUT 4\nsetenv FRIENDLY_NAME \"Example VPN\"\n", ""},
    };
    for (const Case& c : cases) {
        CString reason;
        bool expected = *c.reason == '\0';
        EXPECT_EQ(OpenVPNProfile::check(c.profile, reason), expected) << c.name << ": " << text(reason);
        if (!expected) {
            EXPECT_EQ(text(reason), c.reason) << c.name;
        }
    }
}

// The file is read with the rights of whoever asked for it.
TEST(OpenVPNProfileTest, ReadTakesARegularFileTheRequesterMayRead)
{
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ClientIdentity nobody;
    nobody.uid = 65534;
    nobody.gid = 65534;
    std::string read;
    CString reason;
    ASSERT_TRUE(writeWholeFile(dir.file("ok.ovpn"), kProviderProfile, 0644));
    EXPECT_TRUE(OpenVPNProfile::read(dir.file("ok.ovpn").c_str(), &nobody, read, reason)) << text(reason);
    EXPECT_EQ(read, kProviderProfile);

    ASSERT_TRUE(writeWholeFile(dir.file("roots.ovpn"), kProviderProfile, 0600));
    EXPECT_FALSE(OpenVPNProfile::read(dir.file("roots.ovpn").c_str(), &nobody, read, reason));
    EXPECT_EQ(text(reason), dir.file("roots.ovpn") + ": Permission denied");
    EXPECT_TRUE(read.empty());
    // Without a requester: the daemon's own rights.
    EXPECT_TRUE(OpenVPNProfile::read(dir.file("roots.ovpn").c_str(), nullptr, read, reason)) << text(reason);

    ASSERT_TRUE(writeWholeFile(dir.file("up.ovpn"), "up /tmp/x\n"));
    EXPECT_FALSE(OpenVPNProfile::read(dir.file("up.ovpn").c_str(), &nobody, read, reason));
    EXPECT_EQ(text(reason), dir.file("up.ovpn") + ": line 1 holds the option \"up\", which is not allowed");

    // A pipe nobody writes to must not hold the connection.
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0666), 0);
    EXPECT_FALSE(OpenVPNProfile::read(dir.file("fifo").c_str(), &nobody, read, reason));
    EXPECT_EQ(text(reason), dir.file("fifo") + ": not a regular file");
    EXPECT_FALSE(OpenVPNProfile::read(dir.path().c_str(), &nobody, read, reason));
    EXPECT_FALSE(OpenVPNProfile::read(dir.file("missing").c_str(), &nobody, read, reason));
    EXPECT_EQ(text(reason), dir.file("missing") + ": No such file or directory");
    ASSERT_TRUE(writeWholeFile(dir.file("big"), std::string(OpenVPNProfile::kMaxSize + 1, '#')));
    EXPECT_FALSE(OpenVPNProfile::read(dir.file("big").c_str(), &nobody, read, reason));
}

} // namespace
