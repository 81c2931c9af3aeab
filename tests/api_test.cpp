// The backend API client (token grants, endpoint choice, peer registration)
// against the stand-in HTTPS backend on loopback with a throw-away PKI.
#include "api/apicommon.h"
#include "api/authapi.h"
#include "api/wireguardapi.h"
#include "log/log.h"
#include "platform/platformenv.h"
#include "tests/backendsupport.h"
#include "tests/logsupport.h"
#include "tests/testsupport.h"
#include "util/qjson.h"
#include "util/util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <curl/curl.h>
#include <memory>
#include <sstream>

namespace {

const bool g_sandbox = installSandboxRoot();
// curl's global setup runs during static initialisation, before any test creates a handle; the
// fixture's SetUp asserts it returned CURLE_OK.
const bool g_curl = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK;

// The name the test certificates are issued for; the weak kill switch tests also use it as a
// production host that only the pinned address reaches.
const char* const kName = "api.velmora.com";

// Overlapping hits are counted, since each search restarts one character after the last hit: "aaa"
// holds "aa" twice.
int countOf(const std::string& text, const std::string& needle)
{
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// A null CString text reads as empty, so tokens that were never set compare equal to "".
std::string str(const CString& s)
{
    return s.m_text ? s.m_text : "";
}

// Serialises through qjson's own printer, giving the compact form without spaces that the
// registration checks compare against.
std::string printed(const qjson::value& v)
{
    std::ostringstream out;
    v.print(out);
    return out.str();
}

// One PKI for the whole program: NAME api.velmora.com and 127.0.0.1.
const backend::Pki& pki()
{
    // The function-local static builds the keys and certificates once, on first use, and every
    // test shares them; a failed build shows only through ok(), which SetUp asserts.
    static const backend::Pki p(kName, {"127.0.0.1"});
    return p;
}

// Owns the clock, the weak-kill-switch answer and the DNS flush count that each context's
// callbacks read, so a test steers a client by assigning these members.
class Api : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The log must run before LogFromHere marks its starting point, so testLog excludes lines
        // from earlier tests.
        startLog();
        ASSERT_TRUE(g_curl);
        ASSERT_TRUE(pki().ok());
        m_log.reset(new LogFromHere());
    }

    // What this test logged.
    std::string testLog() const { return m_log->text(); }

    // A context reaching backend b: the production host names the address
    // (or the name, pinned by the weak kill switch), the test host the address.
    APIContext context(const backend::FakeBackend& b, const std::string& caFile = "")
    {
        APIContext c;
        c.productionHost = b.address();
        c.testHost = b.address();
        c.backendIPv4 = "127.0.0.1";
        // An empty caFile argument picks the shared PKI's CA; tests needing another trust root
        // pass its file.
        c.caFile = caFile.empty() ? pki().file("ca.pem") : caFile;
        // The callbacks capture this and read the members at call time: changing m_now or m_weak
        // later affects contexts already made, and no context may outlive its fixture.
        c.weakKillSwitchApplied = [this] { return m_weak; };
        c.clock = [this] { return m_now; };
        c.flushDNS = [this] { ++m_flushes; };
        // A short per-attempt limit keeps failing tests quick; the stalled-backend test lowers it
        // further to time two attempts.
        c.attemptTimeoutMs = 3000;
        return c;
    }

    bool m_weak = false;
    // A fixed starting time; the token tests add to or subtract from it to cross the reuse and
    // refresh limits.
    time_t m_now = 1800000000;
    int m_flushes = 0;
    std::unique_ptr<LogFromHere> m_log;
};

// ------------------------------------------------------------ settings

TEST(ApiSettings, DefaultsAndHostForms)
{
    // With nullptr, the expectations below show each setting falling back to its built-in value,
    // with no error reported.
    ScopedEnv a("PELLORIX_API_HOST", nullptr), b("PELLORIX_API_TEST_HOST", nullptr), c("PELLORIX_API_IPV4", nullptr),
        d("PELLORIX_CA_FILE", nullptr);
    EXPECT_EQ(PlatformEnv::apiHost(), "api.velmora.com");
    EXPECT_EQ(PlatformEnv::apiTestHost(), "api-test.velmora.com");
    EXPECT_EQ(PlatformEnv::apiIPv4(), "203.0.113.10");
    EXPECT_EQ(PlatformEnv::caFile(), "");
    EXPECT_TRUE(PlatformEnv::settingErrors().empty());
    {
        // A host may carry a port and an IPv6 literal is bracketed; none of these values is
        // reported as an error.
        ScopedEnv h("PELLORIX_API_HOST", "127.0.0.1:8443"), t("PELLORIX_API_TEST_HOST", "[::1]:9443"),
            i("PELLORIX_API_IPV4", "192.0.2.7"), f("PELLORIX_CA_FILE", "/tmp/ca.pem");
        EXPECT_EQ(PlatformEnv::apiHost(), "127.0.0.1:8443");
        EXPECT_EQ(PlatformEnv::apiTestHost(), "[::1]:9443");
        EXPECT_EQ(PlatformEnv::apiIPv4(), "192.0.2.7");
        EXPECT_EQ(PlatformEnv::caFile(), "/tmp/ca.pem");
        EXPECT_TRUE(PlatformEnv::settingErrors().empty());
    }
    // Rejected: a space, port 0, a port above 65535, an empty port, a slash, a CR LF that would
    // start a new header line, a bracketed text that is no address, and an empty host.
    for (const char* bad : {"a b", "host:0", "host:70000", "host:", "h/x", "h\r\nX: y", "[zz]:1", ":80"})
        EXPECT_FALSE(PlatformEnv::isHostSetting(bad)) << bad;
    // Accepted: a name without port, ports 1 and 65535 at the ends of the range, a bare bracketed
    // literal, and underscores or hyphens in a name.
    for (const char* good : {"api.velmora.com", "localhost:1", "127.0.0.1:65535", "[::1]", "a_b-c.d"})
        EXPECT_TRUE(PlatformEnv::isHostSetting(good)) << good;
}

