/*
 * Encodes envelopes into a datagram bit by bit, decodes them again, and computes their sizes
 * without writing. The writer, the reader and envelopeEndBit follow one field layout, so a change
 * to a field must be made in all of them. headerBits only approximates that layout, for budgeting.
 * Records that readEnvelope returns come from the shared pool, and whoever ends up with one has to
 * give it back.
 */
#include "delivery/envelope.h"

#include "delivery/envelope_pool.h"
#include "foundation/bit_buffer.h"

namespace {

constexpr int ModeBits = 3;
constexpr int ChannelBits = 5;
constexpr int SplitFieldsBudgetBits = 48;  // compressed index and count counted at full width

}  // namespace

bool modeHasChannel(DeliveryMode mode) {
    return mode == DeliveryMode::BestEffortLatest || mode == DeliveryMode::GuaranteedInOrder ||
           mode == DeliveryMode::GuaranteedLatest;
}

bool modeIsReliable(DeliveryMode mode) {
    return mode == DeliveryMode::Guaranteed || mode == DeliveryMode::GuaranteedInOrder ||
           mode == DeliveryMode::GuaranteedLatest;
}

int headerBits(const Envelope& envelope) {
    if (envelope.isAck) {
        return AckEnvelopeBits;
    }
    // A whole message without digest or channel comes to 18 + 3 + 1 + 16 = 38 bits; a channel adds
    // 13.
    int bits = 18;  // number, isAck, hasDigest
    if (envelope.hasDigest) {
        bits += 8 * DigestBytes;
    }
    bits += ModeBits;
    if (modeHasChannel(envelope.mode)) {
        bits += ChannelBits + 8;
    }
    bits += 1;  // isSplit
    if (envelope.splitCount > 0) {
        bits += SplitFieldsBudgetBits;
    }
    bits += 16;  // bitLength
    return bits;
}

void writeAck(BitBuffer& buffer, std::uint16_t number) {
    buffer.alignWriteToByte();
    buffer.writeUint16(number);
    buffer.writeBool(true);
}

namespace {

// The width writeCompressed16 gives a value: a flag and the high byte unless it is 0, then a
// flag and the low nibble when the low byte's high nibble is 0, else a flag and the low byte.
int compressed16Bits(std::uint16_t value) {
    if ((value >> 8) != 0) {
        return 1 + 16;
    }
    // So 3 takes 6 bits, 20 (0x14) takes 10 and 300 takes 17.
    return (value & 0xF0) == 0 ? 1 + 1 + 4 : 1 + 1 + 8;
}

int alignedToByte(int bit) {
    return (bit + 7) / 8 * 8;
}

}  // namespace

int envelopeEndBit(int startBit, const Envelope& envelope) {
    if (envelope.isAck) {
        return ackEndBit(startBit);
    }
    int bit = alignedToByte(startBit) + headerBits(envelope);
    // headerBits counted 48 bits for the split fields; this swaps them for the 16-bit splitId plus
    // the real compressed widths. Index 3 of 20 pieces needs 6 + 10 + 16 = 32, so the end moves
    // back by 16.
    if (envelope.splitCount > 0) {
        bit += compressed16Bits(envelope.splitIndex) + compressed16Bits(envelope.splitCount) -
               SplitFieldsBudgetBits + 16;
    }
    return alignedToByte(bit) + 8 * envelope.dataBytes();
}

void writeEnvelope(BitBuffer& buffer, const Envelope& envelope) {
    if (envelope.isAck) {
        writeAck(buffer, envelope.number);
        return;
    }
    buffer.alignWriteToByte();
    buffer.writeUint16(envelope.number);
    buffer.writeBool(false);

    buffer.writeBool(envelope.hasDigest);
    if (envelope.hasDigest) {
        buffer.writeBytes(envelope.digest, DigestBytes);
    }
    const auto mode = static_cast<std::uint8_t>(envelope.mode);
    buffer.writeBits(&mode, ModeBits, true);
    if (modeHasChannel(envelope.mode)) {
        buffer.writeBits(&envelope.channel, ChannelBits, true);
        buffer.writeUint8(envelope.channelSeq);
    }
    buffer.writeBool(envelope.splitCount > 0);
    if (envelope.splitCount > 0) {
        buffer.writeUint16(envelope.splitId);
        buffer.writeCompressed16(envelope.splitIndex);
        buffer.writeCompressed16(envelope.splitCount);
    }
    // A length that readEnvelope accepts is below 8000 bytes, or 64000 bits, and so fits this
    // field.
    buffer.writeUint16(envelope.bitLength & 0xFFFFu);
    buffer.writeAlignedBytes(envelope.bytes(), envelope.dataBytes());
}

