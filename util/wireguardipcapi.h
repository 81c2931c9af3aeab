#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/systempaths.h"
#include "util/nstring.h"

// The tunnel's byte counters as the userspace API reports them; the
// connector knows it as WireguardConnector::ByteCount.
class WireguardByteCount {
public:
    std::uint64_t bytesSent() const { return sent; }
    std::uint64_t bytesReceived() const { return received; }

    // Asks the tunnel of the wg-quick interface name for its counters.
    // True when the record holds a complete reply's counts; false with
    // errno set otherwise (a reply that names no peer is not a count).
    static bool getWireguardByteCount(const char* name, std::unique_ptr<WireguardByteCount>& count);

    std::uint64_t sent = ~std::uint64_t(0);
    std::uint64_t received = ~std::uint64_t(0);
};

// The userspace WireGuard process's files under "/var/run/wireguard": the
// name file of a wg-quick interface and the API socket of a tunnel. Every
// function reports through errno and keeps no state.
class WireguardIpcApi {
public:
    static constexpr const char* kRunFolder = SystemPaths::fixed(SystemPath::WireguardRunFolder);
    // Longest reply line taken; a longer one makes the reply malformed.
    static constexpr int kMaxReplyLine = 4096;
    // Limit of one request on the socket. A peer that dribbles its reply
    // may hold a request up to twice as long, never longer.
    static constexpr int kRequestTimeoutMs = 3000;

    // The system interface name of a wg-quick interface name, or the empty
    // text; errno 0 on success.
    static CString getInterfaceFromFile(const char* name);
    // True when the name file shows a system interface name.
    static bool interfaceShown(const char* name);
    // A read-write stream on the tunnel's API socket, or null with errno set.
    // The socket's reads and writes time out after timeoutMs.
    static FILE* getWireguardInterfaceFile(const char* name, int timeoutMs = kRequestTimeoutMs);
    // Appends the names of the tunnels that have an API socket; 0, or the
    // negated errno when the folder cannot be read.
    static int getWireguardInterfaces(std::vector<std::string>& names);

    // Reads the reply to "get=1" from stream into count. Returns 0 for a
    // complete reply that holds a peer's counts; the reply's errno when it
    // names one; EPROTO for a malformed reply; ETIMEDOUT when the reply is
    // not complete within timeoutMs; ENODATA for a reply without counts.
    static int readByteCountReply(FILE* stream, WireguardByteCount& count,
                                  int timeoutMs = kRequestTimeoutMs);
    // The request on a socket stream: sends "get=1" and reads the reply.
    static int requestByteCount(FILE* stream, WireguardByteCount& count,
                                int timeoutMs = kRequestTimeoutMs);
};
