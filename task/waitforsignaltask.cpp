#include "task/waitforsignaltask.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/connectioninfo.h"
#include "protocol/vpnconnector.h"
#include "task/connectioncontext.h"

WaitForDisconnectedTask::WaitForDisconnectedTask(ConnectionContext& context, VPNConnector* connector, int timeoutMs)
    : m_connector(connector), m_timeoutMs(timeoutMs), m_elapsedMs(0), m_disconnected(false), m_subscribed(false),
      m_context(context)
{
    if (m_connector) {
        m_subscribed = true;
        m_connector->subscribe(this);
    }
}

WaitForDisconnectedTask::~WaitForDisconnectedTask()
{
    // Always asked: an unsubscribe also waits out deliveries still under way.
    if (m_connector)
        m_connector->unsubscribe(this);
}

void WaitForDisconnectedTask::stopObserving()
{
    if (m_connector && m_subscribed.exchange(false))
        m_connector->unsubscribe(this);
}

bool WaitForDisconnectedTask::execute()
{
    if (!m_connector)
        return false;
    m_elapsedMs = 0;
    if (m_disconnected)
        return true;
    int teardownMs = 0;
    for (;;) {
        // The limit is for the old connection to go down. Once its connector
        // says it is down, what is left is the old command's teardown on the
        // connector's thread (filter reverts through the system's tools),
        // which takes as long as the machine needs: it has a bound of its own.
        bool tearingDown = CoreEnumTypes::isDisconnected(m_connector->status());
        if (tearingDown ? teardownMs >= kTeardownLimitMs : m_elapsedMs >= m_timeoutMs)
            return false;
        int step = tearingDown ? 10 : std::min(10, m_timeoutMs - m_elapsedMs);
        if (tearingDown)
            teardownMs += step;
        else
            m_elapsedMs += step;
        std::this_thread::sleep_for(std::chrono::milliseconds(step));
        {
            GuardedPtr<ConnectionInfo> info = m_context.getConnectionInfo();
            if (info->isDisconnected()) {
                m_disconnected = true;
                return true;
            }
        }
        if (m_disconnected)
            return true;
    }
}

void WaitForDisconnectedTask::onEvent(Subject*, const ConnectorEvent& event)
{
    if (event.kind != ConnectorEvent::EVENT_STATUS)
        return;
    if (CoreEnumTypes::isDisconnected(event.status))
        m_disconnected = true;
}