namespace {

// Reads every header field after the number; false when one runs past the end of the datagram.
bool readMessageHeader(BitBuffer& buffer, Envelope& envelope) {
    bool flag = false;
    if (!buffer.readBit(flag)) {
        return false;
    }
    envelope.hasDigest = flag;
    if (envelope.hasDigest && !buffer.readBytes(envelope.digest, DigestBytes)) {
        return false;
    }

    std::uint8_t mode = 0;
    if (!buffer.readBits(&mode, ModeBits, true)) {
        return false;
    }
    envelope.mode = static_cast<DeliveryMode>(mode);
    if (modeHasChannel(envelope.mode)) {
        if (!buffer.readBits(&envelope.channel, ChannelBits, true)) {
            return false;
        }
        if (!buffer.readUint8(envelope.channelSeq)) {
            return false;
        }
    }

    if (!buffer.readBit(flag)) {
        return false;
    }
    if (flag) {
        if (!buffer.readUint16(envelope.splitId)) {
            return false;
        }
        if (!buffer.readCompressed16(envelope.splitIndex)) {
            return false;
        }
        if (!buffer.readCompressed16(envelope.splitCount)) {
            return false;
        }
        // handleLatest and handleOther recognise a piece by splitCount alone.
        if (envelope.splitCount == 0) {
            envelope.splitIndex = 0;  // a whole message after all
        }
    }

    std::uint16_t bitLength = 0;
    if (!buffer.readUint16(bitLength)) {
        return false;
    }
    envelope.bitLength = bitLength;
    return true;
}

}  // namespace

Envelope* readEnvelope(BitBuffer& buffer, bool* malformed) {
    // Envelopes start on byte boundaries, so up to 7 leftover bits are just the last one's
    // padding; 8 or more must hold another envelope or count as malformed.
    if (buffer.unreadBits() < 8) {
        return nullptr;  // the normal end of a datagram
    }

    Envelope* envelope = takeEnvelope();
    // Every failure after the record is taken must go through here, or the record would be lost to
    // the pool. The flag is set but not cleared, so the caller has to start it at false.
    const auto fail = [&]() -> Envelope* {
        envelopePool().give(envelope);
        if (malformed != nullptr) {
            *malformed = true;
        }
        return nullptr;
    };

    buffer.alignReadToByte();
    bool isAck = false;
    if (!buffer.readUint16(envelope->number) || !buffer.readBit(isAck)) {
        return fail();
    }
    envelope->isAck = isAck;
    // An acknowledgement has no further fields; the next envelope starts at the following byte
    // boundary.
    if (isAck) {
        return envelope;
    }

    if (!readMessageHeader(buffer, *envelope)) {
        return fail();
    }
    // An empty message is refused, which leaves 0 free to mean an empty queue in takeDelivered.
    if (envelope->bitLength == 0) {
        return fail();
    }
    const int byteCount = envelope->dataBytes();
    if (byteCount >= MaxEnvelopeDataBytes) {
        return fail();
    }
    if (buffer.unreadBits() < 0 || buffer.unreadBits() / 8 < byteCount) {
        // Not enough left even before the padding; readAlignedBytes would refuse as well, but
        // this way no block is allocated for a length the datagram cannot hold.
        return fail();
    }
    // Up to 384 bits stay inside the record with data left null, which is how bytes() and
    // takeDelivered know where to look; 385 bits need 49 bytes and a block.
    if (byteCount <= Envelope::InlineDataBytes) {
        if (!buffer.readAlignedBytes(envelope->inlineData, byteCount)) {
            return fail();
        }
        return envelope;
    }
    // The block starts uninitialised, since the read below must fill it or the envelope is
    // dropped.
    envelope->data =
        std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(byteCount));
    if (!buffer.readAlignedBytes(envelope->data.get(), byteCount)) {
        return fail();
    }
    return envelope;
}
