/*
 * Translates between the bot's own types and game_wire's C structs, and names message identifiers
 * for people to read. Outgoing messages are packed into a wire struct and written through one
 * shared helper that sizes the byte vector; incoming ones are parsed by the library's reader and
 * copied into a ServerMessage. The functions keep no state between calls, and the results own
 * their data.
 */
#include "tools/bot_client/client_messages.h"

#include <array>

#include "foundation/transport_types.h"
#include "game_wire/game_wire.h"

namespace {

mt_vector3 wireOf(Vector3 v) {
    return {v.x, v.y, v.z};
}

Vector3 vectorOf(const mt_vector3& v) {
    Vector3 out;
    out.x = v.x;
    out.y = v.y;
    out.z = v.z;
    return out;
}

// A message of game_wire's fixed-size writers, as bytes.
template <typename Write>
std::vector<std::uint8_t> build(Write write) {
    // The buffer starts at the size of the largest fixed-size message and is then cut to the
    // length the writer returns. A zero or negative length gives an empty vector, so that is how a
    // caller sees a failed write.
    std::vector<std::uint8_t> bytes(MT_GAME_MAX_FIXED_BYTES);
    const std::int32_t length = write(bytes.data(), bytes.size());
    bytes.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
    return bytes;
}

// The position is the identifier, so order matters and a gap has to stay as nullptr: entry 11 has
// no name and prints as "id 11", which keeps Timestamp at 12.
constexpr std::array<const char*, 23> TransportNames = {
    "PingRequest",
    "PingReply",
    "StaticDataRequest",
    "JoinRequest",
    "MemorySyncUpdate",
    "RemoteCall",
    "RelayedStaticData",
    "ConnectionListing",
    "RandomSeedUpdate",
    "RelayedLeave",
    "RelayedConnectionChange",
    nullptr,
    "Timestamp",
    "JoinAccepted",
    "Rejoined",
    "NewConnection",
    "NoFreeSlots",
    "LeaveNotice",
    "ConnectionDropped",
    "StaticData",
    "WrongPassword",
    "TamperedMessage",
    "PortUnreachable",
};

// Indexed by identifier minus MapName (33). The unnamed 35 needs an entry of its own to keep
// PlayerLeft at 36.
constexpr std::array<const char*, 11> GameNames = {
    "MapName",        "PlayerState",  "id 35",      "PlayerLeft", "PlayerPresent", "Fire",
    "AssignedNumber", "PlayerKilled", "PlayerHurt", "Respawn",    "ScoreUpdate",
};

}  // namespace

std::optional<std::uint8_t> realMessageId(const std::uint8_t* data, std::size_t byteLength) {
    if (byteLength == 0) {
        return std::nullopt;
    }
    if (data[0] != MessageId::Timestamp) {
        return data[0];
    }
    // A bare 5-byte prefix ends at byte 4, so at least 6 bytes are needed before byte 5 may be
    // read.
    if (byteLength <= MessageId::TimestampPrefixBytes) {
        return std::nullopt;
    }
    return data[MessageId::TimestampPrefixBytes];
}

std::string messageKindName(std::uint8_t id) {
    if (id < TransportNames.size() && TransportNames[id] != nullptr) {
        return TransportNames[id];
    }
    // Identifiers 33 to 43 land on entries 0 to 10; PlayerHurt, 41, is entry 8. Those between the
    // two tables, 23 to 32, and those from 44 up fall through to the numbered form.
    if (id >= GameMessageId::MapName &&
        static_cast<std::size_t>(id - GameMessageId::MapName) < GameNames.size()) {
        return GameNames[id - GameMessageId::MapName];
    }
    return "id " + std::to_string(id);
}

std::vector<std::uint8_t> buildPlayerState(std::optional<std::uint32_t> timeMs, Vector3 position,
                                           Vector3 stateVector2, Vector3 stateVector3,
                                           std::uint8_t stateFlags) {
    const mt_player_state state{wireOf(position), wireOf(stateVector2), wireOf(stateVector3),
                                stateFlags};
    return build([&](std::uint8_t* bytes, std::size_t capacity) {
        // Presence travels as its own argument, so a time of 0 still gets a prefix and the 0
        // passed for a missing time is not mistaken for one.
        return mt_game_write_player_state(bytes, capacity, timeMs ? 1 : 0, timeMs.value_or(0),
                                          &state);
    });
}

std::vector<std::uint8_t> buildFire(std::optional<std::uint32_t> timeMs, Vector3 origin,
                                    Vector3 direction, float reach) {
    const mt_shot shot{wireOf(origin), wireOf(direction), reach};
    return build([&](std::uint8_t* bytes, std::size_t capacity) {
        return mt_game_write_fire(bytes, capacity, timeMs ? 1 : 0, timeMs.value_or(0), &shot);
    });
}

std::vector<std::uint8_t> buildRespawn() {
    return build([](std::uint8_t* bytes, std::size_t capacity) {
        return mt_game_write_respawn(bytes, capacity);
    });
}

bool readServerMessage(const std::uint8_t* data, std::size_t byteLength, ServerMessage& out) {
    // Cleared before reading, so a reused `out` keeps nothing of the previous message, and after a
    // false return it holds only defaults.
    out = ServerMessage{};
    mt_game_message read;
    if (mt_game_read_from_server(data, byteLength, &read) != 0) {
        return false;
    }
    out.id = read.id;
    if (read.has_time) {
        out.timeMs = read.time_ms;
    }
    // The reader gives the text as an offset into `data`. Copying it here lets the result outlive
    // the received message, which drainMessages releases right after the bot has handled it.
    out.mapName.assign(reinterpret_cast<const char*>(data) + read.map_name_offset,
                       read.map_name_length);
    // The copying from here on does not branch on the kind, so a caller must go by `id` to know
    // which fields mean something.
    out.slot = read.slot;
    out.joinAnnouncement = read.join_announcement != 0;
    out.shooter = read.shooter;
    out.projectileSlot = read.projectile_slot;
    out.health = read.health;
    out.directHit = read.direct_hit != 0;
    out.damage = read.damage;
    out.score = read.score;
    out.position = vectorOf(read.state.position);
    out.stateVector2 = vectorOf(read.state.state_vector2);
    out.stateVector3 = vectorOf(read.state.state_vector3);
    out.stateFlags = read.state.state_flags;
    out.origin = vectorOf(read.shot.origin);
    out.direction = vectorOf(read.shot.direction);
    out.reach = read.shot.reach;
    out.blastOffset = vectorOf(read.blast_offset);
    return true;
}
