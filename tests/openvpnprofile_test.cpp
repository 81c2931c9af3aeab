// The profile check: only the options of a provider's client profile, in
// forms that run nothing and open nothing as root, however openvpn would come
// to read them; the files a profile names written into the copy openvpn reads.
#include "protocol/openvpnprofile.h"

#include "tests/testsupport.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string text(const CString& s) { return s.m_text ? s.m_text : ""; }

// The files of a profile's folder, as a test's reader hands them out; every
// path asked for is recorded.
class FakeFiles {
public:
    explicit FakeFiles(std::map<std::string, std::string> files = {}) : m_files(std::move(files)) {}

    OpenVPNProfile::FileReader reader()
    {
        return [this](const std::string& path, size_t maxSize, std::string& data, CString& reason) {
            m_asked.push_back(path);
            auto found = m_files.find(path);
            if (found == m_files.end()) {
                reason = CString::FormatStr("%s: Permission denied", path.c_str());
                return false;
            }
            if (found->second.size() > maxSize) {
                reason = CString::FormatStr("%s: larger than %zu bytes", path.c_str(), maxSize);
                return false;
            }
            data = found->second;
            return true;
        };
    }
    const std::vector<std::string>& asked() const { return m_asked; }

private:
    std::map<std::string, std::string> m_files;
    std::vector<std::string> m_asked;
};

// The copy a profile in /profiles makes; empty when refused, with the reason.
std::string prepared(const std::string& profile, CString& reason, FakeFiles files = FakeFiles())
{
    std::string copy;
    if (!OpenVPNProfile::prepare(profile, "/profiles", files.reader(), copy, reason))
        EXPECT_TRUE(copy.empty());
    return copy;
}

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
    {"topology", "topology subnet"},
    {"txqueuelen", "setenv opt txqueuelen 1000"},
    {"proto", "proto udp"},
    {"remote", "remote vpn.example.net 1194 udp"},
    {"remote-random", "remote-random"},
    {"remote-random-hostname", "remote-random-hostname"},
    {"port", "port 1194"},
    {"rport", "rport 1194"},
    {"lport", "lport 51820"},
    {"local", "local 192.0.2.10"},
    {"nobind", "nobind"},
    {"float", "float"},
    {"resolv-retry", "resolv-retry infinite"},
    {"persist-key", "persist-key"},
    {"persist-tun", "persist-tun"},
    {"persist-remote-ip", "persist-remote-ip"},
    {"sndbuf", "sndbuf 393216"},
    {"rcvbuf", "rcvbuf 393216"},
    {"fast-io", "fast-io"},
    {"passtos", "passtos"},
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
    {"ns-cert-type", "ns-cert-type server"},
    {"tls-exit", "tls-exit"},
    {"crl-verify", "<crl-verify>\n-----BEGIN X509 CRL-----\nMIIB\n-----END X509 CRL-----\n</crl-verify>"},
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
    {"comp-noadapt", "comp-noadapt"},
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
    {"route-method", "route-method exe"},
    {"dhcp-option", "dhcp-option DNS 10.8.0.1"},
    {"block-ipv6", "block-ipv6"},
    {"block-outside-dns", "setenv opt block-outside-dns"},
    {"auth-user-pass", "auth-user-pass"},
    {"auth-nocache", "auth-nocache"},
    {"auth-retry", "auth-retry none"},
    {"script-security", "script-security 1"},
    {"down-pre", "down-pre"},
    {"setenv", "setenv UV_CLIENT_ID 42"},
    {"ignore-unknown-option", "ignore-unknown-option block-outside-dns register-dns"},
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
        // A profile in the form of a copy is copied as it is.
        EXPECT_EQ(prepared(sample.second + "\n", reason), sample.second + "\n") << text(reason);
        // Wrapped as older openvpn versions are told to skip what they do not
        // know (once: openvpn unwraps no more).
        OpenVPNProfile::Form form = OpenVPNProfile::formOf(sample.first);
        if (form != OpenVPNProfile::InlineOnly && form != OpenVPNProfile::File &&
            sample.second.compare(0, 11, "setenv opt ") != 0) {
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
    // The byte-order mark is openvpn's to skip: the copy goes without it.
    EXPECT_EQ(prepared(kProviderProfile, reason), std::string(kProviderProfile).substr(3)) << text(reason);
}

