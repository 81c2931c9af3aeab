/*
 * Tests the encryption behind log entries. MessageEncryptor turns a message into "base64 IV,
 * blank, base64 AES-128-CBC ciphertext" and wraps its session key with RSA for log headers.
 * AESCipher covers the padding modes, random keys and vectors, and per-thread contexts; RSACipher
 * covers the key pair. Results are checked against OpenSSL's EVP calls directly and against the
 * development key pair in the source tree. The random source is swapped for failing or fixed
 * functions through a seam, and RandomSourceOverride restores the default when its scope ends, so
 * each override lasts only its block.
 */
#include "util/crypto/aescipher.h"
#include "util/crypto/rsacipher.h"
#include "util/messageencryptor.h"

#include "tests/testsupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <sys/wait.h>
#include <unistd.h>
#include <openssl/evp.h>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string developmentPrivateKey() { return readWholeFile(sourceDir() + "/keys/development-log-private.pem"); }
std::string developmentPublicKey() { return readWholeFile(sourceDir() + "/keys/development-log-public.pem"); }

// A null m_data, as in an empty buffer, gives an empty string.
std::string bytes(const CharBuffer& b) { return std::string(b.m_data ? b.m_data : "", size_t(b.m_size)); }

CharBuffer buffer(const std::string& s) { return CharBuffer(s.data(), int(s.size())); }

CharBuffer fromBase64(const std::string& text) { return CString(text.c_str()).fromBase64(); }

// The 16 key bytes inside a wrapped key, unwrapped with the development key.
std::string unwrap(const std::string& wrapped)
{
    std::string pem = developmentPrivateKey();
    RSACipher rsa(pem.data(), int(pem.size()), RSACipher::PRIVATE_KEY, nullptr);
    CharBuffer encrypted = fromBase64(wrapped);
    CharBuffer key;
    if (!rsa.decryptData(encrypted.m_data, static_cast<unsigned long>(encrypted.m_size), 1, key))
        return std::string();
    // An empty result means the RSA decryption failed.
    return bytes(key);
}

// Independent AES-128-CBC with OpenSSL's own PKCS#7 padding.
std::string opensslDecrypt(const std::string& key, const std::string& iv, const std::string& data, bool padding)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::vector<unsigned char> out(data.size() + 32);
    int n1 = 0, n2 = 0;
    bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                 reinterpret_cast<const unsigned char*>(iv.data())) == 1;
    EVP_CIPHER_CTX_set_padding(ctx, padding ? 1 : 0);
    ok = ok && EVP_DecryptUpdate(ctx, out.data(), &n1, reinterpret_cast<const unsigned char*>(data.data()),
                                 int(data.size())) == 1;
    // With padding on, this final step checks the PKCS#7 bytes and strips them. It fails on a bad
    // count.
    ok = ok && EVP_DecryptFinal_ex(ctx, out.data() + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok)
        return "<failed>";
    return std::string(reinterpret_cast<char*>(out.data()), size_t(n1 + n2));
}

// Random sources for the seam.
int failingSource(unsigned char*, int) { return 0; }

// Counts calls to zerosThenFF, so a test can check how many draws randomKey made.
int g_calls = 0;
// The first (bulk) draw yields only zero bytes; single-byte draws give 0xFF.
int zerosThenFF(unsigned char* out, int n)
{
    ++g_calls;
    memset(out, n == 1 ? 0xFF : 0x00, size_t(n));
    return 1;
}
// The bulk draw gives zero bytes and the replacement draws fail.
int zerosThenFail(unsigned char* out, int n)
{
    if (n == 1)
        return 0;
    memset(out, 0, size_t(n));
    return 1;
}

// Installs a random source for one scope. The destructor always puts back the default source.
class RandomSourceOverride {
public:
    explicit RandomSourceOverride(AESCipher::RandomSource source) { AESCipher::setRandomSourceForTesting(source); }
    ~RandomSourceOverride() { AESCipher::setRandomSourceForTesting(nullptr); }
};

