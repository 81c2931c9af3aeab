/*
 * Tests how CommandParameters parses CONNECT and RECONNECT JSON text, merges a RECONNECT update
 * over the current parameters, derives adapter names and WireGuard config paths, and how the site
 * and app filters copy their entries and check indexes. Each parse test builds its text with
 * request() and the shared key sets, parses it with parse(), and expects either a null result for
 * a refused request or a non-null object whose fields it checks. Each merge test first parses a
 * current connection, then passes updates, including a null one, to mergeInto, which replaces the
 * update pointer in place. g_sandbox is initialised at static initialisation, so
 * installSandboxRoot() runs before any test body.
 */
#include "core/commandparameters.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "testsupport.h"
#include "util/filesystem.h"

namespace {

// Because this is a namespace-scope constant, installSandboxRoot() runs once during static
// initialisation, ahead of every test; no code in this file reads the value.
const bool g_sandbox = installSandboxRoot();

// A CONNECT text around the given "data" members.
std::string request(const std::string& data)
{
    // cmd is always 1; whether a text counts as RECONNECT comes only from parse()'s isReconnect
    // argument. For example, data "a":1 gives {"cmd":1,"data":{"a":1}}.
    return "{\"cmd\":1,\"data\":{" + data + "}}";
}

// These keys are needed by every accepted CONNECT whatever the mode: a host name, one IPv4 address
// and both credentials. The per-mode key sets below add to them.
const std::string kCommon = "\"server\":\"de-vpn12.example.net\",\"server_ip\":\"10.20.30.40\","
                            "\"auth_uname\":\"user\",\"auth_passwd\":\"secret\"";
// This is the smallest accepted ikev2 data: the common keys plus the certificate path that ikev2
// requires.
const std::string kIkev2 = "\"mode\":\"ikev2\"," + kCommon + ",\"ikev2_cert\":\"/certs/ca.pem\"";
// wireguard requires wg_tools_root, which the parser stores unchanged as the tools path.
const std::string kWireguard = "\"mode\":\"wireguard\"," + kCommon + ",\"wg_tools_root\":\"/opt/wg\"";
// openvpn requires a root, an integer port and a profile. The trailing slash on the root matters
// because tool names are appended straight onto it, giving /opt/ovpn/openvpn.
const std::string kOpenvpn = "\"mode\":\"openvpn\"," + kCommon
                             + ",\"openvpn_root\":\"/opt/ovpn/\",\"port\":1194,\"ovpn_profile\":\"/p.ovpn\"";

// The defaults give a CONNECT with tool names appended. parseFromJSON takes appendToolNames before
// isReconnect, the reverse of this helper's order. A null return means the request was refused.
std::unique_ptr<CommandParameters> parse(const std::string& text, bool isReconnect = false, bool appendToolNames = true)
{
    return CommandParameters::parseFromJSON(text.c_str(), appendToolNames, isReconnect);
}

// Building std::string from a null pointer is undefined, so null maps to "(null)". This also keeps
// null apart from an empty string in the checks.
std::string str(const char* text)
{
    return text ? std::string(text) : std::string("(null)");
}

// Every case must come back null, never as a partly filled object. The cases cover malformed JSON,
// missing or wrongly typed required keys, numbers that are not plain 32-bit integers, missing
// per-mode keys, bad filter contents and a null anywhere inside data.
TEST(CommandParametersParse, RequestsThatAreRefused)
{
    struct Case {
        const char* name;
        std::string text;
        bool isReconnect;
    };
    // A flag written as 1.0 or 1e0 is refused outright, while a flag given as a string is accepted
    // and left off (see FieldsOfAcceptedRequests). So numbers must be plain integers, while a
    // wrong type for an optional key is ignored.
    const std::vector<Case> cases = {
        {"not json", "connect please", false},
        {"top level is a list", "[1,2]", false},
        {"no data", "{\"cmd\":1}", false},
        {"data is a string", "{\"cmd\":1,\"data\":\"x\"}", false},
        {"mode missing", request(kCommon + ",\"ikev2_cert\":\"/c\""), false},
        {"mode is a number", request("\"mode\":3," + kCommon), false},
        {"server missing", request("\"mode\":\"ikev2\",\"server_ip\":\"1.2.3.4\",\"auth_uname\":\"u\","
                                   "\"auth_passwd\":\"p\",\"ikev2_cert\":\"/c\""), false},
        {"server_ip missing", request("\"mode\":\"ikev2\",\"server\":\"s\",\"auth_uname\":\"u\","
                                      "\"auth_passwd\":\"p\",\"ikev2_cert\":\"/c\""), false},
        {"auth_uname missing on CONNECT", request("\"mode\":\"ikev2\",\"server\":\"s\",\"server_ip\":\"1.2.3.4\","
                                                  "\"auth_passwd\":\"p\",\"ikev2_cert\":\"/c\""), false},
        {"auth_passwd is a number", request("\"mode\":\"ikev2\",\"server\":\"s\",\"server_ip\":\"1.2.3.4\","
                                            "\"auth_uname\":\"u\",\"auth_passwd\":5,\"ikev2_cert\":\"/c\""), false},
        {"flag with a fraction", request(kIkev2 + ",\"kill_switch\":1.0"), false},
        {"flag with an exponent", request(kIkev2 + ",\"allow_local\":1e0"), false},
        {"integer too large for 32 bits", request(kIkev2 + ",\"use_test_api\":4294967297"), false},
        {"ikev2 without its certificate", request("\"mode\":\"ikev2\"," + kCommon), false},
        {"wireguard without its tools", request("\"mode\":\"wireguard\"," + kCommon), false},
        {"openvpn without its root", request("\"mode\":\"openvpn\"," + kCommon + ",\"port\":1,\"ovpn_profile\":\"/p\""), false},
        {"openvpn port as a string", request(kOpenvpn + ",\"port\":\"1194\""), false},
        {"openvpn without a profile", request("\"mode\":\"openvpn\"," + kCommon + ",\"openvpn_root\":\"/o/\",\"port\":1"), false},
        {"metric interval with a fraction", request(kOpenvpn + ",\"metric_interval\":2.5"), false},
        {"site list holding a number", request(kIkev2 + ",\"site_filter\":{\"mode\":2,\"sites\":[\"a\",3]}"), false},
        {"app list holding a list", request(kIkev2 + ",\"app_filter\":{\"applications\":[[\"a\"]]}"), false},
        {"filter mode with a fraction", request(kIkev2 + ",\"app_filter\":{\"mode\":1.5}"), false},
        {"null inside data", request(kIkev2 + ",\"smart_dns1\":null"), false},
        {"null inside a filter list", request(kIkev2 + ",\"site_filter\":{\"sites\":[null]}"), false},
        {"RECONNECT without server_ip", request("\"mode\":\"ikev2\",\"server\":\"s\",\"ikev2_cert\":\"/c\""), true},
    };
    // The case name is streamed into the failure message so that a failing case can be told apart
    // inside the loop.
    for (const Case& c : cases)
        EXPECT_EQ(parse(c.text, c.isReconnect), nullptr) << c.name;
    // A null text pointer also yields null. Here the flags are passed in parseFromJSON's own
    // order: tool names on, and CONNECT.
    EXPECT_EQ(CommandParameters::parseFromJSON(nullptr, true, false), nullptr);
}

// The address is written into a pf pass rule: only a plain IPv4 address may
// get through, on CONNECT and RECONNECT alike.
TEST(CommandParametersParse, ServerIPMustBeOneIPv4Address)
{
    // Each value is spliced raw into the data, so both JSON strings and non-string literals such
    // as a bare number or true are tried.
    struct Case {
        const char* json; // the JSON text of the "server_ip" value
        bool valid;
    };
    // An address is accepted only as exactly four dot-separated decimal parts, each within 0 to
    // 255 with no leading zero. Refused are any whitespace or newline inside or around it, too few
    // or too many parts, 256, 04, IPv6, CIDR, an empty value, host names and values that are not
    // strings.
    const std::vector<Case> cases = {
        {"\"1.2.3.4\"", true},
        {"\"255.255.255.255\"", true},
        {"\"0.0.0.0\"", true},
        {"\"any\"", false},
        {"\"1.2.3.4\\n\"", false},
        {"\"1.2.3.4\\npass out quick all\"", false},
        {"\"1.2.3.4 any\"", false},
        {"\" 1.2.3.4\"", false},
        {"\"1.2.3.4 \"", false},
        {"\"1.2.3.4\\t\"", false},
        {"\"1.2.3\"", false},
        {"\"1.2.3.4.5\"", false},
        {"\"256.1.1.1\"", false},
        {"\"1.2.3.04\"", false},
        {"\"::1\"", false},
        {"\"10.0.0.0/8\"", false},
        {"\"\"", false},
        {"\"localhost\"", false},
        {"16909060", false},
        {"true", false},
    };
    for (const Case& c : cases) {
        const std::string data = std::string("\"mode\":\"ikev2\",\"server\":\"s\",\"server_ip\":") + c.json
                                 + ",\"auth_uname\":\"u\",\"auth_passwd\":\"p\",\"ikev2_cert\":\"/c\"";
        // RECONNECT skips the credentials but still checks server_ip, so the same verdict is
        // expected both ways.
        for (bool isReconnect : {false, true}) {
            std::unique_ptr<CommandParameters> p = parse(request(data), isReconnect);
            EXPECT_EQ(p != nullptr, c.valid) << c.json << " reconnect " << isReconnect;
            if (p) {
                EXPECT_STREQ(p->serverIP(), std::string(c.json).substr(1, std::string(c.json).size() - 2).c_str());
            }
        }
    }
}

// Each accepted request is paired with a check run on the parsed object. Together the checks pin
// the defaults, how loosely typed optional keys are treated, the per-mode keys and the RECONNECT
// handling.
TEST(CommandParametersParse, FieldsOfAcceptedRequests)
{
    struct Case {
        const char* name;
        std::string text;
        bool isReconnect;
        // The check takes the parsed object by reference and is called only after the loop has
        // asserted that the pointer is non-null.
        std::function<void(const CommandParameters&)> check;
    };
    const std::vector<Case> cases = {
        {"ikev2 with defaults", request(kIkev2), false,
         [](const CommandParameters& p) {
             EXPECT_EQ(p.vpnProto(), CoreEnumTypes::IKEV2);
             EXPECT_EQ(str(p.serverAddr()), "de-vpn12.example.net");
             EXPECT_EQ(str(p.serverIP()), "10.20.30.40");
             EXPECT_EQ(str(p.authUsername()), "user");
             EXPECT_EQ(str(p.authPasswd()), "secret");
             EXPECT_EQ(str(p.ikev2CertPath()), "/certs/ca.pem");
             EXPECT_FALSE(p.isKillSwitchOn());
             EXPECT_FALSE(p.isIpv6LeakOn());
             EXPECT_FALSE(p.isLocalNetworkOn());
             EXPECT_FALSE(p.isTestAPIModeOn());
             EXPECT_FALSE(p.isLazyConnectionOn());
             // Without openvpn keys the port is 0, one TAP interface is assumed and the metric
             // interval defaults to 50. All tool and profile paths stay null rather than empty.
             EXPECT_EQ(p.ovpnPort(), 0);
             EXPECT_EQ(p.numberOfTAPInterfaces(), 1);
             EXPECT_EQ(p.ovpnMetricInterval(), 50);
             EXPECT_EQ(p.ovpnProfilePath(), nullptr);
             EXPECT_EQ(p.connToolsBinPath(), nullptr);
             EXPECT_EQ(p.dnsUtilPath(), nullptr);
             // When no smart DNS is given, the DNS getters return an empty string, not null, and
             // the primary DNS counts as off.
             EXPECT_EQ(str(p.getPrimaryDNS()), "");
             EXPECT_EQ(str(p.getSecondaryDNS()), "");
             EXPECT_FALSE(p.isPrimaryDNSOn());
             // When the request carries no filter, both filters default to mode 1 with no entries.
             // A freshly constructed AppFilter starts at mode 0 instead (see
             // Filters.ListsAndBounds).
             EXPECT_EQ(p.filteredSites().mode(), 1u);
             EXPECT_EQ(p.filteredSites().size(), 0);
             EXPECT_EQ(p.filteredApps().mode(), 1u);
             EXPECT_EQ(p.filteredApps().size(), 0);
         }},
        {"flags on only for exactly 1",
         request(kIkev2 + ",\"kill_switch\":1,\"prevent_ipv6_leak\":true,\"allow_local\":2,"
                          "\"use_test_api\":-1,\"lazy_connection\":1"),
         false,
         [](const CommandParameters& p) {
             // Only the integer 1 turns a flag on; true, 2 and -1 all leave it off.
             EXPECT_TRUE(p.isKillSwitchOn());
             EXPECT_FALSE(p.isIpv6LeakOn());
             EXPECT_FALSE(p.isLocalNetworkOn());
             EXPECT_FALSE(p.isTestAPIModeOn());
             EXPECT_TRUE(p.isLazyConnectionOn());
         }},
        {"credentials and paths with apostrophes, escapes and UTF-8",
         request("\"mode\":\"ikev2\",\"server\":\"de-vpn12.example.net\",\"server_ip\":\"10.20.30.40\","
                 "\"auth_uname\":\"J\xc3\xbcrgen\",\"auth_passwd\":\"it's \\u00e9\\ud83d\\ude00\\\"x\","
                 "\"ikev2_cert\":'/Users/o\"brien/\xe2\x82\xac.pem'"),
         false,
         [](const CommandParameters& p) {
             EXPECT_EQ(str(p.authUsername()), "J\xc3\xbcrgen");
             EXPECT_EQ(str(p.authPasswd()), "it's \xc3\xa9\xf0\x9f\x98\x80\"x");
             EXPECT_EQ(str(p.ikev2CertPath()), "/Users/o\"brien/\xe2\x82\xac.pem");
         }},
        {"flag given as a string stays off", request(kIkev2 + ",\"kill_switch\":\"1\""), false,
         [](const CommandParameters& p) { EXPECT_FALSE(p.isKillSwitchOn()); }},
        {"lazy connection ignored outside ikev2", request(kWireguard + ",\"lazy_connection\":1"), false,
         [](const CommandParameters& p) { EXPECT_FALSE(p.isLazyConnectionOn()); }},
        {"wireguard keeps its tools root as it is", request(kWireguard), false,
         [](const CommandParameters& p) {
             // The wg_tools_root value is kept as given with no tool name appended, and wireguard
             // sets no DNS helper path.
             EXPECT_EQ(p.vpnProto(), CoreEnumTypes::WIREGUARD);
             EXPECT_EQ(str(p.connToolsBinPath()), "/opt/wg");
             EXPECT_EQ(p.dnsUtilPath(), nullptr);
         }},
        {"openvpn udp with its keys", request(kOpenvpn + ",\"multi_instances\":1,\"tap_interfaces\":3,\"metric_interval\":7"),
         false,
         [](const CommandParameters& p) {
             // With no protocol key, openvpn means UDP; multi_instances 1 turns multi-instance on.
             EXPECT_EQ(p.vpnProto(), CoreEnumTypes::OPENVPN_UDP);
             EXPECT_EQ(p.ovpnPort(), 1194);
             EXPECT_EQ(str(p.ovpnProfilePath()), "/p.ovpn");
             // With tool names on, openvpn and dns_util.sh are appended to openvpn_root, so
             // /opt/ovpn/ plus openvpn gives /opt/ovpn/openvpn.
             EXPECT_EQ(str(p.connToolsBinPath()), "/opt/ovpn/openvpn");
             EXPECT_EQ(str(p.dnsUtilPath()), "/opt/ovpn/dns_util.sh");
             EXPECT_TRUE(p.isMultiInstancesOn());
             EXPECT_EQ(p.numberOfTAPInterfaces(), 3);
             EXPECT_EQ(p.ovpnMetricInterval(), 7);
         }},
        {"openvpn root joined without a separator",
         request("\"mode\":\"openvpn\"," + kCommon + ",\"openvpn_root\":\"/opt/ovpn\",\"port\":1,\"ovpn_profile\":\"/p\""),
         false,
         [](const CommandParameters& p) {
             // Appending is plain concatenation with no separator inserted, so a root without its
             // trailing slash gives /opt/ovpnopenvpn.
             EXPECT_EQ(str(p.connToolsBinPath()), "/opt/ovpnopenvpn");
             EXPECT_EQ(str(p.dnsUtilPath()), "/opt/ovpndns_util.sh");
         }},
        {"openvpn tcp", request(kOpenvpn + ",\"protocol\":\"tcp\""), false,
         [](const CommandParameters& p) { EXPECT_EQ(p.vpnProto(), CoreEnumTypes::OPENVPN_TCP); }},
        {"openvpn TCP in capitals stays udp", request(kOpenvpn + ",\"protocol\":\"TCP\""), false,
         [](const CommandParameters& p) { EXPECT_EQ(p.vpnProto(), CoreEnumTypes::OPENVPN_UDP); }},
        {"openvpn protocol given as a number stays udp", request(kOpenvpn + ",\"protocol\":6"), false,
         [](const CommandParameters& p) { EXPECT_EQ(p.vpnProto(), CoreEnumTypes::OPENVPN_UDP); }},
        {"openvpn tap count as a string gives 1", request(kOpenvpn + ",\"tap_interfaces\":\"4\""), false,
         [](const CommandParameters& p) { EXPECT_EQ(p.numberOfTAPInterfaces(), 1); }},
        {"openvpn port is not range checked", request(kOpenvpn.substr(0, kOpenvpn.find("\"port\"")) + "\"port\":-70000,\"ovpn_profile\":\"/p\""),
         false, [](const CommandParameters& p) { EXPECT_EQ(p.ovpnPort(), -70000); }},
        {"mode in other case names no protocol", request("\"mode\":\"OpenVPN\"," + kCommon + ",\"port\":\"x\""), false,
         [](const CommandParameters& p) {
             // Mode matching is case-sensitive. An unmatched mode leaves the protocol NONE and is
             // still accepted. No openvpn keys are read, so the string port is not refused and the
             // openvpn defaults remain.
             EXPECT_EQ(p.vpnProto(), CoreEnumTypes::NONE);
             EXPECT_EQ(p.ovpnPort(), 0);
             EXPECT_EQ(p.connToolsBinPath(), nullptr);
             EXPECT_EQ(p.ovpnMetricInterval(), 50);
         }},
        {"keys of another protocol are not read", request(kIkev2 + ",\"wg_tools_root\":\"/wg\",\"port\":2.5,\"openvpn_root\":\"/o/\""),
         false,
         [](const CommandParameters& p) {
             // Only the chosen mode's keys are read. Under ikev2, a wireguard root, an openvpn
             // root and even a fractional port, which would refuse an openvpn request, are all
             // ignored.
             EXPECT_EQ(p.connToolsBinPath(), nullptr);
             EXPECT_EQ(p.ovpnPort(), 0);
         }},
        {"smart dns", request(kIkev2 + ",\"smart_dns1\":\"9.9.9.9\",\"smart_dns2\":\"\""), false,
         [](const CommandParameters& p) {
             // An empty smart_dns2 counts as off, and a non-empty smart_dns1 counts as on.
             EXPECT_EQ(str(p.getPrimaryDNS()), "9.9.9.9");
             EXPECT_TRUE(p.isPrimaryDNSOn());
             EXPECT_FALSE(p.isSecondaryDNSOn());
         }},
        {"smart dns given as a number is ignored", request(kIkev2 + ",\"smart_dns1\":5"), false,
         [](const CommandParameters& p) { EXPECT_EQ(str(p.getPrimaryDNS()), ""); }},
        {"filters with mode and names",
         request(kIkev2 + ",\"site_filter\":{\"mode\":3,\"sites\":[\"a.com\",\"b.org\"]},"
                          "\"app_filter\":{\"mode\":0,\"applications\":[\"/Apps/X\"]}"),
         false,
         [](const CommandParameters& p) {
             // Filter modes are stored as given, 3 and 0 here, and the names keep their order.
             EXPECT_EQ(p.filteredSites().mode(), 3u);
             EXPECT_EQ(p.filteredSites().sites(), (std::vector<std::string>{"a.com", "b.org"}));
             EXPECT_EQ(p.filteredApps().mode(), 0u);
             // The size is asserted first because at(0) throws std::out_of_range on an empty list.
             ASSERT_EQ(p.filteredApps().size(), 1);
             EXPECT_STREQ(p.filteredApps().at(0), "/Apps/X");
         }},
        {"filter holding only a sites string", request(kIkev2 + ",\"site_filter\":{\"sites\":\"a.com\"}"), false,
         [](const CommandParameters& p) {
             // A sites value that is a string rather than a list is ignored, not refused, leaving
             // the default mode 1 and no sites. A list holding a number, by contrast, is refused.
             EXPECT_EQ(p.filteredSites().mode(), 1u);
             EXPECT_EQ(p.filteredSites().size(), 0);
         }},
        {"filter that is not an object", request(kIkev2 + ",\"app_filter\":[\"x\"],\"site_filter\":7"), false,
         [](const CommandParameters& p) {
             // A filter that is not an object is ignored entirely, and both filters keep their
             // defaults.
             EXPECT_EQ(p.filteredApps().mode(), 1u);
             EXPECT_EQ(p.filteredApps().size(), 0);
             EXPECT_EQ(p.filteredSites().mode(), 1u);
         }},
        {"filter mode given as a string", request(kIkev2 + ",\"app_filter\":{\"mode\":\"2\",\"applications\":[]}"), false,
         [](const CommandParameters& p) { EXPECT_EQ(p.filteredApps().mode(), 1u); }},
        {"RECONNECT skips the credentials",
         request("\"mode\":\"wireguard\",\"server\":\"s\",\"server_ip\":\"1.2.3.4\",\"wg_tools_root\":\"/wg\","
                 "\"auth_uname\":\"ignored\""),
         true,
         [](const CommandParameters& p) {
             // On RECONNECT the credential keys are never read, so the supplied auth_uname is
             // dropped and both getters give empty text.
             EXPECT_EQ(str(p.authUsername()), "");
             EXPECT_EQ(str(p.authPasswd()), "");
         }},
        {"unknown keys are ignored", request(kIkev2 + ",\"colour\":{\"x\":[1,2]}"), false,
         [](const CommandParameters& p) { EXPECT_EQ(p.vpnProto(), CoreEnumTypes::IKEV2); }},
    };
    for (const Case& c : cases) {
        // SCOPED_TRACE tags every failure inside check with the case name.
        SCOPED_TRACE(c.name);
        std::unique_ptr<CommandParameters> p = parse(c.text, c.isReconnect);
        // ASSERT ends the test before check could dereference a null pointer.
        ASSERT_NE(p, nullptr);
        c.check(*p);
    }
}

TEST(CommandParametersParse, RootIsKeptWithoutToolNames)
{
    // With appendToolNames false, both the tool path and the DNS helper path are the openvpn root
    // unchanged, trailing slash included.
    std::unique_ptr<CommandParameters> p = parse(request(kOpenvpn), false, false);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(str(p->connToolsBinPath()), "/opt/ovpn/");
    EXPECT_EQ(str(p->dnsUtilPath()), "/opt/ovpn/");
}

TEST(CommandParametersParse, CopyIsDeepAndKeepsNull)
{
    std::unique_ptr<CommandParameters> p = parse(request(kIkev2 + ",\"site_filter\":{\"sites\":[\"a\"]}"));
    ASSERT_NE(p, nullptr);
    // Copy construction must duplicate the strings and the filter list: changing the source
    // afterwards leaves the copy untouched, and a null profile path stays null rather than turning
    // empty.
    CommandParameters copy(*p);
    p->setServerAddr("changed");
    // m_filteredSites is reached directly as a public member so that the source's list can change
    // after the copy.
    p->m_filteredSites.addSite("b");
    EXPECT_EQ(str(copy.serverAddr()), "de-vpn12.example.net");
    EXPECT_EQ(copy.filteredSites().size(), 1);
    EXPECT_EQ(copy.ovpnProfilePath(), nullptr);
    EXPECT_EQ(str(copy.ikev2CertPath()), "/certs/ca.pem");
}

TEST(CommandParametersMerge, UpdateOverCurrent)
{
    std::unique_ptr<CommandParameters> current =
        parse(request(kOpenvpn + ",\"kill_switch\":1,\"smart_dns1\":\"9.9.9.9\",\"tap_interfaces\":4"));
    ASSERT_NE(current, nullptr);

    // No current connection: nothing to reconnect with.
    std::unique_ptr<CommandParameters> update = parse(request(kWireguard));
    // mergeInto takes the update pointer by reference and rewrites it. With no current parameters
    // it comes back null, since there is nothing to reconnect with.
    CommandParameters::mergeInto(nullptr, update);
    EXPECT_EQ(update, nullptr);

    // A RECONNECT that did not parse: an unchanged copy.
    update.reset();
    // A null update becomes a fresh copy of current: a distinct object with the same protocol and
    // address.
    CommandParameters::mergeInto(current.get(), update);
    ASSERT_NE(update, nullptr);
    EXPECT_NE(update.get(), current.get());
    EXPECT_EQ(update->vpnProto(), CoreEnumTypes::OPENVPN_UDP);
    EXPECT_EQ(str(update->serverIP()), "10.20.30.40");

    // WireGuard over OpenVPN: protocol, server and tools change; the OpenVPN
    // port and profile, the credentials and the flags stay.
    update = parse(request("\"mode\":\"wireguard\",\"server\":\"nl-vpn3.example.net\",\"server_ip\":\"5.6.7.8\","
                           "\"wg_tools_root\":\"/wg\",\"kill_switch\":0"),
                   true);
    ASSERT_NE(update, nullptr);
    // The update supplies protocol, server, address and tools root. Everything it does not carry
    // comes from current: the openvpn port and profile, the credentials, DNS, the TAP count and
    // the DNS helper path. The kill switch stays on even though the update sent 0.
    CommandParameters::mergeInto(current.get(), update);
    ASSERT_NE(update, nullptr);
    EXPECT_EQ(update->vpnProto(), CoreEnumTypes::WIREGUARD);
    EXPECT_EQ(str(update->serverAddr()), "nl-vpn3.example.net");
    EXPECT_EQ(str(update->serverIP()), "5.6.7.8");
    EXPECT_EQ(str(update->connToolsBinPath()), "/wg");
    EXPECT_EQ(update->ovpnPort(), 1194);
    EXPECT_EQ(str(update->ovpnProfilePath()), "/p.ovpn");
    EXPECT_TRUE(update->isKillSwitchOn());
    EXPECT_EQ(str(update->authUsername()), "user");
    EXPECT_EQ(str(update->getPrimaryDNS()), "9.9.9.9");
    EXPECT_EQ(update->numberOfTAPInterfaces(), 4);
    EXPECT_EQ(str(update->dnsUtilPath()), "/opt/ovpn/dns_util.sh");

    // OpenVPN over OpenVPN takes the new port and profile.
    update = parse(request("\"mode\":\"openvpn\",\"server\":\"s2\",\"server_ip\":\"1.1.1.2\",\"openvpn_root\":\"/r/\","
                           "\"port\":443,\"protocol\":\"tcp\",\"ovpn_profile\":\"/q.ovpn\""),
                   true);
    ASSERT_NE(update, nullptr);
    // An openvpn update brings its own port, profile, protocol and tool path. The DNS helper path
    // still comes from current: /opt/ovpn/dns_util.sh, not /r/dns_util.sh.
    CommandParameters::mergeInto(current.get(), update);
    EXPECT_EQ(update->vpnProto(), CoreEnumTypes::OPENVPN_TCP);
    EXPECT_EQ(update->ovpnPort(), 443);
    EXPECT_EQ(str(update->ovpnProfilePath()), "/q.ovpn");
    EXPECT_EQ(str(update->connToolsBinPath()), "/r/openvpn");
    EXPECT_EQ(str(update->dnsUtilPath()), "/opt/ovpn/dns_util.sh");

    // A protocol-less update keeps the current protocol.
    update = parse(request("\"mode\":\"other\",\"server\":\"s3\",\"server_ip\":\"1.1.1.3\""), true);
    ASSERT_NE(update, nullptr);
    // With protocol NONE, the update keeps current's protocol and tools path but still takes its
    // own server.
    CommandParameters::mergeInto(current.get(), update);
    EXPECT_EQ(update->vpnProto(), CoreEnumTypes::OPENVPN_UDP);
    EXPECT_EQ(str(update->serverAddr()), "s3");
    EXPECT_EQ(str(update->connToolsBinPath()), "/opt/ovpn/openvpn");
}

// The profile is read with the rights of whoever named it: a RECONNECT
// that names one brings its sender, one that reuses the current profile
// keeps the user who named it.
TEST(CommandParametersMerge, TheRequesterGoesWithTheProfile)
{
    // The two identities differ in uid, gid and groups, so the comparisons below can tell which
    // one ends up on the merged update.
    ClientIdentity named;
    named.uid = 65534;
    named.gid = 65534;
    ClientIdentity other;
    other.uid = 1234;
    other.gid = 1234;
    other.groups = {27};
    std::unique_ptr<CommandParameters> current = parse(request(kOpenvpn));
    ASSERT_NE(current, nullptr);
    // current's requester is named, and it is kept by every case that keeps current's profile.
    current->setRequester(&named);
    const std::string openvpn = "\"mode\":\"openvpn\",\"server\":\"s2\",\"server_ip\":\"1.1.1.2\","
                                "\"openvpn_root\":\"/r/\",\"port\":1194,\"ovpn_profile\":\"/theirs.ovpn\"";
    struct Case {
        const char* name;
        std::string data; // empty: a RECONNECT that did not parse
        const ClientIdentity* sender;
        const char* profile;
        const ClientIdentity* requester;
    } cases[] = {
        {"nothing parsed", "", &other, "/p.ovpn", &named},
        {"WireGuard", "\"mode\":\"wireguard\",\"server\":\"w\",\"server_ip\":\"5.6.7.8\",\"wg_tools_root\":\"/wg\"",
         &other, "/p.ovpn", &named},
        {"no protocol", "\"mode\":\"other\",\"server\":\"s3\",\"server_ip\":\"1.1.1.3\"", &other, "/p.ovpn", &named},
        {"a profile of its own", openvpn, &other, "/theirs.ovpn", &other},
        {"a profile named inside the daemon", openvpn, nullptr, "/theirs.ovpn", nullptr},
    };
    // The profile and requester move together. Only an openvpn update that names its own profile
    // brings its sender, and a null sender stays null. Every other case keeps /p.ovpn and named.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<CommandParameters> update;
        // An empty data string leaves update null, so mergeInto runs on a null update as in
        // UpdateOverCurrent.
        if (!c.data.empty()) {
            update = parse(request(c.data), true);
            ASSERT_NE(update, nullptr);
            update->setRequester(c.sender);
        }
        CommandParameters::mergeInto(current.get(), update);
        ASSERT_NE(update, nullptr);
        EXPECT_EQ(str(update->ovpnProfilePath()), c.profile);
        if (c.requester) {
            ASSERT_NE(update->requester(), nullptr);
            // The identities are compared by value, not by pointer.
            EXPECT_EQ(*update->requester(), *c.requester);
        } else {
            EXPECT_EQ(update->requester(), nullptr);
        }
    }
}

