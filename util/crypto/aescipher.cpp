#include "util/crypto/aescipher.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <vector>

namespace {

std::atomic<AESCipher::RandomSource> g_randomSource{nullptr};

int drawRandom(unsigned char* buffer, int count)
{
    AESCipher::RandomSource source = g_randomSource.load();
    if (source)
        return source(buffer, count);
    return RAND_bytes(buffer, count);
}

const char* cbcCipherName(int keyLength)
{
    switch (keyLength) {
    case 16:
        return "AES-128-CBC";
    case 24:
        return "AES-192-CBC";
    case 32:
        return "AES-256-CBC";
    default:
        return nullptr;
    }
}

// Every keying of a cipher gets its own number, so that a context keyed for
// one never serves another (nor a later cipher at the same address).
std::atomic<unsigned long long> g_keyings{0};

// One context per thread and direction, keyed once per cipher. An encrypting
// context is never initialised again for the same cipher: it carries on the
// chain of its previous text, whose last block it remembers, and a new
// vector is folded into the first block instead (CBC's first block is
// E(P1 xor IV); after a text ending in C, the context computes E(X xor C)).
//
// A thread that ends gives its contexts back for the next thread instead of
// freeing them: detached threads may end while the process exits, after
// OpenSSL has been cleaned up, when freeing a context is no longer safe.
class ContextPool {
public:
    static ContextPool& instance()
    {
        static ContextPool* pool = new ContextPool; // never destroyed, see above
        return *pool;
    }
    EVP_CIPHER_CTX* take()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_free.empty()) {
                EVP_CIPHER_CTX* ctx = m_free.back();
                m_free.pop_back();
                return ctx;
            }
        }
        return EVP_CIPHER_CTX_new();
    }
    void give(EVP_CIPHER_CTX* ctx)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_free.push_back(ctx);
    }

private:
    std::mutex m_mutex;
    std::vector<EVP_CIPHER_CTX*> m_free;
};

struct ThreadContext {
    EVP_CIPHER_CTX* ctx = nullptr;
    unsigned long long keying = 0;
    unsigned char chain[16] = {};
    ~ThreadContext()
    {
        if (ctx)
            ContextPool::instance().give(ctx);
    }
};

bool update(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, int length)
{
    int produced = 0;
    return EVP_CipherUpdate(ctx, out, &produced, in, length) == 1 && produced == length;
}

// Raw CBC over whole blocks; the padding is ours, so OpenSSL's is off.
bool cbc(bool encrypt, const EVP_CIPHER* cipher, unsigned long long keying, const unsigned char* key,
         const unsigned char* iv, const unsigned char* in, int length, unsigned char* out)
{
    if (!cipher || length % 16 != 0)
        return false;
    if (length == 0)
        return true;
    thread_local ThreadContext contexts[2];
    ThreadContext& context = contexts[encrypt ? 1 : 0];
    if (!context.ctx) {
        context.ctx = ContextPool::instance().take();
        if (!context.ctx)
            return false;
    }
    bool ok;
    if (encrypt && context.keying == keying) {
        unsigned char first[16];
        for (int i = 0; i < 16; ++i)
            first[i] = static_cast<unsigned char>(in[i] ^ iv[i] ^ context.chain[i]);
        ok = update(context.ctx, out, first, 16) && update(context.ctx, out + 16, in + 16, length - 16);
        OPENSSL_cleanse(first, sizeof(first));
    } else {
        context.keying = 0;
        ok = EVP_CipherInit_ex2(context.ctx, cipher, key, iv, encrypt ? 1 : 0, nullptr) == 1 &&
             EVP_CIPHER_CTX_set_padding(context.ctx, 0) == 1 && update(context.ctx, out, in, length);
        // A decrypting context is initialised for every text.
        if (ok && encrypt)
            context.keying = keying;
    }
    if (!ok) {
        context.keying = 0;
        return false;
    }
    if (encrypt)
        std::memcpy(context.chain, out + length - 16, 16);
    return true;
}

} // namespace

struct AESCipher::Private {
    int keyLength;
    AESPadding padding;
    unsigned char* key;
    int keySize;
    bool usable;
    // Fetched once: an implicit fetch per entry costs more than the AES.
    EVP_CIPHER* cipher;
    unsigned long long keying;
};

