/*
 * Chooses the URL a backend request names and runs the request on a caller's libcurl handle.
 * chooseEndpoint fills a "{APP_API}" template with the configured host. For the production host
 * while the weak kill switch is applied, it also adds a CURLOPT_RESOLVE entry that pins that name
 * to the backend IPv4 address. perform sets the handle's options from that Endpoint and the
 * APIContext, runs up to two attempts into a ReplyBuffer grown by WriteMemoryCallback, and clears
 * its per-call options before returning. maskForLog and hasLineBreak serve callers that build log
 * lines and header lines.
 */
#include "api/apicommon.h"

#include "filter/filtermanager.h"
#include "log/log.h"
#include "platform/platformenv.h"
#include "util/network.h"
#include "util/util.h"

#include <cstdlib>
#include <cstring>
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace {

// Members whose values never reach a log line.
const char* const kSecretKeys[] = {"access_token", "refresh_token", "token", "id_token", "password", "auth_passwd"};

// The host part and the port of a host setting ("name", "name:port", "[v6]:port").
void splitHost(const std::string& setting, std::string& host, std::string& port)
{
    // Brackets stay part of an IPv6 host and the port search starts at ']', so "[::1]:8443" gives
    // host "[::1]" and port "8443". "name" or "[::1]" give port "443", while "name:" gives an
    // empty port.
    size_t colon;
    if (!setting.empty() && setting[0] == '[') {
        size_t close = setting.find(']');
        host = setting.substr(0, close == std::string::npos ? setting.size() : close + 1);
        colon = close == std::string::npos ? std::string::npos : setting.find(':', close);
    } else {
        colon = setting.find(':');
        host = setting.substr(0, colon);
    }
    port = colon == std::string::npos ? std::string("443") : setting.substr(colon + 1);
}

// Adds the context's CA file to the store that libcurl has filled from the
// system's store, so both are trusted (CURLOPT_CAINFO would replace the store).
CURLcode addExtraAuthorities(CURL*, void* sslContext, void* file)
{
    const std::string& path = *static_cast<const std::string*>(file);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
    if (!store || X509_STORE_load_file(store, path.c_str()) != 1) {
        ERR_clear_error();
        error(__FILE__, __FUNCTION__, __LINE__, "APICommon: cannot read the certificate authorities in %s",
              path.c_str());
        return CURLE_SSL_CACERT_BADFILE;
    }
    return CURLE_OK;
}

} // namespace

APIContext APIContext::fromEnvironment()
{
    APIContext c;
    c.productionHost = PlatformEnv::apiHost();
    c.testHost = PlatformEnv::apiTestHost();
    c.backendIPv4 = PlatformEnv::apiIPv4();
    c.caFile = PlatformEnv::caFile();
    // The lambda reads the filter state each time it runs, so a context kept for a long time still
    // follows the kill switch.
    c.weakKillSwitchApplied = [] {
        return FilterManager::instance()->isFilterApplied(FilterManager::FILTER_WEAK_KILLSWITCH);
    };
    c.clock = [] { return time(nullptr); };
    c.flushDNS = [] { Network::flushDNS(); };
    return c;
}

CString APICommon::getSecureEndpoint(const char* urlTemplate, bool apiTest)
{
    // A fresh context per call rereads the settings. Only shownUrl is returned, which names the
    // backend address rather than the host while pinned.
    return chooseEndpoint(urlTemplate, apiTest, APIContext::fromEnvironment()).shownUrl;
}

APICommon::Endpoint APICommon::chooseEndpoint(const char* urlTemplate, bool apiTest, const APIContext& context)
{
    Endpoint e;
    // Asked on every call, also for the test host.
    bool weak = context.weakKillSwitchApplied && context.weakKillSwitchApplied();
    const std::string& named = apiTest ? context.testHost : context.productionHost;
    e.url = urlTemplate;
    e.url.Replace("{APP_API}", named.c_str());
    e.hostHeader = named;
    if (!apiTest && weak) {
        // The request names the production host, pinned to the address: no
        // name is looked up and the certificate is checked against the name.
        std::string host, port;
        // Example: named "name:8443" gives host "name", port "8443", shownHost the address plus
        // ":8443", and resolve "name:8443:" plus the address. Named "name" gives resolve port 443
        // but a shownHost without a port, since no ':' follows the host.
        splitHost(named, host, port);
        std::string shownHost = context.backendIPv4;
        if (named.find(':', host.size()) != std::string::npos)
            shownHost += ":" + port;
        e.shownUrl = urlTemplate;
        e.shownUrl.Replace("{APP_API}", shownHost.c_str());
        e.resolve = host + ":" + port + ":" + context.backendIPv4;
    } else {
        e.shownUrl = e.url;
    }
    info(__FILE__, __FUNCTION__, __LINE__, "APICommon: Using the endpoint: %s with API Test (%d)",
         e.shownUrl.m_text ? e.shownUrl.m_text : "", apiTest ? 1 : 0);
    return e;
}

