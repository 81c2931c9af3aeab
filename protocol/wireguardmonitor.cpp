/*
 * Runs two worker threads over a WireguardWorkerHost. The monitor first proves that the tunnel
 * carries traffic, then checks it about every ten seconds and tears it down when a check fails.
 * The byte counter reports traffic once a second. Both threads read m_stopped and the connector's
 * cancelled flag between steps, so a stop takes effect within one pause. The monitor records the
 * connector's attempt number when it starts and compares it before any teardown, so a monitor left
 * from an earlier attempt never tears down a newer one.
 */
#include "protocol/wireguardmonitor.h"

#include <memory>

#include "log/log.h"
#include "protocol/vpnconnector.h"
#include "protocol/workerscope.h"
#include "util/nstring.h"
#include "util/wireguardipcapi.h"

// ---------------------------------------------------------------- monitor

WireguardMonitor::WireguardMonitor(WireguardWorkerHost* connector) : m_wgConnector(connector) {}

// Stops the thread only when it was started and not yet stopped; destroying a monitor that never
// ran, or was already stopped, does nothing more.
WireguardMonitor::~WireguardMonitor()
{
    if (m_running && !m_stopped)
        stop();
}

void WireguardMonitor::run()
{
    // A teardown made from here must not wait for this thread.
    WorkerScope scope(this);
    WireguardWorkerHost* connector = m_wgConnector;
    if (!connector)
        return;
    // The attempt number and adapter name are taken once, at start. The name is held in a local
    // buffer, so any teardown names this attempt's adapter.
    std::uint32_t epoch = connector->attempt();
    ByteArray<32> adapterName(connector->adapterName());
    if (m_stopped)
        return;

    // A failed first check means the tunnel carries no traffic. The teardown follows only when
    // nothing cancelled the attempt and the connector is still on the same attempt.
    if (!connector->checkConnectivity()) {
        if (m_stopped || connector->cancelled()) {
            info(__FILE__, __FUNCTION__, __LINE__,
                 "WireguardMonitor: the connection was cancelled while checking it, skipping teardown");
            return;
        }
        std::uint32_t current = connector->attempt();
        if (current != epoch) {
            info(__FILE__, __FUNCTION__, __LINE__,
                 "WireguardMonitor: stale monitor for epoch %u (connector is on %u), skipping teardown", epoch, current);
            return;
        }
        bool tornDown = false;
        // tornDown stays false when another command took the teardown over; the config folder is
        // then left alone.
        connector->disconnectFromMonitor(adapterName.m_chars, epoch, &tornDown);
        // A new attempt waits for this thread to end before it makes keys;
        // a command that took the teardown over keeps them.
        if (tornDown && connector->attempt() == epoch)
            connector->emptyConfigFolder();
        return;
    }
    if (m_stopped)
        return;

    // elapsedMs counts milliseconds since the last watch check. Ten 1000 ms pauses bring it to
    // 10000; then 10000 is taken off and the check runs. Probe pauses inside watchCheck are added
    // to it. Example: three failed probes give 3000, the pause after the check gives 4000, and six
    // more pauses reach 10000. That makes ten pauses between checks, the same as with no probes.
    int elapsedMs = 0;
    for (;;) {
        if (connector->cancelled())
            return;
        if (elapsedMs < 10000) {
            elapsedMs += 1000;
            connector->pause(1000);
            if (m_stopped)
                return;
            continue;
        }
        elapsedMs -= 10000;
        if (!watchCheck(epoch, adapterName.m_chars, elapsedMs))
            return;
        elapsedMs += 1000;
        connector->pause(1000);
        if (m_stopped)
            return;
    }
}

// Returns true while watching should go on. When internet and DNS are up, the WireGuard interface
// must still be shown, or the connection is torn down. Otherwise it probes internetAlive up to
// seven times, one second apart. A stop or cancel during the probes returns true and leaves run's
// own checks to end the loop.
bool WireguardMonitor::watchCheck(std::uint32_t epoch, const char* adapterName, int& elapsedMs)
{
    WireguardWorkerHost* connector = m_wgConnector;
    if (connector->internetAndDNSAvailable()) {
        if (WireguardIpcApi::interfaceShown(connector->adapterName()))
            return true;
        error(__FILE__, __FUNCTION__, __LINE__, "WireguardMonitor: Wireguard service was disconnected externally");
        tearDown(epoch, adapterName);
        return false;
    }
    error(__FILE__, __FUNCTION__, __LINE__, "WireguardMonitor: The Internet is not connected");
    for (int probe = 0; probe < 7; ++probe) {
        if (m_stopped || connector->cancelled())
            return true;
        if (connector->internetAlive())
            return true;
        error(__FILE__, __FUNCTION__, __LINE__, "WireguardMonitor: The wireguard connection is temporary disconnected");
        elapsedMs += 1000;
        connector->pause(1000);
    }
    // All seven probes failed, about seven seconds without internet, so the connection goes.
    tearDown(epoch, adapterName);
    return false;
}

// Logs the abnormal end, then asks the connector to disconnect only if it is still on this
// attempt. No tornDown report is requested.
void WireguardMonitor::tearDown(std::uint32_t epoch, const char* adapterName)
{
    error(__FILE__, __FUNCTION__, __LINE__, "WireguardMonitor: Wireguard connection abnormally disconnected");
    std::uint32_t current = m_wgConnector->attempt();
    if (current != epoch) {
        info(__FILE__, __FUNCTION__, __LINE__,
             "WireguardMonitor: stale monitor for epoch %u (connector is on %u), skipping teardown", epoch, current);
        return;
    }
    m_wgConnector->disconnectFromMonitor(adapterName, epoch, nullptr);
}

// ---------------------------------------------------------------- traffic counter

WireguardSendBytes::WireguardSendBytes(WireguardWorkerHost* connector) : m_wgConnector(connector) {}

WireguardSendBytes::~WireguardSendBytes()
{
    if (m_running && !m_stopped)
        stop();
}

// Each second it reads the adapter's counters. On a successful read it notifies observers with the
// "received sent" deltas since the last successful read in value1 and the totals in value2.
// Example: 5000/2000 after 4200/1800 give "800 200" and "5000 2000". The first report's deltas
// equal its totals, because both previous values start at zero. A failed read sends nothing and
// keeps the previous values.
void WireguardSendBytes::run()
{
    WorkerScope scope(this);
    WireguardWorkerHost* connector = m_wgConnector;
    std::unique_ptr<WireguardByteCount> count(new WireguardByteCount());
    std::uint64_t previousReceived = 0;
    std::uint64_t previousSent = 0;
    while (!m_stopped && connector && !connector->cancelled()) {
        if (WireguardByteCount::getWireguardByteCount(connector->adapterName(), count)) {
            std::uint64_t received = count->bytesReceived();
            std::uint64_t sent = count->bytesSent();
            ByteArray<128> deltas("%lld %lld", static_cast<long long>(received - previousReceived),
                                  static_cast<long long>(sent - previousSent));
            ByteArray<128> totals("%lld %lld", static_cast<long long>(received), static_cast<long long>(sent));
            ConnectorEvent event;
            event.kind = ConnectorEvent::EVENT_BYTECOUNT;
            event.value1 = deltas.m_chars;
            event.value2 = totals.m_chars;
            connector->notifyObservers(&event);
            previousReceived = received;
            previousSent = sent;
        }
        connector->pause(1000);
    }
}
