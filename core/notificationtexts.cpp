/*
 * Builds each notification as a qjson map that starts from typed, which puts the notificationType
 * key, then adds string members through putString and prints the map. Byte counts go through
 * putCounters, which splits a private copy of each event text with splitByteCount, so the caller's
 * texts are never written. Status, protocol and on/off values become texts through CoreEnumTypes,
 * so an out-of-range value prints as an empty string.
 */
#include "core/notificationtexts.h"

#include <cstring>
#include <memory>
#include <vector>

#include "core/commandparameters.h"
#include "util/qjson.h"

namespace {

// A null text is stored as the empty string; a key that is already present is replaced.
void putString(qjson::value& object, const char* key, const char* text)
{
    auto member = std::make_shared<qjson::value>();
    member->set_string(text ? text : "");
    object.map()[key] = member;
}

// A notification with its type, to which the rest is added.
qjson::value typed(const char* type)
{
    qjson::value notification;
    notification.set_map();
    putString(notification, "notificationType", type);
    return notification;
}

qjson::value typed(CoreEnumTypes::NotifycationType type)
{
    return typed(CoreEnumTypes::notificationTypeToStr(type));
}

// The two halves of a byte-count text; the event's text stays as it is.
void putCounters(qjson::value& bytes, const char* text, const char* first, const char* second)
{
    // The copy, with its NUL, gives splitByteCount writable bytes; a null text copies to just the
    // NUL, giving an empty first half and "0". For example, "123 456" puts "123" and "456", "789"
    // puts "789" and "0", and "1 2 3" puts "1" and "2 3".
    std::vector<char> copy;
    if (text)
        copy.assign(text, text + strlen(text));
    copy.push_back(0);
    const char* tail = splitByteCount(copy.data(), ' ');
    putString(bytes, first, copy.data());
    putString(bytes, second, tail ? tail : "0");
}

} // namespace

std::string NotificationTexts::health()
{
    // HEALTH_STATE is not a NotifycationType, so its type text is written directly.
    qjson::value notification = typed("HEALTH_STATE");
    putString(notification, "state", "OK");
    return notification.print();
}

std::string NotificationTexts::error(CoreEnumTypes::NotifycationType type, const char* message)
{
    switch (type) {
    case CoreEnumTypes::ERR_DNS:
    case CoreEnumTypes::INVALID_PARAM:
    case CoreEnumTypes::ERR_INVALID_COMMAND:
    case CoreEnumTypes::ERR_COMMAND_EXCEED:
    case CoreEnumTypes::ERR_CMD_INVALID_SYNTAX:
        break;
    default:
        // ERR_CMD_START and every non-error type land here.
        return std::string();
    }
    qjson::value notification = typed(type);
    if (message)
        putString(notification, "message", message);
    return notification.print();
}

std::string NotificationTexts::vpnStateReport(const VPNStateReport& report)
{
    CoreEnumTypes::ConnectionStatus status = report.status;
    // Every disconnected status is reported as DISCONNECTED, so AUTH_FAILED or CONN_FAILED shows
    // no text of its own here, unlike in vpnState.
    if (CoreEnumTypes::isDisconnected(status))
        status = CoreEnumTypes::DISCONNECTED;
    qjson::value notification = typed(report.type);
    putString(notification, "state", CoreEnumTypes::connectionStatusToStr(status));
    // The field need not end within its bytes.
    std::string server(report.serverIP, strnlen(report.serverIP, sizeof(report.serverIP)));
    putString(notification, "serverIP", server.c_str());
    putString(notification, "protocol", CoreEnumTypes::vpnProtocolToStr(report.protocol));
    return notification.print();
}

std::string NotificationTexts::firewallState(const FilterStateReport& report)
{
    qjson::value notification = typed(report.type);
    putString(notification, "state", CoreEnumTypes::firewallStatusToStr(CoreEnumTypes::FirewallStatus(report.state)));
    return notification.print();
}

std::string NotificationTexts::ipv6State(const FilterStateReport& report)
{
    qjson::value notification = typed(report.type);
    putString(notification, "state", CoreEnumTypes::ipv6StatusToStr(CoreEnumTypes::IPV6Status(report.state)));
    return notification.print();
}

std::string NotificationTexts::cleanWGFolder(const CleanWGReport& report)
{
    qjson::value notification = typed(report.type);
    auto result = std::make_shared<qjson::value>();
    // A JSON boolean, not a text like the other members.
    result->set_bool(report.result);
    notification.map()["cleanWGResult"] = result;
    return notification.print();
}

std::string NotificationTexts::log(const char* line)
{
    qjson::value notification = typed(CoreEnumTypes::OVPN_LOG);
    putString(notification, "message", line);
    return notification.print();
}

std::string NotificationTexts::byteCount(const char* received, const char* sent)
{
    auto bytes = std::make_shared<qjson::value>();
    bytes->set_map();
    putCounters(*bytes, received, "in", "out");
    putCounters(*bytes, sent, "rx", "tx");
    qjson::value notification = typed(CoreEnumTypes::BYTECOUNT);
    notification.map()["bytes"] = bytes;
    return notification.print();
}

std::string NotificationTexts::vpnState(CoreEnumTypes::ConnectionStatus status, const CommandParameters* params)
{
    qjson::value notification = typed(CoreEnumTypes::VPN_STATE);
    putString(notification, "state", CoreEnumTypes::connectionStatusToStr(status));
    if (params) {
        // The serverIP key carries the server address, not serverIP(); without params the text
        // holds only notificationType and state.
        putString(notification, "serverIP", params->serverAddr());
        putString(notification, "protocol", CoreEnumTypes::vpnProtocolToStr(params->vpnProto()));
    }
    return notification.print();
}

char* splitByteCount(char* text, char separator)
{
    // A NUL separator is refused because strchr would find the terminator itself, and at + 1 would
    // then point past the text.
    if (!text || !separator)
        return nullptr;
    char* at = strchr(text, separator);
    if (!at)
        return nullptr;
    *at = 0;
    return at + 1;
}
