/*
 * Files the length of each main loop turn in a histogram and answers readers on other threads. The
 * loop's side adds to one slot and to the sum, then publishes when the pass ended. Readers load
 * the atomics one by one without a lock, so a reading taken during a pass's update may hold its
 * count but not yet its duration.
 */
#include "server/operations/loop_watch.h"

#include <algorithm>

void LoopWatch::passed(std::int64_t wokeUs) {
    const std::int64_t nowUs = clock.nowUs();
    const std::int64_t durationUs = std::max<std::int64_t>(0, nowUs - wokeUs);
    const double seconds = static_cast<double>(durationUs) / 1e6;
    std::size_t bucket = 0;
    // A bound belongs to its own bucket: 1000 us is 0.001 s and stops at index 1, 3000 us at index
    // 3. Anything above 1 s ends at index 11, the extra slot.
    while (bucket < LoopFigures::BucketCount && seconds > LoopFigures::BucketBounds[bucket]) {
        ++bucket;
    }
    counts[bucket].fetch_add(1, std::memory_order_relaxed);
    durationSumUs.fetch_add(durationUs, std::memory_order_relaxed);
    lastPassUs.store(nowUs, std::memory_order_relaxed);
    // Released last, so a reader that acquires true also sees a stored pass time, not the initial
    // 0.
    anyPass.store(true, std::memory_order_release);
}

LoopFigures LoopWatch::figures() const {
    LoopFigures result;
    // The count is the buckets' sum, so that the +Inf bucket always equals it.
    for (std::size_t i = 0; i < LoopFigures::BucketCount; ++i) {
        result.buckets[i] = counts[i].load(std::memory_order_relaxed);
        result.passes += result.buckets[i];
    }
    result.slower = counts[LoopFigures::BucketCount].load(std::memory_order_relaxed);
    result.passes += result.slower;
    result.durationSumSeconds =
        static_cast<double>(durationSumUs.load(std::memory_order_relaxed)) / 1e6;
    if (anyPass.load(std::memory_order_acquire)) {
        // A pass may end between the two reads and make the difference negative, hence the clamp
        // below.
        const std::int64_t sinceUs = clock.nowUs() - lastPassUs.load(std::memory_order_relaxed);
        result.secondsSinceLastPass = static_cast<double>(std::max<std::int64_t>(0, sinceUs)) / 1e6;
    }
    return result;
}

bool LoopWatch::passedWithin(std::int64_t limitMs) const {
    if (!anyPass.load(std::memory_order_acquire)) {
        return false;
    }
    return clock.nowUs() - lastPassUs.load(std::memory_order_relaxed) <= limitMs * 1000;
}
