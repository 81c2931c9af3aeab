/*
 * Checks WorkerScope, whose lifetime marks on the current thread either a worker's own run (built
 * from a Thread alone) or work handed to an owner by a worker with a session number. runs asks
 * whether an own-run scope for that worker is open, and of returns the innermost open handed scope
 * for an owner; neither sees a scope after it is destroyed or from another thread.
 */
#include "protocol/workerscope.h"
#include "util/thread.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// A Thread whose run does nothing; the tests only need distinct Thread addresses to name in
// scopes.
class IdleThread : public Thread {
public:
    void run() override {}
};

} // namespace

TEST(WorkerScopeTest, AWorkersOwnRunIsNotWorkHandedToAnOwner)
{
    IdleThread worker;
    IdleThread other;
    int owner = 0;
    EXPECT_FALSE(WorkerScope::runs(&worker));
    {
        // Work for an owner handed over by worker is not worker's own run.
        WorkerScope handed(&owner, &worker, 7);
        EXPECT_FALSE(WorkerScope::runs(&worker));
        {
            WorkerScope run(&worker);
            EXPECT_TRUE(WorkerScope::runs(&worker));
            EXPECT_FALSE(WorkerScope::runs(&other));
            EXPECT_FALSE(WorkerScope::runs(nullptr));
            // An own-run scope opened inside does not hide the owner's handed scope from of.
            EXPECT_EQ(WorkerScope::of(&owner), &handed);
        }
        EXPECT_FALSE(WorkerScope::runs(&worker));
    }
    EXPECT_FALSE(WorkerScope::runs(&worker));
    EXPECT_EQ(WorkerScope::of(&owner), nullptr);
}

TEST(WorkerScopeTest, TheInnermostScopeOfAnOwnerCountsAndTheOuterComesBack)
{
    IdleThread oldManager;
    IdleThread newManager;
    int owner = 0;
    int otherOwner = 0;
    WorkerScope outer(&owner, &oldManager, 1);
    {
        WorkerScope inner(&owner, &newManager, 2);
        // A later scope for a different owner does not shadow the lookup for owner.
        WorkerScope unrelated(&otherOwner, &oldManager, 9);
        const WorkerScope* found = WorkerScope::of(&owner);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->worker(), &newManager);
        EXPECT_EQ(found->session(), 2u);
        EXPECT_EQ(WorkerScope::of(&otherOwner), &unrelated);
    }
    const WorkerScope* found = WorkerScope::of(&owner);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->worker(), &oldManager);
    EXPECT_EQ(found->session(), 1u);
    EXPECT_EQ(WorkerScope::of(&otherOwner), nullptr);
    EXPECT_EQ(WorkerScope::of(nullptr), nullptr);
}

TEST(WorkerScopeTest, AScopeIsSeenOnlyOnItsOwnThread)
{
    IdleThread worker;
    int owner = 0;
    WorkerScope run(&worker);
    WorkerScope handed(&owner, &worker, 3);
    bool runsThere = true;
    // Both results start at the opposite of the expected value, so the checks pass only if the
    // other thread overwrote them.
    const WorkerScope* foundThere = &handed;
    std::thread other([&] {
        runsThere = WorkerScope::runs(&worker);
        foundThere = WorkerScope::of(&owner);
    });
    other.join();
    EXPECT_FALSE(runsThere);
    EXPECT_EQ(foundThere, nullptr);
    EXPECT_TRUE(WorkerScope::runs(&worker));
}
