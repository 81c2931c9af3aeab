#include "util/thread.h"

#include <cxxabi.h>
#include <exception>

#include "platform/diagnostics.h"
#include "util/nstring.h"

// ---------------------------------------------------------------- Mutex

Mutex::Mutex()
{
    pthread_mutex_init(&m_mutex, nullptr);
}

Mutex::~Mutex()
{
    pthread_mutex_destroy(&m_mutex);
}

void Mutex::lock()
{
    pthread_mutex_lock(&m_mutex);
}

void Mutex::unlock()
{
    pthread_mutex_unlock(&m_mutex);
}

// ---------------------------------------------------------------- Thread

std::atomic<Mutex*> Thread::m_threadMutex{nullptr};
std::atomic<int> Thread::m_threadCount{1};

namespace {

// Ends the bookkeeping of one run on every way out of thread_handler,
// including the unwinding of a cancelled thread.
class RunEnd {
public:
    explicit RunEnd(Thread* thread) : m_thread(thread) {}
    ~RunEnd()
    {
        Guard guard(Thread::m_threadMutex.load());
        // Counted down before m_running clears, so an owner that sees the
        // thread idle also sees the count without it.
        Thread::m_threadCount.fetch_sub(1);
        if (m_thread->m_autoDestroy)
            delete m_thread;
        else
            m_thread->m_running = false;
        // From here on the object is not touched: its owner may delete it.
    }
    RunEnd(const RunEnd&) = delete;
    RunEnd& operator=(const RunEnd&) = delete;

private:
    Thread* m_thread;
};

// Runs the thread's body; false when an exception escaped it, with its text
// in what. The cancellation unwind must pass on; catching it binds a null
// reference, which the undefined-behaviour checker would report.
__attribute__((no_sanitize("undefined"))) bool runCatching(Thread* thread, CString& what)
{
    try {
        thread->run();
        return true;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const std::exception& e) {
        what.Set(e.what(), 0);
    } catch (...) {
        what.Set("unknown exception", 0);
    }
    return false;
}

} // namespace

Thread::Thread() : m_threadHandle(), m_running(false), m_stopped(false), m_autoDestroy(false) {}

Thread::~Thread() {}

void Thread::start()
{
    m_running = true;
    m_stopped = false;

    Guard guard(m_threadMutex.load());
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setinheritsched(&attributes, PTHREAD_INHERIT_SCHED);
    int result = pthread_create(&m_threadHandle, &attributes, &Thread::thread_handler, this);
    pthread_attr_destroy(&attributes);
    if (result != 0)
        m_running = false;
}

void Thread::stop()
{
    m_stopped = true;
}

void Thread::resume()
{
    m_stopped = false;
}

void Thread::run() {}

void* Thread::thread_handler(void* object)
{
    Thread* thread = static_cast<Thread*>(object);
    {
        Guard guard(m_threadMutex.load());
        m_threadCount.fetch_add(1);
    }
    RunEnd end(thread);
    // An exception leaving run() would end the whole daemon.
    CString what;
    if (!runCatching(thread, what))
        diagnostics::error(__FILE__, __FUNCTION__, __LINE__, "Thread: exception escaped from run: %s",
                           what.m_text ? what.m_text : "");
    return nullptr;
}

void Thread::init()
{
    // A mutex that exists stays: another thread may be holding it.
    Mutex* expected = nullptr;
    Mutex* created = new Mutex();
    if (!m_threadMutex.compare_exchange_strong(expected, created))
        delete created;
}

bool Thread::kill()
{
    // The registry mutex also keeps the thread from finishing its run while
    // the cancel request is made, so the handle is still valid here.
    Guard guard(m_threadMutex.load());
    if (!m_running)
        return false;
    // Its unwinding counts the thread out (RunEnd).
    return pthread_cancel(m_threadHandle) == 0;
}

int Thread::getThreadCount()
{
    Guard guard(m_threadMutex.load());
    return m_threadCount.load();
}
