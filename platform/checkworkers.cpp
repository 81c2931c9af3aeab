/*
 * Runs submitted jobs on detached threads while capping how many run at once, both in all and per
 * uid. m_mutex guards the waiting queue and both counts. submit queues a job and, when the limits
 * allow it, takes the first runnable job and starts a thread for it. That thread's workerLoop
 * takes another runnable job after each one ends, and exits when none may run. run wraps a bool
 * check in a shared answer and waits for it with a timeout.
 */
#include "platform/checkworkers.h"

#include <chrono>
#include <condition_variable>
#include <thread>

#include "platform/diagnostics.h"

std::shared_ptr<CheckWorkers> CheckWorkers::create(CheckLimits limits)
{
    return std::shared_ptr<CheckWorkers>(new CheckWorkers(limits));
}

// A uid's own share binds every uid, root included; only uid 0 skips the total cap. With the
// default limits 8 and 2, if eight checks are running and root has one of them, root may still
// start a second, while any other uid may not.
bool CheckWorkers::mayRun(int uid) const
{
    auto mine = m_runningPerUid.find(uid);
    if (mine != m_runningPerUid.end() && mine->second >= m_limits.runningPerUid)
        return false;
    // Other users' checks, however stuck, never keep root's client out.
    return uid == 0 || m_running < m_limits.running;
}

bool CheckWorkers::takeRunnable(Job& job)
{
    // Scanning from the front gives the oldest runnable job first, and a job held back by its
    // uid's share does not block later jobs of other uids.
    for (auto it = m_waiting.begin(); it != m_waiting.end(); ++it) {
        if (!mayRun(it->uid))
            continue;
        job = std::move(*it);
        m_waiting.erase(it);
        ++m_running;
        ++m_runningPerUid[job.uid];
        return true;
    }
    return false;
}

void CheckWorkers::finished(int uid)
{
    --m_running;
    // An entry is dropped when it reaches zero, so the map only holds uids that have checks
    // running.
    if (--m_runningPerUid[uid] == 0)
        m_runningPerUid.erase(uid);
}

void CheckWorkers::submit(int uid, std::function<void()> work)
{
    Job job;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The job taken here need not be the one just queued.
        m_waiting.push_back(Job{uid, std::move(work)});
        // A thread that ends a check takes the next one; a new thread is
        // needed only when a check may run now.
        if (!takeRunnable(job))
            return;
    }
    // The thread holds a shared pointer, so this object stays alive while jobs run;
    // shared_from_this works because create() always hands out a shared_ptr.
    std::shared_ptr<CheckWorkers> self = shared_from_this();
    try {
        std::thread([self, job]() mutable { self->workerLoop(std::move(job)); }).detach();
    } catch (const std::exception& e) {
        diagnostics::error(__FILE__, __FUNCTION__, __LINE__, "CheckWorkers: Cannot start a worker: %s", e.what());
        // The counts taken for the job are given back, and the job goes to the front, so it is the
        // first one a later takeRunnable finds.
        std::lock_guard<std::mutex> lock(m_mutex);
        finished(job.uid);
        // It waits for the next thread that ends a check.
        m_waiting.push_front(std::move(job));
    }
}

void CheckWorkers::workerLoop(Job job)
{
    for (;;) {
        try {
            job.work();
        } catch (const std::exception& e) {
            diagnostics::error(__FILE__, __FUNCTION__, __LINE__, "CheckWorkers: A check threw: %s", e.what());
        } catch (...) {
            diagnostics::error(__FILE__, __FUNCTION__, __LINE__, "CheckWorkers: A check threw");
        }
        int uid = job.uid;
        // Whatever the job holds goes before the thread looks further.
        job.work = nullptr;
        std::lock_guard<std::mutex> lock(m_mutex);
        finished(uid);
        // This reuses the same job slot; returning here ends the thread with its counts already
        // released.
        if (!takeRunnable(job))
            return;
    }
}

bool CheckWorkers::run(int uid, std::function<bool()> check, int timeoutMs, bool* answered)
{
    struct Answer {
        std::mutex mutex;
        std::condition_variable ready;
        bool done = false;
        bool result = false;
    };
    std::shared_ptr<Answer> answer = std::make_shared<Answer>();
    // The answer is shared, so the worker can still write it after run has returned on timeout; a
    // check that throws leaves it unset, and run then reports no answer.
    submit(uid, [answer, check]() {
        bool result = check();
        std::lock_guard<std::mutex> lock(answer->mutex);
        answer->result = result;
        answer->done = true;
        answer->ready.notify_all();
    });
    std::unique_lock<std::mutex> lock(answer->mutex);
    // A negative timeout becomes zero, which only tests whether the answer is already in.
    answer->ready.wait_for(lock, std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs),
                           [&] { return answer->done; });
    if (answered)
        *answered = answer->done;
    return answer->done && answer->result;
}

size_t CheckWorkers::running()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_running;
}

size_t CheckWorkers::waiting()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_waiting.size();
}
