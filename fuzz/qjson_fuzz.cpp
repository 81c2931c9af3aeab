// The JSON reader on any bytes. Whatever it reads, the printer must write a
// text that the reader reads again, and printing settles after one round.
#include "util/qjson.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

namespace {

std::string printed(qjson::value const& v)
{
    std::ostringstream out;
    v.print(out);
    return out.str();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    qjson::value v;
    try {
        v.read(std::string(reinterpret_cast<const char*>(data), size));
    } catch (qjson::json_error const&) {
        return 0;
    }
    const std::string first = printed(v);
    qjson::value again;
    try {
        again.read(first);
    } catch (qjson::json_error const&) {
        std::abort(); // the printer wrote a text the reader refuses
    }
    const std::string second = printed(again);
    qjson::value third;
    third.read(second);
    if (printed(third) != second)
        std::abort();
    return 0;
}
