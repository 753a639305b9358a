/*
 * Exercises a layer that compresses outgoing messages and restores received ones, with a separate
 * code tree for each direction. sendThrough counts, then encodes; the result is copied into a heap
 * array for decodeReceivedMessage, which updates the array pointer and both lengths in place. Both
 * ends must build from the same frequency table, or the received bits would stand for other bytes.
 * Counters of plain and compressed bytes run alongside and yield the ratios.
 */
#include "foundation/compression_layer.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "foundation/bit_buffer.h"

namespace {

using FrequencyTable = std::array<std::uint32_t, CodeTree::ByteValueCount>;

FrequencyTable skewedTable() {
    FrequencyTable table{};
    // Gives 97 the code 0, 98 the code 10 and byte 0 the code 111; the bit counts in the tests
    // below rest on these lengths.
    table[97] = 1000;
    table[98] = 500;
    table[0] = 300;
    return table;
}

BitBuffer messageOf(const std::vector<std::uint8_t>& bytes) {
    BitBuffer message;
    message.writeBytes(bytes.data(), static_cast<int>(bytes.size()));
    return message;
}

// What a sender with this layer hands to the delivery engine.
std::vector<std::uint8_t> sendThrough(CompressionLayer& layer, const BitBuffer& message) {
    // Counting takes the plain message, so the frequencies describe what has to be encoded, not
    // the codes.
    layer.countOutgoingBytes(message);
    BitBuffer encoded(message.bytesUsed());
    // After a false result the plain message is the one to send.
    const BitBuffer& wire = layer.encodeOutgoing(message, encoded) ? encoded : message;
    return {wire.data(), wire.data() + wire.bytesUsed()};
}

}  // namespace

TEST(CompressionLayer, countsOnlyWhileCountingIsOn) {
    CompressionLayer layer;
    std::uint32_t table[256] = {};
    EXPECT_FALSE(layer.getByteFrequencies(table));

    // Sent while counting is off, so its bytes must be missing from the totals below.
    layer.countOutgoingBytes(messageOf({1, 2, 2}));
    layer.setByteCounting(true);
    layer.countOutgoingBytes(messageOf({2, 2, 200}));
    ASSERT_TRUE(layer.getByteFrequencies(table));
    EXPECT_EQ(table[1], 0u);
    EXPECT_EQ(table[2], 2u);
    EXPECT_EQ(table[200], 1u);
    EXPECT_EQ(layer.countedBytesSent(), 3u);

    layer.resetCounters();
    ASSERT_TRUE(layer.getByteFrequencies(table));
    EXPECT_EQ(table[2], 0u);
    EXPECT_EQ(layer.countedBytesSent(), 0u);
    EXPECT_TRUE(layer.isByteCounting());  // a restart keeps the switch
}

TEST(CompressionLayer, matchingTablesCarryMessagesAndReportTheSaving) {
    CompressionLayer sender;
    CompressionLayer receiver;
    const FrequencyTable table = skewedTable();
    // false builds the outgoing tree, true the incoming one.
    sender.buildCodeTree(table.data(), false);
    receiver.buildCodeTree(table.data(), true);
    sender.setByteCounting(true);

    const std::vector<std::uint8_t> original = {97, 97, 98, 97, 0, 97, 97, 97};
    // Six 97s at one bit, 98 at two and 0 at three make 11 bits, padded to 2 bytes. The five
    // padding bits hold no whole code, so the receiver drops them.
    std::vector<std::uint8_t> wire = sendThrough(sender, messageOf(original));
    ASSERT_LT(wire.size(), original.size());

    auto data = std::make_unique<std::uint8_t[]>(wire.size());
    std::memcpy(data.get(), wire.data(), wire.size());
    auto byteLength = static_cast<std::int32_t>(wire.size());
    std::int32_t bitLength = byteLength * 8;
    BitBuffer work;
    ASSERT_TRUE(receiver.decodeReceivedMessage(data, byteLength, bitLength, work));
    ASSERT_EQ(byteLength, static_cast<std::int32_t>(original.size()));
    EXPECT_EQ(bitLength, byteLength * 8);
    // data held 2 bytes before the call; these 8 come from the larger array that the call put in
    // its place.
    EXPECT_EQ(std::vector<std::uint8_t>(data.get(), data.get() + byteLength), original);

    // 8 bytes: 7 x "0", one "10", one "111" = 12 bits, 2 bytes on the wire.
    EXPECT_FLOAT_EQ(sender.getOutgoingRatio(), 2.0f / 8.0f);
    // The two ratios run opposite ways: outgoing is compressed over plain, incoming is plain over
    // compressed.
    EXPECT_FLOAT_EQ(receiver.getIncomingRatio(), 8.0f / 2.0f);
}

TEST(CompressionLayer, ratiosAreZeroWithoutTheirDenominator) {
    CompressionLayer layer;
    const FrequencyTable table = skewedTable();
    layer.buildCodeTree(table.data(), false);
    sendThrough(layer, messageOf({97, 97}));  // compressed, but counting is off
    EXPECT_GT(layer.compressedBytesSent(), 0u);
    // Outgoing divides by the counted plain bytes, still 0 here, and incoming by the compressed
    // bytes received, also 0.
    EXPECT_EQ(layer.getOutgoingRatio(), 0.0f);
    EXPECT_EQ(layer.getIncomingRatio(), 0.0f);
}

