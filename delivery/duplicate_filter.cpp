#include "delivery/duplicate_filter.h"

#include "delivery/wrap_around.h"

void DuplicateFilter::reset() {
    for (int number = 0; number < NumberSpace; ++number) {
        acceptedAt_[number] = 0;
        accepted_[number] = false;
    }
    newest_ = 0;
    hasNewest_ = false;
}

bool DuplicateFilter::accept(std::uint16_t number, std::uint32_t nowMs) {
    if (accepted_[number] && nowMs - acceptedAt_[number] < WindowMs) return false;

    if (!hasNewest_) {
        newest_ = number;
        hasNewest_ = true;
    } else if (isNewerNumber(number, newest_)) {
        // Every number that now lies more than half the space behind the new newest belongs to
        // the previous pass: forget it, so that its next use is taken as new.
        const int steps = numberDistance(newest_, number);
        for (int step = 1; step <= steps; ++step) {
            const int behindHalf = number - NumberSpace / 2 - step;
            forget((behindHalf % NumberSpace + NumberSpace) % NumberSpace);
        }
        newest_ = number;
    }
    acceptedAt_[number] = nowMs;
    accepted_[number] = true;
    return true;
}
