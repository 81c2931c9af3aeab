#pragma once

#include <functional>

[[noreturn]] void dispatchMain();

// Stand-ins for the two dispatch queues the daemon uses.
//   main():   serial; drained by the thread that calls dispatchMain().
//   global(): concurrent; a small pool of worker threads started at first use.
// Both live for the whole process (never destroyed, so that work still
// running at exit finds them intact).
class DispatchQueue {
public:
    static DispatchQueue& main();
    static DispatchQueue& global();

    // Queues work and returns at once. Blocks run in the order queued (on the
    // global queue, several may run at the same time).
    void async(std::function<void()> work);

    // Runs the blocks queued so far on the calling thread; for tests of code
    // that posts to the main queue. Returns how many ran.
    int drainPending();

    struct Impl;

private:
    friend void dispatchMain();
    explicit DispatchQueue(Impl* impl) : m_impl(impl) {}
    Impl* m_impl;
};

// Drains the main queue on the calling (main) thread for ever.
[[noreturn]] void dispatchMain();

// Installs handler for signal. The signal handler itself only writes the
// signal number into a self-pipe; a watcher thread reads it and runs handler
// on the global queue, out of signal context. Installing again for the same
// signal replaces the handler. false when the signal cannot be caught or the
// pipe/thread/sigaction fails.
bool installSignalHandler(int signal, std::function<void(int)> handler);
