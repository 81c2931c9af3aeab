#include "tests/testsupport.h"
#include "util/observer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Records what it receives; an optional hook runs inside update.
class Recorder : public Observer {
public:
    explicit Recorder(std::string name = "", std::vector<std::string>* log = nullptr) : m_name(std::move(name)), m_log(log) {}
    ~Recorder() override { m_alive = 0; }

    void update(Subject* subject, void* data) override
    {
        // A delivery to a destroyed observer shows here (and to the address
        // sanitizer) as a wrong marker.
        EXPECT_EQ(m_alive, 0x600DF00D);
        m_subject = subject;
        if (m_log)
            m_log->push_back(m_name + ":" + static_cast<const char*>(data));
        ++m_count;
        if (m_hook)
            m_hook(subject, data);
        // Touched after the hook, so deleting the observer while an update
        // is still running shows as well.
        ++m_finished;
    }

    std::string m_name;
    std::vector<std::string>* m_log;
    std::function<void(Subject*, void*)> m_hook;
    std::atomic<int> m_count{0};
    std::atomic<int> m_finished{0};
    // Written by every delivery, on whichever thread notifies.
    std::atomic<Subject*> m_subject{nullptr};
    volatile int m_alive = 0x600DF00D;
};

char kEvent[] = "e";

} // namespace

TEST(ObserverTest, ListRules)
{
    std::vector<std::string> log;
    Recorder a("a", &log);
    Recorder b("b", &log);
    Recorder never("n", &log);
    Subject subject;

    subject.notify(kEvent);
    EXPECT_TRUE(log.empty());

    subject.subscribe(&a);
    subject.subscribe(&b);
    subject.subscribe(&a);
    char one[] = "1";
    subject.notify(one);
    EXPECT_EQ(log, (std::vector<std::string>{"a:1", "b:1", "a:1"}));
    EXPECT_EQ(a.m_subject.load(), &subject);

    subject.unsubscribe(&never);
    EXPECT_EQ(subject.m_observers, (std::vector<Observer*>{&a, &b, &a}));

    // One unsubscribe removes only the first entry.
    subject.unsubscribe(&a);
    EXPECT_EQ(subject.m_observers, (std::vector<Observer*>{&b, &a}));
    log.clear();
    char two[] = "2";
    subject.notify(two);
    EXPECT_EQ(log, (std::vector<std::string>{"b:2", "a:2"}));
}

TEST(ObserverTest, PausedObserversAreSkipped)
{
    std::vector<std::string> log;
    Recorder a("a", &log);
    Recorder b("b", &log);
    Recorder c("c", &log);
    Subject subject;
    subject.subscribe(&a);
    subject.subscribe(&b);
    subject.subscribe(&c);

    b.setPaused(true);
    EXPECT_TRUE(b.isPaused());
    char one[] = "1";
    subject.notify(one);
    b.setPaused(false);
    char two[] = "2";
    subject.notify(two);
    EXPECT_EQ(log, (std::vector<std::string>{"a:1", "c:1", "a:2", "b:2", "c:2"}));

    // The flag is read when the pass reaches the observer.
    log.clear();
    a.m_hook = [&](Subject*, void*) { c.setPaused(true); };
    char three[] = "3";
    subject.notify(three);
    EXPECT_EQ(log, (std::vector<std::string>{"a:3", "b:3"}));

    // An observer may pause itself from inside its update.
    log.clear();
    a.m_hook = [&](Subject*, void*) { a.setPaused(true); };
    c.setPaused(false);
    char four[] = "4";
    subject.notify(four);
    subject.notify(four);
    EXPECT_EQ(log, (std::vector<std::string>{"a:4", "b:4", "c:4", "b:4", "c:4"}));
}

TEST(ObserverTest, ListChangesDuringAPass)
{
    std::vector<std::string> log;
    Recorder a("a", &log);
    Recorder b("b", &log);
    Recorder c("c", &log);
    Recorder late("late", &log);
    Subject subject;
    subject.subscribe(&a);
    subject.subscribe(&b);
    subject.subscribe(&c);

    // b leaves from inside its own update; the others still get the event once.
    b.m_hook = [&](Subject* s, void*) { s->unsubscribe(&b); };
    // a subscribes a newcomer, which gets only later events.
    a.m_hook = [&](Subject* s, void*) {
        if (late.m_count == 0 && a.m_count == 1)
            s->subscribe(&late);
    };
    char one[] = "1";
    subject.notify(one);
    EXPECT_EQ(log, (std::vector<std::string>{"a:1", "b:1", "c:1"}));
    char two[] = "2";
    subject.notify(two);
    EXPECT_EQ(log, (std::vector<std::string>{"a:1", "b:1", "c:1", "a:2", "c:2", "late:2"}));

    // An observer unsubscribed by another during the pass is not delivered to:
    // its owner may already be deleting it.
    log.clear();
    a.m_hook = [&](Subject* s, void*) { s->unsubscribe(&c); };
    char three[] = "3";
    subject.notify(three);
    EXPECT_EQ(log, (std::vector<std::string>{"a:3", "late:3"}));
}

TEST(ObserverTest, NestedNotifyOnTheSameSubject)
{
    Recorder a;
    Subject subject;
    subject.subscribe(&a);
    a.m_hook = [&](Subject* s, void* data) {
        if (a.m_count < 3)
            s->notify(data);
        else
            s->unsubscribe(&a);
    };
    subject.notify(kEvent);
    EXPECT_EQ(a.m_count, 3);
    EXPECT_TRUE(subject.m_observers.empty());
}

