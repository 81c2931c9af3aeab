/*
 * Generates WireGuard key pairs and converts keys between bytes, text and files. Field elements of
 * GF(2^255 - 19) are five 51-bit limbs whose products go through 128-bit integers. The helpers
 * add, subtract, multiply and invert them, and convert them to and from 32 little-endian bytes.
 * ladder_cmult runs a Montgomery ladder with branch-free swaps, and curve25519_generic feeds it a
 * clamped copy of the scalar. Key generation clamps random bytes into a private key and multiplies
 * it by the base point to get the public one. The Base64 codecs and hex decoding build masks from
 * arithmetic shifts instead of branches, and most buffers holding secret values are wiped with
 * explicit_bzero.
 */
#include "protocol/wireguardkeygen.h"

#include "log/log.h"
#include "util/filesystem.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

// Limbs are 64-bit words holding values of about 51 bits; Wide holds the 128-bit limb products in
// feMul and feMulSmall.
typedef unsigned long long Limb;
typedef unsigned __int128 Wide;
const Limb kMask51 = (Limb(1) << 51) - 1;

// Field elements of GF(2^255 - 19): value = sum of f[i] * 2^(51 i).
struct Fe {
    Limb v[5];
};

// Moves each limb's bits above 51 into the next limb, and the top limb's carry wraps into limb 0
// times 19, because 2^255 equals 19 modulo p. The second pass absorbs the carry the first pass
// added to limb 0, leaving every limb near 51 bits.
void feCarry(Limb* h)
{
    for (int pass = 0; pass < 2; ++pass) {
        Limb c;
        c = h[0] >> 51; h[0] &= kMask51; h[1] += c;
        c = h[1] >> 51; h[1] &= kMask51; h[2] += c;
        c = h[2] >> 51; h[2] &= kMask51; h[3] += c;
        c = h[3] >> 51; h[3] &= kMask51; h[4] += c;
        c = h[4] >> 51; h[4] &= kMask51; h[0] += c * 19;
    }
}

// Sums of carried limbs stay far below 2^64, so adding limb by limb before a single carry cannot
// overflow.
void feAdd(Limb* h, const Limb* f, const Limb* g)
{
    for (int i = 0; i < 5; ++i)
        h[i] = f[i] + g[i];
    feCarry(h);
}

// f - g computed as f + 4p - g, so no limb goes below zero for carried inputs.
void feSub(Limb* h, const Limb* f, const Limb* g)
{
    h[0] = f[0] + 0x1FFFFFFFFFFFB4ULL - g[0];
    for (int i = 1; i < 5; ++i)
        h[i] = f[i] + 0x1FFFFFFFFFFFFCULL - g[i];
    feCarry(h);
}

// Schoolbook product: a term f[i]*g[j] with i+j >= 5 has weight 2^255 times 2^(51(i+j-5)), so it
// folds into limb i+j-5 times 19. For example, f[1]*g[4] enters r0 as f[1]*(19*g[4]). The carries
// then chain r0 through r4, and the top carry wraps into h[0] times 19.
void feMul(Limb* h, const Limb* f, const Limb* g)
{
    const Limb g1 = g[1] * 19, g2 = g[2] * 19, g3 = g[3] * 19, g4 = g[4] * 19;
    Wide r0 = Wide(f[0]) * g[0] + Wide(f[1]) * g4 + Wide(f[2]) * g3 + Wide(f[3]) * g2 + Wide(f[4]) * g1;
    Wide r1 = Wide(f[0]) * g[1] + Wide(f[1]) * g[0] + Wide(f[2]) * g4 + Wide(f[3]) * g3 + Wide(f[4]) * g2;
    Wide r2 = Wide(f[0]) * g[2] + Wide(f[1]) * g[1] + Wide(f[2]) * g[0] + Wide(f[3]) * g4 + Wide(f[4]) * g3;
    Wide r3 = Wide(f[0]) * g[3] + Wide(f[1]) * g[2] + Wide(f[2]) * g[1] + Wide(f[3]) * g[0] + Wide(f[4]) * g4;
    Wide r4 = Wide(f[0]) * g[4] + Wide(f[1]) * g[3] + Wide(f[2]) * g[2] + Wide(f[3]) * g[1] + Wide(f[4]) * g[0];
    r1 += Limb(r0 >> 51);
    h[0] = Limb(r0) & kMask51;
    r2 += Limb(r1 >> 51);
    h[1] = Limb(r1) & kMask51;
    r3 += Limb(r2 >> 51);
    h[2] = Limb(r2) & kMask51;
    r4 += Limb(r3 >> 51);
    h[3] = Limb(r3) & kMask51;
    Limb c = Limb(r4 >> 51);
    h[4] = Limb(r4) & kMask51;
    h[0] += c * 19;
    feCarry(h);
}

