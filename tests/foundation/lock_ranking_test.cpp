/*
 * Checks that RankedMutex lets a thread take locks only in rising rank order, and that it still
 * works as a plain mutex with the standard guards and a condition variable. The first two tests
 * run in every build and cover permitted use. The death tests need LOCK_RANKING_CHECKS; each
 * breaks one rule in a child process and matches the message it dies with, so the parent's mutexes
 * stay unlocked from one EXPECT_DEATH to the next.
 */
#include "foundation/lock_ranking.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

TEST(RankedMutex, locksTakenInRankOrderAndReleasedInAnyOrderPass) {
    RankedMutex<LockRank::PeerCore> core;
    RankedMutex<LockRank::PeerSyncQueue> syncQueue;
    RankedMutex<LockRank::SharedBlockTable> table;
    RankedMutex<LockRank::RecordPool> pool;
    // Repeating the round shows that the out-of-order release leaves no stale entry behind: one
    // would make taking core fail in the next round.
    for (int round = 0; round < 3; ++round) {
        std::unique_lock outer(core);
        std::unique_lock middle(syncQueue);
        {
            const std::lock_guard inner(table);
            const std::lock_guard innermost(pool);
        }
        outer.unlock();  // released before the lock taken after it
        // Only syncQueue is still held here, and table ranks after it, so releasing core early
        // must not disturb what is known of the remaining lock.
        const std::lock_guard again(table);
    }
    // Every lock is free again, for this thread and for another.
    std::thread other([&] {
        const std::lock_guard outer(core);
        ASSERT_TRUE(syncQueue.try_lock());
        const std::lock_guard innermost(pool);
        syncQueue.unlock();
    });
    other.join();
}

TEST(RankedMutex, waitsOnAConditionVariableAndExcludesOtherThreads) {
    RankedMutex<LockRank::PeerReceiveQueue> lock;
    // The _any variant is needed because std::condition_variable waits only on a
    // std::unique_lock<std::mutex>.
    std::condition_variable_any changed;
    int counter = 0;
    bool ready = false;
    std::thread other([&] {
        for (int i = 0; i < 10000; ++i) {
            const std::lock_guard guard(lock);
            ++counter;
        }
        {
            const std::lock_guard guard(lock);
            ready = true;
        }
        changed.notify_all();
    });
    for (int i = 0; i < 10000; ++i) {
        const std::lock_guard guard(lock);
        ++counter;
    }
    {
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return ready; });
        // The wait gave the lock up and took it again: a lock ranked after it may be taken.
        RankedMutex<LockRank::RecordPool> pool;
        const std::lock_guard inner(pool);
        // The other thread sets ready after its last increment and under the same lock, so both
        // loops are complete here: 10000 + 10000.
        EXPECT_EQ(counter, 20000);
    }
    other.join();
}

#ifdef LOCK_RANKING_CHECKS

class LockRankingDeathTest : public testing::Test {
protected:
    // The process that dies is run afresh, so the threads of other tests do not matter.
    LockRankingDeathTest() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(LockRankingDeathTest, aLockRankedBeforeOneHeldAborts) {
    RankedMutex<LockRank::PeerCore> core;
    RankedMutex<LockRank::PeerReceiveQueue> receiveQueue;
    RankedMutex<LockRank::PeerSyncQueue> syncQueue;
    RankedMutex<LockRank::RecordPool> pool;
    EXPECT_DEATH(
        {
            const std::lock_guard inner(receiveQueue);
            const std::lock_guard outer(core);
        },
        "PeerCore \\(rank [0-9]+\\) taken out of order while holding PeerReceiveQueue");
    // Out of order below the innermost lock held too, and by try_lock.
    EXPECT_DEATH(
        {
            const std::lock_guard a(core);
            const std::lock_guard b(pool);
            if (syncQueue.try_lock()) {
                // Reached only if try_lock wrongly succeeds; the child then survives and
                // EXPECT_DEATH fails.
                syncQueue.unlock();
            }
        },
        "PeerSyncQueue \\(rank [0-9]+\\) taken out of order while holding RecordPool");
}

// Ranks must rise strictly: two different mutexes of equal rank count as out of order, since
// nothing says which goes first.
TEST_F(LockRankingDeathTest, twoLocksOfOneRankHeldTogetherAbort) {
    RankedMutex<LockRank::RecordPool> envelopes;
    RankedMutex<LockRank::RecordPool> messages;
    EXPECT_DEATH(
        {
            const std::lock_guard first(envelopes);
            const std::lock_guard second(messages);
        },
        "RecordPool \\(rank [0-9]+\\) taken out of order while holding RecordPool");
}

TEST_F(LockRankingDeathTest, aLockTakenAgainByItsHolderAborts) {
    RankedMutex<LockRank::PeerWake> wake;
    RankedMutex<LockRank::RecordPool> pool;
    EXPECT_DEATH(
        {
            const std::lock_guard first(wake);
            const std::lock_guard second(wake);
        },
        "PeerWake \\(rank [0-9]+\\) taken again by the thread that holds it");
    // With pool held on top, wake is both held already and ranked too early; the message must name
    // the repeated taking, not the order.
    EXPECT_DEATH(
        {
            const std::lock_guard first(wake);
            const std::lock_guard inner(pool);
            if (wake.try_lock()) {
                wake.unlock();
            }
        },
        "PeerWake \\(rank [0-9]+\\) taken again by the thread that holds it");
}

TEST_F(LockRankingDeathTest, aLockReleasedByAThreadThatDoesNotHoldItAborts) {
    RankedMutex<LockRank::StatusBoard> board;
    // The thread holds no lock at all here, so the release must be caught with nothing recorded as
    // held.
    EXPECT_DEATH(board.unlock(),
                 "StatusBoard \\(rank [0-9]+\\) released by a thread that does not hold it");
}

#endif
