#include "command/connectarbiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

// Two requests close together reach the preparation in either order: the
// newer one prepares, the older one gives way whichever came first.
TEST(ConnectArbiter, TheNewerRequestPreparesWhicheverArrivesFirst)
{
    struct Case {
        const char* name;
        std::vector<int> order; // which of the two requests (1 older, 2 newer) prepares first
        std::vector<bool> admitted;
    };
    for (const Case& c : {Case{"older first", {1, 2}, {true, true}}, Case{"newer first", {2, 1}, {true, false}}}) {
        SCOPED_TRACE(c.name);
        ConnectArbiter arbiter;
        const std::uint64_t older = arbiter.nextSequence();
        const std::uint64_t newer = arbiter.nextSequence();
        EXPECT_LT(older, newer);
        EXPECT_EQ(arbiter.lastSequence(), newer);
        std::vector<bool> admitted;
        for (int which : c.order)
            admitted.push_back(arbiter.admitPreparation(which == 1 ? older : newer));
        EXPECT_EQ(admitted, c.admitted);
    }
}

// One DISCONNECT is owed one final state: the first claim gets it, and a
// final state the dispatcher sent meanwhile answers it.
TEST(ConnectArbiter, ADisconnectIsOwedOneFinalState)
{
    ConnectArbiter arbiter;
    EXPECT_FALSE(arbiter.claimFinalState()) << "nothing is owed before a DISCONNECT";

    arbiter.noteDisconnectRequest();
    EXPECT_EQ(arbiter.disconnectRequests(), 1u);
    EXPECT_TRUE(arbiter.claimFinalState());
    EXPECT_FALSE(arbiter.claimFinalState());

    arbiter.noteDisconnectRequest();
    arbiter.noteFinalStateSent();
    EXPECT_EQ(arbiter.disconnectRequests(), 2u);
    EXPECT_FALSE(arbiter.claimFinalState()) << "the final state already sent is the answer";
}

TEST(ConnectArbiter, OnlyOneOfManyClaimsGetsTheFinalState)
{
    for (int round = 0; round < 50; ++round) {
        ConnectArbiter arbiter;
        arbiter.noteDisconnectRequest();
        std::atomic<int> claimed{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([&] {
                if (arbiter.claimFinalState())
                    ++claimed;
            });
        for (std::thread& t : threads)
            t.join();
        ASSERT_EQ(claimed.load(), 1);
    }
}

// A DISCONNECT waits only for the requests made before it that still have
// work ahead, as each request itself tells.
TEST(ConnectArbiter, RequestsUnderWayUpToASequence)
{
    ConnectArbiter arbiter;
    std::atomic<bool> firstBusy{true};
    std::atomic<bool> secondBusy{false};
    int first = 0;
    int second = 0;
    const std::uint64_t one = arbiter.nextSequence();
    const std::uint64_t two = arbiter.nextSequence();
    arbiter.enlist(&first, one, [&] { return firstBusy.load(); });
    arbiter.enlist(&second, two, [&] { return secondBusy.load(); });

    struct Case {
        const char* name;
        bool firstBusy;
        bool secondBusy;
        std::uint64_t upTo;
        bool underWay;
    };
    for (const Case& c : {Case{"the first busy", true, false, one, true},
                          Case{"only a later one busy", false, true, one, false},
                          Case{"a later one busy, asked up to it", false, true, two, true},
                          Case{"none busy", false, false, two, false},
                          Case{"before any request", true, true, 0, false}}) {
        SCOPED_TRACE(c.name);
        firstBusy = c.firstBusy;
        secondBusy = c.secondBusy;
        EXPECT_EQ(arbiter.anyUnderWayUpTo(c.upTo), c.underWay);
    }

    firstBusy = true;
    arbiter.withdraw(&first);
    EXPECT_FALSE(arbiter.anyUnderWayUpTo(one)) << "a withdrawn request is never asked again";
    arbiter.withdraw(&second);
}

} // namespace
