#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

#include "core/commandparameters.h"
#include "protocol/vpnconnector.h"
#include "util/nstring.h"

// Brings WireGuard tunnels up and down through wg-quick.
//
// The key files (wireguardkeygen.cpp) and the byte-count request
// (util/wireguardipcapi.cpp) are defined beside their own pieces; the
// connector proper is added separately.
class WireguardConnector : public VPNConnector {
public:
    // The tunnel's byte counters as the userspace API reports them.
    class ByteCount {
    public:
        std::uint64_t bytesSent() const { return sent; }
        std::uint64_t bytesReceived() const { return received; }

        // Asks the tunnel of the wg-quick interface name for its counters.
        // True when the record holds a complete reply's counts; false with
        // errno set otherwise (a reply that names no peer is not a count).
        static bool getWireguardByteCount(const char* name, std::unique_ptr<ByteCount>& count);

        std::uint64_t sent = ~std::uint64_t(0);
        std::uint64_t received = ~std::uint64_t(0);
    };

    bool connect(const CommandParameters* params) override;
    bool disconnect() override;

    // Key files of the WireGuard folder: "<folder>/private" and "<folder>/public".
    // The folder holds the private key: whoever makes it makes it 0700
    // (FileSystem::MakePath(folder, 0700)); the files are 0600.
    static CString getPrivKeyFilePath();
    static CString getPubKeyFilePath();
    // Makes and stores a new pair unless both files hold a usable key.
    static bool createKeyPairIfNeeded();
    // Reads the two key texts into 45-byte buffers.
    static bool readKeyPair(char* privateKey, char* publicKey);
    // Empties the WireGuard folder (keys and configuration files).
    static bool wipeConfigFolder();
};
