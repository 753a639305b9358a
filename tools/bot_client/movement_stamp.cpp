#include "tools/bot_client/movement_stamp.h"

#include <cmath>

namespace {

// An arbitrary whole number that ordinary movement state is unlikely to hold in this place.
constexpr float StampMarker = 7919.0f;

float field(std::uint64_t value) {
    return static_cast<float>(value % StampFieldLimit);
}

std::optional<std::uint32_t> wholeField(float value) {
    // Written as a negation so that a NaN, which fails every comparison, is rejected too.
    if (!(value >= 0.0f) || value >= static_cast<float>(StampFieldLimit) ||
        std::floor(value) != value) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace

void encodeMovementStamp(const MovementStamp& stamp, Vector3& stateVector2, Vector3& stateVector3) {
    // A time of 20,000,000 us is stored as 1 and 3,222,784.
    stateVector2 = {field(stamp.sendTimeUs / StampFieldLimit), field(stamp.sendTimeUs),
                    field(stamp.sequence)};
    stateVector3 = {field(stamp.runTag), field(stamp.botIndex), StampMarker};
}

std::optional<MovementStamp> decodeMovementStamp(Vector3 stateVector2, Vector3 stateVector3) {
    if (stateVector3.z != StampMarker) {
        return std::nullopt;
    }
    auto timeHigh = wholeField(stateVector2.x);
    auto timeLow = wholeField(stateVector2.y);
    auto sequence = wholeField(stateVector2.z);
    auto runTag = wholeField(stateVector3.x);
    auto botIndex = wholeField(stateVector3.y);
    if (!timeHigh || !timeLow || !sequence || !runTag || !botIndex) {
        return std::nullopt;
    }
    MovementStamp stamp;
    stamp.runTag = *runTag;
    stamp.botIndex = *botIndex;
    // Widened before multiplying, since the product can exceed 32 bits.
    stamp.sendTimeUs = static_cast<std::uint64_t>(*timeHigh) * StampFieldLimit + *timeLow;
    stamp.sequence = *sequence;
    return stamp;
}

std::int32_t stampSequenceDistance(std::uint32_t earlier, std::uint32_t later) {
    std::uint32_t forward = (later - earlier) % StampFieldLimit;
    return forward < StampFieldLimit / 2
               ? static_cast<std::int32_t>(forward)
               : static_cast<std::int32_t>(forward) - static_cast<std::int32_t>(StampFieldLimit);
}
