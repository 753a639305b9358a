#pragma once
// The operating system as the rest of the program sees it. Every system call of the program is
// made behind these declarations (platform_posix.cpp); nothing else includes a system header for
// time, sockets or name look-up, and nothing else needs a platform #ifdef.

#include <cstdint>

// Monotonic counter: ticks since the platform's own zero (not the program start).
std::int64_t platformCounterFrequency();  // ticks per second
std::int64_t platformCounterValue();

void platformSleepMs(std::uint32_t ms);