void feSq(Limb* h, const Limb* f) { feMul(h, f, f); }

// Multiplies by a small constant n; each limb product plus the running carry fits in Wide, and the
// carry out of limb 4 wraps into limb 0 times 19.
void feMulSmall(Limb* h, const Limb* f, Limb n)
{
    Wide carry = 0;
    for (int i = 0; i < 5; ++i) {
        Wide r = Wide(f[i]) * n + carry;
        h[i] = Limb(r) & kMask51;
        carry = r >> 51;
    }
    h[0] += Limb(carry) * 19;
    feCarry(h);
}

// Swaps f and g when bit is 1, without a branch on it.
void feCswap(Limb* f, Limb* g, Limb bit)
{
    // Bit 1 gives an all-ones mask and bit 0 a zero mask, so the same XORs run either way and only
    // their effect differs.
    const Limb mask = Limb(0) - bit;
    for (int i = 0; i < 5; ++i) {
        Limb x = (f[i] ^ g[i]) & mask;
        f[i] ^= x;
        g[i] ^= x;
    }
}

// times must be at least 1; h may be f itself, because feMul reads both inputs in full before
// writing h.
void feSqTimes(Limb* h, const Limb* f, int times)
{
    feSq(h, f);
    for (int i = 1; i < times; ++i)
        feSq(h, h);
}

// z^(p - 2).
void feInvert(Limb* out, const Limb* z)
{
    // Inverse by Fermat's little theorem: a fixed chain of 254 squarings and 11 multiplications
    // raises z to p - 2 with the same steps for every z; z = 0 yields 0.
    Limb z2[5], z9[5], z11[5], z2_5_0[5], z2_10_0[5], z2_20_0[5], z2_50_0[5], z2_100_0[5], t[5];
    feSq(z2, z);
    feSqTimes(t, z2, 2);
    feMul(z9, t, z);
    feMul(z11, z9, z2);
    feSq(t, z11);
    feMul(z2_5_0, t, z9);
    feSqTimes(t, z2_5_0, 5);
    feMul(z2_10_0, t, z2_5_0);
    feSqTimes(t, z2_10_0, 10);
    feMul(z2_20_0, t, z2_10_0);
    feSqTimes(t, z2_20_0, 20);
    feMul(t, t, z2_20_0);
    feSqTimes(t, t, 10);
    feMul(z2_50_0, t, z2_10_0);
    feSqTimes(t, z2_50_0, 50);
    feMul(z2_100_0, t, z2_50_0);
    feSqTimes(t, z2_100_0, 100);
    feMul(t, t, z2_100_0);
    feSqTimes(t, t, 50);
    feMul(t, t, z2_50_0);
    feSqTimes(t, t, 5);
    feMul(out, t, z11);
    // The intermediate powers come from the ladder's scalar-dependent z, so each one is wiped.
    Limb* wipe[] = {z2, z9, z11, z2_5_0, z2_10_0, z2_20_0, z2_50_0, z2_100_0, t};
    for (Limb* w : wipe)
        WireguardFieldElement::memzeroExplicit(w, 5 * sizeof(Limb));
}

// Reads eight bytes as a little-endian 64-bit value.
Limb load64(const unsigned char* s)
{
    Limb r = 0;
    for (int i = 7; i >= 0; --i)
        r = (r << 8) | s[i];
    return r;
}

// The most significant bit is ignored, as RFC 7748 asks for u-coordinates.
void feFromBytes(Limb* h, const unsigned char* s)
{
    // Limb k starts at bit 51k: limb 1 at bit 51, which is byte 6 shifted by 3; limb 4 at bit 204,
    // which is byte 24 shifted by 12. Its mask stops at bit 254, which drops bit 255.
    h[0] = load64(s) & kMask51;
    h[1] = (load64(s + 6) >> 3) & kMask51;
    h[2] = (load64(s + 12) >> 6) & kMask51;
    h[3] = (load64(s + 19) >> 1) & kMask51;
    h[4] = (load64(s + 24) >> 12) & kMask51;
}

