#pragma once
// The match server: it takes the transport's received messages, hands each to the game by its
// identifier, and steps the projectiles. Everything here runs on one thread; MatchLoop decides
// when each happens.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <span>

#include "foundation/bit_buffer.h"
#include "foundation/time_source.h"
#include "foundation/transport_types.h"
#include "game/line_limiter.h"
#include "game/match_log.h"
#include "game/match_transport.h"
#include "game/player_table.h"
#include "game/projectile_world.h"
#include "game/relay_tick.h"
#include "game/server_config.h"

class MatchServer {
public:
    static constexpr std::uint16_t MaxConnections = 8;

    // Progress lines go to `out` (ConsoleMatchLog).
    MatchServer(MatchTransport& facade, const TimeSource& clock, std::ostream& out);
    // Every event goes to `log`, which outlives the server.
    MatchServer(MatchTransport& facade, const TimeSource& clock, MatchLog& log);

    MatchServer(const MatchServer&) = delete;
    MatchServer& operator=(const MatchServer&) = delete;

    // Starts the transport on the settings' port, for their map. Prints the start-up line and
    // returns true when the transport listens; prints nothing and returns false when it does not,
    // so that the caller can say why and stop.
    bool start(const ServerConfig& config);
    // Every queued message, each handed to the game and given back.
    void handleMessages();
    // One step of the projectile world.
    void step();
    // No players and nothing in flight: a step would change nothing.
    bool isQuiet() const { return players.playerCount() == 0 && !world.anyInFlight(); }
    // Both: every queued message, then one step.
    void runPass();
    // With a relay tick (RelayTick): whether one has come, asked at the start of a turn; at its
    // end, the held movement relays sent for it; the tick they wait for, none when nothing is
    // held; and the next tick, none without a tick.
    bool relayTickDue() const { return relays.tickDue(clock.nowUs()); }
    void serveRelayTick() { relays.serveTick(clock.nowUs()); }
    std::optional<std::int64_t> relaysDueUs() const { return relays.dueUs(); }
    std::optional<std::int64_t> nextRelayTickUs() const { return relays.nextTickUs(); }
    // Acts on one received message; the caller still owns it.
    void dispatch(const InboundMessage& message);

    // Ends the connection of `address` (MatchTransport::kick); when it owns a slot, its leave is
    // logged with `reason` (Kicked or Banned).
    void kick(PeerAddress address, LeaveReason reason);
    // A draining server takes no new player: a system that joins the transport anyway is kicked
    // at once (its join and leave are not logged as a player's). Players in the match stay.
    void refuseJoins() { joinsRefused = true; }
    bool refusesJoins() const { return joinsRefused; }
    MatchLog& events() { return *log; }

    const ServerConfig& config() const { return settings; }
    const PlayerTable& playerTable() const { return players; }
    const ProjectileWorld& projectiles() const { return world; }

private:
    MatchServer(MatchTransport& facade, const TimeSource& clock,
                std::unique_ptr<ConsoleMatchLog> console);

    void join(PeerAddress address);
    void rejoin(PeerAddress address);
    void leave(PeerAddress address, LeaveReason reason);
    void unhandled(std::optional<int> id, PeerAddress sender);
    LeaveReason kickReason(PeerAddress address, LeaveReason otherwise);
    void dispatchGameMessage(std::uint8_t id, PeerAddress sender,
                             std::span<const std::uint8_t> bytes);

    struct Kicked {
        PeerAddress address = UnassignedAddress;
        LeaveReason reason = LeaveReason::Kicked;
    };

    MatchTransport& facade;
    const TimeSource& clock;
    std::unique_ptr<ConsoleMatchLog> consoleLog;  // the log when given a stream
    MatchLog* log;
    LineLimiter limiter;  // the "Unhandled type" lines a remote system can cause
    // Connections the server ended, until their departure comes back; a few at most.
    std::array<Kicked, PlayerTable::SlotCount> kicked{};
    std::size_t nextKicked = 0;
    bool joinsRefused = false;
    BitBuffer outBuffer;  // join and leave announcements
    PlayerTable players;
    ProjectileWorld world;
    RelayTick relays;
    ServerConfig settings;
};