TEST(CompressionLayer, withoutTreesMessagesPassUnchanged) {
    CompressionLayer layer;
    const std::vector<std::uint8_t> original = {40, 1, 2};
    EXPECT_EQ(sendThrough(layer, messageOf(original)), original);

    auto data = std::make_unique<std::uint8_t[]>(3);
    std::memcpy(data.get(), original.data(), 3);
    std::int32_t byteLength = 3;
    // An untouched message keeps its odd bit length; a decoded one would get byteLength * 8.
    std::int32_t bitLength = 17;
    BitBuffer work;
    ASSERT_TRUE(layer.decodeReceivedMessage(data, byteLength, bitLength, work));
    EXPECT_EQ(byteLength, 3);
    EXPECT_EQ(bitLength, 17);
    EXPECT_EQ(layer.compressedBytesReceived(), 0u);
}

TEST(CompressionLayer, hostileReceivedMessagesStayInBounds) {
    CompressionLayer layer;
    const FrequencyTable table = skewedTable();
    layer.buildCodeTree(table.data(), true);
    // One work buffer serves the whole loop; output left over from an earlier message would keep
    // the 0xC0 case from coming back empty.
    BitBuffer work;
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::int32_t bitLength;
        bool keeps;
    };
    const Case cases[] = {
        {{0x00}, 8, true},           // eight one-bit codes: grows 8 times
        {{0xFF, 0xFF}, 16, true},    // five three-bit codes, one bit left over
        {{0x00, 0x00}, 4000, true},  // a bit length beyond the bytes is cut to them
        {{0xC0}, 2, false},          // only an unfinished code: nothing left
        {{0x00}, 0, false},         {{0x00}, -9, false},
    };
    for (const Case& item : cases) {
        auto byteLength = static_cast<std::int32_t>(item.bytes.size());
        auto data = std::make_unique<std::uint8_t[]>(item.bytes.size());
        std::memcpy(data.get(), item.bytes.data(), item.bytes.size());
        std::int32_t bitLength = item.bitLength;
        EXPECT_EQ(layer.decodeReceivedMessage(data, byteLength, bitLength, work), item.keeps)
            << item.bitLength;
        // The two lengths must agree even when the message is refused.
        EXPECT_EQ(bitLength, byteLength * 8);
    }
}

TEST(CompressionLayer, concurrentSendersLoseNoCounts) {
    CompressionLayer layer;
    const FrequencyTable table = skewedTable();
    layer.buildCodeTree(table.data(), false);
    layer.setByteCounting(true);
    constexpr int Threads = 4;
    constexpr int MessagesPerThread = 2000;
    std::vector<std::thread> senders;
    for (int thread = 0; thread < Threads; ++thread) {
        senders.emplace_back([&layer] {
            // The message and the encode buffer belong to the thread, so only the layer is shared.
            const BitBuffer message = messageOf({97, 98, 0, 5});
            for (int index = 0; index < MessagesPerThread; ++index) {
                sendThrough(layer, message);
            }
        });
    }
    for (auto& sender : senders) {
        sender.join();
    }
    std::uint32_t counts[256] = {};
    ASSERT_TRUE(layer.getByteFrequencies(counts));
    // 4 x 2000 = 8000 messages, with each of the four byte values once in each.
    const std::uint32_t messages = Threads * MessagesPerThread;
    for (const int value : {97, 98, 0, 5}) {
        EXPECT_EQ(counts[value], messages) << value;
    }
    EXPECT_EQ(layer.countedBytesSent(), 4 * messages);
    CodeTree tree;
    tree.build(table.data());
    // 97, 98 and 0 take one, two and three bits; the length for 5 is asked of a tree built from
    // the same table. Rounding up to bytes has to happen per message, before multiplying.
    const std::uint32_t bitsPerMessage = 1 + 2 + 3 + tree.codeOf(5).bitCount;
    EXPECT_EQ(layer.compressedBytesSent(), (bitsPerMessage + 7) / 8 * messages);
}

// A 1-bit code makes eight bytes of every received byte. The largest message that decodes is
// MaxDecodedBytes long; one bit more and the message is dropped and counted, not decoded.
TEST(CompressionLayer, decodedMessagesAreBoundedAtTheReassemblyMaximum) {
    CompressionLayer layer;
    const FrequencyTable table = skewedTable();
    layer.buildCodeTree(table.data(), true);
    BitBuffer work;
    constexpr auto LargestBits = static_cast<std::int32_t>(CompressionLayer::MaxDecodedBytes);
    // The order matters: the layer is reused, and its drop counter is expected to be 0 after the
    // first message and 1 after the second.
    for (const std::int32_t bitLength : {LargestBits, LargestBits + 1}) {
        auto byteLength = (bitLength + 7) / 8;
        // make_unique zeroes the array, and each 0 bit is the whole code of 97, so n bits ask for
        // n decoded bytes.
        auto data = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(byteLength));
        std::int32_t bits = bitLength;
        const bool keeps = layer.decodeReceivedMessage(data, byteLength, bits, work);
        if (bitLength == LargestBits) {
            EXPECT_TRUE(keeps);
            EXPECT_EQ(byteLength, CompressionLayer::MaxDecodedBytes);
            EXPECT_EQ(data[static_cast<std::size_t>(byteLength) - 1], 97);
            EXPECT_EQ(layer.oversizedMessagesDropped(), 0u);
        } else {
            EXPECT_FALSE(keeps);
            EXPECT_EQ(byteLength, 0);
            EXPECT_EQ(layer.oversizedMessagesDropped(), 1u);
        }
    }
}
