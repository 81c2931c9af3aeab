#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "util/thread.h"

// Decides between connect, reconnect and disconnect requests that come close
// together: the later request wins, and one DISCONNECT gets one final state.
// Requests are numbered in the order the dispatcher made their commands.
class ConnectArbiter {
public:
    ConnectArbiter();
    ~ConnectArbiter();
    ConnectArbiter(const ConnectArbiter&) = delete;
    ConnectArbiter& operator=(const ConnectArbiter&) = delete;

    // The number of a new connect or reconnect request.
    std::uint64_t nextSequence();
    // The number of the newest connect or reconnect request so far.
    std::uint64_t lastSequence() const;

    // With the connect commands' task mutex held: true when no newer request
    // has prepared, and this one becomes the newest prepared.
    bool admitPreparation(std::uint64_t sequence);

    // A DISCONNECT was requested: connect requests made before it give way,
    // and it is owed one final state.
    void noteDisconnectRequest();
    unsigned disconnectRequests() const;
    // The dispatcher sent a final (disconnected-type) state: the DISCONNECTs
    // made so far have their answer. Called with the record's lock held.
    void noteFinalStateSent();
    // With the record's lock held: true, once, when the latest DISCONNECT
    // still waits for its final state and the caller is to send it.
    bool claimFinalState();

    // A connect request that exists from now until withdraw(owner); underWay
    // tells whether it still has work ahead that ends in a final state or a
    // revert of the filters.
    void enlist(const void* owner, std::uint64_t sequence, std::function<bool()> underWay);
    void withdraw(const void* owner);
    // Whether a request numbered up to sequence is still under way.
    bool anyUnderWayUpTo(std::uint64_t sequence) const;

private:
    struct Request {
        const void* owner;
        std::uint64_t sequence;
        std::function<bool()> underWay;
    };

    std::atomic<std::uint64_t> m_sequence;
    std::atomic<std::uint64_t> m_newestPrepared;
    std::atomic<unsigned> m_disconnectRequests;
    std::atomic<bool> m_finalStateOwed;
    mutable Mutex m_requestsMutex;
    std::vector<Request> m_requests;
};
