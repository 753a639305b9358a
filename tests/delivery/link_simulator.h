#pragma once
// Test helpers for the delivery layer: a sink that keeps what it is given, a seeded one-way link
// with loss, duplication, reordering and delay in simulated time, two layers wired through a
// pair of such links, and payloads that check themselves.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "delivery/delivery_layer.h"
#include "delivery/envelope.h"
#include "delivery/envelope_pool.h"
#include "foundation/bit_buffer.h"
#include "foundation/sha1.h"
#include "foundation/time_source.h"

using Bytes = std::vector<std::uint8_t>;

// Keeps every datagram a layer sends.
class CaptureSink final : public DatagramSink {
public:
    void sendDatagram(const std::uint8_t* bytes, int byteCount, PeerAddress) override {
        datagrams.emplace_back(bytes, bytes + byteCount);
    }
    std::vector<Bytes> datagrams;
};

// An envelope as parsed back from the wire, owned by value.
struct ParsedEnvelope {
    bool isAck = false;
    std::uint16_t number = 0;
    bool hasDigest = false;
    DeliveryMode mode = DeliveryMode::BestEffort;
    std::uint8_t channel = 0;
    std::uint8_t channelSeq = 0;
    std::uint16_t splitId = 0;
    std::uint16_t splitIndex = 0;
    std::uint16_t splitCount = 0;
    std::uint32_t bitLength = 0;
    Bytes data;
};

inline std::vector<ParsedEnvelope> parseDatagram(const Bytes& datagram) {
    std::vector<ParsedEnvelope> parsed;
    BitBuffer buffer(datagram.data(), static_cast<int>(datagram.size()), false);
    while (Envelope* envelope = readEnvelope(buffer)) {
        ParsedEnvelope copy;
        copy.isAck = envelope->isAck;
        copy.number = envelope->number;
        copy.hasDigest = envelope->hasDigest;
        copy.mode = envelope->mode;
        copy.channel = envelope->channel;
        copy.channelSeq = envelope->channelSeq;
        copy.splitId = envelope->splitId;
        copy.splitIndex = envelope->splitIndex;
        copy.splitCount = envelope->splitCount;
        copy.bitLength = envelope->bitLength;
        if (!envelope->isAck) {
            copy.data.assign(envelope->bytes(), envelope->bytes() + envelope->dataBytes());
        }
        parsed.push_back(std::move(copy));
        envelopePool().give(envelope);
    }
    return parsed;
}

// The datagram without the envelopes for which lose returns true. Every envelope starts on a
// byte, so each one's bytes up to the next one's can be cut out whole.
inline Bytes withoutEnvelopes(const Bytes& datagram,
                              const std::function<bool(const ParsedEnvelope&)>& lose) {
    const std::vector<ParsedEnvelope> parsed = parseDatagram(datagram);
    BitBuffer buffer(datagram.data(), static_cast<int>(datagram.size()), false);
    Bytes kept;
    std::size_t start = 0;
    for (const ParsedEnvelope& envelope : parsed) {
        envelopePool().give(readEnvelope(buffer));
        const auto end = static_cast<std::size_t>((buffer.readOffset() + 7) / 8);
        if (!lose(envelope)) {
            kept.insert(kept.end(), datagram.begin() + start, datagram.begin() + end);
        }
        start = end;
    }
    if (kept.empty()) return kept;
    kept.insert(kept.end(), datagram.begin() + start, datagram.end());  // what did not parse
    return kept;
}

inline std::vector<ParsedEnvelope> parseAll(const std::vector<Bytes>& datagrams) {
    std::vector<ParsedEnvelope> all;
    for (const Bytes& datagram : datagrams) {
        for (ParsedEnvelope& envelope : parseDatagram(datagram)) all.push_back(std::move(envelope));
    }
    return all;
}

// A message whose bytes follow from its identity and length, so corruption, truncation or a
// mix-up shows. Layout: id (4 bytes), stream tag (1), stream index (4), then a pattern.
struct Payload {
    std::uint32_t id = 0;
    std::uint8_t stream = 0;  // which ordering rule the test checks it against
    std::uint32_t index = 0;  // position within its stream
};

inline constexpr int PayloadHeaderBytes = 9;

inline std::uint8_t patternByte(std::uint32_t id, std::size_t position) {
    return static_cast<std::uint8_t>(id * 131u + position * 29u + (position >> 8) * 7u);
}