// What providers and export tools ship beside the certificates: lines
// openvpn takes otherwise than meant, or only on another system, are
// written in a form it takes as meant; the files named are written inline.
TEST(OpenVPNProfileTest, TheCopyHoldsWhatTheProfileMeans)
{
    const std::string ca = "# the provider's CA\n-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
    const std::string ta = "-----BEGIN OpenVPN Static key V1-----\n00ff\n-----END OpenVPN Static key V1-----\n";
    const std::string p12("\x30\x82\x00\x00\xff\x00\x01", 7);
    struct Case {
        const char* name;
        std::string profile;
        std::string copy;
    } cases[] = {
        {"a certificate beside the profile", "ca ca.crt\n", "<ca>\n" + ca + "</ca>\n"},
        {"quoted, after a double dash", "--ca \"ca.crt\"\n", "<ca>\n" + ca + "</ca>\n"},
        {"an absolute path", "ca /etc/vpn/ca.crt\n", "<ca>\n" + ca + "</ca>\n"},
        {"a path into a folder beside it", "cert keys/client.crt\nkey keys/client.key\n",
         "<cert>\n" + ca + "</cert>\n<key>\n" + ta + "</key>\n"},
        {"a file without its last line feed", "tls-crypt tc.key\n", "<tls-crypt>\n" + ta + "</tls-crypt>\n"},
        {"tls-auth and its direction", "tls-auth ta.key 1\n", "<tls-auth>\n" + ta + "</tls-auth>\nkey-direction 1\n"},
        {"tls-auth without one", "tls-auth ta.key\n", "<tls-auth>\n" + ta + "</tls-auth>\n"},
        {"the other files", "extra-certs ca.crt\ntls-crypt-v2 ta.key\ncrl-verify ca.crt\n",
         "<extra-certs>\n" + ca + "</extra-certs>\n<tls-crypt-v2>\n" + ta + "</tls-crypt-v2>\n<crl-verify>\n" + ca +
             "</crl-verify>\n"},
        {"PKCS#12 in Base64", "pkcs12 id.p12\n", "<pkcs12>\nMIIAAP8AAQ==\n</pkcs12>\n"},
        {"wrapped in setenv opt", "setenv opt ca ca.crt\n", "<ca>\n" + ca + "</ca>\n"},
        {"inside a connection block", "<connection>\nremote a 1194\ntls-auth ta.key 0\n</connection>\n",
         "<connection>\nremote a 1194\n<tls-auth>\n" + ta + "</tls-auth>\nkey-direction 0\n</connection>\n"},
        {"a login file, never read", "auth-user-pass creds.txt\n", "auth-user-pass\n"},
        {"scripts allowed, none named", "script-security 2\n", "script-security 1\n"},
        {"a Windows option", "block-outside-dns\n", "setenv opt block-outside-dns\n"},
        {"the same, wrapped", "setenv opt block-outside-dns\n", "setenv opt block-outside-dns\n"},
        {"a Linux option", "txqueuelen 100\n", "setenv opt txqueuelen 100\n"},
        {"a server port below 1024", "port 443\n", "rport 443\n"},
        {"a port name", "port openvpn\n", "rport openvpn\n"},
        {"an unprivileged port", "port 1194\n", "port 1194\n"},
        {"kept as they stand",
         "route-method exe\npasstos\ntls-exit\ncomp-noadapt\ntopology subnet\nlocal 10.0.0.2\n"
         "down-pre\nns-cert-type server\nauth-retry none\nignore-unknown-option block-outside-dns\n"
         "setenv FORWARD_COMPATIBLE 1\n",
         "route-method exe\npasstos\ntls-exit\ncomp-noadapt\ntopology subnet\nlocal 10.0.0.2\n"
         "down-pre\nns-cert-type server\nauth-retry none\nignore-unknown-option block-outside-dns\n"
         "setenv FORWARD_COMPATIBLE 1\n"},
        {"comments and blanks", "# ours\n\nverb 3 ; loud\n", "# ours\n\nverb 3 ; loud\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeFiles files({{"/profiles/ca.crt", ca},
                         {"/etc/vpn/ca.crt", ca},
                         {"/profiles/keys/client.crt", ca},
                         {"/profiles/keys/client.key", ta},
                         {"/profiles/ta.key", ta},
                         {"/profiles/tc.key", ta.substr(0, ta.size() - 1)},
                         {"/profiles/id.p12", p12}});
        CString reason;
        std::string copy = prepared(c.profile, reason, files);
        EXPECT_EQ(copy, c.copy) << text(reason);
        // openvpn is given a copy it reads as it stands.
        EXPECT_TRUE(OpenVPNProfile::check(copy, reason)) << text(reason);
        for (const std::string& asked : files.asked())
            EXPECT_NE(asked, "/profiles/creds.txt");
    }
}

