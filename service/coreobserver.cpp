#include "service/coreobserver.h"

#include <memory>
#include <vector>

#include "platform/ipcserver.h"
#include "service/clientpeersdata.h"

void CoreObserver::onEvent(Subject*, const char& text)
{
    std::vector<std::shared_ptr<IpcConnection>> peers = ClientPeersData::instance().peers();
    if (peers.empty())
        return;
    IpcDictionary message;
    message["notify"] = IpcValue::fromString(&text);
    // Each connection's writer sends and keeps the 10 ms pace of its client,
    // so neither this thread nor the other clients wait for any client.
    Guard order(m_orderMutex);
    for (const std::shared_ptr<IpcConnection>& peer : peers)
        peer->send(message);
}
