/*
 * Checks the X25519 routine and the key helpers of WireguardKeyGen against RFC 7748 vectors and
 * OpenSSL, then the key files WireguardConnector keeps in the wireguard folder under the system
 * config path, and last a harness program driven through the shell. Small helpers turn raw 32-byte
 * keys into hex or base64 text, so every comparison is between strings and a failure prints
 * readable keys. The key-file tests share one folder on disk, and each one's SetUp deletes that
 * folder, so no test depends on another having run before it.
 */
#include "protocol/wireguardconnector.h"
#include "protocol/wireguardkeygen.h"
#include "util/filesystem.h"

#include "tests/e2esupport.h"
#include "tests/testsupport.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// Initialized during static initialization, so installSandboxRoot runs before any test asks
// FileSystem for the system config path; the bool itself is never read.
const bool g_sandbox = installSandboxRoot();

// Decodes 64 hex digits into a 32-byte vector; a refused text only records a non-fatal failure
// naming the text, and the vector is returned either way.
std::vector<unsigned char> fromHex(const std::string& hex)
{
    std::vector<unsigned char> out(32);
    EXPECT_TRUE(WireguardKeyGen::keyFromHex(out.data(), hex.c_str())) << hex;
    return out;
}

std::string toHex(const unsigned char* key)
{
    // 65 bytes: the 64 hex digits keyToHex writes, plus the terminating NUL that lets the array
    // convert to std::string.
    char text[65];
    WireguardKeyGen::keyToHex(text, key);
    return text;
}

std::string x25519Hex(const std::string& scalar, const std::string& point)
{
    std::vector<unsigned char> k = fromHex(scalar), u = fromHex(point);
    unsigned char out[32];
    // Arguments are output, scalar, point. The RFC scalars passed here are not clamped, so the
    // expected values hold only if curve25519_generic clamps the scalar itself.
    WireguardFieldElement::curve25519_generic(out, k.data(), u.data());
    return toHex(out);
}

// OpenSSL's X25519 of a raw scalar and u-coordinate; false when it refuses
// (an all-zero shared secret).
bool opensslX25519(const unsigned char* scalar, const unsigned char* point, unsigned char* out)
{
    EVP_PKEY* own = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar, 32);
    EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, point, 32);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own, nullptr);
    // In and out: EVP_PKEY_derive writes back the size it produced, and anything but 32 counts as
    // a refusal.
    size_t length = 32;
    // The && chain stops at the first failing step, so a null key or context from a failed
    // constructor is never passed on; the frees below accept null.
    bool ok = own && peer && ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
              EVP_PKEY_derive(ctx, out, &length) == 1 && length == 32;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(peer);
    EVP_PKEY_free(own);
    return ok;
}

std::string keyText(const unsigned char* key)
{
    // 45 bytes: 32 bytes encode to 11 base64 groups, which is 44 characters with one '=' pad, plus
    // the NUL.
    char text[45];
    WireguardKeyGen::keyToBase64(text, key);
    return text;
}

std::string supportFolder()
{
    CString support = FileSystem::GetSystemConfigPath();
    return support.m_text;
}

std::string wireguardFolder() { return supportFolder() + "/wireguard"; }

int modeOf(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return -1;
    // Keeps the permission, setuid, setgid and sticky bits only, so results compare directly with
    // 0600 or 0700; -1 for a missing path never equals an expected mode.
    return int(st.st_mode & 07777);
}

TEST(X25519, Rfc7748Section52Vectors)
{
    EXPECT_EQ("c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552",
              x25519Hex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
                        "e6dcad28f1175b21a1e7bb964e9fa36807245db1ba4e327d319666a86bdd3fcc"));
    // The u-coordinate's most significant bit is set and must be ignored.
    EXPECT_EQ("95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957",
              x25519Hex("4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
                        "e52e2b49691047769a1e3394e37da934822ab8a627a856c8c0caa7a29a469442"));
}

