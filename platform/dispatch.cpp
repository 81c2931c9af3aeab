/*
 * Implements a serial main queue and a concurrent global queue, each over its own Impl: a
 * mutex-guarded deque of blocks and a condition variable that async wakes. The global queue starts
 * its detached worker threads on its first async. The main queue has no workers and is run by
 * dispatchMain on the calling thread, or by drainPending. Signal handling feeds the global queue:
 * onSignal writes the signal number into a non-blocking self-pipe, and a watcher thread reads it,
 * looks up the handler under handlerMutex and posts the call.
 */
#include "platform/dispatch.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "platform/diagnostics.h"

struct DispatchQueue::Impl {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> work;
    unsigned workers = 0;  // 0: drained by whoever calls dispatchMain/drainPending
    bool started = false;

    void startWorkers()
    {
        // Called with mutex held.
        if (started || workers == 0)
            return;
        started = true;
        // Workers are started once, when the first block is queued, not when the queue is made.
        for (unsigned i = 0; i < workers; ++i)
            std::thread([this] { runForever(); }).detach();
    }

    std::function<void()> take()
    {
        std::unique_lock<std::mutex> lock(mutex);
        // This waits until a block is queued; the block runs after the lock is released, so
        // workers do not hold each other up while running.
        changed.wait(lock, [this] { return !work.empty(); });
        std::function<void()> next = std::move(work.front());
        work.pop_front();
        return next;
    }

    [[noreturn]] void runForever()
    {
        for (;;)
            runOne(take());
    }

    // Catching here keeps a throwing block from ending the worker thread or dispatchMain.
    static void runOne(const std::function<void()>& block)
    {
        try {
            block();
        } catch (const std::exception& e) {
            diagnostics::error(__FILE__, __FUNCTION__, __LINE__, "DispatchQueue: A queued block threw: %s", e.what());
        } catch (...) {
            diagnostics::error(__FILE__, __FUNCTION__, __LINE__, "DispatchQueue: A queued block threw");
        }
    }
};

DispatchQueue& DispatchQueue::main()
{
    // Never destroyed: blocks may still be queued while the process exits.
    static DispatchQueue* queue = new DispatchQueue(new Impl);
    return *queue;
}

DispatchQueue& DispatchQueue::global()
{
    static DispatchQueue* queue = [] {
        Impl* impl = new Impl;
        // hardware_concurrency is clamped to the range 2 to 8: 16 gives 8, 4 gives 4, and 0 (when
        // the count is unknown) gives 2.
        impl->workers = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
        return new DispatchQueue(impl);
    }();
    return *queue;
}

void DispatchQueue::async(std::function<void()> work)
{
    // An empty function is dropped rather than queued, so take never returns one.
    if (!work)
        return;
    {
        std::lock_guard<std::mutex> lock(m_impl->mutex);
        m_impl->work.push_back(std::move(work));
        m_impl->startWorkers();
    }
    // The notify comes after unlocking, so the woken worker need not wait for the mutex.
    m_impl->changed.notify_one();
}

int DispatchQueue::drainPending()
{
    std::deque<std::function<void()>> pending;
    {
        std::lock_guard<std::mutex> lock(m_impl->mutex);
        // Only blocks queued before the swap run here; any blocks they queue wait for the next
        // call.
        pending.swap(m_impl->work);
    }
    for (auto& block : pending)
        Impl::runOne(block);
    return static_cast<int>(pending.size());
}

void dispatchMain()
{
    DispatchQueue::main().m_impl->runForever();
}

namespace {

// The self-pipe between signal context and the watcher thread.
int g_signalPipe[2] = {-1, -1};

std::mutex& handlerMutex()
{
    // These are never destroyed, like the queues, so the watcher thread can still use them at
    // exit.
    static std::mutex* m = new std::mutex;
    return *m;
}

std::map<int, std::function<void(int)>>& handlers()
{
    static auto* table = new std::map<int, std::function<void(int)>>;
    return *table;
}

extern "C" void onSignal(int signal)
{
    // errno is kept because write may change it beneath the code the signal interrupted.
    int savedErrno = errno;
    unsigned char number = static_cast<unsigned char>(signal);
    // A full pipe loses the signal; the pending ones already say enough.
    ssize_t written = write(g_signalPipe[1], &number, 1);
    (void)written;
    errno = savedErrno;
}

void watchSignals()
{
    for (;;) {
        unsigned char number = 0;
        ssize_t n = read(g_signalPipe[0], &number, 1);
        if (n < 0 && errno == EINTR)
            continue;
        // End of file or a failed read ends the watcher thread.
        if (n != 1)
            return;
        std::function<void(int)> handler;
        {
            std::lock_guard<std::mutex> lock(handlerMutex());
            auto it = handlers().find(number);
            // The handler is copied under the lock and called only on the global queue, so
            // installing a new handler does not race with a call in progress.
            if (it != handlers().end())
                handler = it->second;
        }
        if (handler) {
            int signal = number;
            DispatchQueue::global().async([handler, signal] { handler(signal); });
        }
    }
}

bool startWatcher()
{
    // Called with handlerMutex held.
    if (g_signalPipe[0] >= 0)
        return true;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    // The writing end must never block in signal context.
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    g_signalPipe[0] = fds[0];
    g_signalPipe[1] = fds[1];
    try {
        std::thread(watchSignals).detach();
    } catch (...) {
        close(fds[0]);
        close(fds[1]);
        // The pipe is reset so that a later install tries again.
        g_signalPipe[0] = g_signalPipe[1] = -1;
        return false;
    }
    return true;
}

} // namespace

bool installSignalHandler(int signal, std::function<void(int)> handler)
{
    // The number must fit in the single byte that onSignal writes.
    if (signal <= 0 || signal >= 256 || !handler)
        return false;
    std::lock_guard<std::mutex> lock(handlerMutex());
    if (!startWatcher())
        return false;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // Other threads' system calls go on rather than fail with EINTR.
    action.sa_flags = SA_RESTART;
    // The handler is stored before sigaction, so a signal that arrives at once finds it.
    handlers()[signal] = std::move(handler);
    if (sigaction(signal, &action, nullptr) != 0) {
        handlers().erase(signal);
        return false;
    }
    return true;
}
