/*
 * Packs values of any bit length into one zeroed byte array and unpacks them in the same order,
 * with one cursor for writing and another for reading. The typed writers break a value into bytes,
 * lowest first, and pass them through writeBits or writeCompressed; the typed readers mirror them,
 * so both sides must make matching calls in matching order. Every write first asks ensureBits for
 * room, and every read but readBitUnchecked asks canRead whether the bits were written. The
 * writers set bits by OR, so they all lean on one shared rule: storage past the write cursor is
 * zero.
 */
#include "foundation/bit_buffer.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

constexpr int DefaultSizeBytes = 32;

std::uint8_t* allocateZeroed(std::size_t byteCount) {
    // An empty buffer keeps a null pointer, which free and realloc both accept, so zero size needs
    // no case of its own there.
    if (byteCount == 0) {
        return nullptr;
    }
    auto* bytes = static_cast<std::uint8_t*>(std::calloc(byteCount, 1));
    if (bytes == nullptr) {
        std::abort();  // out of memory: nothing sensible is left to do
    }
    return bytes;
}

// The bits of byteCount bytes. A buffer holds at most INT_MAX bits; asking for more is a bug in
// the writer (what comes off the network is bounded long before), so it ends the process rather
// than wrap into a negative size.
int bitsOfBytes(std::int64_t byteCount) {
    const std::int64_t bits = 8 * byteCount;
    // The largest count that passes is 268435455 bytes, or 2147483640 bits; one byte more gives
    // 2147483648, one past INT_MAX. The product is formed in 64 bits so that this comparison sees
    // its true value.
    if (bits > INT_MAX) {
        std::abort();
    }
    return static_cast<int>(bits);
}

// Byte index of value, counted from the least significant: index 1 of 0x1234 is 0x12. Higher bits
// are dropped, so writeUint8(300) writes 44.
std::uint8_t lowByte(std::uint32_t value, int index) {
    return static_cast<std::uint8_t>(value >> (8 * index));
}

}  // namespace

BitBuffer::BitBuffer() : BitBuffer(DefaultSizeBytes) {}

BitBuffer::BitBuffer(int sizeBytes) {
    sizeBytes = std::max(sizeBytes, 0);
    bitsAllocated_ = bitsOfBytes(sizeBytes);
    data_ = allocateZeroed(static_cast<std::size_t>(sizeBytes));
}

BitBuffer::BitBuffer(const std::uint8_t* bytes, int length, bool copy) {
    length = std::max(length, 0);
    // Both counts start at the full length: reading begins at the first byte, while a write
    // appends behind the last. With borrowed bytes that first write therefore finds no room, and
    // ensureBits moves the contents into owned storage; only after a reset do writes land in the
    // caller's bytes.
    bitsUsed_ = bitsAllocated_ = bitsOfBytes(length);
    ownsData_ = copy;
    if (copy) {
        data_ = allocateZeroed(static_cast<std::size_t>(length));
        if (length > 0) {
            std::memcpy(data_, bytes, static_cast<std::size_t>(length));
        }
    } else {
        // Read in place; reset zeroes these bytes, so they must be writable.
        data_ = const_cast<std::uint8_t*>(bytes);
    }
}

BitBuffer::~BitBuffer() {
    if (ownsData_) {
        std::free(data_);
    }
}