TEST(OpenVPNProfileTest, AFileThatCannotBeInlinedRefusesTheProfileAndNothingOfItIsKept)
{
    const std::string secret = "root-only-secret";
    struct Case {
        const char* name;
        std::string file;   // absent: cannot be read
        const char* reason; // after "line 2 holds the option "ca", whose file "
        bool inConnection;
    } cases[] = {
        {"not readable", "", "cannot be read: /profiles/ca.crt: Permission denied"},
        {"a NUL byte", std::string("x\0", 2) + secret + "\n", "/profiles/ca.crt holds a NUL byte"},
        {"a line openvpn reads in pieces", std::string(255, 'a') + secret + "\n",
         "/profiles/ca.crt has a line longer than openvpn reads at once"},
        // The rest would be read as options.
        {"the closing tag", secret + "\n  </ca>\nup /tmp/x\n", "/profiles/ca.crt holds the closing tag </ca>"},
        {"the closing tag inside <connection>", secret + "\n  </ca>\nup /tmp/x\n",
         "/profiles/ca.crt holds the closing tag </ca>", true},
        {"the closing tag of the <connection> around it", secret + "\n</connection>\nup /tmp/x\n",
         "/profiles/ca.crt holds the closing tag </connection>", true},
        {"larger than a profile", std::string(OpenVPNProfile::kMaxSize + 1, 'a'),
         "cannot be read: /profiles/ca.crt: larger than 1048576 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, std::string> present;
        if (!c.file.empty())
            present["/profiles/ca.crt"] = c.file;
        CString reason;
        const char* profile = c.inConnection ? "<connection>\nca ca.crt\nremote vpn.example\n</connection>\n"
                                             : "client\nca ca.crt\nverb 3\n";
        EXPECT_EQ(prepared(profile, reason, FakeFiles(present)), "");
        EXPECT_EQ(text(reason), std::string("line 2 holds the option \"ca\", whose file ") + c.reason);
    }
}

TEST(OpenVPNProfileTest, TheCopyWithItsFilesStaysWithinItsSize)
{
    const std::string big(OpenVPNProfile::kMaxSize - 100, 'a');
    std::string lines;
    for (size_t at = 0; at < big.size(); at += 100)
        lines += big.substr(at, 99) + "\n";
    FakeFiles files({{"/profiles/big.crt", lines}});
    CString reason;
    EXPECT_NE(prepared("ca big.crt\nextra-certs big.crt\ncert big.crt\n", reason, files), "") << text(reason);
    // A fifth would not fit: it is not even read whole.
    EXPECT_EQ(prepared("ca big.crt\nextra-certs big.crt\ncert big.crt\nkey big.crt\ncrl-verify big.crt\n", reason,
                       FakeFiles({{"/profiles/big.crt", lines}})),
              "");
    EXPECT_NE(text(reason).find("line 5 holds the option \"crl-verify\", whose file cannot be read"), std::string::npos)
        << text(reason);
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
        {"script-security 3", "\"script-security\", which is allowed only with level 0 or 1 (2 is written as 1: no "
                              "script of a profile runs)"},
        {"script-security", "\"script-security\", which is allowed only with level 0 or 1 (2 is written as 1: no "
                            "script of a profile runs)"},
        {"providers /tmp/evil", "\"providers\", which is allowed only with names of OpenSSL's own providers"},
        {"providers legacy ../../tmp/evil", "\"providers\", which is allowed only with names of OpenSSL's own providers"},
        // Options that make unknown ones pass, in forms that could name more.
        {"ignore-unknown-option", "\"ignore-unknown-option\", which is allowed only with option names"},
        {"ignore-unknown-option up /tmp/x", "\"ignore-unknown-option\", which is allowed only with option names"},
        {"setenv FORWARD_COMPATIBLE 2", "\"setenv\", which is allowed only for a plain variable (UV_ names and profile "
                                        "hints) with at most one value, or as FORWARD_COMPATIBLE 1"},
        // Unwrapped as openvpn unwraps them.
        {"setenv opt up /tmp/x.sh", "\"up\", which is not allowed"},
        {"setenv opt config /tmp/more.ovpn", "\"config\", which is not allowed"},
        // Once, as openvpn does: the rest sets a variable "opt".
        {"setenv opt setenv opt up /tmp/x.sh", "\"setenv\", which is allowed only for a plain variable (UV_ names "
                                               "and profile hints) with at most one value, or as FORWARD_COMPATIBLE 1"},
        {"setenv opt setenv opt verb", "\"setenv\", which is allowed only for a plain variable (UV_ names and "
                                       "profile hints) with at most one value, or as FORWARD_COMPATIBLE 1"},
        {"--setenv opt \"up\" /tmp/x.sh", "\"up\", which is not allowed"},
        {"setenv opt --up /tmp/x.sh", "\"--up\", which is not allowed"},
        {"setenv opt", "\"setenv opt\", which is not allowed"},
        // Variables that reach the programs openvpn runs, or that it reads.
        {"setenv LD_PRELOAD /tmp/x.so", "\"setenv\", which is allowed only for a plain variable (UV_ names and profile "
                                        "hints) with at most one value, or as FORWARD_COMPATIBLE 1"},
        {"setenv IV_SSO openurl", "\"setenv\", which is allowed only for a plain variable (UV_ names and profile hints) "
                                  "with at most one value, or as FORWARD_COMPATIBLE 1"},
        {"setenv UV_X=Y 1", "\"setenv\", which is allowed only for a plain variable (UV_ names and profile hints) with "
                            "at most one value, or as FORWARD_COMPATIBLE 1"},
        {"setenv GENERIC_CONFIG", "\"setenv\", which is allowed only for a plain variable (UV_ names and profile "
                                  "hints) with at most one value, or as FORWARD_COMPATIBLE 1"},
        {"setenv PUSH_PEER_INFO 1", "\"setenv\", which is allowed only for a plain variable (UV_ names and profile "
                                    "hints) with at most one value, or as FORWARD_COMPATIBLE 1"},
        {"setenv SERVER_POLL_TIMEOUT", "\"setenv\", which is allowed only for a plain variable (UV_ names and profile "
                                       "hints) with at most one value, or as FORWARD_COMPATIBLE 1"},
        // Files openvpn would read as root, in forms that are no file of the profile.
        {"auth-user-pass /root/file extra", "\"auth-user-pass\", which is allowed only alone, or with a file (never "
                                            "read: the login comes with the request)"},
        {"askpass", "\"askpass\", which is not allowed"},
        {"askpass /root/pass", "\"askpass\", which is not allowed"},
        {"http-proxy proxy 8080 /root/authfile basic", "\"http-proxy\", which is allowed only with a server and a port"},
        {"http-proxy proxy 8080 auto", "\"http-proxy\", which is allowed only with a server and a port"},
        {"socks-proxy proxy 1080 /root/authfile", "\"socks-proxy\", which is allowed only with a server and a port"},
        {"ca", "\"ca\", which is allowed only as the inline block <ca> or with one file"},
        {"ca ca.crt more.crt", "\"ca\", which is allowed only as the inline block <ca> or with one file"},
        {"ca \"\"", "\"ca\", which is allowed only as the inline block <ca> or with one file"},
        {"tls-auth ta.key 2", "\"tls-auth\", which is allowed only as the inline block <tls-auth> or with a file and "
                              "an optional direction 0 or 1"},
        {"crl-verify /etc/crls dir", "\"crl-verify\", which is allowed only as the inline block <crl-verify> or with "
                                     "one file"},
        {"capath /etc/ssl/certs", "\"capath\", which is not allowed"},
        {"secret /root/static.key", "\"secret\", which is not allowed"},
        // Devices, other than a tunnel's, and ports only root may bind.
        {"dev-node /dev/sda", "\"dev-node\", which is not allowed"},
        {"dev disk0", "\"dev\", which is allowed only with tun, tap, utun or null, each with optional digits"},
        {"dev ../../root/x", "\"dev\", which is allowed only with tun, tap, utun or null, each with optional digits"},
        {"dev tunnel", "\"dev\", which is allowed only with tun, tap, utun or null, each with optional digits"},
        {"dev tun0x", "\"dev\", which is allowed only with tun, tap, utun or null, each with optional digits"},
        {"dev tun extra", "\"dev\", which is allowed only with tun, tap, utun or null, each with optional digits"},
        {"dev-type disk", "\"dev-type\", which is allowed only with tun or tap"},
        {"dev-type", "\"dev-type\", which is allowed only with tun or tap"},
        {"lport 53", "\"lport\", which is allowed only with a port number from 1024 to 65535"},
        {"lport 0", "\"lport\", which is allowed only with a port number from 1024 to 65535"},
        {"lport domain", "\"lport\", which is allowed only with a port number from 1024 to 65535"},
        {"lport 65536", "\"lport\", which is allowed only with a port number from 1024 to 65535"},
        {"setenv opt lport 53", "\"lport\", which is allowed only with a port number from 1024 to 65535"},
        {"port \"5 3\"", "\"port\", which is allowed only with a port number from 1024 to 65535, or a lower port or "
                         "a port name written as rport"},
        {"local", "\"local\", which is allowed only with one address"},
        // The daemon's own dialogue with openvpn, and what it sets itself.
        {"management 127.0.0.1 7505", "\"management\", which is not allowed"},
        {"management-client-auth", "\"management-client-auth\", which is not allowed"},
        {"auth-retry interact", "\"auth-retry\", which is allowed only as \"auth-retry none\" (the daemon holds the "
                                "password dialogue with openvpn)"},
        {"static-challenge \"Code\" 1", "\"static-challenge\", which is not allowed"},
        {"ifconfig-ipv6 fd00::2 fd00::1", "\"ifconfig-ipv6\", which is not allowed: the daemon sets the tunnel's IPv6 "
                                          "address itself"},
        {"user nobody", "\"user\", which is not allowed: openvpn keeps root's rights to take the tunnel down; "
                        "remove the line"},
        {"group nogroup", "\"group\", which is not allowed: openvpn keeps root's rights to take the tunnel down; "
                          "remove the line"},
        // Gone from openvpn 2.6, which would refuse the profile itself.
        {"keysize 256", "\"keysize\", which is not allowed: openvpn 2.6 refuses it; remove the line"},
        {"key-method 2", "\"key-method\", which is not allowed: openvpn 2.6 refuses it; remove the line"},
        {"ncp-disable", "\"ncp-disable\", which is not allowed: openvpn 2.6 refuses it; remove the line"},
        // Older spellings, in their harmless forms only.
        {"ns-cert-type", "\"ns-cert-type\", which is allowed only with server or client"},
        {"ns-cert-type anyone", "\"ns-cert-type\", which is allowed only with server or client"},
        {"block-outside-dns yes", "\"block-outside-dns\", which is allowed only alone (written as \"setenv opt\" with "
                                  "it)"},
        {"txqueuelen long", "\"txqueuelen\", which is allowed only with a number (written as \"setenv opt\" with it)"},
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
        // Every block is closed, so a refusal is the line's own.
        std::string body = std::string(c.line) + "\nverb 3\n";
        std::string line = c.line;
        size_t open = line.find('<');
        if (open != std::string::npos && open < 3)
            body += "data\n</" + line.substr(open + 1, line.find('>') - open - 1) + ">\n";
        // At the top and in a connection block alike; nothing is read.
        struct {
            std::string profile;
            int line;
        } places[] = {{"client\n" + body, 2}, {"<connection>\nremote a 1194\n" + body + "</connection>\n", 3}};
        for (const auto& place : places) {
            CString reason;
            FakeFiles files;
            EXPECT_EQ(prepared(place.profile, reason, files), "");
            EXPECT_EQ(text(reason), "line " + std::to_string(place.line) + " holds the option " + c.reason);
            EXPECT_TRUE(files.asked().empty());
            EXPECT_FALSE(OpenVPNProfile::check(place.profile, reason));
        }
    }
}

