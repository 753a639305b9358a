/*
 * Groups movement relays onto a fixed beat, or passes them straight through when the rate is 0.
 * Relays are copied into a list as they come, and serving a tick sends the list in order and then
 * moves the next due time past the present.
 */
#include "game/relay_tick.h"

#include <cstring>

#include "game/game_messages.h"

namespace {
constexpr std::int64_t MicrosecondsPerSecond = 1'000'000;
}

void RelayTick::setRate(int ticksPerSecond, std::int64_t startUs) {
    // Relays held under the old rate go out first; with a new rate of 0 no tick would come due for
    // them.
    release();
    hz = ticksPerSecond > 0 ? ticksPerSecond : 0;
    originUs = startUs;
    nextUs = startUs;
}

void RelayTick::relay(const BitBuffer& message, PeerAddress sender) {
    const std::int32_t length = message.bytesUsed();
    if (hz == 0 || length <= 0 || static_cast<std::size_t>(length) > sizeof(Held::bytes)) {
        send(message, sender);
        return;
    }
    if (held.size() == MaxHeld) {
        release();
    }
    Held& entry = held.emplace_back();
    entry.sender = sender;
    entry.length = static_cast<std::uint8_t>(length);
    // Copies the bytes because the sender's buffer is written again for its next message.
    std::memcpy(entry.bytes.data(), message.data(), static_cast<std::size_t>(length));
}

std::optional<std::int64_t> RelayTick::nextTickUs() const {
    if (hz == 0) {
        return std::nullopt;
    }
    return nextUs;
}

std::optional<std::int64_t> RelayTick::dueUs() const {
    if (held.empty()) {
        return std::nullopt;
    }
    return nextUs;
}

void RelayTick::serveTick(std::int64_t nowUs) {
    release();
    if (hz != 0) {
        nextUs = tickAfter(nowUs);
    }
}

void RelayTick::release() {
    for (const Held& entry : held) {
        const BitBuffer view(entry.bytes.data(), entry.length, false);  // reads them in place
        send(view, entry.sender);
    }
    held.clear();
}

std::int64_t RelayTick::tickAfter(std::int64_t nowUs) const {
    // Tick k falls on originUs + k * 1 s / hz, rounded down to the microsecond, so that the beat
    // never drifts from the clock however long the match runs.
    const std::int64_t sinceUs = nowUs > originUs ? nowUs - originUs : 0;
    // The division gives a first guess that rounding can leave short, hence the loop. At 30 Hz and
    // 33333 microseconds after the origin, k starts at 0, passes tick 1 at exactly 33333 and stops
    // at 2, giving 66666.
    std::int64_t k = sinceUs * hz / MicrosecondsPerSecond;
    while (originUs + k * MicrosecondsPerSecond / hz <= nowUs) {
        ++k;
    }
    return originUs + k * MicrosecondsPerSecond / hz;
}

void RelayTick::send(const BitBuffer& message, PeerAddress sender) {
    sendGameMessage(facade, message, OutgoingMessage::PlayerStateRelay, sender);
}
