#include "tools/bot_client/latency_histogram.h"

#include <gtest/gtest.h>

TEST(LatencyHistogram, percentilesAreNearestRankWithinOneBucket) {
    LatencyHistogram histogram;
    EXPECT_EQ(histogram.percentileUs(50), 0);
    for (int ms = 1; ms <= 100; ++ms) {
        histogram.add(ms * 1000 + 10);
    }
    EXPECT_EQ(histogram.count(), 100u);
    EXPECT_EQ(histogram.percentileUs(50), 50'050);  // the 50th sample's bucket ends at 50.05 ms
    EXPECT_EQ(histogram.percentileUs(99), 99'050);
    EXPECT_EQ(histogram.percentileUs(100), 100'010);  // never above the largest sample
    EXPECT_EQ(histogram.minUs(), 1010);
    EXPECT_DOUBLE_EQ(histogram.meanUs(), 50'510.0);
}

TEST(LatencyHistogram, slowAndNegativeSamplesStayCounted) {
    LatencyHistogram histogram;
    histogram.add(-5);
    histogram.add(9'000'000);
    histogram.add(7'000'000);
    EXPECT_EQ(histogram.minUs(), 0);
    EXPECT_EQ(histogram.maxUs(), 9'000'000);
    EXPECT_EQ(histogram.percentileUs(50), 9'000'000);  // overflow bucket reports the maximum
    EXPECT_EQ(histogram.percentileUs(1), LatencyHistogram::BucketUs);  // 0 µs, bucket edge
}
