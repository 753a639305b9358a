#pragma once
// How the main loop keeps pace, for /metrics and /healthz: the duration of every pass (a turn of
// the loop that stepped the world, from the moment it woke to the end of its hooks) in a fixed
// histogram, and when the last pass ended. The loop writes, the HTTP threads read, all through
// atomics, so a reader never holds the loop up and sees a stuck loop as one whose last pass grows
// old while it watches.

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>

#include "foundation/time_source.h"

// One reading of a LoopWatch.
struct LoopFigures {
    static constexpr std::size_t BucketCount = 11;
    // The buckets' upper bounds in seconds; a last bucket, +Inf, takes the rest.
    static constexpr std::array<double, BucketCount> BucketBounds = {
        0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0};

    std::array<std::uint64_t, BucketCount> buckets{};  // per bucket, not cumulative
    std::uint64_t slower = 0;                          // passes above the last bound
    std::uint64_t passes = 0;
    double durationSumSeconds = 0;
    // Since the last pass ended; none before the first.
    std::optional<double> secondsSinceLastPass;
};

class LoopWatch {
public:
    explicit LoopWatch(const TimeSource& timeSource) : clock(timeSource) {}

    // Main loop: the turn that just stepped woke at `wokeUs` on this watch's clock.
    void passed(std::int64_t wokeUs);
    // Any thread.
    LoopFigures figures() const;
    // Any thread: true when a pass ended within the last `limitMs`; false before the first.
    bool passedWithin(std::int64_t limitMs) const;

private:
    const TimeSource& clock;
    std::array<std::atomic<std::uint64_t>, LoopFigures::BucketCount + 1> counts{};
    std::atomic<std::int64_t> durationSumUs{0};
    std::atomic<std::int64_t> lastPassUs{0};
    std::atomic<bool> anyPass{false};
};
