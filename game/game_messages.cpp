/*
 * Turns game events into message bytes and players' bytes back into fields. Each builder fills a
 * buffer the caller owns and replaces what it held, so one buffer carries one message at a time
 * and must be sent before the next is built. The caller then hands it to sendGameMessage with the
 * matching kind, which alone decides how it travels; nothing checks that the kind fits the bytes.
 * Reading goes the other way: fieldsOffset checks identifier and length once, and the unchecked
 * readers then work from the offset it returns.
 */
#include "game/game_messages.h"

#include <bit>
#include <cstddef>

namespace {

constexpr std::size_t PrefixBytes = MessageId::TimestampPrefixBytes;
// Both sizes count the identifier but not the prefix. Here that is 1 + three vectors of 12 + 1
// flag byte = 38; a fire is 1 + two vectors of 12 + 4 = 29. They must change together with the
// offsets used in the readers below.
constexpr std::size_t PlayerStateBytes = 38;
constexpr std::size_t FireBytes = 29;

// The bit patterns go out as they are, with no rounding or conversion, so floatAt gets back the
// identical value.
void writeVector3(BitBuffer& out, Vector3 v) {
    out.writeUint32(std::bit_cast<std::uint32_t>(v.x));
    out.writeUint32(std::bit_cast<std::uint32_t>(v.y));
    out.writeUint32(std::bit_cast<std::uint32_t>(v.z));
}

// The order puts the real identifier at offset 5, after one marker byte and four time bytes, which
// is where fieldsOffset looks for it in a prefixed message.
void startPrefixed(BitBuffer& out, std::uint32_t timeMs, std::uint8_t id) {
    out.reset();
    out.writeUint8(MessageId::Timestamp);
    out.writeUint32(timeMs);
    out.writeUint8(id);
}

// Readers below take offsets they have already checked against the message's length.
std::uint32_t uint32At(std::span<const std::uint8_t> bytes, std::size_t offset) {
    // Each byte is widened before its shift; otherwise it would be promoted to a signed int, and a
    // high byte of 0x80 or more would run into the sign bit. The bytes 2C 01 00 00 read as 300.
    return static_cast<std::uint32_t>(bytes[offset]) |
           static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[offset + 2]) << 16 |
           static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

float floatAt(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return std::bit_cast<float>(uint32At(bytes, offset));
}

Vector3 vector3At(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return {floatAt(bytes, offset), floatAt(bytes, offset + 4), floatAt(bytes, offset + 8)};
}

// Where the fields of a player's message of identifier `id` and `layoutBytes` bytes (without
// the prefix) begin, or 0 when the message is not that one or is too short for it.
std::size_t fieldsOffset(std::span<const std::uint8_t> bytes, std::uint8_t id,
                         std::size_t layoutBytes) {
    std::size_t idOffset = 0;
    if (!bytes.empty() && bytes[0] == MessageId::Timestamp) {
        idOffset = PrefixBytes;
    }
    // The length test stands first because it also guards the index after it, including for an
    // empty message. A prefixed fire needs 5 + 29 = 34 bytes; a longer message passes and its
    // extra bytes are ignored.
    if (bytes.size() < idOffset + layoutBytes || bytes[idOffset] != id) {
        return 0;
    }
    // Fields begin at 1 without the prefix and at 6 with it, so 0 is free to mean failure.
    return idOffset + 1;
}

}  // namespace

SendParameters sendParametersOf(OutgoingMessage kind) {
    using enum SendPriority;
    using enum DeliveryMode;
    // The last two values of each row are broadcast and digest. State relays and shots are the
    // only BestEffort kinds, so nothing may depend on one of them arriving.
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
            return {Urgent, BestEffort, 0, true, false};
        case OutgoingMessage::PlayerHurt:
        case OutgoingMessage::PlayerKilled:
        case OutgoingMessage::RespawnAnnounced:
            return {Urgent, Guaranteed, 0, true, false};
        case OutgoingMessage::ScoreUpdate:
            return {Normal, Guaranteed, 0, true, false};
    }
    // Reached only by a value that has no case above. A new kind left out of the switch would be
    // sent guaranteed to its target alone, not broadcast.
    return {Urgent, Guaranteed, 0, false, false};
}

void sendGameMessage(MatchTransport& transport, const BitBuffer& message, OutgoingMessage kind,
                     PeerAddress target) {
    const SendParameters how = sendParametersOf(kind);
    transport.sendBuffer(message, how.priority, how.mode, how.channel, target, how.broadcast,
                         how.digest);
}

void writeMapName(BitBuffer& out, std::string_view mapName) {
    out.reset();
    out.writeUint8(GameMessageId::MapName);
    out.writeBytes(reinterpret_cast<const std::uint8_t*>(mapName.data()),
                   static_cast<int>(mapName.size()));
    // The view's size does not include a terminator and the message has no length field, so this
    // zero is what marks the end of the name.
    out.writeUint8(0);
}

void writeAssignedNumber(BitBuffer& out, int slot) {
    out.reset();
    out.writeUint8(GameMessageId::AssignedNumber);
    // The cast keeps the low eight bits, so a slot must lie within 0 to 255 to arrive unchanged.
    out.writeUint8(static_cast<std::uint8_t>(slot));
}

