#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

// How many checks run at once.
struct CheckLimits {
    size_t running = 8;        // in all
    size_t runningPerUid = 2;  // for one user
};

// Runs the checks of peers on threads of their own, so that a check that
// blocks (a file on a slow or hostile file system) holds up nobody else.
// Checks run at most a few at a time in all and per user; a check of root
// is held back only by root's own share. A thread ends when no check waits
// that it may run.
class CheckWorkers : public std::enable_shared_from_this<CheckWorkers> {
public:
    static std::shared_ptr<CheckWorkers> create(CheckLimits limits = CheckLimits());
    CheckWorkers(const CheckWorkers&) = delete;
    CheckWorkers& operator=(const CheckWorkers&) = delete;

    // Queues job to run for uid as soon as the limits let it. It runs to its
    // end even when nobody waits for it any more.
    void submit(int uid, std::function<void()> job);
    // Runs check for uid and waits up to timeoutMs for its answer: false when
    // it answers false or not in time. answered (when given) tells which;
    // once it is set, whatever the check wrote may be read.
    bool run(int uid, std::function<bool()> check, int timeoutMs, bool* answered = nullptr);

    // For tests: checks running and checks waiting to run.
    size_t running();
    size_t waiting();

private:
    struct Job {
        int uid;
        std::function<void()> work;
    };

    explicit CheckWorkers(CheckLimits limits) : m_limits(limits) {}
    // The caller holds m_mutex.
    bool mayRun(int uid) const;
    // Takes the first waiting job that may run and counts it as running;
    // false when there is none. The caller holds m_mutex.
    bool takeRunnable(Job& job);
    void finished(int uid);
    // Runs job and then every job it may take after it.
    void workerLoop(Job job);

    const CheckLimits m_limits;
    std::mutex m_mutex;
    std::deque<Job> m_waiting;
    std::map<int, size_t> m_runningPerUid;
    size_t m_running = 0;
};
