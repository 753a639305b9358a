/*
 * Checks that byte frequencies turn into an exact set of prefix codes and that messages coded with
 * them come back unchanged. A tree is built first; encode then appends codes to a BitBuffer and
 * pads to whole bytes, and decode walks those bits, padding included. Some codes are compared
 * literally because two ends must derive the same ones from the same table: another tie-break
 * would still round-trip within one tree.
 */
#include "foundation/code_tree.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "foundation/bit_buffer.h"

namespace {

using FrequencyTable = std::array<std::uint32_t, CodeTree::ByteValueCount>;

// A code as the string of its bits in writing order, e.g. "01010101".
std::string codeText(const CodeTree& tree, std::uint8_t value) {
    const CodeEntry& entry = tree.codeOf(value);
    std::string text;
    for (int bit = 0; bit < entry.bitCount; ++bit) {
        // Codes are stored from the top of each byte: bit 0 is tested with 0x80, bit 9 with 0x40
        // in the second byte.
        text += (entry.bits[bit / 8] & (0x80u >> (bit % 8))) != 0 ? '1' : '0';
    }
    return text;
}

FrequencyTable skewedTable() {
    FrequencyTable table{};
    // The other 253 counts stay zero, yet those bytes get codes too. Their joint weight of 0
    // merges with byte 0 (300), then with 98 (500), then with 97 (1000), which puts these three at
    // depths 3, 2 and 1.
    table[97] = 1000;
    table[98] = 500;
    table[0] = 300;
    return table;
}

std::vector<std::uint8_t> roundTrip(const CodeTree& tree, const std::vector<std::uint8_t>& input,
                                    int* encodedBits = nullptr) {
    BitBuffer encoded;
    tree.encode(input.data(), static_cast<int>(input.size()), encoded);
    if (encodedBits != nullptr) {
        *encodedBits = encoded.bitsUsed();
    }
    // The receiver decodes whole bytes, padding included.
    BitBuffer decoded;
    tree.decode(encoded.data(), encoded.bytesUsed() * 8, decoded);
    return {decoded.data(), decoded.data() + decoded.bytesUsed()};
}

}  // namespace

TEST(CodeTree, equalWeightsPutLaterNodesFirst) {
    for (const std::uint32_t weight : {0u, 7u}) {
        FrequencyTable table;
        table.fill(weight);
        CodeTree tree;
        // 256 equal leaves make a full tree of depth 8 whatever the weight, so only tie-breaking
        // decides which code a byte gets.
        tree.build(table.data());
        EXPECT_EQ(codeText(tree, 0), "01010101") << weight;
        EXPECT_EQ(codeText(tree, 1), "01010100") << weight;
        EXPECT_EQ(codeText(tree, 255), "10101010") << weight;
        for (int value = 0; value < 256; ++value) {
            EXPECT_EQ(tree.codeOf(static_cast<std::uint8_t>(value)).bitCount, 8) << value;
        }
    }
}

TEST(CodeTree, skewedTableGivesShortCodesToFrequentBytes) {
    CodeTree tree;
    // The table is a temporary that dies with this statement, so build must not rely on the
    // pointer later.
    tree.build(skewedTable().data());
    EXPECT_EQ(codeText(tree, 97), "0");
    EXPECT_EQ(codeText(tree, 98), "10");
    EXPECT_EQ(codeText(tree, 0), "111");
    EXPECT_EQ(codeText(tree, 1).size(), 10u);
    EXPECT_EQ(codeText(tree, 1).substr(0, 7), "1100000");
}

TEST(CodeTree, singleByteIsPaddedWithPrefixOfLowestLongerCode) {
    CodeTree tree;
    tree.build(skewedTable().data());
    const std::uint8_t input = 97;
    BitBuffer encoded;
    // 97 takes one bit, 0, and 1100000 fills the byte. Those seven bits begin the ten-bit code of
    // byte 1, so decoding finds no whole code in them; zeros as padding would have decoded to
    // seven more 97s.
    tree.encode(&input, 1, encoded);
    ASSERT_EQ(encoded.bitsUsed(), 8);
    EXPECT_EQ(encoded.data()[0], 0b01100000);

    BitBuffer decoded;
    tree.decode(encoded.data(), 8, decoded);
    ASSERT_EQ(decoded.bytesUsed(), 1);
    EXPECT_EQ(decoded.data()[0], 97);
}

