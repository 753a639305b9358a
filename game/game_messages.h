#pragma once
// The game's messages on the server's side: their identifiers, how the server builds each one,
// how it reads the two that carry fields from players, and how each travels. The byte layouts
// are game_wire/game_wire.h's, whose writers and readers these call: the clients of the
// development package and the bot client use the same ones. In short, every message is a plain
// byte string: byte 0 the identifier, integers and floats little-endian, no length fields.
//
// Player to server (offsets without the 5-byte Timestamp prefix 12, time32):
//   PlayerState  34 | position v3 | stateVector2 v3 | stateVector3 v3 | stateFlags u8   38 bytes
//   Fire         38 | origin v3 | direction v3 | reach f32                              29 bytes
//   Respawn      42 | (anything)
// Server to players: MapName 33, PlayerLeft 36, PlayerPresent 37, AssignedNumber 39,
// PlayerKilled 40, Respawn 42, ScoreUpdate 43, and behind the prefix 12 | serverTime u32
// PlayerState 34, Fire 38, PlayerHurt 41 (game_wire/game_wire.h has each layout).

#include <cstdint>
#include <span>
#include <string_view>

#include "foundation/bit_buffer.h"
#include "foundation/transport_types.h"
#include "game/match_transport.h"
#include "game/vector3.h"

namespace GameMessageId {
inline constexpr std::uint8_t MapName = 33;
inline constexpr std::uint8_t PlayerState = 34;
inline constexpr std::uint8_t Dropped = 35;  // accepted from players and ignored
inline constexpr std::uint8_t PlayerLeft = 36;
inline constexpr std::uint8_t PlayerPresent = 37;
inline constexpr std::uint8_t Fire = 38;
inline constexpr std::uint8_t AssignedNumber = 39;
inline constexpr std::uint8_t PlayerKilled = 40;
inline constexpr std::uint8_t PlayerHurt = 41;
inline constexpr std::uint8_t Respawn = 42;
inline constexpr std::uint8_t ScoreUpdate = 43;
}  // namespace GameMessageId

// The messages the server sends, each with its own way of travelling.
enum class OutgoingMessage {
    MapName,
    AssignedNumber,
    RosterEntry,
    JoinAnnouncement,
    PlayerLeft,
    PlayerStateRelay,
    FireAnnounced,
    PlayerHurt,
    PlayerKilled,
    RespawnAnnounced,
    ScoreUpdate,
};

struct SendParameters {
    SendPriority priority;
    DeliveryMode mode;
    std::uint8_t channel;
    bool broadcast;
    bool digest;
};

SendParameters sendParametersOf(OutgoingMessage kind);

// Sends a built message with its kind's parameters. The transport's verdict is of no use to
// the game: a message that cannot go anywhere has nobody to miss it.
void sendGameMessage(MatchTransport& transport, const BitBuffer& message, OutgoingMessage kind,
                     PeerAddress target);

// Builders. Each starts the buffer afresh.
void writeMapName(BitBuffer& out, std::string_view mapName);
void writeAssignedNumber(BitBuffer& out, int slot);
void writeRosterEntry(BitBuffer& out, int slot, std::int16_t score);
void writeJoinAnnouncement(BitBuffer& out, int slot);
void writePlayerLeft(BitBuffer& out, int slot);

struct PlayerStateFields {
    Vector3 position;
    Vector3 stateVector2;
    Vector3 stateVector3;
    std::uint8_t stateFlags = 0;
};

void writePlayerStateRelay(BitBuffer& out, std::uint32_t timeMs, int slot,
                           const PlayerStateFields& state);

struct FireFields {
    bool hasTime = false;      // the shot came behind a Timestamp prefix
    std::uint32_t timeMs = 0;  // its time, already on the server's clock
    Vector3 origin;
    Vector3 direction;
    std::uint32_t reachBits = 0;  // the float as received, so it is echoed bit for bit

    float reach() const;
};

void writeFireAnnounced(BitBuffer& out, std::uint32_t timeMs, int shooter, int projectileSlot,
                        const FireFields& shot);

struct DamageReport {
    int victim = 0;
    int shooter = 0;
    int projectileSlot = 0;
    bool directHit = false;
};

void writePlayerHurt(BitBuffer& out, std::uint32_t timeMs, const DamageReport& report,
                     std::int16_t health, int damage, Vector3 blastOffset);
void writePlayerKilled(BitBuffer& out, const DamageReport& report);
void writeRespawnAnnounced(BitBuffer& out, int slot);
void writeScoreUpdate(BitBuffer& out, int slot, std::int16_t score);

// Readers. A message that is not of the expected identifier or is shorter than its layout
// (with or without the prefix) reads as false, and nothing beyond its last byte is touched.
bool readPlayerState(std::span<const std::uint8_t> message, PlayerStateFields& state);
bool readFire(std::span<const std::uint8_t> message, FireFields& shot);
