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
    if (!OpenVPNProfile::prepare(profile, "/profiles", files.reader(), copy, reason)) {
        EXPECT_TRUE(copy.empty());
    }
    return copy;
}

const char* const kPem = "-----BEGIN CERTIFICATE-----\n"
                         "MIIBszCCAVmgAwIBAgIUQ2VydGlmaWNhdGUgZm9yIHRlc3RzMAoGCCqGSM49BAMC\n"
                         "-----END CERTIFICATE-----\n";

// Each file option's block in a shape its tools write (shortened).
const char* const kKey = "-----BEGIN PRIVATE KEY-----\n"
                         "MC4CAQAwBQYDK2VwBCIEIA==\n"
                         "-----END PRIVATE KEY-----\n";
const char* const kStaticKey = "-----BEGIN OpenVPN Static key V1-----\n"
                               "37d759a4baa82ec6594eb45068c333f7\n"
                               "-----END OpenVPN Static key V1-----\n";
const char* const kClientKeyV2 = "-----BEGIN OpenVPN tls-crypt-v2 client key-----\n"
                                 "i2FDb/L92nJT8OpOvNWB3T5JdnI4i+JbYFyeqvwi+0dF4rD0pwxrH1CBQCyW/jT/\n"
                                 "XnprChymHSnvA6RZhYG+Hr+8s5F5rVaS1QEr\n"
                                 "-----END OpenVPN tls-crypt-v2 client key-----\n";
