#pragma once
// Drops a received message number that was accepted within the last 20000 ms.
//
// Numbers wrap every 8000 messages, which at 400 messages a second or more takes less than the
// 20000-ms window, so a bare "accepted recently" table would take new messages for duplicates.
// The filter therefore counts the numbers on without wrapping: it keeps the newest number
// accepted (newest in the wrap-around sense) at its position in that endless count, reads every
// arriving number as the position nearest to it, and an acceptance only stands for the same
// position. So an acceptance is forgotten once the newest lies more than half the number space
// beyond it, also when messages of the pass in between were lost. Every check is one lookup.
// Not thread-safe: its DeliveryLayer, whose calls never overlap, is its only user.

#include <cstdint>

#include "delivery/envelope.h"

class DuplicateFilter {
public:
    static constexpr std::uint32_t WindowMs = 20000;

    DuplicateFilter() { reset(); }

    // True, recording the acceptance at nowMs, when number is not a duplicate; false when the
    // same number was accepted less than WindowMs ago in the current pass. number < NumberSpace.
    bool accept(std::uint16_t number, std::uint32_t nowMs);
    // Whether number was accepted before at the position it stands for now, however long ago:
    // then it repeats a message already taken in, even once the window has passed.
    bool acceptedBefore(std::uint16_t number) const;
    void reset();

private:
    // The position of number in the endless count, nearest to the newest accepted.
    std::uint32_t positionOf(std::uint16_t number) const;

    struct Acceptance {
        bool accepted;
        std::uint32_t position;  // in the endless count (wrapping after 2^32 numbers)
        std::uint32_t atMs;
    };
    Acceptance acceptances_[NumberSpace];
    std::uint16_t newestNumber_ = 0;
    std::uint32_t newestPosition_ = 0;
    bool hasNewest_ = false;
};