// Sixteen characters plus the terminator. Only the first 16 bytes serve as the AES key, and kIv
// likewise gives a 16-byte IV.
const char kKey[] = "0123456789abcdef";
const char kIv[] = "fedcba9876543210";

} // namespace

TEST(MessageEncryptor, CopiesBeforeKeyAndUsesFreshVectorAfter)
{
    MessageEncryptor encryptor;
    // Before genKey, the encryptor returns the text unchanged and has no wrapped key to give.
    EXPECT_EQ(std::string(encryptor.encryptMessage("plain text").m_text), "plain text");
    EXPECT_EQ(std::string(encryptor.getEncodedKey().m_text), "");

    encryptor.genKey();
    ASSERT_TRUE(encryptor.hasCipher());
    CString first = encryptor.encryptMessage("same text");
    CString second = encryptor.encryptMessage("same text");
    // Each call draws a fresh IV, so the same text never encrypts twice to the same output.
    EXPECT_NE(std::string(first.m_text), std::string(second.m_text));

    std::string key = unwrap(encryptor.getEncodedKey().m_text);
    ASSERT_EQ(key.size(), 16u);
    for (const CString* text : {&first, &second}) {
        std::string t = text->m_text;
        size_t blank = t.find(' ');
        ASSERT_NE(blank, std::string::npos);
        // Both outputs decrypt with plain OpenSSL to the original text, using the key from the
        // wrapped form.
        EXPECT_EQ(opensslDecrypt(key, bytes(fromBase64(t.substr(0, blank))), bytes(fromBase64(t.substr(blank + 1))),
                                 true),
                  "same text");
    }
}

TEST(MessageEncryptor, EncryptedTextSizes)
{
    MessageEncryptor encryptor;
    encryptor.genKey();
    struct Case {
        int payload;
        int cipherBytes;
    };
    // With PKCS#7 padding, the ciphertext grows to the next multiple of 16 above the payload size:
    // 15 gives 16, 16 gives 32, 1503 gives 1504 and 1504 gives 1520.
    const Case cases[] = {{0, 16}, {1, 16}, {15, 16}, {16, 32}, {17, 32}, {1503, 1504}, {1504, 1520}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        std::string payload(size_t(c.payload), 'x');
        std::string text = encryptor.encryptMessage(payload.c_str()).m_text;
        size_t blank = text.find(' ');
        // A 16-byte IV always encodes to 24 base64 characters ending in "==", so the blank is
        // always at offset 24.
        ASSERT_EQ(blank, 24u);
        EXPECT_EQ(text.substr(22, 2), "==");
        EXPECT_EQ(fromBase64(text.substr(0, 24)).m_size, 16);
        EXPECT_EQ(fromBase64(text.substr(25)).m_size, c.cipherBytes);
        EXPECT_EQ(int(text.size()), MessageEncryptor::encryptedLength(c.payload));
    }
    // The longest payload whose encrypted text fits a log line of 2047.
    EXPECT_EQ(MessageEncryptor::maxPlainLength(2047), 1503);
    EXPECT_LE(MessageEncryptor::encryptedLength(1503), 2047);
    EXPECT_GT(MessageEncryptor::encryptedLength(1504), 2047);
}

TEST(MessageEncryptor, WrappedKeyIs172CharactersAndDiffersPerHeader)
{
    MessageEncryptor encryptor;
    encryptor.genKey();
    std::string a = encryptor.getEncodedKey().m_text;
    // Each call wraps the same session key again, and the two wrapped texts differ.
    std::string b = encryptor.getEncodedKey().m_text;
    EXPECT_EQ(a.size(), 172u);
    EXPECT_EQ(b.size(), 172u);
    EXPECT_NE(a, b);
    std::string keyA = unwrap(a);
    EXPECT_EQ(keyA.size(), 16u);
    EXPECT_EQ(keyA, unwrap(b));
    // The session key holds no zero byte, as randomKey ensures.
    EXPECT_EQ(keyA.find('\0'), std::string::npos);
}

