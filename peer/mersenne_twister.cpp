/*
 * Produces 32-bit pseudo-random words from a 624-word state and shares one generator across the
 * process behind a lock. Seeding marks the state as used up, so the next draw regenerates all of
 * it; the draws after that read and scramble one word each.
 */
#include "peer/mersenne_twister.h"

#include <mutex>

#include "foundation/lock_ranking.h"

namespace {
constexpr int ShiftWords = 397;
constexpr std::uint32_t MatrixA = 0x9908B0DFu;
constexpr std::uint32_t UpperBit = 0x80000000u;
constexpr std::uint32_t LowerBits = 0x7FFFFFFFu;
}  // namespace

void MersenneTwister::seed(std::uint32_t value) {
    // The low bit keeps every word odd, so the state cannot be all zero, which would yield only
    // zeros; seeds 8 and 9 give the same sequence.
    std::uint32_t word = value | 1u;
    for (std::uint32_t& entry : state_) {
        entry = word;
        word *= 69069u;
    }
    position_ = StateWords;  // the next draw regenerates the state
    seeded_ = true;
}

void MersenneTwister::regenerate() {
    // Works in place, so the order matters: from i = 227 on, (i + 397) % 624 lands on words
    // already renewed.
    for (int i = 0; i < StateWords; ++i) {
        const std::uint32_t mixed =
            (state_[i] & UpperBit) | (state_[(i + 1) % StateWords] & LowerBits);
        state_[i] = state_[(i + ShiftWords) % StateWords] ^ (mixed >> 1) ^
                    ((mixed & 1u) != 0 ? MatrixA : 0u);
    }
    position_ = 0;
}

std::uint32_t MersenneTwister::next() {
    if (!seeded_) {
        seed(DefaultSeed);
    }
    if (position_ >= StateWords) {
        regenerate();
    }
    std::uint32_t value = state_[position_++];
    value ^= value >> 11;
    value ^= (value << 7) & 0x9D2C5680u;
    value ^= (value << 15) & 0xEFC60000u;
    value ^= value >> 18;
    return value;
}

namespace {

struct ProcessGenerator {
    RankedMutex<LockRank::SeedGenerator> lock;
    MersenneTwister generator;
};

ProcessGenerator& processGenerator() {
    static ProcessGenerator instance;
    return instance;
}

}  // namespace

void seedProcessGenerator(std::uint32_t value) {
    ProcessGenerator& shared = processGenerator();
    std::lock_guard guard(shared.lock);
    shared.generator.seed(value);
}

std::uint32_t drawOddSeed() {
    ProcessGenerator& shared = processGenerator();
    std::lock_guard guard(shared.lock);
    const std::uint32_t draw = shared.generator.next();
    // 10 becomes 9; a draw of 0 wraps to 0xFFFFFFFF, which is odd too.
    return (draw & 1u) == 0 ? draw - 1 : draw;
}
