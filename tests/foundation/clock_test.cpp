/*
 * Checks the tick-to-millisecond conversion with fixed numbers, and the live clock under
 * concurrent first use and after a real sleep.
 */
#include "foundation/clock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "foundation/platform.h"

TEST(Clock, truncatedTicksPerMsMakesTheClockRunSlightlyFast) {
    const std::int64_t ticksPerMs = Clock::ticksPerMsFor(3'579'545);
    EXPECT_EQ(ticksPerMs, 3579);
    // Dividing 3579545 by 1000 loses 545 ticks, so 1000 ms are reached after 3579000 ticks, about
    // 0.15 ms early.
    EXPECT_EQ(Clock::countToMs(3'579'000, ticksPerMs), 1000);
    EXPECT_EQ(Clock::countToMs(3'578'999, ticksPerMs), 999);
    EXPECT_EQ(Clock::ticksPerMsFor(1'000'000'000), 1'000'000);
}

TEST(Clock, firstUseFromManyThreadsAtOnceGivesConsistentTimes) {
    // Whichever thread comes first calibrates; none may read a half-set clock (checked by TSan).
    std::vector<std::int64_t> times(4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < times.size(); ++i) {
        // Threads write separate elements of a vector sized beforehand, so only the clock is
        // shared; i is copied because the loop changes it.
        threads.emplace_back([&times, i] { times[i] = Clock::getTimeMs(); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    const std::int64_t after = Clock::getTimeMs();
    for (std::int64_t time : times) {
        EXPECT_GE(time, 0);
        EXPECT_LE(time, after);
    }
}

TEST(Clock, advancesWithRealTime) {
    const SystemTimeSource source;
    const std::int64_t before = source.nowMs();
    platformSleepMs(20);
    const std::int64_t after = Clock::getTimeMs();
    EXPECT_GE(after - before, 19);  // both ends truncate to whole milliseconds
}