TEST(MessageEncryptor, UnreadablePublicKeyGivesEmptyWrappedKey)
{
    // An empty string, a non-PEM text and a PEM with a too-short body must each give an empty
    // wrapped key.
    const char* pems[] = {"", "not a key", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----"};
    for (const char* pem : pems) {
        SCOPED_TRACE(pem);
        EXPECT_EQ(std::string(MessageEncryptor::publicRSAEncrypt(kKey, 16, pem).m_text), "");
    }
    // A private key where the public one belongs is refused as well.
    std::string priv = developmentPrivateKey();
    EXPECT_EQ(std::string(MessageEncryptor::publicRSAEncrypt(kKey, 16, priv.c_str()).m_text), "");

    MessageEncryptor encryptor;
    encryptor.genKey();
    // An unreadable override key makes wrapping fail. Passing nullptr goes back to the embedded
    // key, and the wrapped key is 172 characters again.
    encryptor.setPublicKeyForTesting("garbage");
    EXPECT_EQ(std::string(encryptor.getEncodedKey().m_text), "");
    encryptor.setPublicKeyForTesting(nullptr);
    EXPECT_EQ(std::string(encryptor.getEncodedKey().m_text).size(), 172u);
}

TEST(MessageEncryptor, EmbeddedKeyIsTheConfiguredPublicKey)
{
    MessageEncryptor encryptor;
    encryptor.genKey();
    std::string embedded = encryptor.getEncodedKey().m_text;
    std::string pub = developmentPublicKey();
    // Both wrap for the same key pair: each unwraps with the development key.
    EXPECT_EQ(unwrap(embedded).size(), 16u);
    encryptor.setPublicKeyForTesting(pub.c_str());
    // The embedded key and the development public key wrap the same session key into texts that
    // unwrap alike. So both belong to the development pair.
    EXPECT_EQ(unwrap(encryptor.getEncodedKey().m_text), unwrap(embedded));
    encryptor.setPublicKeyForTesting(nullptr);
}

// When the random source fails, nothing may be encrypted under predictable
// bytes: no key, no cipher, and entries are refused.
TEST(MessageEncryptor, FailingRandomSourceGivesNoKeyAndNoEntries)
{
    {
        MessageEncryptor encryptor;
        // The failing source is installed before genKey, so no key can be drawn.
        RandomSourceOverride failing(failingSource);
        encryptor.genKey();
        EXPECT_FALSE(encryptor.hasCipher());
        EXPECT_TRUE(encryptor.keyFailed());
        // A refused entry is a null text, which differs from the plain pass-through seen before
        // any key exists.
        EXPECT_TRUE(encryptor.encryptMessage("secret").IsNull());
        EXPECT_EQ(std::string(encryptor.getEncodedKey().m_text), "");
    }
    {
        // The key was made, then the vector draw fails: that entry is refused.
        MessageEncryptor encryptor;
        encryptor.genKey();
        ASSERT_TRUE(encryptor.hasCipher());
        {
            RandomSourceOverride failing(failingSource);
            EXPECT_TRUE(encryptor.encryptMessage("secret").IsNull());
        }
        // With the default source back, the same key encrypts again.
        EXPECT_FALSE(encryptor.encryptMessage("secret").IsNull());
    }
    {
        // A failed source at a later genKey drops the old key as well.
        MessageEncryptor encryptor;
        encryptor.genKey();
        RandomSourceOverride failing(failingSource);
        // A second genKey that fails discards the key made before it.
        encryptor.genKey();
        EXPECT_FALSE(encryptor.hasCipher());
        EXPECT_TRUE(encryptor.encryptMessage("secret").IsNull());
    }
}

TEST(AESCipher, RandomKeyHasNoZeroBytes)
{
    // With the real source, 200 keys in a row contain no zero byte.
    for (int i = 0; i < 200; ++i) {
        CharBuffer key = AESCipher::randomKey(16);
        ASSERT_EQ(key.m_size, 16);
        ASSERT_EQ(memchr(key.m_data, 0, 16), nullptr);
    }
    {
        // Every zero byte is replaced by (r mod 255) + 1 of a further draw.
        g_calls = 0;
        RandomSourceOverride source(zerosThenFF);
        CharBuffer key = AESCipher::randomKey(16);
        ASSERT_EQ(key.m_size, 16);
        EXPECT_EQ(bytes(key), std::string(16, '\x01'));
        // One bulk draw plus one replacement for each of the 16 zero bytes.
        EXPECT_EQ(g_calls, 17);
    }
    struct Case {
        const char* name;
        AESCipher::RandomSource source;
    };
    const Case failing[] = {{"bulk draw fails", failingSource}, {"replacement draw fails", zerosThenFail}};
    for (const Case& c : failing) {
        SCOPED_TRACE(c.name);
        RandomSourceOverride source(c.source);
        CharBuffer key = AESCipher::randomKey(16);
        // A failure at either stage gives an empty buffer with no data at all.
        EXPECT_EQ(key.m_size, 0);
        EXPECT_EQ(key.m_data, nullptr);
    }
}

// Vectors come from random bytes drawn in blocks: still no zero byte, never
// the same one twice, and a forked child does not repeat its parent's.
TEST(AESCipher, RandomVectorsAreFreshAcrossCallsThreadsAndForks)
{
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        CharBuffer iv = AESCipher::randomVector(16);
        ASSERT_EQ(iv.m_size, 16);
        ASSERT_EQ(memchr(iv.m_data, 0, 16), nullptr);
        // insert returns false for a duplicate, so this check fails if any vector repeats.
        EXPECT_TRUE(seen.insert(bytes(iv)).second);
    }
    std::string fromThread;
    std::thread([&] { fromThread = bytes(AESCipher::randomVector(16)); }).join();
    EXPECT_TRUE(seen.insert(fromThread).second);

    AESCipher::randomVector(16); // the block has bytes left for the child too
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child draws a vector, sends it through the pipe and leaves with _exit, so it runs none
    // of the parent's test teardown.
    if (child == 0) {
        CharBuffer iv = AESCipher::randomVector(16);
        _exit(write(pipeFds[1], iv.m_data, 16) == 16 ? 0 : 1);
    }
    close(pipeFds[1]);
    char childBytes[16];
    ASSERT_EQ(read(pipeFds[0], childBytes, 16), 16);
    close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The child must not hand out the same buffered bytes as the parent, nor any vector seen
    // before.
    EXPECT_NE(bytes(AESCipher::randomVector(16)), std::string(childBytes, 16));
    EXPECT_TRUE(seen.insert(std::string(childBytes, 16)).second);

    // A test's random source is asked every time, failures included.
    RandomSourceOverride source(failingSource);
    // Even with bytes left in the block, a test source is asked for each vector, and its failure
    // gives an empty one.
    EXPECT_EQ(AESCipher::randomVector(16).m_size, 0);
}

