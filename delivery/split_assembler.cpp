/*
 * Rebuilds a split message from pieces that arrive in any order. Each piece is checked against
 * those already held for its splitId, room is made, and it is stored under a key that sorts by
 * splitId, then index. The piece that brings received up to count has them all joined into one new
 * envelope. pieces_, messages_, oldestFirst_ and storedBytes_ describe the same stock and must
 * change together.
 */
#include "delivery/split_assembler.h"

#include <cstring>

#include "delivery/envelope_pool.h"

namespace {

bool isLastPiece(const Envelope& piece) {
    return piece.splitIndex + 1 == piece.splitCount;
}

}  // namespace

Envelope* SplitAssembler::add(Envelope* piece) {
    const std::uint16_t splitId = piece->splitId;
    // The piece is owned here, so a refused one goes back to the pool; the caller gets the same
    // null as for an unfinished message, and only badPieces_ tells the two apart.
    const auto refuse = [&]() -> Envelope* {
        ++badPieces_;
        envelopePool().give(piece);
        return nullptr;
    };
    if (piece->splitIndex >= piece->splitCount) {
        return refuse();
    }
    // Pieces are joined at byte offsets, so only the last may end within a byte.
    if (!isLastPiece(*piece) && piece->bitLength % 8 != 0) {
        return refuse();
    }
    if (auto found = messages_.find(splitId); found != messages_.end()) {
        if (found->second.count != piece->splitCount) {
            return refuse();
        }
        if (pieces_.count(key(splitId, piece->splitIndex)) != 0) {
            return refuse();
        }
        if (!fits(found->second, *piece)) {
            return refuse();
        }
    }

    const auto pieceBytes = static_cast<std::size_t>(piece->dataBytes());
    // After the checks, so a refused piece evicts nothing; before try_emplace, since eviction may
    // drop this very message, which then starts afresh with this piece.
    makeRoomFor(pieceBytes);

    auto [entry, isNew] = messages_.try_emplace(splitId);
    Message& message = entry->second;
    if (isNew) {
        message.count = piece->splitCount;
        message.age = oldestFirst_.insert(oldestFirst_.end(), splitId);
    }
    if (!isLastPiece(*piece)) {
        message.pieceBits = piece->bitLength;
    }
    ++message.received;
    pieces_.emplace(key(splitId, piece->splitIndex), piece);
    storedBytes_ += pieceBytes;

    // Repeated indexes were refused above, so the counts meet only when every index is there.
    if (message.received < message.count) {
        return nullptr;
    }
    return assemble(splitId, message);
}

bool SplitAssembler::fits(const Message& message, const Envelope& piece) const {
    if (isLastPiece(piece)) {
        // The last piece is not larger than the others.
        return message.pieceBits == 0 || piece.bitLength <= message.pieceBits;
    }
    if (message.pieceBits != 0) {
        return piece.bitLength == message.pieceBits;
    }
    // The first non-last piece to arrive: the last piece, if it came first, must not be larger.
    const auto last =
        pieces_.find(key(piece.splitId, static_cast<std::uint16_t>(message.count - 1)));
    return last == pieces_.end() || last->second->bitLength <= piece.bitLength;
}

Envelope* SplitAssembler::assemble(std::uint16_t splitId, Message& message) {
    // Every index below count is present once, every non-last piece is pieceBits long and the
    // last is not longer, so the pieces tile the block exactly.
    const auto first = pieces_.lower_bound(key(splitId, 0));
    const Envelope& last =
        *pieces_.find(key(splitId, static_cast<std::uint16_t>(message.count - 1)))->second;
    const std::size_t pieceBytes = message.count > 1 ? message.pieceBits / 8 : 0;
    // With count 3, pieceBits 800 and a last piece of 100 bits: 2 x 800 + 100 = 1700 bits in 213
    // bytes, copied to offsets 0, 100 and 200.
    const std::uint64_t totalBits =
        std::uint64_t{message.count - 1u} * message.pieceBits + last.bitLength;
    const auto totalBytes = static_cast<std::size_t>((totalBits + 7) / 8);

    Envelope* whole = takeEnvelope();
    const Envelope& head = *first->second;
    whole->isAck = false;
    whole->hasDigest = head.hasDigest;
    whole->number = head.number;
    whole->priority = head.priority;
    whole->mode = head.mode;
    whole->channel = head.channel;
    whole->channelSeq = head.channelSeq;
    whole->bitLength = static_cast<std::uint32_t>(totalBits);
    whole->data = std::make_unique<std::uint8_t[]>(totalBytes);

    auto it = first;
    for (std::uint16_t index = 0; index < message.count; ++index, ++it) {
        const Envelope& piece = *it->second;
        const std::size_t offset = std::size_t{index} * pieceBytes;
        std::memcpy(whole->data.get() + offset, piece.bytes(),
                    static_cast<std::size_t>(piece.dataBytes()));
    }
    // Must follow the copying: it gives back the pieces head and last refer to and erases message
    // itself.
    dropMessage(splitId);
    return whole;
}

void SplitAssembler::dropMessage(std::uint16_t splitId) {
    auto it = pieces_.lower_bound(key(splitId, 0));
    while (it != pieces_.end() && (it->first >> 16) == splitId) {
        storedBytes_ -= static_cast<std::size_t>(it->second->dataBytes());
        envelopePool().give(it->second);
        it = pieces_.erase(it);
    }
    if (auto found = messages_.find(splitId); found != messages_.end()) {
        oldestFirst_.erase(found->second.age);
        messages_.erase(found);
    }
}

// Age goes by a message's first piece, however recently others came. The loop also ends when
// nothing is left to evict, so a lone piece above MaxStoredBytes is still stored.
void SplitAssembler::makeRoomFor(std::size_t pieceBytes) {
    while (!oldestFirst_.empty() &&
           (pieces_.size() + 1 > MaxStoredPieces || storedBytes_ + pieceBytes > MaxStoredBytes)) {
        const std::uint16_t oldest = oldestFirst_.front();
        evictedPieces_ += messages_[oldest].received;
        dropMessage(oldest);
    }
}

// badPieces_ and evictedPieces_ keep their values; resetCounters zeroes them.
void SplitAssembler::clear() {
    for (auto& [pieceKey, piece] : pieces_) {
        envelopePool().give(piece);
    }
    pieces_.clear();
    messages_.clear();
    oldestFirst_.clear();
    storedBytes_ = 0;
}