// openvpn is given only what it reads as it stands: no file, no line a
// profile may hold only to have it written otherwise.
TEST(OpenVPNProfileTest, ACopyHoldsNoFileAndNothingLeftToRewrite)
{
    struct Case {
        const char* line;
        const char* reason; // after "line 1 holds the option "
    } cases[] = {
        {"ca /profiles/ca.crt", "\"ca\", which is allowed only as the inline block <ca> or with one file"},
        {"setenv opt ca /root/ca.crt", "\"ca\", which is allowed only as the inline block <ca> or with one file"},
        {"tls-auth /etc/ta.key 1", "\"tls-auth\", which is allowed only as the inline block <tls-auth> or with a file "
                                   "and an optional direction 0 or 1"},
        {"auth-user-pass /root/file", "\"auth-user-pass\", which is allowed only alone, or with a file (never read: the "
                                      "login comes with the request)"},
        {"script-security 2", "\"script-security\", which is allowed only with level 0 or 1 (2 is written as 1: no "
                              "script of a profile runs)"},
        {"block-outside-dns", "\"block-outside-dns\", which is allowed only alone (written as \"setenv opt\" with it)"},
        {"txqueuelen 100", "\"txqueuelen\", which is allowed only with a number (written as \"setenv opt\" with it)"},
        {"port 53", "\"port\", which is allowed only with a port number from 1024 to 65535, or a lower port or a port "
                    "name written as rport"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        CString reason;
        EXPECT_FALSE(OpenVPNProfile::check(std::string(c.line) + "\n", reason));
        EXPECT_EQ(text(reason), std::string("line 1 holds the option ") + c.reason);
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
         "line 1 holds the option \"auth-user-pass\", which is allowed only alone, or with a file (never read: the "
         "login comes with the request)"},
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

// The first error openvpn finds in a profile, by reading it until a block
// that is never closed, put at the end (an unknown option would be only a
// warning to some profiles).
std::string openvpnsFirstError(const std::string& openvpn, const TempDir& dir, const std::string& profile)
{
    const std::string path = dir.file("copy.ovpn");
    if (!writeWholeFile(path, profile + "<pellorix-end-of-profile>\n", 0600))
        return "cannot write " + path;
    std::string output;
    FILE* run = popen((openvpn + " --config " + path + " 2>&1").c_str(), "r");
    if (!run)
        return "cannot run " + openvpn;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, run)) > 0)
        output.append(buffer, n);
    pclose(run);
    for (const std::string& line : splitLines(output)) {
        if (line.find("Options error") != std::string::npos || line.find("ERROR:") != std::string::npos)
            return line;
    }
    return output;
}

