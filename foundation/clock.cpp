#include "foundation/clock.h"

#include <mutex>

#include "foundation/platform.h"

namespace {

std::once_flag calibrationOnce;
std::int64_t ticksPerMs = 1;

}  // namespace

void Clock::initialize() {
    std::call_once(calibrationOnce, [] { ticksPerMs = ticksPerMsFor(platformCounterFrequency()); });
}

std::int64_t Clock::getTimeMs() {
    initialize();
    return countToMs(platformCounterValue(), ticksPerMs);
}
