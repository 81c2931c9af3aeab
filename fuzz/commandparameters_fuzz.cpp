// The CONNECT and RECONNECT request parser on any text, and the merge of a
// RECONNECT over the parameters of a CONNECT.
#include "core/commandparameters.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The request reaches the parser as a C string.
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::unique_ptr<CommandParameters> connect = CommandParameters::parseFromJSON(text.c_str(), true, false);
    std::unique_ptr<CommandParameters> reconnect = CommandParameters::parseFromJSON(text.c_str(), false, true);
    if (reconnect)
        CommandParameters::mergeInto(connect.get(), reconnect);
    return 0;
}
