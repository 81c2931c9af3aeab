// The backend's registration reply as the WireGuard connector reads it: what
// it accepts never holds a character that could end a line of the
// configuration file, and its port is 1..65535.
#include "protocol/wireguardconnector.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

bool oneLine(const std::string& text)
{
    for (char c : text) {
        if (c == '\n' || c == '\r' || c == 0 || c == '#')
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    qjson::value reply;
    try {
        reply.read(std::string(reinterpret_cast<const char*>(data), size));
    } catch (const qjson::json_error&) {
        return 0;
    }
    WireguardConnector::TunnelSettings settings;
    if (!WireguardConnector::readRegistrationReply(reply, settings))
        return 0;
    if (!oneLine(settings.serverKey) || !oneLine(settings.address) || !oneLine(settings.dns)
        || !oneLine(settings.port))
        abort();
    long port = std::strtol(settings.port.c_str(), nullptr, 10);
    if (port < 1 || port > 65535 || settings.serverKey.size() != 44)
        abort();
    return 0;
}
