// A context for commands and tasks made in a test, with no dispatcher: a
// connection record of its own, the connectors the test puts in, the filters
// and an arbiter of its own.
#pragma once

#include <map>
#include <memory>

#include "command/connectarbiter.h"
#include "command/connectioncontext.h"
#include "core/connectioninfo.h"
#include "filter/filtermanager.h"
#include "protocol/vpnconnector.h"
#include "util/thread.h"

namespace {

class FakeContext : public ConnectionContext {
public:
    FakeContext() : m_record(new ConnectionInfo()) {}

    GuardedPtr<ConnectionInfo> getConnectionInfo() override
    {
        return GuardedPtr<ConnectionInfo>(m_record.get(), &m_recordMutex);
    }
    VPNConnector* getConnector(CoreEnumTypes::VPNProto proto) override
    {
        auto it = m_connectors.find(proto);
        return it == m_connectors.end() ? nullptr : it->second;
    }
    FilterManager& filterManager() override { return *FilterManager::instance(); }
    ConnectArbiter& arbiter() override { return m_arbiter; }

    // connector is borrowed (null: none for the protocol); returns the one it replaces.
    VPNConnector* setConnector(CoreEnumTypes::VPNProto proto, VPNConnector* connector)
    {
        VPNConnector* previous = getConnector(proto);
        m_connectors[proto] = connector;
        return previous;
    }

private:
    ConnectArbiter m_arbiter;
    Mutex m_recordMutex;
    std::unique_ptr<ConnectionInfo> m_record;
    std::map<CoreEnumTypes::VPNProto, VPNConnector*> m_connectors;
};

} // namespace
