#pragma once
// The sequence values of one kind of channel (in-order, or the two Latest modes together) on the
// sending side, and how far ahead of its oldest unfinished message a channel may send.
//
// The values on the wire are 8 bits, so a message goes out only while its place in the
// channel's count lies fewer than a span of places after the oldest message of the channel that
// is still unfinished: queued, or sent and awaiting acknowledgement. That also keeps fewer than
// the span of a channel's messages awaiting one.
//   - In-order: the far end holds any value but the one it expects and releases it when the
//     expected value reaches it, so the values in play need only all differ: InOrderSpan, 256.
//   - Latest: the far end takes a value as older than the newest it has, and drops it, when it
//     lies 1 to 128 behind, so the values in play span fewer than LatestSpan, 128.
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
    static constexpr std::uint32_t InOrderSpan = 256;
    static constexpr std::uint32_t LatestSpan = 128;

    explicit OrderingWindow(std::uint32_t span) : span_(span) {}

    // A new message of channel, carried by envelopeCount envelopes: returns its place in the
    // channel's count, whose low 8 bits are its sequence value.
    std::uint32_t open(std::uint8_t channel, int envelopeCount);
    // The message at place has envelopeCount more envelopes (it was split after opening).
    void addEnvelopes(std::uint8_t channel, std::uint32_t place, int envelopeCount);
    // Whether the message at place may go out now.
    bool maySend(std::uint8_t channel, std::uint32_t place) const;
    // One envelope of the message at place is finished.
    void finish(std::uint8_t channel, std::uint32_t place);
    // How far place lies after the channel's oldest unfinished message: the order of the
    // unfinished messages, across the wrap of the count.
    std::uint32_t offsetOf(std::uint8_t channel, std::uint32_t place) const {
        return place - channels_[channel % ChannelCount].oldest;
    }
    void reset();

private:
    struct Channel {
        std::uint32_t oldest = 0;             // place of the oldest unfinished message
        std::uint32_t next = 0;               // place of the next message opened
        std::deque<std::uint32_t> remaining;  // envelopes unfinished, from oldest to next - 1
    };
    const std::uint32_t span_;
    Channel channels_[ChannelCount];
};
