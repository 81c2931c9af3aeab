#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "protocol/vpnconnector.h"
#include "util/thread.h"

// The IKEv2 connector. This platform has no IKEv2 tunnel: a connection request
// is announced and then fails.
class IKEv2Connector : public VPNConnector {
public:
    // Kept for the connector's shape; nothing starts them.
    class IKEv2Monitor : public Thread {
    public:
        explicit IKEv2Monitor(IKEv2Connector* connector) : m_connector(connector) {}
        void run() override {}
        IKEv2Connector* m_connector;
    };
    class IKEv2SendBytes : public Thread {
    public:
        explicit IKEv2SendBytes(IKEv2Connector* connector) : m_connector(connector) {}
        void run() override {}
        IKEv2Connector* m_connector;
    };

    IKEv2Connector();
    ~IKEv2Connector() override;

    bool connect(const CommandParameters* params) override;
    bool disconnect() override;
    // attempt 0 stands for the current attempt; an older attempt leaves the
    // newer one alone.
    bool disconnect(unsigned int attempt);

    std::atomic<bool> m_cancelled;
    std::atomic<std::uint32_t> m_attempt;
    std::unique_ptr<IKEv2Monitor> m_monitor;
    std::unique_ptr<IKEv2SendBytes> m_sendBytes;
};
