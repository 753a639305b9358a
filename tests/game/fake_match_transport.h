#pragma once
// An in-memory stand-in for the transport's operations: messages are queued by the test, handed
// out one by one, and every send and kick is recorded with its parameters. It also keeps the
// list of connected systems so a test can ask who a broadcast reaches.
//
// Given a manual clock it also plays the time between messages: a message may be queued for a
// later moment (deliverAt), and waitForMessage moves the clock to the first such arrival within
// its time-out, or to the end of the time-out, as a real wait would have taken.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "foundation/bit_buffer.h"
#include "foundation/time_source.h"
#include "foundation/transport_types.h"
#include "game/match_transport.h"

struct SentMessage {
    std::vector<std::uint8_t> bytes;
    SendPriority priority;
    DeliveryMode mode;
    std::uint8_t channel;
    PeerAddress target;
    bool broadcast;
    bool digest;
    std::int64_t atMs;  // the manual clock's reading when it was sent; 0 without a clock

    // The identifier, behind the Timestamp prefix when there is one.
    int id() const {
        if (bytes.size() > 5 && bytes[0] == MessageId::Timestamp) {
            return bytes[5];
        }
        return bytes.empty() ? -1 : bytes[0];
    }
};

struct StartCall {
    std::uint16_t maxConnections;
    std::uint32_t unused;
    bool busyUpdate;
    std::uint16_t port;
};

class FakeMatchTransport final : public MatchTransport {
public:
    FakeMatchTransport() = default;
    explicit FakeMatchTransport(ManualTimeSource& time) : clock(&time) {}

    bool start(std::uint16_t maxConnections, std::uint32_t unused, bool busyUpdate,
               std::uint16_t port) override {
        starts.push_back({maxConnections, unused, busyUpdate, port});
        return true;
    }

    InboundMessage* nextMessage() override {
        if (queue.empty()) {
            return nullptr;
        }
        outstanding.push_back(std::move(queue.front()));
        queue.pop_front();
        return outstanding.back().get();
    }

    bool waitForMessage(std::uint32_t timeoutMs) override {
        waits.push_back(timeoutMs);
        if (duringWait) {
            duringWait();
        }
        if (!queue.empty()) {
            return true;
        }
        if (clock == nullptr) {
            return false;
        }
        const std::int64_t deadlineMs = clock->nowMs() + timeoutMs;
        if (!later.empty() && later.front().atMs <= deadlineMs) {
            clock->setMs(std::max(clock->nowMs(), later.front().atMs));
            arriveDue();
            return true;
        }
        clock->setMs(deadlineMs);
        return false;
    }

    // Moves the clock to the end of the time-out and queues what arrived by then.
    bool waitThenTake(std::uint32_t timeoutMs) override {
        takeWaits.push_back(timeoutMs);
        if (clock != nullptr) {
            clock->setMs(clock->nowMs() + timeoutMs);
            arriveDue();
        }
        return !queue.empty();
    }

    void releaseMessage(InboundMessage* message) override {
        if (message == nullptr) {
            return;
        }
        auto owned = std::find_if(outstanding.begin(), outstanding.end(),
                                  [message](const auto& held) { return held.get() == message; });
        if (owned == outstanding.end()) {
            ++strayReleases;  // released twice, or never handed out
            return;
        }
        outstanding.erase(owned);
        ++releases;
    }

    bool sendBuffer(const BitBuffer& message, SendPriority priority, DeliveryMode mode,
                    std::uint8_t channel, PeerAddress target, bool broadcast,
                    bool digest) override {
        const std::uint8_t* bytes = message.data();
        sent.push_back({std::vector<std::uint8_t>(bytes, bytes + message.bytesUsed()), priority,
                        mode, channel, target, broadcast, digest,
                        clock != nullptr ? clock->nowMs() : 0});
        return true;
    }

    // As the real transport: a connected system is dropped and its departure reported.
    void kick(PeerAddress address) override {
        kicks.push_back(address);
        if (std::find(connections.begin(), connections.end(), address) != connections.end()) {
            disconnect(address, MessageId::ConnectionDropped);
        }
    }

    // Queues a message exactly as long as its bytes, so reading past it is caught by ASan.
    void deliver(PeerAddress sender, const std::vector<std::uint8_t>& bytes) {
        auto message = std::make_unique<InboundMessage>();
        message->sender = sender;
        message->byteLength = static_cast<std::int32_t>(bytes.size());
        message->bitLength = message->byteLength * 8;
        if (!bytes.empty()) {
            message->data = std::make_unique_for_overwrite<std::uint8_t[]>(bytes.size());
            std::memcpy(message->data.get(), bytes.data(), bytes.size());
        }
        queue.push_back(std::move(message));
        ++delivered;
    }

    // Queues the message when the manual clock reaches atMs (in order of atMs, then of calls).
    void deliverAt(std::int64_t atMs, PeerAddress sender, std::vector<std::uint8_t> bytes) {
        const auto after = std::upper_bound(
            later.begin(), later.end(), atMs,
            [](std::int64_t ms, const LaterMessage& queued) { return ms < queued.atMs; });
        later.insert(after, {atMs, sender, std::move(bytes)});
    }

    // A system joins or leaves at the transport's level, with the notice the game sees.
    void connect(PeerAddress address) {
        connections.push_back(address);
        deliver(address, {MessageId::NewConnection});
    }
    void disconnect(PeerAddress address, std::uint8_t notice = MessageId::LeaveNotice) {
        std::erase(connections, address);
        deliver(address, {notice});
    }

    // Who a recorded send reaches among the connected systems.
    std::vector<PeerAddress> recipientsOf(const SentMessage& message) const {
        std::vector<PeerAddress> recipients;
        for (const PeerAddress& address : connections) {
            if (message.broadcast ? !(address == message.target) : address == message.target) {
                recipients.push_back(address);
            }
        }
        return recipients;
    }

    std::vector<SentMessage> takeSent() { return std::exchange(sent, {}); }

    std::vector<StartCall> starts;
    std::vector<SentMessage> sent;
    std::vector<PeerAddress> connections;
    std::vector<PeerAddress> kicks;
    std::vector<std::uint32_t> waits;      // the time-out of every waitForMessage
    std::vector<std::uint32_t> takeWaits;  // and of every waitThenTake
    std::function<void()> duringWait;      // what happens elsewhere while the loop waits
    int delivered = 0;
    int releases = 0;
    int strayReleases = 0;
    std::size_t stillOutstanding() const { return outstanding.size(); }

private:
    struct LaterMessage {
        std::int64_t atMs;
        PeerAddress sender;
        std::vector<std::uint8_t> bytes;
    };

    // Every later message whose moment has come, into the queue.
    void arriveDue() {
        while (!later.empty() && later.front().atMs <= clock->nowMs()) {
            deliver(later.front().sender, later.front().bytes);
            later.pop_front();
        }
    }

    ManualTimeSource* clock = nullptr;
    std::deque<LaterMessage> later;
    std::deque<std::unique_ptr<InboundMessage>> queue;
    std::vector<std::unique_ptr<InboundMessage>> outstanding;
};