void writeRosterEntry(BitBuffer& out, int slot, std::int16_t score) {
    out.reset();
    out.writeUint8(GameMessageId::PlayerPresent);
    out.writeUint8(static_cast<std::uint8_t>(slot));
    // A negative score travels as two's complement: -1 goes out as FF FF and has to be read as
    // signed.
    out.writeUint16(static_cast<std::uint16_t>(score));
}

// Shares its identifier with the roster entry, so a receiver can tell them apart only by length.
// The slot must stay four bytes wide here: 5 bytes in all against the entry's 4.
void writeJoinAnnouncement(BitBuffer& out, int slot) {
    out.reset();
    out.writeUint8(GameMessageId::PlayerPresent);
    out.writeUint32(static_cast<std::uint32_t>(slot));
}

void writePlayerLeft(BitBuffer& out, int slot) {
    out.reset();
    out.writeUint8(GameMessageId::PlayerLeft);
    out.writeUint32(static_cast<std::uint32_t>(slot));
}

void writePlayerStateRelay(BitBuffer& out, std::uint32_t timeMs, int slot,
                           const PlayerStateFields& state) {
    startPrefixed(out, timeMs, GameMessageId::PlayerState);
    // The slot comes between the identifier and the fields, so the relay is one byte longer than
    // the player's own message and its fields start one byte later.
    out.writeUint8(static_cast<std::uint8_t>(slot));
    writeVector3(out, state.position);
    writeVector3(out, state.stateVector2);
    writeVector3(out, state.stateVector3);
    out.writeUint8(state.stateFlags);
}

// Reinterprets the stored bits without converting them, so the result can be any float, NaN and
// infinity included.
float FireFields::reach() const {
    return std::bit_cast<float>(reachBits);
}

void writeFireAnnounced(BitBuffer& out, std::uint32_t timeMs, int shooter, int projectileSlot,
                        const FireFields& shot) {
    startPrefixed(out, timeMs, GameMessageId::Fire);
    out.writeUint8(static_cast<std::uint8_t>(shooter));
    out.writeUint32(static_cast<std::uint32_t>(projectileSlot));
    writeVector3(out, shot.origin);
    writeVector3(out, shot.direction);
    out.writeUint32(shot.reachBits);
}

void writePlayerHurt(BitBuffer& out, std::uint32_t timeMs, const DamageReport& report,
                     std::int16_t health, int damage, Vector3 blastOffset) {
    startPrefixed(out, timeMs, GameMessageId::PlayerHurt);
    out.writeUint8(static_cast<std::uint8_t>(report.victim));
    out.writeUint8(static_cast<std::uint8_t>(report.shooter));
    out.writeUint32(static_cast<std::uint32_t>(report.projectileSlot));
    out.writeUint16(static_cast<std::uint16_t>(health));
    out.writeUint8(report.directHit ? 1 : 0);
    // Only the low 16 bits are sent: a damage of 65536 would arrive as 0.
    out.writeUint16(static_cast<std::uint16_t>(damage));
    writeVector3(out, blastOffset);
}

// Goes out without a time prefix, unlike the hurt message, so its identifier is byte 0.
void writePlayerKilled(BitBuffer& out, const DamageReport& report) {
    out.reset();
    out.writeUint8(GameMessageId::PlayerKilled);
    out.writeUint8(static_cast<std::uint8_t>(report.victim));
    out.writeUint8(static_cast<std::uint8_t>(report.shooter));
    out.writeUint32(static_cast<std::uint32_t>(report.projectileSlot));
    out.writeUint8(report.directHit ? 1 : 0);
}

void writeRespawnAnnounced(BitBuffer& out, int slot) {
    out.reset();
    out.writeUint8(GameMessageId::Respawn);
    out.writeUint8(static_cast<std::uint8_t>(slot));
}

void writeScoreUpdate(BitBuffer& out, int slot, std::int16_t score) {
    out.reset();
    out.writeUint8(GameMessageId::ScoreUpdate);
    out.writeUint8(static_cast<std::uint8_t>(slot));
    out.writeUint16(static_cast<std::uint16_t>(score));
}

bool readPlayerState(std::span<const std::uint8_t> message, PlayerStateFields& state) {
    const std::size_t at = fieldsOffset(message, GameMessageId::PlayerState, PlayerStateBytes);
    if (at == 0) {
        return false;
    }
    // Each vector takes 12 bytes. Behind a prefix the fields start at 6 and the flags are byte 42,
    // the last of the 43 that fieldsOffset required. On failure the caller's state is left as it
    // was.
    state.position = vector3At(message, at);
    state.stateVector2 = vector3At(message, at + 12);
    state.stateVector3 = vector3At(message, at + 24);
    state.stateFlags = message[at + 36];
    return true;
}

bool readFire(std::span<const std::uint8_t> message, FireFields& shot) {
    const std::size_t at = fieldsOffset(message, GameMessageId::Fire, FireBytes);
    if (at == 0) {
        return false;
    }
    // Byte 0 exists here because fieldsOffset has accepted the message. Without a prefix the time
    // is set to 0, which is a placeholder, so hasTime has to be tested before timeMs is used.
    shot.hasTime = message[0] == MessageId::Timestamp;
    shot.timeMs = shot.hasTime ? uint32At(message, 1) : 0;
    shot.origin = vector3At(message, at);
    shot.direction = vector3At(message, at + 12);
    shot.reachBits = uint32At(message, at + 24);
    return true;
}