TEST(AESCipher, PaddingModes)
{
    struct Case {
        AESCipher::AESPadding padding;
        int length;
        int outSize;
    };
    // The unpadded and zero-padded modes fill up to the block with zeros, and empty input gives
    // nothing. PKCS#7 always adds between 1 and 16 bytes. One-and-zeros adds 0x01 and then zeros,
    // a whole extra block when the input is already 16 bytes.
    const Case cases[] = {
        {AESCipher::NO_PADDING, 0, 0},        {AESCipher::NO_PADDING, 5, 16},
        {AESCipher::NO_PADDING, 16, 16},      {AESCipher::ZERO_PADDING, 17, 32},
        {AESCipher::PKCS7_PADDING, 0, 16},    {AESCipher::PKCS7_PADDING, 15, 16},
        {AESCipher::PKCS7_PADDING, 16, 32},   {AESCipher::PKCS7_PADDING, 33, 48},
        {AESCipher::ONE_AND_ZEROS_PADDING, 16, 32}, {AESCipher::ONE_AND_ZEROS_PADDING, 3, 16},
    };
    const std::string text = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ";
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "padding " << c.padding << " length " << c.length);
        AESCipher cipher(kKey, AESCipher::AES_128, c.padding);
        std::string plain = text.substr(0, size_t(c.length));
        CharBuffer iv = buffer(kIv);
        // The text length is taken from the C string, so plain must not contain a zero byte.
        CharBuffer out = cipher.crypt(plain.c_str(), iv);
        ASSERT_EQ(out.m_size, c.outSize);
        if (c.outSize == 0)
            continue;
        // Decrypting without removing padding shows the raw tail that each mode added.
        std::string raw = opensslDecrypt(kKey, kIv, bytes(out), false);
        std::string expectedTail;
        switch (c.padding) {
        case AESCipher::NO_PADDING:
        case AESCipher::ZERO_PADDING:
            expectedTail = std::string(size_t(c.outSize - c.length), '\0');
            break;
        case AESCipher::PKCS7_PADDING:
            expectedTail = std::string(size_t(c.outSize - c.length), char(c.outSize - c.length));
            // The same bytes as OpenSSL's own padding.
            EXPECT_EQ(opensslDecrypt(kKey, kIv, bytes(out), true), plain);
            break;
        case AESCipher::ONE_AND_ZEROS_PADDING:
            expectedTail = std::string(1, '\x01') + std::string(size_t(c.outSize - c.length - 1), '\0');
            break;
        }
        EXPECT_EQ(raw, plain + expectedTail);

        CString back = cipher.decrypt(out.m_data, out.m_size, iv);
        ASSERT_FALSE(back.IsNull());
        // Read through m_text as a C string, so with a zero fill the text ends at the first zero
        // byte.
        EXPECT_EQ(std::string(back.m_text), plain);
    }
}

