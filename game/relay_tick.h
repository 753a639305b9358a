#pragma once
// The movement relays of a match and when they go. Without a tick (the default) each relay goes
// the moment its move is handled, as it always has. With one (<relayTickHz>), relays wait for
// the next tick of a fixed beat and then all go together, in the order their moves came: the
// transport sends what one turn queued in one update pass, so each player gets the relays of a
// tick in one datagram, a few milliseconds later, instead of one datagram per move. Each relay
// is built when its move is handled and keeps that moment's server time; nothing is merged or
// dropped. (With a tick the main loop also reads what arrived only at the ticks, MatchLoop.) What a
// receiver gets is the same messages with the same meaning, only grouped.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "foundation/bit_buffer.h"
#include "foundation/transport_types.h"
#include "game/match_transport.h"
#include "game_wire/game_wire.h"

class RelayTick {
public:
    // The most relays held at once. A tick that would hold more (a flood of moves between two
    // ticks) sends what it holds at once and starts over, so that memory stays bounded and
    // nothing is lost.
    static constexpr std::size_t MaxHeld = 512;

    explicit RelayTick(MatchTransport& transport) : facade(transport) {}

    // Ticks a second, 0 for none; the beat starts at startUs (a tick falls on it).
    void setRate(int ticksPerSecond, std::int64_t startUs);
    int rate() const { return hz; }

    // A built PlayerState relay from the player of `sender`, to everyone else: sent now without
    // a tick, else held for the next tick served.
    void relay(const BitBuffer& message, PeerAddress sender);
    // The first tick not served yet; none without a tick.
    std::optional<std::int64_t> nextTickUs() const;
    // The tick the held relays wait for (nextTickUs); none when nothing is held.
    std::optional<std::int64_t> dueUs() const;
    // Whether a tick not served yet has come by nowUs. The main loop asks at the start of a
    // turn, and serves the tick at its end: what the turn took goes with it, as it arrived
    // before the tick.
    bool tickDue(std::int64_t nowUs) const { return hz != 0 && nowUs >= nextUs; }
    // Sends every held relay, in the order they came, and moves on to the first tick after
    // nowUs (a loop that was late for several serves them all at once).
    void serveTick(std::int64_t nowUs);
    // Sends every held relay now, in the order they came.
    void release();

private:
    struct Held {
        PeerAddress sender;
        std::uint8_t length;
        std::array<std::uint8_t, MT_GAME_MAX_FIXED_BYTES> bytes;
    };

    std::int64_t tickAfter(std::int64_t nowUs) const;
    void send(const BitBuffer& message, PeerAddress sender);

    MatchTransport& facade;
    int hz = 0;
    std::int64_t originUs = 0;
    std::int64_t nextUs = 0;  // the first tick not served
    std::vector<Held> held;
};
