#pragma once
// Test helpers for the delivery layer: a sink that keeps what it is given, a seeded one-way link
// with loss, duplication, reordering and delay in simulated time (the system's one link model,
// ImpairmentSchedule, which the peer tests' network, the impairment proxy and the transport
// benchmark run too), two layers wired through a pair of such links, and payloads that check
// themselves.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "delivery/delivery_layer.h"
#include "delivery/envelope.h"
#include "delivery/envelope_pool.h"
#include "foundation/bit_buffer.h"
#include "foundation/sha1.h"
#include "foundation/time_source.h"
#include "tools/link_impairment/impairment_schedule.h"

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
    // A datagram of more bytes (UDP payload) than this is dropped (0: no limit).
    std::size_t largestDatagram = 0;

    // The same for the link model; a test's link keeps whatever is in flight, however much.
    LinkImpairment impairment() const {
        return LinkImpairment{.lossRate = lossRate,
                              .duplicateRate = duplicateRate,
                              .delayMs = delayMs,
                              .jitterMs = jitterMs,
                              .reorderRate = reorderRate,
                              .reorderMs = reorderDelayMs,
                              .lateRate = lateRate,
                              .lateMs = lateDelayMs,
                              .lateJitterMs = lateJitterMs,
                              .maxBytesInFlight = std::numeric_limits<std::size_t>::max(),
                              .largestDatagram = largestDatagram};
    }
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
        : schedule_(profile.impairment(), seed), time_(time) {}

    void sendDatagram(const std::uint8_t* bytes, int byteCount, PeerAddress) override {
        ++sent;
        sentBytes += static_cast<std::uint64_t>(byteCount);
        largestBytes = std::max(largestBytes, byteCount);
        if (byteLimit > 0 && byteCount > byteLimit) {
            ADD_FAILURE() << "datagram of " << byteCount << " bytes over the limit of " << byteLimit
                          << " (" << parseDatagram(Bytes(bytes, bytes + byteCount)).size()
                          << " envelopes)";
        }
        if (losesEnvelope) {
            const Bytes kept = withoutEnvelopes(Bytes(bytes, bytes + byteCount), losesEnvelope);
            if (kept.empty()) return;
            schedule_.submit(kept.data(), kept.size(), nowUs());
            return;
        }
        schedule_.submit(bytes, static_cast<std::size_t>(byteCount), nowUs());
    }

    // Hands every datagram that has arrived by now to the far layer, earliest first.
    void deliverDue(DeliveryLayer& far) {
        Bytes datagram;
        while (schedule_.takeDue(nowUs(), datagram)) {
            far.handleDatagram(datagram.data(), static_cast<int>(datagram.size()));
        }
    }

    bool idle() const { return !schedule_.nextDueUs().has_value(); }
    // When the next datagram in transit arrives; only while not idle.
    std::int64_t nextArrivalAt() const { return (*schedule_.nextDueUs() + 999) / 1000; }
    void setProfile(LinkProfile profile) { schedule_.setImpairment(profile.impairment()); }
    const ScheduleCounts& counts() const { return schedule_.counts(); }

    std::uint64_t sent = 0;
    std::uint64_t sentBytes = 0;
    int largestBytes = 0;
    int byteLimit = 0;  // every datagram handed in is checked against it, when set
    // When set, the envelopes for which it returns true are lost as well, and a datagram left
    // without any: a fate of the test's own.
    std::function<bool(const ParsedEnvelope&)> losesEnvelope;

private:
    std::int64_t nowUs() const { return time_.nowMs() * 1000; }

    ImpairmentSchedule schedule_;
    const ManualTimeSource& time_;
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
