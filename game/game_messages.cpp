/*
 * Turns game events into message bytes and players' messages back into game fields, leaving every
 * byte layout to game_wire. A writer converts the game's structs to game_wire's and refills the
 * caller's BitBuffer from the start, so one buffer can serve many messages in turn. The filled
 * buffer then goes to sendGameMessage, which takes its delivery settings from sendParametersOf. In
 * the other direction, the readers let game_wire parse the message and copy fields out only when
 * it is of the expected kind.
 */
#include "game/game_messages.h"

#include <bit>
#include <cstddef>
#include <vector>

#include "game_wire/game_wire.h"

// The layouts are game_wire's, which clients use too; these are the server's ways in and out.
static_assert(GameMessageId::MapName == MT_GAME_MAP_NAME);
// The ids are declared on both sides, so each pair is compared at compile time: a number changed
// on one side alone stops the build instead of producing messages the other side misreads.
static_assert(GameMessageId::PlayerState == MT_GAME_PLAYER_STATE);
static_assert(GameMessageId::Dropped == MT_GAME_DROPPED);
static_assert(GameMessageId::PlayerLeft == MT_GAME_PLAYER_LEFT);
static_assert(GameMessageId::PlayerPresent == MT_GAME_PLAYER_PRESENT);
static_assert(GameMessageId::Fire == MT_GAME_FIRE);
static_assert(GameMessageId::AssignedNumber == MT_GAME_ASSIGNED_NUMBER);
static_assert(GameMessageId::PlayerKilled == MT_GAME_PLAYER_KILLED);
static_assert(GameMessageId::PlayerHurt == MT_GAME_PLAYER_HURT);
static_assert(GameMessageId::Respawn == MT_GAME_RESPAWN);
static_assert(GameMessageId::ScoreUpdate == MT_GAME_SCORE_UPDATE);

namespace {

mt_vector3 wireOf(Vector3 v) {
    return {v.x, v.y, v.z};
}

Vector3 vectorOf(const mt_vector3& v) {
    return {v.x, v.y, v.z};
}

mt_player_state wireOf(const PlayerStateFields& state) {
    // The values are matched to members by position. The three vectors have the same type, so a
    // changed order would still compile and would silently swap them on the wire.
    return {wireOf(state.position), wireOf(state.stateVector2), wireOf(state.stateVector3),
            state.stateFlags};
}

mt_shot wireOf(const FireFields& shot) {
    // The bits are reinterpreted, not converted as a number: reachBits of 0x3F800000 becomes 1.0f.
    // A plain cast would send about 1.07 billion instead.
    return {wireOf(shot.origin), wireOf(shot.direction), std::bit_cast<float>(shot.reachBits)};
}

mt_damage wireOf(const DamageReport& report) {
    return {report.victim, report.shooter, report.projectileSlot, report.directHit ? 1 : 0};
}

// Starts the buffer afresh with the message a game_wire writer makes.
template <typename Write>
void build(BitBuffer& out, Write write) {
    std::uint8_t bytes[MT_GAME_MAX_FIXED_BYTES];
    const std::int32_t length = write(bytes, sizeof bytes);
    out.reset();
    if (length > 0) {
        out.writeBytes(bytes, length);
    }
}

}  // namespace

SendParameters sendParametersOf(OutgoingMessage kind) {
    using enum SendPriority;
    using enum DeliveryMode;
    // Every kind uses channel 0, and none asks for an in-order or latest-only mode, so receivers
    // cannot count on the order in which two messages arrive.
    switch (kind) {
        case OutgoingMessage::MapName:
        case OutgoingMessage::AssignedNumber:
            return {Urgent, Guaranteed, 0, false, false};
        case OutgoingMessage::RosterEntry:
            return {Normal, Guaranteed, 0, false, false};
        case OutgoingMessage::JoinAnnouncement:
        case OutgoingMessage::PlayerLeft:
            return {Normal, Guaranteed, 0, true, true};
        case OutgoingMessage::PlayerStateRelay:
        case OutgoingMessage::FireAnnounced:
            // These are not resent when lost, so nothing that must reach a client may depend on
            // them alone. Injuries, deaths and respawns below are Guaranteed for that reason.
            return {Urgent, BestEffort, 0, true, false};
        case OutgoingMessage::PlayerHurt:
        case OutgoingMessage::PlayerKilled:
        case OutgoingMessage::RespawnAnnounced:
            return {Urgent, Guaranteed, 0, true, false};
        case OutgoingMessage::ScoreUpdate:
            return {Normal, Guaranteed, 0, true, false};
    }
    // Reached by a kind that has no case, which then travels like MapName. Leaving out a default
    // label lets compilers warn when an enumerator is missing from the switch.
    return {Urgent, Guaranteed, 0, false, false};
}

// The kind is not checked against the bytes in message, so the caller must pass the one that
// belongs to the writer it used; a wrong kind sends intact bytes with the wrong delivery settings.
void sendGameMessage(MatchTransport& transport, const BitBuffer& message, OutgoingMessage kind,
                     PeerAddress target) {
    const SendParameters how = sendParametersOf(kind);
    transport.sendBuffer(message, how.priority, how.mode, how.channel, target, how.broadcast,
                         how.digest);
}

