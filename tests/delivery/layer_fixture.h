/*
 * Turns short envelope descriptions into datagrams and runs them through one layer. Input goes
 * from RemoteEnvelope through remoteDatagram() and receive() into the layer; output is queued by
 * send(), and goes out in update(), which returns the captured datagrams. Time moves only when a
 * test advances it, so timeouts are exact.
 */
#pragma once
// A single layer with a hand-driven clock and a sink that keeps what it sends, plus helpers that
// write datagrams the way a remote system would.

#include <gtest/gtest.h>

#include "delivery/delivery_layer.h"
#include "link_simulator.h"

// One envelope as a remote system would write it.
struct RemoteEnvelope {
    std::uint16_t number = 0;
    // Guaranteed by default, so a plain envelope is one that the layer acknowledges.
    DeliveryMode mode = DeliveryMode::Guaranteed;
    Bytes data = {0x21};
    std::uint8_t channel = 0;
    std::uint8_t channelSeq = 0;
    std::uint16_t splitId = 0;
    std::uint16_t splitIndex = 0;
    // 0 stands for a whole message; a piece sets the id, index and count together.
    std::uint16_t splitCount = 0;
    std::uint32_t bitLength = 0;  // 0: all of data
    bool isAck = false;
    bool withDigest = false;
    bool corruptDigest = false;
};

// Encodes with the same writeEnvelope that the program declares, one envelope after another in the
// given order.
inline Bytes remoteDatagram(const std::vector<RemoteEnvelope>& envelopes) {
    BitBuffer buffer;
    for (const RemoteEnvelope& remote : envelopes) {
        Envelope envelope;
        envelope.isAck = remote.isAck;
        envelope.number = remote.number;
        envelope.mode = remote.mode;
        envelope.channel = remote.channel;
        envelope.channelSeq = remote.channelSeq;
        envelope.splitId = remote.splitId;
        envelope.splitIndex = remote.splitIndex;
        envelope.splitCount = remote.splitCount;
        envelope.bitLength = remote.bitLength != 0
                                 ? remote.bitLength
                                 : static_cast<std::uint32_t>(remote.data.size() * 8);
        envelope.data = std::make_unique<std::uint8_t[]>(remote.data.size());
        std::copy(remote.data.begin(), remote.data.end(), envelope.data.get());
        if (remote.withDigest) {
            envelope.hasDigest = true;
            // The digest covers all bytes of data, even when bitLength is set to less.
            computeDigest(envelope.data.get(), static_cast<std::uint32_t>(remote.data.size()),
                          envelope.digest);
            // Flipping one bit of the finished digest makes sure it no longer matches the data.
            if (remote.corruptDigest) envelope.digest[19] ^= 1;
        }
        writeEnvelope(buffer, envelope);
    }
    return Bytes(buffer.data(), buffer.data() + buffer.bytesUsed());
}

inline RemoteEnvelope ackOf(std::uint16_t number) {
    RemoteEnvelope ack;
    ack.isAck = true;
    ack.number = number;
    return ack;
}

// The test files give this class their own names by alias. gtest builds a new object for each
// test, so clock, layer and sink start fresh.
class LayerTest : public testing::Test {
protected:
    static constexpr int Mtu = 576;

    void receive(const std::vector<RemoteEnvelope>& envelopes) {
        const Bytes datagram = remoteDatagram(envelopes);
        layer.handleDatagram(datagram.data(), static_cast<int>(datagram.size()));
    }

    // Only queues the message; nothing reaches the sink before update() runs. The result is that
    // of queueMessage, so tests assert it.
    bool send(int byteCount, DeliveryMode mode = DeliveryMode::Guaranteed,
              SendPriority priority = SendPriority::Normal, std::uint8_t channel = 0,
              bool withDigest = false, std::uint8_t fill = 0x5A) {
        BitBuffer message;
        for (int i = 0; i < byteCount; ++i) message.writeUint8(fill);
        return layer.queueMessage(message, priority, mode, channel, withDigest, Mtu);
    }

    // Runs one update and returns the datagrams it sent.
    std::vector<Bytes> update() {
        // Cleared first, so the result holds the datagrams of this update alone.
        sink.datagrams.clear();
        layer.update(sink, PeerAddress{0x0100007F, 4000}, Mtu);
        return sink.datagrams;
    }

    // Runs a real update on each call. To look at both messages and acknowledgements, keep one
    // result and filter it twice.
    std::vector<ParsedEnvelope> updateParsed() { return parseAll(update()); }

    static std::vector<ParsedEnvelope> messagesOnly(const std::vector<ParsedEnvelope>& all) {
        std::vector<ParsedEnvelope> messages;
        for (const ParsedEnvelope& envelope : all) {
            if (!envelope.isAck) messages.push_back(envelope);
        }
        return messages;
    }
    // Keeps order and repeats, so a number acknowledged twice appears twice.
    static std::vector<std::uint16_t> ackedNumbers(const std::vector<ParsedEnvelope>& all) {
        std::vector<std::uint16_t> numbers;
        for (const ParsedEnvelope& envelope : all) {
            if (envelope.isAck) numbers.push_back(envelope.number);
        }
        return numbers;
    }

    // Must stay above layer, which is built from it and reads it afterwards. Starting at 100000
    // keeps real receive times apart from the 0 that means nothing was received.
    ManualTimeSource time{100000};
    DeliveryLayer layer{time};
    CaptureSink sink;
};
