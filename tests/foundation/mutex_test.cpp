/*
 * Two threads each add 10000 to a plain int under a Mutex they lock twice, so a lost update shows
 * as a total below 20000.
 */
#include "foundation/mutex.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

TEST(Mutex, ownerMayLockAgainAndOthersWaitUntilEveryLockIsUndone) {
    Mutex mutex;
    int counter = 0;
    auto work = [&] {
        for (int i = 0; i < 10000; ++i) {
            std::lock_guard outer(mutex);
            std::lock_guard inner(mutex);  // re-entry by the owner must not block
            ++counter;
        }
    };
    std::thread other(work);
    work();
    other.join();
    EXPECT_EQ(counter, 20000);
}