TEST(ApiSettings, InvalidValuesKeepTheDefaultAndAreReported)
{
    // An octet of 300 and a host holding a space and CR LF are both invalid, so each getter falls
    // back to its default.
    ScopedEnv i("PELLORIX_API_IPV4", "203.0.113.300"), h("PELLORIX_API_HOST", "evil host\r\n");
    EXPECT_EQ(PlatformEnv::apiIPv4(), "203.0.113.10");
    EXPECT_EQ(PlatformEnv::apiHost(), "api.velmora.com");
    // Both problems are reported, the host first and then the address, and the address message
    // quotes the rejected value.
    std::vector<std::string> errors = PlatformEnv::settingErrors();
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_NE(errors[0].find("PELLORIX_API_HOST"), std::string::npos);
    EXPECT_NE(errors[1].find("PELLORIX_API_IPV4 \"203.0.113.300\""), std::string::npos);
    // Also rejected: three parts, a leading zero, five parts, a hex part, a leading space and an
    // IPv6 literal.
    for (const char* bad : {"1.2.3", "01.2.3.4", "1.2.3.4.5", "0x1.2.3.4", " 1.2.3.4", "::1"})
        EXPECT_FALSE(PlatformEnv::isIPv4Address(bad)) << bad;
}

TEST(ApiSettings, AnInvalidSettingIsLoggedOnceWhenTheClientIsMade)
{
    startLog();
    LogFromHere log;
    ScopedEnv i("PELLORIX_API_IPV4", "not-an-address");
    APIContext c = APIContext::fromEnvironment();
    // fromEnvironment keeps the default address when the variable is invalid.
    EXPECT_EQ(c.backendIPv4, "203.0.113.10");
    { AuthAPI api(c); }
    // Exactly one report, although the value was read by fromEnvironment first: building the
    // AuthAPI in the inner scope is where the invalid setting is logged.
    EXPECT_EQ(countOf(log.text(), "invalid PELLORIX_API_IPV4 \"not-an-address\""), 1);
}

// ------------------------------------------------------------ log masking

TEST(ApiMasking, TokensAndPasswordsNeverReachALogLine)
{
    // Members named access_token, refresh_token, token or password get their whole value replaced
    // by a quoted "***", whatever its type (a number or an object too), and the spacing after each
    // colon is kept; other members stay as they are.
    std::string masked = APICommon::maskForLog(
        "{\"access_token\":\"AAA1\",\"refresh_token\": \"RRR1\",\"token\":7,\"password\":{\"x\":1},\"keep\":\"k\"}",
        {});
    EXPECT_EQ(masked, "{\"access_token\":\"***\",\"refresh_token\": \"***\",\"token\":\"***\",\"password\":\"***\","
                      "\"keep\":\"k\"}");
    // The second argument lists literal texts that are masked wherever they appear, which covers
    // bodies that are not JSON.
    EXPECT_EQ(APICommon::maskForLog("<html>secret-pass and TOKENVALUE</html>", {"secret-pass", "TOKENVALUE", "ab"}),
              "<html>*** and ***</html>");
    // A listed text that does not occur in the body leaves it unchanged.
    EXPECT_EQ(APICommon::maskForLog("{\"message\":\"bad\"}", {"ab"}), "{\"message\":\"bad\"}");
}

// ------------------------------------------------------------ endpoint choice

TEST(ApiEndpoint, ChoiceOfHost)
{
    startLog();
    // The callback counts its calls, so the test can show it is asked on every choice.
    bool weak = false;
    APIContext c;
    c.productionHost = "api.velmora.com";
    c.testHost = "api-test.velmora.com";
    c.backendIPv4 = "192.0.2.9";
    int asked = 0;
    c.weakKillSwitchApplied = [&] {
        ++asked;
        return weak;
    };
    // Not weak: the {APP_API} placeholder becomes the production host, the shown URL equals the
    // real one, and no resolve entry is made.
    APICommon::Endpoint e = APICommon::chooseEndpoint("https://{APP_API}/auth/token", false, c);
    EXPECT_EQ(str(e.url), "https://api.velmora.com/auth/token");
    EXPECT_EQ(str(e.shownUrl), "https://api.velmora.com/auth/token");
    EXPECT_EQ(e.hostHeader, "api.velmora.com");
    EXPECT_EQ(e.resolve, "");

    weak = true;
    // Weak: the URL keeps the name, so TLS and the Host header still use it, while the shown URL
    // and the curl resolve entry name:443:address send the connection to backendIPv4.
    e = APICommon::chooseEndpoint("https://{APP_API}/auth/token", false, c);
    EXPECT_EQ(str(e.url), "https://api.velmora.com/auth/token");
    EXPECT_EQ(str(e.shownUrl), "https://192.0.2.9/auth/token");
    EXPECT_EQ(e.hostHeader, "api.velmora.com");
    EXPECT_EQ(e.resolve, "api.velmora.com:443:192.0.2.9");

    // The test host gets no pin even while weak, and the %s passes through unchanged.
    e = APICommon::chooseEndpoint("https://{APP_API}/x?server=%s", true, c);
    EXPECT_EQ(str(e.url), "https://api-test.velmora.com/x?server=%s");
    EXPECT_EQ(e.hostHeader, "api-test.velmora.com");
    EXPECT_EQ(e.resolve, "");
    EXPECT_EQ(asked, 3); // asked also for the test host

    c.productionHost = "api.velmora.com:8443";
    // With an explicit port, the resolve entry and the shown URL use 8443 instead of 443.
    e = APICommon::chooseEndpoint("https://{APP_API}/auth/token", false, c);
    EXPECT_EQ(str(e.url), "https://api.velmora.com:8443/auth/token");
    EXPECT_EQ(str(e.shownUrl), "https://192.0.2.9:8443/auth/token");
    EXPECT_EQ(e.hostHeader, "api.velmora.com:8443");
    EXPECT_EQ(e.resolve, "api.velmora.com:8443:192.0.2.9");
    // The log line carries the shown URL with the address, and 0 for the production host.
    EXPECT_NE(logText().find("APICommon: Using the endpoint: https://192.0.2.9:8443/auth/token with API Test (0)"),
              std::string::npos);
}

