// Records the events a connector or a command notifies, for the tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/coreenumtypes.h"
#include "protocol/vpnconnector.h"
#include "tests/testsupport.h"
#include "util/observer.h"
#include "util/thread.h"

namespace {

// One notified event copied out of its ConnectorEvent. A null value pointer is stored as an empty
// string, and value1Null or value2Null records that it was null, so a null value can be told apart
// from an empty one.
struct RecordedEvent {
    std::uint32_t kind;
    CoreEnumTypes::ConnectionStatus status;
    std::string value1;
    std::string value2;
    bool value1Null;
    bool value2Null;
};

// Copies every event it is notified of.
class EventRecorder : public Observer {
public:
    // Sixty seconds, the default limit for waitForStatus.
    static constexpr int kDefaultWaitMs = 60000;

    void update(Subject*, void* data) override
    {
        // data is read as a ConnectorEvent pointer, and a notification with null data records
        // nothing.
        const ConnectorEvent* event = static_cast<const ConnectorEvent*>(data);
        if (!event)
            return;
        Guard guard(m_mutex);
        // Both strings are copied into the record, so the record does not point into the event
        // after update returns.
        m_events.push_back({event->kind, event->status, event->value1 ? event->value1 : "",
                            event->value2 ? event->value2 : "", event->value1 == nullptr, event->value2 == nullptr});
    }
    std::vector<RecordedEvent> events()
    {
        Guard guard(m_mutex);
        return m_events;
    }
    // Keeps only the statuses of EVENT_STATUS events, in the order they arrived, as a copy made
    // under the lock.
    std::vector<CoreEnumTypes::ConnectionStatus> statuses()
    {
        Guard guard(m_mutex);
        std::vector<CoreEnumTypes::ConnectionStatus> statuses;
        for (const RecordedEvent& event : m_events) {
            if (event.kind == ConnectorEvent::EVENT_STATUS)
                statuses.push_back(event.status);
        }
        return statuses;
    }
    bool hasStatus(CoreEnumTypes::ConnectionStatus status)
    {
        // The lock is taken only inside statuses(), which returns a copy, so this loop runs on the
        // copy without holding m_mutex.
        for (CoreEnumTypes::ConnectionStatus seen : statuses()) {
            if (seen == status)
                return true;
        }
        return false;
    }
    bool hasKind(std::uint32_t kind)
    {
        Guard guard(m_mutex);
        for (const RecordedEvent& event : m_events) {
            if (event.kind == kind)
                return true;
        }
        return false;
    }
    bool waitForStatus(CoreEnumTypes::ConnectionStatus status, int timeoutMs = kDefaultWaitMs)
    {
        // Checks the recorded statuses again through waitUntil until the status is seen or
        // timeoutMs passes, and returns waitUntil's result.
        return waitUntil([&] { return hasStatus(status); }, timeoutMs);
    }
    void clear()
    {
        Guard guard(m_mutex);
        m_events.clear();
    }

private:
    Mutex m_mutex;
    std::vector<RecordedEvent> m_events;
};

} // namespace