TEST(CommandParametersAdapter, NamesByProtocol)
{
    struct Case {
        CoreEnumTypes::VPNProto proto;
        const char* server;
        const char* name; // null: a null text
    };
    // NONE gives a null text, both openvpn variants share one fixed name, and ikev2 has another.
    // wireguard gives wg3 followed by the digit run right after the first vpn, in any case, that a
    // digit follows. For example, xvpn-vpn5 skips the first vpn and gives wg35. With no such match
    // the name is empty.
    const std::vector<Case> cases = {
        {CoreEnumTypes::NONE, "vpn1", nullptr},
        {CoreEnumTypes::OPENVPN_UDP, "x", "Velmora SSL VPN Adapter"},
        {CoreEnumTypes::OPENVPN_TCP, "x", "Velmora SSL VPN Adapter"},
        {CoreEnumTypes::IKEV2, "x", "Velmora IKEv2 Connection"},
        {CoreEnumTypes::WIREGUARD, "de-vpn12.example.net", "wg312"},
        {CoreEnumTypes::WIREGUARD, "US-VPN7.example.net", "wg37"},
        {CoreEnumTypes::WIREGUARD, "vpn007", "wg3007"},
        {CoreEnumTypes::WIREGUARD, "xvpn-vpn5", "wg35"},
        {CoreEnumTypes::WIREGUARD, "vPn42vpn9", "wg342"},
        {CoreEnumTypes::WIREGUARD, "example.net", ""},
        {CoreEnumTypes::WIREGUARD, "vpn-1.example.net", ""},
        {CoreEnumTypes::WIREGUARD, "", ""},
        {CoreEnumTypes::WIREGUARD, nullptr, ""},
        // An interface name holds at most 15 characters.
        {CoreEnumTypes::WIREGUARD, "vpn123456789012", "wg3123456789012"},
        {CoreEnumTypes::WIREGUARD, "vpn1234567890123", "wg3123456789012"},
        {CoreEnumTypes::WIREGUARD, "vpn12345678901234567890123456789012345", "wg3123456789012"},
    };
    for (const Case& c : cases) {
        CommandParameters p;
        p.setVpnProto(c.proto);
        p.setServerAddr(c.server);
        CString name = p.getAdapterName();
        // A null expected name means the returned CString must be null, not empty. wireguard never
        // yields null, even for a null server.
        if (!c.name)
            EXPECT_TRUE(name.IsNull()) << str(c.server);
        else
            EXPECT_EQ(str(name.m_text), c.name) << str(c.server);
        // Cutting to the limit: 12 digits give wg3 plus 12, which is 15 characters; 13 or more
        // digits are cut to the same 15.
        if (c.proto == CoreEnumTypes::WIREGUARD) {
            EXPECT_LE(name.Length(), CommandParameters::kMaxAdapterNameLength);
        }
    }
}

