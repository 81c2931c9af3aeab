// A peer registration's reply handling on any reply text: code 0 exactly when
// the text reads as a JSON object with a member "server_public_key", else 6;
// the reply counts as read exactly when the reader takes the whole text.
#include "api/authapi.h"
#include "api/wireguardapi.h"
#include "util/qjson.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0; // the request procedure handles an empty reply itself
    const std::string text(reinterpret_cast<const char*>(data), size);
    static AuthAPI auth{APIContext()};
    WireguardAPI peers(auth, APIContext());
    qjson::value reply;
    const int code = peers.takePeerReply(text, reply, "https://api.example/wireguard/peer?server=s",
                                         {"token-secret", "pw-secret"});

    qjson::value v;
    bool read = false;
    try {
        v.read(text);
        read = true;
    } catch (const qjson::json_error&) {
    }
    const bool registered = read && v.type == qjson::value::type_map && v.map().count("server_public_key");
    if (code != (registered ? WireguardAPI::kRegistered : WireguardAPI::kBadReply))
        std::abort();
    if (peers.replyWasRead() != read)
        std::abort();
    return 0;
}
