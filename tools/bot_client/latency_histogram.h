#pragma once
// Relay latencies in fixed 50-microsecond buckets up to 5 s, so a run of any length keeps a
// bounded amount of memory; anything slower lands in one overflow bucket (the maximum is kept
// exactly). Percentiles are nearest-rank and report the upper edge of their bucket, so they
// err on the slow side by at most one bucket.

#include <cstdint>
#include <vector>

class LatencyHistogram {
public:
    static constexpr std::int64_t BucketUs = 50;
    static constexpr std::int64_t RangeUs = 5'000'000;

    LatencyHistogram();

    // Negative samples (a clock that went backwards) count as 0.
    void add(std::int64_t latencyUs);

    std::uint64_t count() const { return sampleCount; }
    std::int64_t maxUs() const { return largestUs; }
    std::int64_t minUs() const { return sampleCount ? smallestUs : 0; }
    double meanUs() const;
    // p in (0, 100]; 0 when there is no sample. The overflow bucket reports the maximum.
    std::int64_t percentileUs(double p) const;

private:
    std::vector<std::uint64_t> buckets;  // the last one is the overflow bucket
    std::uint64_t sampleCount = 0;
    double totalUs = 0.0;
    std::int64_t largestUs = 0;
    std::int64_t smallestUs = 0;
};
