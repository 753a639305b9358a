#pragma once
// Joins the received pieces of split messages. Pieces arrive in any order, interleaved with
// other split messages; the message is complete when its last missing piece arrives.
//
// A split message is laid out as pieces of equal size except the last, which is not larger;
// piece i goes to offset i x that size. Pieces that do not fit the layout (an index not below
// the count, a repeated index, a count that disagrees with the message's other pieces, a
// non-last piece of another size) only come from a faulty or hostile sender and are dropped; so
// is a whole message whose pieces turn out not to fit once all are there. Unfinished messages
// are bounded per connection: when a new piece would exceed the limits, the oldest unfinished
// messages are dropped to make room. No honest sender comes near the limits.
//
// Not thread-safe: its DeliveryLayer, whose calls never overlap, is its only user.

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <unordered_map>

#include "delivery/envelope.h"

class SplitAssembler {
public:
    static constexpr std::size_t MaxStoredPieces = 65536;
    static constexpr std::size_t MaxStoredBytes = 32u * 1024 * 1024;

    SplitAssembler() = default;
    ~SplitAssembler() { clear(); }
    SplitAssembler(const SplitAssembler&) = delete;
    SplitAssembler& operator=(const SplitAssembler&) = delete;

    // Takes ownership of piece (splitCount > 0). Returns the whole message, a record from
    // EnvelopePool owned by the caller, when this piece completed it; otherwise null.
    Envelope* add(Envelope* piece);
    // Frees every stored piece.
    void clear();

    std::size_t storedPieces() const { return pieces_.size(); }
    std::size_t storedBytes() const { return storedBytes_; }
    std::uint32_t badPieces() const { return badPieces_; }
    std::uint32_t evictedPieces() const { return evictedPieces_; }
    void resetCounters() { badPieces_ = evictedPieces_ = 0; }

private:
    struct Message {
        std::uint16_t count = 0;
        std::uint16_t received = 0;
        std::uint32_t pieceBits = 0;  // bit length of every non-last piece, 0 until one arrives
        std::list<std::uint16_t>::iterator age;  // place in oldestFirst_
    };
    static std::uint32_t key(std::uint16_t splitId, std::uint16_t index) {
        return (std::uint32_t{splitId} << 16) | index;
    }
    bool fits(const Message& message, const Envelope& piece) const;
    Envelope* assemble(std::uint16_t splitId, Message& message);
    void dropMessage(std::uint16_t splitId);
    void makeRoomFor(std::size_t pieceBytes);

    std::map<std::uint32_t, Envelope*> pieces_;  // by splitId, then index
    std::unordered_map<std::uint16_t, Message> messages_;
    std::list<std::uint16_t> oldestFirst_;  // unfinished splitIds by arrival of their first piece
    std::size_t storedBytes_ = 0;
    std::uint32_t badPieces_ = 0;
    std::uint32_t evictedPieces_ = 0;
};