AESCipher::AESCipher(const char* key, AESLenght length, AESPadding padding) : d(new Private)
{
    d->keyLength = length;
    d->padding = padding;
    d->key = nullptr;
    d->keySize = 0;
    d->usable = false;
    d->cipher = nullptr;
    d->keying = 0;
    initialize(key);
}

AESCipher::~AESCipher()
{
    if (d->key) {
        OPENSSL_cleanse(d->key, size_t(d->keySize));
        free(d->key);
    }
    EVP_CIPHER_free(d->cipher);
    delete d;
}

void AESCipher::initialize(const char* key)
{
    if (d->key) {
        OPENSSL_cleanse(d->key, size_t(d->keySize));
        free(d->key);
        d->key = nullptr;
        d->keySize = 0;
    }
    d->usable = false;
    if (!key || d->keyLength <= 0)
        return;
    d->key = static_cast<unsigned char*>(calloc(size_t(d->keyLength), 1));
    if (!d->key)
        return;
    d->keySize = d->keyLength;
    memcpy(d->key, key, size_t(d->keyLength));
    const char* name = cbcCipherName(d->keyLength);
    if (!d->cipher && name)
        d->cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    if (!d->cipher) {
        errno = EINVAL;
        perror("Set encrypt key status");
        perror("Set decrypt key status");
        return;
    }
    d->keying = ++g_keyings;
    d->usable = true;
}

void AESCipher::setPadding(AESPadding padding) { d->padding = padding; }

AESCipher::AESPadding AESCipher::padding() const { return d->padding; }

int AESCipher::expectedKeyLen() const { return d->keyLength; }

bool AESCipher::usable() const { return d->usable; }

void AESCipher::setRandomSourceForTesting(RandomSource source) { g_randomSource.store(source); }

CharBuffer AESCipher::randomKey(int n)
{
    if (n <= 0)
        return CharBuffer();
    CharBuffer result(n);
    unsigned char* bytes = reinterpret_cast<unsigned char*>(result.m_data);
    if (drawRandom(bytes, n) != 1) {
        errno = EIO;
        perror("Random bytes not available");
        OPENSSL_cleanse(bytes, size_t(n));
        return CharBuffer();
    }
    for (int i = 0; i < n; ++i) {
        if (bytes[i] != 0)
            continue;
        unsigned char r = 0;
        if (drawRandom(&r, 1) != 1) {
            errno = EIO;
        perror("Random bytes not available");
            OPENSSL_cleanse(bytes, size_t(n));
            return CharBuffer();
        }
        bytes[i] = static_cast<unsigned char>(r % 255 + 1);
    }
    return result;
}

namespace {

// Forked children must not hand out the vectors their parent will.
std::atomic<unsigned> g_forkGeneration{0};
void countFork() { g_forkGeneration.fetch_add(1); }
const int g_forkHandler = pthread_atfork(nullptr, nullptr, countFork);

// Random bytes drawn in blocks, per thread: one draw of the generator costs
// more than encrypting an entry.
struct VectorPool {
    unsigned char bytes[512];
    int used = sizeof(bytes);
    unsigned generation = 0;
    ~VectorPool() { OPENSSL_cleanse(bytes, sizeof(bytes)); }

    bool take(unsigned char* out, int n)
    {
        if (used + n > int(sizeof(bytes)) || generation != g_forkGeneration.load()) {
            if (drawRandom(bytes, int(sizeof(bytes))) != 1)
                return false;
            used = 0;
            generation = g_forkGeneration.load();
        }
        std::memcpy(out, bytes + used, size_t(n));
        OPENSSL_cleanse(bytes + used, size_t(n));
        used += n;
        return true;
    }
};

} // namespace

CharBuffer AESCipher::randomVector(int n)
{
    (void)g_forkHandler;
    // A test's random source is asked directly, every time.
    if (n <= 0 || n > 64 || g_randomSource.load())
        return randomKey(n);
    thread_local VectorPool pool;
    CharBuffer result(n);
    unsigned char* bytes = reinterpret_cast<unsigned char*>(result.m_data);
    if (!pool.take(bytes, n)) {
        errno = EIO;
        perror("Random bytes not available");
        return CharBuffer();
    }
    for (int i = 0; i < n; ++i) {
        unsigned char r = 0;
        if (bytes[i] != 0)
            continue;
        if (!pool.take(&r, 1)) {
            errno = EIO;
            perror("Random bytes not available");
            return CharBuffer();
        }
        bytes[i] = static_cast<unsigned char>(r % 255 + 1);
    }
    return result;
}

