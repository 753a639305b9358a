#pragma once
// The three wrap-around orders of the delivery layer, each written once (the clock's in
// time_order.h).

#include <cstdint>

#include "delivery/envelope.h"
#include "delivery/time_order.h"

// 8-bit channel sequence values: value is older than reference when it lies 1 to 128 steps
// behind it. So with reference 0, 128..255 are older and 0..127 are not.
inline bool isOlderSeq(std::uint8_t value, std::uint8_t reference) {
    const auto behind = static_cast<std::uint8_t>(reference - value);
    return behind >= 1 && behind <= 128;
}

// Message numbers 0..7999: how many steps forward from `from` reach `to`.
inline int numberDistance(int from, int to) {
    return ((to - from) % NumberSpace + NumberSpace) % NumberSpace;
}

// Message numbers: a is newer than b when it lies 1 to 3999 steps ahead of it; 4000 ahead is
// as far behind, and counts as behind.
inline bool isNewerNumber(int a, int b) {
    const int ahead = numberDistance(b, a);
    return ahead >= 1 && ahead < NumberSpace / 2;
}

inline std::uint16_t nextNumberAfter(std::uint16_t number) {
    return static_cast<std::uint16_t>(number + 1 >= NumberSpace ? 0 : number + 1);
}