// The canonical (fully reduced) value as 32 little-endian bytes.
void feToBytes(unsigned char* s, const Limb* f)
{
    Limb h[5];
    memcpy(h, f, sizeof(h));
    feCarry(h);
    // q is 1 exactly when h >= p.
    Limb q = (h[0] + 19) >> 51;
    q = (h[1] + q) >> 51;
    q = (h[2] + q) >> 51;
    q = (h[3] + q) >> 51;
    q = (h[4] + q) >> 51;
    // Adding 19q and then dropping bit 255 below subtracts p once when h >= p. For example, h = p
    // gives h + 19 = 2^255, so q is 1 and the result is 0.
    h[0] += 19 * q;
    Limb c;
    c = h[0] >> 51; h[0] &= kMask51; h[1] += c;
    c = h[1] >> 51; h[1] &= kMask51; h[2] += c;
    c = h[2] >> 51; h[2] &= kMask51; h[3] += c;
    c = h[3] >> 51; h[3] &= kMask51; h[4] += c;
    h[4] &= kMask51;
    Limb w[4];
    // Packs the 255 bits into four little-endian words: limb 1 supplies the top 13 bits of w[0],
    // its other 38 bits start w[1], and the shifts grow by 13 from word to word.
    w[0] = h[0] | (h[1] << 51);
    w[1] = (h[1] >> 13) | (h[2] << 38);
    w[2] = (h[2] >> 26) | (h[3] << 25);
    w[3] = (h[3] >> 39) | (h[4] << 12);
    for (int i = 0; i < 4; ++i)
        for (int b = 0; b < 8; ++b)
            s[i * 8 + b] = static_cast<unsigned char>(w[i] >> (8 * b));
    WireguardFieldElement::memzeroExplicit(h, sizeof(h));
    WireguardFieldElement::memzeroExplicit(w, sizeof(w));
}

const char kHexDigits[] = "0123456789abcdef";

// A 6-bit value as its Base64 character, by arithmetic alone.
char encodeBase64Char(unsigned int value)
{
    // Each ((k - v) >> 8) term is all ones once v exceeds k, because the difference turns negative
    // and the shift keeps the sign. That term adds the offset moving v into the next alphabet
    // range, with no branch or table lookup on v.
    int v = int(value);
    return static_cast<char>(v + 'A' + (((25 - v) >> 8) & 6) - (((51 - v) >> 8) & 75) -
                             (((61 - v) >> 8) & 15) + (((62 - v) >> 8) & 3));
}

// The 6-bit value of a Base64 character, -1 outside the alphabet, by arithmetic alone.
int decodeBase64Char(unsigned char ch)
{
    // Each line's mask ((lo - 1 - c) & (c - (hi + 1))) >> 8 is all ones only when c lies in
    // lo..hi, where both differences are negative. The matching line adds c minus an offset to the
    // starting -1: 'A' (65) gives -1 + 1 = 0, and '0' (48) gives -1 + 53 = 52. Any other character
    // leaves -1.
    int c = ch;
    int r = -1;
    r += (((('A' - 1) - c) & (c - ('Z' + 1))) >> 8) & (c - 64);
    r += (((('a' - 1) - c) & (c - ('z' + 1))) >> 8) & (c - 70);
    r += (((('0' - 1) - c) & (c - ('9' + 1))) >> 8) & (c + 5);
    r += (((('+' - 1) - c) & (c - ('+' + 1))) >> 8) & 63;
    r += (((('/' - 1) - c) & (c - ('/' + 1))) >> 8) & 64;
    return r;
}

} // namespace

// explicit_bzero is a write the compiler may not remove as dead, unlike a memset just before a
// buffer goes out of scope.
void WireguardFieldElement::memzeroExplicit(void* buffer, unsigned long length)
{
    explicit_bzero(buffer, length);
}

