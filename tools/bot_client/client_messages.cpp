#include "tools/bot_client/client_messages.h"

#include <array>
#include <bit>
#include <cstring>

#include "foundation/transport_types.h"

namespace {

class ByteWriter {
public:
    void u8(std::uint8_t value) { bytes.push_back(value); }
    void u32(std::uint32_t value) {
        for (int shift = 0; shift < 32; shift += 8) {
            bytes.push_back(static_cast<std::uint8_t>(value >> shift));
        }
    }
    void f32(float value) { u32(std::bit_cast<std::uint32_t>(value)); }
    void point(Vector3 p) {
        f32(p.x);
        f32(p.y);
        f32(p.z);
    }
    void prefix(std::optional<std::uint32_t> timeMs) {
        if (timeMs) {
            u8(MessageId::Timestamp);
            u32(*timeMs);
        }
    }

    std::vector<std::uint8_t> bytes;
};

// Reads at fixed offsets; every read checks the length first and turns `ok` false instead of
// reading past the end.
class ByteReader {
public:
    ByteReader(const std::uint8_t* bytes, std::size_t length, std::size_t start)
        : data(bytes), byteLength(length), position(start) {}

    std::uint8_t u8() { return static_cast<std::uint8_t>(take(1)); }
    std::uint16_t u16() { return static_cast<std::uint16_t>(take(2)); }
    std::uint32_t u32() { return take(4); }
    float f32() { return std::bit_cast<float>(take(4)); }
    Vector3 point() {
        Vector3 p;
        p.x = f32();
        p.y = f32();
        p.z = f32();
        return p;
    }
    std::size_t remaining() const { return ok ? byteLength - position : 0; }
    const std::uint8_t* here() const { return data + position; }

    bool ok = true;

private:
    std::uint32_t take(std::size_t count) {
        if (!ok || byteLength - position < count) {
            ok = false;
            return 0;
        }
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            value |= static_cast<std::uint32_t>(data[position + i]) << (8 * i);
        }
        position += count;
        return value;
    }

    const std::uint8_t* data;
    std::size_t byteLength;
    std::size_t position;
};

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
    if (byteLength <= MessageId::TimestampPrefixBytes) {
        return std::nullopt;
    }
    return data[MessageId::TimestampPrefixBytes];
}

std::string messageKindName(std::uint8_t id) {
    if (id < TransportNames.size() && TransportNames[id] != nullptr) {
        return TransportNames[id];
    }
    if (id >= GameMessageId::MapName &&
        static_cast<std::size_t>(id - GameMessageId::MapName) < GameNames.size()) {
        return GameNames[id - GameMessageId::MapName];
    }
    return "id " + std::to_string(id);
}

std::vector<std::uint8_t> buildPlayerState(std::optional<std::uint32_t> timeMs, Vector3 position,
                                           Vector3 stateVector2, Vector3 stateVector3,
                                           std::uint8_t stateFlags) {
    ByteWriter writer;
    writer.prefix(timeMs);
    writer.u8(GameMessageId::PlayerState);
    writer.point(position);
    writer.point(stateVector2);
    writer.point(stateVector3);
    writer.u8(stateFlags);
    return std::move(writer.bytes);
}

std::vector<std::uint8_t> buildFire(std::optional<std::uint32_t> timeMs, Vector3 origin,
                                    Vector3 direction, float reach) {
    ByteWriter writer;
    writer.prefix(timeMs);
    writer.u8(GameMessageId::Fire);
    writer.point(origin);
    writer.point(direction);
    writer.f32(reach);
    return std::move(writer.bytes);
}

std::vector<std::uint8_t> buildRespawn() {
    return {GameMessageId::Respawn};
}

bool readServerMessage(const std::uint8_t* data, std::size_t byteLength, ServerMessage& out) {
    out = ServerMessage{};
    if (data == nullptr || byteLength == 0) {
        return false;
    }
    ByteReader reader(data, byteLength, 0);
    if (data[0] == MessageId::Timestamp) {
        reader.u8();
        out.timeMs = reader.u32();
    }
    out.id = reader.u8();
    if (!reader.ok) {
        return false;
    }
    switch (out.id) {
        case GameMessageId::MapName: {
            const void* end = std::memchr(reader.here(), 0, reader.remaining());
            if (end == nullptr) {
                return false;  // the text must end with its zero byte
            }
            out.mapName.assign(reinterpret_cast<const char*>(reader.here()),
                               static_cast<const std::uint8_t*>(end) - reader.here());
            return true;
        }
        case GameMessageId::PlayerState:
            out.slot = reader.u8();
            out.position = reader.point();
            out.stateVector2 = reader.point();
            out.stateVector3 = reader.point();
            out.stateFlags = reader.u8();
            return reader.ok;
        case GameMessageId::PlayerLeft:
            out.slot = static_cast<int>(reader.u32());
            return reader.ok;
        case GameMessageId::PlayerPresent:
            // The two forms differ only in length: a join announcement carries the slot as 32
            // bits and no score.
            if (reader.remaining() >= 4) {
                out.joinAnnouncement = true;
                out.slot = static_cast<int>(reader.u32());
            } else {
                out.slot = reader.u8();
                out.score = static_cast<std::int16_t>(reader.u16());
            }
            return reader.ok;
        case GameMessageId::Fire:
            out.shooter = out.slot = reader.u8();
            out.projectileSlot = reader.u32();
            out.origin = reader.point();
            out.direction = reader.point();
            out.reach = reader.f32();
            return reader.ok;
        case GameMessageId::AssignedNumber:
            out.slot = reader.u8();
            return reader.ok;
        case GameMessageId::PlayerKilled:
            out.slot = reader.u8();
            out.shooter = reader.u8();
            out.projectileSlot = reader.u32();
            out.directHit = reader.u8() != 0;
            return reader.ok;
        case GameMessageId::PlayerHurt:
            out.slot = reader.u8();
            out.shooter = reader.u8();
            out.projectileSlot = reader.u32();
            out.health = static_cast<std::int16_t>(reader.u16());
            out.directHit = reader.u8() != 0;
            out.damage = static_cast<std::int16_t>(reader.u16());
            out.blastOffset = reader.point();
            return reader.ok;
        case GameMessageId::Respawn:
            out.slot = reader.u8();
            return reader.ok;
        case GameMessageId::ScoreUpdate:
            out.slot = reader.u8();
            out.score = static_cast<std::int16_t>(reader.u16());
            return reader.ok;
        default:
            return false;
    }
}
