// The parser of a signature file ("E.sig", anyone's text) on any bytes.
// What it accepts is exactly the two lines it names: the team identifier,
// without control characters, and a Base64 signature of 64 bytes; what it
// refuses it refuses as malformed.
#include "platform/codesign.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <openssl/evp.h>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string team;
    std::vector<unsigned char> signature;
    CodeSign::Lookup malformed;
    if (!CodeSign::parseSignature(text, team, signature, malformed)) {
        const bool known = malformed.result == CodeSign::NoTeamIdentifier ||
                           (malformed.result == CodeSign::BadSignature && malformed.error == CodeSign::seSigMalformed);
        if (!known || malformed.reason.empty())
            std::abort();
        return 0;
    }
    if (team.empty() || signature.size() != 64)
        std::abort();
    for (unsigned char c : team)
        if (c < 0x20 || c == 0x7f)
            std::abort();
    const std::string head = "team-identifier: " + team + "\nsignature: ";
    if (text.compare(0, head.size(), head) != 0 || text.back() != '\n')
        std::abort();
    // The second line is the Base64 of these 64 bytes: 88 characters, the
    // last two padding.
    const std::string encoded = text.substr(head.size(), text.size() - head.size() - 1);
    if (encoded.size() != 88 || encoded.compare(86, 2, "==") != 0)
        std::abort();
    std::vector<unsigned char> again(66);
    int n = EVP_DecodeBlock(again.data(), reinterpret_cast<const unsigned char*>(encoded.data()), int(encoded.size()));
    if (n != 66 || std::vector<unsigned char>(again.begin(), again.begin() + 64) != signature)
        std::abort();
    return 0;
}