void WireguardFieldElement::ladder_cmult(unsigned long long* out, unsigned char* scalar, unsigned long long* point)
{
    // (x2, z2) starts as the neutral element (1, 0) and (x3, z3) as the input point; throughout
    // the ladder the two points differ by the input point.
    Limb x1[5], x2[5] = {1, 0, 0, 0, 0}, z2[5] = {0}, x3[5], z3[5] = {1, 0, 0, 0, 0};
    Limb a[5], aa[5], b[5], bb[5], e[5], c[5], d[5], da[5], cb[5], t[5];
    memcpy(x1, point, sizeof(x1));
    memcpy(x3, point, sizeof(x3));
    Limb swap = 0;
    // Walks all 256 scalar bits from the top, doing the same work for every bit. swap holds the
    // previous bit, so swap ^ bit swaps only when the bit differs from the last one, and the
    // pair's order always follows the current bit.
    for (int pos = 255; pos >= 0; --pos) {
        Limb bit = (scalar[pos >> 3] >> (pos & 7)) & 1;
        swap ^= bit;
        feCswap(x2, x3, swap);
        feCswap(z2, z3, swap);
        swap = bit;

        // One combined doubling of (x2, z2) and differential addition into (x3, z3), using x-only
        // Montgomery-curve formulas.
        feAdd(a, x2, z2);
        feSq(aa, a);
        feSub(b, x2, z2);
        feSq(bb, b);
        feSub(e, aa, bb);
        feAdd(c, x3, z3);
        feSub(d, x3, z3);
        feMul(da, d, a);
        feMul(cb, c, b);
        feAdd(t, da, cb);
        feSq(x3, t);
        feSub(t, da, cb);
        feSq(t, t);
        feMul(z3, x1, t);
        feMul(x2, aa, bb);
        feMulSmall(t, e, 121665);
        feAdd(t, aa, t);
        feMul(z2, e, t);
    }
    // Undoes the swap left by bit 0, so (x2, z2) holds scalar times the point.
    feCswap(x2, x3, swap);
    feCswap(z2, z3, swap);
    // Turns the projective pair into the affine u = x2 / z2; a z2 of 0 inverts to 0 and yields 0.
    feInvert(t, z2);
    feMul(out, x2, t);

    // Every temporary depends on the scalar, so all are wiped, swap included, since it holds the
    // last key bit.
    Limb* wipe[] = {x1, x2, z2, x3, z3, a, aa, b, bb, e, c, d, da, cb, t};
    for (Limb* w : wipe)
        memzeroExplicit(w, 5 * sizeof(Limb));
    memzeroExplicit(&swap, sizeof(swap));
}

void WireguardFieldElement::curve25519_generic(unsigned char* out, const unsigned char* scalar,
                                               const unsigned char* point)
{
    // Working on a copy leaves the caller's scalar unclamped and unchanged.
    unsigned char e[32];
    memcpy(e, scalar, sizeof(e));
    WireguardKeyGen::clampKey(e);
    Limb u[5], result[5];
    feFromBytes(u, point);
    ladder_cmult(result, e, u);
    feToBytes(out, result);
    memzeroExplicit(e, sizeof(e));
    memzeroExplicit(u, sizeof(u));
    memzeroExplicit(result, sizeof(result));
}

bool WireguardKeyGen::genRandomBytes(void* buffer, size_t length)
{
    // 256 bytes is getentropy's own limit; checking it first makes errno report it before either
    // source is tried.
    if (length > 256) {
        errno = EOVERFLOW;
        return false;
    }
    if (getentropy(buffer, length) == 0)
        return true;
    // Fallback when getentropy fails: reads /dev/urandom until length bytes have arrived.
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // errno is cleared so that an end of file, which sets no errno, is reported as EIO rather than
    // as a stale value.
    errno = 0;
    unsigned char* p = static_cast<unsigned char*>(buffer);
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::read(fd, p + done, length - done);
        // A read interrupted by a signal is retried, and short reads continue from where they
        // stopped.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            int err = errno ? errno : EIO;
            ::close(fd);
            errno = err;
            return false;
        }
        done += size_t(n);
    }
    ::close(fd);
    errno = 0;
    return true;
}

void WireguardKeyGen::clampKey(unsigned char* key)
{
    // Clears the low three bits of byte 0, and in byte 31 clears the top bit and sets the next
    // one: bytes 0xFF and 0xFF become 0xF8 and 0x7F.
    key[0] &= 248;
    key[31] = static_cast<unsigned char>((key[31] & 63) | 64);
}

