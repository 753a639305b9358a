#pragma once
// The match server: it takes the transport's received messages, hands each to the game by its
// identifier, and steps the projectiles. Everything here runs on one thread; MatchLoop decides
// when each happens.

#include <cstdint>
#include <ostream>
#include <span>

#include "foundation/bit_buffer.h"
#include "foundation/time_source.h"
#include "foundation/transport_types.h"
#include "game/match_transport.h"
#include "game/player_table.h"
#include "game/projectile_world.h"
#include "game/server_config.h"

class MatchServer {
public:
    static constexpr std::uint16_t MaxConnections = 8;

    // Progress lines go to `out`.
    MatchServer(MatchTransport& facade, const TimeSource& clock, std::ostream& out);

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
    // Acts on one received message; the caller still owns it.
    void dispatch(const InboundMessage& message);

    const ServerConfig& config() const { return settings; }
    const PlayerTable& playerTable() const { return players; }
    const ProjectileWorld& projectiles() const { return world; }

private:
    void join(PeerAddress address);
    void rejoin(PeerAddress address);
    void leave(PeerAddress address);
    void dispatchGameMessage(std::uint8_t id, PeerAddress sender,
                             std::span<const std::uint8_t> bytes);

    MatchTransport& facade;
    const TimeSource& clock;
    std::ostream& out;
    BitBuffer outBuffer;  // join and leave announcements
    PlayerTable players;
    ProjectileWorld world;
    ServerConfig settings;
};