TEST(CommandParametersAdapter, VeryLongServerNameIsSafe)
{
    CommandParameters p;
    p.setVpnProto(CoreEnumTypes::WIREGUARD);
    // A 200000-character prefix before vpn77 must not prevent the match; only the digits after vpn
    // reach the name, giving wg377.
    std::string server(200000, 'a');
    server += "vpn77";
    p.setServerAddr(server.c_str());
    EXPECT_EQ(str(p.getAdapterName().m_text), "wg377");
}

// The configuration file path is built from the same (cut) adapter name.
TEST(CommandParametersAdapter, ConfigFilePathAgreesWithAdapterName)
{
    // The config folder is the system config path plus /wireguard/, and the file name is the
    // adapter name plus .conf.
    const std::string folder = str(FileSystem::GetSystemConfigPath().m_text) + "/wireguard/";
    // The servers include one whose name gets cut to 15 characters and one with no vpn digits, so
    // the path must follow the same cut and the same empty name.
    for (const char* server : {"de-vpn12.example.net", "vpn12345678901234567890", "example.net"}) {
        CommandParameters p;
        p.setVpnProto(CoreEnumTypes::WIREGUARD);
        p.setServerAddr(server);
        EXPECT_EQ(str(p.getWireguardConfigFilePath().m_text), folder + str(p.getAdapterName().m_text) + ".conf")
            << server;
    }
    CommandParameters p;
    p.setVpnProto(CoreEnumTypes::WIREGUARD);
    p.setServerAddr("nothing");
    // With no vpn digits the adapter name is empty, so the file name is just .conf.
    EXPECT_EQ(str(p.getWireguardConfigFilePath().m_text), folder + ".conf");
}

