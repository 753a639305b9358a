#pragma once
// The MT19937 generator behind the server's random seeds, with the seeding its peers share: word
// 0 is the seed with its low bit set and every further word the previous one times 69069.

#include <array>
#include <cstdint>

class MersenneTwister {
public:
    static constexpr int StateWords = 624;
    static constexpr std::uint32_t DefaultSeed = 4357;  // used by a draw before any seeding

    void seed(std::uint32_t value);
    std::uint32_t next();

private:
    void regenerate();

    std::array<std::uint32_t, StateWords> state_{};
    int position_ = 0;
    bool seeded_ = false;
};

// The one generator of the process. Seeding and drawing lock it, so several facades may share it.
void seedProcessGenerator(std::uint32_t value);
// One draw, made odd by subtracting 1 from an even draw.
std::uint32_t drawOddSeed();
