#pragma once
// The game messages from a player's side of the wire: what a bot sends to the match server and
// how it reads what the server sends back, through game_wire/game_wire.h's writers and readers,
// which the server and every client use too. Everything is a plain little-endian byte string
// with fixed offsets; a message may start with the 5-byte Timestamp prefix (12, uint32 ms).
//
// Bot to server (offsets after the prefix):
//   PlayerState 34 | position (12) | stateVector2 (12) | stateVector3 (12) | stateFlags (1)
//   Fire        38 | origin (12) | direction (12) | reach float (4)
//   Respawn     42
// Server to bot:
//   MapName        33 | text | 0
//   PlayerState    12 time | 34 | slot | position | stateVector2 | stateVector3 | stateFlags
//   PlayerLeft     36 | slot (32)
//   PlayerPresent  37 | slot | score (s16)     roster entry, 4 bytes
//                  37 | slot (32)              join announcement, 5 bytes
//   Fire           12 time | 38 | shooter | projectileSlot (32) | origin | direction | reach
//   AssignedNumber 39 | slot
//   PlayerKilled   40 | victim | shooter | projectileSlot (32) | directHit
//   PlayerHurt     12 time | 41 | victim | shooter | projectileSlot (32) | health (16)
//                  | directHit | damage (16) | blastOffset (12)
//   Respawn        42 | slot
//   ScoreUpdate    43 | slot | score (s16)

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "game/game_messages.h"  // GameMessageId
#include "game/vector3.h"

// The identifier a message really carries: byte 0, or byte 5 behind a Timestamp prefix.
// None for an empty message or a prefix with nothing after it.
std::optional<std::uint8_t> realMessageId(const std::uint8_t* data, std::size_t byteLength);

// A readable name for any identifier, transport or game ("PlayerHurt", "ConnectionListing",
// "id 99").
std::string messageKindName(std::uint8_t id);

// Bot to server. With a time the message carries the Timestamp prefix.
std::vector<std::uint8_t> buildPlayerState(std::optional<std::uint32_t> timeMs, Vector3 position,
                                           Vector3 stateVector2, Vector3 stateVector3,
                                           std::uint8_t stateFlags);
std::vector<std::uint8_t> buildFire(std::optional<std::uint32_t> timeMs, Vector3 origin,
                                    Vector3 direction, float reach);
std::vector<std::uint8_t> buildRespawn();

// One server-to-player message, read. Only the fields of its kind are set; `slot` is the player
// the message is about (mover, leaver, present or assigned player, shooter of a Fire, victim of
// a hurt or kill, respawned player, scorer).
struct ServerMessage {
    std::uint8_t id = 0;
    std::optional<std::uint32_t> timeMs;
    std::string mapName;
    int slot = -1;
    bool joinAnnouncement = false;  // PlayerPresent: the 5-byte form
    int shooter = -1;
    std::uint32_t projectileSlot = 0;
    int health = 0;
    bool directHit = false;
    int damage = 0;
    int score = 0;
    Vector3 position;
    Vector3 stateVector2;
    Vector3 stateVector3;
    std::uint8_t stateFlags = 0;
    Vector3 origin;
    Vector3 direction;
    float reach = 0.0f;
    Vector3 blastOffset;
};

// Reads a game message the server sends to players. False for a transport message, an unknown
// identifier or a message shorter than its layout (nothing is read past byteLength).
bool readServerMessage(const std::uint8_t* data, std::size_t byteLength, ServerMessage& out);