TEST(ObserverTest, AThrowingUpdateDoesNotStopThePass)
{
    std::vector<std::string> log;
    Recorder a("a", &log);
    Recorder b("b", &log);
    Recorder c("c", &log);
    a.m_hook = [](Subject*, void*) { throw std::runtime_error("boom"); };
    b.m_hook = [](Subject*, void*) { throw 7; };
    Subject subject;
    subject.subscribe(&a);
    subject.subscribe(&b);
    subject.subscribe(&c);
    char one[] = "1";
    EXPECT_NO_THROW(subject.notify(one));
    EXPECT_EQ(log, (std::vector<std::string>{"a:1", "b:1", "c:1"}));

    // Nothing is left counted as in flight: unsubscribing does not wait.
    subject.unsubscribe(&a);
    subject.unsubscribe(&b);
    EXPECT_EQ(subject.m_observers, (std::vector<Observer*>{&c}));
}

// unsubscribe returns only after a delivery under way on another thread has
// finished, so the owner can delete the observer right after it.
TEST(ObserverTest, UnsubscribeWaitsForADeliveryOnAnotherThread)
{
    Recorder a;
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::atomic<bool> left{false};
    a.m_hook = [&](Subject*, void*) {
        entered = true;
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        left = true;
    };
    Subject subject;
    subject.subscribe(&a);

    std::thread notifier([&] { subject.notify(kEvent); });
    ASSERT_TRUE(waitUntil([&] { return entered.load(); }));

    std::atomic<bool> unsubscribed{false};
    std::atomic<bool> leftWhenReturned{false};
    std::thread owner([&] {
        subject.unsubscribe(&a);
        leftWhenReturned = left.load();
        unsubscribed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(unsubscribed);
    release = true;
    owner.join();
    notifier.join();
    EXPECT_TRUE(unsubscribed);
    EXPECT_TRUE(leftWhenReturned);
    EXPECT_EQ(a.m_count, 1);
}

// The same observer leaves from inside its update on two threads at once:
// neither call may wait for the other.
TEST(ObserverTest, SelfUnsubscribeWhileAnotherThreadDelivers)
{
    Recorder a;
    std::atomic<int> inside{0};
    std::atomic<bool> release{false};
    a.m_hook = [&](Subject* s, void*) {
        ++inside;
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        s->unsubscribe(&a);
    };
    Subject subject;
    subject.subscribe(&a);

    std::thread first([&] { subject.notify(kEvent); });
    std::thread second([&] { subject.notify(kEvent); });
    ASSERT_TRUE(waitUntil([&] { return inside.load() == 2; }));
    release = true;
    first.join();
    second.join();
    EXPECT_EQ(a.m_count, 2);
    EXPECT_TRUE(subject.m_observers.empty());
}

// Observers come and go on other threads (and are deleted right after they
// leave) while several threads notify without pause. Any delivery to a
// deleted observer or any unguarded list change is caught by the marker
// check or the address sanitizer.
TEST(ObserverTest, SubscribeUnsubscribeAndDeleteWhileOthersNotify)
{
    Subject subject;
    Recorder resident;
    subject.subscribe(&resident);

    std::atomic<bool> done{false};
    std::vector<std::thread> notifiers;
    for (int i = 0; i < 3; ++i) {
        notifiers.emplace_back([&] {
            while (!done)
                subject.notify(kEvent);
        });
    }

    std::vector<std::thread> owners;
    std::atomic<int> deleted{0};
    for (int i = 0; i < 3; ++i) {
        owners.emplace_back([&] {
            for (int round = 0; round < 150; ++round) {
                auto* observer = new Recorder();
                // Slow enough that deliveries overlap the unsubscribe.
                observer->m_hook = [](Subject*, void*) { std::this_thread::sleep_for(std::chrono::microseconds(50)); };
                subject.subscribe(observer);
                waitUntil([&] { return observer->m_count.load() > 0; }, 200);
                subject.unsubscribe(observer);
                delete observer;
                ++deleted;
            }
        });
    }
    for (auto& t : owners)
        t.join();
    done = true;
    for (auto& t : notifiers)
        t.join();

    EXPECT_EQ(deleted, 450);
    EXPECT_GT(resident.m_count, 0);
    EXPECT_EQ(subject.m_observers, (std::vector<Observer*>{&resident}));
}

// Observers that leave from inside their own update, on several notifying
// threads at once, while their owners delete them as soon as they are gone.
TEST(ObserverTest, SelfUnsubscribeThenDeleteUnderConcurrentNotify)
{
    Subject subject;
    std::atomic<bool> done{false};
    std::vector<std::thread> notifiers;
    for (int i = 0; i < 3; ++i) {
        notifiers.emplace_back([&] {
            while (!done)
                subject.notify(kEvent);
        });
    }

    for (int round = 0; round < 200; ++round) {
        auto* observer = new Recorder();
        std::atomic<bool> gone{false};
        observer->m_hook = [observer, &gone](Subject* s, void*) {
            s->unsubscribe(observer);
            gone = true;
        };
        subject.subscribe(observer);
        ASSERT_TRUE(waitUntil([&] { return gone.load(); }));
        // The owner makes sure, as the daemon's owners do, then deletes.
        subject.unsubscribe(observer);
        delete observer;
    }
    done = true;
    for (auto& t : notifiers)
        t.join();
    EXPECT_TRUE(subject.m_observers.empty());
}
