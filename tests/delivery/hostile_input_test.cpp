// What a faulty or hostile remote system can send: pieces that do not fit their message's
// layout, and unfinished messages or out-of-turn in-order messages without end.

#include <gtest/gtest.h>

#include "delivery/held_messages.h"
#include "delivery/split_assembler.h"
#include "layer_fixture.h"

namespace {

// Builds the piece in a pooled record. The tests leave that record to add, even when it is
// refused, and do not touch it again. A bitLength of 0 means all bits of data; another value can
// end the piece inside a byte.
Envelope* piece(std::uint16_t splitId, std::uint16_t index, std::uint16_t count, Bytes data,
                std::uint32_t bitLength = 0) {
    Envelope* envelope = takeEnvelope();
    envelope->number = static_cast<std::uint16_t>(index);
    envelope->mode = DeliveryMode::Guaranteed;
    envelope->splitId = splitId;
    envelope->splitIndex = index;
    envelope->splitCount = count;
    envelope->bitLength = bitLength != 0 ? bitLength : static_cast<std::uint32_t>(data.size() * 8);
    envelope->data = std::make_unique<std::uint8_t[]>(data.size());
    std::copy(data.begin(), data.end(), envelope->data.get());
    return envelope;
}

// Copies the bytes out before the record returns to the pool, so whole must not be used after this
// call. A length of 77 bits gives 10 bytes.
Bytes taken(Envelope* whole) {
    Bytes bytes(whole->data.get(), whole->data.get() + whole->dataBytes());
    envelopePool().give(whole);
    return bytes;
}

}  // namespace

TEST(HostileInput, piecesThatDoNotFitTheLayoutAreDroppedAndTheMessageStillJoins) {
    SplitAssembler assembler;
    // Fixes the layout of id 4: three pieces of 32 bits, of which only the last may be shorter.
    EXPECT_EQ(assembler.add(piece(4, 0, 3, {1, 2, 3, 4})), nullptr);
    const struct {
        const char* what;
        Envelope* bad;
    } cases[] = {
        {"index not below the count", piece(4, 3, 3, {9, 9, 9, 9})},
        {"index far beyond", piece(4, 60000, 3, {9, 9, 9, 9})},
        {"repeated index", piece(4, 0, 3, {9, 9, 9, 9})},
        {"count disagrees", piece(4, 1, 4, {9, 9, 9, 9})},
        {"non-last piece shorter", piece(4, 1, 3, {9, 9, 9})},
        {"non-last piece longer", piece(4, 1, 3, {9, 9, 9, 9, 9})},
        {"non-last piece of odd bits", piece(4, 1, 3, {9, 9, 9, 9}, 31)},
        {"last piece longer than the others", piece(4, 2, 3, {9, 9, 9, 9, 9})},
    };
    std::uint32_t refused = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(assembler.add(c.bad), nullptr);
        EXPECT_EQ(assembler.badPieces(), ++refused);
    }
    // The last piece may end inside a byte, here after 8 + 5 bits. It arrives before index 1, so
    // joining has to go by index and not by arrival.
    EXPECT_EQ(assembler.add(piece(4, 2, 3, {9, 10}, 13)), nullptr);
    Envelope* whole = assembler.add(piece(4, 1, 3, {5, 6, 7, 8}));
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(whole->bitLength, 32u + 32u + 13u);
    EXPECT_EQ(taken(whole), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    // A joined message must leave the totals too, or it would go on counting against the storage
    // limits.
    EXPECT_EQ(assembler.storedPieces(), 0u);
    EXPECT_EQ(assembler.storedBytes(), 0u);
}

// Pieces before the last share one size, and the last is no longer than that. With a 5-byte last
// piece stored, a 3-byte index 0 cannot fit, while the 5-byte one after it completes the message.
TEST(HostileInput, aLastPieceThatArrivedFirstBoundsTheOthers) {
    SplitAssembler assembler;
    EXPECT_EQ(assembler.add(piece(1, 1, 2, {1, 2, 3, 4, 5})), nullptr);
    EXPECT_EQ(assembler.add(piece(1, 0, 2, {1, 2, 3})), nullptr);  // shorter than the last
    EXPECT_EQ(assembler.badPieces(), 1u);
    Envelope* whole = assembler.add(piece(1, 0, 2, {7, 7, 7, 7, 7}));
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(taken(whole), (Bytes{7, 7, 7, 7, 7, 1, 2, 3, 4, 5}));
}

TEST(HostileInput, unfinishedMessagesAreBoundedByPieceCount) {
    SplitAssembler assembler;
    // Two huge messages of 1-byte pieces that never complete.
    for (std::uint32_t i = 0; i < 70000; ++i) {
        // The first 35000 pieces get id 0 and the rest id 1. Both stay far short of 65535 pieces,
        // so neither can join.
        const auto splitId = static_cast<std::uint16_t>(i / 35000);
        const auto index = static_cast<std::uint16_t>(i % 35000);
        ASSERT_EQ(assembler.add(piece(splitId, index, 65535, {1})), nullptr);
        ASSERT_LE(assembler.storedPieces(), SplitAssembler::MaxStoredPieces);
    }
    EXPECT_EQ(assembler.evictedPieces(), 35000u);  // the older message made room
    // A message of a single piece joins at once, even while id 1 still has its pieces stored.
    Envelope* whole = assembler.add(piece(9, 0, 1, {42}));
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(taken(whole), Bytes{42});
}