// The source is left as an empty buffer that owns its (null) storage, so it can be destroyed or
// written to again: its next write allocates afresh.
BitBuffer::BitBuffer(BitBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      bitsUsed_(std::exchange(other.bitsUsed_, 0)),
      bitsAllocated_(std::exchange(other.bitsAllocated_, 0)),
      readOffset_(std::exchange(other.readOffset_, 0)),
      ownsData_(std::exchange(other.ownsData_, true)) {}

BitBuffer& BitBuffer::operator=(BitBuffer&& other) noexcept {
    if (this != &other) {
        if (ownsData_) {
            std::free(data_);
        }
        data_ = std::exchange(other.data_, nullptr);
        bitsUsed_ = std::exchange(other.bitsUsed_, 0);
        bitsAllocated_ = std::exchange(other.bitsAllocated_, 0);
        readOffset_ = std::exchange(other.readOffset_, 0);
        ownsData_ = std::exchange(other.ownsData_, true);
    }
    return *this;
}

void BitBuffer::ensureBits(std::int64_t bitCount) {
    if (bitCount <= 0) {
        return;
    }
    std::int64_t needed = std::int64_t{bitsUsed_} + bitCount;
    // Checked whether or not the storage grows: the last byte may already be there while the
    // bit count would still pass INT_MAX. A message of 256 MiB is a bug in the writer, not a
    // network input.
    if (needed > INT_MAX) {
        std::abort();
    }
    // Grow only when the last needed bit lies in a byte beyond the last allocated one; the
    // shifts round down, so an empty allocation (-1 >> 3 == -1) always grows.
    if (((bitsAllocated_ - 1) >> 3) < ((needed - 1) >> 3)) {
        // Doubles the whole demand, not the old size: a full buffer of 256 bits that needs 8 more
        // asks for 2 * 264 = 528 bits, or 66 bytes. The cap keeps the new size within an int.
        needed = std::min<std::int64_t>(2 * needed, INT_MAX);
        // Taken before bitsAllocated_ changes below, since storageBytes derives from it; it marks
        // both how much to copy and where zeroing begins.
        const std::size_t oldBytes = static_cast<std::size_t>(storageBytes());
        const std::size_t newBytes = static_cast<std::size_t>((needed + 7) / 8);
        std::uint8_t* grown = nullptr;
        if (ownsData_) {
            grown = static_cast<std::uint8_t*>(std::realloc(data_, newBytes));
        } else {
            // Caller's bytes cannot be resized; carry on in storage of our own.
            grown = static_cast<std::uint8_t*>(std::malloc(newBytes));
            if (grown != nullptr && oldBytes > 0) {
                std::memcpy(grown, data_, oldBytes);
            }
            ownsData_ = true;
        }
        if (grown == nullptr) {
            std::abort();
        }
        // Neither realloc nor malloc clears new memory, and the writers OR into it, so the added
        // bytes must be zeroed here.
        std::memset(grown + oldBytes, 0, newBytes - oldBytes);
        data_ = grown;
    }
    // Also raised when nothing grew: 10 allocated bits occupy 2 bytes, so a demand of 14 fits the
    // same storage and only the count moves.
    bitsAllocated_ = static_cast<int>(std::max<std::int64_t>(bitsAllocated_, needed));
}

void BitBuffer::writeBits(const std::uint8_t* src, int bitCount, bool alignRight) {
    if (bitCount <= 0) {
        return;
    }
    ensureBits(bitCount);
    // Stays valid for the whole loop, because every round but the last moves the cursor by exactly
    // 8 bits.
    const int shift = bitsUsed_ & 7;
    while (bitCount > 0) {
        unsigned byte = *src++;
        if (bitCount < 8) {
            // Keep only the wanted bits, so the zero-beyond-the-cursor rule holds whatever the
            // caller left below them.
            byte = alignRight ? byte << (8 - bitCount) : byte & (0xFFu << (8 - bitCount));
            byte &= 0xFFu;
        }
        data_[bitsUsed_ >> 3] |= static_cast<std::uint8_t>(byte >> shift);
        // The part that did not fit goes to the top of the next byte. With the cursor at bit 5,
        // the four bits 1011 (0xB0) put 101 in the current byte and 0x80 in the next. When the
        // bits just fit, the next byte is left alone, as it may lie beyond the storage.
        if (shift > 0 && 8 - shift < bitCount) {
            data_[(bitsUsed_ >> 3) + 1] |= static_cast<std::uint8_t>(byte << (8 - shift));
        }
        bitsUsed_ += std::min(8, bitCount);
        bitCount -= 8;
    }
}

void BitBuffer::writeZeroBit() {
    ensureBits(1);
    ++bitsUsed_;  // storage past the cursor is already zero
}

void BitBuffer::writeOneBit() {
    ensureBits(1);
    data_[bitsUsed_ >> 3] |= static_cast<std::uint8_t>(0x80u >> (bitsUsed_ & 7));
    ++bitsUsed_;
}

void BitBuffer::writeBool(bool value) {
    if (value) {
        writeOneBit();
    } else {
        writeZeroBit();
    }
}

void BitBuffer::writeUint8(std::uint32_t value) {
    const std::uint8_t byte = lowByte(value, 0);
    writeBits(&byte, 8, true);
}

void BitBuffer::writeUint16(std::uint32_t value) {
    const std::uint8_t bytes[2] = {lowByte(value, 0), lowByte(value, 1)};
    writeBits(bytes, 16, true);
}

void BitBuffer::writeUint32(std::uint32_t value) {
    const std::uint8_t bytes[4] = {lowByte(value, 0), lowByte(value, 1), lowByte(value, 2),
                                   lowByte(value, 3)};
    writeBits(bytes, 32, true);
}

void BitBuffer::writeFloat(float value) {
    writeUint32(std::bit_cast<std::uint32_t>(value));
}

void BitBuffer::writeBytes(const void* src, int byteCount) {
    if (byteCount <= 0) {
        return;
    }
    // Works at any bit position by shifting each byte; writeAlignedBytes pads to a byte boundary
    // first and can then copy the block whole.
    writeBits(static_cast<const std::uint8_t*>(src), bitsOfBytes(byteCount), true);
}

void BitBuffer::writeAlignedBytes(const void* src, int byteCount) {
    // The cursor moves to the boundary even when there is nothing to copy.
    alignWriteToByte();
    if (byteCount <= 0) {
        return;
    }
    const int bitCount = bitsOfBytes(byteCount);
    ensureBits(bitCount);
    std::memcpy(data_ + (bitsUsed_ >> 3), src, static_cast<std::size_t>(byteCount));
    bitsUsed_ += bitCount;
}

void BitBuffer::writeCompressed8(std::uint32_t value) {
    const std::uint8_t bytes[1] = {lowByte(value, 0)};
    writeCompressed(bytes, 8, true);
}

void BitBuffer::writeCompressed16(std::uint32_t value) {
    const std::uint8_t bytes[2] = {lowByte(value, 0), lowByte(value, 1)};
    writeCompressed(bytes, 16, true);
}

// The fill here is 0xFF, unlike the 8-bit and 16-bit forms, so values just below zero are the
// short ones: 0xFFFFFFFE takes 8 bits, while 5 takes 33. readCompressed32 must use the same fill.
void BitBuffer::writeCompressed32(std::uint32_t value) {
    const std::uint8_t bytes[4] = {lowByte(value, 0), lowByte(value, 1), lowByte(value, 2),
                                   lowByte(value, 3)};
    writeCompressed(bytes, 32, false);
}

// Works from the most significant byte down: a one bit stands for a byte equal to the fill, and a
// zero bit says that all remaining bytes follow in full. The lowest byte has its own flag, which
// saves its upper half when that matches the fill. As 16 bits with zero fill, 5 becomes two one
// bits and four value bits, 6 in all; 300 (0x012C) becomes a zero bit and 16 value bits, 17 in
// all.
void BitBuffer::writeCompressed(const std::uint8_t* src, int sizeInBits, bool unsignedFill) {
    const std::uint8_t fill = unsignedFill ? 0x00 : 0xFF;
    for (int k = sizeInBits / 8 - 1; k > 0; --k) {
        if (src[k] == fill) {
            writeOneBit();
        } else {
            writeZeroBit();
            writeBits(src, 8 * (k + 1), true);
            return;
        }
    }
    if ((src[0] & 0xF0) == (fill & 0xF0)) {
        writeOneBit();
        writeBits(src, 4, true);
    } else {
        writeZeroBit();
        writeBits(src, 8, true);
    }
}

void BitBuffer::setContents(const std::uint8_t* src, int bitCount) {
    if (bitCount <= 0) {
        return;
    }
    // Noted before bitsUsed_ is replaced, to know how far the old contents reach.
    const int oldBytesUsed = bytesUsed();
    // Asks for room past the current cursor, which is more than a copy to the start of the storage
    // needs.
    ensureBits(bitCount);
    const int byteCount = (bitCount + 7) / 8;
    std::memcpy(data_, src, static_cast<std::size_t>(byteCount));
    // Clear what lies past the new end (trailing bits of the last byte and any longer old
    // contents): later writes OR into the storage and would otherwise mix with stale bits.
    if ((bitCount & 7) != 0) {
        // For 12 bits the last byte is masked with 0xF0, which keeps its upper four bits.
        data_[byteCount - 1] &= static_cast<std::uint8_t>(0xFFu << (8 - (bitCount & 7)));
    }
    if (oldBytesUsed > byteCount) {
        std::memset(data_ + byteCount, 0, static_cast<std::size_t>(oldBytesUsed - byteCount));
    }
    bitsUsed_ = bitCount;
}

bool BitBuffer::readBit(bool& out) {
    if (!canRead(1)) {
        return false;
    }
    out = readBitUnchecked();
    return true;
}

bool BitBuffer::readBitUnchecked() {
    const bool bit = (data_[readOffset_ >> 3] & (0x80u >> (readOffset_ & 7))) != 0;
    ++readOffset_;
    return bit;
}

bool BitBuffer::readBits(std::uint8_t* dst, int bitCount, bool alignRight) {
    if (bitCount <= 0 || !canRead(bitCount)) {
        return false;
    }
    // The loop below ORs into dst, so its bytes must start at zero.
    std::memset(dst, 0, static_cast<std::size_t>((bitCount + 7) / 8));
    const int shift = readOffset_ & 7;
    while (bitCount > 0) {
        unsigned byte = (static_cast<unsigned>(data_[readOffset_ >> 3]) << shift) & 0xFFu;
        // The following byte is touched only when the wanted bits reach into it; otherwise a read
        // ending in the last byte would look past the storage.
        if (shift > 0 && bitCount > 8 - shift) {
            byte |= data_[(readOffset_ >> 3) + 1] >> (8 - shift);
        }
        bitCount -= 8;
        if (bitCount < 0) {
            // bitCount has already gone down by 8, so adding 8 gives back the bits of this last
            // round: with 3 left it is -5 here, and partBits is 3.
            const int partBits = bitCount + 8;
            if (alignRight) {
                byte >>= 8 - partBits;
            }
            readOffset_ += partBits;
        } else {
            readOffset_ += 8;
        }
        *dst++ |= static_cast<std::uint8_t>(byte);
    }
    return true;
}

bool BitBuffer::readUint8(std::uint8_t& dst) {
    return readBits(&dst, 8, true);
}

bool BitBuffer::readUint16(std::uint16_t& dst) {
    std::uint8_t bytes[2];
    if (!readBits(bytes, 16, true)) {
        return false;
    }
    dst = static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
    return true;
}

bool BitBuffer::readUint32(std::uint32_t& dst) {
    std::uint8_t bytes[4];
    if (!readBits(bytes, 32, true)) {
        return false;
    }
    dst = std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
          std::uint32_t{bytes[3]} << 24;
    return true;
}

bool BitBuffer::readFloat(float& dst) {
    std::uint32_t bits = 0;
    if (!readUint32(bits)) {
        return false;
    }
    dst = std::bit_cast<float>(bits);
    return true;
}

bool BitBuffer::readBytes(void* dst, int byteCount) {
    // The 64-bit check comes first: once it passes, 8 * byteCount is at most bitsUsed_ and cannot
    // overflow the int below.
    if (byteCount <= 0 || !canRead(std::int64_t{byteCount} * 8)) {
        return false;
    }
    return readBits(static_cast<std::uint8_t*>(dst), 8 * byteCount, true);
}

bool BitBuffer::readAlignedBytes(void* dst, int byteCount) {
    if (byteCount <= 0) {
        return false;
    }
    alignReadToByte();
    if (!canRead(std::int64_t{byteCount} * 8)) {
        return false;
    }
    std::memcpy(dst, data_ + (readOffset_ >> 3), static_cast<std::size_t>(byteCount));
    readOffset_ += 8 * byteCount;
    return true;
}

namespace {

// The compressed readers work on the destination's bytes, least significant first; a failure
// part-way leaves those bytes as far as they got, as the untyped reader does.
template <typename T>
bool readCompressedValue(BitBuffer& buffer, T& dst, bool unsignedFill) {
    constexpr int Size = static_cast<int>(sizeof(T));
    std::uint8_t bytes[Size];
    for (int i = 0; i < Size; ++i) {
        // Starts from the old value of dst, so bytes that a failed read never reached keep what
        // they held.
        bytes[i] = static_cast<std::uint8_t>(dst >> (8 * i));
    }
    const bool ok = buffer.readCompressed(bytes, 8 * Size, unsignedFill);
    std::uint32_t value = 0;
    for (int i = 0; i < Size; ++i) {
        value |= std::uint32_t{bytes[i]} << (8 * i);
    }
    dst = static_cast<T>(value);
    return ok;
}

}  // namespace

bool BitBuffer::readCompressed8(std::uint8_t& dst) {
    return readCompressedValue(*this, dst, true);
}

bool BitBuffer::readCompressed16(std::uint16_t& dst) {
    return readCompressedValue(*this, dst, true);
}

bool BitBuffer::readCompressed32(std::uint32_t& dst) {
    return readCompressedValue(*this, dst, false);
}

// Undoes writeCompressed and needs the same size and fill. Bytes filled in for one bits stay as
// they are, since the full read after a zero bit covers only bytes 0 to k.
bool BitBuffer::readCompressed(std::uint8_t* dst, int sizeInBits, bool unsignedFill) {
    const std::uint8_t fill = unsignedFill ? 0x00 : 0xFF;
    bool bit = false;
    for (int k = sizeInBits / 8 - 1; k > 0; --k) {
        if (!readBit(bit)) {
            return false;
        }
        if (bit) {
            dst[k] = fill;
        } else {
            return readBits(dst, 8 * (k + 1), true);
        }
    }
    if (!readBit(bit)) {
        return false;
    }
    if (bit) {
        if (!readBits(dst, 4, true)) {
            return false;
        }
        // readBits left the four value bits in the lower half and zeros above, so the fill's upper
        // half can be ORed in.
        dst[0] = static_cast<std::uint8_t>(dst[0] | (fill & 0xF0));
        return true;
    }
    return readBits(dst, 8, true);
}

void BitBuffer::skipReadBits(int bitCount) {
    // A count that passes the end makes later checked reads fail; a negative one steps back.
    readOffset_ += bitCount;
}

void BitBuffer::reset() {
    bitsUsed_ = 0;
    readOffset_ = 0;
    if (data_ != nullptr) {
        // All the storage is cleared, not just the used part, so that the next writes can OR into
        // zeros.
        std::memset(data_, 0, static_cast<std::size_t>(storageBytes()));
    }
}

void BitBuffer::alignWriteToByte() {
    if (bitsUsed_ != 0) {
        // Rounds up to a multiple of 8, so 13 becomes 16 and 16 stays. The skipped bits lie in a
        // byte that is already allocated, and they read as zeros.
        bitsUsed_ = (bitsUsed_ + 7) & ~7;
    }
}

void BitBuffer::alignReadToByte() {
    if (readOffset_ != 0) {
        // May pass the last written bit: after all of 13 bits are read the cursor goes to 16,
        // unreadBits is -3, and checked reads fail.
        readOffset_ = (readOffset_ + 7) & ~7;
    }
}

int BitBuffer::copyData(std::unique_ptr<std::uint8_t[]>& out) const {
    const int byteCount = bytesUsed();
    out = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(byteCount));
    if (byteCount > 0) {
        std::memcpy(out.get(), data_, static_cast<std::size_t>(byteCount));
    }
    // The result counts bits while the array holds whole bytes: 13 bits give 2 bytes, the last
    // three bits being padding.
    return bitsUsed_;
}
