#pragma once

#include "api/apicommon.h"
#include "util/nstring.h"

#include <cstdint>
#include <ctime>
#include <string>

// The backend's OAuth 2.0 token client: one access token and one refresh token
// in memory (never on disk). The access token is reused while younger than
// 270 s, renewed with the refresh grant while the refresh token is younger
// than 172764 s and was obtained for the same user (and API host), else with
// the password grant. Synchronous on the caller's thread; not for two threads
// at once (its only caller is the peer registration).
class AuthAPI {
public:
    struct TokenInfo {
        CString user;     // null at start
        CString token;    // null at start, "" after it was cleared
        time_t issuedAt;  // when stored or cleared
        int64_t lifetime; // fixed
        bool apiTest;     // the API host it was obtained from (test or not)
    };

    static constexpr int64_t kAccessTokenLifetime = 270;
    static constexpr int64_t kRefreshTokenLifetime = 172764;

    // The daemon's client with the daemon's surroundings (APIContext::fromEnvironment);
    // the dispatcher's constructor makes it. Its creation logs every invalid
    // backend setting once.
    static AuthAPI& instance();

    // A client with other surroundings (tests).
    explicit AuthAPI(APIContext context);
    ~AuthAPI();
    AuthAPI(const AuthAPI&) = delete;
    AuthAPI& operator=(const AuthAPI&) = delete;

    // A copy of the access token after the decision; "" when none was obtained.
    CString getAccessToken(const char* user, const char* password, bool apiTest);
    // The refresh grant, falling back to the password grant.
    void refreshAccessToken(const char* user, const char* password, bool apiTest);
    // The password grant.
    void requestNewAccessToken(const char* user, const char* password, bool apiTest);

    // The form bodies, each value percent-encoded on the request's handle.
    CString buildPasswordGrantForm(void* handle, const char* user, const char* password);
    CString buildRefreshGrantForm(void* handle, const char* refreshToken);

    static const char* oauthClientIdStr();

    enum Grant { kPasswordGrant, kRefreshGrant };
    // The reply handling of a grant: reads the reply text (non-empty), stores
    // the refresh token and the access token it carries for user (issued now,
    // by the context's clock) and logs what the grant logs; password and the
    // cached refresh token are masked in logged replies. True when an access
    // token was stored.
    bool takeGrantReply(Grant grant, const std::string& reply, const char* user, const char* password, bool apiTest);

    const TokenInfo& accessToken() const { return m_accessToken; }
    const TokenInfo& refreshToken() const { return m_refreshToken; }
    const APIContext& context() const { return m_context; }

private:
    // One grant request; true when an access token was stored. handleMade
    // tells whether the request got as far as a libcurl handle.
    bool runGrant(Grant grant, const char* user, const char* password, bool apiTest, bool& handleMade);
    time_t now() const;

    TokenInfo m_accessToken;
    TokenInfo m_refreshToken;
    APIContext m_context;
};
