/*
 * Holds the settings of one VPN connect request. parseFromJSON builds them from a JSON request,
 * mergeInto combines them with the current settings, and connectors read them. parseFromJSON
 * checks the "data" object key by key through small readers that throw RequestError, and any qjson
 * error or missing required key makes it return null. mergeInto copies the current settings and
 * lays the update's set fields over them. getAdapterName derives an adapter name from the protocol
 * and server name, and getWireguardConfigFilePath builds the configuration file path from that
 * name.
 */
#include "core/commandparameters.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstring>
#include <map>
#include <string>

#include "log/log.h"
#include "util/filesystem.h"
#include "util/qjson.h"
#include "util/util.h"

CommandParameters::CommandParameters()
    : m_vpnProto(CoreEnumTypes::NONE),
      m_ovpnPort(0),
      m_multiInstances(false),
      m_numberOfTAPInterfaces(1),
      m_ovpnMetricInterval(0),
      m_primaryDNS(""),
      m_secondaryDNS(""),
      m_killSwitch(false),
      m_ipv6Leak(false),
      m_localNetwork(false),
      m_testAPIMode(false),
      m_lazyConnection(false)
{
}

// Starts from the defaults, then copies the other object's fields through copy.
CommandParameters::CommandParameters(const CommandParameters& other) : CommandParameters()
{
    copy(other);
}

CommandParameters& CommandParameters::operator=(const CommandParameters& other)
{
    copy(other);
    return *this;
}

CommandParameters::~CommandParameters() {}

void CommandParameters::copy(const CommandParameters& other)
{
    // Self-assignment is skipped. The two filters are copied through their own copy methods
    // instead of being assigned.
    if (this == &other)
        return;
    m_vpnProto = other.m_vpnProto;
    m_ovpnProfilePath = other.m_ovpnProfilePath;
    m_ovpnPort = other.m_ovpnPort;
    m_dnsUtilPath = other.m_dnsUtilPath;
    m_ikev2CertPath = other.m_ikev2CertPath;
    m_multiInstances = other.m_multiInstances;
    m_numberOfTAPInterfaces = other.m_numberOfTAPInterfaces;
    m_ovpnMetricInterval = other.m_ovpnMetricInterval;
    m_serverAddr = other.m_serverAddr;
    m_serverIP = other.m_serverIP;
    m_authUsername = other.m_authUsername;
    m_authPasswd = other.m_authPasswd;
    m_primaryDNS = other.m_primaryDNS;
    m_secondaryDNS = other.m_secondaryDNS;
    m_killSwitch = other.m_killSwitch;
    m_ipv6Leak = other.m_ipv6Leak;
    m_localNetwork = other.m_localNetwork;
    m_testAPIMode = other.m_testAPIMode;
    m_connToolsBinPath = other.m_connToolsBinPath;
    m_filteredSites.copy(other.m_filteredSites);
    m_filteredApps.copy(other.m_filteredApps);
    m_lazyConnection = other.m_lazyConnection;
    m_requester = other.m_requester;
}

namespace {

typedef std::map<std::string, std::shared_ptr<qjson::value>> JsonMap;

// A failed check of the request; caught only by parseFromJSON.
class RequestError : public qjson::json_error {
public:
    explicit RequestError(const char* what) : qjson::json_error(what) {}
};

// Returns null when the key is absent, so callers can treat absence and a wrong type alike.
const qjson::value* member(const JsonMap& map, const char* key)
{
    auto it = map.find(key);
    return it == map.end() ? nullptr : it->second.get();
}

// A string key: a required one must be there as a string; an optional one of
// another type keeps the default.
void readString(const JsonMap& map, const char* key, bool required, CString& out)
{
    const qjson::value* v = member(map, key);
    if (!v || v->type != qjson::value::type_string) {
        if (required)
            throw RequestError(key);
        return;
    }
    out = v->text.c_str();
}

// An integer key: a fraction or exponent always fails; absent or another type
// gives the default, except for a required key.
int readInt(const JsonMap& map, const char* key, bool required, int defaultValue)
{
    const qjson::value* v = member(map, key);
    // A type_double value is refused even for an optional key, whereas a string given for an
    // optional integer simply yields the default. For example, tap_interfaces given as a string
    // reads as 1.
    if (v && v->type == qjson::value::type_double)
        throw RequestError(key);
    if (!v || v->type != qjson::value::type_int) {
        if (required)
            throw RequestError(key);
        return defaultValue;
    }
    return v->int_value;
}

// A flag is on only for the integer 1.
bool readFlag(const JsonMap& map, const char* key)
{
    // Any other value is off; for example, 2 or "1" reads as off.
    return readInt(map, key, false, 0) == 1;
}

// A filter object: its mode (1 when unusable) and its list of strings.
template <typename Filter, typename Add>
void readFilter(const JsonMap& map, const char* key, const char* listKey, Filter& filter, Add add)
{
    // The filter is reset first, so an absent or non-object key leaves an empty filter in mode 1.
    // A missing or non-list entry list keeps the mode already read. A non-string element fails the
    // whole request.
    filter.clear();
    filter.setMode(1);
    const qjson::value* v = member(map, key);
    if (!v || v->type != qjson::value::type_map)
        return;
    filter.setMode(static_cast<typename Filter::FilterMode>(readInt(v->members, "mode", false, 1)));
    const qjson::value* list = member(v->members, listKey);
    if (!list || list->type != qjson::value::type_list)
        return;
    for (const std::shared_ptr<qjson::value>& item : list->items) {
        if (!item || item->type != qjson::value::type_string)
            throw RequestError(listKey);
        add(filter, item->text.c_str());
    }
}

} // namespace

