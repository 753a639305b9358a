#pragma once
// What the delivery-layer fuzz targets and the corpus generator share: a sink that keeps or
// forgets datagrams, a way to empty a layer's delivered queue, and a pair of layers driven
// through a fixed exchange, so that the receiving one holds in-order messages out of turn,
// pieces of an unfinished split message and acknowledgements to send, and the sending one
// awaits acknowledgements.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "delivery/delivery_layer.h"
#include "foundation/bit_buffer.h"
#include "foundation/time_source.h"

using Datagram = std::vector<std::uint8_t>;

class KeepingSink final : public DatagramSink {
public:
    void sendDatagram(const std::uint8_t* bytes, int byteCount, PeerAddress) override {
        if (keep) {
            datagrams.emplace_back(bytes, bytes + byteCount);
        }
    }
    bool keep = true;
    std::vector<Datagram> datagrams;
};

inline constexpr PeerAddress FuzzRemote{0x0100007Fu, 40000};  // 127.0.0.1 in network order
inline constexpr int FuzzMtu = 576;

// Takes every delivered message; returns how many there were.
inline int drainDelivered(DeliveryLayer& layer) {
    int count = 0;
    std::unique_ptr<std::uint8_t[]> data;
    while (layer.takeDelivered(data) > 0) {
        data.reset();
        ++count;
    }
    return count;
}

inline BitBuffer patternMessage(int byteCount, std::uint8_t seed) {
    BitBuffer message(byteCount);
    for (int i = 0; i < byteCount; ++i) {
        message.writeUint8(static_cast<std::uint8_t>(seed + i * 7));
    }
    return message;
}

struct WarmPair {
    ManualTimeSource time{100000};
    DeliveryLayer sender{time};
    DeliveryLayer receiver{time};
};

// One round: the sender sends what it has, the datagrams whose index is in `lost` go missing,
// the receiver acknowledges the rest and the acknowledgements all arrive. Returns the datagrams
// that reached the receiver.
inline std::vector<Datagram> exchangeRound(WarmPair& pair, std::vector<int> lost) {
    KeepingSink toReceiver;
    pair.sender.update(toReceiver, FuzzRemote, FuzzMtu);
    std::vector<Datagram> arrived;
    for (int i = 0; i < static_cast<int>(toReceiver.datagrams.size()); ++i) {
        if (std::find(lost.begin(), lost.end(), i) != lost.end()) {
            continue;
        }
        const Datagram& datagram = toReceiver.datagrams[static_cast<std::size_t>(i)];
        pair.receiver.handleDatagram(datagram.data(), static_cast<int>(datagram.size()));
        arrived.push_back(datagram);
    }
    pair.time.advanceMs(400);  // past the acknowledgement delay
    KeepingSink toSender;
    pair.receiver.update(toSender, FuzzRemote, FuzzMtu);
    for (const Datagram& datagram : toSender.datagrams) {
        pair.sender.handleDatagram(datagram.data(), static_cast<int>(datagram.size()));
    }
    pair.time.advanceMs(100);
    return arrived;
}

// Drives a fresh pair through the fixed exchange. The same every time.
inline void warmUp(WarmPair& pair) {
    const auto queue = [&pair](int byteCount, std::uint8_t seed, DeliveryMode mode,
                               std::uint8_t channel, bool digest) {
        pair.sender.queueMessage(patternMessage(byteCount, seed), SendPriority::Normal, mode,
                                 channel, digest, FuzzMtu);
    };
    for (std::uint8_t i = 0; i < 6; ++i) {
        queue(12, i, DeliveryMode::GuaranteedInOrder, 1, false);
        queue(8, i, DeliveryMode::BestEffortLatest, 2, false);
        queue(20, i, DeliveryMode::GuaranteedLatest, 3, i == 2);
    }
    queue(1500, 40, DeliveryMode::Guaranteed, 0, true);  // three pieces
    queue(1300, 50, DeliveryMode::GuaranteedInOrder, 1, false);
    for (std::uint8_t i = 0; i < 5; ++i) {
        queue(30, i, DeliveryMode::Guaranteed, 0, false);
        queue(6, i, DeliveryMode::BestEffort, 0, false);
    }
    exchangeRound(pair, {1, 3});
    for (std::uint8_t i = 0; i < 4; ++i) {
        queue(10, i, DeliveryMode::GuaranteedInOrder, 4, false);
    }
    exchangeRound(pair, {0});
    drainDelivered(pair.receiver);
}
