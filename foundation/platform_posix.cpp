// POSIX (Linux) implementation of foundation/platform.h.
#include <time.h>

#include <cerrno>

#include "foundation/platform.h"

std::int64_t platformCounterFrequency() {
    return 1'000'000'000;
}

std::int64_t platformCounterValue() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

void platformSleepMs(std::uint32_t ms) {
    timespec remaining{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}
