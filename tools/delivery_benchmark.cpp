// Prints how fast the delivery layer works: envelopes written and read per second, and messages
// per second through two layers joined by an in-memory link, in real (CPU) time. Figures only;
// nothing here passes or fails.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "delivery/delivery_layer.h"
#include "delivery/envelope.h"
#include "delivery/envelope_pool.h"
#include "foundation/bit_buffer.h"
#include "foundation/time_source.h"

namespace {

using Seconds = std::chrono::duration<double>;

double secondsSince(std::chrono::steady_clock::time_point start) {
    return Seconds(std::chrono::steady_clock::now() - start).count();
}

Envelope sampleEnvelope(int dataBytes) {
    Envelope envelope;
    envelope.number = 1234;
    envelope.mode = DeliveryMode::GuaranteedInOrder;
    envelope.channel = 3;
    envelope.channelSeq = 77;
    envelope.bitLength = static_cast<std::uint32_t>(dataBytes * 8);
    envelope.data = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(dataBytes));
    std::memset(envelope.data.get(), 0x5A, static_cast<std::size_t>(dataBytes));
    return envelope;
}

void benchmarkFormat(int dataBytes) {
    const Envelope envelope = sampleEnvelope(dataBytes);
    const int perDatagram = 500 / (dataBytes + 8) + 1;
    BitBuffer buffer(576);
    constexpr int Rounds = 200000;

    auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < Rounds; ++round) {
        buffer.reset();
        for (int i = 0; i < perDatagram; ++i) writeEnvelope(buffer, envelope);
    }
    const double writeSeconds = secondsSince(start);

    const std::vector<std::uint8_t> datagram(buffer.data(), buffer.data() + buffer.bytesUsed());
    long long parsed = 0;
    start = std::chrono::steady_clock::now();
    for (int round = 0; round < Rounds; ++round) {
        BitBuffer reader(datagram.data(), static_cast<int>(datagram.size()), false);
        while (Envelope* read = readEnvelope(reader)) {
            ++parsed;
            envelopePool().give(read);
        }
    }
    const double readSeconds = secondsSince(start);
    const double envelopes = static_cast<double>(Rounds) * perDatagram;
    std::printf("envelopes of %4d data bytes: %6.2f M written/s, %6.2f M read/s\n", dataBytes,
                envelopes / writeSeconds / 1e6, static_cast<double>(parsed) / readSeconds / 1e6);
}

// Datagrams of one direction, handed over after each update; every lossEvery-th is lost.
class MemoryLink final : public DatagramSink {
public:
    explicit MemoryLink(int lossEvery) : lossEvery_(lossEvery) {}
    void sendDatagram(const std::uint8_t* bytes, int byteCount, PeerAddress) override {
        if (lossEvery_ > 0 && ++sent_ % lossEvery_ == 0) return;
        datagrams.emplace_back(bytes, bytes + byteCount);
    }
    void deliverTo(DeliveryLayer& far) {
        for (const auto& datagram : datagrams) {
            far.handleDatagram(datagram.data(), static_cast<int>(datagram.size()));
        }
        datagrams.clear();
    }
    std::vector<std::vector<std::uint8_t>> datagrams;

private:
    int lossEvery_;
    int sent_ = 0;
};

const char* profileName(TimingProfile profile) {
    return profile == TimingProfile::Responsive ? "responsive" : "parts     ";
}

// One cycle of two layers joined by two links: each sends what it has and takes what came.
// Returns how many messages the receiver delivered.
int exchangeOnce(DeliveryLayer& sender, DeliveryLayer& receiver, MemoryLink& forward,
                 MemoryLink& backward, int mtu) {
    sender.update(forward, PeerAddress{}, mtu);
    forward.deliverTo(receiver);
    receiver.update(backward, PeerAddress{}, mtu);
    backward.deliverTo(sender);
    std::unique_ptr<std::uint8_t[]> data;
    int delivered = 0;
    while (receiver.takeDelivered(data) > 0) ++delivered;
    return delivered;
}

