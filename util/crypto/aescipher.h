#pragma once

#include "util/nstring.h"

// AES in CBC mode over OpenSSL, with the padding done here.
class AESCipher {
public:
    // Key length in bytes.
    enum AESLenght {
        AES_128 = 16,
        AES_192 = 24,
        AES_256 = 32
    };

    enum AESPadding {
        NO_PADDING = 0,            // last partial block filled with zero bytes
        ZERO_PADDING = 1,          // as NO_PADDING; decrypt drops trailing zero bytes
        PKCS7_PADDING = 2,         // 1 to 16 bytes holding the padding count
        ONE_AND_ZEROS_PADDING = 3  // 0x01, then zero bytes
    };

    AESCipher(const char* key, AESLenght length, AESPadding padding);
    ~AESCipher();
    AESCipher(const AESCipher&) = delete;
    AESCipher& operator=(const AESCipher&) = delete;

    void initialize(const char* key);
    void setPadding(AESPadding padding);
    AESPadding padding() const;
    // The key length in bytes, also the length of an initialisation vector.
    int expectedKeyLen() const;
    // False when the key length is not one AES accepts.
    bool usable() const;

    // n random bytes, none of them zero. Empty (size 0) when the random
    // source fails: predictable bytes must never serve as a key or vector.
    static CharBuffer randomKey(int n);
    // The same for initialisation vectors, which are written in the clear
    // beside their text: taken from random bytes drawn in blocks per thread
    // (and drawn anew after a fork). At most 64 bytes come from the block.
    static CharBuffer randomVector(int n);

    // Encrypts text up to its terminating zero; empty when the cipher is
    // unusable.
    CharBuffer crypt(const char* text, const CharBuffer& iv) const;
    // Encrypts length bytes of data.
    CharBuffer crypt(const char* data, int length, const CharBuffer& iv) const;
    // Decrypts length bytes and removes the padding; null on failure.
    CString decrypt(const char* data, int length, const CharBuffer& iv) const;
    // The same as bytes (the plain text may hold zero bytes); false on
    // failure, also when the padding is not valid.
    bool decryptData(const char* data, int length, const CharBuffer& iv, CharBuffer& result) const;

    // Test seam: the random source (RAND_bytes by default; null restores it).
    // It returns 1 on success like RAND_bytes.
    typedef int (*RandomSource)(unsigned char* buffer, int count);
    static void setRandomSourceForTesting(RandomSource source);

private:
    struct Private;
    Private* d;
};
