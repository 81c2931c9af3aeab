#pragma once

#include <thread>
#include <vector>

#include "util/thread.h"

class Subject;

// Receives the events of the subjects it is subscribed to. The owner
// unsubscribes it from its subjects before deleting it.
class Observer {
public:
    Observer();
    virtual ~Observer();
    Observer(const Observer&) = delete;
    Observer& operator=(const Observer&) = delete;

    // data belongs to the caller of notify and is valid only during the call.
    virtual void update(Subject* subject, void* data) = 0;

    // Read and written only under m_pauseMutex.
    void setPaused(bool paused);
    bool isPaused();

    bool m_paused;
    Mutex m_pauseMutex;
};

// An observer of subjects that all hand notify one record type: the untyped
// pointer is read as that type here and nowhere else, and the record stays
// the sender's (read-only to the observer). A null pointer is not delivered.
template <class Record>
class TypedObserver : public Observer {
public:
    // The function the log lines of onEvent name: to whoever reads the log,
    // an observer's work is its update.
    static constexpr const char* kUpdate = "update";

    virtual void onEvent(Subject* subject, const Record& record) = 0;

    void update(Subject* subject, void* data) final
    {
        if (data)
            onEvent(subject, *static_cast<const Record*>(data));
    }
};

// Keeps a list of observers (not owned) and hands every event to each of
// them that is not paused, synchronously, on the thread that calls notify.
//
// subscribe, unsubscribe and notify may run on different threads at once.
// No delivery to an observer begins once it is unsubscribed. When unsubscribe
// is called outside the observer's own update (as owners do before deleting
// it), it also waits until deliveries under way on other threads have
// finished, so the owner may delete the observer as soon as it returns, even
// when the observer had already unsubscribed itself from inside an update
// that is still running; the caller must then not hold a lock that the
// observer's update takes. From inside its own update an observer may
// unsubscribe itself; that call does not wait.
class Subject {
public:
    Subject();
    virtual ~Subject();
    Subject(const Subject&) = delete;
    Subject& operator=(const Subject&) = delete;

    virtual void notify(void* data);
    void subscribe(Observer* observer);
    void unsubscribe(Observer* observer);

    std::vector<Observer*> m_observers;

private:
    // One observer being delivered to on one thread; depth counts nested
    // deliveries of the same pair.
    struct Delivery {
        Observer* observer;
        std::thread::id thread;
        int depth;
    };

    bool beginDelivery(Observer* observer);
    void endDelivery(Observer* observer);
    bool deliveredHere(Observer* observer) const;
    bool deliveredElsewhere(Observer* observer) const;

    // Guards m_observers and m_deliveries.
    Mutex m_observersMutex;
    std::vector<Delivery> m_deliveries;
};