inline BitBuffer makePayload(const Payload& payload, int byteCount) {
    if (byteCount < PayloadHeaderBytes) byteCount = PayloadHeaderBytes;
    BitBuffer buffer(byteCount);
    buffer.writeUint32(payload.id);
    buffer.writeUint8(payload.stream);
    buffer.writeUint32(payload.index);
    for (int position = PayloadHeaderBytes; position < byteCount; ++position) {
        buffer.writeUint8(patternByte(payload.id, static_cast<std::size_t>(position)));
    }
    return buffer;
}

// Reads a delivered payload back; false when its bytes are not what its sender wrote.
inline bool readPayload(const std::uint8_t* bytes, int bitLength, Payload& payload) {
    if (bitLength % 8 != 0 || bitLength / 8 < PayloadHeaderBytes) return false;
    const int byteCount = bitLength / 8;
    BitBuffer buffer(bytes, byteCount, false);
    buffer.readUint32(payload.id);
    buffer.readUint8(payload.stream);
    buffer.readUint32(payload.index);
    for (int position = PayloadHeaderBytes; position < byteCount; ++position) {
        if (bytes[position] != patternByte(payload.id, static_cast<std::size_t>(position))) {
            return false;
        }
    }
    return true;
}

// How a simulated link treats datagrams; rates are per datagram.
struct LinkProfile {
    const char* name = "perfect";
    double lossRate = 0.0;
    double duplicateRate = 0.0;
    double reorderRate = 0.0;  // share of datagrams held back by up to reorderDelayMs more
    std::uint32_t delayMs = 20;
    std::uint32_t jitterMs = 0;
    std::uint32_t reorderDelayMs = 60;
    // Share of datagrams held back far longer, lateDelayMs plus up to lateJitterMs: a copy that
    // arrives long after the one that stood in for it.
    double lateRate = 0.0;
    std::uint32_t lateDelayMs = 0;
    std::uint32_t lateJitterMs = 0;
};

inline constexpr LinkProfile PerfectLink{};
inline constexpr LinkProfile TerribleLink{"terrible", 0.20, 0.20, 0.20, 20, 10, 80};
inline constexpr LinkProfile LossyLink{"lossy", 0.10, 0.10, 0.0, 10, 5, 0};
inline constexpr LinkProfile DeadLink{"dead", 1.0, 0.0, 0.0, 20, 0, 0};
// 2% of the datagrams arrive 20 to 30 s late, long after the resends that stood in for them.
inline constexpr LinkProfile HeldBackLink{.name = "held back",
                                          .lossRate = 0.10,
                                          .duplicateRate = 0.05,
                                          .reorderRate = 0.05,
                                          .jitterMs = 10,
                                          .lateRate = 0.02,
                                          .lateDelayMs = 20000,
                                          .lateJitterMs = 10000};

// One direction of a connection: datagrams handed to it arrive at the far layer later, or never.
class SimulatedLink final : public DatagramSink {
public:
    SimulatedLink(std::uint64_t seed, LinkProfile profile, const ManualTimeSource& time)
        : random_(seed), profile_(profile), time_(time) {}

    void sendDatagram(const std::uint8_t* bytes, int byteCount, PeerAddress) override {
        ++sent;
        sentBytes += static_cast<std::uint64_t>(byteCount);
        largestBytes = std::max(largestBytes, byteCount);
        if (byteLimit > 0 && byteCount > byteLimit) {
            ADD_FAILURE() << "datagram of " << byteCount << " bytes over the limit of " << byteLimit
                          << " (" << parseDatagram(Bytes(bytes, bytes + byteCount)).size()
                          << " envelopes)";
        }
        if (chance(profile_.lossRate)) return;
        Bytes kept(bytes, bytes + byteCount);
        if (losesEnvelope) {
            kept = withoutEnvelopes(kept, losesEnvelope);
            if (kept.empty()) return;
        }
        const int copies = chance(profile_.duplicateRate) ? 2 : 1;
        for (int copy = 0; copy < copies; ++copy) {
            std::uint32_t delay = profile_.delayMs;
            if (profile_.jitterMs > 0)
                delay += static_cast<std::uint32_t>(random_() % profile_.jitterMs);
            if (chance(profile_.reorderRate)) {
                delay += static_cast<std::uint32_t>(random_() % (profile_.reorderDelayMs + 1));
            }
            if (chance(profile_.lateRate)) {
                delay += profile_.lateDelayMs +
                         static_cast<std::uint32_t>(random_() % (profile_.lateJitterMs + 1));
            }
            inTransit_.push_back({time_.nowMs() + delay, order_++, kept});
        }
    }

