#include "util/observer.h"

#include <algorithm>
#include <chrono>
#include <cxxabi.h>
#include <exception>

#include "log/log.h"
#include "util/nstring.h"

namespace {

// Delivers one event; false when an exception escaped the update, with its
// text in what. The cancellation unwind must pass on; catching it binds a null
// reference, which the undefined-behaviour checker would report.
__attribute__((no_sanitize("undefined"))) bool deliver(Observer* observer, Subject* subject, void* data, CString& what)
{
    try {
        observer->update(subject, data);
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

// ---------------------------------------------------------------- Observer

Observer::Observer() : m_paused(false) {}

Observer::~Observer() {}

void Observer::setPaused(bool paused)
{
    Guard guard(&m_pauseMutex);
    m_paused = paused;
}

bool Observer::isPaused()
{
    Guard guard(&m_pauseMutex);
    return m_paused;
}

// ---------------------------------------------------------------- Subject

Subject::Subject() {}

Subject::~Subject() {}

void Subject::subscribe(Observer* observer)
{
    Guard guard(&m_observersMutex);
    m_observers.push_back(observer);
}

void Subject::unsubscribe(Observer* observer)
{
    {
        Guard guard(&m_observersMutex);
        auto found = std::find(m_observers.begin(), m_observers.end(), observer);
        if (found != m_observers.end())
            m_observers.erase(found);
        // Another entry of the same observer keeps it subscribed: nothing to wait for.
        if (std::find(m_observers.begin(), m_observers.end(), observer) != m_observers.end())
            return;
        // Called from inside the observer's own update: it is alive and not
        // being deleted by this call. Waiting here could deadlock with the
        // same observer leaving from inside an update on another thread.
        if (deliveredHere(observer))
            return;
        if (!deliveredElsewhere(observer))
            return;
    }
    // No new delivery can begin now. Wait out those already under way on
    // other threads, also when the observer had left already from inside an
    // update that may still be running.
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Guard guard(&m_observersMutex);
        if (!deliveredElsewhere(observer))
            return;
    }
}

void Subject::notify(void* data)
{
    // A copy: observers may subscribe or unsubscribe during the pass.
    std::vector<Observer*> observers;
    {
        Guard guard(&m_observersMutex);
        if (m_observers.empty())
            return;
        observers = m_observers;
    }

    for (Observer* observer : observers) {
        if (!beginDelivery(observer))
            continue;
        // Ends the delivery on every way out, including a cancelled thread.
        struct DeliveryEnd {
            Subject* subject;
            Observer* observer;
            ~DeliveryEnd() { subject->endDelivery(observer); }
        } end{this, observer};

        if (observer->isPaused())
            continue;
        // One failing observer must not keep the event from the others.
        CString what;
        if (!deliver(observer, this, data, what))
            error(__FILE__, __FUNCTION__, __LINE__, "Subject: exception escaped from update: %s", what.m_text ? what.m_text : "");
    }
}

bool Subject::beginDelivery(Observer* observer)
{
    Guard guard(&m_observersMutex);
    // Unsubscribed since the pass began: its owner may already be deleting it.
    if (std::find(m_observers.begin(), m_observers.end(), observer) == m_observers.end())
        return false;
    std::thread::id self = std::this_thread::get_id();
    for (Delivery& delivery : m_deliveries) {
        if (delivery.observer == observer && delivery.thread == self) {
            ++delivery.depth;
            return true;
        }
    }
    m_deliveries.push_back(Delivery{observer, self, 1});
    return true;
}

void Subject::endDelivery(Observer* observer)
{
    Guard guard(&m_observersMutex);
    std::thread::id self = std::this_thread::get_id();
    for (auto it = m_deliveries.begin(); it != m_deliveries.end(); ++it) {
        if (it->observer == observer && it->thread == self) {
            if (--it->depth == 0)
                m_deliveries.erase(it);
            return;
        }
    }
}

bool Subject::deliveredHere(Observer* observer) const
{
    std::thread::id self = std::this_thread::get_id();
    for (const Delivery& delivery : m_deliveries) {
        if (delivery.observer == observer && delivery.thread == self)
            return true;
    }
    return false;
}

bool Subject::deliveredElsewhere(Observer* observer) const
{
    std::thread::id self = std::this_thread::get_id();
    for (const Delivery& delivery : m_deliveries) {
        if (delivery.observer == observer && delivery.thread != self)
            return true;
    }
    return false;
}
