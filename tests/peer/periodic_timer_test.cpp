// The peer's periodic timer on the 32-bit millisecond clock, across its wrap.

#include "peer/periodic_timer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

TEST(PeriodicTimer, firesAtOnceThenOncePerIntervalAcrossTheClockWrap) {
    const std::uint32_t start = 0u - 12000u;  // 12 s before the wrap
    struct Step {
        std::uint32_t nowMs;
        bool fires;
    };
    const std::vector<Step> steps = {
        {start, true},           // never fired: at once
        {start, false},          //
        {start + 5000, false},   // due only once more than the interval has passed
        {start + 5001, true},    //
        {start + 10001, false},  //
        {start + 10002, true},   // 1998 ms before the wrap; the next is due past it
        {start + 11000, false},  // not yet, though the sum of the last time and the interval
                                 // has wrapped and reads less than now
        {start + 12000, false},  // the clock reads 0
        {start + 15002, false},  // 3002: exactly the interval
        {start + 15003, true},   // past the wrap, the same pace
        {start + 15004, false},  //
        {start + 20004, true},   //
    };
    PeriodicTimer timer;
    for (const Step& step : steps) {
        EXPECT_EQ(timer.fire(step.nowMs, 5000), step.fires) << "at " << step.nowMs;
    }
}

TEST(PeriodicTimer, restartMakesItDueAtOnceAndTheIntervalMayChangeFromCallToCall) {
    PeriodicTimer timer;
    EXPECT_TRUE(timer.fire(100, 5000));
    EXPECT_FALSE(timer.fire(700, 5000));
    EXPECT_TRUE(timer.fire(701, 600));  // a shorter interval counts from the last firing
    timer.restart();
    EXPECT_TRUE(timer.fire(702, 5000));
    EXPECT_FALSE(timer.fire(703, 5000));
}