TEST(HostileInput, unfinishedMessagesAreBoundedByBytes) {
    SplitAssembler assembler;
    const Bytes big(7000, 0xEE);
    // Each id is new, so 6000 first pieces of 7000 bytes offer 42,000,000 bytes. They are far
    // fewer pieces than the test above kept stored, so it is the byte limit that evicts.
    for (std::uint32_t i = 0; i < 6000; ++i) {
        ASSERT_EQ(assembler.add(piece(static_cast<std::uint16_t>(i), 0, 2, big)), nullptr);
        ASSERT_LE(assembler.storedBytes(), SplitAssembler::MaxStoredBytes);
    }
    EXPECT_GT(assembler.evictedPieces(), 0u);
    // A message whose first piece is still stored completes.
    Envelope* whole = assembler.add(piece(5999, 1, 2, {1}));
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(whole->bitLength, 7001u * 8);
    envelopePool().give(whole);
}

TEST(HostileInput, heldInOrderMessagesAreBoundedAndTheChannelStillWorks) {
    ManualTimeSource time(1000);
    DeliveryLayer layer(time);
    // Message values 1..255 over and over on channel 0; value 0 never comes.
    std::uint16_t number = 0;
    for (int datagram = 0; datagram < 500; ++datagram) {
        std::vector<RemoteEnvelope> envelopes;
        for (int i = 0; i < 10; ++i, ++number) {
            envelopes.push_back({.number = static_cast<std::uint16_t>(number % NumberSpace),
                                 .mode = DeliveryMode::GuaranteedInOrder,
                                 .data = Bytes(20, 1),
                                 .channelSeq = static_cast<std::uint8_t>(1 + number % 255)});
        }
        const Bytes bytes = remoteDatagram(envelopes);
        layer.handleDatagram(bytes.data(), static_cast<int>(bytes.size()));
        time.advanceMs(10);
    }
    // Each of the 5000 messages is either held or dropped, so this count means the store is
    // exactly full.
    EXPECT_EQ(layer.dropCounts().droppedHeldMessages, 5000u - HeldMessages::MaxHeldMessages);
    // Other channels are untouched, and the missing value releases what is held.
    const Bytes other = remoteDatagram({RemoteEnvelope{
        .number = 5000, .mode = DeliveryMode::GuaranteedInOrder, .data = {2}, .channel = 7}});
    layer.handleDatagram(other.data(), static_cast<int>(other.size()));
    EXPECT_EQ(takeAll(layer), std::vector<Bytes>{Bytes{2}});
    const Bytes missing = remoteDatagram(
        {RemoteEnvelope{.number = 5001, .mode = DeliveryMode::GuaranteedInOrder, .data = {0}}});
    layer.handleDatagram(missing.data(), static_cast<int>(missing.size()));
    // After 255 the 8-bit value wraps to 0, and no second 0 has come, so the release stops there
    // even if further copies of 1..255 are held.
    EXPECT_EQ(takeAll(layer).size(), 256u);  // 0, then the held values 1..255
}

TEST(HostileInput, faultyPiecesThroughTheLayerKeepTheConnectionWorking) {
    ManualTimeSource time(1000);
    DeliveryLayer layer(time);
    std::vector<RemoteEnvelope> envelopes;
    for (std::uint16_t i = 0; i < 40; ++i) {
        // For example, i = 1 gives index 37 % 11 = 4 with count 2, which lies outside its message.
        // Pieces of one id also disagree on count and size.
        envelopes.push_back({.number = i,
                             .data = Bytes(static_cast<std::size_t>(1 + i % 7), 0xCC),
                             .splitId = static_cast<std::uint16_t>(i % 3),
                             .splitIndex = static_cast<std::uint16_t>(i * 37 % 11),
                             .splitCount = static_cast<std::uint16_t>(1 + i % 5)});
    }
    const Bytes bytes = remoteDatagram(envelopes);
    layer.handleDatagram(bytes.data(), static_cast<int>(bytes.size()));
    EXPECT_GT(layer.dropCounts().badSplitPieces, 0u);
    // Counts go up to 5 and pieces up to 7 bytes, so no joined message may exceed 35 bytes. Taking
    // everything here also leaves the final check with the honest message alone.
    for (const Bytes& message : takeAll(layer)) EXPECT_LE(message.size(), 5u * 7u);
    const Bytes honest = remoteDatagram({RemoteEnvelope{.number = 100, .data = {1}}});
    layer.handleDatagram(honest.data(), static_cast<int>(honest.size()));
    EXPECT_EQ(takeAll(layer), std::vector<Bytes>{Bytes{1}});
}