TEST(X25519, Rfc7748IteratedVector)
{
    // k = u = 9; each round k, u := X25519(k, u), k. The output may be the scalar's buffer.
    unsigned char k[32] = {9}, u[32] = {9}, previous[32];
    for (int i = 1; i <= 1000; ++i) {
        // The call overwrites k before u takes its old value, so the old k is saved first. Passing
        // k as both output and scalar also checks that the routine tolerates the two buffers
        // aliasing.
        memcpy(previous, k, 32);
        WireguardFieldElement::curve25519_generic(k, k, u);
        memcpy(u, previous, 32);
        // Only the first round's value and the value after 1000 rounds are checked.
        if (i == 1) {
            EXPECT_EQ("422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079", toHex(k));
        }
    }
    EXPECT_EQ("684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51", toHex(k));
}

TEST(X25519, Rfc7748Section61KeyPairsAndSharedSecret)
{
    const std::string alicePrivate = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
    const std::string bobPrivate = "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
    const std::string basepoint = "0900000000000000000000000000000000000000000000000000000000000000";
    const std::string alicePublic = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
    const std::string bobPublic = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
    const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";

    // Public keys come from the base point u = 9, and the shared secret must match from both
    // sides.
    EXPECT_EQ(alicePublic, x25519Hex(alicePrivate, basepoint));
    EXPECT_EQ(bobPublic, x25519Hex(bobPrivate, basepoint));
    EXPECT_EQ(shared, x25519Hex(alicePrivate, bobPublic));
    EXPECT_EQ(shared, x25519Hex(bobPrivate, alicePublic));

    // The same pair through the key texts the daemon stores.
    std::vector<unsigned char> priv = fromHex(alicePrivate);
    char publicText[45];
    // genPublicKey takes the 44-character private key text and writes the public key text, so this
    // ties the stored text form to the raw vectors above.
    ASSERT_TRUE(WireguardKeyGen::genPublicKey(keyText(priv.data()).c_str(), publicText));
    EXPECT_EQ(keyText(fromHex(alicePublic).data()), publicText);
}

TEST(X25519, AgreesWithOpenSSLOnRandomScalarsAndPoints)
{
    int compared = 0;
    for (int i = 0; i < 500; ++i) {
        unsigned char scalar[32], point[32], ours[32], theirs[32];
        ASSERT_EQ(1, RAND_bytes(scalar, 32));
        ASSERT_EQ(1, RAND_bytes(point, 32));
        WireguardFieldElement::curve25519_generic(ours, scalar, point);
        // OpenSSL refuses an all-zero shared secret; such draws are skipped and not counted.
        if (!opensslX25519(scalar, point, theirs))
            continue;
        ++compared;
        ASSERT_EQ(toHex(theirs), toHex(ours)) << "scalar " << toHex(scalar) << " u " << toHex(point);
    }
    // At most 10 of the 500 random draws may be skipped. An OpenSSL helper that failed every time
    // would compare nothing, and this catches that.
    EXPECT_GT(compared, 490);
}

TEST(X25519, AgreesWithOpenSSLOnNonCanonicalCoordinates)
{
    // u values at and above p = 2^255 - 19 and with the top bit set are
    // reduced the way RFC 7748 asks.
    const char* points[] = {
        "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", // p
        "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", // p + 1
        "f0ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", // p + 3
        "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", // 2^256 - 1
        "0200000000000000000000000000000000000000000000000000000000000080", // 2 with the top bit
    };
    for (const char* hex : points) {
        std::vector<unsigned char> point = fromHex(hex);
        for (int i = 0; i < 20; ++i) {
            unsigned char scalar[32], ours[32], theirs[32];
            ASSERT_EQ(1, RAND_bytes(scalar, 32));
            WireguardFieldElement::curve25519_generic(ours, scalar, point.data());
            // When OpenSSL refuses, our output must be all zeros instead. For example, u = p
            // reduces to 0, and u = 0 gives the all-zero result (as the harness test below shows),
            // so that entry takes the else branch.
            if (opensslX25519(scalar, point.data(), theirs)) {
                ASSERT_EQ(toHex(theirs), toHex(ours)) << hex;
            } else {
                EXPECT_TRUE(WireguardKeyGen::keyIsZero(ours)) << hex;
            }
        }
    }
}

