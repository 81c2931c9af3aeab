// The reader of the userspace API's reply to "get=1" on any bytes.
#include "util/wireguardipcapi.h"
#include "protocol/wireguardconnector.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0; // an empty memory stream cannot be opened
    FILE* stream = fmemopen(const_cast<std::uint8_t*>(data), size, "r");
    if (!stream)
        return 0;
    WireguardConnector::ByteCount count;
    const int result = WireguardIpcApi::readByteCountReply(stream, count, 10000);
    fclose(stream);
    // 0, or an errno: the reply's own is never negative.
    if (result < 0)
        std::abort();
    return 0;
}
