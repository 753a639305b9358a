// Prints how fast the delivery layer works: envelopes written and read per second, messages per
// second through two layers joined by an in-memory link, in real (CPU) time, and a bulk transfer
// between two layers over real sockets on 127.0.0.1, driven by one thread. Figures only; nothing
// here passes or fails.

#include <algorithm>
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
#include "foundation/clock.h"
#include "foundation/time_source.h"
#include "foundation/udp_socket.h"
#include "peer/send_batch.h"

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
        for (int i = 0; i < perDatagram; ++i) {
            writeEnvelope(buffer, envelope);
        }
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
        if (lossEvery_ > 0 && ++sent_ % lossEvery_ == 0) {
            return;
        }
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
    while (receiver.takeDelivered(data) > 0) {
        ++delivered;
    }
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
    for (int i = 0; i < messageBytes; ++i) {
        message.writeUint8(static_cast<std::uint32_t>(i));
    }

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
    for (int i = 0; i < messageBytes; ++i) {
        message.writeUint8(static_cast<std::uint32_t>(i));
    }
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

// One end of a loopback transfer: a real UDP socket on 127.0.0.1. What a layer sends is
// collected in a SendBatch and goes in one call, as the peer sends a burst's answers.
class LoopbackEnd final : public DatagramSink, private DatagramReceiver {
public:
    LoopbackEnd()
        : socket_(UdpSocket::createBoundSocket(0)), port_(UdpSocket::localPort(socket_)) {}
    ~LoopbackEnd() override { UdpSocket::closeSocket(socket_); }
    LoopbackEnd(const LoopbackEnd&) = delete;
    LoopbackEnd& operator=(const LoopbackEnd&) = delete;

    bool isOpen() const { return socket_ != InvalidSocket && port_ != 0; }
    void sendTo(const LoopbackEnd& far) { farPort_ = far.port_; }

    void sendDatagram(const std::uint8_t* bytes, int byteCount, PeerAddress) override {
        if (!pending_.fits(byteCount)) {
            flush();
        }
        pending_.add(bytes, byteCount, PeerAddress{Loopback, farPort_});
    }
    void flush() {
        if (pending_.isEmpty()) {
            return;
        }
        UdpSocket::sendBatch(socket_, pending_.datagrams(), pending_.count());
        pending_.clear();
    }
    // Hands everything queued at the socket to layer, without waiting.
    void receiveInto(DeliveryLayer& layer) {
        receiving_ = &layer;
        caughtUp_ = false;
        // Each call takes a few bursts at most; the socket is open, so it ends caught up.
        while (!caughtUp_) {
            UdpSocket::receiveQueued(socket_, *this, burst_);
        }
    }

private:
    void onDatagram(const std::uint8_t* bytes, int length, PeerAddress) override {
        receiving_->handleDatagram(bytes, length);
    }
    void onCaughtUp() override { caughtUp_ = true; }

    static inline const std::uint32_t Loopback = UdpSocket::parseAddress("127.0.0.1");
    SocketHandle socket_;
    std::uint16_t port_;
    std::uint16_t farPort_ = 0;
    SendBatch pending_;
    ReceiveBurst burst_;
    DeliveryLayer* receiving_ = nullptr;
    bool caughtUp_ = false;
};

// The bulk transfer over two real sockets on 127.0.0.1, both layers driven in turn by this one
// thread on the process clock: what the layers and the kernel cost per message with no thread
// to hand over to or wake. The process's first transfer meets a cold heap (its memory is touched
// for the first time); the ones after it reuse that memory.
void benchmarkBulkOverLoopback(int count, int messageBytes) {
    constexpr int Mtu = 576;
    constexpr int Rounds = 4;
    constexpr double BudgetSeconds = 10.0;
    SystemTimeSource clock;
    auto sender = std::make_unique<DeliveryLayer>(clock);
    auto receiver = std::make_unique<DeliveryLayer>(clock);
    sender->setTimingProfile(TimingProfile::Responsive);
    receiver->setTimingProfile(TimingProfile::Responsive);
    auto near = std::make_unique<LoopbackEnd>();
    auto far = std::make_unique<LoopbackEnd>();
    if (!near->isOpen() || !far->isOpen()) {
        std::printf("bulk over loopback: could not open two UDP sockets on 127.0.0.1\n");
        return;
    }
    near->sendTo(*far);
    far->sendTo(*near);
    BitBuffer message(messageBytes);
    for (int i = 0; i < messageBytes; ++i) {
        message.writeUint8(static_cast<std::uint32_t>(i));
    }

    std::vector<double> rates;
    std::unique_ptr<std::uint8_t[]> data;
    for (int round = 0; round < Rounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < count; ++i) {
            sender->queueMessage(message, SendPriority::Normal, DeliveryMode::GuaranteedInOrder, 0,
                                 false, Mtu);
        }
        int delivered = 0;
        while (delivered < count && secondsSince(start) < BudgetSeconds) {
            sender->update(*near, PeerAddress{}, Mtu);
            near->flush();
            far->receiveInto(*receiver);
            receiver->acknowledgeNow(*far, PeerAddress{}, Mtu);
            receiver->update(*far, PeerAddress{}, Mtu);
            far->flush();
            while (receiver->takeDelivered(data) > 0) {
                ++delivered;
            }
            near->receiveInto(*sender);
            sender->acknowledgeNow(*near, PeerAddress{}, Mtu);
        }
        if (delivered < count) {
            std::printf("bulk over loopback: %d of %d delivered within %.0f s\n", delivered, count,
                        BudgetSeconds);
            return;
        }
        rates.push_back(count / secondsSince(start));
    }
    std::vector<double> later(rates.begin() + 1, rates.end());
    std::sort(later.begin(), later.end());
    std::printf(
        "responsive bulk %5d x %3d B over loopback, one thread: first %5.0f k/s, then %5.0f k/s "
        "(median of %d)\n",
        count, messageBytes, rates.front() / 1e3, later[later.size() / 2] / 1e3, Rounds - 1);
}

}  // namespace

int main() {
    // First, while the heap is still cold, as it is for a process's first transfer.
    benchmarkBulkOverLoopback(20000, 40);
    benchmarkBulkOverLoopback(5000, 500);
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
