#pragma once
// Game time. The rules count in units of 100 ms, but the arithmetic never touches an absolute
// time in a float: every projectile time is a 64-bit clock reading, and only the difference of
// two readings (exact in integers) is scaled. A flight therefore goes the same way whether the
// host has been up for a minute or for weeks, and across the 32-bit wrap of the wire's times.

#include <cstdint>

inline constexpr double GameUnitsPerMs = 0.01;  // one unit of game time is 100 ms

// The low 32 bits of the clock: what goes into a message's Timestamp prefix.
inline std::uint32_t wireTimeMs(std::int64_t clockMs) {
    return static_cast<std::uint32_t>(clockMs);
}

// Places a 32-bit time from the wire on the 64-bit clock: the reading within 2^31 ms of nowMs
// whose low 32 bits are wireMs. A time sent just before the wrap and read just after it lands
// a few milliseconds in the past, not 49 days in the future.
inline std::int64_t unwrapWireTime(std::uint32_t wireMs, std::int64_t nowMs) {
    return nowMs + static_cast<std::int32_t>(wireMs - wireTimeMs(nowMs));
}

// Game-time units elapsed from fromMs to toMs; negative when toMs is earlier.
inline double gameUnitsBetween(std::int64_t fromMs, std::int64_t toMs) {
    return static_cast<double>(toMs - fromMs) * GameUnitsPerMs;
}
