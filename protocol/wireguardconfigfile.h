#pragma once

#include <cstdio>

#include "util/nstring.h"

// The wg-quick configuration file of one tunnel: an [Interface] part and one
// [Peer] part bound to a file path.
class WireguardConfigFile {
public:
    class Interface {
    public:
        Interface();
        ~Interface();
        Interface(const Interface&) = delete;
        Interface& operator=(const Interface&) = delete;
        const char* localPrivateKey() const { return m_privateKey; }
        const char* address() const { return m_address.m_text; }
        const char* dns() const { return m_dns.m_text; }
        // Keeps at most 44 characters.
        void setLocalPrivKey(const char* key);
        void setAddress(const char* address);
        void setDNS(const char* dns);

    private:
        char m_privateKey[45];
        CString m_address;
        CString m_dns;
    };

    class Peer {
    public:
        Peer();
        const char* serverPublicKey() const { return m_publicKey; }
        const char* allowedIPs() const { return m_allowedIPs.m_text; }
        const char* serverEndpoint() const { return m_endpoint.m_text; }
        const char* port() const { return m_port.m_text; }
        // Keeps at most 44 characters.
        void setServerPublicKey(const char* key);
        void setAllowedIPs(const char* allowedIPs);
        void setServerEndpoint(const char* host);
        void setPort(const char* port);

    private:
        char m_publicKey[45];
        CString m_allowedIPs;
        CString m_endpoint;
        CString m_port;
    };

    explicit WireguardConfigFile(const char* path);
    ~WireguardConfigFile();
    WireguardConfigFile(const WireguardConfigFile&) = delete;
    WireguardConfigFile& operator=(const WireguardConfigFile&) = delete;

    Interface& adapter() { return m_interface; }
    Peer& peer() { return m_peer; }
    const char* path() const { return m_path.m_text; }

    // Writes the file whole (mode 0600, its folder 0700 when made here).
    bool dumpConfigFile();
    bool loadConfigFile();
    // The lines of an open stream, as loadConfigFile reads the file.
    void loadConfigStream(FILE* stream);
    // Applies one "key = value" line.
    bool SetOptionString(const char* line);

private:
    Interface m_interface;
    Peer m_peer;
    CString m_path;
};
