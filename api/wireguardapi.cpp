/*
 * Registers a WireGuard public key for one server with the backend. registerPeer gets an access
 * token from AuthAPI, formats three header lines and builds the URL with the percent-encoded
 * server as its query value. It sends the request through APICommon::chooseEndpoint and
 * APICommon::perform with no body. A non-empty reply goes to takePeerReply, which reads it into
 * the caller's qjson::value and maps it to a code. m_replyRead tells afterwards whether that read
 * succeeded.
 */
#include "api/wireguardapi.h"

#include "api/authapi.h"
#include "log/log.h"
#include "util/qjson.h"

#include <cstdio>
#include <curl/curl.h>
#include <string>
#include <vector>

namespace {

const char* const kPeerUrl = "https://{APP_API}/wireguard/peer?server=%s";

// One header line as the Part formats it, into 1024 bytes; false when the cut
// would shorten it or it holds a line break.
bool headerLine(std::string& out, const char* format, const char* value)
{
    // snprintf returns the length the whole line needs, so n >= 1024 means it was cut. For
    // example, a 1010-character token with "Authorization: Bearer %s" (22 other characters) needs
    // 1032 and is refused. Only the value is checked for line breaks.
    char line[1024];
    int n = snprintf(line, sizeof line, format, value ? value : "");
    if (n < 0 || size_t(n) >= sizeof line || APICommon::hasLineBreak(value))
        return false;
    out = line;
    return true;
}

} // namespace

int WireguardAPI::addWireguardPeer(const char* user, const char* password, const char* publicKey, const char* server,
                                   qjson::value& reply, bool apiTest)
{
    AuthAPI& auth = AuthAPI::instance();
    // Each call builds a WireguardAPI with a copy of the AuthAPI's context, while the cached
    // tokens stay in the one AuthAPI.
    WireguardAPI api(auth, auth.context());
    return api.registerPeer(user, password, publicKey, server, reply, apiTest);
}

WireguardAPI::WireguardAPI(AuthAPI& auth, APIContext context) : m_auth(auth), m_context(std::move(context)) {}

int WireguardAPI::registerPeer(const char* user, const char* password, const char* publicKey, const char* server,
                               qjson::value& reply, bool apiTest)
{
    m_replyRead = false;
    CString token = m_auth.getAccessToken(user, password, apiTest);
    if (token.IsEmpty()) {
        error(__FILE__, __FUNCTION__, __LINE__, "WireguardAPI: Error getting the authorization token");
        return kNoToken;
    }
    if (APICommon::hasLineBreak(token.m_text)) {
        // It would add header lines of the backend's choosing.
        error(__FILE__, __FUNCTION__, __LINE__, "WireguardAPI: the access token holds a line break: not sent");
        return kNoToken;
    }

    CURL* curl = curl_easy_init();
    if (!curl) {
        error(__FILE__, __FUNCTION__, __LINE__, "WireguardAPI: Could not initialize the CURL object");
        return kNoHandle;
    }

    const std::string& host = apiTest ? m_context.testHost : m_context.productionHost;
    std::string keyLine, hostLine, authLine;
    if (!headerLine(keyLine, "x-public-key: %s", publicKey) || !headerLine(hostLine, "Host: %s", host.c_str()) ||
        !headerLine(authLine, "Authorization: Bearer %s", token.m_text)) {
        // A cut or split line would send something else than was meant.
        error(__FILE__, __FUNCTION__, __LINE__,
              "WireguardAPI: a header line is longer than 1023 characters or holds a line break: not sent");
        curl_easy_cleanup(curl);
        return kNoToken;
    }
    struct curl_slist* headers = curl_slist_append(nullptr, keyLine.c_str());
    headers = curl_slist_append(headers, hostLine.c_str());
    headers = curl_slist_append(headers, authLine.c_str());

    // The server text is percent-encoded: a blank, '&' or '#' stays inside
    // the one query value.
    char* encoded = curl_easy_escape(curl, server ? server : "", 0);
    CString urlTemplate;
    // Format fills the server into the query while "{APP_API}" stays for chooseEndpoint. For
    // example, server "a&b" becomes "server=a%26b", and a failed escape leaves the value empty.
    urlTemplate.Format(kPeerUrl, encoded ? encoded : "");
    if (encoded)
        curl_free(encoded);
    APICommon::Endpoint endpoint = APICommon::chooseEndpoint(urlTemplate.m_text, apiTest, m_context);
    const char* shownUrl = endpoint.shownUrl.m_text ? endpoint.shownUrl.m_text : "";

    std::string text;
    APICommon::Outcome outcome = APICommon::perform(curl, endpoint, headers, nullptr, m_context, "WireguardAPI", text);
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);

    if (outcome == APICommon::kFailed)
        return kRequestFailed;
    if (outcome == APICommon::kEmptyReply) {
        error(__FILE__, __FUNCTION__, __LINE__, "WireguardAPI: api responds with an empty string");
        return kEmptyReply;
    }

    // The token and password become secrets, so a reply echoing either is masked in log lines; a
    // password under four characters is not masked.
    return takePeerReply(text, reply, shownUrl, {token.m_text, password ? password : ""});
}

int WireguardAPI::takePeerReply(const std::string& text, qjson::value& reply, const char* shownUrl,
                                const std::vector<std::string>& secrets)
{
    // Any exception, from the reader or from the member accesses below, gives kBadReply without a
    // log line. m_replyRead stays false when the reader throws.
    m_replyRead = false;
    try {
        reply.read(text);
        m_replyRead = true;
        if (reply.type != qjson::value::type_map) {
            error(__FILE__, __FUNCTION__, __LINE__, "WireguardAPI: error: %s, in %s",
                  APICommon::maskForLog(text, secrets).c_str(), shownUrl);
            return kBadReply;
        }
        auto& members = reply.map();
        // The member's presence, whatever its type, is enough for kRegistered.
        if (members.count("server_public_key"))
            return kRegistered;
        auto message = members.find("message");
        if (message == members.end() || !message->second) {
            error(__FILE__, __FUNCTION__, __LINE__, "WireguardAPI: error: %s, in %s",
                  APICommon::maskForLog(text, secrets).c_str(), shownUrl);
            return kBadReply;
        }
        const std::string& said = message->second->string();
        // An empty message is not logged, but the code is still kBadReply.
        if (!said.empty())
            error(__FILE__, __FUNCTION__, __LINE__, "WireguardAPI: error: %s in %s",
                  APICommon::maskForLog(said, secrets).c_str(), shownUrl);
        return kBadReply;
    } catch (...) {
        return kBadReply;
    }
}
