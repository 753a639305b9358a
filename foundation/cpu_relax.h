#pragma once
// A hint to the processor that this thread is waiting in a loop for another one: it spends less
// power and yields the core's resources to a sibling thread meanwhile, for a few dozen cycles.

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

inline void relaxCpu() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}