void writeMapName(BitBuffer& out, std::string_view mapName) {
    // A name has no fixed length, so this message cannot use build's stack buffer. The size
    // follows the name: 6 characters give 8 bytes, and an empty name still gives 2.
    std::vector<std::uint8_t> bytes(mapName.size() + 2);
    const std::int32_t length =
        mt_game_write_map_name(bytes.data(), bytes.size(), mapName.data(), mapName.size());
    out.reset();
    out.writeBytes(bytes.data(), length);
}

void writeAssignedNumber(BitBuffer& out, int slot) {
    build(out, [&](std::uint8_t* bytes, std::size_t capacity) {
        return mt_game_write_assigned_number(bytes, capacity, slot);
    });
}

void writeRosterEntry(BitBuffer& out, int slot, std::int16_t score) {
    build(out, [&](std::uint8_t* bytes, std::size_t capacity) {
        return mt_game_write_roster_entry(bytes, capacity, slot, score);
    });
}

void writeJoinAnnouncement(BitBuffer& out, int slot) {
    build(out, [&](std::uint8_t* bytes, std::size_t capacity) {
        return mt_game_write_join_announcement(bytes, capacity, slot);
    });
}

void writePlayerLeft(BitBuffer& out, int slot) {
    build(out, [&](std::uint8_t* bytes, std::size_t capacity) {
        return mt_game_write_player_left(bytes, capacity, slot);
    });
}

void writePlayerStateRelay(BitBuffer& out, std::uint32_t timeMs, int slot,
                           const PlayerStateFields& state) {
    // The lambda captures this local by reference and passes its address on. That holds because
    // build calls the lambda before it returns; it must not be stored for later.
    const mt_player_state wire = wireOf(state);
    build(out, [&](std::uint8_t* bytes, std::size_t capacity) {
        return mt_game_write_player_state_relay(bytes, capacity, timeMs, slot, &wire);
    });
}

// The same reinterpretation as in wireOf, for code that needs the distance as a number; the stored
// bits stay as they are.
float FireFields::reach() const {
    return std::bit_cast<float>(reachBits);
}

void writeFireAnnounced(BitBuffer& out, std::uint32_t timeMs, int shooter, int projectileSlot,
                        const FireFields& shot) {
    const mt_shot wire = wireOf(shot);
    build(out, [&](std::uint8_t* bytes, std::size_t capacity) {
        // shooter and projectileSlot are both int, so exchanging them would compile and credit the
        // shot to the wrong slot.
        return mt_game_write_fire_announced(bytes, capacity, timeMs, shooter, projectileSlot,
                                            &wire);
    });
}

void writePlayerHurt(BitBuffer& out, std::uint32_t timeMs, const DamageReport& report,
                     std::int16_t health, int damage, Vector3 blastOffset) {
    const mt_damage wire = wireOf(report);
    const mt_vector3 blast = wireOf(blastOffset);
    build(out, [&](std::uint8_t* bytes, std::size_t capacity) {
        // health comes before damage. Both are integers, so the compiler would not notice them
        // exchanged.
        return mt_game_write_player_hurt(bytes, capacity, timeMs, &wire, health, damage, &blast);
    });
}

// Takes the same report as writePlayerHurt, but this message carries no time, health, damage or
// blast offset.
void writePlayerKilled(BitBuffer& out, const DamageReport& report) {
    const mt_damage wire = wireOf(report);
    build(out, [&](std::uint8_t* bytes, std::size_t capacity) {
        return mt_game_write_player_killed(bytes, capacity, &wire);
    });
}

void writeRespawnAnnounced(BitBuffer& out, int slot) {
    build(out, [&](std::uint8_t* bytes, std::size_t capacity) {
        return mt_game_write_respawn_announced(bytes, capacity, slot);
    });
}

void writeScoreUpdate(BitBuffer& out, int slot, std::int16_t score) {
    build(out, [&](std::uint8_t* bytes, std::size_t capacity) {
        return mt_game_write_score_update(bytes, capacity, slot, score);
    });
}

bool readPlayerState(std::span<const std::uint8_t> message, PlayerStateFields& state) {
    mt_game_message read;
    // The order of the two tests matters: read starts uninitialised, so its id may be looked at
    // only after parsing has succeeded. A well-formed message of another kind, such as a shot, is
    // refused as well.
    if (mt_game_read_from_player(message.data(), message.size(), &read) != 0 ||
        read.id != MT_GAME_PLAYER_STATE) {
        return false;
    }
    // Nothing is stored before both tests have passed, so after false the caller's state still
    // holds its earlier values.
    state.position = vectorOf(read.state.position);
    state.stateVector2 = vectorOf(read.state.state_vector2);
    state.stateVector3 = vectorOf(read.state.state_vector3);
    state.stateFlags = read.state.state_flags;
    return true;
}

bool readFire(std::span<const std::uint8_t> message, FireFields& shot) {
    mt_game_message read;
    if (mt_game_read_from_player(message.data(), message.size(), &read) != 0 ||
        read.id != MT_GAME_FIRE) {
        return false;
    }
    // A shot may come without a time. timeMs is copied either way, so callers must check hasTime
    // before they use it.
    shot.hasTime = read.has_time != 0;
    shot.timeMs = read.time_ms;
    shot.origin = vectorOf(read.shot.origin);
    shot.direction = vectorOf(read.shot.direction);
    // The inverse of the cast in wireOf: a reach of 1.0f is kept as 0x3F800000, ready to be passed
    // on in writeFireAnnounced without any rounding.
    shot.reachBits = std::bit_cast<std::uint32_t>(read.shot.reach);
    return true;
}
