/*
 * Decides whether the cached access token can be reused and otherwise fetches one with a form POST
 * to the token endpoint. Both grants go through runGrant, which clears the access token, builds
 * the form on the request's handle and sends it via APICommon::chooseEndpoint and
 * APICommon::perform. runGrant then gives a non-empty reply to takeGrantReply, which stores the
 * tokens. A refresh grant that fails after getting a handle falls back to the password grant.
 * Token ages are measured with the context's clock, so a test clock drives expiry.
 */
#include "api/authapi.h"

#include "log/log.h"
#include "platform/platformenv.h"
#include "util/qjson.h"

#include <curl/curl.h>
#include <string>
#include <vector>

namespace {

const char* const kClientId = "velmora-mac";
const char* const kTokenUrl = "https://{APP_API}/auth/token";

// Two nulls are equal, a null and a text differ, texts compare exactly.
bool sameUser(const CString& cached, const char* user)
{
    if (cached.IsNull() || !user)
        return cached.IsNull() && !user;
    return cached == user;
}

bool isEmpty(const CString& token)
{
    return token.IsEmpty();
}

// A value percent-encoded on the handle; "" for an absent value or one that
// cannot be encoded.
std::string escaped(CURL* handle, const char* value)
{
    if (!value)
        return std::string();
    // A length of 0 makes curl_easy_escape measure value with strlen. The returned text is
    // libcurl's allocation and goes back through curl_free.
    char* e = curl_easy_escape(handle, value, 0);
    if (!e)
        return std::string();
    std::string out(e);
    curl_free(e);
    return out;
}

std::string text(const CString& s)
{
    return s.m_text ? std::string(s.m_text) : std::string();
}

} // namespace

AuthAPI& AuthAPI::instance()
{
    // A function-local static, so it is built on the first call only, and only once even when two
    // threads make that first call.
    static AuthAPI api(APIContext::fromEnvironment());
    return api;
}

AuthAPI::AuthAPI(APIContext context)
    : m_accessToken{CString(), CString(), 0, kAccessTokenLifetime, false},
      m_refreshToken{CString(), CString(), 0, kRefreshTokenLifetime, false}, m_context(std::move(context))
{
    // Made once per process by the dispatcher's constructor: the place where
    // invalid backend settings are logged, once each.
    for (const std::string& e : PlatformEnv::settingErrors())
        error(__FILE__, __FUNCTION__, __LINE__, "Settings: %s", e.c_str());
}

AuthAPI::~AuthAPI() = default;

const char* AuthAPI::oauthClientIdStr()
{
    return kClientId;
}

time_t AuthAPI::now() const
{
    return m_context.clock ? m_context.clock() : time(nullptr);
}

CString AuthAPI::getAccessToken(const char* user, const char* password, bool apiTest)
{
    // The checks run in order, so a token of another user or host is replaced even while young;
    // otherwise it is reused while its age is under the lifetime. The age is an unsigned
    // difference, so a clock set back gives a huge age and counts as expired. Example: issuedAt
    // 1000 and now 1200 gives 200 < 270, so the token is reused; now 990 wraps to nearly 2^64 and
    // falls through. A switched user goes straight to the password grant, skipping the refresh
    // branch.
    if (!isEmpty(m_accessToken.token) && !sameUser(m_accessToken.user, user)) {
        info(__FILE__, __FUNCTION__, __LINE__, "AuthAPI: The current user was switched");
        requestNewAccessToken(user, password, apiTest);
    } else if (!isEmpty(m_accessToken.token) && m_accessToken.apiTest != apiTest) {
        // A token of the other API host is never sent to this one.
        info(__FILE__, __FUNCTION__, __LINE__, "AuthAPI: The api host was switched");
        requestNewAccessToken(user, password, apiTest);
    } else if (!isEmpty(m_accessToken.token) &&
               uint64_t(int64_t(now()) - int64_t(m_accessToken.issuedAt)) < uint64_t(m_accessToken.lifetime)) {
        info(__FILE__, __FUNCTION__, __LINE__, "AuthAPI: The api access token is still valid");
    } else if (!isEmpty(m_refreshToken.token) &&
               uint64_t(int64_t(now()) - int64_t(m_refreshToken.issuedAt)) < uint64_t(m_refreshToken.lifetime) &&
               sameUser(m_refreshToken.user, user) && m_refreshToken.apiTest == apiTest) {
        // Only for the user (and host) it was obtained for.
        refreshAccessToken(user, password, apiTest);
    } else {
        requestNewAccessToken(user, password, apiTest);
    }
    // runGrant leaves "" after any failed grant, so the caller sees "" and the next call tries
    // again.
    return m_accessToken.token.IsNull() ? CString("") : m_accessToken.token;
}

void AuthAPI::requestNewAccessToken(const char* user, const char* password, bool apiTest)
{
    bool handleMade = false;
    runGrant(kPasswordGrant, user, password, apiTest, handleMade);
    if (handleMade) {
        // The token itself is never logged.
        info(__FILE__, __FUNCTION__, __LINE__, "AuthAPI: current access token: %s",
             isEmpty(m_accessToken.token) ? "" : "***");
    }
}

void AuthAPI::refreshAccessToken(const char* user, const char* password, bool apiTest)
{
    bool handleMade = false;
    // The password grant follows only when the refresh grant got a handle, so a failed
    // curl_easy_init is not tried twice. Any later failure, of the network or of the reply, falls
    // back.
    if (!runGrant(kRefreshGrant, user, password, apiTest, handleMade) && handleMade)
        requestNewAccessToken(user, password, apiTest);
}

