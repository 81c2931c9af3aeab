/*
 * Checks how WireguardConfigFile writes and reads a WireGuard configuration. dumpConfigFile is
 * held to a fixed ten-line layout, a 0600 file in a 0700 folder, whole replacement of an old file,
 * and refusal of any value carrying a line break, with no file left behind. loadConfigFile is
 * checked against loose input: any line ending, section case, comments, long lines, keys found by
 * substring and the endpoint split at ':'. A dump, a load and a second dump must give the same
 * bytes, and when wg-quick is installed its strip command must accept the output. valuesOf reads
 * all seven fields as strings so expectValues can compare them in one pass.
 */
#include "protocol/wireguardconfigfile.h"
#include "protocol/wireguardkeygen.h"

#include "tests/e2esupport.h"
#include "tests/testsupport.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// installSandboxRoot runs during static initialization, before any test body.
const bool g_sandbox = installSandboxRoot();

// Null becomes "<null>", so a value never set differs from an empty one in comparisons.
std::string text(const char* value) { return value ? value : "<null>"; }

// Keeps the permission bits together with the setuid, setgid and sticky bits; a failed stat gives
// -1, which matches no mode.
int modeOf(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

struct Values {
    std::string privateKey, address, dns, publicKey, allowedIPs, endpoint, port;
};

Values valuesOf(WireguardConfigFile& file)
{
    return {text(file.adapter().localPrivateKey()), text(file.adapter().address()), text(file.adapter().dns()),
            text(file.peer().serverPublicKey()),    text(file.peer().allowedIPs()),  text(file.peer().serverEndpoint()),
            text(file.peer().port())};
}

void expectValues(const Values& expected, WireguardConfigFile& file)
{
    Values got = valuesOf(file);
    EXPECT_EQ(expected.privateKey, got.privateKey);
    EXPECT_EQ(expected.address, got.address);
    EXPECT_EQ(expected.dns, got.dns);
    EXPECT_EQ(expected.publicKey, got.publicKey);
    EXPECT_EQ(expected.allowedIPs, got.allowedIPs);
    EXPECT_EQ(expected.endpoint, got.endpoint);
    EXPECT_EQ(expected.port, got.port);
}

// A file that was never set returns empty strings for both keys and null for the other five
// fields.
const Values kUnset = {"", "<null>", "<null>", "", "<null>", "<null>", "<null>"};

// These seven values yield the exact text expected in the first dump test.
void fill(WireguardConfigFile& file, const char* privateKey, const char* publicKey)
{
    file.adapter().setLocalPrivKey(privateKey);
    file.adapter().setAddress("10.1.2.3");
    file.adapter().setDNS("192.168.0.1");
    file.peer().setServerPublicKey(publicKey);
    file.peer().setAllowedIPs("0.0.0.0/0");
    file.peer().setServerEndpoint("127.0.0.1");
    file.peer().setPort("81");
}

TEST(WireguardConfigFile, DumpWritesTheTenLinesPrivateToRoot)
{
    // A leftover path with ".new" appended must not exist after the dump.
    TempDir dir;
    // The folder does not exist yet: it is made, for root alone.
    const std::string path = dir.file("wireguard/wg3100.conf");
    WireguardConfigFile file(path.c_str());
    fill(file, "k", "s");
    ASSERT_TRUE(file.dumpConfigFile());
    EXPECT_EQ("[Interface]\n"
              "PrivateKey = k\n"
              "Address = 10.1.2.3/32\n"
              "DNS = 192.168.0.1\n"
              "\n"
              "[Peer]\n"
              "PublicKey = s\n"
              "PersistentKeepalive = 25\n"
              "AllowedIPs = 0.0.0.0/0\n"
              "Endpoint = 127.0.0.1:81\n",
              readWholeFile(path));
    EXPECT_EQ(0600, modeOf(path));
    EXPECT_EQ(0700, modeOf(dir.file("wireguard")));
    EXPECT_FALSE(access((path + ".new").c_str(), F_OK) == 0);

    // Unset texts print empty; the address always gets "/32".
    WireguardConfigFile empty(path.c_str());
    ASSERT_TRUE(empty.dumpConfigFile());
    // Index 2 is the Address line and index 9 the Endpoint line, which joins an empty host and an
    // empty port with ':'.
    std::vector<std::string> lines = splitLines(readWholeFile(path));
    ASSERT_EQ(10u, lines.size());
    EXPECT_EQ("Address = /32", lines[2]);
    EXPECT_EQ("Endpoint = :", lines[9]);
}

TEST(WireguardConfigFile, DumpReplacesAnOldFileWhole)
{
    TempDir dir;
    const std::string path = dir.file("wg3.conf");
    // The old file holds 5000 'x' with mode 0644; after the dump it starts with the header, has no
    // 'x' left, and its mode is 0600, so the old mode is not kept.
    ASSERT_TRUE(writeWholeFile(path, std::string(5000, 'x'), 0644));
    WireguardConfigFile file(path.c_str());
    fill(file, "k", "s");
    ASSERT_TRUE(file.dumpConfigFile());
    EXPECT_EQ(0u, readWholeFile(path).find("[Interface]\n"));
    EXPECT_EQ(std::string::npos, readWholeFile(path).find('x'));
    EXPECT_EQ(0600, modeOf(path));

    // A path that cannot be written fails and says so.
    ASSERT_TRUE(writeWholeFile(dir.file("plain"), "a file"));
    WireguardConfigFile blocked(dir.file("plain/wg3.conf").c_str());
    EXPECT_FALSE(blocked.dumpConfigFile());
}

TEST(WireguardConfigFile, DumpRefusesValuesThatWouldAddLines)
{
    TempDir dir;
    const std::string path = dir.file("wg3.conf");
    struct Case {
        const char* what;
        void (*set)(WireguardConfigFile&);
    };
    // Each case puts a CR or LF into one field; the lambdas capture nothing, so they convert to
    // the function pointer in Case.
    const Case cases[] = {
        {"DNS", [](WireguardConfigFile& f) { f.adapter().setDNS("1.1.1.1\nPostUp = touch /tmp/pwned"); }},
        {"address", [](WireguardConfigFile& f) { f.adapter().setAddress("10.0.0.1\r\nPreUp = id"); }},
        {"endpoint", [](WireguardConfigFile& f) { f.peer().setServerEndpoint("h\nPostDown = id"); }},
        {"port", [](WireguardConfigFile& f) { f.peer().setPort("81\n[Interface]"); }},
        {"server key", [](WireguardConfigFile& f) { f.peer().setServerPublicKey("abc\nPostUp = id"); }},
    };
    for (const Case& c : cases) {
        WireguardConfigFile file(path.c_str());
        fill(file, "k", "s");
        c.set(file);
        // The dump fails and no file appears at the path; each pass uses a new object on a path
        // never created.
        EXPECT_FALSE(file.dumpConfigFile()) << c.what;
        EXPECT_FALSE(access(path.c_str(), F_OK) == 0) << c.what;
    }
}

TEST(WireguardConfigFile, DumpedFileLoadsBackToTheSameValues)
{
    TempDir dir;
    const std::string path = dir.file("wg3.conf");
    WireguardConfigFile file(path.c_str());
    // Real 44-character keys, a DNS list with a comma and a host name as endpoint, all of which
    // must survive the round trip.
    file.adapter().setLocalPrivKey("YFY9xmYNgnmeF5T2G6lnFSdq9CZbjDVxmWYqMq/5w3g=");
    file.adapter().setAddress("10.1.2.3");
    file.adapter().setDNS("10.0.0.53, 10.0.0.54");
    file.peer().setServerPublicKey("Hq9tDNmPjuU4yK/yCzE8Jwn0g6Q4m3PmmGWsQtJ7cHQ=");
    file.peer().setAllowedIPs("0.0.0.0/0");
    file.peer().setServerEndpoint("vpn3.example.net");
    file.peer().setPort("443");
    ASSERT_TRUE(file.dumpConfigFile());
    const std::string written = readWholeFile(path);

    WireguardConfigFile loaded(path.c_str());
    ASSERT_TRUE(loaded.loadConfigFile());
    expectValues(valuesOf(file), loaded);
    ASSERT_TRUE(loaded.dumpConfigFile());
    // The second dump giving the same bytes shows load and dump invert each other for these
    // values.
    EXPECT_EQ(written, readWholeFile(path));
}

TEST(WireguardConfigFile, WgQuickAcceptsTheDumpedFile)
{
    if (e2e::runShell("command -v wg-quick >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "wg-quick (wireguard-tools) is not installed";
    TempDir dir;
    // The name varies with the process ID taken modulo 100000, for example wgpx12345.conf.
    const std::string path = dir.file("wgpx" + std::to_string(getpid() % 100000) + ".conf");
    // A WireGuard key in base64 is 44 characters, plus one for the terminating null.
    char privateKey[45], publicKey[45];
    ASSERT_TRUE(WireguardKeyGen::genKeyPair(privateKey, publicKey));
    WireguardConfigFile file(path.c_str());
    fill(file, privateKey, publicKey);
    file.adapter().setDNS("10.0.0.53, 10.0.0.54");
    ASSERT_TRUE(file.dumpConfigFile());

    // wg-quick warns about a configuration file others can read; strip's
    // output is what wg setconf reads.
    std::string errors = dir.file("errors");
    // The appended "exit N" line carries strip's exit status as the last output line; stderr goes
    // to its own file.
    std::string out = e2e::shellOutput("wg-quick strip " + e2e::shellQuoted(path) + " 2>" + e2e::shellQuoted(errors) +
                                       "; echo \"exit $?\"");
    std::vector<std::string> lines = splitLines(out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ("exit 0", lines.back()) << readWholeFile(errors);
    // An empty errors file means strip gave no warning, including none about the file's
    // permissions.
    EXPECT_EQ("", readWholeFile(errors));
    // Address and DNS are absent from strip's output; the other lines come through as dumped.
    const std::vector<std::string> expected = {
        "[Interface]",
        std::string("PrivateKey = ") + privateKey,
        "",
        "[Peer]",
        std::string("PublicKey = ") + publicKey,
        "PersistentKeepalive = 25",
        "AllowedIPs = 0.0.0.0/0",
        "Endpoint = 127.0.0.1:81",
        "",
        "exit 0",
    };
    EXPECT_EQ(expected, lines);
}

TEST(WireguardConfigFile, LoadReadsLinesAsTheFormatAllows)
{
    TempDir dir;
    const std::string key = "YFY9xmYNgnmeF5T2G6lnFSdq9CZbjDVxmWYqMq/5w3g=";
    // A 100000-character value must load whole.
    const std::string longValue(100000, '1');
    struct Case {
        const char* what;
        std::string contents;
        Values expected;
    };
    // Keys match by substring: "MyDNSServer" sets DNS, and "PrivateKey = <key>tail" keeps only the
    // first 44 characters, the key. "[fd00::1]:51820" splits at its first ':' into "[fd00" and
    // ":1]:51820". "nocolon" and ":81" are refused, but the earlier h:81 and the later DNS line
    // still load.
    const Case cases[] = {
        {"empty file", "", kUnset},
        {"one line feed", "\n", kUnset},
        {"CR LF endings, sections in any case, comments and blank lines",
         "[interface]\r\nPrivateKey = " + key + "\r\n# DNS = 9.9.9.9\r\n   \r\nAddress=10.1.2.3/32\r\n[PEER]\r\n"
         "Endpoint = h:81\r\n",
         {key, "10.1.2.3", "<null>", "", "<null>", "h", "81"}},
        {"single line without a line feed", "DNS = 1.1.1.1", {"", "<null>", "1.1.1.1", "", "<null>", "<null>", "<null>"}},
        {"a blank before '#' is no comment", "  # DNS = 9.9.9.9\n",
         {"", "<null>", "9.9.9.9", "", "<null>", "<null>", "<null>"}},
        {"a line of any length", "AllowedIPs = " + longValue + "\n",
         {"", "<null>", "<null>", "", longValue, "<null>", "<null>"}},
        {"keys match by substring, wherever they stand", "[Peer]\nMyDNSServer\t=\t8.8.8.8 \t\nPrivateKey = " + key +
         "tail\n", {key, "<null>", "8.8.8.8", "", "<null>", "<null>", "<null>"}},
        {"an IPv6 endpoint splits at its first ':'", "Endpoint = [fd00::1]:51820\n",
         {"", "<null>", "<null>", "", "<null>", "[fd00", ":1]:51820"}},
        {"blanks around the endpoint's ':'", "Endpoint = host : 81\n",
         {"", "<null>", "<null>", "", "<null>", "host", "81"}},
        {"an endpoint without ':' is refused, the rest still loads", "Endpoint = h:81\nEndpoint = nocolon\n"
         "Endpoint = :81\nDNS = 1.1.1.1\n", {"", "<null>", "1.1.1.1", "", "<null>", "h", "81"}},
        {"lines without '=' are skipped", "=value\njunk\n\r\nPublicKey = " + key + "\n",
         {"", "<null>", "<null>", key, "<null>", "<null>", "<null>"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case rewrites the same path and reads it with a new object.
        const std::string path = dir.file("wg3.conf");
        ASSERT_TRUE(writeWholeFile(path, c.contents, 0600));
        WireguardConfigFile file(path.c_str());
        ASSERT_TRUE(file.loadConfigFile());
        expectValues(c.expected, file);
    }

    // A file that does not exist makes the load fail.
    WireguardConfigFile missing(dir.file("missing.conf").c_str());
    EXPECT_FALSE(missing.loadConfigFile());
}

TEST(WireguardConfigFile, SetOptionString)
{
    // SetOptionString parses one line and never touches the path.
    WireguardConfigFile file("/nonexistent/wg3.conf");
    // A line without '=', one with an empty key, and an endpoint without ':' return false.
    EXPECT_FALSE(file.SetOptionString("no equals sign"));
    EXPECT_FALSE(file.SetOptionString("=value"));
    EXPECT_FALSE(file.SetOptionString("Endpoint = nocolon"));
    // An unknown key returns true and sets nothing.
    EXPECT_TRUE(file.SetOptionString("Unknown = x"));
    // Keys are cut to 44 characters; shorter ones are kept whole.
    EXPECT_TRUE(file.SetOptionString(("PublicKey = " + std::string(50, 'a')).c_str()));
    EXPECT_EQ(std::string(44, 'a'), file.peer().serverPublicKey());
    EXPECT_TRUE(file.SetOptionString("PrivateKey = short"));
    EXPECT_STREQ("short", file.adapter().localPrivateKey());
    // An address without "/32" is stored as given.
    EXPECT_TRUE(file.SetOptionString("Address = 10.9.8.7"));
    EXPECT_STREQ("10.9.8.7", file.adapter().address());
}

} // namespace
