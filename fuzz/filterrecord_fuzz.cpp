// The filter record's reader on any text. What it reads is a mask of the four
// filter ids, written back as the same text's mask.
#include "filter/filterrecord.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    int mask = -1;
    if (!FilterRecord::parse(text, mask))
        return 0;
    if (mask < 0 || mask > 15)
        std::abort();
    int back = -1;
    if (!FilterRecord::parse(FilterRecord::format(mask), back) || back != mask)
        std::abort();
    return 0;
}