TEST(Filters, ListsAndBounds)
{
    AppFilter apps;
    // A default AppFilter starts at mode 0, unlike the mode 1 a parsed request gets when it
    // carries no filter.
    EXPECT_EQ(apps.mode(), 0u);
    apps.setMode(2);
    apps.addApp("one");
    apps.addApp("two");
    // The copy keeps its mode and entries after the source is cleared, so it holds its own list.
    AppFilter copy(apps);
    apps.clear();
    EXPECT_EQ(apps.size(), 0);
    EXPECT_EQ(copy.mode(), 2u);
    ASSERT_EQ(copy.size(), 2);
    EXPECT_STREQ(copy.at(1), "two");
    // at() checks both ends: index 2 on a two-entry list and index -1 both throw
    // std::out_of_range.
    EXPECT_THROW(copy.at(2), std::out_of_range);
    EXPECT_THROW(copy.at(-1), std::out_of_range);

    SiteFilter sites;
    sites.addSite("a");
    SiteFilter other;
    other.addSite("x");
    other.addSite("y");
    // copy() replaces the receiver's entries with the argument's, so x and y are dropped rather
    // than kept alongside a.
    other.copy(sites);
    EXPECT_EQ(other.sites(), std::vector<std::string>{"a"});
    EXPECT_THROW(sites.at(1), std::out_of_range);
}

} // namespace