CharBuffer AESCipher::crypt(const char* text, const CharBuffer& iv) const
{
    return crypt(text, text ? int(strlen(text)) : 0, iv);
}

CharBuffer AESCipher::crypt(const char* data, int length, const CharBuffer& iv) const
{
    if (!d->usable || length < 0 || (length > 0 && !data))
        return CharBuffer();

    // A vector of the wrong length is cut or extended with zero bytes.
    CharBuffer vector(d->keyLength);
    if (iv.m_size != d->keyLength) {
        errno = EINVAL;
        perror("Bad initialization vector length");
    }
    if (iv.m_data && iv.m_size > 0)
        memcpy(vector.m_data, iv.m_data, size_t(std::min(iv.m_size, d->keyLength)));

    int outSize;
    if (d->padding == NO_PADDING || d->padding == ZERO_PADDING)
        outSize = (length + 15) / 16 * 16;
    else
        outSize = (length + 16) / 16 * 16;

    CharBuffer plain(outSize);
    if (length > 0)
        memcpy(plain.m_data, data, size_t(length));
    if (d->padding == PKCS7_PADDING) {
        int pad = outSize - length;
        memset(plain.m_data + length, pad, size_t(pad));
    } else if (d->padding == ONE_AND_ZEROS_PADDING) {
        plain.m_data[length] = 0x01;
    }

    CharBuffer out(outSize);
    if (!cbc(true, d->cipher, d->keying, d->key, reinterpret_cast<unsigned char*>(vector.m_data),
             reinterpret_cast<unsigned char*>(plain.m_data), outSize, reinterpret_cast<unsigned char*>(out.m_data)))
        return CharBuffer();
    return out;
}

bool AESCipher::decryptData(const char* data, int length, const CharBuffer& iv, CharBuffer& result) const
{
    result.Clear();
    if (!d->usable || !data || length <= 0 || length % 16 != 0)
        return false;

    CharBuffer vector(d->keyLength);
    if (iv.m_size != d->keyLength) {
        errno = EINVAL;
        perror("Bad initialization vector length");
    }
    if (iv.m_data && iv.m_size > 0)
        memcpy(vector.m_data, iv.m_data, size_t(std::min(iv.m_size, d->keyLength)));

    CharBuffer out(length);
    if (!cbc(false, d->cipher, d->keying, d->key, reinterpret_cast<unsigned char*>(vector.m_data),
             reinterpret_cast<const unsigned char*>(data), length, reinterpret_cast<unsigned char*>(out.m_data)))
        return false;

    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(out.m_data);
    int size = length;
    switch (d->padding) {
    case NO_PADDING:
        break;
    case ZERO_PADDING:
        while (size > 0 && bytes[size - 1] == 0)
            --size;
        break;
    case PKCS7_PADDING: {
        // A count that does not fit is not padding: the text is refused.
        int pad = bytes[size - 1];
        if (pad < 1 || pad > 16 || pad > size)
            return false;
        for (int i = size - pad; i < size; ++i)
            if (bytes[i] != pad)
                return false;
        size -= pad;
        break;
    }
    case ONE_AND_ZEROS_PADDING:
        while (size > 0 && bytes[size - 1] == 0)
            --size;
        if (size > 0) {
            if (bytes[size - 1] != 0x01) {
                errno = EINVAL;
                perror("Unexpected padding");
            }
            --size;
        }
        break;
    }
    result.Set(out.m_data, size);
    return true;
}

CString AESCipher::decrypt(const char* data, int length, const CharBuffer& iv) const
{
    CharBuffer plain;
    if (!decryptData(data, length, iv, plain))
        return CString();
    CString text;
    text.Set("", 0);
    if (plain.m_size > 0)
        text.Set(plain.m_data, plain.m_size);
    return text;
}
