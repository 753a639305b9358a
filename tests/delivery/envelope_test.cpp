/*
 * Pins the wire layout of envelopes, the units a datagram is made of. Local helpers build
 * envelopes and write them one after another into a single bit buffer; the resulting bytes are
 * compared with fixed ones or parsed back and compared field by field. Reading takes records from
 * a shared envelope pool, so the tests that read also care that records return to it. Headers too
 * odd for the writer, with a wrong length or an unnamed mode, are put together bit by bit, and
 * those tests must follow the same field order as the writer.
 */
#include "delivery/envelope.h"

#include <gtest/gtest.h>

#include "delivery/envelope_pool.h"
#include "foundation/bit_buffer.h"
#include "link_simulator.h"

namespace {

// The length is always a whole number of bytes here; a test that wants a partial last byte lowers
// bitLength afterwards. Digest, split and channel fields keep their defaults, which the first
// expected bytes show to mean no digest and no split.
Envelope makeEnvelope(std::uint16_t number, DeliveryMode mode, Bytes data) {
    Envelope envelope;
    envelope.number = number;
    envelope.mode = mode;
    envelope.bitLength = static_cast<std::uint32_t>(data.size() * 8);
    envelope.data = std::make_unique<std::uint8_t[]>(data.size());
    std::copy(data.begin(), data.end(), envelope.data.get());
    return envelope;
}

// An acknowledgement is just a number and a set flag, 17 bits, so nothing else needs filling in.
Envelope makeAck(std::uint16_t number) {
    Envelope ack;
    ack.isAck = true;
    ack.number = number;
    return ack;
}

// All envelopes share one buffer, so the result also shows where a following envelope starts. Only
// pointers are taken: an envelope owns its data through a unique_ptr, and the caller's must
// outlive the call.
Bytes written(const std::vector<const Envelope*>& envelopes) {
    BitBuffer buffer;
    for (const Envelope* envelope : envelopes) writeEnvelope(buffer, *envelope);
    return Bytes(buffer.data(), buffer.data() + buffer.bytesUsed());
}

}  // namespace

