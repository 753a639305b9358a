#include "tools/bot_client/latency_histogram.h"

#include <algorithm>
#include <cmath>

LatencyHistogram::LatencyHistogram() : buckets(RangeUs / BucketUs + 1, 0) {}

void LatencyHistogram::add(std::int64_t latencyUs) {
    latencyUs = std::max<std::int64_t>(latencyUs, 0);
    // Bucket i holds (i x BucketUs, (i + 1) x BucketUs], so a whole bucket width reads exactly.
    std::size_t index = std::min<std::size_t>(
        static_cast<std::size_t>(std::max<std::int64_t>(latencyUs - 1, 0) / BucketUs),
        buckets.size() - 1);
    ++buckets[index];
    largestUs = sampleCount ? std::max(largestUs, latencyUs) : latencyUs;
    smallestUs = sampleCount ? std::min(smallestUs, latencyUs) : latencyUs;
    ++sampleCount;
    totalUs += static_cast<double>(latencyUs);
}

double LatencyHistogram::meanUs() const {
    return sampleCount ? totalUs / static_cast<double>(sampleCount) : 0.0;
}

std::int64_t LatencyHistogram::percentileUs(double p) const {
    if (sampleCount == 0) {
        return 0;
    }
    p = std::clamp(p, 0.0, 100.0);
    auto rank = static_cast<std::uint64_t>(std::ceil(p / 100.0 * static_cast<double>(sampleCount)));
    rank = std::clamp<std::uint64_t>(rank, 1, sampleCount);
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < buckets.size(); ++i) {
        seen += buckets[i];
        if (seen >= rank) {
            if (i + 1 == buckets.size()) {
                return largestUs;
            }
            // The upper edge of the bucket, but never above what was actually seen.
            return std::min(static_cast<std::int64_t>(i + 1) * BucketUs, largestUs);
        }
    }
    return largestUs;
}
