#pragma once
// GuaranteedInOrder messages that arrived before their turn, per channel. A message is held
// whether its sequence value lies ahead of or behind the one expected, and released only when
// the expected value reaches it. The total held is bounded per connection; an honest sender
// never holds more than its window, so a message beyond the limits is refused.
//
// Not thread-safe: its DeliveryLayer, whose calls never overlap, is its only user.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

#include "delivery/envelope.h"

class HeldMessages {
public:
    static constexpr std::size_t MaxHeldMessages = 4096;
    static constexpr std::size_t MaxHeldBytes = 32u * 1024 * 1024;

    HeldMessages() = default;
    ~HeldMessages() { clear(); }
    HeldMessages(const HeldMessages&) = delete;
    HeldMessages& operator=(const HeldMessages&) = delete;

    // Takes ownership of message. Returns false, having freed it, when it exceeds the limits.
    bool hold(Envelope* message);
    // Removes and returns the most recently held message of channel with this sequence value,
    // or null.
    Envelope* take(std::uint8_t channel, std::uint8_t channelSeq);
    void clear();

    std::size_t count() const { return count_; }
    std::uint32_t dropped() const { return dropped_; }
    void resetCounters() { dropped_ = 0; }

private:
    std::vector<Envelope*> channels_[ChannelCount];  // oldest first
    std::size_t count_ = 0;
    std::size_t bytes_ = 0;
    std::uint32_t dropped_ = 0;
};
