/*
 * Tells a first arrival from a repeat by turning each wrapping number into a position in an
 * unwrapped count and comparing it with the position stored in that number's slot. The newest
 * acceptance is the reference for later readings, so reset clears it along with the slots.
 */
#include "delivery/duplicate_filter.h"

#include "delivery/wrap_around.h"

void DuplicateFilter::reset() {
    for (Acceptance& acceptance : acceptances_) {
        acceptance = Acceptance{false, 0, 0};
    }
    newestNumber_ = 0;
    newestPosition_ = 0;
    hasNewest_ = false;
}

std::uint32_t DuplicateFilter::positionOf(std::uint16_t number) const {
    if (!hasNewest_) {
        return number;
    }
    const int ahead = numberDistance(newestNumber_, number);
    // Up to 3999 ahead is newer; anything else lies up to 4000 behind.
    const int offset = ahead < NumberSpace / 2 ? ahead : ahead - NumberSpace;
    // With 7990 newest at position 7990, number 5 is 15 ahead and reads as position 8005.
    return newestPosition_ + static_cast<std::uint32_t>(offset);
}

DuplicateFilter::Verdict DuplicateFilter::accept(std::uint16_t number, std::uint32_t nowMs) {
    const std::uint32_t position = positionOf(number);
    Acceptance& acceptance = acceptances_[number];
    if (acceptance.accepted && acceptance.position == position) {
        return nowMs - acceptance.atMs < WindowMs ? Verdict::Repeat : Verdict::LateRepeat;
    }
    if (!hasNewest_ || isNewerNumber(number, newestNumber_)) {
        newestNumber_ = number;
        newestPosition_ = position;
        hasNewest_ = true;
    }
    acceptance = Acceptance{true, position, nowMs};
    return Verdict::New;
}