TEST(AESCipher, DecryptRefusesBadPadding)
{
    AESCipher none(kKey, AESCipher::AES_128, AESCipher::NO_PADDING);
    AESCipher pkcs7(kKey, AESCipher::AES_128, AESCipher::PKCS7_PADDING);
    CharBuffer iv = buffer(kIv);
    // A block ending in 0x00 or 0x11 holds no valid PKCS#7 count.
    for (char last : {'\x00', '\x11'}) {
        std::string block(15, 'a');
        block += last;
        CharBuffer out = none.crypt(block.data(), 16, iv);
        CharBuffer plain;
        EXPECT_FALSE(pkcs7.decryptData(out.m_data, out.m_size, iv, plain));
    }
    CharBuffer plain;
    // Five bytes are not a whole number of blocks, so decryption is refused.
    EXPECT_FALSE(pkcs7.decryptData("short", 5, iv, plain));
}

TEST(AESCipher, ShortVectorIsExtendedWithZeroBytes)
{
    AESCipher cipher(kKey, AESCipher::AES_128, AESCipher::PKCS7_PADDING);
    CharBuffer shortIv = buffer("12345678");
    CharBuffer fullIv = buffer(std::string("12345678") + std::string(8, '\0'));
    // An 8-byte IV gives the same ciphertext as the same 8 bytes followed by eight zero bytes.
    EXPECT_EQ(bytes(cipher.crypt("text", shortIv)), bytes(cipher.crypt("text", fullIv)));
}

TEST(AESCipher, UnusableKeyLengthEncryptsNothing)
{
    // Ten is not one of the enum's key lengths. The cipher reports itself unusable and encrypts to
    // an empty buffer.
    AESCipher cipher(kKey, static_cast<AESCipher::AESLenght>(10), AESCipher::PKCS7_PADDING);
    EXPECT_FALSE(cipher.usable());
    EXPECT_EQ(cipher.crypt("text", buffer(kIv)).m_size, 0);
}