bool CommandParameters::isValidIPv4(const char* text)
{
    if (!text)
        return false;
    size_t length = strnlen(text, 16);
    if (length < 7 || length > 15)
        return false;
    // Only digits and dots pass, which rules out spaces, signs and IPv6 forms before inet_pton
    // checks the four parts.
    for (size_t i = 0; i < length; ++i) {
        if (!(isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.'))
            return false;
    }
    struct in_addr address;
    return inet_pton(AF_INET, text, &address) == 1;
}

std::unique_ptr<CommandParameters> CommandParameters::parseFromJSON(const char* json, bool appendToolNames, bool isReconnect)
{
    if (!json)
        return nullptr;
    try {
        qjson::value root;
        // Errors thrown as qjson::json_error, including RequestError from the readers, end in the
        // catch below and give a null result.
        root.read(std::string(json));
        if (root.type != qjson::value::type_map)
            return nullptr;
        const qjson::value* dataValue = member(root.members, "data");
        if (!dataValue || dataValue->type != qjson::value::type_map)
            return nullptr;
        const JsonMap& data = dataValue->members;

        std::unique_ptr<CommandParameters> params(new CommandParameters());
        CommandParameters& p = *params;

        CString mode;
        // mode is required, but an unknown text leaves the protocol as NONE rather than failing
        // the request.
        readString(data, "mode", true, mode);
        if (mode == "openvpn")
            p.m_vpnProto = CoreEnumTypes::OPENVPN_UDP;
        else if (mode == "ikev2")
            p.m_vpnProto = CoreEnumTypes::IKEV2;
        else if (mode == "wireguard")
            p.m_vpnProto = CoreEnumTypes::WIREGUARD;
        else
            p.m_vpnProto = CoreEnumTypes::NONE;

        // These fields get empty texts before the readers fill them, so the DNS texts stay empty
        // when their optional keys are absent.
        p.m_serverAddr = "";
        p.m_serverIP = "";
        p.m_authUsername = "";
        p.m_authPasswd = "";
        p.m_primaryDNS = "";
        p.m_secondaryDNS = "";

        readString(data, "server", true, p.m_serverAddr);
        // The address becomes a pf pass rule: anything but a plain IPv4
        // address ("any", a second line) would open the kill switch.
        const qjson::value* serverIP = member(data, "server_ip");
        // The raw text is checked for embedded NUL bytes, because c_str would cut the text there
        // and a shortened prefix could pass the IPv4 check.
        if (!serverIP || serverIP->type != qjson::value::type_string
            || serverIP->text.find('\0') != std::string::npos || !isValidIPv4(serverIP->text.c_str()))
            return nullptr;
        p.m_serverIP = serverIP->text.c_str();
        // A reconnect request may leave out the credentials. mergeInto then keeps the credentials
        // from the current settings.
        if (!isReconnect) {
            readString(data, "auth_uname", true, p.m_authUsername);
            readString(data, "auth_passwd", true, p.m_authPasswd);
        }

        p.m_ipv6Leak = readFlag(data, "prevent_ipv6_leak");
        p.m_killSwitch = readFlag(data, "kill_switch");
        p.m_localNetwork = readFlag(data, "allow_local");
        p.m_testAPIMode = readFlag(data, "use_test_api");

        // The metric interval is 50 for every protocol unless an OpenVPN request gives
        // metric_interval.
        p.m_ovpnMetricInterval = 50;
        if (p.m_vpnProto == CoreEnumTypes::WIREGUARD) {
            readString(data, "wg_tools_root", true, p.m_connToolsBinPath);
        } else if (p.m_vpnProto == CoreEnumTypes::IKEV2) {
            readString(data, "ikev2_cert", true, p.m_ikev2CertPath);
            p.m_lazyConnection = readFlag(data, "lazy_connection");
        } else if (p.m_vpnProto == CoreEnumTypes::OPENVPN_UDP) {
            CString root;
            readString(data, "openvpn_root", true, root);
            // appendToolNames decides whether openvpn_root is a folder to which the tool names are
            // appended, or a value used as is for both the tool path and the DNS script path. For
            // example, "/opt/vpn/" gives "/opt/vpn/openvpn" and "/opt/vpn/dns_util.sh".
            if (appendToolNames) {
                p.m_connToolsBinPath = CString::FormatStr("%s%s", root.m_text, "openvpn");
                p.m_dnsUtilPath = CString::FormatStr("%s%s", root.m_text, "dns_util.sh");
            } else {
                p.m_connToolsBinPath = root;
                p.m_dnsUtilPath = root;
            }
            p.m_ovpnPort = readInt(data, "port", true, 0);
            CString protocol;
            readString(data, "protocol", false, protocol);
            // Only "tcp" changes the protocol; any other or absent value keeps UDP.
            if (protocol == "tcp")
                p.m_vpnProto = CoreEnumTypes::OPENVPN_TCP;
            readString(data, "ovpn_profile", true, p.m_ovpnProfilePath);
            p.m_multiInstances = readFlag(data, "multi_instances");
            p.m_numberOfTAPInterfaces = readInt(data, "tap_interfaces", false, 1);
            p.m_ovpnMetricInterval = readInt(data, "metric_interval", false, 50);
        }

        readString(data, "smart_dns1", false, p.m_primaryDNS);
        readString(data, "smart_dns2", false, p.m_secondaryDNS);

        readFilter(data, "site_filter", "sites", p.m_filteredSites,
                   [](SiteFilter& filter, const char* name) { filter.addSite(name); });
        readFilter(data, "app_filter", "applications", p.m_filteredApps,
                   [](AppFilter& filter, const char* name) { filter.addApp(name); });
        return params;
    } catch (const qjson::json_error&) {
        return nullptr;
    }
}

// Replaces update with a copy of current in which only the update's set fields win. These are a
// protocol other than NONE, a non-null server address or IP, a nonzero OpenVPN port, an OpenVPN
// profile together with its requester, and a non-null tools path. Credentials, flags, DNS texts
// and filters always come from current. With no current settings the update is dropped; with no
// update, the copy of current is returned alone.
void CommandParameters::mergeInto(const CommandParameters* current, std::unique_ptr<CommandParameters>& update)
{
    if (!current) {
        update.reset();
        return;
    }
    std::unique_ptr<CommandParameters> merged(new CommandParameters(*current));
    if (update) {
        const CommandParameters& u = *update;
        if (u.m_vpnProto != CoreEnumTypes::NONE)
            merged->m_vpnProto = u.m_vpnProto;
        if (!u.m_serverAddr.IsNull())
            merged->m_serverAddr = u.m_serverAddr;
        if (!u.m_serverIP.IsNull())
            merged->m_serverIP = u.m_serverIP;
        // Port and profile are taken only when the update names an OpenVPN protocol. For example,
        // an update with protocol NONE and port 443 keeps the current port.
        if (u.m_vpnProto == CoreEnumTypes::OPENVPN_UDP || u.m_vpnProto == CoreEnumTypes::OPENVPN_TCP) {
            if (u.m_ovpnPort != 0)
                merged->m_ovpnPort = u.m_ovpnPort;
            // Whoever named a profile is whose rights it is read with.
            if (!u.m_ovpnProfilePath.IsNull()) {
                merged->m_ovpnProfilePath = u.m_ovpnProfilePath;
                merged->m_requester = u.m_requester;
            }
        }
        if (!u.m_connToolsBinPath.IsNull())
            merged->m_connToolsBinPath = u.m_connToolsBinPath;
    }
    update = std::move(merged);
}

// OpenVPN and IKEv2 use fixed names, and other protocols give an empty name.
CString CommandParameters::getAdapterName() const
{
    CString name;
    switch (m_vpnProto) {
    case CoreEnumTypes::OPENVPN_UDP:
    case CoreEnumTypes::OPENVPN_TCP:
        name = "Velmora SSL VPN Adapter";
        break;
    case CoreEnumTypes::IKEV2:
        name = "Velmora IKEv2 Connection";
        break;
    case CoreEnumTypes::WIREGUARD: {
        // For WireGuard, the digits after "vpn" (in any case) in the server name form the name.
        // For example, "vpn12.example.com" gives "wg312". A server name without such digits logs
        // an error and gives an empty name.
        RegEx regex("[Vv][Pp][Nn]([0-9]+).*", false);
        if (!regex.Match(m_serverAddr.m_text) || regex.MatchCount() < 2) {
            error(__FILE__, __FUNCTION__, __LINE__, "WireguardConnector: Wireguard VPN Server FQDN has an incorrect format");
            return CString("");
        }
        name = CString::FormatStr("wg3%s", regex.Group(1).c_str());
        // Made here once, so the adapter and its configuration file agree:
        // the tunnel's interface name must fit IFNAMSIZ.
        if (name.Length() > kMaxAdapterNameLength)
            name = CString(name.m_text, kMaxAdapterNameLength);
        break;
    }
    default:
        break;
    }
    return name;
}

CString CommandParameters::getWireguardConfigFilePath() const
{
    // An empty adapter name still gives a path, one that ends in "/wireguard/.conf".
    CString adapter = getAdapterName();
    CString folder = FileSystem::GetSystemConfigPath();
    return CString::FormatStr("%s/wireguard/%s.conf", folder.m_text ? folder.m_text : "",
                              adapter.m_text ? adapter.m_text : "");
}

void CommandParameters::setVpnProto(CoreEnumTypes::VPNProto proto) { m_vpnProto = proto; }
void CommandParameters::setOvpnPort(int port) { m_ovpnPort = port; }
void CommandParameters::setAuthPasswd(const char* passwd) { m_authPasswd = passwd; }
void CommandParameters::setIpv6LeakOn(bool on) { m_ipv6Leak = on; }
void CommandParameters::setServerAddr(const char* addr) { m_serverAddr = addr; }
void CommandParameters::setServerIP(const char* ip) { m_serverIP = ip; }
void CommandParameters::setAuthUsername(const char* name) { m_authUsername = name; }
void CommandParameters::setKillSwitchOn(bool on) { m_killSwitch = on; }
void CommandParameters::setLocalNetworkOn(bool on) { m_localNetwork = on; }
void CommandParameters::setTestAPIModeOn(bool on) { m_testAPIMode = on; }
void CommandParameters::setOvpnProfilePath(const char* path) { m_ovpnProfilePath = path; }
void CommandParameters::setConnToolsBinPath(const char* path) { m_connToolsBinPath = path; }
void CommandParameters::setMultiInstancesOn(bool on) { m_multiInstances = on; }
void CommandParameters::setOvpnMetricInterval(int interval) { m_ovpnMetricInterval = interval; }
void CommandParameters::setNumberOfTAPInterfaces(int count) { m_numberOfTAPInterfaces = count; }
void CommandParameters::setFilteredSites(const SiteFilter& sites) { m_filteredSites.copy(sites); }
void CommandParameters::setFilteredApps(const AppFilter& apps) { m_filteredApps.copy(apps); }
void CommandParameters::setPrimaryDNS(const char* dns) { m_primaryDNS = dns; }
void CommandParameters::setSecondaryDNS(const char* dns) { m_secondaryDNS = dns; }
void CommandParameters::setIsLazyConnectionOn(bool on) { m_lazyConnection = on; }
void CommandParameters::setDnsUtilPath(const char* path) { m_dnsUtilPath = path; }
void CommandParameters::setIkev2CertPath(const char* path) { m_ikev2CertPath = path; }

// A null requester clears any stored identity; otherwise the identity is copied into m_requester.
void CommandParameters::setRequester(const ClientIdentity* requester)
{
    if (requester)
        m_requester = *requester;
    else
        m_requester.reset();
}
