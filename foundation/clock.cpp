#include "foundation/clock.h"

#include <algorithm>
#include <mutex>

#include "foundation/platform.h"

namespace {

std::once_flag calibrationOnce;
std::int64_t ticksPerMs = 1;
std::int64_t ticksPerUs = 1;

}  // namespace

void Clock::initialize() {
    std::call_once(calibrationOnce, [] {
        ticksPerMs = ticksPerMsFor(platformCounterFrequency());
        ticksPerUs = std::max<std::int64_t>(1, platformCounterFrequency() / 1'000'000);
    });
}

std::int64_t Clock::getTimeMs() {
    initialize();
    return countToMs(platformCounterValue(), ticksPerMs);
}

std::int64_t Clock::getTimeUs() {
    initialize();
    return platformCounterValue() / ticksPerUs;
}