TEST(ApiEndpoint, ReplyCollectionIsCappedAtOneMebibyte)
{
    startLog();
    // A one-byte heap block with size 0: the callback appends to it and zero-terminates, as
    // b.data[1000] shows.
    APICommon::ReplyBuffer b;
    b.data = static_cast<char*>(malloc(1));
    b.size = 0;
    std::string chunk(1000, 'x');
    // The callback returns size times nmemb when it accepts a chunk; curl treats any other return
    // as a write error.
    EXPECT_EQ(APICommon::WriteMemoryCallback(&chunk[0], 1, chunk.size(), &b), chunk.size());
    EXPECT_EQ(b.size, 1000u);
    EXPECT_EQ(b.data[1000], 0);
    // This fills the buffer to exactly the cap: 1000 plus kMaxReplyBytes - 1000.
    std::string big(APICommon::kMaxReplyBytes - 1000, 'y');
    EXPECT_EQ(APICommon::WriteMemoryCallback(&big[0], 1, big.size(), &b), big.size());
    char one = 'z';
    // One byte past the cap: the callback returns 0, which makes curl abort the transfer, and the
    // size stays at the cap.
    EXPECT_EQ(APICommon::WriteMemoryCallback(&one, 1, 1, &b), 0u);
    EXPECT_EQ(b.size, APICommon::kMaxReplyBytes);
    free(b.data);
}

// ------------------------------------------------------------ token grants

