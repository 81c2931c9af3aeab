#pragma once

#include <atomic>
#include <pthread.h>

// One non-recursive lock.
class Mutex {
public:
    Mutex();
    virtual ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock();
    void unlock();

private:
    pthread_mutex_t m_mutex;
};

// Holds a Mutex locked for its own scope; a null mutex makes it do nothing.
class Guard {
public:
    explicit Guard(Mutex* mutex) : m_mutex(mutex)
    {
        if (m_mutex)
            m_mutex->lock();
    }
    explicit Guard(Mutex& mutex) : Guard(&mutex) {}
    ~Guard()
    {
        if (m_mutex)
            m_mutex->unlock();
        m_mutex = nullptr;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    Mutex* m_mutex;
};

// A pointer handed out together with the lock that protects its object; the
// lock is held for as long as this object lives. Moving hands the held lock on.
template <typename T>
class GuardedPtr {
public:
    GuardedPtr(T* ptr, Mutex* mutex) : m_ptr(ptr), m_mutex(mutex)
    {
        if (m_mutex)
            m_mutex->lock();
    }
    GuardedPtr(GuardedPtr&& other) noexcept : m_ptr(other.m_ptr), m_mutex(other.m_mutex)
    {
        other.m_mutex = nullptr;
    }
    GuardedPtr(const GuardedPtr&) = delete;
    GuardedPtr& operator=(const GuardedPtr&) = delete;
    GuardedPtr& operator=(GuardedPtr&&) = delete;
    ~GuardedPtr() { release(); }

    // Unlocks early; the object must not be reached through this pointer after.
    void release()
    {
        if (m_mutex)
            m_mutex->unlock();
        m_mutex = nullptr;
    }

    T* get() const { return m_ptr; }
    T* operator->() const { return m_ptr; }
    T& operator*() const { return *m_ptr; }

    T* m_ptr;
    Mutex* m_mutex;
};

// Base class of every worker thread. start() runs run() on a new detached
// system thread; stop() only raises m_stopped, which run() loops poll. Owners
// wait for m_running to clear before they delete the object.
class Thread {
public:
    Thread();
    virtual ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    virtual void start();
    virtual void stop();
    virtual void resume();
    virtual void run();

    static void* thread_handler(void* object);
    // Creates the registry mutex; later calls keep the one that exists.
    static void init();
    bool kill();
    static int getThreadCount();

    pthread_t m_threadHandle;
    std::atomic<bool> m_running;
    std::atomic<bool> m_stopped;
    bool m_autoDestroy;

    // Never destroyed: threads still ending at process exit may take it.
    static std::atomic<Mutex*> m_threadMutex;
    static std::atomic<int> m_threadCount;
};
