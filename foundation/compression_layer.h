#pragma once
// A peer's Huffman compression state: the byte counts of its outgoing messages, its two code
// trees and the four byte counters behind the compression ratios.
//
// Nothing on the wire says whether a message is compressed; two systems understand each other
// when each one's incoming tree was built from the same table as the other's outgoing tree.
//
// Threads: any sending thread counts and encodes, the update thread decodes. The counts are
// atomics, so concurrent senders lose none. The trees are read without a lock; the peer only
// lets them change while it is stopped, when no thread of its own is running.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "foundation/code_tree.h"

class BitBuffer;

class CompressionLayer {
public:
    static constexpr int ByteValueCount = CodeTree::ByteValueCount;
    // The longest message a received one may decode to: as much as a connection joins from
    // split pieces (32 MiB), so no message an honest sender could send is refused. With a 1-bit
    // code a message of that many bits would otherwise decode to eight times its size.
    static constexpr std::int64_t MaxDecodedBytes = 32 * 1024 * 1024;

    CompressionLayer();
    ~CompressionLayer();
    CompressionLayer(const CompressionLayer&) = delete;
    CompressionLayer& operator=(const CompressionLayer&) = delete;

    void setByteCounting(bool on) { counting.store(on, std::memory_order_relaxed); }
    bool isByteCounting() const { return counting.load(std::memory_order_relaxed); }
    // False while counting is off; otherwise copies the 256 counts into out.
    bool getByteFrequencies(std::uint32_t* out) const;
    // Replaces the tree of one direction with one built from the table (256 entries).
    void buildCodeTree(const std::uint32_t* frequencies, bool forIncoming);
    void deleteCodeTree(bool forIncoming);
    bool hasCodeTree(bool forIncoming) const;

    // Compressed bytes sent per byte counted; 0 until a byte has been counted.
    float getOutgoingRatio() const;
    // Decompressed bytes per compressed byte received; 0 until one has been received.
    float getIncomingRatio() const;
    // Every start of the peer begins with an empty table and zero counters.
    void resetCounters();

    // Send path, once per recipient: counts the message if counting is on.
    void countOutgoingBytes(const BitBuffer& message);
    // Send path: with an outgoing tree, encodes the message's bytes into encoded (an empty
    // buffer) and returns true; without one returns false and the message goes out as it is.
    bool encodeOutgoing(const BitBuffer& message, BitBuffer& encoded);
    // Receive path: message holds one received message from its first bit and is decoded in
    // place when there is an incoming tree. A message that would decode to more than
    // MaxDecodedBytes is left empty and counted.
    void decodeIncoming(BitBuffer& message);
    // Receive path on a delivered message's own storage (capacity byteLength bytes): decodes it
    // through work when there is an incoming tree, growing data if the result is longer, and
    // sets both lengths (a decoded message's bit length is whole bytes; without a tree it stays
    // as it was). False when nothing is left of the message, which the caller then drops.
    bool decodeReceivedMessage(std::unique_ptr<std::uint8_t[]>& data, std::int32_t& byteLength,
                               std::int32_t& bitLength, BitBuffer& work);

    std::uint32_t countedBytesSent() const { return counted.load(std::memory_order_relaxed); }
    std::uint32_t compressedBytesSent() const {
        return compressedSent.load(std::memory_order_relaxed);
    }
    std::uint32_t compressedBytesReceived() const {
        return compressedReceived.load(std::memory_order_relaxed);
    }
    std::uint32_t decompressedBytesReceived() const {
        return decompressedReceived.load(std::memory_order_relaxed);
    }
    // Received messages dropped because they would decode to more than MaxDecodedBytes.
    std::uint32_t oversizedMessagesDropped() const {
        return oversizedDropped.load(std::memory_order_relaxed);
    }

private:
    std::array<std::atomic<std::uint32_t>, ByteValueCount> byteFrequency{};
    std::atomic<bool> counting{false};
    std::unique_ptr<CodeTree> outgoingCodeTree;
    std::unique_ptr<CodeTree> incomingCodeTree;
    std::atomic<std::uint32_t> counted{0};
    std::atomic<std::uint32_t> compressedSent{0};
    std::atomic<std::uint32_t> compressedReceived{0};
    std::atomic<std::uint32_t> decompressedReceived{0};
    std::atomic<std::uint32_t> oversizedDropped{0};
};