TEST(CodeTree, emptyInputWritesNothingNotEvenPadding) {
    CodeTree tree;
    tree.build(skewedTable().data());
    BitBuffer output;
    const std::uint8_t unused = 0;
    tree.encode(&unused, 0, output);
    tree.decode(&unused, 0, output);
    // A negative bit count is treated like empty input.
    tree.decode(&unused, -3, output);
    EXPECT_EQ(output.bitsUsed(), 0);
}

TEST(CodeTree, decodeDropsAnUnfinishedCodeAtTheEnd) {
    CodeTree tree;
    tree.build(skewedTable().data());
    // 0 (97), 10 (98), then 11 which only begins the code of byte 0.
    const std::uint8_t bits = 0b01011000;
    BitBuffer decoded;
    tree.decode(&bits, 5, decoded);
    ASSERT_EQ(decoded.bytesUsed(), 2);
    EXPECT_EQ(decoded.data()[0], 97);
    EXPECT_EQ(decoded.data()[1], 98);
}

TEST(CodeTree, randomMessagesSurviveEncodingUnderManyTables) {
    // The fixed seed lets a failing round be repeated.
    std::mt19937 random(20261214);
    for (int round = 0; round < 40; ++round) {
        FrequencyTable table{};
        for (auto& count : table) {
            // Includes huge counts whose sums wrap at 32 bits.
            count = static_cast<std::uint32_t>(
                round % 4 == 0 ? random() : random() % (round % 3 == 0 ? 3 : 5000));
        }
        CodeTree tree;
        tree.build(table.data());
        std::vector<std::uint8_t> input(random() % 300 + 1);
        for (auto& byte : input) {
            byte = static_cast<std::uint8_t>(random());
        }
        EXPECT_EQ(roundTrip(tree, input), input) << "seed round " << round;
    }
}

TEST(CodeTree, frequentBytesShrinkTheMessage) {
    CodeTree tree;
    tree.build(skewedTable().data());
    const std::vector<std::uint8_t> input(100, 97);
    int encodedBits = 0;
    EXPECT_EQ(roundTrip(tree, input, &encodedBits), input);
    EXPECT_EQ(encodedBits, 104);  // 100 one-bit codes, padded to 13 bytes
}

TEST(CodeTree, rebuildReplacesAndClearEmpties) {
    CodeTree tree;
    tree.build(skewedTable().data());
    FrequencyTable equal{};
    // build needs no clear before it: the one-bit code of 97 gives way to one of eight bits.
    tree.build(equal.data());
    EXPECT_EQ(codeText(tree, 97).size(), 8u);

    tree.clear();
    EXPECT_TRUE(tree.isEmpty());
    EXPECT_EQ(tree.codeOf(97).bitCount, 0);
    const std::uint8_t input = 97;
    BitBuffer output;
    // With zero-length codes and no tree, both directions append nothing.
    tree.encode(&input, 1, output);
    tree.decode(&input, 8, output);
    EXPECT_EQ(output.bitsUsed(), 0);
}

TEST(CodeTree, decodeStopsWhereTheOutputWouldPassItsLimit) {
    CodeTree tree;
    tree.build(skewedTable().data());
    // Every 0 bit is a whole code (97): n bits make n bytes.
    const std::vector<std::uint8_t> zeros(4, 0);
    // The limit counts output bytes and may be reached but not passed: 10 bits at limit 10
    // succeed, while 11 fail with the first 10 bytes kept.
    const struct {
        int bitCount;
        std::int64_t limit;
        bool complete;
        int bytes;
    } cases[] = {{10, 10, true, 10},
                 {11, 10, false, 10},
                 {32, 31, false, 31},
                 {0, 0, true, 0},
                 {1, 0, false, 0}};
    for (const auto& c : cases) {
        BitBuffer decoded;
        EXPECT_EQ(tree.decode(zeros.data(), c.bitCount, decoded, c.limit), c.complete)
            << c.bitCount << " bits, limit " << c.limit;
        EXPECT_EQ(decoded.bytesUsed(), c.bytes);
    }
}