// openvpn reads every line of a copy without an error: what the check
// accepts never ends openvpn at its start.
TEST(OpenVPNProfileTest, OpenvpnTakesEveryLineOfACopy)
{
    const std::string openvpn = "/usr/sbin/openvpn";
    if (access(openvpn.c_str(), X_OK) != 0)
        GTEST_SKIP() << "no " << openvpn;
    const std::string key = "-----BEGIN OpenVPN Static key V1-----\n00ff\n-----END OpenVPN Static key V1-----\n";
    std::vector<std::string> profiles;
    for (const auto& sample : kSamples)
        profiles.push_back(sample.second + "\n");
    for (const char* line :
         {"ca ca.crt", "cert ca.crt", "key ta.key", "tls-auth ta.key 1", "tls-crypt ta.key", "tls-crypt-v2 ta.key",
          "extra-certs ca.crt", "crl-verify ca.crt", "pkcs12 id.p12", "auth-user-pass creds.txt", "script-security 2",
          "block-outside-dns", "txqueuelen 100", "port 443", "port openvpn", "setenv FORWARD_COMPATIBLE 1",
          "ns-cert-type client", "setenv opt lport 40000"})
        profiles.push_back(std::string(line) + "\n");
    // What a connection block may hold, as openvpn limits it there.
    profiles.push_back("<connection>\nremote b.example.net 443 tcp\ntls-auth ta.key 0\nport 53\nlport 40000\n"
                       "local 0.0.0.0\nnobind\nhttp-proxy proxy.example.net 8080\n</connection>\n");
    TempDir dir;
    for (const std::string& profile : profiles) {
        SCOPED_TRACE(profile);
        CString reason;
        std::string copy = prepared(
            profile, reason,
            FakeFiles({{"/profiles/ca.crt", kPem}, {"/profiles/ta.key", key}, {"/profiles/id.p12", "p12"}}));
        ASSERT_NE(copy, "") << text(reason);
        std::string error = openvpnsFirstError(openvpn, dir, copy);
        EXPECT_NE(error.find("Endtag </pellorix-end-of-profile> missing"), std::string::npos) << error << "\nin\n"
                                                                                               << copy;
    }
}