TEST_F(Api, PasswordGrantSendsTheFormAndHeadersOfThePart)
{
    // The backend accepts only this user and password; the spaces, ampersands and hash exercise
    // the form encoding.
    backend::FakeBackend b(pki(), "server", {"--user", "a b&c", "--password", "p w&x#1"});
    ASSERT_GT(b.port(), 0);
    AuthAPI auth(context(b));
    CString token = auth.getAccessToken("a b&c", "p w&x#1", false);
    EXPECT_FALSE(token.IsEmpty());
    auto j = b.journal();
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(backend::field(j[0], "method"), "POST");
    EXPECT_EQ(backend::field(j[0], "path"), "/auth/token");
    // The form encodes a space as %20 (not +), & as %26 and # as %23, and sends a fixed client_id.
    EXPECT_EQ(backend::field(j[0], "body"),
              "grant_type=password&client_id=velmora-mac&username=a%20b%26c&password=p%20w%26x%231");
    // The Host header is the backend's address, since the context makes both hosts that address.
    EXPECT_EQ(backend::header(j[0], "host"), b.address());
    EXPECT_EQ(backend::header(j[0], "content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(backend::header(j[0], "user-agent"), "libcurl-agent/1.0");
    EXPECT_EQ(str(auth.accessToken().user), "a b&c");
    EXPECT_EQ(str(auth.refreshToken().user), "a b&c");
    // issuedAt comes from the fixture clock, and the later age checks are measured against it.
    EXPECT_EQ(auth.accessToken().issuedAt, m_now);
    std::string log = testLog();
    EXPECT_NE(log.find("AuthAPI: getting new api token (OAuth password grant)"), std::string::npos);
    EXPECT_NE(log.find("AuthAPI: token got correctly"), std::string::npos);
    EXPECT_NE(log.find("AuthAPI: current access token: ***"), std::string::npos);
    // Neither the token nor the password may appear; the current-token line above carries only the
    // masked form.
    EXPECT_EQ(log.find(str(token)), std::string::npos);
    EXPECT_EQ(log.find("p w&x#1"), std::string::npos);
}

TEST_F(Api, TokenDecisionWithAClock)
{
    backend::FakeBackend b(pki(), "server");
    ASSERT_GT(b.port(), 0);
    AuthAPI auth(context(b));
    CString first = auth.getAccessToken("alice", "pw-alice", false);
    ASSERT_FALSE(first.IsEmpty());
    std::string refresh = str(auth.refreshToken().token);
    ASSERT_FALSE(refresh.empty());

    // Young: reused without a request, up to 269 s.
    m_now += 269;
    // 269 s after issue the token is reused without a request, so the journal still holds one
    // entry.
    EXPECT_EQ(str(auth.getAccessToken("alice", "pw-alice", false)), str(first));
    EXPECT_EQ(b.journal().size(), 1u);
    EXPECT_NE(testLog().find("AuthAPI: The api access token is still valid"), std::string::npos);

    // 270 s old: the refresh grant with the cached refresh token.
    m_now += 1;
    // At exactly 270 s the token counts as old, and the refresh grant replaces it with a different
    // one.
    CString second = auth.getAccessToken("alice", "pw-alice", false);
    EXPECT_FALSE(second.IsEmpty());
    EXPECT_NE(str(second), str(first));
    auto j = b.journal();
    ASSERT_EQ(j.size(), 2u);
    // The refresh body carries the refresh token stored by the first grant.
    EXPECT_EQ(backend::field(j[1], "body"), "grant_type=refresh_token&client_id=velmora-mac&refresh_token=" + refresh);
    EXPECT_EQ(backend::header(j[1], "content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(backend::header(j[1], "host"), b.address());
    EXPECT_NE(testLog().find("AuthAPI: refreshing the api token (OAuth refresh_token grant)"), std::string::npos);

    // A clock set back makes the token old.
    m_now -= 1000;
    // The current token was issued at the present m_now; setting it back 1000 s gives an age of
    // -1000, which also counts as old: a third request.
    auth.getAccessToken("alice", "pw-alice", false);
    EXPECT_EQ(b.journal().size(), 3u);

    // A user switch: a password grant even with a young token.
    CString bobs = auth.getAccessToken("bob", "pw-bob", false);
    // The switch to bob forces the password grant although the renewed token is young.
    EXPECT_FALSE(bobs.IsEmpty());
    j = b.journal();
    ASSERT_EQ(j.size(), 4u);
    EXPECT_EQ(backend::field(j[3], "body"), "grant_type=password&client_id=velmora-mac&username=bob&password=pw-bob");
    EXPECT_NE(testLog().find("AuthAPI: The current user was switched"), std::string::npos);

    // The refresh token expires after 172764 s: then the password grant.
    m_now += 172764;
    auth.getAccessToken("bob", "pw-bob", false);
    j = b.journal();
    ASSERT_EQ(j.size(), 5u);
    // Only the prefix is compared: the body must start as a password grant, not a refresh grant.
    EXPECT_EQ(backend::field(j[4], "body").rfind("grant_type=password&", 0), 0u);
}

TEST_F(Api, AFailedRefreshGrantFallsBackToThePasswordGrant)
{
    backend::FakeBackend b(pki(), "server");
    ASSERT_GT(b.port(), 0);
    AuthAPI auth(context(b));
    ASSERT_FALSE(auth.getAccessToken("alice", "pw", false).IsEmpty());
    // 300 s is past the 270 s reuse limit, so the next call tries the refresh grant first.
    m_now += 300;
    // The scripted 401 answers only the next token request; the password grant after it gets the
    // backend's normal reply.
    b.script("token", "[{\"status\": 401, \"body\": \"{\\\"message\\\": \\\"expired\\\"}\"}]");
    CString token = auth.getAccessToken("alice", "pw", false);
    EXPECT_FALSE(token.IsEmpty());
    auto j = b.journal();
    ASSERT_EQ(j.size(), 3u);
    EXPECT_EQ(backend::field(j[1], "body").rfind("grant_type=refresh_token&", 0), 0u);
    EXPECT_EQ(backend::field(j[2], "body"), "grant_type=password&client_id=velmora-mac&username=alice&password=pw");
    // The failed refresh reply's body is logged as an invalid payload.
    EXPECT_NE(testLog().find("AuthAPI: error invalid payload: {\"message\": \"expired\"}"), std::string::npos);
}

TEST_F(Api, TheRefreshGrantIsOnlyForItsOwnUser)
{
    backend::FakeBackend b(pki(), "server");
    ASSERT_GT(b.port(), 0);
    AuthAPI auth(context(b));
    ASSERT_FALSE(auth.getAccessToken("alice", "pw-a", false).IsEmpty());
    // Renewal fails both ways: the access token is left empty.
    m_now += 300;
    // Two scripted 500s: the refresh grant and the password fallback both fail.
    b.script("token", "[{\"status\": 500, \"body\": \"oops\"}, {\"status\": 500, \"body\": \"oops\"}]");
    EXPECT_TRUE(auth.getAccessToken("alice", "pw-a", false).IsEmpty());
    // Three requests so far: the first grant and the two failed renewals.
    ASSERT_EQ(b.journal().size(), 3u);
    // Another user now: the password grant, never alice's refresh token.
    CString bobs = auth.getAccessToken("bob", "pw-b", false);
    EXPECT_FALSE(bobs.IsEmpty());
    auto j = b.journal();
    ASSERT_EQ(j.size(), 4u);
    // bob gets a password grant; alice's stored refresh token is not offered for him.
    EXPECT_EQ(backend::field(j[3], "body"), "grant_type=password&client_id=velmora-mac&username=bob&password=pw-b");
    EXPECT_EQ(str(auth.accessToken().user), "bob");
}

TEST_F(Api, ATokenOfTheOtherApiHostIsNotReused)
{
    backend::FakeBackend b(pki(), "server");
    ASSERT_GT(b.port(), 0);
    AuthAPI auth(context(b));
    // A token from the test host (true) is not reused for the production host (false), though both
    // reach one backend: two requests.
    ASSERT_FALSE(auth.getAccessToken("alice", "pw", true).IsEmpty());
    ASSERT_FALSE(auth.getAccessToken("alice", "pw", false).IsEmpty());
    EXPECT_EQ(b.journal().size(), 2u);
}

TEST_F(Api, TokenReplyMembers)
{
    backend::FakeBackend b(pki(), "server");
    ASSERT_GT(b.port(), 0);
    AuthAPI auth(context(b));
    // "token" instead of "access_token" is taken.
    b.script("token", "[{\"body\": \"{\\\"token\\\": \\\"tok-1234\\\"}\"}]");
    // A text under "token" is taken as the access token when "access_token" is missing.
    EXPECT_EQ(str(auth.getAccessToken("u", "pw", false)), "tok-1234");
    // A number under "access_token" and no "token" text: invalid payload;
    // the refresh token of the same reply stays stored.
    m_now += 1000;
    b.script("token", "[{\"body\": \"{\\\"access_token\\\": 5, \\\"refresh_token\\\": \\\"REFRESH-SECRET-9\\\"}\"}]");
    EXPECT_TRUE(auth.getAccessToken("u", "pw", false).IsEmpty());
    EXPECT_EQ(str(auth.refreshToken().token), "REFRESH-SECRET-9");
    // Plain text: the reader takes it for a number: invalid payload.
    b.script("token", "[{\"status\": 502, \"body\": \"Bad gateway\"}]");
    m_now += 200000; // the refresh token too old: a password grant
    EXPECT_TRUE(auth.getAccessToken("u", "pw", false).IsEmpty());
    // A body the reader rejects: the decoding error.
    b.script("token", "[{\"body\": \"{\\\"access_token\\\": \\\"abcSECRET\"}]");
    EXPECT_TRUE(auth.getAccessToken("u", "pw", false).IsEmpty());
    // An empty body.
    b.script("token", "[{\"body\": \"\"}]");
    EXPECT_TRUE(auth.getAccessToken("u", "pw", false).IsEmpty());
    std::string log = testLog();
    // In the masked reply both token members show as "***"; the stored refresh token value appears
    // nowhere in the log.
    EXPECT_NE(log.find("AuthAPI: error invalid payload: {\"access_token\": \"***\", \"refresh_token\": \"***\"} for "
                       "OAuth form body"),
              std::string::npos);
    EXPECT_NE(log.find("AuthAPI: error invalid payload: Bad gateway for OAuth form body"), std::string::npos);
    EXPECT_NE(log.find("AuthAPI: error decoding the json payload: "), std::string::npos);
    EXPECT_NE(log.find("AuthAPI: api responds with an empty string"), std::string::npos);
    EXPECT_EQ(log.find("REFRESH-SECRET-9"), std::string::npos);
    EXPECT_EQ(log.find("tok-1234"), std::string::npos);
    EXPECT_EQ(log.find("abcSECRET"), std::string::npos);
}

TEST(ApiReplies, WhichMembersCarryTheTokens)
{
    struct Case {
        const char* reply;
        const char* access;  // null: no access token stored
        const char* refresh; // null: none stored
    };
    // access_token wins over token when both are text; a refresh_token that is not text is not
    // stored; a top-level array stores nothing even when it holds the member names.
    const Case cases[] = {
        {"{\"access_token\": \"acc-1\", \"token\": \"tok-1\"}", "acc-1", nullptr},
        {"{\"access_token\": 5, \"token\": \"tok-1\", \"refresh_token\": \"ref-1\"}", "tok-1", "ref-1"},
        {"{\"access_token\": [], \"refresh_token\": 7}", nullptr, nullptr},
        {"[\"access_token\", \"tok-1\"]", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        APIContext context;
        // No backend is involved: the reply text is handed in directly, and the clock gives the
        // issue time.
        context.clock = [] { return time_t(1800000000); };
        AuthAPI auth(context);
        // takeGrantReply returns whether an access token was stored.
        EXPECT_EQ(auth.takeGrantReply(AuthAPI::kPasswordGrant, c.reply, "u", "pw", false), c.access != nullptr)
            << c.reply;
        EXPECT_EQ(str(auth.accessToken().token), c.access ? c.access : "") << c.reply;
        EXPECT_EQ(str(auth.refreshToken().token), c.refresh ? c.refresh : "") << c.reply;
    }
}

TEST(ApiReplies, AServerKeyWinsOverAMessage)
{
    AuthAPI auth{APIContext()};
    WireguardAPI peers(auth, APIContext());
    struct Case {
        const char* reply;
        int code;
    };
    // A server_public_key of any type, even an array, gives code 0 despite a message; a message
    // that is not text, with no key, gives 6.
    const Case cases[] = {
        {"{\"message\": \"refused\", \"server_public_key\": []}", 0},
        {"{\"message\": [1]}", 6},
    };
    for (const Case& c : cases) {
        qjson::value reply;
        // replyWasRead is true in both cases, since both bodies parse as JSON even when the code
        // is 6.
        EXPECT_EQ(peers.takePeerReply(c.reply, reply, "https://h/wireguard/peer?server=s", {}), c.code) << c.reply;
        EXPECT_TRUE(peers.replyWasRead()) << c.reply;
    }
}

// ------------------------------------------------------------ verified TLS

TEST_F(Api, ACertificateFromAnotherCaGetsNoByteOfTheForm)
{
    // The backend's certificate chains to a CA other than the context's caFile, so the handshake
    // fails before the form is sent.
    backend::FakeBackend b(pki(), "other-server");
    ASSERT_GT(b.port(), 0);
    AuthAPI auth(context(b));
    EXPECT_TRUE(auth.getAccessToken("alice", "pw-other-ca", false).IsEmpty());
    EXPECT_TRUE(b.journal().empty());
    // Both attempts fail and are logged, with one DNS flush in all.
    EXPECT_EQ(m_flushes, 1);
    EXPECT_EQ(countOf(testLog(), "AuthAPI: curl_easy_perform() failed: "), 2);
}

TEST_F(Api, ACertificateForAnotherNameGetsNoByteOfTheForm)
{
    // Signed by the right CA but issued for another name: hostname verification refuses it, and
    // nothing is sent.
    backend::FakeBackend b(pki(), "wrongname");
    ASSERT_GT(b.port(), 0);
    AuthAPI auth(context(b));
    EXPECT_TRUE(auth.getAccessToken("alice", "pw-wrong-name", false).IsEmpty());
    EXPECT_TRUE(b.journal().empty());
}

TEST_F(Api, TheExtraCaFileAddsToTheSystemStore)
{
    // A second PKI with its own CA, used below as the extra trust file.
    backend::Pki second("other.invalid", {"127.0.0.1"});
    ASSERT_TRUE(second.ok());
    backend::FakeBackend signedBySystem(pki(), "server");
    backend::FakeBackend signedByExtra(second, "server");
    ASSERT_GT(signedBySystem.port(), 0);
    ASSERT_GT(signedByExtra.port(), 0);
    // pki's CA stands in for the system's store, second's is the extra file.
    for (backend::FakeBackend* b : {&signedBySystem, &signedByExtra}) {
        APIContext c = context(*b, second.file("ca.pem"));
        c.systemCaFile = pki().file("ca.pem");
        AuthAPI auth(c);
        // Each backend is accepted while both files are given, so the extra file adds to the
        // system store rather than replacing it.
        EXPECT_FALSE(auth.getAccessToken("alice", "pw", false).IsEmpty());
    }
    // Without the extra file only the system's store counts.
    APIContext c = context(signedByExtra);
    c.caFile = "";
    c.systemCaFile = pki().file("ca.pem");
    AuthAPI auth(c);
    // With only the system store, the backend signed by the second CA is refused.
    EXPECT_TRUE(auth.getAccessToken("alice", "pw", false).IsEmpty());
    // The journal still holds only the request from the loop; the refused handshake added none.
    EXPECT_EQ(signedByExtra.journal().size(), 1u);
    // An unreadable extra file: no request at all.
    APIContext missing = context(signedBySystem, "/nonexistent/ca.pem");
    missing.systemCaFile = pki().file("ca.pem");
    AuthAPI none(missing);
    EXPECT_TRUE(none.getAccessToken("alice", "pw", false).IsEmpty());
    // An unreadable extra CA file stops the call before any connection, so the system-signed
    // backend still has its one request.
    EXPECT_EQ(signedBySystem.journal().size(), 1u);
}

TEST_F(Api, WeakKillSwitchPinsTheProductionNameToTheAddress)
{
    backend::FakeBackend b(pki(), "server");
    ASSERT_GT(b.port(), 0);
    APIContext c = context(b);
    std::string port = std::to_string(b.port());
    c.productionHost = std::string(kName) + ":" + port; // not resolvable here: only the pin reaches it
    c.testHost = "127.0.0.1:" + port;
    m_weak = true;
    AuthAPI auth(c);
    WireguardAPI peers(auth, c);
    qjson::value reply;
    // registerPeer makes a token request and then a peer request; both carry the production name
    // as Host, although the pin sent them to 127.0.0.1.
    EXPECT_EQ(peers.registerPeer("alice", "pw", "KEY=", "srv", reply, false), 0);
    auto j = b.journal();
    ASSERT_EQ(j.size(), 2u);
    EXPECT_EQ(backend::header(j[0], "host"), c.productionHost);
    EXPECT_EQ(backend::header(j[1], "host"), c.productionHost);
    std::string log = testLog();
    // The logs show the shown address form of each URL, not the name.
    EXPECT_NE(log.find("APICommon: Using the endpoint: https://127.0.0.1:" + port + "/auth/token with API Test (0)"),
              std::string::npos);
    EXPECT_NE(log.find("APICommon: Using the endpoint: https://127.0.0.1:" + port +
                       "/wireguard/peer?server=srv with API Test (0)"),
              std::string::npos);

    // The test host is used even while the weak kill switch is up.
    AuthAPI testAuth(c);
    // The test host is not pinned, so its Host header is the address form.
    EXPECT_FALSE(testAuth.getAccessToken("alice", "pw", true).IsEmpty());
    j = b.journal();
    ASSERT_EQ(j.size(), 3u);
    EXPECT_EQ(backend::header(j[2], "host"), c.testHost);
}

TEST_F(Api, WhilePinnedTheCertificateIsCheckedAgainstTheName)
{
    // A certificate that is good for the address but not for the name.
    backend::Pki addressOnly("other.invalid", {"127.0.0.1"});
    ASSERT_TRUE(addressOnly.ok());
    backend::FakeBackend b(addressOnly, "server");
    ASSERT_GT(b.port(), 0);
    APIContext c = context(b, addressOnly.file("ca.pem"));
    c.productionHost = std::string(kName) + ":" + std::to_string(b.port());
    m_weak = true;
    AuthAPI auth(c);
    // Pinned: the address is reached, but the certificate is checked against the production name,
    // which it does not cover, so nothing is sent.
    EXPECT_TRUE(auth.getAccessToken("alice", "pw", false).IsEmpty());
    EXPECT_TRUE(b.journal().empty());
    // By the address it is accepted.
    m_weak = false;
    // Without the pin the URL names the address, which the certificate covers.
    c.productionHost = b.address();
    AuthAPI direct(c);
    EXPECT_FALSE(direct.getAccessToken("alice", "pw", false).IsEmpty());
}

TEST_F(Api, ARedirectIsNotFollowed)
{
    backend::FakeBackend b(pki(), "server");
    backend::FakeBackend elsewhere(pki(), "server");
    ASSERT_GT(b.port(), 0);
    ASSERT_GT(elsewhere.port(), 0);
    std::string target = "https://" + elsewhere.address();
    // A 307 toward another backend: because redirects are not followed, the client reads the 307's
    // empty body.
    b.script("token", "[{\"status\": 307, \"redirect\": \"" + target + "/auth/token\", \"body\": \"\"}]");
    AuthAPI auth(context(b));
    EXPECT_TRUE(auth.getAccessToken("alice", "pw-redirect", false).IsEmpty());
    EXPECT_NE(testLog().find("AuthAPI: api responds with an empty string"), std::string::npos);

    // A fresh grant, since the redirected attempt left no token.
    ASSERT_FALSE(auth.getAccessToken("alice", "pw-redirect", false).IsEmpty());
    b.script("peer", "[{\"status\": 308, \"redirect\": \"" + target +
                         "/wireguard/peer?server=x\", \"body\": \"{\\\"message\\\": \\\"moved\\\"}\"}]");
    WireguardAPI peers(auth, context(b));
    qjson::value reply;
    // The 308's JSON body holds only a message, so registration gives code 6 instead of following
    // to the other backend.
    EXPECT_EQ(peers.registerPeer("alice", "pw-redirect", "KEY=", "x", reply, false), 6);
    // b saw the redirected grant, the next grant and the peer request; the other backend saw
    // nothing.
    EXPECT_EQ(b.journal().size(), 3u);
    EXPECT_TRUE(elsewhere.journal().empty());
}

TEST_F(Api, AStalledBackendEndsTheRequestAfterTwoAttempts)
{
    backend::FakeBackend b(pki(), "server");
    ASSERT_GT(b.port(), 0);
    b.script("token", "[{\"stall\": true}, {\"stall\": true}]");
    APIContext c = context(b);
    // Each attempt is cut after 1.5 s, so two attempts take about 3 s; the 2.9 s bound leaves room
    // for timer rounding.
    c.attemptTimeoutMs = 1500;
    AuthAPI auth(c);
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(auth.getAccessToken("alice", "pw", false).IsEmpty());
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(seconds, 2.9);
    // The backend stalls until the client leaves: any bound tells the limit
    // from a wait for ever, and a generous one holds on a busy machine.
    EXPECT_LT(seconds, 60.0);
    // Both attempts reached the backend, with a single DNS flush.
    EXPECT_EQ(b.journal().size(), 2u);
    EXPECT_EQ(m_flushes, 1);
}

TEST_F(Api, AnOversizedReplyFailsTheAttemptAndTheNextStartsEmpty)
{
    backend::FakeBackend b(pki(), "server");
    ASSERT_GT(b.port(), 0);
    // One byte over the cap: the first attempt fails in the write callback, and the second,
    // unscripted, gets the normal reply.
    std::string big(APICommon::kMaxReplyBytes + 1, 'x');
    b.script("token", "[{\"body\": \"" + big + "\"}]");
    AuthAPI auth(context(b));
    // The second attempt parses cleanly, which shows it started from an empty buffer rather than
    // after the first attempt's bytes.
    EXPECT_FALSE(auth.getAccessToken("alice", "pw", false).IsEmpty());
    EXPECT_EQ(b.journal().size(), 2u);
    EXPECT_EQ(m_flushes, 1);
    EXPECT_EQ(countOf(testLog(), "AuthAPI: curl_easy_perform() failed: "), 1);
}

// ------------------------------------------------------------ registration

class Registration : public Api {
protected:
    // An empty script leaves the backend's default peer reply; every registration uses alice and a
    // fixed key.
    int registerWith(const std::string& peerScript, qjson::value& reply, const char* server = "srv")
    {
        if (!peerScript.empty())
            m_backend->script("peer", peerScript);
        return m_peers->registerPeer("alice", "pw-alice-1", "KEY=", server, reply, false);
    }
    void SetUp() override
    {
        Api::SetUp();
        // The backend accepts only alice's password, which the wrong-password test relies on.
        m_backend.reset(new backend::FakeBackend(pki(), "server", {"--user", "alice", "--password", "pw-alice-1"}));
        ASSERT_GT(m_backend->port(), 0);
        m_auth.reset(new AuthAPI(context(*m_backend)));
        m_peers.reset(new WireguardAPI(*m_auth, context(*m_backend)));
    }
    std::unique_ptr<backend::FakeBackend> m_backend;
    std::unique_ptr<AuthAPI> m_auth;
    std::unique_ptr<WireguardAPI> m_peers;
};

TEST_F(Registration, Code0SendsTheHeadersOfThePartAndAnEncodedServer)
{
    qjson::value reply;
    // A server name with a space, & and # checks the query encoding below.
    EXPECT_EQ(registerWith("", reply, "a b&c#d"), 0);
    EXPECT_EQ(printed(reply), "{\"dns_address\":\"10.64.0.1\",\"ip_address\":\"10.64.0.2\",\"server_port\":51820,"
                              "\"server_public_key\":\"K8d5cKP3B9TzvfvbDW83viPx2p9KdBGHvtOoBMRVT20=\"}");
    auto j = m_backend->journal();
    ASSERT_EQ(j.size(), 2u);
    EXPECT_EQ(backend::field(j[1], "method"), "POST");
    EXPECT_EQ(backend::field(j[1], "path"), "/wireguard/peer");
    EXPECT_EQ(backend::field(j[1], "query"), "server=a%20b%26c%23d");
    EXPECT_EQ(backend::header(j[1], "x-public-key"), "KEY=");
    EXPECT_EQ(backend::header(j[1], "host"), m_backend->address());
    // The peer request carries the bearer token the AuthAPI stored; it has no body and no content
    // type.
    EXPECT_EQ(backend::header(j[1], "authorization"), "Bearer " + str(m_auth->accessToken().token));
    EXPECT_EQ(backend::field(j[1], "body"), "");
    EXPECT_FALSE(backend::hasHeader(j[1], "content-type"));
    // The young token is reused by the next registration.
    qjson::value again;
    // A third request, not a fourth: the young token spared a grant.
    EXPECT_EQ(registerWith("", again), 0);
    EXPECT_EQ(m_backend->journal().size(), 3u);
}

TEST_F(Registration, Code0ForAServerKeyOfAnyType)
{
    qjson::value reply;
    // A number under server_public_key still counts as success, and the reply keeps it as read.
    EXPECT_EQ(registerWith("[{\"body\": \"{\\\"server_public_key\\\": 5}\"}]", reply), 0);
    EXPECT_EQ(printed(reply), "{\"server_public_key\":5}");
}

TEST_F(Registration, Code2WhenBothAttemptsFail)
{
    std::string big(APICommon::kMaxReplyBytes + 10, 'x');
    qjson::value reply;
    // The first attempt is oversized and the second stalls: both fail, giving code 2 and an
    // untouched reply.
    EXPECT_EQ(registerWith("[{\"body\": \"" + big + "\"}, {\"stall\": true}]", reply), 2);
    EXPECT_EQ(reply.type, qjson::value::type_none);
    EXPECT_EQ(m_flushes, 1);
    EXPECT_EQ(countOf(testLog(), "WireguardAPI: curl_easy_perform() failed: "), 2);
}

TEST_F(Registration, Code3ForAnEmptyBody)
{
    qjson::value reply;
    // An empty body gives code 3 even with status 200.
    EXPECT_EQ(registerWith("[{\"status\": 200, \"body\": \"\"}]", reply), 3);
    EXPECT_NE(testLog().find("WireguardAPI: api responds with an empty string"), std::string::npos);
}

TEST_F(Registration, Code5WithoutAToken)
{
    qjson::value reply;
    // A wrong password: the token grant fails, no peer request follows, and the code is 5.
    EXPECT_EQ(m_peers->registerPeer("alice", "wrong-password", "KEY=", "srv", reply, false), 5);
    auto j = m_backend->journal();
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(backend::field(j[0], "path"), "/auth/token");
    EXPECT_NE(testLog().find("WireguardAPI: Error getting the authorization token"), std::string::npos);
}

TEST_F(Registration, Code5ForATokenWithALineBreakOrTooLongForItsLine)
{
    qjson::value reply;
    // The token holds CR LF; it is stored as sent but refused for the header, so no peer request
    // follows.
    m_backend->script("token", "[{\"body\": \"{\\\"access_token\\\": \\\"abc\\\\r\\\\nX-Evil: 1\\\"}\"}]");
    EXPECT_EQ(registerWith("", reply), 5);
    EXPECT_EQ(str(m_auth->accessToken().token), "abc\r\nX-Evil: 1");
    EXPECT_EQ(m_backend->journal().size(), 1u);

    // "Authorization: Bearer " is 22 characters: a 1001-character token fills
    // the 1023 characters of the line, one more would be cut.
    m_now += 1000;
    std::string fits(1001, 't'), cut(1002, 't');
    m_backend->script("token", "[{\"body\": \"{\\\"access_token\\\": \\\"" + cut + "\\\"}\"}]");
    // The 1002-character token gives code 5, and only its grant request is made.
    EXPECT_EQ(registerWith("", reply), 5);
    EXPECT_EQ(m_backend->journal().size(), 2u);
    m_now += 1000;
    m_backend->script("token", "[{\"body\": \"{\\\"access_token\\\": \\\"" + fits + "\\\"}\"}]");
    // The 1001-character token fits: both its grant and the peer request go out.
    EXPECT_EQ(registerWith("[{\"body\": \"{\\\"server_public_key\\\": \\\"k\\\"}\"}]", reply), 0);
    auto j = m_backend->journal();
    ASSERT_EQ(j.size(), 4u);
    EXPECT_EQ(backend::header(j[3], "authorization"), "Bearer " + fits);
    // A public key with a line break is not sent either.
    EXPECT_EQ(m_peers->registerPeer("alice", "pw-alice-1", "KEY=\r\nX: 1", "srv", reply, false), 5);
    // Still four requests: the young token needed no grant, and the bad key stopped the call
    // before any request.
    EXPECT_EQ(m_backend->journal().size(), 4u);
}

TEST_F(Registration, Code6Replies)
{
    struct Case {
        std::string body;
        std::string logged; // "" for none
    };
    // The logged URL is the real one with the backend's address.
    std::string url = "https://" + m_backend->address() + "/wireguard/peer?server=srv";
    // A text message is logged bare before "in"; other bodies are logged whole and followed by a
    // comma; an empty message, a message that is not text and a truncated JSON body log nothing.
    std::vector<Case> cases = {
        {"[1,2]", "WireguardAPI: error: [1,2], in " + url},
        {"{\\\"message\\\": \\\"no such server\\\"}", "WireguardAPI: error: no such server in " + url},
        {"{\\\"message\\\": \\\"\\\"}", ""},
        {"{\\\"message\\\": 7}", ""},
        {"{\\\"ip_address\\\": \\\"10.0.0.1\\\"}", "WireguardAPI: error: {\"ip_address\": \"10.0.0.1\"}, in " + url},
        {"{\\\"server_public_key\\\": \\\"k\\\",", ""},
        {"<html>Bad gateway</html>", "WireguardAPI: error: <html>Bad gateway</html>, in " + url},
    };
    for (const Case& c : cases) {
        qjson::value reply;
        EXPECT_EQ(registerWith("[{\"status\": 502, \"body\": \"" + c.body + "\"}]", reply), 6) << c.body;
        if (!c.logged.empty()) {
            EXPECT_NE(testLog().find(c.logged), std::string::npos) << c.logged;
        }
    }
    // Exactly four error lines over the whole loop, one for each case with an expected line.
    EXPECT_EQ(countOf(testLog(), "WireguardAPI: error: "), 4);
}

TEST_F(Registration, NoTokenOrPasswordInTheLogs)
{
    qjson::value reply;
    EXPECT_EQ(registerWith("", reply), 0);
    std::string token = str(m_auth->accessToken().token);
    std::string refresh = str(m_auth->refreshToken().token);
    // A reply that echoes the token and the password in its members.
    EXPECT_EQ(registerWith("[{\"body\": \"{\\\"access_token\\\": \\\"" + token +
                               "\\\", \\\"note\\\": \\\"pw-alice-1 " + token + "\\\"}\"}]",
                           reply),
              6);
    EXPECT_EQ(registerWith("[{\"body\": \"{\\\"message\\\": \\\"token " + token + " refused\\\"}\"}]", reply), 6);
    m_now += 300; // the refresh grant
    EXPECT_EQ(registerWith("", reply), 0);
    std::string log = testLog();
    // A message quoting the token is logged with the token masked.
    EXPECT_NE(log.find("WireguardAPI: error: token *** refused in "), std::string::npos);
    // The tokens from both grants and the password must all be absent from the log.
    for (const std::string& secret : {token, refresh, str(m_auth->accessToken().token),
                                      str(m_auth->refreshToken().token), std::string("pw-alice-1")})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

} // namespace
