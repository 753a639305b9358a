/*
 * Pins three circular orderings at their edges: 32-bit times, sequence values modulo 256 and
 * message numbers modulo 8000. The answers depend on forward distance, so a value just past the
 * wrap still counts as later.
 */
#include "delivery/wrap_around.h"

#include <gtest/gtest.h>

TEST(WrapAround, timesCompareAcrossTheThirtyTwoBitWrap) {
    EXPECT_TRUE(isTimeBefore(0xFFFFFF00u, 0x00000010u));
    EXPECT_FALSE(isTimeBefore(0x00000010u, 0xFFFFFF00u));
    EXPECT_FALSE(isTimeBefore(500, 500));  // equal is not before: not yet due
    EXPECT_TRUE(isTimeBefore(499, 500));
}

TEST(WrapAround, sequenceValuesAreOlderUpTo128StepsBehind) {
    EXPECT_FALSE(isOlderSeq(0, 0));
    EXPECT_FALSE(isOlderSeq(127, 0));
    EXPECT_TRUE(isOlderSeq(128, 0));
    EXPECT_TRUE(isOlderSeq(255, 0));
    // Expected 200: 200..255 and 0..71 are accepted, 72..199 are older.
    EXPECT_FALSE(isOlderSeq(255, 200));
    EXPECT_FALSE(isOlderSeq(0, 200));
    EXPECT_FALSE(isOlderSeq(71, 200));
    EXPECT_TRUE(isOlderSeq(72, 200));
    EXPECT_TRUE(isOlderSeq(199, 200));
}

TEST(WrapAround, messageNumbersAreNewerUpToHalfTheSpaceAhead) {
    EXPECT_EQ(nextNumberAfter(7999), 0);
    EXPECT_EQ(nextNumberAfter(0), 1);
    // From 7990 it takes 10 steps to reach 0 and 10 more to reach 10. Newer means a distance of 1
    // to 3999.
    EXPECT_EQ(numberDistance(7990, 10), 20);
    EXPECT_TRUE(isNewerNumber(10, 7990));
    EXPECT_FALSE(isNewerNumber(7990, 10));
    EXPECT_TRUE(isNewerNumber(3999, 0));
    EXPECT_FALSE(isNewerNumber(4000, 0));  // as far behind as ahead: behind
    EXPECT_FALSE(isNewerNumber(5, 5));
}