// Returning anything but n makes libcurl abort the transfer, which perform counts as a failed
// attempt. Checking n alone first keeps reply->size + n from wrapping. For example, 1048000 bytes
// held plus a 1000-byte chunk gives 1049000 > 1048576 and ends the attempt. The one extra byte in
// the realloc holds the NUL.
size_t APICommon::WriteMemoryCallback(void* bytes, size_t size, size_t count, void* buffer)
{
    ReplyBuffer* reply = static_cast<ReplyBuffer*>(buffer);
    size_t n = size * count;
    if (n > kMaxReplyBytes || reply->size + n > kMaxReplyBytes) {
        error(__FILE__, __FUNCTION__, __LINE__, "APICommon: the reply is longer than %zu bytes",
              size_t(kMaxReplyBytes));
        return 0;
    }
    char* grown = static_cast<char*>(realloc(reply->data, reply->size + n + 1));
    if (!grown) {
        error(__FILE__, __FUNCTION__, __LINE__, "WireguardAPI: not enough memory (realloc returned NULL)");
        return 0;
    }
    reply->data = grown;
    memcpy(reply->data + reply->size, bytes, n);
    reply->size += n;
    reply->data[reply->size] = 0;
    return n;
}

// The caller owns handle and headerList and frees them afterwards. headerList and body must stay
// valid through the call, since libcurl reads them during curl_easy_perform.
APICommon::Outcome APICommon::perform(void* handle, const Endpoint& endpoint, void* headerList, const char* body,
                                      const APIContext& context, const char* prefix, std::string& reply)
{
    CURL* curl = static_cast<CURL*>(handle);
    char errorBuffer[CURL_ERROR_SIZE + 1];
    errorBuffer[0] = 0;
    ReplyBuffer buffer;
    buffer.data = static_cast<char*>(malloc(1));
    buffer.size = 0;
    if (!buffer.data)
        return kFailed;
    buffer.data[0] = 0;
    struct curl_slist* resolve = nullptr;
    if (!endpoint.resolve.empty())
        resolve = curl_slist_append(nullptr, endpoint.resolve.c_str());

    // The Part's order, with the safe values; then what the Part leaves out.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "POST");
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(curl, CURLOPT_URL, endpoint.url.m_text ? endpoint.url.m_text : "");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, static_cast<struct curl_slist*>(headerList));
    if (body)
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body);
    // Peer checks plus VERIFYHOST 2 require a chain to a trusted authority and a certificate name
    // matching the URL's host, which the pinned endpoint relies on.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, context.connectTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 0L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, APICommon::WriteMemoryCallback);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &buffer);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "libcurl-agent/1.0");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // The limit applies to each curl_easy_perform, so both attempts together can last about twice
    // attemptTimeoutMs.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, context.attemptTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    if (resolve)
        curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
    if (!context.systemCaFile.empty())
        curl_easy_setopt(curl, CURLOPT_CAINFO, context.systemCaFile.c_str());
    if (!context.caFile.empty()) {
        // The store is changed per handle: no store shared between requests.
        curl_easy_setopt(curl, CURLOPT_CA_CACHE_TIMEOUT, 0L);
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, addExtraAuthorities);
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, const_cast<std::string*>(&context.caFile));
    }

    Outcome outcome = kFailed;
    // Either attempt succeeding ends the loop. A body of zero bytes is a success reported as
    // kEmptyReply and is not retried, and reply is written only for kReplied.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Each attempt starts empty: no part of a failed reply stays in front.
        buffer.size = 0;
        buffer.data[0] = 0;
        errorBuffer[0] = 0;
        CURLcode result = curl_easy_perform(curl);
        if (result == CURLE_OK) {
            if (buffer.size == 0) {
                outcome = kEmptyReply;
            } else {
                reply.assign(buffer.data, buffer.size);
                outcome = kReplied;
            }
            break;
        }
        error(__FILE__, __FUNCTION__, __LINE__, "%s: curl_easy_perform() failed: %s: %s", prefix,
              curl_easy_strerror(result), errorBuffer);
        // The DNS flush runs only between the two attempts, never after the last.
        if (attempt == 0 && context.flushDNS)
            context.flushDNS();
    }
    // Nothing of this call may stay on the handle.
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(curl, CURLOPT_RESOLVE, nullptr);
    curl_slist_free_all(resolve);
    free(buffer.data);
    return outcome;
}

// Secrets shorter than four characters are skipped. Each replacement resumes after the inserted
// "***", so it is not scanned again; for example, secret "abcd1234" turns "t=abcd1234,abcd1234"
// into "t=***,***".
std::string APICommon::maskForLog(const std::string& text, const std::vector<std::string>& secrets)
{
    std::string out = WebUtil::JsonMaskValues(text.c_str(), kSecretKeys, sizeof(kSecretKeys) / sizeof(kSecretKeys[0]));
    for (const std::string& secret : secrets) {
        if (secret.size() < 4)
            continue;
        size_t at = 0;
        while ((at = out.find(secret, at)) != std::string::npos) {
            out.replace(at, secret.size(), "***");
            at += 3;
        }
    }
    return out;
}

bool APICommon::hasLineBreak(const char* text)
{
    return text && (strchr(text, '\r') || strchr(text, '\n'));
}
