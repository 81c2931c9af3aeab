/*
 * Implements a connector that announces a connection attempt and then fails it at once, yet keeps
 * the attempt counting and teardown steps of a connector with a tunnel. connect bumps m_attempt
 * and clears m_cancelled. disconnect(attempt) compares its attempt with m_attempt at each step, so
 * a teardown meant for an older attempt stops before it touches the newer one's status. The helper
 * threads are stopped when running and given a second to leave, since nothing joins them.
 */
#include "protocol/ikev2connector.h"

#include <unistd.h>

#include "log/log.h"

IKEv2Connector::IKEv2Connector()
    : m_cancelled(false), m_attempt(0), m_monitor(new IKEv2Monitor(this)), m_sendBytes(new IKEv2SendBytes(this))
{
}

IKEv2Connector::~IKEv2Connector()
{
    if (!isDisconnected())
        disconnect(0);
    bool wasRunning = false;
    if (m_monitor && m_monitor->m_running) {
        m_monitor->stop();
        wasRunning = true;
    }
    if (m_sendBytes && m_sendBytes->m_running) {
        m_sendBytes->stop();
        wasRunning = true;
    }
    // Nobody joins a thread: give a stopped one time to leave run().
    if (wasRunning)
        sleep(1);
}

bool IKEv2Connector::connect(const CommandParameters* params)
{
    if (!params) {
        error(__FILE__, __FUNCTION__, __LINE__, "IKEv2Connector: Invalid connection parameters");
        return false;
    }
    // The increment comes before any status change, so a disconnect holding the previous number
    // sees it has been superseded.
    m_attempt.fetch_add(1);
    m_cancelled = false;
    updateAndNotifyVPNStatus(CoreEnumTypes::CONNECT_STARTED);
    // No IKEv2 tunnel on this platform: the caller reports the failure.
    setStatusSilently(CoreEnumTypes::CONN_FAILED);
    return false;
}

bool IKEv2Connector::disconnect()
{
    return disconnect(0);
}

bool IKEv2Connector::disconnect(unsigned int attempt)
{
    // Checked again after each blocking step, since connect may begin a new attempt while this
    // call sleeps; attempt 0 is never superseded.
    auto superseded = [this, attempt]() { return attempt != 0 && attempt != m_attempt.load(); };

    if (attempt == 0 || attempt == m_attempt.load()) {
        m_cancelled = true;
    } else {
        info(__FILE__, __FUNCTION__, __LINE__,
             "IKEv2Connector: attempt %u was superseded before cancelling (connector is on %u), not touching the flag",
             attempt, unsigned(m_attempt.load()));
    }

    auto starting = [this]() {
        CoreEnumTypes::ConnectionStatus s = status();
        return s == CoreEnumTypes::CONNECT_STARTED || s == CoreEnumTypes::CONNECTING;
    };
    // Polls every 100 ms, with no time limit, until the status leaves CONNECT_STARTED and
    // CONNECTING.
    if (starting()) {
        info(__FILE__, __FUNCTION__, __LINE__, "Trying to disconnect a connection that is still starting");
        while (starting())
            usleep(100 * 1000);
    }

    info(__FILE__, __FUNCTION__, __LINE__, "IKEv2Connector: disconnecting with IKEv2 protocol");

    // One one-second sleep covers both threads when either was stopped.
    if (m_monitor->m_running) {
        m_monitor->stop();
        if (m_sendBytes->m_running)
            m_sendBytes->stop();
        sleep(1);
    } else if (m_sendBytes->m_running) {
        m_sendBytes->stop();
        sleep(1);
    }

    if (superseded()) {
        info(__FILE__, __FUNCTION__, __LINE__,
             "IKEv2Connector: attempt %u was superseded before notifying its removal (connector is on %u), not announcing the adapter removal",
             attempt, unsigned(m_attempt.load()));
    } else {
        updateAndNotifyVPNStatus(CoreEnumTypes::REMOVING_ADAPTER);
    }

    if (superseded()) {
        info(__FILE__, __FUNCTION__, __LINE__,
             "IKEv2Connector: attempt %u was superseded before doDisconnect() (connector is on %u), not hanging up the connection",
             attempt, unsigned(m_attempt.load()));
        return true;
    }

    // There is no tunnel to hang up. The disconnect command and the wait task
    // finish only on a disconnected status, so the teardown ends with one.
    updateAndNotifyVPNStatus(CoreEnumTypes::DISCONNECTED);
    return true;
}
