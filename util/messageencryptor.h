#pragma once

#include "util/nstring.h"

class AESCipher;

// The log's session key and the encrypted texts of log entries. The
// instance lives until the process ends.
class MessageEncryptor {
public:
    static MessageEncryptor& instance();

    MessageEncryptor();
    ~MessageEncryptor();
    MessageEncryptor(const MessageEncryptor&) = delete;
    MessageEncryptor& operator=(const MessageEncryptor&) = delete;

    // Makes a new random session key and cipher. When the random source
    // fails there is no key and no cipher, and encryption stays unavailable.
    void genKey();
    // "IV CIPHERTEXT" in Base64; before genKey an unchanged copy of text.
    // Null when the text cannot be encrypted safely (key generation failed,
    // or no random vector could be drawn): the caller must not write it.
    CString encryptMessage(const char* text);
    // The session key wrapped with the embedded public key (Base64); empty
    // without a key.
    CString getEncodedKey();
    static CString publicRSAEncrypt(const char* data, int length, const char* pemPublicKey);
    void cleanKey();

    bool hasCipher() const { return m_cipher != nullptr; }
    // genKey ran and could not make a key.
    bool keyFailed() const { return m_keyFailed; }

    // Longest plain text whose encrypted entry text has at most
    // maxEncryptedLength characters.
    static int maxPlainLength(int maxEncryptedLength);
    // Length of the encrypted entry text of a plain text of n bytes.
    static int encryptedLength(int n);

    // Test seam: the PEM public key getEncodedKey wraps with (null restores
    // the embedded key).
    void setPublicKeyForTesting(const char* pem);

private:
    char* m_key;
    int m_keyLength;
    AESCipher* m_cipher;
    bool m_keyFailed;
    CString m_publicKeyOverride;
};