void WireguardKeyGen::curve25519GeneratePublic(unsigned char* publicKey, const unsigned char* privateKey)
{
    static const unsigned char basepoint[32] = {9};
    WireguardFieldElement::curve25519_generic(publicKey, privateKey, basepoint);
}

bool WireguardKeyGen::genPrivateKey(char* privateKey)
{
    unsigned char key[kKeySize];
    if (!genRandomBytes(key, sizeof(key))) {
        error(__FILE__, __FUNCTION__, __LINE__, "WireguardKeyGen: unable to call getrandom");
        return false;
    }
    // The stored private text is already clamped; curve25519_generic clamps again, which changes
    // nothing for a clamped key.
    clampKey(key);
    keyToBase64(privateKey, key);
    WireguardFieldElement::memzeroExplicit(key, sizeof(key));
    return true;
}

bool WireguardKeyGen::genPublicKey(const char* privateKey, char* publicKey)
{
    unsigned char key[kKeySize];
    if (!keyFromBase64(key, privateKey)) {
        // The text may be a private key: it never goes to the log.
        error(__FILE__, __FUNCTION__, __LINE__, "WireguardKeyGen: Key is not the correct length or format");
        // keyFromBase64 writes bytes before reporting failure, so the buffer is wiped on this path
        // too.
        WireguardFieldElement::memzeroExplicit(key, sizeof(key));
        return false;
    }
    unsigned char pub[kKeySize];
    curve25519GeneratePublic(pub, key);
    keyToBase64(publicKey, pub);
    WireguardFieldElement::memzeroExplicit(key, sizeof(key));
    return true;
}

bool WireguardKeyGen::genKeyPair(char* privateKey, char* publicKey)
{
    // The public key is derived from the private text just encoded, so a pair comes back only when
    // that text decodes.
    return genPrivateKey(privateKey) && genPublicKey(privateKey, publicKey);
}

void WireguardKeyGen::keyToBase64(char* text, const unsigned char* key)
{
    // Ten groups turn bytes 0..29 into characters 0..39; the two bytes left make three characters
    // and one '=' pad.
    for (int i = 0; i < 10; ++i) {
        const unsigned char* s = key + i * 3;
        char* d = text + i * 4;
        d[0] = encodeBase64Char((s[0] >> 2) & 63);
        d[1] = encodeBase64Char(((s[0] << 4) | (s[1] >> 4)) & 63);
        d[2] = encodeBase64Char(((s[1] << 2) | (s[2] >> 6)) & 63);
        d[3] = encodeBase64Char(s[2] & 63);
    }
    text[40] = encodeBase64Char((key[30] >> 2) & 63);
    text[41] = encodeBase64Char(((key[30] << 4) | (key[31] >> 4)) & 63);
    // Only the low four bits of key[31] fit in this character, so its lowest two bits are always
    // zero, which keyFromBase64 checks.
    text[42] = encodeBase64Char((key[31] << 2) & 63);
    text[43] = '=';
    text[44] = 0;
}

int WireguardKeyGen::decodeBase64(const char* text)
{
    unsigned int value = 0;
    unsigned int invalid = 0;
    for (int i = 0; i < 4; ++i) {
        int v = decodeBase64Char(static_cast<unsigned char>(text[i]));
        // v is -1 (all bits set) or 0..63.
        invalid |= static_cast<unsigned int>(v);
        // Character i lands at bits 18 - 6i, so four characters fill 24 bits: character 0 at bits
        // 18..23, character 3 at bits 0..5.
        value |= static_cast<unsigned int>(v & 63) << (18 - 6 * i);
    }
    // Any invalid character sets bit 31, which no valid value reaches.
    return static_cast<int>(value | (invalid & 0x80000000u));
}