TEST(EnvelopeFormat, datagramExamplesAreWrittenBitForBitAndReadBack) {
    const Envelope ack5 = makeAck(5);
    const Envelope guaranteed5 = makeEnvelope(5, DeliveryMode::Guaranteed, {0x41});
    const Envelope ack0102 = makeAck(0x0102);
    const Envelope guaranteed6 = makeEnvelope(6, DeliveryMode::Guaranteed, {0x41});
    Envelope inOrder = makeEnvelope(9, DeliveryMode::GuaranteedInOrder, {0x41, 0x42});
    inOrder.channel = 2;
    inOrder.channelSeq = 7;
    Envelope piece = makeEnvelope(0x0203, DeliveryMode::Guaranteed, {0x41});
    piece.splitId = 1;
    piece.splitIndex = 1;
    piece.splitCount = 2;

    struct Case {
        std::vector<const Envelope*> envelopes;
        Bytes expected;
    };
    // Fields run number (low byte first), ack flag, digest flag, 3-bit mode, then channel (5 bits)
    // and sequence (8) if the mode has them, split flag, split fields, 16-bit length, and padding
    // to a byte. In the second example 0x10 is 0, 0, 010 (mode 2), 0 for no split and the first
    // two length bits; 0x20 0x00 hold the rest of length 8 and two padding bits. In the last,
    // index 1 is 11 0001 and count 2 is 11 0010: a two-bit prefix and four value bits.
    const std::vector<Case> cases = {
        {{&ack5}, {0x05, 0x00, 0x80}},
        {{&guaranteed5}, {0x05, 0x00, 0x10, 0x20, 0x00, 0x41}},
        {{&ack0102, &guaranteed6}, {0x02, 0x01, 0x80, 0x06, 0x00, 0x10, 0x20, 0x00, 0x41}},
        {{&inOrder}, {0x09, 0x00, 0x18, 0x81, 0xC2, 0x00, 0x00, 0x41, 0x42}},
        {{&piece}, {0x03, 0x02, 0x14, 0x04, 0x03, 0x1C, 0x82, 0x00, 0x00, 0x41}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("example " + std::to_string(i));
        const Bytes datagram = written(cases[i].envelopes);
        EXPECT_EQ(datagram, cases[i].expected);

        const std::vector<ParsedEnvelope> parsed = parseDatagram(datagram);
        ASSERT_EQ(parsed.size(), cases[i].envelopes.size());
        for (std::size_t k = 0; k < parsed.size(); ++k) {
            const Envelope& original = *cases[i].envelopes[k];
            EXPECT_EQ(parsed[k].isAck, original.isAck);
            EXPECT_EQ(parsed[k].number, original.number);
            // An acknowledgement carries no further fields on the wire, so there is nothing more
            // to compare.
            if (original.isAck) continue;
            EXPECT_EQ(parsed[k].mode, original.mode);
            EXPECT_EQ(parsed[k].channel, original.channel);
            EXPECT_EQ(parsed[k].channelSeq, original.channelSeq);
            EXPECT_EQ(parsed[k].splitId, original.splitId);
            EXPECT_EQ(parsed[k].splitIndex, original.splitIndex);
            EXPECT_EQ(parsed[k].splitCount, original.splitCount);
            EXPECT_EQ(parsed[k].bitLength, original.bitLength);
            EXPECT_EQ(parsed[k].data,
                      Bytes(original.data.get(), original.data.get() + original.dataBytes()));
        }
    }
}

// The sums can be followed from 38 = 16 number + 2 flags + 3 mode + 1 split flag + 16 length. A
// channel mode adds 5 + 8 = 13, a digest 160, and a split 48, three fields of 16 bits whatever
// their values. The last case has both split and channel: 38 + 48 + 13 = 99.
TEST(EnvelopeFormat, headerBudgetCountsFieldsAtFullWidthWithoutPadding) {
    Envelope envelope = makeEnvelope(1, DeliveryMode::Guaranteed, {1});
    EXPECT_EQ(headerBits(makeAck(1)), 17);
    EXPECT_EQ(headerBits(envelope), 38);
    envelope.mode = DeliveryMode::GuaranteedLatest;
    EXPECT_EQ(headerBits(envelope), 51);
    envelope.mode = DeliveryMode::Guaranteed;
    envelope.hasDigest = true;
    EXPECT_EQ(headerBits(envelope), 198);
    envelope.hasDigest = false;
    envelope.splitCount = 2;
    EXPECT_EQ(headerBits(envelope), 86);
    envelope.mode = DeliveryMode::BestEffortLatest;
    EXPECT_EQ(headerBits(envelope), 99);
}

TEST(EnvelopeFormat, compressedSplitFieldsTakeSixTenOrSeventeenBits) {
    // Header bits before the data of a split Guaranteed envelope: 16 + 3 + 3 + 1 + 16 + index +
    // count + 16; the data then starts at the next byte boundary.
    const struct {
        std::uint16_t index;
        std::uint16_t count;
        // Bits of index and count together: a value below 16 takes 6, one below 256 takes 10, a
        // larger one 17. So 15 of 16 gives 6 + 10 = 16, and 255 of 256 gives 10 + 17 = 27. The
        // pairs sit on both sides of each limit.
        int fieldBits;
    } cases[] = {{0, 2, 12},     {15, 16, 16},   {16, 17, 20},
                 {255, 256, 27}, {256, 300, 34}, {1000, 1001, 34}};
    for (const auto& c : cases) {
        Envelope piece = makeEnvelope(7, DeliveryMode::Guaranteed, {0x5A});
        piece.splitId = 9;
        piece.splitIndex = c.index;
        piece.splitCount = c.count;
        BitBuffer buffer;
        writeEnvelope(buffer, piece);
        const int headerBitsWritten = 16 + 1 + 1 + 3 + 1 + 16 + c.fieldBits + 16;
        // Rounds the header up to whole bytes and adds the one data byte. For 0 of 2 that is 66
        // bits, 9 bytes, 10 in all; for 1000 of 1001 it is exactly 88 bits, so 11 bytes without
        // padding, 12 in all.
        EXPECT_EQ(buffer.bytesUsed(), (headerBitsWritten + 7) / 8 + 1) << c.index << "/" << c.count;
        const std::vector<ParsedEnvelope> parsed =
            parseDatagram(Bytes(buffer.data(), buffer.data() + buffer.bytesUsed()));
        ASSERT_EQ(parsed.size(), 1u);
        EXPECT_EQ(parsed[0].splitIndex, c.index);
        EXPECT_EQ(parsed[0].splitCount, c.count);
    }
}

TEST(EnvelopeFormat, paddingAndDigestRoundTrip) {
    // An acknowledgement followed by another envelope puts the second number at byte 3, and a
    // last envelope that ends in padding yields nothing more.
    Envelope message = makeEnvelope(300, DeliveryMode::BestEffortLatest, {1, 2, 3});
    // 21 bits are two full bytes and the top five bits of the third. 0x18 is 00011000, so its low
    // three bits, which lie beyond the length, are already zero and the byte compares equal after
    // the round trip.
    message.bitLength = 21;
    message.data[2] = 0x18;  // bits beyond the length are zero as sent
    // 31 and 255 are the largest values the 5-bit channel and 8-bit sequence can hold, so a field
    // written too narrow would show.
    message.channel = 31;
    message.channelSeq = 255;
    message.hasDigest = true;
    for (int i = 0; i < DigestBytes; ++i) message.digest[i] = static_cast<std::uint8_t>(i * 11);
    const Envelope ack = makeAck(7999);
    const Bytes datagram = written({&ack, &message, &ack});
    EXPECT_EQ(datagram[3], 300 & 0xFF);
    EXPECT_EQ(datagram[4], 300 >> 8);

    BitBuffer buffer(datagram.data(), static_cast<int>(datagram.size()), false);
    Envelope* first = readEnvelope(buffer);
    Envelope* second = readEnvelope(buffer);
    Envelope* third = readEnvelope(buffer);
    ASSERT_TRUE(first && second && third);
    // The last acknowledgement ends after 17 bits, leaving 7 padding bits; these must not be taken
    // for the start of another envelope.
    EXPECT_EQ(readEnvelope(buffer), nullptr);
    EXPECT_TRUE(first->isAck);
    EXPECT_EQ(first->number, 7999);
    EXPECT_EQ(second->bitLength, 21u);
    EXPECT_EQ(second->channel, 31);
    EXPECT_EQ(second->channelSeq, 255);
    EXPECT_TRUE(second->hasDigest);
    EXPECT_EQ(0, std::memcmp(second->digest, message.digest, DigestBytes));
    EXPECT_EQ(second->bytes()[2], 0x18);
    EXPECT_TRUE(third->isAck);
    // readEnvelope hands out pool records that the caller has to give back once it has finished
    // looking at them.
    for (Envelope* envelope : {first, second, third}) envelopePool().give(envelope);
}

TEST(EnvelopeFormat, malformedEnvelopesEndTheDatagramAndKeepWhatCameBefore) {
    const Envelope ack = makeAck(3);
    const Envelope whole = makeEnvelope(4, DeliveryMode::Guaranteed, {0x41, 0x42});
    const Bytes good = written({&ack, &whole});  // 3 + 7 bytes

    // Build an envelope header with a chosen 16-bit length and the given number of data bytes.
    const auto withLength = [](std::uint32_t bitLength, int dataBytes) {
        // Written by hand so that the stated length can disagree with the bytes that follow. The
        // order is number, ack flag, digest flag, mode, split flag, length; passing true to
        // writeBits takes the low three bits of the mode byte.
        BitBuffer buffer;
        buffer.writeUint16(4);
        buffer.writeBool(false);
        buffer.writeBool(false);
        const std::uint8_t mode = 2;
        buffer.writeBits(&mode, 3, true);
        buffer.writeBool(false);
        buffer.writeUint16(bitLength);
        buffer.alignWriteToByte();
        for (int i = 0; i < dataBytes; ++i) buffer.writeUint8(0xAB);
        return Bytes(buffer.data(), buffer.data() + buffer.bytesUsed());
    };

    struct Case {
        const char* what;
        Bytes tail;
        bool tailParses;
    };
    // In the digest case 0x40 sets only the digest flag, and two bytes follow where 20 are needed.
    // A length of 24 bits needs three bytes but finds two. The last two cases straddle the size
    // limit: 63993 bits round up to 8000 bytes and are refused although the bytes are there, while
    // 63992 bits are exactly 7999 bytes and parse.
    const std::vector<Case> cases = {
        {"header cut inside the number", {0x04}, false},
        {"header cut after the number", {0x04, 0x00}, false},
        {"digest cut short", {0x04, 0x00, 0x40, 0x01, 0x02}, false},
        {"zero bit length", withLength(0, 0), false},
        {"data longer than the datagram", withLength(24, 2), false},
        {"8000 data bytes", withLength(63993, 8000), false},
        {"7999 data bytes", withLength(63992, 7999), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes datagram = good;
        datagram.insert(datagram.end(), c.tail.begin(), c.tail.end());
        const int poolBefore = envelopePool().freeCount();
        const std::vector<ParsedEnvelope> parsed = parseDatagram(datagram);
        // The accepted tail reuses number 4 from the envelope before it and still counts as a
        // third one: parsing does not filter repeats.
        ASSERT_EQ(parsed.size(), c.tailParses ? 3u : 2u);
        EXPECT_TRUE(parsed[0].isAck);
        EXPECT_EQ(parsed[1].data, (Bytes{0x41, 0x42}));
        // Every record taken, the failed one included, went back to the pool.
        EXPECT_GE(envelopePool().freeCount(), poolBefore);
    }
}

// The mode field is three bits wide, so a peer can send values the enumeration does not name. Such
// a mode must count as having no channel: the length here follows straight after the split flag,
// and a reader expecting 13 channel bits first would take the length from the wrong place.
TEST(EnvelopeFormat, receivedModesFiveToSevenParseAsTheyCame) {
    BitBuffer buffer;
    buffer.writeUint16(12);
    buffer.writeBool(false);
    buffer.writeBool(false);
    const std::uint8_t mode = 5;
    buffer.writeBits(&mode, 3, true);
    buffer.writeBool(false);
    buffer.writeUint16(8);
    buffer.writeAlignedBytes("x", 1);
    const std::vector<ParsedEnvelope> parsed =
        parseDatagram(Bytes(buffer.data(), buffer.data() + buffer.bytesUsed()));
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(static_cast<int>(parsed[0].mode), 5);
    EXPECT_FALSE(modeIsReliable(parsed[0].mode));
    EXPECT_FALSE(modeHasChannel(parsed[0].mode));
}
