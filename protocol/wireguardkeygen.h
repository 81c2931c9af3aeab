#pragma once

#include <cstddef>
#include <cstdint>

// WireGuard keys: 32 bytes, held as 44-character Base64 texts (45-byte buffers
// with the terminator). Codecs and X25519 run in constant time with respect to
// the key.
class WireguardKeyGen {
public:
    static constexpr int kKeySize = 32;
    static constexpr int kBase64Size = 45;
    static constexpr int kHexSize = 65;

    // Random bytes from getentropy, else /dev/urandom; at most 256 bytes
    // (EOVERFLOW beyond, the buffer untouched).
    static bool genRandomBytes(void* buffer, size_t length);
    static bool genPrivateKey(char* privateKey);
    static bool genPublicKey(const char* privateKey, char* publicKey);
    static bool genKeyPair(char* privateKey, char* publicKey);
    static void curve25519GeneratePublic(unsigned char* publicKey, const unsigned char* privateKey);
    static void clampKey(unsigned char* key);

    static void keyToBase64(char* text, const unsigned char* key);
    // Only the canonical text of a key is accepted.
    static bool keyFromBase64(unsigned char* key, const char* text);
    // The 24-bit value of four Base64 characters; negative when one is outside the alphabet.
    static int decodeBase64(const char* text);
    static void keyToHex(char* text, const unsigned char* key);
    static bool keyFromHex(unsigned char* key, const char* text);
    static bool keyIsZero(const unsigned char* key);

    // The file holds "%s\n" of the text, mode 0600; it replaces the old file whole.
    static bool saveKeyToFile(const char* path, const char* key);
    // At most 44 characters; the last byte read (the line feed) becomes the terminator.
    static bool readKeyFromFile(const char* path, char* key);
};

// X25519 over GF(2^255 - 19), field elements as five 51-bit limbs.
class WireguardFieldElement {
public:
    // out may be the scalar's buffer.
    static void curve25519_generic(unsigned char* out, const unsigned char* scalar, const unsigned char* point);
    // Affine u of scalar * point; scalar already clamped.
    static void ladder_cmult(unsigned long long* out, unsigned char* scalar, unsigned long long* point);
    static void memzeroExplicit(void* buffer, unsigned long length);
};