void benchmarkLayers(int messageBytes, DeliveryMode mode, const char* modeName, int lossEvery,
                     TimingProfile profile) {
    constexpr int Mtu = 576;
    const int MessageCount = lossEvery > 0 && mode != DeliveryMode::BestEffort ? 20000 : 200000;
    ManualTimeSource time(1000);
    DeliveryLayer sender(time);
    DeliveryLayer receiver(time);
    sender.setTimingProfile(profile);
    receiver.setTimingProfile(profile);
    MemoryLink forward(lossEvery);
    MemoryLink backward(lossEvery);
    BitBuffer message(messageBytes);
    for (int i = 0; i < messageBytes; ++i) message.writeUint8(static_cast<std::uint32_t>(i));

    int queued = 0;
    long long delivered = 0;
    long long simulatedMs = 0;
    const auto start = std::chrono::steady_clock::now();
    while (queued < MessageCount || sender.queuedForSending() > 0 ||
           sender.awaitingAcknowledgement() > 0) {
        // Keep the send queue fed, as a busy application does, without letting it grow.
        while (queued < MessageCount && sender.queuedForSending() < 512) {
            sender.queueMessage(message, SendPriority::Normal, mode, 0, false, Mtu);
            ++queued;
        }
        time.advanceMs(10);
        simulatedMs += 10;
        delivered += exchangeOnce(sender, receiver, forward, backward, Mtu);
    }
    const double seconds = secondsSince(start);
    std::printf(
        "%s %3d-byte %-10s %s: %6.0f k/s real time, %6.0f /s in simulated time "
        "(10-ms cycles), resend ratio %.3f\n",
        profileName(profile), messageBytes, modeName, lossEvery > 0 ? "5% loss" : "no loss",
        static_cast<double>(delivered) / seconds / 1e3,
        static_cast<double>(delivered) * 1000.0 / static_cast<double>(simulatedMs),
        sender.resendRatio());
}

// A bulk transfer queued at once: count messages in order on one channel, the two layers
// updated back to back with the clock moving 1 ms per cycle.
void benchmarkBulk(int count, int messageBytes, TimingProfile profile) {
    constexpr int Mtu = 1400;
    ManualTimeSource time(1000);
    DeliveryLayer sender(time);
    DeliveryLayer receiver(time);
    sender.setTimingProfile(profile);
    receiver.setTimingProfile(profile);
    MemoryLink forward(0);
    MemoryLink backward(0);
    BitBuffer message(messageBytes);
    for (int i = 0; i < messageBytes; ++i) message.writeUint8(static_cast<std::uint32_t>(i));
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        sender.queueMessage(message, SendPriority::Normal, DeliveryMode::GuaranteedInOrder, 0,
                            false, Mtu);
    }
    long long delivered = 0;
    while (delivered < count) {
        time.advanceMs(1);
        delivered += exchangeOnce(sender, receiver, forward, backward, Mtu);
    }
    const double seconds = secondsSince(start);
    std::printf("%s bulk %5d x %3d B in order: %6.0f k/s real time\n", profileName(profile), count,
                messageBytes, static_cast<double>(delivered) / seconds / 1e3);
}

}  // namespace

int main() {
    benchmarkFormat(40);
    benchmarkFormat(500);
    std::printf("messages through two layers on an in-memory link, send queue kept fed:\n");
    for (TimingProfile profile : {TimingProfile::Parts, TimingProfile::Responsive}) {
        for (int lossEvery : {0, 20}) {
            for (int bytes : {40, 500}) {
                benchmarkLayers(bytes, DeliveryMode::BestEffort, "BestEffort", lossEvery, profile);
                benchmarkLayers(bytes, DeliveryMode::Guaranteed, "Guaranteed", lossEvery, profile);
            }
        }
    }
    for (TimingProfile profile : {TimingProfile::Parts, TimingProfile::Responsive}) {
        benchmarkBulk(20000, 40, profile);
        benchmarkBulk(5000, 500, profile);
    }
    return 0;
}
