/*
 * Applies optional Huffman coding to a peer's messages and keeps the statistics behind its
 * compression ratios. On the send side, bytes are tallied while counting is on and encoded if an
 * outgoing tree exists. On the receive side, a message goes through a work buffer, is decoded by
 * the incoming tree and is copied back into its own storage. Trees are built from a frequency
 * table and swapped per direction without a lock, while the counters are relaxed atomics.
 */
#include "foundation/compression_layer.h"

#include <algorithm>
#include <vector>

#include "foundation/bit_buffer.h"

namespace {

float ratioOf(std::uint32_t numerator, std::uint32_t denominator) {
    if (denominator == 0) {
        return 0.0f;
    }
    return static_cast<float>(numerator) / static_cast<float>(denominator);
}

}  // namespace

CompressionLayer::CompressionLayer() = default;
CompressionLayer::~CompressionLayer() = default;

bool CompressionLayer::getByteFrequencies(std::uint32_t* out) const {
    if (!isByteCounting()) {
        return false;
    }
    for (int value = 0; value < ByteValueCount; ++value) {
        out[value] = byteFrequency[value].load(std::memory_order_relaxed);
    }
    return true;
}

void CompressionLayer::buildCodeTree(const std::uint32_t* frequencies, bool forIncoming) {
    auto tree = std::make_unique<CodeTree>();
    tree->build(frequencies);
    (forIncoming ? incomingCodeTree : outgoingCodeTree) = std::move(tree);
}

void CompressionLayer::deleteCodeTree(bool forIncoming) {
    (forIncoming ? incomingCodeTree : outgoingCodeTree).reset();
}

bool CompressionLayer::hasCodeTree(bool forIncoming) const {
    return (forIncoming ? incomingCodeTree : outgoingCodeTree) != nullptr;
}

float CompressionLayer::getOutgoingRatio() const {
    // 60 compressed bytes against 100 counted give 0.6; counted bytes grow only while counting is
    // on.
    return ratioOf(compressedBytesSent(), countedBytesSent());
}

float CompressionLayer::getIncomingRatio() const {
    // The other way up from the outgoing ratio: 100 received bytes that decode to 200 give 2.0. A
    // refused message adds to the denominator alone.
    return ratioOf(decompressedBytesReceived(), compressedBytesReceived());
}

void CompressionLayer::resetCounters() {
    // The counting switch and both code trees keep their state; only the numbers go back to zero.
    for (auto& count : byteFrequency) {
        count.store(0, std::memory_order_relaxed);
    }
    counted.store(0, std::memory_order_relaxed);
    compressedSent.store(0, std::memory_order_relaxed);
    compressedReceived.store(0, std::memory_order_relaxed);
    decompressedReceived.store(0, std::memory_order_relaxed);
    oversizedDropped.store(0, std::memory_order_relaxed);
}

void CompressionLayer::countOutgoingBytes(const BitBuffer& message) {
    if (!isByteCounting()) {
        return;
    }
    const int byteCount = message.bytesUsed();
    const std::uint8_t* bytes = message.data();
    for (int index = 0; index < byteCount; ++index) {
        byteFrequency[bytes[index]].fetch_add(1, std::memory_order_relaxed);
    }
    counted.fetch_add(static_cast<std::uint32_t>(byteCount), std::memory_order_relaxed);
}

bool CompressionLayer::encodeOutgoing(const BitBuffer& message, BitBuffer& encoded) {
    if (outgoingCodeTree == nullptr) {
        return false;
    }
    outgoingCodeTree->encode(message.data(), message.bytesUsed(), encoded);
    // bytesUsed covers the whole buffer, so anything already in encoded on entry would be added to
    // the total too.
    compressedSent.fetch_add(static_cast<std::uint32_t>(encoded.bytesUsed()),
                             std::memory_order_relaxed);
    return true;
}

void CompressionLayer::decodeIncoming(BitBuffer& message) {
    if (incomingCodeTree == nullptr) {
        return;
    }
    const int byteCount = message.bytesUsed();
    compressedReceived.fetch_add(static_cast<std::uint32_t>(byteCount), std::memory_order_relaxed);
    const int bitCount = message.bitsUsed();
    // message is both source and destination of the decoding, so its lengths and bytes are taken
    // before the reset.
    const std::vector<std::uint8_t> copy(message.data(), message.data() + byteCount);
    message.reset();
    if (!incomingCodeTree->decode(copy.data(), bitCount, message, MaxDecodedBytes)) {
        message.reset();
        oversizedDropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    decompressedReceived.fetch_add(static_cast<std::uint32_t>(message.bytesUsed()),
                                   std::memory_order_relaxed);
}

bool CompressionLayer::decodeReceivedMessage(std::unique_ptr<std::uint8_t[]>& data,
                                             std::int32_t& byteLength, std::int32_t& bitLength,
                                             BitBuffer& work) {
    // Never trust the bit length beyond the bytes the message actually has.
    const std::int64_t announcedBytes = bitLength <= 0 ? 0 : (std::int64_t{bitLength} + 7) / 8;
    // 13 bits announce 2 bytes, but if only 1 arrived, 1 is used. The 64-bit sum keeps a bit
    // length near the int32 limit from overflowing.
    const auto wholeBytes =
        static_cast<std::int32_t>(std::min<std::int64_t>(announcedBytes, std::max(byteLength, 0)));
    if (wholeBytes == 0) {
        byteLength = 0;
        bitLength = 0;
        return false;
    }
    if (incomingCodeTree == nullptr) {
        byteLength = wholeBytes;
        bitLength = std::min(bitLength, 8 * wholeBytes);
        return true;
    }
    // Decoding works on whole bytes, the encoder's padding included.
    work.reset();
    work.writeAlignedBytes(data.get(), wholeBytes);
    decodeIncoming(work);
    const std::int32_t decodedBytes = work.bytesUsed();
    // byteLength still holds the old capacity here, so storage is replaced only when the result
    // does not fit.
    if (decodedBytes > byteLength) {
        data = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(decodedBytes));
    }
    std::copy_n(work.data(), decodedBytes, data.get());
    byteLength = decodedBytes;
    bitLength = 8 * decodedBytes;
    // A refused message comes back from decodeIncoming empty, so both lengths are 0 and the result
    // is false.
    return decodedBytes > 0;
}