TEST(WireguardKeyGen, GeneratedPairsAreClampedAndAgreeWithOpenSSL)
{
    for (int i = 0; i < 50; ++i) {
        char privateText[45], publicText[45];
        ASSERT_TRUE(WireguardKeyGen::genKeyPair(privateText, publicText));
        unsigned char priv[32], pub[32];
        ASSERT_TRUE(WireguardKeyGen::keyFromBase64(priv, privateText));
        ASSERT_TRUE(WireguardKeyGen::keyFromBase64(pub, publicText));
        // Clamping: the low three bits of byte 0 are cleared, and in byte 31 bit 7 is clear and
        // bit 6 set, so masking with 192 leaves exactly 64.
        EXPECT_EQ(0, priv[0] & 7);
        EXPECT_EQ(64, priv[31] & 192);

        // OpenSSL derives the public key from the same raw private bytes, an independent check of
        // genKeyPair's public half.
        EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv, 32);
        unsigned char expected[32];
        size_t length = 32;
        ASSERT_EQ(1, EVP_PKEY_get_raw_public_key(key, expected, &length));
        EVP_PKEY_free(key);
        EXPECT_EQ(toHex(expected), toHex(pub));
    }
}

TEST(WireguardKeyGen, Base64RoundTripMatchesStandardEncoding)
{
    for (int i = 0; i < 300; ++i) {
        unsigned char key[32], back[32];
        ASSERT_EQ(1, RAND_bytes(key, 32));
        // The first two rounds use all zeros and all 0xff, which encode to only 'A' and only '/',
        // the two ends of the alphabet.
        if (i == 0)
            memset(key, 0, 32);
        if (i == 1)
            memset(key, 0xff, 32);
        std::string text = keyText(key);
        unsigned char standard[64];
        // EVP_EncodeBlock gives the standard alphabet with '=' padding and a NUL, the reference
        // encoding.
        EVP_EncodeBlock(standard, key, 32);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(standard)), text);
        ASSERT_EQ(44u, text.size());
        // 32 bytes are 10 full 3-byte groups plus 2 bytes, so exactly one '=' pad sits at index
        // 43.
        EXPECT_EQ('=', text[43]);
        ASSERT_TRUE(WireguardKeyGen::keyFromBase64(back, text.c_str()));
        EXPECT_EQ(0, memcmp(key, back, 32));
    }
}

TEST(WireguardKeyGen, Base64DecoderRefusesAllButCanonicalKeyTexts)
{
    const std::string good = "YFY9xmYNgnmeF5T2G6lnFSdq9CZbjDVxmWYqMq/5w3g=";
    unsigned char key[32];
    ASSERT_TRUE(WireguardKeyGen::keyFromBase64(key, good.c_str()));

    struct Case {
        const char* what;
        std::string text;
    };
    std::string badLast = good;
    // Index 43 must be the '=' pad; 'A' there is a valid base64 character in the wrong place.
    badLast[43] = 'A';
    std::string nonCanonical = good;
    // The third character of the last group carries the 32nd byte's low 4 bits plus 2 spare bits.
    // 'g' is alphabet index 32 (binary 100000); 'h' is 33 and sets a spare bit, giving a second
    // spelling of the same key that must be refused.
    nonCanonical[42] = 'h'; // 'g' + 1: a low bit that carries no key data
    std::string outside = good;
    outside[5] = '-';
    std::string outsideLastGroup = good;
    outsideLastGroup[41] = '*';
    std::string highByte = good;
    highByte[17] = '\xc3';
    std::string padInside = good;
    padInside[10] = '=';
    // Each case breaks exactly one rule: length, the pad, spare bits, the alphabet (also inside
    // the last group), bytes above 0x7f, an inner '=', or a line feed in place of the pad.
    const Case cases[] = {
        {"empty", ""},
        {"43 characters", good.substr(0, 43)},
        {"45 characters", good + "="},
        {"no final '='", badLast},
        {"non-canonical last character", nonCanonical},
        {"character outside the alphabet", outside},
        {"outside the alphabet in the last group", outsideLastGroup},
        {"byte above 0x7f", highByte},
        {"'=' inside", padInside},
        {"trailing line feed", good.substr(0, 43) + "\n"},
    };
    for (const Case& c : cases)
        EXPECT_FALSE(WireguardKeyGen::keyFromBase64(key, c.text.c_str())) << c.what;
    EXPECT_FALSE(WireguardKeyGen::keyFromBase64(key, nullptr));

    // decodeBase64 turns four characters into their 24-bit value and returns a negative number for
    // any character outside the alphabet. "////" is four 63s, which is 0xffffff, and "AAAA" is
    // four zeros.
    EXPECT_LT(WireguardKeyGen::decodeBase64("AB-D"), 0);
    EXPECT_LT(WireguardKeyGen::decodeBase64("\xff" "AAA"), 0);
    EXPECT_EQ(0xffffff, WireguardKeyGen::decodeBase64("////"));
    EXPECT_EQ(0, WireguardKeyGen::decodeBase64("AAAA"));
}