CString AuthAPI::buildPasswordGrantForm(void* handle, const char* user, const char* password)
{
    CURL* curl = static_cast<CURL*>(handle);
    // Every value is percent-encoded and an absent one is sent empty; for example, user "a b" with
    // a null password gives "...&username=a%20b&password=".
    std::string u = escaped(curl, user), p = escaped(curl, password), c = escaped(curl, kClientId);
    CString form;
    form.Format("%s=%s&%s=%s&%s=%s&%s=%s", "grant_type", "password", "client_id", c.c_str(), "username", u.c_str(),
                "password", p.c_str());
    return form;
}

CString AuthAPI::buildRefreshGrantForm(void* handle, const char* refreshToken)
{
    CURL* curl = static_cast<CURL*>(handle);
    std::string r = escaped(curl, refreshToken), c = escaped(curl, kClientId);
    CString form;
    form.Format("%s=%s&%s=%s&%s=%s", "grant_type", "refresh_token", "client_id", c.c_str(), "refresh_token",
                r.c_str());
    return form;
}

bool AuthAPI::runGrant(Grant grant, const char* user, const char* password, bool apiTest, bool& handleMade)
{
    // Clearing first means every exit without a new token leaves token "", issuedAt now and the
    // requested apiTest. The refresh token is kept for later refresh grants.
    handleMade = false;
    m_accessToken.token = "";
    m_accessToken.user = "";
    m_accessToken.issuedAt = now();
    m_accessToken.apiTest = apiTest;

    CURL* curl = curl_easy_init();
    if (!curl) {
        error(__FILE__, __FUNCTION__, __LINE__, "AuthAPI: Could not initialize the CURL object");
        return false;
    }
    handleMade = true;
    info(__FILE__, __FUNCTION__, __LINE__,
         grant == kPasswordGrant ? "AuthAPI: getting new api token (OAuth password grant)"
                                 : "AuthAPI: refreshing the api token (OAuth refresh_token grant)");

    const std::string& host = apiTest ? m_context.testHost : m_context.productionHost;
    std::string hostLine = "Host: " + host;
    struct curl_slist* headers = curl_slist_append(nullptr, hostLine.c_str());
    headers = curl_slist_append(headers, "Content-Type: application/x-www-form-urlencoded");

    // The refresh form reads the cached refresh token here, before takeGrantReply can replace it.
    CString body = grant == kPasswordGrant ? buildPasswordGrantForm(curl, user, password)
                                           : buildRefreshGrantForm(curl, m_refreshToken.token.m_text);
    APICommon::Endpoint endpoint = APICommon::chooseEndpoint(kTokenUrl, apiTest, m_context);

    std::string reply;
    APICommon::Outcome outcome =
        APICommon::perform(curl, endpoint, headers, body.m_text ? body.m_text : "", m_context, "AuthAPI", reply);
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);

    if (outcome == APICommon::kFailed)
        return false;
    if (outcome == APICommon::kEmptyReply) {
        error(__FILE__, __FUNCTION__, __LINE__, "AuthAPI: api responds with an empty string");
        return false;
    }

    return takeGrantReply(grant, reply, user, password, apiTest);
}

// The secrets start with the password and the cached refresh token that a refresh grant sent. A
// newly received refresh token joins them once stored, before the access-token check may log the
// reply.
bool AuthAPI::takeGrantReply(Grant grant, const std::string& reply, const char* user, const char* password,
                             bool apiTest)
{
    // What a log line must never show.
    std::vector<std::string> secrets = {password ? password : "", text(m_refreshToken.token)};

    const char* invalidPayload = grant == kPasswordGrant ? "AuthAPI: error invalid payload: %s for OAuth form body"
                                                         : "AuthAPI: error invalid payload: %s";
    qjson::value value;
    try {
        value.read(reply);
    } catch (const qjson::json_error& e) {
        error(__FILE__, __FUNCTION__, __LINE__, "AuthAPI: error decoding the json payload: %s : %s",
              APICommon::maskForLog(e.what(), secrets).c_str(), APICommon::maskForLog(reply, secrets).c_str());
        return false;
    }
    if (value.type != qjson::value::type_map) {
        error(__FILE__, __FUNCTION__, __LINE__, invalidPayload, APICommon::maskForLog(reply, secrets).c_str());
        return false;
    }
    const auto& members = value.map();
    // A member counts only when present, non-null and a string; a number under "access_token" is
    // treated as absent.
    auto stringMember = [&](const char* name) -> const qjson::value* {
        auto it = members.find(name);
        if (it == members.end() || !it->second || it->second->type != qjson::value::type_string)
            return nullptr;
        return it->second.get();
    };
    time_t stored = now();
    // The refresh token is stored even if the reply then lacks an access token and false is
    // returned.
    if (const qjson::value* refresh = stringMember("refresh_token")) {
        m_refreshToken.user = user;
        m_refreshToken.token = refresh->text.c_str();
        m_refreshToken.issuedAt = stored;
        m_refreshToken.apiTest = apiTest;
        secrets.push_back(refresh->text);
    }
    // "token" is read only when "access_token" is missing or not a string.
    const qjson::value* access = stringMember("access_token");
    if (!access)
        access = stringMember("token");
    if (!access) {
        error(__FILE__, __FUNCTION__, __LINE__, invalidPayload, APICommon::maskForLog(reply, secrets).c_str());
        return false;
    }
    info(__FILE__, __FUNCTION__, __LINE__, "AuthAPI: token got correctly");
    m_accessToken.user = user;
    m_accessToken.token = access->text.c_str();
    // Both tokens of one reply share the issuedAt taken before either was stored.
    m_accessToken.issuedAt = stored;
    m_accessToken.apiTest = apiTest;
    return true;
}
