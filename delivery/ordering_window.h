#pragma once
// The sequence values of one kind of channel (in-order, or the two Latest modes together) on the
// sending side, and how far ahead of its oldest unfinished message a channel may send.
//
// The values on the wire are 8 bits. The far end tells an in-order value that is ahead of the
// one it expects from one that is behind, and a Latest value that is newer than the newest it
// has from one that is older, only while the values in play span fewer than 128. So a message
// goes out only while its place in the channel's count lies fewer than MaxSpan places after the
// oldest message of the channel that is still unfinished: queued, or sent and awaiting
// acknowledgement. That also keeps fewer than 128 of a channel's messages awaiting one.
//
// A message is finished when every envelope that carries it (each piece of a split one) is
// acknowledged, dropped as an older Latest value, or, for BestEffortLatest, sent.
//
// Not thread-safe: its DeliveryLayer, whose calls never overlap, is its only user.

#include <cstdint>
#include <deque>

#include "delivery/envelope.h"

class OrderingWindow {
public:
    static constexpr std::uint32_t MaxSpan = 128;

    // A new message of channel, carried by envelopeCount envelopes: returns its place in the
    // channel's count, whose low 8 bits are its sequence value.
    std::uint32_t open(std::uint8_t channel, int envelopeCount);
    // The message at place has envelopeCount more envelopes (it was split after opening).
    void addEnvelopes(std::uint8_t channel, std::uint32_t place, int envelopeCount);
    // Whether the message at place may go out now.
    bool maySend(std::uint8_t channel, std::uint32_t place) const;
    // One envelope of the message at place is finished.
    void finish(std::uint8_t channel, std::uint32_t place);
    void reset();

private:
    struct Channel {
        std::uint32_t oldest = 0;             // place of the oldest unfinished message
        std::uint32_t next = 0;               // place of the next message opened
        std::deque<std::uint32_t> remaining;  // envelopes unfinished, from oldest to next - 1
    };
    Channel channels_[ChannelCount];
};
