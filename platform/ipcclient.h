#pragma once

#include <string>

#include "platform/ipc.h"

// A blocking client of the daemon's socket, for pellorix-client and the tests.
class IpcClient {
public:
    enum class Receive { Message, Timeout, Closed, Invalid };

    IpcClient() = default;
    ~IpcClient();
    IpcClient(const IpcClient&) = delete;
    IpcClient& operator=(const IpcClient&) = delete;

    // false with a reason in error when nobody accepts at socketPath.
    bool connect(const std::string& socketPath, std::string& error);
    bool isConnected() const { return m_fd >= 0; }

    // Writes one whole frame; false when the connection is gone.
    bool send(const IpcDictionary& message);
    // Writes raw bytes, for tests that speak broken framing.
    bool sendRaw(const std::string& bytes);

    // Waits up to timeoutMs (negative: for ever) for the next dictionary.
    // Closed: the peer closed the connection; Invalid: it broke the framing.
    Receive receive(IpcDictionary& out, int timeoutMs);

    void close();
    int fd() const { return m_fd; }

private:
    int m_fd = -1;
    std::string m_buffer;
};
