#pragma once

#include "util/nstring.h"

#include <atomic>
#include <cstdint>
#include <memory>

class ConnectionFinalizer {
};

// A stream-socket endpoint: a TCP client for a host and port, or the client of
// a Unix-domain socket when the host text begins with '/'. It can also listen
// and accept. One thread uses an object at a time; `cancel` may come from
// another thread to wake a call blocked on the socket.
class Connection {
public:
    enum EIPVersion : int32_t {
        ipAny = 0,
        ipV4 = 1,
        ipV6 = 2,
    };

    enum EState : uint32_t {
        stConnected = 0,
        stDisconnected = 1,
        stListening = 2,
        stCancelled = 3,
        stIOError = 4,
    };

    // The key by which a connect attempt remembers the candidates it tried.
    struct SockAddr {
        int32_t family;
        int32_t socketType;
        int32_t protocol;
        bool operator==(const SockAddr& other) const
        {
            return family == other.family && socketType == other.socketType && protocol == other.protocol;
        }
    };

    static constexpr int kReceiveBufferSize = 1025;
    static constexpr int kDefaultTimeoutMs = 60000;
    // Longest Unix-domain path accepted is one less than this.
    static constexpr int kMaxUnixPath = 104;

    Connection(const char* host, int port, bool acceptFlag);
    // Wraps an accepted socket; the object owns the descriptor.
    Connection(int descriptor, bool acceptFlag);
    virtual ~Connection();

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    virtual bool connectFailover(unsigned tries, unsigned long delayMs);
    virtual bool connect();
    virtual bool disconnect();
    virtual void PrintError(const char* text);

    bool send(const char* data, int length);
    // Reads once; at most size-1 bytes, so the buffer always stays terminated.
    int tryRecv(char* buffer, int size);
    void readBuffer(char*& data, int& length);
    void cancel();

    bool bind();
    std::unique_ptr<Connection> accept();
    char* readLine(char* buffer, int size, int& length);
    bool recv(char* buffer, int size);
    int writeLine(const char* text);
    const char* getRemoteAddr();
    unsigned fetchTotalBytesRead();
    void setSuppressErrors(bool suppress) { m_suppressErrors = suppress; }
    void ReportError(const char* format, const char* argument, bool withErrorNumber, int errorNumber,
                     const char* errorText);

    static void init();

    // Accessors.
    const char* host() const { return m_host.m_text ? m_host.m_text : ""; }
    int port() const { return m_port; }
    bool acceptFlag() const { return m_acceptFlag; }
    EState state() const { return m_state; }
    int descriptor() const { return m_socket; }
    int timeout() const { return m_timeout; }
    // Milliseconds; 0 (or less) means no limit.
    void setTimeout(int timeoutMs) { m_timeout = timeoutMs; }
    EIPVersion ipVersion() const { return m_ipVersion; }
    void setIPVersion(EIPVersion version) { m_ipVersion = version; }
    bool suppressErrors() const { return m_suppressErrors; }
    void setGracefulClose(bool on) { m_gracefulClose = on; }
    void setCloseOnCancel(bool on) { m_closeOnCancel = on; }
    bool isUnixPath() const { return m_host.m_text && m_host.m_text[0] == '/'; }

protected:
    bool DoConnect();
    bool DoDisconnect();
    bool ConnectWithTimeout(const struct sockaddr* address, unsigned length);
    bool InitSocketOpts(int descriptor);
    static void closesocket_gracefully(int descriptor);

    CString m_host;
    int32_t m_port;
    bool m_acceptFlag;
    EIPVersion m_ipVersion;
    int32_t m_socket;
    char* m_buffer;
    uint32_t m_bufferSize;
    int32_t m_pendingCount;
    char* m_pendingData;
    // Written by cancel, which may come from another thread.
    std::atomic<EState> m_state;
    int32_t m_timeout;
    bool m_suppressErrors;
    char m_remoteAddr[127];
    uint32_t m_bytesRead;
    bool m_gracefulClose;
    bool m_closeOnCancel;
};

extern std::unique_ptr<ConnectionFinalizer> m_connectionFinalizer;
