#pragma once
// Refuses a secure packet's sequence number that was taken in already, or that is too old to
// tell: one window per direction of a session. The sender numbers its packets 0, 1, 2, ...
// (the number is also the packet's nonce), so a packet that authenticates under the session key
// but carries a number seen before is a replay by someone on the path, never a resend.
//
// The window remembers the newest number accepted and, in a bitmap, which of the Size numbers
// up to it were accepted. Anything newer is new; anything older than newest - (Size - 1) is
// refused, since its bit has been reused. Numbers never wrap: 2^64 packets are never sent.
//
// mayAccept is the cheap look before the packet is opened; accept is called only once the packet
// has authenticated, so that forged packets cannot move the window. Not thread-safe: one session
// owns it.

#include <array>
#include <cstddef>
#include <cstdint>

class ReplayWindow {
public:
    // 1024 numbers: a sender may run this far ahead of a held-up packet before it is refused.
    static constexpr std::uint64_t Size = 1024;

    bool mayAccept(std::uint64_t sequence) const {
        if (!hasNewest_ || sequence > newest_) {
            return true;
        }
        if (newest_ - sequence >= Size) {
            return false;
        }
        return !isSet(sequence);
    }

    // mayAccept, and not further ahead of the newest than a window: a number a sender that is
    // talking now could have given a packet. What a session's packets from a new address must
    // show before the packet is tried against its key.
    bool isNear(std::uint64_t sequence) const {
        if (hasNewest_ && sequence > newest_ && sequence - newest_ > Size) {
            return false;
        }
        return mayAccept(sequence);
    }

    // Records sequence as taken in; a number mayAccept refuses changes nothing.
    void accept(std::uint64_t sequence) {
        if (!mayAccept(sequence)) {
            return;
        }
        if (!hasNewest_ || sequence > newest_) {
            advanceTo(sequence);
        }
        bits_[slot(sequence) / 64] |= std::uint64_t{1} << (slot(sequence) % 64);
    }

    void reset() { *this = ReplayWindow(); }

private:
    static std::size_t slot(std::uint64_t sequence) {
        return static_cast<std::size_t>(sequence % Size);
    }

    bool isSet(std::uint64_t sequence) const {
        return (bits_[slot(sequence) / 64] >> (slot(sequence) % 64)) & 1;
    }

    // The slots of the numbers after the newest up to sequence now stand for those numbers,
    // none of them accepted yet.
    void advanceTo(std::uint64_t sequence) {
        if (!hasNewest_ || sequence - newest_ >= Size) {
            bits_.fill(0);
        } else {
            // Counted, not compared, so that a sequence of 2^64 - 1 ends the loop too.
            for (std::uint64_t step = 1; step <= sequence - newest_; ++step) {
                const std::size_t next = slot(newest_ + step);
                bits_[next / 64] &= ~(std::uint64_t{1} << (next % 64));
            }
        }
        newest_ = sequence;
        hasNewest_ = true;
    }

    std::array<std::uint64_t, Size / 64> bits_{};
    std::uint64_t newest_ = 0;
    bool hasNewest_ = false;
};