bool WireguardKeyGen::keyFromBase64(unsigned char* key, const char* text)
{
    // These checks depend only on the text's length and padding; the characters themselves are
    // checked below without branching.
    if (!text || strlen(text) != 44 || text[43] != '=')
        return false;
    unsigned int bad = 0;
    // bad gathers bit 31 of each group's result, the mark of an invalid character, without
    // stopping early.
    for (int i = 0; i < 10; ++i) {
        int v = decodeBase64(text + i * 4);
        bad |= static_cast<unsigned int>(v) >> 31;
        key[i * 3] = static_cast<unsigned char>(v >> 16);
        key[i * 3 + 1] = static_cast<unsigned char>(v >> 8);
        key[i * 3 + 2] = static_cast<unsigned char>(v);
    }
    // The last group is text[40..42] with 'A' (value 0) in place of '=', so decodeBase64 accepts
    // it.
    const char last[4] = {text[40], text[41], text[42], 'A'};
    int v = decodeBase64(last);
    bad |= static_cast<unsigned int>(v) >> 31;
    // Bits that carry no key data must be zero: only the canonical text passes.
    bad |= static_cast<unsigned int>(v) & 0xff;
    key[30] = static_cast<unsigned char>(v >> 16);
    key[31] = static_cast<unsigned char>(v >> 8);
    // key has been written even when false comes back; callers must not use it then.
    return bad == 0;
}

void WireguardKeyGen::keyToHex(char* text, const unsigned char* key)
{
    // Writes 64 digits and a terminator, so text needs kHexSize bytes.
    for (int i = 0; i < kKeySize; ++i) {
        text[i * 2] = kHexDigits[key[i] >> 4];
        text[i * 2 + 1] = kHexDigits[key[i] & 15];
    }
    text[64] = 0;
}

bool WireguardKeyGen::keyFromHex(unsigned char* key, const char* text)
{
    if (!text || strlen(text) != 64)
        return false;
    unsigned int bad = 0;
    for (int i = 0; i < 64; ++i) {
        int c = static_cast<unsigned char>(text[i]);
        // OR-ing 0x20 maps 'A'..'F' to 'a'..'f' so one range test covers both cases; isDigit and
        // isAlpha are all ones inside their range and zero outside, as in decodeBase64Char.
        int lower = c | 0x20;
        int isDigit = ((('0' - 1) - c) & (c - ('9' + 1))) >> 8;
        int isAlpha = ((('a' - 1) - lower) & (lower - ('f' + 1))) >> 8;
        int nibble = (isDigit & (c - '0')) | (isAlpha & (lower - 'a' + 10));
        // A character in neither range sets bad, and the nibble it contributes is 0.
        bad |= static_cast<unsigned int>(~(isDigit | isAlpha)) & 1;
        if (i % 2 == 0)
            key[i / 2] = static_cast<unsigned char>(nibble << 4);
        else
            key[i / 2] = static_cast<unsigned char>(key[i / 2] | nibble);
    }
    return bad == 0;
}

bool WireguardKeyGen::keyIsZero(const unsigned char* key)
{
    // ORs every byte with no early exit, so the time does not depend on where a nonzero byte sits.
    unsigned int acc = 0;
    for (int i = 0; i < kKeySize; ++i)
        acc |= key[i];
    return acc == 0;
}

bool WireguardKeyGen::saveKeyToFile(const char* path, const char* key)
{
    // The copy holding the key text is wiped after the write, whether or not the write succeeded.
    std::string text = std::string(key) + "\n";
    bool saved = FileSystem::ReplaceFileContents(path, text, 0600);
    WireguardFieldElement::memzeroExplicit(&text[0], text.size());
    if (!saved)
        error(__FILE__, __FUNCTION__, __LINE__, "WireguardKeyGen: Could not create the output file %s", path);
    return saved;
}

bool WireguardKeyGen::readKeyFromFile(const char* path, char* key)
{
    // The 'e' mode flag is glibc's close-on-exec.
    FILE* file = fopen(path, "rbe");
    if (!file) {
        error(__FILE__, __FUNCTION__, __LINE__, "WireguardKeyGen: Could not open the input file %s", path);
        return false;
    }
    // Zero-filling first keeps the buffer terminated after a short read. With 44 characters and a
    // line feed, n is 45, and the line feed at key[44] becomes the terminator.
    memset(key, 0, kBase64Size);
    size_t n = fread(key, 1, kBase64Size, file);
    if (n > 0)
        key[n - 1] = 0;
    // A read error fails the call; an empty file still succeeds with an empty text.
    bool ok = !ferror(file);
    fclose(file);
    return ok;
}
