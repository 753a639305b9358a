#pragma once
// The order of the 32-bit millisecond clock, the first of the delivery layer's wrap-around
// orders (wrap_around.h), apart so that a timer of the public headers needs nothing more.

#include <cstdint>

// 32-bit millisecond times: whether a comes before b, across the wrap after about 49.7 days.
inline bool isTimeBefore(std::uint32_t a, std::uint32_t b) {
    return static_cast<std::int32_t>(a - b) < 0;
}