    // Hands every datagram that has arrived by now to the far layer, earliest first.
    void deliverDue(DeliveryLayer& far) {
        std::vector<InTransit> due;
        std::vector<InTransit> later;
        for (InTransit& datagram : inTransit_) {
            (datagram.arrivesAt <= time_.nowMs() ? due : later).push_back(std::move(datagram));
        }
        inTransit_ = std::move(later);
        std::sort(due.begin(), due.end(), [](const InTransit& a, const InTransit& b) {
            return a.arrivesAt != b.arrivesAt ? a.arrivesAt < b.arrivesAt : a.order < b.order;
        });
        for (const InTransit& datagram : due) {
            far.handleDatagram(datagram.bytes.data(), static_cast<int>(datagram.bytes.size()));
        }
    }

    bool idle() const { return inTransit_.empty(); }
    // When the next datagram in transit arrives; only while not idle.
    std::int64_t nextArrivalAt() const {
        std::int64_t earliest = inTransit_.front().arrivesAt;
        for (const InTransit& datagram : inTransit_)
            earliest = std::min(earliest, datagram.arrivesAt);
        return earliest;
    }
    void setProfile(LinkProfile profile) { profile_ = profile; }

    std::uint64_t sent = 0;
    std::uint64_t sentBytes = 0;
    int largestBytes = 0;
    int byteLimit = 0;  // every datagram handed in is checked against it, when set
    // When set, the envelopes for which it returns true are lost as well, and a datagram left
    // without any: a fate of the test's own.
    std::function<bool(const ParsedEnvelope&)> losesEnvelope;

private:
    struct InTransit {
        std::int64_t arrivesAt;
        std::uint64_t order;
        Bytes bytes;
    };
    bool chance(double rate) {
        return rate > 0.0 && std::uniform_real_distribution<double>(0.0, 1.0)(random_) < rate;
    }

    std::mt19937_64 random_;
    LinkProfile profile_;
    const ManualTimeSource& time_;
    std::vector<InTransit> inTransit_;
    std::uint64_t order_ = 0;
};

// Two layers talking through a pair of simulated links, in simulated time.
class LinkedPair {
public:
    static constexpr int Mtu = 576;
    static constexpr std::int64_t TickMs = 10;

    // Every datagram either side sends is checked against the mtu, IP and UDP headers included.
    LinkedPair(std::uint64_t seed, LinkProfile profile, std::int64_t startMs = 100000,
               int datagramLimit = Mtu)
        : time(startMs),
          aLayer(std::make_unique<DeliveryLayer>(time)),
          bLayer(std::make_unique<DeliveryLayer>(time)),
          a(*aLayer),
          b(*bLayer),
          aToB(seed * 2 + 1, profile, time),
          bToA(seed * 2 + 2, profile, time),
          mtu(datagramLimit) {
        aToB.byteLimit = mtu - IpUdpOverhead;
        bToA.byteLimit = mtu - IpUdpOverhead;
    }

    // One cycle of both update threads and both receive threads.
    void tick() {
        time.advanceMs(TickMs);
        aToB.deliverDue(b);
        bToA.deliverDue(a);
        a.update(aToB, PeerAddress{1, 1}, mtu);
        b.update(bToA, PeerAddress{2, 2}, mtu);
    }

    bool settled() const {
        return a.awaitingAcknowledgement() == 0 && a.queuedForSending() == 0 &&
               b.awaitingAcknowledgement() == 0 && b.queuedForSending() == 0 && aToB.idle() &&
               bToA.idle();
    }

    ManualTimeSource time;
    // On the heap: the layers' locks then end with their memory, also for a race detector that
    // would otherwise take the locks of a pair built where an earlier one stood for the same.
    std::unique_ptr<DeliveryLayer> aLayer;
    std::unique_ptr<DeliveryLayer> bLayer;
    DeliveryLayer& a;
    DeliveryLayer& b;
    SimulatedLink aToB;
    SimulatedLink bToA;
    const int mtu;
};

// Takes every message waiting at a layer.
inline std::vector<Bytes> takeAll(DeliveryLayer& layer, std::vector<int>* bitLengths = nullptr) {
    std::vector<Bytes> messages;
    std::unique_ptr<std::uint8_t[]> data;
    while (const std::int32_t bits = layer.takeDelivered(data)) {
        messages.emplace_back(data.get(), data.get() + (bits + 7) / 8);
        if (bitLengths != nullptr) bitLengths->push_back(bits);
        data.reset();
    }
    return messages;
}

inline std::string seedNote(std::uint64_t seed, const LinkProfile& profile) {
    return "link seed " + std::to_string(seed) + ", profile " + profile.name;
}