// Ciphers keep their keyed context per thread: interleaved ciphers, and a new
// cipher where a deleted one was, must each encrypt under their own key.
TEST(AESCipher, InterleavedCiphersKeepTheirOwnKeys)
{
    const std::string keyB(16, 'k');
    CharBuffer iv = buffer(kIv);
    std::string expectA, expectB;
    {
        AESCipher a(kKey, AESCipher::AES_128, AESCipher::PKCS7_PADDING);
        expectA = bytes(a.crypt("interleaved text", iv));
    }
    {
        AESCipher b(keyB.data(), AESCipher::AES_128, AESCipher::PKCS7_PADDING);
        expectB = bytes(b.crypt("interleaved text", iv));
    }
    ASSERT_NE(expectA, expectB);
    AESCipher a(kKey, AESCipher::AES_128, AESCipher::PKCS7_PADDING);
    AESCipher b(keyB.data(), AESCipher::AES_128, AESCipher::PKCS7_PADDING);
    // The calls to a and b alternate, with a decryption on b in between, and each cipher must keep
    // producing its own reference output.
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(bytes(a.crypt("interleaved text", iv)), expectA);
        EXPECT_EQ(bytes(b.crypt("interleaved text", iv)), expectB);
        CharBuffer plain;
        CharBuffer out = b.crypt("interleaved text", iv);
        ASSERT_TRUE(b.decryptData(out.m_data, out.m_size, iv, plain));
        EXPECT_EQ(std::string(plain.m_data, size_t(plain.m_size)), "interleaved text");
        EXPECT_EQ(bytes(a.crypt("interleaved text", iv)), expectA);
    }
    // Each round makes and destroys a cipher, which may reuse the address of the one before. The
    // new one must still use its own key.
    for (int round = 0; round < 3; ++round) {
        auto fresh = std::make_unique<AESCipher>(round % 2 ? keyB.data() : kKey, AESCipher::AES_128,
                                                 AESCipher::PKCS7_PADDING);
        EXPECT_EQ(bytes(fresh->crypt("interleaved text", iv)), round % 2 ? expectB : expectA);
    }
    // Another thread has contexts of its own.
    std::string fromThread;
    // On a new thread, b builds its context afresh and gets the same output.
    std::thread([&] { fromThread = bytes(b.crypt("interleaved text", iv)); }).join();
    EXPECT_EQ(fromThread, expectB);
}

TEST(RSACipher, PrivateEncryptPublicDecryptRoundTrip)
{
    std::string priv = developmentPrivateKey();
    std::string pub = developmentPublicKey();
    RSACipher signer(priv.data(), int(priv.size()), RSACipher::PRIVATE_KEY, nullptr);
    RSACipher verifier(pub.data(), int(pub.size()), RSACipher::PUBLIC_KEY, nullptr);
    ASSERT_TRUE(signer.hasKey());
    ASSERT_TRUE(verifier.hasKey());
    CharBuffer sealed = signer.encrypt(kKey, 16, 1);
    // 16 bytes sealed with the private key give one 128-byte block.
    EXPECT_EQ(sealed.m_size, 128);
    CString opened = verifier.decrypt(sealed.m_data, static_cast<unsigned long>(sealed.m_size), 1);
    ASSERT_FALSE(opened.IsNull());
    EXPECT_EQ(std::string(opened.m_text), kKey);

    // Four bytes of junk hold no key. encrypt then returns an empty buffer and decrypt a null
    // text.
    RSACipher none("junk", 4, RSACipher::PUBLIC_KEY, nullptr);
    EXPECT_FALSE(none.hasKey());
    EXPECT_EQ(none.encrypt(kKey, 16, 1).m_size, 0);
    EXPECT_TRUE(none.decrypt(kKey, 16, 1).IsNull());
}

TEST(RSACipher, PassphraseCallback)
{
    struct Case {
        const char* pass;
        int size;
        const char* expected;
    };
    // With room for size bytes, the callback copies at most size - 1 characters and adds a
    // terminator. A size of 4 gives "sec", and a size of 1 gives an empty string.
    const Case cases[] = {{"secret", 64, "secret"}, {"secret", 4, "sec"}, {"", 8, ""}, {"ab", 1, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pass);
        char buf[64];
        // The buffer is filled with 'x' first, so a missing terminator would show in the
        // comparison.
        memset(buf, 'x', sizeof(buf));
        int n = pem_passwd_cb(buf, c.size, 0, const_cast<char*>(c.pass));
        EXPECT_EQ(std::string(buf), c.expected);
        // The returned count is the number of characters copied, not the length of the passphrase.
        EXPECT_EQ(n, int(strlen(c.expected)));
    }
}
