// Observers that keep what they are notified of, for the tests: the
// dispatcher's notification texts, the events of connectors and commands,
// and the report records of the query commands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/coreenumtypes.h"
#include "protocol/vpnconnector.h"
#include "tests/testsupport.h"
#include "util/observer.h"
#include "util/thread.h"

namespace {

constexpr int kRecorderWaitMs = 60000;

// Copies every notification text (the dispatcher notifies the NUL-terminated
// text itself).
class TextRecorder : public TypedObserver<char> {
public:
    void onEvent(Subject*, const char& text) override
    {
        Guard guard(m_mutex);
        m_texts.push_back(&text);
    }
    std::vector<std::string> texts()
    {
        Guard guard(m_mutex);
        return m_texts;
    }
    // The texts so far, which are then forgotten.
    std::vector<std::string> take()
    {
        Guard guard(m_mutex);
        std::vector<std::string> texts;
        texts.swap(m_texts);
        return texts;
    }
    bool waitFor(std::size_t count, int timeoutMs = kRecorderWaitMs)
    {
        return waitUntil([&] { return texts().size() >= count; }, timeoutMs);
    }

private:
    Mutex m_mutex;
    std::vector<std::string> m_texts;
};

struct RecordedEvent {
    std::uint32_t kind;
    CoreEnumTypes::ConnectionStatus status;
    std::string value1;
    std::string value2;
    bool value1Null;
    bool value2Null;
    // The watched connector's status while it notified (NOT_CONNECTED without one).
    CoreEnumTypes::ConnectionStatus connectorStatus;
};

// Copies every event it is notified of.
class EventRecorder : public TypedObserver<ConnectorEvent> {
public:
    explicit EventRecorder(const VPNConnector* watched = nullptr) : m_watched(watched) {}

    void onEvent(Subject*, const ConnectorEvent& event) override
    {
        Guard guard(m_mutex);
        m_events.push_back({event.kind, event.status, event.value1 ? event.value1 : "",
                            event.value2 ? event.value2 : "", event.value1 == nullptr, event.value2 == nullptr,
                            m_watched ? m_watched->status() : CoreEnumTypes::NOT_CONNECTED});
    }
    std::vector<RecordedEvent> events()
    {
        Guard guard(m_mutex);
        return m_events;
    }
    std::vector<std::uint32_t> kinds()
    {
        Guard guard(m_mutex);
        std::vector<std::uint32_t> kinds;
        for (const RecordedEvent& event : m_events)
            kinds.push_back(event.kind);
        return kinds;
    }
    // The statuses of the status events.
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
    bool waitForStatus(CoreEnumTypes::ConnectionStatus status, int timeoutMs = kRecorderWaitMs)
    {
        return waitUntil([&] { return hasStatus(status); }, timeoutMs);
    }
    void clear()
    {
        Guard guard(m_mutex);
        m_events.clear();
    }

private:
    const VPNConnector* const m_watched;
    Mutex m_mutex;
    std::vector<RecordedEvent> m_events;
};

// Copies every record of a plain type, such as a query command's report.
template <typename Record>
class ReportRecorder : public TypedObserver<Record> {
public:
    void onEvent(Subject*, const Record& record) override
    {
        Guard guard(m_mutex);
        m_reports.push_back(record);
    }
    std::vector<Record> reports()
    {
        Guard guard(m_mutex);
        return m_reports;
    }

private:
    Mutex m_mutex;
    std::vector<Record> m_reports;
};

} // namespace