const char* const kCrl = "-----BEGIN X509 CRL-----\n"
                         "MIGqMFECAQEwCgYIKoZIzj0EAwIwEjEQMA4GA1UEAwwHVGVzdCBDQRcNMjYxMjE1\n"
                         "GvH9MwIxUSerzBuqMvBn7qZH/2b5M7chHj5doL0=\n"
                         "-----END X509 CRL-----\n";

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
    {"key", std::string("<key>\n") + kKey + "</key>"},
    {"extra-certs", std::string("<extra-certs>\n") + kPem + "</extra-certs>"},
    {"pkcs12", "<pkcs12>\nMIIBszCCAVmgAwIBAgIUQ2VydGlmaWNhdGUgZm9yIHRlc3Rz\n</pkcs12>"},
    {"tls-auth", std::string("<tls-auth>\n") + kStaticKey + "</tls-auth>"},
    {"tls-crypt", std::string("<tls-crypt>\n") + kStaticKey + "</tls-crypt>"},
    {"tls-crypt-v2", std::string("<tls-crypt-v2>\n") + kClientKeyV2 + "</tls-crypt-v2>"},
    {"key-direction", "key-direction 1"},
    {"remote-cert-tls", "remote-cert-tls server"},
    {"remote-cert-ku", "remote-cert-ku a0 88"},
    {"remote-cert-eku", "remote-cert-eku \"TLS Web Server Authentication\""},
    {"ns-cert-type", "ns-cert-type server"},
    {"tls-exit", "tls-exit"},
    {"crl-verify", std::string("<crl-verify>\n") + kCrl + "</crl-verify>"},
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
// written in a form it takes as meant; the files named are written inline,
// the blocks their options read and nothing else.
TEST(OpenVPNProfileTest, TheCopyHoldsWhatTheProfileMeans)
{
    const std::string ca = kPem;
    const std::string ta = kStaticKey;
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
         "<cert>\n" + ca + "</cert>\n<key>\n" + kKey + "</key>\n"},
        {"a file without its last line feed", "tls-crypt tc.key\n", "<tls-crypt>\n" + ta + "</tls-crypt>\n"},
        {"tls-auth and its direction", "tls-auth ta.key 1\n", "<tls-auth>\n" + ta + "</tls-auth>\nkey-direction 1\n"},
        {"tls-auth without one", "tls-auth ta.key\n", "<tls-auth>\n" + ta + "</tls-auth>\n"},
        {"the other files", "extra-certs ca.crt\ntls-crypt-v2 v2.key\ncrl-verify crl.pem\n",
         "<extra-certs>\n" + ca + "</extra-certs>\n<tls-crypt-v2>\n" + kClientKeyV2 + "</tls-crypt-v2>\n<crl-verify>\n" +
             kCrl + "</crl-verify>\n"},
        {"PKCS#12 in Base64", "pkcs12 id.p12\n", "<pkcs12>\nMIIAAP8AAQ==\n</pkcs12>\n"},
        {"wrapped in setenv opt", "setenv opt ca ca.crt\n", "<ca>\n" + ca + "</ca>\n"},
        {"inside a connection block", "<connection>\nremote a 1194\ntls-auth ta.key 0\n</connection>\n",
         "<connection>\nremote a 1194\n<tls-auth>\n" + ta + "</tls-auth>\nkey-direction 0\n</connection>\n"},
        {"inline blocks, their comments left out", "<ca>\n# the CA\n" + ca + "</ca>\n<tls-auth>\n#\n" + ta + "</tls-auth>\n",
         "<ca>\n" + ca + "</ca>\n<tls-auth>\n" + ta + "</tls-auth>\n"},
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
         "setenv FORWARD_COMPATIBLE 1\nlport 0\nsetenv opt lport 0\n<connection>\nlport 0\n</connection>\n",
         "route-method exe\npasstos\ntls-exit\ncomp-noadapt\ntopology subnet\nlocal 10.0.0.2\n"
         "down-pre\nns-cert-type server\nauth-retry none\nignore-unknown-option block-outside-dns\n"
         "setenv FORWARD_COMPATIBLE 1\nlport 0\nsetenv opt lport 0\n<connection>\nlport 0\n</connection>\n"},
        {"comments and blanks", "# ours\n\nverb 3 ; loud\n", "# ours\n\nverb 3 ; loud\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeFiles files({{"/profiles/ca.crt", "# the provider's CA\n" + ca},
                         {"/etc/vpn/ca.crt", ca},
                         {"/profiles/keys/client.crt", ca},
                         {"/profiles/keys/client.key", kKey},
                         {"/profiles/ta.key", "#\n# 2048 bit OpenVPN static key\n#\n" + ta},
                         {"/profiles/tc.key", ta.substr(0, ta.size() - 1)},
                         {"/profiles/v2.key", kClientKeyV2},
                         {"/profiles/crl.pem", kCrl},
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

// What each file option's block may hold, named as a file or written inline
// alike: the copy keeps the blocks the option reads; a copy holds nothing
// else. The reasons hold nothing of the text.
TEST(OpenVPNProfileTest, EachFileOptionKeepsOnlyTheBlocksItReads)
{
    const std::map<std::string, std::string> expected = {
        {"ca", "PEM certificates (CERTIFICATE, X509 CERTIFICATE or TRUSTED CERTIFICATE)"},
        {"cert", "PEM certificates (CERTIFICATE, X509 CERTIFICATE or TRUSTED CERTIFICATE)"},
        {"key", "a PEM private key (PRIVATE KEY, ENCRYPTED PRIVATE KEY, RSA PRIVATE KEY or EC PRIVATE KEY, with EC "
                "PARAMETERS before it or the Proc-Type and DEK-Info of an encrypted one)"},
        {"crl-verify", "PEM CRLs (X509 CRL)"},
        {"tls-auth", "an OpenVPN static key (OpenVPN Static key V1, in hex lines)"},
        {"tls-crypt-v2", "an OpenVPN tls-crypt-v2 client key (OpenVPN tls-crypt-v2 client key)"},
        {"pkcs12", "PKCS#12 in Base64 lines"},
    };
    const std::string secondCa = "-----BEGIN CERTIFICATE-----\nMIIBxTCCAWugAwIBAgIUUm9vdCBDQSBvZiB0aGUgcHJvdmlk\n"
                                 "-----END CERTIFICATE-----\n";
    const std::string easyRsaDump = "Certificate:\n    Data:\n        Version: 3 (0x2)\n"
                                    "        Subject: CN=client\n            Modulus:\n"
                                    "                00:c3:5f:1e:9a\n    Signature Algorithm: sha256WithRSAEncryption\n";
    const std::string legacyKey = "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n"
                                  "DEK-Info: AES-128-CBC,7BFA687A438E4BCF039D024E844E6947\n\n"
                                  "aIZOrTgT4TfpFaDLNVHUEzz2d18WYCH7Pub8wcNcaQyrAXIggI2/Bh6U8cm6Shzh\n"
                                  "-----END RSA PRIVATE KEY-----\n";
    const std::string ecKey = "-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n-----END EC PARAMETERS-----\n"
                              "-----BEGIN EC PRIVATE KEY-----\n"
                              "MHcCAQEEIPc7rhyPmodNluubQz0O07fwspvvZp7R9oLerpZk5/0toAoGCCqGSM49\n"
                              "-----END EC PRIVATE KEY-----\n";
    const std::string windows = "-----BEGIN CERTIFICATE-----\r\n"
                                "MIIBszCCAVmgAwIBAgIUQ2VydGlmaWNhdGUgZm9yIHRlc3RzMAoGCCqGSM49BAMC\r\n"
                                "-----END CERTIFICATE-----\r\n";
    const std::string inBlock = "has a line inside a block that is not the block's encoding";
    const std::string none = "holds no block of the kind its option reads";
    auto its = [](int line, const char* flaw) { return " (its line " + std::to_string(line) + " " + flaw + ")"; };
    const char* const notBase64 = "holds a character that is not Base64";
    struct Case {
        const char* name;
        std::string option;
        std::string text;
        std::string kept;  // empty: refused
        std::string fault; // refused: what the reason says of the text, and of the line it names
    } cases[] = {
        {"a static key with its # lines", "tls-auth", "#\n# 2048 bit OpenVPN static key\n#\n" + std::string(kStaticKey),
         kStaticKey, ""},
        {"a certificate with easy-rsa's dump before it", "cert", easyRsaDump + kPem, kPem, ""},
        {"several CA certificates in one file", "ca", std::string(kPem) + "\n# intermediate\n" + secondCa,
         kPem + secondCa, ""},
        {"an encrypted legacy key with its headers", "key", legacyKey, legacyKey, ""},
        {"an EC key with its parameters", "key", ecKey, ecKey, ""},
        {"Windows line ends", "ca", windows, windows, ""},
        {"a CRL", "crl-verify", kCrl, kCrl, ""},
        {"a tls-crypt-v2 client key", "tls-crypt-v2", kClientKeyV2, kClientKeyV2, ""},
        {"a certificate and its key in one file, named by cert", "cert", std::string(kPem) + kKey, kPem, ""},
        {"the same named by key", "key", std::string(kPem) + kKey, kKey, ""},
        // Beside the blocks, never in the copy: what would be read as an
        // option or taken for a message of openvpn's.
        {"text beside the block", "ca", "up /tmp/x\n>STATE:1,CONNECTED,SUCCESS,10.8.0.2\n" + std::string(kPem) + "END\n",
         kPem, ""},
        {"PKCS#12 in Base64", "pkcs12", "MIIAAP8A\nAQ==\n", "MIIAAP8A\nAQ==\n", ""},

        {"plain text", "crl-verify", "55d52e8fd000-7fffcc492000 ---p 00000000 00:00 0 [rollup]\n", "", none},
        {"a private key named by ca", "ca", kKey, "", none},
        {"EC parameters alone", "key", "-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n-----END EC PARAMETERS-----\n", "",
         none},
        {"a static key named by tls-crypt-v2", "tls-crypt-v2", kStaticKey, "", none},
        {"nothing", "ca", "", "", none},
        {"a line that is no encoding", "crl-verify", "-----BEGIN X509 CRL-----\nMIGq\nroot:x:0:0\n-----END X509 CRL-----\n",
         "", inBlock + its(3, notBase64)},
        {"a management message", "crl-verify",
         "-----BEGIN X509 CRL-----\n>STATE:1,CONNECTED,SUCCESS,10.8.0.2\n-----END X509 CRL-----\n", "",
         inBlock + its(2, notBase64)},
        {"a line that would end a reply", "crl-verify", "-----BEGIN X509 CRL-----\nMIGq\nEND\n-----END X509 CRL-----\n", "",
         inBlock + its(3, "is not whole groups of four Base64 characters")},
        {"Base64 with a blank", "ca", "-----BEGIN CERTIFICATE-----\nMIIB MIIB\n-----END CERTIFICATE-----\n", "",
         inBlock + its(2, notBase64)},
        {"a blank line", "ca", "-----BEGIN CERTIFICATE-----\nMIIB\n\nMIIB\n-----END CERTIFICATE-----\n", "",
         inBlock + its(3, "is blank")},
        {"padding inside a line", "ca", "-----BEGIN CERTIFICATE-----\nMI==MIIB\n-----END CERTIFICATE-----\n", "",
         inBlock + its(2, "has padding ('=') before its end")},
        {"a block inside a block", "ca", "-----BEGIN CERTIFICATE-----\n" + std::string(kPem) + "-----END CERTIFICATE-----\n",
         "", inBlock + its(2, "begins a block inside a block")},
        {"Base64 in a static key", "tls-auth",
         "-----BEGIN OpenVPN Static key V1-----\nMIIB\n-----END OpenVPN Static key V1-----\n", "",
         inBlock + its(2, "holds a character that is not hex")},
        {"headers in a PKCS#8 key", "key",
         "-----BEGIN PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n\nMIIB\n"
         "-----END PRIVATE KEY-----\n",
         "", inBlock + its(2, notBase64)},
        {"headers without their blank line", "key",
         "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\nMIIB\n"
         "-----END RSA PRIVATE KEY-----\n",
         "", inBlock + its(4, "is not the blank line after the DEK-Info line")},
        {"a header of another kind", "key",
         "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nComment: up /tmp/x\n\nMIIB\n"
         "-----END RSA PRIVATE KEY-----\n",
         "", inBlock + its(3, "is not the DEK-Info line of an encrypted key")},
        {"a block never ended", "ca", "-----BEGIN CERTIFICATE-----\nMIIB\n", "",
         "has a block that is never ended" + its(1, "begins it")},
        {"a block ended as another kind", "ca", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END X509 CRL-----\n", "",
         inBlock + its(3, "ends a block of another kind")},
        {"an empty block", "ca", "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n", "",
         "has a block without encoded lines" + its(1, "begins it")},
        {"PKCS#12 with another line", "pkcs12", "MIIAAP8A\n# x\n", "", inBlock + its(2, notBase64)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string& option = c.option;
        const std::string expectedText = "; expected " + expected.at(option);
        const std::string copy = "client\n<" + option + ">\n" + c.kept + "</" + option + ">\n";
        // Named as a file beside the profile (PKCS#12 only inline: its file is
        // written in Base64 whatever it holds).
        if (option != "pkcs12") {
            CString reason;
            std::string made = prepared("client\n" + option + " f.pem\n", reason, FakeFiles({{"/profiles/f.pem", c.text}}));
            if (!c.kept.empty()) {
                EXPECT_EQ(made, copy) << text(reason);
            } else {
                EXPECT_EQ(text(reason), "line 2 holds the option \"" + option + "\", whose file /profiles/f.pem " +
                                            c.fault + expectedText);
            }
        }
        // Written inline: the same copy.
        const std::string profile = "client\n<" + option + ">\n" + c.text + "</" + option + ">\n";
        CString reason;
        std::string made = prepared(profile, reason);
        const std::string inlineReason =
            "line 2 holds the option \"" + option + "\", whose inline block " + c.fault + expectedText;
        if (!c.kept.empty()) {
            EXPECT_EQ(made, copy) << text(reason);
            EXPECT_TRUE(OpenVPNProfile::check(made, reason)) << text(reason);
        } else {
            EXPECT_EQ(text(reason), inlineReason);
        }
        // As a copy, nothing beside the blocks either.
        bool asCopy = OpenVPNProfile::check(profile, reason);
        EXPECT_EQ(asCopy, !c.kept.empty() && c.text == c.kept) << text(reason);
        if (c.kept.empty() && c.fault != none) {
            EXPECT_EQ(text(reason), inlineReason);
        }
    }
}

// Blocks as editors, web pages and e-mails leave them, which openvpn loads:
// spaces and tabs at the line ends, a byte-order mark, blank lines around
// PKCS#12. Each is taken, named as a file or inline, and its copy is the one
// the same profile makes without them; openvpn's own refusals stay refusals.
TEST(OpenVPNProfileTest, BlocksAsEditorsAndWebPagesLeaveThemAreTaken)
{
    const std::string cert = "-----BEGIN CERTIFICATE-----\n"
                             "MIIBszCCAVmgAwIBAgIUQ2VydGlmaWNhdGUgZm9yIHRlc3RzMAoGCCqGSM49BAMC\n"
                             "MBIxEDAOBgNVBAMMB1Rlc3QgQ0EwHhcNMjYxMjE1MDAwMDAwWhcNMjYxMjE2MDAw\n"
                             "MDAwWjASMRAwDgYDVQQDDAdUZXN0IENBMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQc=\n"
                             "-----END CERTIFICATE-----\n";
    const std::string staticKey = "#\n# 2048 bit OpenVPN static key\n#\n" + std::string(kStaticKey);
    std::string at64;
    std::string at76;
    const std::string base64 = std::string(300, 'Q') + "AQ==";
    for (size_t at = 0; at < base64.size(); at += 64)
        at64 += base64.substr(at, 64) + "\n";
    for (size_t at = 0; at < base64.size(); at += 76)
        at76 += base64.substr(at, 76) + "\n";
    struct Case {
        const char* name;
        const char* option;
        std::string pasted;
        std::string clean; // the same without what an editor left
    } cases[] = {
        {"every line of a certificate ends in two spaces", "ca", endEachLine(cert, "  "), cert},
        {"its BEGIN line and the two after it end in a space", "ca", endEachLine(cert, " ", 3), cert},
        {"every line ends in a tab", "ca", endEachLine(cert, "\t"), cert},
        {"every line ends in a space, then a CR", "ca", endEachLine(cert, " \r"), endEachLine(cert, "\r")},
        {"a byte-order mark before it", "ca", "\xEF\xBB\xBF" + cert, cert},
        {"every line of a static key ends in a space", "tls-auth", endEachLine(staticKey, " "), staticKey},
        {"the headers of an encrypted legacy key end in tabs", "key",
         endEachLine("-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n"
                     "DEK-Info: AES-128-CBC,7BFA687A438E4BCF039D024E844E6947\n\n"
                     "aIZOrTgT4TfpFaDLNVHUEzz2d18WYCH7Pub8wcNcaQyrAXIggI2/Bh6U8cm6Shzh\n"
                     "-----END RSA PRIVATE KEY-----\n",
                     "\t"),
         "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n"
         "DEK-Info: AES-128-CBC,7BFA687A438E4BCF039D024E844E6947\n\n"
         "aIZOrTgT4TfpFaDLNVHUEzz2d18WYCH7Pub8wcNcaQyrAXIggI2/Bh6U8cm6Shzh\n"
         "-----END RSA PRIVATE KEY-----\n"},
        {"PKCS#12 at 64 columns, each line ending in a space", "pkcs12", endEachLine(at64, " "), at64},
        {"PKCS#12 at 76 columns, each line ending in a space", "pkcs12", endEachLine(at76, " "), at76},
        {"PKCS#12 with a blank line before its end", "pkcs12", at64 + "\n", at64},
        {"PKCS#12 with blank lines around it, some of spaces and tabs", "pkcs12", "\n \n" + at76 + "\t\n\n", at76},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string option = c.option;
        // Named as a file beside the profile (a PKCS#12 file is written in
        // Base64 whatever it holds), and inline.
        std::vector<std::pair<std::string, std::string>> forms; // the pasted and the clean profile
        if (option != "pkcs12") {
            forms.emplace_back("client\n" + option + " pasted.pem\n", "client\n" + option + " clean.pem\n");
        }
        forms.emplace_back("client\n<" + option + ">\n" + c.pasted + "</" + option + ">\n",
                           "client\n<" + option + ">\n" + c.clean + "</" + option + ">\n");
        for (const auto& form : forms) {
            SCOPED_TRACE(form.first);
            FakeFiles files({{"/profiles/pasted.pem", c.pasted}, {"/profiles/clean.pem", c.clean}});
            CString reason;
            const std::string clean = prepared(form.second, reason, files);
            ASSERT_NE(clean, "") << text(reason);
            EXPECT_EQ(prepared(form.first, reason, files), clean) << text(reason);
            EXPECT_TRUE(OpenVPNProfile::check(clean, reason)) << text(reason);
        }
    }

    // What openvpn refuses too, each reason saying which line and what is
    // wrong with it.
    const std::string expected = "; expected PEM certificates (CERTIFICATE, X509 CERTIFICATE or TRUSTED CERTIFICATE)";
    const std::string inBlock = "has a line inside a block that is not the block's encoding (its line ";
    std::string blankInside = cert;
    blankInside.insert(blankInside.find("MBIx"), "\n");
    std::string spacesInside = cert;
    spacesInside.insert(spacesInside.find("MBIx"), " \t \n");
    std::string indentedLine = cert;
    indentedLine.insert(indentedLine.find("MBIx"), "  ");
    std::string indented;
    for (const std::string& line : splitLines(cert))
        indented += "  " + line + "\n";
    std::string notEncoding = cert;
    notEncoding.insert(notEncoding.find("MBIx"), "Copied from the provider's page:\n");
    struct Refused {
        const char* name;
        const char* option;
        std::string text;
        std::string fault; // what the reason says of the text, and of the line it names
        bool inlineToo = true; // false: the profile's own line limit refuses it first
    } refused[] = {
        {"a line beginning with spaces", "ca", endEachLine(indentedLine, " "), inBlock + "3 begins with spaces or tabs)"},
        {"the whole certificate indented", "ca", indented,
         "holds no block of the kind its option reads (its line 1 begins with spaces or tabs)"},
        {"a blank line inside the block", "ca", blankInside, inBlock + "3 is blank)"},
        {"a line of spaces and tabs inside the block", "ca", endEachLine(spacesInside, " "), inBlock + "3 is blank)"},
        {"a line that is not the encoding", "ca", notEncoding, inBlock + "3 holds a character that is not Base64)"},
        {"Base64 not in whole groups of four, before a space", "ca", endEachLine(cert.substr(0, 90) + "\n" +
                                                                     cert.substr(90), " "),
         inBlock + "2 is not whole groups of four Base64 characters)"},
        {"a line over 254 bytes before its spaces", "ca",
         "-----BEGIN CERTIFICATE-----\n" + std::string(256, 'Q') + "  \n-----END CERTIFICATE-----\n",
         "has a line longer than openvpn reads at once (its line 2 holds more than 254 bytes)", false},
        {"a blank line inside PKCS#12", "pkcs12", "MIIAAP8A\n\nAQ==\n",
         "has a line inside a block that is not the block's encoding (its line 2 is blank)"},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.name);
        const std::string option = r.option;
        const std::string whatIsExpected = option == "pkcs12" ? "; expected PKCS#12 in Base64 lines" : expected;
        CString reason;
        if (option != "pkcs12") {
            EXPECT_EQ(prepared("client\n" + option + " f.pem\n", reason, FakeFiles({{"/profiles/f.pem", r.text}})), "");
            EXPECT_EQ(text(reason), "line 2 holds the option \"" + option + "\", whose file /profiles/f.pem " +
                                        r.fault + whatIsExpected);
        }
        if (!r.inlineToo)
            continue;
        const std::string profile = "client\n<" + option + ">\n" + r.text + "</" + option + ">\n";
        EXPECT_EQ(prepared(profile, reason), "");
        EXPECT_EQ(text(reason), "line 2 holds the option \"" + option + "\", whose inline block " + r.fault +
                                    whatIsExpected);
    }

    // A copy holds no such line: the check refuses what the profile's reading
    // leaves out.
    std::string tabbed = cert;
    tabbed.insert(tabbed.find("\nMBIx"), "\t");
    struct Strict {
        const char* name;
        std::string copy;
        const char* reason;
    } strict[] = {
        {"spaces after a line", "<ca>\n" + endEachLine(cert, " ") + "</ca>\n",
         "line 1 holds the option \"ca\", whose inline block has a line outside its blocks (its line 1 ends in spaces "
         "or tabs); expected PEM certificates (CERTIFICATE, X509 CERTIFICATE or TRUSTED CERTIFICATE)"},
        {"a tab after an encoding line", "<ca>\n" + tabbed + "</ca>\n",
         "line 1 holds the option \"ca\", whose inline block has a line inside a block that is not the block's "
         "encoding (its line 2 ends in spaces or tabs); expected PEM certificates (CERTIFICATE, X509 CERTIFICATE or "
         "TRUSTED CERTIFICATE)"},
        {"a byte-order mark", "<ca>\n\xEF\xBB\xBF" + cert + "</ca>\n",
         "line 1 holds the option \"ca\", whose inline block has a line outside its blocks (its line 1 is not the "
         "BEGIN line of a block); expected PEM certificates (CERTIFICATE, X509 CERTIFICATE or TRUSTED CERTIFICATE)"},
        {"a blank line after PKCS#12", "<pkcs12>\n" + at64 + "\n</pkcs12>\n",
         "line 1 holds the option \"pkcs12\", whose inline block has a line inside a block that is not the block's "
         "encoding (its line 6 is blank); expected PKCS#12 in Base64 lines"},
    };
    for (const Strict& c : strict) {
        SCOPED_TRACE(c.name);
        CString reason;
        EXPECT_FALSE(OpenVPNProfile::check(c.copy, reason));
        EXPECT_EQ(text(reason), c.reason);
    }
}

TEST(OpenVPNProfileTest, AFileThatCannotBeInlinedRefusesTheProfileAndNothingOfItIsKept)
{
    const std::string secret = "root-only-secret";
    const std::string begin = "-----BEGIN CERTIFICATE-----\n";
    const std::string end = "-----END CERTIFICATE-----\n";
    const std::string expected =
        "; expected PEM certificates (CERTIFICATE, X509 CERTIFICATE or TRUSTED CERTIFICATE)";
    struct Case {
        const char* name;
        std::string file;   // absent: cannot be read
        std::string reason; // after "line 2 holds the option "ca", whose file "
        bool inConnection;
    } cases[] = {
        {"not readable", "", "cannot be read: /profiles/ca.crt: Permission denied", false},
        {"a NUL byte", begin + std::string("MIIB\0", 5) + secret + "\n" + end,
         "/profiles/ca.crt has a line inside a block that is not the block's encoding (its line 2 holds a character "
         "that is not Base64)" + expected, false},
        {"a line openvpn reads in pieces", begin + std::string(256, 'A') + "\n" + end,
         "/profiles/ca.crt has a line longer than openvpn reads at once (its line 2 holds more than 254 bytes)" +
             expected, false},
        // The rest would be read as options.
        {"the closing tag", begin + "  </ca>\nup /tmp/x\n" + secret + "\n" + end,
         "/profiles/ca.crt has a line inside a block that is not the block's encoding (its line 2 begins with spaces "
         "or tabs)" + expected, false},
        {"the closing tag inside <connection>", begin + "  </ca>\nup /tmp/x\n" + secret + "\n" + end,
         "/profiles/ca.crt has a line inside a block that is not the block's encoding (its line 2 begins with spaces "
         "or tabs)" + expected, true},
        {"the closing tag of the <connection> around it", begin + "</connection>\nup /tmp/x\n" + secret + "\n" + end,
         "/profiles/ca.crt has a line inside a block that is not the block's encoding (its line 2 holds a character "
         "that is not Base64)" + expected, true},
        {"only text", secret + "\n", "/profiles/ca.crt holds no block of the kind its option reads" + expected, false},
        {"larger than a profile", std::string(OpenVPNProfile::kMaxSize + 1, 'a'),
         "cannot be read: /profiles/ca.crt: larger than 1048576 bytes", false},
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

    // The same lines beside the block are left out, and with them what they
    // would end or begin.
    const std::string beside = secret + "\n  </ca>\n</connection>\nup /tmp/x\n" + kPem + "</ca>\n";
    for (bool inConnection : {false, true}) {
        SCOPED_TRACE(inConnection ? "inside <connection>" : "at the top");
        CString reason;
        auto wrapped = [&](const std::string& inner) {
            return inConnection ? "<connection>\n" + inner + "</connection>\n" : inner;
        };
        std::string copy = prepared(wrapped("ca ca.crt\n"), reason, FakeFiles({{"/profiles/ca.crt", beside}}));
        EXPECT_EQ(copy, wrapped("<ca>\n" + std::string(kPem) + "</ca>\n")) << text(reason);
        EXPECT_TRUE(OpenVPNProfile::check(copy, reason)) << text(reason);
    }
}

TEST(OpenVPNProfileTest, TheCopyWithItsFilesStaysWithinItsSize)
{
    std::string lines = "-----BEGIN CERTIFICATE-----\n";
    while (lines.size() < size_t(OpenVPNProfile::kMaxSize) - 200)
        lines += std::string(96, 'A') + "\n";
    lines += "-----END CERTIFICATE-----\n";
    FakeFiles files({{"/profiles/big.crt", lines}});
    CString reason;
    EXPECT_NE(prepared("ca big.crt\nextra-certs big.crt\ncert big.crt\n", reason, files), "") << text(reason);
    // A fifth would not fit: it is not even read whole.
    EXPECT_EQ(prepared("ca big.crt\nextra-certs big.crt\ncert big.crt\nextra-certs big.crt\ncert big.crt\n", reason,
                       FakeFiles({{"/profiles/big.crt", lines}})),
              "");
    EXPECT_NE(text(reason).find("line 5 holds the option \"cert\", whose file cannot be read"), std::string::npos)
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
        {"lport 53", "\"lport\", which is allowed only with 0 (any free port) or a port number from 1024 to 65535"},
        {"lport 1", "\"lport\", which is allowed only with 0 (any free port) or a port number from 1024 to 65535"},
        {"lport 1023", "\"lport\", which is allowed only with 0 (any free port) or a port number from 1024 to 65535"},
        {"lport domain", "\"lport\", which is allowed only with 0 (any free port) or a port number from 1024 to 65535"},
        {"lport 65536", "\"lport\", which is allowed only with 0 (any free port) or a port number from 1024 to 65535"},
        {"setenv opt lport 53", "\"lport\", which is allowed only with 0 (any free port) or a port number from 1024 to 65535"},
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
        // Data, and no data a block may hold.
        {"data lines that look like options", "<ca>\nup /tmp/x\nplugin /tmp/x.so\n<up>\n</ca>\n",
         "line 1 holds the option \"ca\", whose inline block has a line outside its blocks (its line 1 is not the "
         "BEGIN line of a block); expected PEM certificates (CERTIFICATE, X509 CERTIFICATE or TRUSTED CERTIFICATE)"},
        {"the closing tag after blanks ends the block, the rest of its line dropped",
         "<ca>\n" + std::string(kPem) + "  \t</ca> up /tmp/x\nverb 3\n", ""},
        {"a line after the closing tag is an option again", "<ca>\n" + std::string(kPem) + "  </ca>\nup /tmp/x\n</ca>\n",
         "line 6 holds the option \"up\", which is not allowed"},
        {"a tag that is not the closing one is data", "<ca>\n</ca\n</cert>\nup /tmp/x\n</ca>\n",
         "line 1 holds the option \"ca\", whose inline block has a line outside its blocks (its line 1 is not the "
         "BEGIN line of a block); expected PEM certificates (CERTIFICATE, X509 CERTIFICATE or TRUSTED CERTIFICATE)"},
        {"an unclosed block", "client\n<ca>\nx\n", "line 2 opens the inline block <ca>, which is never closed"},
        {"an option inside a connection block", "<connection>\nremote a 1\nup /tmp/x\n</connection>\n",
         "line 3 holds the option \"up\", which is not allowed"},
        {"setenv opt inside a connection block", "<connection>\nsetenv opt up /tmp/x\n</connection>\n",
         "line 2 holds the option \"up\", which is not allowed"},
        {"a file option inside a connection block", "<connection>\nhttp-proxy p 80 /root/f\n</connection>\n",
         "line 2 holds the option \"http-proxy\", which is allowed only with a server and a port"},
        {"inline data inside a connection block",
         "<connection>\nremote a 1\n<ca>\n" + std::string(kPem) + "</ca>\n</connection>\n", ""},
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
    std::vector<std::string> profiles;
    for (const auto& sample : kSamples)
        profiles.push_back(sample.second + "\n");
    for (const char* line :
         {"ca ca.crt", "cert ca.crt", "key key.pem", "tls-auth ta.key 1", "tls-crypt ta.key", "tls-crypt-v2 v2.key",
          "extra-certs ca.crt", "crl-verify crl.pem", "pkcs12 id.p12", "auth-user-pass creds.txt", "script-security 2",
          "block-outside-dns", "txqueuelen 100", "port 443", "port openvpn", "setenv FORWARD_COMPATIBLE 1",
          "ns-cert-type client", "setenv opt lport 40000", "lport 0", "setenv opt lport 0"})
        profiles.push_back(std::string(line) + "\n");
    // What a connection block may hold, as openvpn limits it there.
    profiles.push_back("<connection>\nremote b.example.net 443 tcp\ntls-auth ta.key 0\nport 53\nlport 40000\n"
                       "local 0.0.0.0\nnobind\nhttp-proxy proxy.example.net 8080\n</connection>\n");
    profiles.push_back("<connection>\nremote b.example.net 443 tcp\nlport 0\n</connection>\n");
    TempDir dir;
    for (const std::string& profile : profiles) {
        SCOPED_TRACE(profile);
        CString reason;
        std::string copy = prepared(
            profile, reason,
            FakeFiles({{"/profiles/ca.crt", kPem},
                       {"/profiles/key.pem", kKey},
                       {"/profiles/ta.key", kStaticKey},
                       {"/profiles/v2.key", kClientKeyV2},
                       {"/profiles/crl.pem", kCrl},
                       {"/profiles/id.p12", "p12"}}));
        ASSERT_NE(copy, "") << text(reason);
        std::string error = openvpnsFirstError(openvpn, dir, copy);
        EXPECT_NE(error.find("Endtag </pellorix-end-of-profile> missing"), std::string::npos) << error << "\nin\n"
                                                                                               << copy;
    }
}

// The files as their tools write them (certificates with easy-rsa's dump
// before them, keys of every kind, static keys with their comments, CRLs,
// Windows line ends): each is taken, the copy holding its blocks from their
// BEGIN to their END lines, the same whether the profile names the file or
// holds its text inline.
TEST(OpenVPNProfileTest, FilesAsTheirToolsWriteThemAreTaken)
{
    for (const char* tool : {"/usr/bin/openssl", "/usr/sbin/openvpn"}) {
        if (access(tool, X_OK) != 0)
            GTEST_SKIP() << "no " << tool;
    }
    TempDir dir;
    ASSERT_TRUE(writeWholeFile(dir.file("ca.cnf"), "[ca]\ndefault_ca = d\n[d]\ndir = .\ndatabase = index.txt\n"
                                                   "new_certs_dir = .\nserial = serial\ncrlnumber = crlnumber\n"
                                                   "default_md = sha256\ndefault_crl_days = 2\ndefault_days = 2\n"
                                                   "policy = p\n[p]\ncommonName = supplied\n[req]\n"
                                                   "distinguished_name = dn\nprompt = no\n[dn]\nCN = x\n"));
    ASSERT_TRUE(writeWholeFile(dir.file("index.txt"), ""));
    ASSERT_TRUE(writeWholeFile(dir.file("serial"), "01\n"));
    ASSERT_TRUE(writeWholeFile(dir.file("crlnumber"), "01\n"));
    const std::string make =
        "cd " + dir.path() + " && export OPENSSL_CONF=ca.cnf && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.crt "
        "-days 1 -subj /CN=ca && "
        "openssl req -new -newkey rsa:2048 -nodes -keyout client.key -out client.csr -subj /CN=client && "
        "openssl ca -batch -config ca.cnf -cert ca.crt -keyfile ca.key -in client.csr -out client.crt && "
        "openssl ca -config ca.cnf -cert ca.crt -keyfile ca.key -gencrl -out crl.pem && "
        "openssl ecparam -genkey -name prime256v1 -out ec.key && "
        "openssl genrsa -aes128 -traditional -passout pass:secret -out legacy.key 2048 && "
        "openssl pkcs8 -topk8 -in ec.key -passout pass:secret -out encrypted.key && "
        "openvpn --genkey secret ta.key && "
        "openvpn --genkey tls-crypt-v2-server v2server.key && "
        "openvpn --tls-crypt-v2 v2server.key --genkey tls-crypt-v2-client v2client.key && "
        "sed 's/$/\\r/' client.crt >windows.crt && cat ca.crt client.crt >bundle.crt";
    ASSERT_EQ(system(("(" + make + ") >" + dir.file("make.out") + " 2>&1").c_str()), 0)
        << readWholeFile(dir.file("make.out"));
    struct Case {
        const char* option;
        const char* file;
    } cases[] = {
        {"ca", "ca.crt"},           {"cert", "client.crt"},    {"extra-certs", "bundle.crt"},
        {"cert", "windows.crt"},    {"key", "ca.key"},         {"key", "client.key"},
        {"key", "ec.key"},          {"key", "legacy.key"},     {"key", "encrypted.key"},
        {"crl-verify", "crl.pem"},  {"tls-auth", "ta.key"},    {"tls-crypt", "ta.key"},
        {"tls-crypt-v2", "v2client.key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.option) + " " + c.file);
        const std::string written = readWholeFile(dir.file(c.file));
        std::string blocks;
        bool inside = false;
        for (const std::string& line : splitLines(written)) {
            inside = inside || line.compare(0, 11, "-----BEGIN ") == 0;
            if (inside)
                blocks += line + "\n";
            inside = inside && line.compare(0, 9, "-----END ") != 0;
        }
        ASSERT_NE(blocks, "");
        const std::string expected = std::string("client\n<") + c.option + ">\n" + blocks + "</" + c.option + ">\n";
        std::string copy;
        CString reason;
        ASSERT_TRUE(writeWholeFile(dir.file("named.ovpn"), std::string("client\n") + c.option + " " + c.file + "\n"));
        EXPECT_TRUE(OpenVPNProfile::read(dir.file("named.ovpn").c_str(), nullptr, copy, reason)) << text(reason);
        EXPECT_EQ(copy, expected);
        ASSERT_TRUE(writeWholeFile(dir.file("inline.ovpn"),
                                   std::string("client\n<") + c.option + ">\n" + written + "</" + c.option + ">\n"));
        EXPECT_TRUE(OpenVPNProfile::read(dir.file("inline.ovpn").c_str(), nullptr, copy, reason)) << text(reason);
        EXPECT_EQ(copy, expected);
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
    const std::string secret = "RootOnly" + fixedWidthPid() + "A"; // a line of Base64
    ASSERT_EQ(mkdir(dir.file("keys").c_str(), 0755), 0);
    ASSERT_TRUE(writeWholeFile(dir.file("keys/ca.crt"), kPem, 0644));
    ASSERT_TRUE(writeWholeFile(dir.file("roots.crt"),
                               "-----BEGIN CERTIFICATE-----\n" + secret + "\n-----END CERTIFICATE-----\n", 0600));
    ASSERT_TRUE(writeWholeFile(dir.file("notes.txt"), "nobody's plain words\n", 0644));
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
        // The reader's own memory, as the daemon's would show.
        {"the reader's memory map", "client\nca /proc/self/maps\n",
         "line 2 holds the option \"ca\", whose file cannot be read: /proc/self/maps: a file of the kernel's process "
         "or system view (/proc, /sys), never read"},
        {"its summary", "client\ncrl-verify /proc/self/smaps_rollup\n",
         "line 2 holds the option \"crl-verify\", whose file cannot be read: /proc/self/smaps_rollup: a file of the "
         "kernel's process or system view (/proc, /sys), never read"},
        {"text of theirs as a CRL", "client\ncrl-verify notes.txt\n",
         "line 2 holds the option \"crl-verify\", whose file " + dir.file("notes.txt") +
             " holds no block of the kind its option reads; expected PEM CRLs (X509 CRL)"},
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
        EXPECT_EQ(text(reason).find("plain words"), std::string::npos);
    }
    // Root's own request reads root's file.
    ASSERT_TRUE(writeWholeFile(dir.file("named.ovpn"), "ca roots.crt\n", 0644));
    EXPECT_TRUE(OpenVPNProfile::read(dir.file("named.ovpn").c_str(), nullptr, read, reason)) << text(reason);
    EXPECT_NE(read.find(secret), std::string::npos);
}

} // namespace
