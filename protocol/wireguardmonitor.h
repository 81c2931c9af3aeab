#pragma once

#include <cstdint>

#include "util/thread.h"

struct ConnectorEvent;

// The connector as its two worker threads reach it.
class WireguardWorkerHost {
public:
    virtual ~WireguardWorkerHost() = default;

    virtual std::uint32_t attempt() const = 0;
    virtual bool cancelled() const = 0;
    // The wg-quick interface name of the current attempt.
    virtual const char* adapterName() const = 0;
    virtual void pause(int ms) const = 0;
    virtual bool internetAndDNSAvailable() const = 0;
    virtual bool internetAlive() const = 0;
    // Proves that the tunnel carries traffic; false when it does not.
    virtual bool checkConnectivity() = 0;
    // The monitor's abnormal teardown of attempt; tornDown tells whether
    // this call made it.
    virtual bool disconnectFromMonitor(const char* adapterName, std::uint32_t attempt, bool* tornDown) = 0;
    virtual bool emptyConfigFolder() = 0;
    virtual void notifyObservers(ConnectorEvent* event) = 0;
};

// Proves that the tunnel carries traffic, then watches it every 10 s.
class WireguardMonitor : public Thread {
public:
    explicit WireguardMonitor(WireguardWorkerHost* connector);
    ~WireguardMonitor() override;
    void run() override;

private:
    // The check of the watch loop; false when it tore the connection down.
    bool watchCheck(std::uint32_t epoch, const char* adapterName, int& elapsedMs);
    void tearDown(std::uint32_t epoch, const char* adapterName);

    WireguardWorkerHost* m_wgConnector;
};

// Sends the tunnel's byte counts to the observers once a second.
class WireguardSendBytes : public Thread {
public:
    explicit WireguardSendBytes(WireguardWorkerHost* connector);
    ~WireguardSendBytes() override;
    void run() override;

private:
    WireguardWorkerHost* m_wgConnector;
};
