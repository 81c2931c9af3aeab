/*
 * Keeps a per-thread chain of WorkerScopes. Each constructor pushes itself as the innermost and
 * each destructor restores the outer one, so scopes must end in reverse order of creation. runs
 * and of walk the chain outward from the innermost scope.
 */
#include "protocol/workerscope.h"

namespace {

thread_local WorkerScope* t_innermost = nullptr;

} // namespace

// A worker's own run has no owner; runs matches only such scopes.
WorkerScope::WorkerScope(Thread* worker) : WorkerScope(nullptr, worker, 0) {}

WorkerScope::WorkerScope(const void* owner, Thread* worker, std::uint32_t session)
    : m_owner(owner), m_worker(worker), m_session(session), m_outer(t_innermost)
{
    t_innermost = this;
}

WorkerScope::~WorkerScope()
{
    t_innermost = m_outer;
}

bool WorkerScope::runs(const Thread* worker)
{
    for (const WorkerScope* scope = t_innermost; worker && scope; scope = scope->m_outer) {
        if (!scope->m_owner && scope->m_worker == worker)
            return true;
    }
    return false;
}

const WorkerScope* WorkerScope::of(const void* owner)
{
    for (const WorkerScope* scope = t_innermost; owner && scope; scope = scope->m_outer) {
        if (scope->m_owner == owner)
            return scope;
    }
    return nullptr;
}