TEST(WireguardKeyGen, HexCodecAndZeroKey)
{
    unsigned char key[32];
    // Upper-case digits are accepted, but toHex always writes lower case, as the next check shows.
    ASSERT_TRUE(WireguardKeyGen::keyFromHex(key, "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff"));
    EXPECT_EQ("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff", toHex(key));
    EXPECT_FALSE(WireguardKeyGen::keyIsZero(key));
    // Refused: empty text, short text, a 'g', a ':' (the ASCII character right after '9'), and 65
    // digits.
    const char* bad[] = {"", "0011", "00112233445566778899aabbccddeeff00112233445566778899aabbccddeefg",
                         "00112233445566778899aabbccddeeff00112233445566778899aabbccddeef:",
                         "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff0"};
    for (const char* text : bad)
        EXPECT_FALSE(WireguardKeyGen::keyFromHex(key, text)) << text;
    memset(key, 0, 32);
    EXPECT_TRUE(WireguardKeyGen::keyIsZero(key));
}

TEST(WireguardKeyGen, RandomBytesRefuseMoreThan256WithoutTouchingTheBuffer)
{
    unsigned char buffer[300];
    // The 0xa5 fill makes any write by a refused call visible in the loop below.
    memset(buffer, 0xa5, sizeof(buffer));
    // errno is reset so that EOVERFLOW can only come from this call.
    errno = 0;
    EXPECT_FALSE(WireguardKeyGen::genRandomBytes(buffer, 257));
    EXPECT_EQ(EOVERFLOW, errno);
    for (unsigned char b : buffer)
        ASSERT_EQ(0xa5, b);
    // 256 is accepted and 257 refused, which pins the limit between them.
    EXPECT_TRUE(WireguardKeyGen::genRandomBytes(buffer, 256));
}

class KeyFilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        CString error;
        // The error is ignored, so a folder that does not exist yet is fine; every test starts
        // with no key files.
        FileSystem::DeleteDirectoryWithContent(wireguardFolder().c_str(), error);
    }

    std::string privatePath() { return WireguardConnector::getPrivKeyFilePath().m_text; }
    std::string publicPath() { return WireguardConnector::getPubKeyFilePath().m_text; }

    // Both files hold a matching pair in the stored form.
    void expectValidPair()
    {
        std::string priv = readWholeFile(privatePath()), pub = readWholeFile(publicPath());
        // 45 bytes: the 44-character key text plus a line feed.
        ASSERT_EQ(45u, priv.size());
        ASSERT_EQ(45u, pub.size());
        EXPECT_EQ('\n', priv[44]);
        char derived[45];
        // The public file must hold the key derived from the private file, so a mismatched pair
        // fails here.
        ASSERT_TRUE(WireguardKeyGen::genPublicKey(priv.substr(0, 44).c_str(), derived));
        EXPECT_EQ(pub.substr(0, 44), derived);
        EXPECT_EQ(0700, modeOf(wireguardFolder()));
        EXPECT_EQ(0600, modeOf(privatePath()));
        EXPECT_EQ(0600, modeOf(publicPath()));
    }
};

