#pragma once
// Drops a received message number that was accepted within the last 20000 ms.
//
// Numbers wrap every 8000 messages, which at 400 messages a second or more takes less than the
// 20000 ms window, so a bare "accepted recently" table would take new messages for duplicates.
// The filter therefore remembers the newest number accepted (newest in the wrap-around sense)
// and, whenever a newer one is accepted, forgets every acceptance that has thereby fallen more
// than half the number space behind it. An entry so only ever stands for the current pass of the
// numbers, also when messages of the previous pass were lost. Receive thread only; no lock.

#include <cstdint>

#include "delivery/envelope.h"

class DuplicateFilter {
public:
    static constexpr std::uint32_t WindowMs = 20000;

    DuplicateFilter() { reset(); }

    // True, recording the acceptance at nowMs, when number is not a duplicate; false when the
    // same number was accepted less than WindowMs ago in the current pass. number < NumberSpace.
    bool accept(std::uint16_t number, std::uint32_t nowMs);
    void reset();

private:
    void forget(int number) { accepted_[number] = false; }

    std::uint32_t acceptedAt_[NumberSpace];
    bool accepted_[NumberSpace];
    std::uint16_t newest_ = 0;
    bool hasNewest_ = false;
};
