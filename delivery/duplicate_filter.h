#pragma once
// Drops a received message number that stands for a message already taken in, however long ago.
//
// Why by number and not by time: a repeat comes from a resend, which the sender makes only while
// the message awaits acknowledgement, and a resend's acknowledgements can be lost (or its
// datagram held up) for longer than any fixed time. A filter that forgets after a time takes
// such a repeat for a new message and delivers it twice. What bounds the repeats is the sender's
// window instead: while a message awaits acknowledgement this layer's sender gives out no number
// DeliveryLayer::MaxNumberSpan (2048) or more beyond it, so when any copy of it is sent, no number
// that far ahead has reached us yet.
//
// Numbers wrap every 8000 messages, so the filter counts them on without wrapping: it keeps the
// newest number accepted (newest in the wrap-around sense) at its position in that endless
// count, reads every arriving number as the position nearest to it, up to 3999 ahead or 4000
// behind, and a number is a repeat only when it was accepted at that same position. A resend,
// less than 2048 behind the newest when it went, so still reads as its own message while fewer
// than about 1950 more numbers reach us during its flight. A number given out again after the wrap
// reads as the next pass, and is new however soon it comes, once the newest lies more than half
// the space beyond its previous use. An acceptance is forgotten only when its slot is taken by
// the next pass: 8000 entries, one lookup per check, whatever the rate and the delay.
//
// What a number alone cannot tell, with any bounded memory: a copy that the network holds back
// while about 1950 more numbers reach us reads as the next pass and is delivered again; and
// after 4000 or more numbers in a row that never arrive (unreliable ones: the window keeps the
// sender within 2048 of any reliable one awaiting acknowledgement) the next ones read as the
// previous pass, and are dropped, until the numbering comes round to them.
//
// Not thread-safe: its DeliveryLayer, whose calls never overlap, is its only user.

#include <cstdint>

#include "delivery/envelope.h"

class DuplicateFilter {
public:
    // The window of the old rule: a repeat that comes this long or more after its message was
    // taken in is told apart, only to be counted; a filter that forgot after this time, as this
    // one once did, let it through.
    static constexpr std::uint32_t WindowMs = 20000;

    enum class Verdict { New, Repeat, LateRepeat };

    DuplicateFilter() { reset(); }

    // New, recording the acceptance at nowMs, when number does not stand for a message already
    // accepted; otherwise Repeat, or LateRepeat when that acceptance is WindowMs or more old.
    // number < NumberSpace.
    Verdict accept(std::uint16_t number, std::uint32_t nowMs);
    void reset();

private:
    // The position of number in the endless count, nearest to the newest accepted.
    std::uint32_t positionOf(std::uint16_t number) const;

    struct Acceptance {
        bool accepted;
        std::uint32_t position;  // in the endless count (wrapping after 2^32 numbers)
        std::uint32_t atMs;      // only to tell a late repeat
    };
    Acceptance acceptances_[NumberSpace];
    std::uint16_t newestNumber_ = 0;
    std::uint32_t newestPosition_ = 0;
    bool hasNewest_ = false;
};
