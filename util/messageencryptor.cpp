/*
 * Holds the log's AES-128 session key and cipher, encrypts each entry text under a fresh random
 * IV, and wraps the session key with an RSA public key so the log can carry it. genKey must run
 * before entries are encrypted; until then encryptMessage passes text through unchanged. After a
 * failed genKey, m_keyFailed makes encryptMessage return null, so nothing is written in plain
 * form. encryptedLength and maxPlainLength let callers size entries without encrypting them.
 */
#include "util/messageencryptor.h"

#include "util/crypto/aescipher.h"
#include "util/crypto/embeddedkey.h"
#include "util/crypto/rsacipher.h"

#include <cstdlib>
#include <cstring>
#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace {
const int kSessionKeyLength = 16;
const int kRSAPKCS1Padding = 1;
} // namespace

MessageEncryptor& MessageEncryptor::instance()
{
    // Never destroyed: detached threads may still log while the process exits.
    static MessageEncryptor* encryptor = new MessageEncryptor;
    return *encryptor;
}

// m_keyFailed starts false, so before any genKey call encryptMessage returns the text unchanged
// instead of null.
MessageEncryptor::MessageEncryptor() : m_key(nullptr), m_keyLength(0), m_cipher(nullptr), m_keyFailed(false) {}

MessageEncryptor::~MessageEncryptor()
{
    // The cipher is deleted before the key it was built from is wiped.
    delete m_cipher;
    cleanKey();
}

void MessageEncryptor::genKey()
{
    CharBuffer key = AESCipher::randomKey(kSessionKeyLength);
    // The old key and cipher go before the new key is checked, so a failed regeneration leaves
    // neither the old key nor the old cipher in use.
    cleanKey();
    delete m_cipher;
    m_cipher = nullptr;
    if (key.m_size != kSessionKeyLength) {
        // Without random bytes any key would be predictable: entries are
        // withheld instead of written under it.
        m_keyFailed = true;
        return;
    }
    m_key = static_cast<char*>(malloc(size_t(kSessionKeyLength)));
    if (!m_key) {
        m_keyFailed = true;
        return;
    }
    memcpy(m_key, key.m_data, size_t(kSessionKeyLength));
    // The temporary copy is wiped once m_key holds the bytes.
    OPENSSL_cleanse(key.m_data, size_t(key.m_size));
    m_keyLength = kSessionKeyLength;
    m_cipher = new AESCipher(m_key, AESCipher::AES_128, AESCipher::PKCS7_PADDING);
    m_keyFailed = false;
}

CString MessageEncryptor::encryptMessage(const char* text)
{
    if (!m_cipher) {
        if (m_keyFailed)
            return CString();
        return CString(text);
    }
    CharBuffer iv = AESCipher::randomVector(kSessionKeyLength);
    if (iv.m_size != kSessionKeyLength)
        return CString();
    CharBuffer ciphertext = m_cipher->crypt(text ? text : "", iv);
    if (ciphertext.m_size == 0)
        return CString();
    // "IV CIPHERTEXT", both in Base64, built in one buffer.
    const size_t ivLength = 4 * ((size_t(iv.m_size) + 2) / 3);
    const size_t cipherLength = 4 * ((size_t(ciphertext.m_size) + 2) / 3);
    char* out = static_cast<char*>(malloc(ivLength + 1 + cipherLength + 1));
    if (!out)
        return CString();
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), reinterpret_cast<const unsigned char*>(iv.m_data),
                    iv.m_size);
    // This must follow the first encode, which puts its terminator at out[ivLength]; the space
    // overwrites it and joins the two parts.
    out[ivLength] = ' ';
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out + ivLength + 1),
                    reinterpret_cast<const unsigned char*>(ciphertext.m_data), ciphertext.m_size);
    CString result;
    result.Bind(out);
    return result;
}

CString MessageEncryptor::getEncodedKey()
{
    // Returns an empty text rather than a null one, which encryptMessage uses to mean "do not
    // write".
    if (!m_key || m_keyLength <= 0)
        return CString("");
    const char* pem = m_publicKeyOverride.IsNull() ? kEmbeddedLogPublicKey : m_publicKeyOverride.m_text;
    return publicRSAEncrypt(m_key, m_keyLength, pem);
}

CString MessageEncryptor::publicRSAEncrypt(const char* data, int length, const char* pemPublicKey)
{
    // A null PEM is passed on with length 0, and a negative data length is sent as 0; any failure
    // gives the empty text.
    int pemLength = pemPublicKey ? int(strlen(pemPublicKey)) : 0;
    RSACipher cipher(pemPublicKey, pemLength, RSACipher::PUBLIC_KEY, nullptr);
    CharBuffer wrapped = cipher.encrypt(data, static_cast<unsigned long>(length > 0 ? length : 0), kRSAPKCS1Padding);
    if (wrapped.m_size == 0)
        return CString("");
    return wrapped.toBase64();
}

void MessageEncryptor::cleanKey()
{
    if (m_key) {
        // The bytes are cleared before free so the key does not stay in released memory; calling
        // this twice is harmless.
        OPENSSL_cleanse(m_key, size_t(m_keyLength));
        free(m_key);
    }
    m_key = nullptr;
    m_keyLength = 0;
}

int MessageEncryptor::encryptedLength(int n)
{
    if (n < 0)
        n = 0;
    // PKCS7 always adds padding, so the ciphertext is the next whole 16-byte block above n. For n
    // = 20 that is 32 bytes, which is 44 Base64 characters, giving 24 + 1 + 44 = 69. For n = 16 it
    // is also 32.
    int cipherBytes = 16 * (n / 16 + 1);
    return 24 + 1 + 4 * ((cipherBytes + 2) / 3);
}

int MessageEncryptor::maxPlainLength(int maxEncryptedLength)
{
    int n = maxEncryptedLength;
    // This counts down one byte at a time. Even n = 0 needs 49 characters, so any limit below 49
    // returns -1.
    while (n > 0 && encryptedLength(n) > maxEncryptedLength)
        --n;
    return encryptedLength(n) <= maxEncryptedLength ? n : -1;
}

void MessageEncryptor::setPublicKeyForTesting(const char* pem)
{
    if (pem)
        m_publicKeyOverride.Set(pem);
    else
        m_publicKeyOverride.Set(nullptr);
}
