/*
 * Fixes the exact bit layout, cursor moves and storage growth of BitBuffer. Writes append at one
 * cursor and reads advance another over the same storage, so values must be read in the order they
 * were written. Layout tests compare raw bytes and bit counts, while round-trip tests check only
 * that reads mirror writes. The rest covers failing reads, alignment, growth, reset and who owns
 * the memory. Changing the expected bytes means changing the format, which the writer and reader
 * of a stream must share.
 */
#include "foundation/bit_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

// bytesUsed rounds up, so a partly filled last byte is included: the bits 1 0 1 come back as the
// single byte 0xA0.
std::vector<std::uint8_t> usedBytes(const BitBuffer& buffer) {
    return {buffer.data(), buffer.data() + buffer.bytesUsed()};
}

// The range is half-open, so to may equal the size of the storage in bytes.
bool allZero(const std::uint8_t* bytes, int from, int to) {
    for (int i = from; i < to; ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

TEST(BitBuffer, constructorsSetCapacityCursorsAndOwnership) {
    BitBuffer defaultBuffer;
    EXPECT_EQ(defaultBuffer.bitsAllocated(), 256);
    EXPECT_EQ(defaultBuffer.bitsUsed(), 0);
    EXPECT_EQ(defaultBuffer.bytesUsed(), 0);
    EXPECT_TRUE(allZero(defaultBuffer.data(), 0, 32));

    // The argument counts bytes but bitsAllocated counts bits.
    BitBuffer sized(5);
    EXPECT_EQ(sized.bitsAllocated(), 40);
    EXPECT_EQ(sized.bitsUsed(), 0);

    const std::uint8_t bytes[3] = {1, 2, 3};
    // With true the buffer holds its own copy; with false it works on the caller's array, which
    // must then outlive it. Either way the bytes count as already written, 3 x 8 = 24 bits, and
    // can be read at once.
    BitBuffer copied(bytes, 3, true);
    EXPECT_NE(copied.data(), bytes);
    EXPECT_EQ(copied.bitsUsed(), 24);
    EXPECT_EQ(copied.bitsAllocated(), 24);
    EXPECT_EQ(usedBytes(copied), (std::vector<std::uint8_t>{1, 2, 3}));

    BitBuffer inPlace(bytes, 3, false);
    EXPECT_EQ(inPlace.data(), bytes);
    EXPECT_EQ(inPlace.bitsUsed(), 24);

    // Copying zero bytes leaves no storage, so data() is null until a write allocates some.
    BitBuffer emptyCopy(bytes, 0, true);
    EXPECT_EQ(emptyCopy.data(), nullptr);
    EXPECT_EQ(emptyCopy.bitsUsed(), 0);
    emptyCopy.writeUint8(0x7E);  // and it grows from nothing
    EXPECT_EQ(usedBytes(emptyCopy), (std::vector<std::uint8_t>{0x7E}));
}

// The bit count is compared besides the bytes because padding hides the length: 0xA0 is expected
// both for three bits and for four.
struct WriteCase {
    std::string name;
    std::function<void(BitBuffer&)> write;
    std::vector<std::uint8_t> bytes;
    int bitsUsed;
};

TEST(BitBuffer, writesFillEachByteFromTheTopAndIntegersLowByteFirst) {
    // Lambdas below capture these two by reference, which holds because they run before this scope
    // ends.
    const std::uint8_t five = 5;
    const std::uint8_t topA0 = 0xA0;
    // Compressed values spend a 1 bit on each leading byte, and then on the high nibble of the
    // last one, that can be left out: zeros in the 8- and 16-bit forms, all ones in the 32-bit
    // form. 5 in 16 bits is 1, 1, 0101, or 0xD4. 0x1234 has nothing to drop: a 0, then 0x34 and
    // 0x12 whole, 17 bits. -2 in 32 bits is 111 for three 0xFF bytes, 1 for the nibble F, then
    // 1110, or 0xFE. 5 in 32 bits saves nothing and takes 33.
    const std::vector<WriteCase> cases = {
        {"bits 1 0 1",
         [](BitBuffer& b) { b.writeOneBit(), b.writeZeroBit(), b.writeBool(true); },
         {0xA0},
         3},
        {"bits then uint8 across a byte boundary",
         [](BitBuffer& b) {
             // 101 followed by 01000001 regroups as 10101000 001, so the top five bits of the
             // integer finish the first byte.
             b.writeOneBit(), b.writeZeroBit(), b.writeOneBit(), b.writeUint8(0x41);
         },
         {0xA8, 0x20},
         11},
        {"uint16", [](BitBuffer& b) { b.writeUint16(0x1234); }, {0x34, 0x12}, 16},
        {"uint32", [](BitBuffer& b) { b.writeUint32(0x12345678); }, {0x78, 0x56, 0x34, 0x12}, 32},
        {"uint8 keeps the low byte", [](BitBuffer& b) { b.writeUint8(0x1FF); }, {0xFF}, 8},
        {"float as its bit pattern",
         [](BitBuffer& b) { b.writeFloat(1.0f); },
         {0x00, 0x00, 0x80, 0x3F},
         32},
        {"3 bits right-aligned", [&](BitBuffer& b) { b.writeBits(&five, 3, true); }, {0xA0}, 3},
        {"3 bits left-aligned", [&](BitBuffer& b) { b.writeBits(&topA0, 3, false); }, {0xA0}, 3},
        {"left-aligned ignores stray low bits",
         [](BitBuffer& b) {
             // The low five bits are ones beyond the three asked for; if they leaked in, the byte
             // would no longer be 0xA0.
             const std::uint8_t stray = 0xBF;
             b.writeBits(&stray, 3, false);
             b.writeZeroBit();
         },
         {0xA0},
         4},
        {"aligned bytes start at the next byte",
         [](BitBuffer& b) {
             const std::uint8_t bytes[2] = {0xCA, 0xFE};
             b.writeOneBit();
             b.writeAlignedBytes(bytes, 2);
         },
         {0x80, 0xCA, 0xFE},
         24},
        {"bytes at an odd bit position",
         [](BitBuffer& b) {
             const std::uint8_t bytes[2] = {0xFF, 0x01};
             b.writeOneBit();
             // 1 11111111 00000001 regroups as 0xFF, 0x80 and a last 1 bit at the top of the third
             // byte.
             b.writeBytes(bytes, 2);
         },
         {0xFF, 0x80, 0x80},
         17},
        {"compressed16 of 5", [](BitBuffer& b) { b.writeCompressed16(5); }, {0xD4}, 6},
        {"compressed16 of 0x1234",
         [](BitBuffer& b) { b.writeCompressed16(0x1234); },
         {0x1A, 0x09, 0x00},
         17},
        {"compressed8 of 0x0A", [](BitBuffer& b) { b.writeCompressed8(0x0A); }, {0xD0}, 5},
        {"compressed8 of 0xAB", [](BitBuffer& b) { b.writeCompressed8(0xAB); }, {0x55, 0x80}, 9},
        {"compressed32 of -2",
         [](BitBuffer& b) { b.writeCompressed32(static_cast<std::uint32_t>(-2)); },
         {0xFE},
         8},
        {"compressed32 of 5",
         [](BitBuffer& b) { b.writeCompressed32(5); },
         {0x02, 0x80, 0x00, 0x00, 0x00},
         33},
    };
    for (const WriteCase& c : cases) {
        BitBuffer buffer;
        c.write(buffer);
        EXPECT_EQ(usedBytes(buffer), c.bytes) << c.name;
        EXPECT_EQ(buffer.bitsUsed(), c.bitsUsed) << c.name;
    }
}

TEST(BitBuffer, valuesReadBackAtAnyBitOffset) {
    // Offsets 0 to 7 cover each position within a byte at which a value can start.
    for (int leadingBits = 0; leadingBits < 8; ++leadingBits) {
        BitBuffer buffer;
        for (int i = 0; i < leadingBits; ++i) {
            buffer.writeBool(i % 2 == 0);
        }
        const std::uint8_t bytes[3] = {0x01, 0x80, 0xFF};
        buffer.writeUint8(0xC3);
        buffer.writeUint16(0xBEEF);
        buffer.writeUint32(0xDEADBEEF);
        buffer.writeFloat(-3.5f);
        buffer.writeBytes(bytes, 3);

        for (int i = 0; i < leadingBits; ++i) {
            bool bit = false;
            ASSERT_TRUE(buffer.readBit(bit));
            EXPECT_EQ(bit, i % 2 == 0);
        }
        std::uint8_t u8 = 0;
        std::uint16_t u16 = 0;
        std::uint32_t u32 = 0;
        float f = 0;
        std::uint8_t back[3] = {};
        ASSERT_TRUE(buffer.readUint8(u8));
        ASSERT_TRUE(buffer.readUint16(u16));
        ASSERT_TRUE(buffer.readUint32(u32));
        ASSERT_TRUE(buffer.readFloat(f));
        ASSERT_TRUE(buffer.readBytes(back, 3));
        EXPECT_EQ(u8, 0xC3) << leadingBits;
        EXPECT_EQ(u16, 0xBEEF) << leadingBits;
        EXPECT_EQ(u32, 0xDEADBEEFu) << leadingBits;
        EXPECT_EQ(f, -3.5f) << leadingBits;
        EXPECT_EQ(std::vector<std::uint8_t>(back, back + 3),
                  std::vector<std::uint8_t>(bytes, bytes + 3));
        // The reads must use up exactly what was written, so that one more bit fails.
        EXPECT_EQ(buffer.unreadBits(), 0);
        bool bit = false;
        EXPECT_FALSE(buffer.readBit(bit));
    }
}

TEST(BitBuffer, partialBytesReadRightOrLeftAligned) {
    BitBuffer buffer;
    buffer.writeOneBit();
    const std::uint8_t five = 5;
    buffer.writeBits(&five, 3, true);  // stream 1 101
    std::uint8_t value = 0;
    // The same four bits 1101 are read twice: right-aligned they are 0x0D, left-aligned 0xD0.
    ASSERT_TRUE(buffer.readBits(&value, 4, true));
    EXPECT_EQ(value, 0x0D);
    // A negative skip moves the read cursor back.
    buffer.skipReadBits(-4);
    ASSERT_TRUE(buffer.readBits(&value, 4, false));
    EXPECT_EQ(value & 0xF0, 0xD0);
}

TEST(BitBuffer, compressedValuesReadBack) {
    const std::vector<std::uint32_t> values8 = {0, 5, 0x0A, 0x0F, 0x10, 0xAB, 0xFF};
    const std::vector<std::uint32_t> values16 = {0, 5, 0x0F, 0x10, 0xFF, 0x100, 0x1234, 0xFFFF};
    // Several values sit at the edge of the 0xFF rule: 0xFFFFFFF0 still has a nibble F to drop,
    // 0xFFFFFFEF does not, and in 0xFF00FFFF only the top byte goes because the 00 ends the run.
    const std::vector<std::uint32_t> values32 = {
        0, 5, 0xFFFFFFFEu, 0xFFFFFFF0u, 0xFFFFFFEFu, 0x12345678u, 0xFF00FFFFu, 0x80, 0xFFFFFF00u};
    BitBuffer buffer;
    buffer.writeOneBit();  // every value lands off a byte boundary
    for (std::uint32_t v : values8) buffer.writeCompressed8(v);
    for (std::uint32_t v : values16) buffer.writeCompressed16(v);
    for (std::uint32_t v : values32) buffer.writeCompressed32(v);

    buffer.skipReadBits(1);
    for (std::uint32_t v : values8) {
        // Bytes left out of the stream have to be restored by the read; a filler 0x77 left behind
        // would fail the comparison.
        std::uint8_t out = 0x77;
        ASSERT_TRUE(buffer.readCompressed8(out));
        EXPECT_EQ(out, v);
    }
    for (std::uint32_t v : values16) {
        std::uint16_t out = 0x7777;
        ASSERT_TRUE(buffer.readCompressed16(out));
        EXPECT_EQ(out, v);
    }
    for (std::uint32_t v : values32) {
        std::uint32_t out = 0x77777777;
        ASSERT_TRUE(buffer.readCompressed32(out));
        EXPECT_EQ(out, v);
    }
    EXPECT_EQ(buffer.unreadBits(), 0);
}

TEST(BitBuffer, shortStreamsFailWithoutMovingTheCursor) {
    BitBuffer buffer;
    buffer.writeUint8(0xAB);
    buffer.writeOneBit();  // 9 bits
    std::uint8_t two[2] = {0x55, 0x55};
    // Ten bits are asked of nine, and the length has to be checked before any copying for the
    // target to stay as it was.
    EXPECT_FALSE(buffer.readBits(two, 10, true));
    EXPECT_EQ(buffer.readOffset(), 0);
    EXPECT_EQ(two[0], 0x55);  // untouched
    // A request for zero bits counts as a failure, not as a trivial success.
    EXPECT_FALSE(buffer.readBits(two, 0, true));
    EXPECT_FALSE(buffer.readBytes(two, 2));
    // The product is 2^32, which would wrap to 0 and seem to fit.
    EXPECT_FALSE(buffer.readBytes(two, 0x20000000));  // 8 x n overflows 32 bits
    EXPECT_FALSE(buffer.readBytes(two, -1));
    EXPECT_EQ(buffer.readOffset(), 0);
    std::uint16_t u16 = 0;
    EXPECT_FALSE(buffer.readUint16(u16));
    EXPECT_EQ(buffer.readOffset(), 0);
    // The failed attempts left all nine bits in place. The ninth comes back right-aligned as 0x01,
    // although it is stored at the top of its byte.
    ASSERT_TRUE(buffer.readBits(two, 9, true));
    EXPECT_EQ(two[0], 0xAB);
    EXPECT_EQ(two[1], 0x01);

    // A compressed 16-bit value cut short after "1 1 01".
    BitBuffer truncated;
    // Two flags announce a lone nibble, but only two of its four bits follow.
    truncated.writeOneBit();
    truncated.writeOneBit();
    truncated.writeZeroBit();
    truncated.writeOneBit();
    std::uint16_t value = 0;
    EXPECT_FALSE(truncated.readCompressed16(value));

    BitBuffer empty;
    std::uint32_t u32 = 0;
    EXPECT_FALSE(empty.readCompressed32(u32));
    bool bit = false;
    EXPECT_FALSE(empty.readBit(bit));
}

TEST(BitBuffer, alignedReadsStartAtTheNextByteEvenWhenTheyFail) {
    BitBuffer buffer;
    buffer.writeUint16(0xBBAA);
    buffer.skipReadBits(3);
    std::uint8_t out[2] = {};
    // The cursor moves from bit 3 to bit 8 and stays there although only one byte remains. The
    // retry therefore reads 0xBB, the high byte, which was written second.
    EXPECT_FALSE(buffer.readAlignedBytes(out, 2));
    EXPECT_EQ(buffer.readOffset(), 8);
    ASSERT_TRUE(buffer.readAlignedBytes(out, 1));
    EXPECT_EQ(out[0], 0xBB);
    EXPECT_FALSE(buffer.readAlignedBytes(out, 0));
    EXPECT_FALSE(buffer.readAlignedBytes(out, 0x40000000));
}

TEST(BitBuffer, alignWriteToByteRoundsUpOnlyPartialBytes) {
    const std::vector<std::pair<int, int>> cases = {{0, 0}, {9, 16}, {16, 16}, {1, 8}};
    for (const auto& [before, after] : cases) {
        BitBuffer buffer;
        for (int i = 0; i < before; ++i) buffer.writeOneBit();
        buffer.alignWriteToByte();
        EXPECT_EQ(buffer.bitsUsed(), after) << before;
        EXPECT_EQ(buffer.bitsAllocated(), 256);
    }
}

TEST(BitBuffer, growthDoublesTheDemandAndZeroesNewBytes) {
    BitBuffer bits;
    for (int i = 0; i < 256; ++i) bits.writeOneBit();
    EXPECT_EQ(bits.bitsAllocated(), 256);
    bits.writeZeroBit();  // the 257th
    // 257 bits needed, doubled, is 514, held in 65 bytes. The bit that forced the growth is a 0,
    // so byte 32 must be zero like the unused ones after it.
    EXPECT_EQ(bits.bitsAllocated(), 514);
    EXPECT_TRUE(allZero(bits.data(), 32, 65));

    BitBuffer bytes;
    for (int i = 0; i < 33; ++i) bytes.writeUint8(0xFF);
    // The 33rd byte needs 264 bits, doubled to 528, or 66 bytes.
    EXPECT_EQ(bytes.bitsAllocated(), 528);
    EXPECT_TRUE(allZero(bytes.data(), 33, 66));

    BitBuffer sized(0);
    sized.ensureBits(0);
    EXPECT_EQ(sized.bitsAllocated(), 0);
    // The same rule applies from zero capacity: 2 x 3 = 6.
    sized.ensureBits(3);
    EXPECT_EQ(sized.bitsAllocated(), 6);
}

TEST(BitBuffer, resetZeroesStorageAndKeepsCapacity) {
    BitBuffer buffer;
    for (int i = 0; i < 40; ++i) buffer.writeUint8(0xFF);
    const int capacity = buffer.bitsAllocated();
    buffer.skipReadBits(8);
    buffer.reset();
    EXPECT_EQ(buffer.bitsUsed(), 0);
    EXPECT_EQ(buffer.readOffset(), 0);
    EXPECT_EQ(buffer.bitsAllocated(), capacity);
    // Covers the full capacity, 66 bytes after growth, and not just the 40 bytes that were
    // written.
    EXPECT_TRUE(allZero(buffer.data(), 0, (capacity + 7) / 8));
    buffer.writeOneBit();  // ORs into clean storage
    EXPECT_EQ(usedBytes(buffer), (std::vector<std::uint8_t>{0x80}));

    // Not const, because reset zeroes this array itself.
    std::uint8_t callerBytes[2] = {0x12, 0x34};
    BitBuffer inPlace(callerBytes, 2, false);
    inPlace.reset();
    EXPECT_EQ(callerBytes[0], 0);
    EXPECT_EQ(callerBytes[1], 0);
}

TEST(BitBuffer, writingPastCallerBytesMovesToOwnStorage) {
    std::uint8_t callerBytes[2] = {0x12, 0x34};
    BitBuffer buffer(callerBytes, 2, false);
    // Two bytes fill the wrapped array, so a third forces a move: the contents are carried over
    // and the caller's array stays as it was.
    buffer.writeUint8(0x56);
    EXPECT_NE(buffer.data(), callerBytes);
    EXPECT_EQ(usedBytes(buffer), (std::vector<std::uint8_t>{0x12, 0x34, 0x56}));
    EXPECT_EQ(callerBytes[0], 0x12);
    EXPECT_EQ(callerBytes[1], 0x34);
}

TEST(BitBuffer, setContentsReplacesAndClearsWhatFollows) {
    BitBuffer buffer;
    buffer.writeUint32(0xFFFFFFFF);
    buffer.skipReadBits(4);
    const std::uint8_t replacement[2] = {0xAB, 0xFF};
    buffer.setContents(replacement, 12);  // keeps 0xAB and the top nibble 0xF
    EXPECT_EQ(buffer.bitsUsed(), 12);
    // The read cursor survives the replacement; it does not return to 0.
    EXPECT_EQ(buffer.readOffset(), 4);
    buffer.writeZeroBit();
    buffer.alignWriteToByte();
    // Writing zeros clears nothing, so the low nibble of the replacement's 0xFF and the old third
    // byte would show in the result if setContents had left them.
    buffer.writeUint8(0);
    EXPECT_EQ(usedBytes(buffer), (std::vector<std::uint8_t>{0xAB, 0xF0, 0x00}));

    buffer.setContents(replacement, 0);  // ignored
    EXPECT_EQ(buffer.bitsUsed(), 24);
}

TEST(BitBuffer, copyDataHandsOverTheUsedBytes) {
    BitBuffer buffer;
    buffer.writeUint16(0x0201);
    buffer.writeOneBit();
    std::unique_ptr<std::uint8_t[]> copy;
    // The result is a length in bits; the array now owned by the caller has (17 + 7) / 8 = 3
    // bytes.
    EXPECT_EQ(buffer.copyData(copy), 17);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(std::vector<std::uint8_t>(copy.get(), copy.get() + 3),
              (std::vector<std::uint8_t>{0x01, 0x02, 0x80}));
}

TEST(BitBuffer, movedBufferTakesTheStorage) {
    BitBuffer source;
    source.writeUint8(9);
    const std::uint8_t* storage = source.data();
    BitBuffer target(std::move(source));
    // Equal pointers show that the storage changed hands and was not copied.
    EXPECT_EQ(target.data(), storage);
    EXPECT_EQ(target.bitsUsed(), 8);
    BitBuffer other;
    other = std::move(target);
    EXPECT_EQ(other.data(), storage);
}
