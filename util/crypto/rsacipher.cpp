/*
 * Reads an RSA key from PEM text and runs OpenSSL EVP operations with it. The constructor parses a
 * public or private key, giving a non-empty pass phrase to pem_passwd_cb, and keeps the key only
 * when it is RSA; without a key every operation fails. encrypt and decryptData choose an EVP
 * init/operation pair from the key type and hand it to runKeyOperation, which asks for the output
 * size, allocates a buffer and runs the call. decrypt turns the bytes of decryptData into a
 * string.
 */
#include "util/crypto/rsacipher.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace {

// Used twice: as the least buffer size given to an operation, and as the most bytes decryptData
// returns.
const size_t kDecryptCapacity = 8192;

// Runs one EVP public-key operation of the kind init/op select.
bool runKeyOperation(EVP_PKEY* key, int padding, int (*init)(EVP_PKEY_CTX*),
                     int (*op)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t),
                     const char* data, unsigned long length, CharBuffer& out)
{
    out.Clear();
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    if (!ctx)
        return false;
    // Both calls must succeed; a padding number OpenSSL does not accept fails here before any data
    // is touched.
    bool ok = init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, padding) > 0;
    // The operation is matched by function pointer, so implicit rejection is turned off only for
    // private-key decryption.
    if (ok && op == EVP_PKEY_decrypt) {
        // A wrong key must fail, not yield a synthetic plain text (newer
        // OpenSSL releases reject PKCS#1 v1.5 implicitly); older releases
        // ignore the setting.
        unsigned int implicit = 0;
        OSSL_PARAM params[] = {OSSL_PARAM_construct_uint("rsa_pkcs1_implicit_rejection", &implicit),
                               OSSL_PARAM_construct_end()};
        // The result is ignored: where the parameter is unknown, the operation goes on with the
        // default behaviour.
        EVP_PKEY_CTX_set_params(ctx, params);
    }
    size_t size = 0;
    // A null output buffer asks only for the output size.
    if (ok)
        ok = op(ctx, nullptr, &size, reinterpret_cast<const unsigned char*>(data), length) > 0;
    if (ok) {
        // The buffer holds at least 8192 bytes plus one spare, whatever size was reported.
        if (size < kDecryptCapacity)
            size = kDecryptCapacity;
        CharBuffer buffer(int(size + 1));
        // In and out: the buffer's capacity goes in, and the length actually written comes back.
        size_t produced = size;
        ok = op(ctx, reinterpret_cast<unsigned char*>(buffer.m_data), &produced,
                reinterpret_cast<const unsigned char*>(data), length) > 0;
        if (ok)
            out.Set(buffer.m_data, int(produced));
    }
    EVP_PKEY_CTX_free(ctx);
    // Clears the OpenSSL error queue on success and on failure, so errors from this call do not
    // show up in later OpenSSL calls on this thread.
    ERR_clear_error();
    return ok;
}

} // namespace

// Copies the pass phrase into OpenSSL's buffer, cut to size - 1 bytes, and returns the copied
// length; for example size 4 and "secret" give "sec" and 3. A null pass phrase counts as empty,
// and a null or empty buffer gives 0.
int pem_passwd_cb(char* buffer, int size, int rwflag, void* userdata)
{
    (void)rwflag;
    if (!buffer || size <= 0)
        return 0;
    const char* pass = static_cast<const char*>(userdata);
    if (!pass)
        pass = "";
    strncpy(buffer, pass, size_t(size));
    buffer[size - 1] = 0;
    return int(strlen(buffer));
}

RSACipher::RSACipher(const char* pem, int length, KeyType type, const char* passphrase)
    : m_key(nullptr), m_type(type), m_data(nullptr), m_size(0)
{
    if (!pem || length <= 0) {
        errno = EINVAL;
        perror("Unable to create the bio key");
        return;
    }
    BIO* bio = BIO_new_mem_buf(pem, length);
    if (!bio) {
        perror("Unable to create the bio key");
        return;
    }
    // An empty pass phrase counts as none: no callback and no user data are passed.
    bool withPass = passphrase && *passphrase;
    pem_password_cb* callback = withPass ? pem_passwd_cb : nullptr;
    void* user = withPass ? const_cast<char*>(passphrase) : nullptr;
    EVP_PKEY* key = nullptr;
    if (type == PUBLIC_KEY)
        key = PEM_read_bio_PUBKEY(bio, nullptr, callback, user);
    else
        key = PEM_read_bio_PrivateKey(bio, nullptr, callback, user);
    BIO_free(bio);
    // Only RSA keys serve here.
    if (key && EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        EVP_PKEY_free(key);
        key = nullptr;
    }
    if (!key) {
        ERR_clear_error();
        errno = EINVAL;
        perror("Unable to create the RSA cipher");
        return;
    }
    m_key = key;
}

RSACipher::~RSACipher()
{
    if (m_key)
        EVP_PKEY_free(m_key);
    free(m_data);
}

CharBuffer RSACipher::encrypt(const char* data, unsigned long length, RSAPadding padding)
{
    CharBuffer out;
    if (!m_key)
        return out;
    // A public key encrypts; a private key uses the sign operation, which with the padding given
    // acts as private-key encryption.
    bool ok = m_type == PUBLIC_KEY
                  ? runKeyOperation(m_key, padding, EVP_PKEY_encrypt_init, EVP_PKEY_encrypt, data, length, out)
                  : runKeyOperation(m_key, padding, EVP_PKEY_sign_init, EVP_PKEY_sign, data, length, out);
    if (!ok) {
        errno = EINVAL;
        perror("ERROR: RSA_encrypt:");
        out.Clear();
    }
    return out;
}

bool RSACipher::decryptData(const char* data, unsigned long length, RSAPadding padding, CharBuffer& out)
{
    out.Clear();
    if (!m_key)
        return false;
    // The reverse pairing: a public key recovers what a private key signed, and a private key
    // decrypts.
    bool ok = m_type == PUBLIC_KEY ? runKeyOperation(m_key, padding, EVP_PKEY_verify_recover_init,
                                                     EVP_PKEY_verify_recover, data, length, out)
                                   : runKeyOperation(m_key, padding, EVP_PKEY_decrypt_init, EVP_PKEY_decrypt, data,
                                                     length, out);
    if (!ok) {
        errno = EINVAL;
        perror("ERROR: RSA_decrypt");
        out.Clear();
        return false;
    }
    // Results longer than 8192 bytes are cut to 8192.
    if (out.m_size > int(kDecryptCapacity))
        out.Set(out.m_data, int(kDecryptCapacity));
    return true;
}

CString RSACipher::decrypt(const char* data, unsigned long length, RSAPadding padding)
{
    CharBuffer plain;
    if (!decryptData(data, length, padding, plain))
        return CString();
    // Starts from an empty string, not null, so a successful empty plain text stays distinct from
    // a failure.
    CString text("");
    if (plain.m_size > 0)
        text.Set(plain.m_data, plain.m_size);
    return text;
}
