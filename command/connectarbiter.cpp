/*
 * Numbers connect requests, records the newest one admitted to preparation, counts DISCONNECT
 * requests and keeps a one-shot flag for the final state a DISCONNECT is owed. The counters and
 * flag are atomics. A mutex-guarded list of enlisted requests, each with its owner, number and
 * underWay callback, lets a DISCONNECT ask whether any request up to a given number still has work
 * ahead.
 */
#include "command/connectarbiter.h"

#include <algorithm>

ConnectArbiter::ConnectArbiter()
    : m_sequence(0), m_newestPrepared(0), m_disconnectRequests(0), m_finalStateOwed(false)
{
}

ConnectArbiter::~ConnectArbiter() {}

std::uint64_t ConnectArbiter::nextSequence()
{
    return ++m_sequence;
}

std::uint64_t ConnectArbiter::lastSequence() const
{
    return m_sequence.load();
}

bool ConnectArbiter::admitPreparation(std::uint64_t sequence)
{
    // An equal number is admitted; a smaller one is refused, e.g. 3 arriving after 5 has prepared.
    if (sequence < m_newestPrepared.load())
        return false;
    m_newestPrepared = sequence;
    return true;
}

void ConnectArbiter::noteDisconnectRequest()
{
    m_disconnectRequests.fetch_add(1);
    m_finalStateOwed = true;
}

unsigned ConnectArbiter::disconnectRequests() const
{
    return m_disconnectRequests.load();
}

void ConnectArbiter::noteFinalStateSent()
{
    m_finalStateOwed = false;
}

bool ConnectArbiter::claimFinalState()
{
    // Returns the old value and clears it at once, so of racing callers only one gets true.
    return m_finalStateOwed.exchange(false);
}

void ConnectArbiter::enlist(const void* owner, std::uint64_t sequence, std::function<bool()> underWay)
{
    Guard guard(m_requestsMutex);
    m_requests.push_back(Request{owner, sequence, std::move(underWay)});
}

void ConnectArbiter::withdraw(const void* owner)
{
    Guard guard(m_requestsMutex);
    m_requests.erase(std::remove_if(m_requests.begin(), m_requests.end(),
                                    [owner](const Request& request) { return request.owner == owner; }),
                     m_requests.end());
}

bool ConnectArbiter::anyUnderWayUpTo(std::uint64_t sequence) const
{
    Guard guard(m_requestsMutex);
    for (const Request& request : m_requests) {
        if (request.sequence <= sequence && request.underWay())
            return true;
    }
    return false;
}
