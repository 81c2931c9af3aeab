// `pellorix-harness token` and `register` against the stand-in HTTPS backend
// on loopback, with the settings of a real run (PELLORIX_API_HOST,
// PELLORIX_API_TEST_HOST, PELLORIX_CA_FILE) and the real time-outs.
#include "tests/backendsupport.h"
#include "tests/e2esupport.h"
#include "tests/testsupport.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

const backend::Pki& pki()
{
    static const backend::Pki p("api.velmora.com", {"127.0.0.1"});
    return p;
}

struct HarnessRun {
    std::string out;
    int exitCode;
};

class Harness : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(pki().ok()); }

    // The harness with the settings: host and test host as given, the CA
    // file of pki, a sandbox root for its logs, the stand-in tools first.
    HarnessRun harness(const std::string& args, const std::string& host, const std::string& testHost,
                const std::string& caFile = "")
    {
        std::string env = "env -i PATH=" + e2e::shellQuoted(sourceDir() + "/platform/macos-tools:/usr/bin:/bin") +
                          " PELLORIX_ROOT=" + e2e::shellQuoted(m_root.path()) +
                          " PELLORIX_API_HOST=" + e2e::shellQuoted(host) +
                          " PELLORIX_API_TEST_HOST=" + e2e::shellQuoted(testHost) +
                          " PELLORIX_CA_FILE=" + e2e::shellQuoted(caFile.empty() ? pki().file("ca.pem") : caFile);
        std::string line = env + " " + binaryDir() + "/pellorix-harness " + args + " > " +
                           e2e::shellQuoted(m_root.file("out")) + " 2>/dev/null";
        int code = e2e::runShell(line);
        return {readWholeFile(m_root.file("out")), code};
    }

    std::string logs() const
    {
        return e2e::shellOutput(binaryDir() + "/pellorix-logread --key " + sourceDir() +
                                "/keys/development-log-private.pem " + m_root.path() +
                                "/Library/Logs/Velmora/*.log 2>/dev/null");
    }

    // A loopback address where nothing listens.
    static std::string nowhere() { return "127.0.0.1:" + std::to_string(closedLoopbackPort()); }

    TempDir m_root;
};

TEST_F(Harness, TokenPrintsTheTokenOverVerifiedTls)
{
    backend::FakeBackend b(pki(), "server", {"--user", "alice", "--password", "harness pw&1"});
    ASSERT_GT(b.port(), 0);
    HarnessRun r = harness("token alice 'harness pw&1'", b.address(), nowhere());
    EXPECT_EQ(r.exitCode, 0);
    std::vector<std::string> lines = splitLines(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    EXPECT_GE(lines[0].size(), 20u);
    auto j = b.journal();
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(backend::field(j[0], "body"),
              "grant_type=password&client_id=velmora-mac&username=alice&password=harness%20pw%261");
    std::string log = logs();
    EXPECT_NE(log.find("AuthAPI: token got correctly"), std::string::npos);
    EXPECT_EQ(log.find(lines[0]), std::string::npos);
    EXPECT_EQ(log.find("harness pw&1"), std::string::npos);

    HarnessRun bad = harness("token alice wrong", b.address(), nowhere());
    EXPECT_EQ(bad.exitCode, 1);
    EXPECT_EQ(bad.out, "error: no token\n");
}

TEST_F(Harness, RegisterPrintsTheCodeAndTheReply)
{
    backend::FakeBackend b(pki(), "server");
    ASSERT_GT(b.port(), 0);
    // --test: the test host; the production host is nowhere.
    HarnessRun r = harness("register alice pw-register-1 'PUBKEY=' 'de 1' --test", nowhere(), b.address());
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "code: 0\n{\"dns_address\":\"10.64.0.1\",\"ip_address\":\"10.64.0.2\",\"server_port\":51820,"
                     "\"server_public_key\":\"K8d5cKP3B9TzvfvbDW83viPx2p9KdBGHvtOoBMRVT20=\"}\n");
    auto j = b.journal();
    ASSERT_EQ(j.size(), 2u);
    EXPECT_EQ(backend::field(j[1], "query"), "server=de%201");
    EXPECT_EQ(backend::header(j[1], "x-public-key"), "PUBKEY=");
    std::string token = backend::header(j[1], "authorization").substr(7);
    std::string log = logs();
    EXPECT_FALSE(token.empty());
    EXPECT_EQ(log.find(token), std::string::npos);
    EXPECT_EQ(log.find("pw-register-1"), std::string::npos);

    // Code 6 with a readable body: the value on the second line.
    b.script("peer", "[{\"status\": 404, \"body\": \"{\\\"message\\\": \\\"no server\\\"}\"}]");
    r = harness("register alice pw 'PUBKEY=' x", b.address(), nowhere());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "code: 6\n{\"message\":\"no server\"}\n");
    // A body the reader rejects: the code alone.
    b.script("peer", "[{\"body\": \"{\\\"server_public_key\\\": \"}]");
    r = harness("register alice pw 'PUBKEY=' x", b.address(), nowhere());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "code: 6\n");
    // No token: code 5.
    b.script("token", "[{\"status\": 401, \"body\": \"{}\"}]");
    r = harness("register alice pw 'PUBKEY=' x", b.address(), nowhere());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "code: 5\n");
    // An empty body: code 3.
    b.script("peer", "[{\"body\": \"\"}]");
    r = harness("register alice pw 'PUBKEY=' x", b.address(), nowhere());
    EXPECT_EQ(r.out, "code: 3\n");
}

TEST_F(Harness, ABackendThatTheCaDidNotSignGetsNothing)
{
    for (const char* cert : {"other-server", "wrongname"}) {
        backend::FakeBackend b(pki(), cert);
        ASSERT_GT(b.port(), 0);
        HarnessRun r = harness("token alice pw-not-sent", b.address(), nowhere());
        EXPECT_EQ(r.exitCode, 1) << cert;
        EXPECT_EQ(r.out, "error: no token\n") << cert;
        r = harness("register alice pw-not-sent 'PUBKEY=' x", b.address(), nowhere());
        EXPECT_EQ(r.out, "code: 5\n") << cert;
        EXPECT_TRUE(b.journal().empty()) << cert;
    }
}

TEST_F(Harness, AStalledBackendEndsWithinAboutThirtySeconds)
{
    backend::FakeBackend b(pki(), "server");
    ASSERT_GT(b.port(), 0);
    b.script("token", "[{\"stall\": true}, {\"stall\": true}]");
    auto start = std::chrono::steady_clock::now();
    HarnessRun r = harness("token alice pw", b.address(), nowhere());
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.out, "error: no token\n");
    EXPECT_GE(seconds, 29.0);
    // The backend stalls until the client leaves: any bound tells the limit
    // from a wait for ever, and a generous one holds on a busy machine.
    EXPECT_LT(seconds, 120.0);
    EXPECT_EQ(b.journal().size(), 2u);
}

} // namespace