TEST_F(KeyFilesTest, PathsAreInTheWireguardFolder)
{
    EXPECT_EQ(wireguardFolder() + "/private", privatePath());
    EXPECT_EQ(wireguardFolder() + "/public", publicPath());
}

TEST_F(KeyFilesTest, NewPairIsPrivateToRootAndKeptOnTheNextCall)
{
    ASSERT_TRUE(WireguardConnector::createKeyPairIfNeeded());
    expectValidPair();
    std::string first = readWholeFile(privatePath());

    // A second call with a valid pair on disk must keep it: the private file is byte for byte the
    // same.
    ASSERT_TRUE(WireguardConnector::createKeyPairIfNeeded());
    EXPECT_EQ(first, readWholeFile(privatePath()));

    char priv[45], pub[45];
    // readKeyPair returns the 44-character texts without their line feeds.
    ASSERT_TRUE(WireguardConnector::readKeyPair(priv, pub));
    EXPECT_EQ(first.substr(0, 44), priv);
    EXPECT_EQ(readWholeFile(publicPath()).substr(0, 44), pub);
}

TEST_F(KeyFilesTest, DamagedKeyFileMakesANewPairAndEmptiesTheFolder)
{
    struct Case {
        const char* what;
        const char* file;
        std::string contents;
    };
    const Case cases[] = {
        {"empty private key", "private", ""},
        {"cut private key (a write that stopped half way)", "private", "YFY9xmYNgnmeF5T2G6"},
        {"cut public key", "public", "YFY9xmYNgnmeF5T2G6lnFSdq9CZbjDVxmWYqMq/5w3"},
        {"non-canonical private key", "private", "YFY9xmYNgnmeF5T2G6lnFSdq9CZbjDVxmWYqMq/5w3h=\n"},
        {"private key missing", "private", "-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The first round creates a pair, and later rounds start from the pair the previous round
        // made.
        ASSERT_TRUE(WireguardConnector::createKeyPairIfNeeded());
        std::string oldPrivate = readWholeFile(privatePath());
        // An extra file in the folder; replacing the pair must remove it together with the old
        // keys.
        std::string adapterConfig = wireguardFolder() + "/wg3100.conf";
        ASSERT_TRUE(writeWholeFile(adapterConfig, "[Interface]\n", 0600));
        std::string path = wireguardFolder() + "/" + c.file;
        // "-" means delete the file rather than write these contents.
        if (c.contents == "-")
            ASSERT_EQ(0, unlink(path.c_str()));
        else
            ASSERT_TRUE(writeWholeFile(path, c.contents, 0600));

        ASSERT_TRUE(WireguardConnector::createKeyPairIfNeeded());
        expectValidPair();
        // Even when only the public file was damaged, the private key is replaced too.
        EXPECT_NE(oldPrivate, readWholeFile(privatePath()));
        EXPECT_FALSE(FileSystem::FileExists(adapterConfig.c_str()));
    }
}

TEST_F(KeyFilesTest, KeyFileWithoutLineFeedReadsOneCharacterShort)
{
    ASSERT_TRUE(FileSystem::MakePath(wireguardFolder().c_str(), 0700));
    const std::string key = "YFY9xmYNgnmeF5T2G6lnFSdq9CZbjDVxmWYqMq/5w3g=";
    ASSERT_TRUE(writeWholeFile(privatePath(), key, 0600));
    ASSERT_TRUE(writeWholeFile(publicPath(), key + "\n", 0600));
    char priv[45], pub[45];
    ASSERT_TRUE(WireguardConnector::readKeyPair(priv, pub));
    // readKeyPair drops the last byte whether or not it is a line feed. A 44-byte private file
    // holding "…5w3g=" therefore reads as its first 43 characters.
    EXPECT_EQ(key.substr(0, 43), priv);
    EXPECT_EQ(key, pub);

    ASSERT_TRUE(writeWholeFile(privatePath(), "", 0600));
    // An empty private file fails; after the public file is removed as well, reading still fails.
    EXPECT_FALSE(WireguardConnector::readKeyPair(priv, pub));
    ASSERT_EQ(0, unlink(publicPath().c_str()));
    EXPECT_FALSE(WireguardConnector::readKeyPair(priv, pub));
}

TEST_F(KeyFilesTest, SaveReplacesTheFileWholeWithMode0600)
{
    ASSERT_TRUE(FileSystem::MakePath(wireguardFolder().c_str(), 0700));
    const std::string path = privatePath();
    // An old file and a temporary left by a crash, both readable by everyone.
    ASSERT_TRUE(writeWholeFile(path, "old\n", 0644));
    // A leftover ".new" file with other contents and mode 0644 must not leak into the result.
    ASSERT_TRUE(writeWholeFile(path + ".new", "stale", 0644));
    // With umask 0, no process umask clears bits, so the 0600 result must come from saveKeyToFile
    // itself.
    mode_t old = umask(0);
    bool saved = WireguardKeyGen::saveKeyToFile(path.c_str(), "YFY9xmYNgnmeF5T2G6lnFSdq9CZbjDVxmWYqMq/5w3g=");
    umask(old);
    ASSERT_TRUE(saved);
    // The stored text gets a line feed, the 45-byte form expectValidPair checks.
    EXPECT_EQ("YFY9xmYNgnmeF5T2G6lnFSdq9CZbjDVxmWYqMq/5w3g=\n", readWholeFile(path));
    EXPECT_EQ(0600, modeOf(path));
    EXPECT_FALSE(FileSystem::FileExists((path + ".new").c_str()));

    // A folder that cannot hold the file: a failure, and nothing left behind.
    EXPECT_FALSE(WireguardKeyGen::saveKeyToFile((wireguardFolder() + "/missing/private").c_str(), "x"));
}

TEST_F(KeyFilesTest, StoreFailureIsReported)
{
    // The support folder is a file: the WireGuard folder cannot be made.
    CString error;
    FileSystem::DeleteDirectoryWithContent(supportFolder().c_str(), error);
    // Creates the parents of the support path, so the path itself can then be written as a plain
    // file.
    ASSERT_TRUE(FileSystem::MakeBasePath(supportFolder().c_str()));
    ASSERT_TRUE(writeWholeFile(supportFolder(), "not a folder"));
    EXPECT_FALSE(WireguardConnector::createKeyPairIfNeeded());
    // Removes that file so later tests can create the folder again.
    ASSERT_EQ(0, unlink(supportFolder().c_str()));
}

TEST_F(KeyFilesTest, WipeEmptiesTheFolderAndKeepsIt)
{
    ASSERT_TRUE(WireguardConnector::createKeyPairIfNeeded());
    ASSERT_TRUE(writeWholeFile(wireguardFolder() + "/wg3.conf", "x", 0600));
    // The wipe removes the key files and the adapter configuration alike.
    EXPECT_TRUE(WireguardConnector::wipeConfigFolder());
    EXPECT_TRUE(FileSystem::DirEmpty(wireguardFolder().c_str()));
    EXPECT_TRUE(FileSystem::DirectoryExists(wireguardFolder().c_str()));
    // A missing folder counts as clean.
    ASSERT_TRUE(FileSystem::RemoveDirectory(wireguardFolder().c_str()));
    // Without the folder there is nothing to wipe, and that counts as success.
    EXPECT_TRUE(WireguardConnector::wipeConfigFolder());
}

} // namespace

