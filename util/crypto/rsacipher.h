#pragma once

#include "util/nstring.h"

struct evp_pkey_st;

// RSA over OpenSSL with a key read from PEM text.
class RSACipher {
public:
    enum KeyType {
        PRIVATE_KEY = 0,
        PUBLIC_KEY = 1
    };
    // OpenSSL's RSA padding number (1: PKCS#1 v1.5).
    typedef int RSAPadding;

    RSACipher(const char* pem, int length, KeyType type, const char* passphrase);
    ~RSACipher();
    RSACipher(const RSACipher&) = delete;
    RSACipher& operator=(const RSACipher&) = delete;

    bool hasKey() const { return m_key != nullptr; }

    // Public-key encryption with a public key, private-key encryption with a
    // private one; empty when there is no key or the operation fails.
    CharBuffer encrypt(const char* data, unsigned long length, RSAPadding padding);
    // The reverse operations; null when there is no key or the call fails.
    CString decrypt(const char* data, unsigned long length, RSAPadding padding);
    // The same as bytes; false on failure.
    bool decryptData(const char* data, unsigned long length, RSAPadding padding, CharBuffer& out);

private:
    struct evp_pkey_st* m_key;
    KeyType m_type;
    char* m_data;
    int m_size;
};

// OpenSSL pass-phrase callback: userdata is the pass phrase.
int pem_passwd_cb(char* buffer, int size, int rwflag, void* userdata);
