// The WireGuard configuration loader on any text, read as the file would be.
#include "protocol/wireguardconfigfile.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0; // an empty memory stream cannot be opened
    FILE* stream = fmemopen(const_cast<std::uint8_t*>(data), size, "r");
    if (!stream)
        return 0;
    WireguardConfigFile file("/nonexistent/wireguard/tunnel.conf");
    file.loadConfigStream(stream);
    fclose(stream);
    return 0;
}
