// The OpenVPN profile check on any text. A refused profile stays refused
// whatever follows it: nothing appended hides an option already seen.
#include "protocol/openvpnprofile.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    CString reason;
    if (OpenVPNProfile::check(text, reason))
        return 0;
    CString again;
    if (OpenVPNProfile::check(text + "\nverb 3\n", again))
        std::abort();
    return 0;
}
