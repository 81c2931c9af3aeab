#pragma once

#include "util/nstring.h"

#include <cstddef>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

// What a backend request takes from its surroundings. The daemon's own
// (fromEnvironment) reads the settings of PlatformEnv, asks the filter manager
// whether the weak kill switch is up, reads the system clock and flushes the
// DNS caches with Network::flushDNS; tests build their own.
struct APIContext {
    std::string productionHost; // "name", "name:port" or "[v6]:port"
    std::string testHost;
    std::string backendIPv4;    // dotted quad, used while the weak kill switch is up
    std::string caFile;         // extra certificate authorities (PEM); empty: none
    std::string systemCaFile;   // tests only: a PEM file standing in for the
                                // system's store; empty: libcurl's own default
    std::function<bool()> weakKillSwitchApplied;
    std::function<time_t()> clock;
    std::function<void()> flushDNS;
    long connectTimeoutSeconds = 5;
    long attemptTimeoutMs = 15000; // one attempt's whole duration

    static APIContext fromEnvironment();
};

// What every backend request shares: the choice of the host a request names,
// the reply collection, and the request procedure (two attempts over verified
// TLS, see APICommon::perform).
class APICommon {
public:
    // The reply being collected: data is always NUL-terminated.
    struct ReplyBuffer {
        char* data;
        size_t size;
    };
    // A reply longer than this ends the attempt as failed.
    static constexpr size_t kMaxReplyBytes = 1024 * 1024;

    // Where a request goes.
    struct Endpoint {
        CString url;            // the URL the request names: never the address
                                // while pinned, so the certificate is checked
                                // against the production host's name
        CString shownUrl;       // the URL as the endpoint line logs it (the
                                // backend IPv4 address while the weak kill
                                // switch is up)
        std::string hostHeader; // the host the Host header names
        std::string resolve;    // "name:port:address" for CURLOPT_RESOLVE, or ""
    };

    // The URL of a template holding "{APP_API}", with the daemon's own hosts;
    // logs the endpoint line.
    static CString getSecureEndpoint(const char* urlTemplate, bool apiTest);
    // The same choice with the given context: the test host when apiTest is
    // set, else the production host, pinned to the backend IPv4 address while
    // the weak kill switch is applied (asked on every call). Logs
    // "APICommon: Using the endpoint: %s with API Test (%d)" with shownUrl.
    static Endpoint chooseEndpoint(const char* urlTemplate, bool apiTest, const APIContext& context);

    // The libcurl write callback; buffer is a ReplyBuffer.
    static size_t WriteMemoryCallback(void* bytes, size_t size, size_t count, void* buffer);

    enum Outcome {
        kFailed = 0,     // both attempts failed (messages logged)
        kEmptyReply = 1, // an attempt succeeded with an empty body (not logged)
        kReplied = 2     // reply holds the body
    };

    // The options and attempts of the backend request procedure on handle:
    // POST to endpoint.url with the headers and the body (none when null),
    // certificate and host name verified against the system's store and the
    // context's CA file, no redirect followed, only https, the context's
    // time-outs, at most kMaxReplyBytes of reply; Network::flushDNS (the
    // context's) after a failed first attempt and one more. prefix begins the
    // perform error line: "<prefix>: curl_easy_perform() failed: %s: %s".
    static Outcome perform(void* handle, const Endpoint& endpoint, void* headerList, const char* body,
                           const APIContext& context, const char* prefix, std::string& reply);

    // The text for a log line: the values of members that carry tokens or
    // passwords masked, and every secret of at least four characters that
    // still stands in it replaced by "***".
    static std::string maskForLog(const std::string& text, const std::vector<std::string>& secrets);

    // True when text holds a CR or LF (it would add header lines).
    static bool hasLineBreak(const char* text);
};
