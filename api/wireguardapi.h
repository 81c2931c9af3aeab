#pragma once

#include "api/apicommon.h"

#include <string>
#include <vector>

namespace qjson {
class value;
}
class AuthAPI;

// Registers the daemon's WireGuard public key for one VPN server with the
// backend. Codes:
//   0 registered: the reply is a JSON object with "server_public_key"
//   1 libcurl gave no handle
//   2 both attempts of the request failed
//   3 the backend answered with an empty body
//   4 not used
//   5 no access token was obtained, or a header line could not be sent whole
//     (a token or key holding CR or LF, or a line the 1024-byte cut would
//     shorten): no request was made
//   6 the reply is not a JSON object, has no "server_public_key", or reading
//     it failed
class WireguardAPI {
public:
    static constexpr int kRegistered = 0;
    static constexpr int kNoHandle = 1;
    static constexpr int kRequestFailed = 2;
    static constexpr int kEmptyReply = 3;
    static constexpr int kNoToken = 5;
    static constexpr int kBadReply = 6;

    // With the daemon's token client (AuthAPI::instance) and its surroundings.
    static int addWireguardPeer(const char* user, const char* password, const char* publicKey, const char* server,
                                qjson::value& reply, bool apiTest);

    // A registration with another token client and surroundings (tests).
    WireguardAPI(AuthAPI& auth, APIContext context);
    int registerPeer(const char* user, const char* password, const char* publicKey, const char* server,
                     qjson::value& reply, bool apiTest);
    // The reply handling of a registration: reads the reply text (non-empty)
    // into reply and gives code 0 or 6, logging what the registration logs
    // with shownUrl; secrets are masked in logged texts.
    int takePeerReply(const std::string& text, qjson::value& reply, const char* shownUrl,
                      const std::vector<std::string>& secrets);
    // Whether the last registerPeer or takePeerReply read the reply as a JSON value (the
    // reader took the whole body); a reader error leaves reply partly filled.
    bool replyWasRead() const { return m_replyRead; }

private:
    AuthAPI& m_auth;
    APIContext m_context;
    bool m_replyRead = false;
};