// The profile and the files it names are read with the rights of whoever
// asked for them.
TEST(OpenVPNProfileTest, ReadTakesRegularFilesTheRequesterMayRead)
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
    EXPECT_EQ(read, std::string(kProviderProfile).substr(3));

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

    // The files it names, beside it or anywhere, the same way.
    const std::string secret = "root-only-" + fixedWidthPid();
    ASSERT_EQ(mkdir(dir.file("keys").c_str(), 0755), 0);
    ASSERT_TRUE(writeWholeFile(dir.file("keys/ca.crt"), kPem, 0644));
    ASSERT_TRUE(writeWholeFile(dir.file("roots.crt"), std::string(kPem) + "# " + secret + "\n", 0600));
    struct Case {
        const char* name;
        std::string profile;
        std::string reason; // empty: read
    } cases[] = {
        {"beside it", "client\nca keys/ca.crt\n", ""},
        {"by its absolute path", "client\nca " + dir.file("keys/ca.crt") + "\n", ""},
        {"only root may read it", "client\nca roots.crt\n",
         "line 2 holds the option \"ca\", whose file cannot be read: " + dir.file("roots.crt") + ": Permission denied"},
        {"a pipe", "client\nextra-certs fifo\n",
         "line 2 holds the option \"extra-certs\", whose file cannot be read: " + dir.file("fifo") +
             ": not a regular file"},
        {"missing", "client\ncert nothing.crt\n",
         "line 2 holds the option \"cert\", whose file cannot be read: " + dir.file("nothing.crt") +
             ": No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string profile = dir.file("named.ovpn");
        ASSERT_TRUE(writeWholeFile(profile, c.profile, 0644));
        bool expected = c.reason.empty();
        EXPECT_EQ(OpenVPNProfile::read(profile.c_str(), &nobody, read, reason), expected) << text(reason);
        if (expected) {
            EXPECT_EQ(read, std::string("client\n<ca>\n") + kPem + "</ca>\n");
        } else {
            EXPECT_EQ(text(reason), profile + ": " + c.reason);
            EXPECT_TRUE(read.empty());
        }
        EXPECT_EQ(text(reason).find(secret), std::string::npos);
    }
    // Root's own request reads root's file.
    ASSERT_TRUE(writeWholeFile(dir.file("named.ovpn"), "ca roots.crt\n", 0644));
    EXPECT_TRUE(OpenVPNProfile::read(dir.file("named.ovpn").c_str(), nullptr, read, reason)) << text(reason);
    EXPECT_NE(read.find(secret), std::string::npos);
}

} // namespace