namespace {

// The harness binary from the build's binary directory, run through the shell below.
std::string harness() { return binaryDir() + "/pellorix-harness"; }

TEST(WireguardHarness, PublicKeysAgreeWithWgPubkey)
{
    // The whole test is skipped when wg is not on PATH.
    if (e2e::runShell("command -v wg >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "wg (wireguard-tools) is not installed";
    TempDir dir;
    // Raw random bytes, not clamped: both sides clamp.
    std::string keys;
    for (int i = 0; i < 300; ++i) {
        unsigned char key[32];
        ASSERT_EQ(1, RAND_bytes(key, 32));
        keys += keyText(key) + "\n";
    }
    ASSERT_TRUE(writeWholeFile(dir.file("keys"), keys));
    // For each key, wg pubkey reads it with a line feed and the harness without one (printf '%s'),
    // so every key yields two lines, wg's first; 300 keys give 600 lines.
    const std::string script = "while read -r k; do printf '%s\\n' \"$k\" | wg pubkey; printf '%s' \"$k\" | " +
                               e2e::shellQuoted(harness()) + " wg-pubkey; done < " +
                               e2e::shellQuoted(dir.file("keys"));
    std::vector<std::string> lines = splitLines(e2e::shellOutput(script));
    ASSERT_EQ(600u, lines.size());
    // Lines come in pairs, and i / 2 recovers the key index for the message.
    for (size_t i = 0; i < lines.size(); i += 2)
        ASSERT_EQ(lines[i], lines[i + 1]) << "private key " << splitLines(keys)[i / 2];
}

TEST(WireguardHarness, WgPubkeyRefusesMalformedKeys)
{
    // Inputs: empty, a non-canonical last character ('h'), a non-key, and a valid key followed by
    // two line feeds.
    const char* inputs[] = {"", "YFY9xmYNgnmeF5T2G6lnFSdq9CZbjDVxmWYqMq/5w3h=", "not a key",
                            "YFY9xmYNgnmeF5T2G6lnFSdq9CZbjDVxmWYqMq/5w3g=\n\n"};
    for (const char* input : inputs) {
        std::string line = "printf '%s' " + e2e::shellQuoted(input) + " | " + e2e::shellQuoted(harness()) +
                           " wg-pubkey";
        // rfind with position 0 returns 0 only when the output starts with "error: ".
        EXPECT_EQ(0u, e2e::shellOutput(line).rfind("error: ", 0)) << input;
        EXPECT_EQ(1, e2e::runShell(line + " >/dev/null")) << input;
    }
}

TEST(WireguardHarness, X25519)
{
    struct Case {
        std::string scalar, point, expected;
        int exitCode;
    };
    // An upper-case scalar is accepted; u = 0 prints all zeros with exit 0; a short scalar and a
    // non-hex digit fail with exit 1.
    const Case cases[] = {
        {"A546E36BF0527C9D3B16154B82465EDD62144C0AC1FC5A18506A2244BA449AC4",
         "e6dcad28f1175b21a1e7bb964e9fa36807245db1ba4e327d319666a86bdd3fcc",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552\n", 0},
        // u = 0 is a point of small order: the all-zero result is printed.
        {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4", std::string(64, '0'),
         std::string(64, '0') + "\n", 0},
        {"a546", std::string(64, '0'), "", 1},
        {std::string(63, '0') + "g", std::string(64, '0'), "", 1},
    };
    for (const Case& c : cases) {
        std::string line = e2e::shellQuoted(harness()) + " x25519 " + c.scalar + " " + c.point;
        std::string out = e2e::shellOutput(line);
        // For a failing case only the "error: " prefix is checked, not the rest of the message.
        if (c.exitCode == 0) {
            EXPECT_EQ(c.expected, out) << c.scalar;
        } else {
            EXPECT_EQ(0u, out.rfind("error: ", 0)) << c.scalar;
        }
        // A second run with stdout discarded yields the exit code for every case.
        EXPECT_EQ(c.exitCode, e2e::runShell(line + " >/dev/null")) << c.scalar;
    }
}

} // namespace
