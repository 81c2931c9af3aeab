#pragma once

#include <cstdint>

class Thread;

// Marks what the calling thread is doing for the scope's life, so that code
// it calls can tell a wait for its own thread (one that would never end) from
// a wait for another: a worker's own run, or work handed to an owner (a
// connector) by one of its workers for one of the owner's sessions. Scopes
// nest; each thread has its own chain.
class WorkerScope {
public:
    explicit WorkerScope(Thread* worker);
    WorkerScope(const void* owner, Thread* worker, std::uint32_t session);
    ~WorkerScope();
    WorkerScope(const WorkerScope&) = delete;
    WorkerScope& operator=(const WorkerScope&) = delete;

    // True when the calling thread is inside worker's own run.
    static bool runs(const Thread* worker);
    // The innermost scope of work for owner on the calling thread, or null.
    static const WorkerScope* of(const void* owner);

    Thread* worker() const { return m_worker; }
    std::uint32_t session() const { return m_session; }

private:
    const void* m_owner;
    Thread* m_worker;
    std::uint32_t m_session;
    WorkerScope* m_outer;
};
