#pragma once
// The process clock: milliseconds on the platform's monotonic counter. Every user keeps only the
// low 32 bits and compares them as unsigned 32-bit values, so time wraps after about 49.7 days.

#include <cstdint>

#include "foundation/time_source.h"

class Clock {
public:
    // Reads the counter frequency once for the whole process. getTimeMs calls it on first use;
    // calling it from several threads at once is safe and the calibration happens only once.
    static void initialize();
    static std::int64_t getTimeMs();
    // The same counter in microseconds.
    static std::int64_t getTimeUs();

    // The conversion, kept apart so it can be checked with any frequency: ticksPerMs is
    // truncated, so a frequency that is not a multiple of 1000 makes the clock run slightly fast.
    static std::int64_t ticksPerMsFor(std::int64_t frequency) { return frequency / 1000; }
    static std::int64_t countToMs(std::int64_t counter, std::int64_t ticksPerMs) {
        return counter / ticksPerMs;
    }
};

// The TimeSource that the running server hands to the game and the delivery engine.
class SystemTimeSource final : public TimeSource {
public:
    std::int64_t nowMs() const override { return Clock::getTimeMs(); }
    std::int64_t nowUs() const override { return Clock::getTimeUs(); }
};
