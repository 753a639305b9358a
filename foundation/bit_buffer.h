#pragma once
// The growable bit stream in which every message and datagram is built and read.
//
// Bit k of the stream is bit (7 - k % 8) of byte k / 8: each byte fills from its most significant
// bit down. Multi-byte values travel low byte first, each byte most significant bit first, so a
// buffer written only in whole bytes at byte boundaries is a plain byte string.
//
// Writes never fail; storage grows by doubling the demand. Reads return false when the stream is
// shorter than asked and then leave the read cursor where it was. No locking: one thread at a time.

#include <cstdint>
#include <memory>

class BitBuffer {
public:
    // 32 zeroed bytes (256 bits).
    BitBuffer();
    // sizeBytes zeroed bytes.
    explicit BitBuffer(int sizeBytes);
    // A buffer that already holds length bytes. With copy the bytes are copied and owned; without,
    // the buffer reads the caller's bytes in place (reset zeroes them there). Should a write ever
    // need more room than the caller's bytes give, the buffer moves into storage of its own.
    BitBuffer(const std::uint8_t* bytes, int length, bool copy);
    ~BitBuffer();

    BitBuffer(const BitBuffer&) = delete;
    BitBuffer& operator=(const BitBuffer&) = delete;
    BitBuffer(BitBuffer&& other) noexcept;
    BitBuffer& operator=(BitBuffer&& other) noexcept;

    // Writing, at the write cursor.
    // alignRight: a partial last byte of src holds its bits at the bottom (true) or top (false).
    void writeBits(const std::uint8_t* src, int bitCount, bool alignRight);
    void writeZeroBit();
    void writeOneBit();
    void writeBool(bool value);
    void writeUint8(std::uint32_t value);
    void writeUint16(std::uint32_t value);
    void writeUint32(std::uint32_t value);
    void writeFloat(float value);  // the four bytes of its bit pattern, as writeUint32
    void writeBytes(const void* src, int byteCount);
    void writeAlignedBytes(const void* src, int byteCount);
    void writeCompressed8(std::uint32_t value);
    void writeCompressed16(std::uint32_t value);
    void writeCompressed32(std::uint32_t value);
    // Leading fill bytes cost one bit each. src is sizeInBits / 8 bytes, least significant first.
    void writeCompressed(const std::uint8_t* src, int sizeInBits, bool unsignedFill);
    // Replaces the contents with bitCount bits of src; the read cursor is left alone.
    void setContents(const std::uint8_t* src, int bitCount);

    // Reading, at the read cursor.
    bool readBit(bool& out);
    bool readBitUnchecked();  // only where the caller has made sure the bit is there
    bool readBits(std::uint8_t* dst, int bitCount, bool alignRight);
    bool readUint8(std::uint8_t& dst);
    bool readUint16(std::uint16_t& dst);
    bool readUint32(std::uint32_t& dst);
    bool readFloat(float& dst);
    bool readBytes(void* dst, int byteCount);
    bool readAlignedBytes(void* dst, int byteCount);
    bool readCompressed8(std::uint8_t& dst);
    bool readCompressed16(std::uint16_t& dst);
    bool readCompressed32(std::uint32_t& dst);
    bool readCompressed(std::uint8_t* dst, int sizeInBits, bool unsignedFill);
    void skipReadBits(int bitCount);  // no bound check

    // Cursors and storage.
    void reset();  // empties the buffer and zeroes all storage, keeping its capacity
    // Room for bitCount more bits; more than INT_MAX bits in all ends the process.
    void ensureBits(std::int64_t bitCount);
    void alignWriteToByte();
    void alignReadToByte();

    int bitsUsed() const { return bitsUsed_; }
    int bytesUsed() const { return (bitsUsed_ + 7) / 8; }
    int unreadBits() const { return bitsUsed_ - readOffset_; }
    int bitsAllocated() const { return bitsAllocated_; }
    int readOffset() const { return readOffset_; }
    std::uint8_t* data() { return data_; }
    const std::uint8_t* data() const { return data_; }
    // Copies the used bytes into a new array that the caller owns; returns bitsUsed.
    int copyData(std::unique_ptr<std::uint8_t[]>& out) const;

private:
    int storageBytes() const { return (bitsAllocated_ + 7) / 8; }
    // True when readOffset + bitCount stays within the written bits (no overflow on hostile sizes).
    bool canRead(std::int64_t bitCount) const {
        return bitCount >= 0 && readOffset_ + bitCount <= bitsUsed_;
    }

    std::uint8_t* data_ = nullptr;
    int bitsUsed_ = 0;
    int bitsAllocated_ = 0;
    int readOffset_ = 0;
    bool ownsData_ = true;
};
