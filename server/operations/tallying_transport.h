#pragma once
// A transport between the game and the real one that counts every message the game takes, by
// its identifier (the one behind a Timestamp prefix), and passes everything through unchanged.
// It lives on the main loop's thread like the game itself, so its counts need no lock.

#include <array>
#include <cstdint>
#include <memory>

#include "foundation/time_source.h"
#include "game/match_transport.h"
#include "server/operations/server_status.h"

class TallyingTransport final : public MatchTransport {
public:
    explicit TallyingTransport(std::unique_ptr<MatchTransport> real) : inner(std::move(real)) {}

    bool start(std::uint16_t maxConnections, std::uint32_t unused, bool busyUpdate,
               std::uint16_t port) override {
        return inner->start(maxConnections, unused, busyUpdate, port);
    }
    InboundMessage* nextMessage() override;
    bool waitForMessage(std::uint32_t timeoutMs) override {
        const bool woken = inner->waitForMessage(timeoutMs);
        wokeUs = clock != nullptr ? clock->nowUs() : 0;
        return woken;
    }
    bool waitThenTake(std::uint32_t timeoutMs) override { return inner->waitThenTake(timeoutMs); }
    void releaseMessage(InboundMessage* message) override { inner->releaseMessage(message); }
    bool sendBuffer(const BitBuffer& message, SendPriority priority, DeliveryMode mode,
                    std::uint8_t channel, PeerAddress target, bool broadcast,
                    bool digest) override {
        return inner->sendBuffer(message, priority, mode, channel, target, broadcast, digest);
    }
    void kick(PeerAddress address) override { inner->kick(address); }
    std::string startFailureReason() override { return inner->startFailureReason(); }
    void shutdown() override { inner->shutdown(); }

    const std::array<std::uint64_t, MessageKindCount>& counts() const { return byKind; }
    // When the main loop's last wait for a message ended, on `clock` (set with timeWakings, which
    // counts its own call as a waking): where the turn under way began.
    void timeWakings(const TimeSource& wakeClock) {
        clock = &wakeClock;
        wokeUs = clock->nowUs();
    }
    std::int64_t lastWakeUs() const { return wokeUs; }

private:
    std::unique_ptr<MatchTransport> inner;
    std::array<std::uint64_t, MessageKindCount> byKind{};
    const TimeSource* clock = nullptr;
    std::int64_t wokeUs = 0;
};

// The identifier the game dispatches a message on: byte 0, or byte 5 behind a Timestamp prefix;
// -1 for a message with no byte, or a prefix with nothing behind it.
int dispatchIdentifier(const InboundMessage& message);

// "PlayerState", "NewConnection", ...; "unknown" for an identifier nobody sends.
const char* messageKindName(int id);
