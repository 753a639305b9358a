/*
 * Turns the game's messages into little-endian bytes and back, keeping no state between calls. A
 * writing function refuses null pointers, lays its fields down in wire order through a Writer on
 * the stack, and lets result() turn the running count into a length or an error. A reading
 * function clears the output, takes the optional stamp and the identifier with readHead, then
 * picks the layout by identifier. Bounds are kept inside Writer and Reader, whose failures stick,
 * so a message is built or read straight through and judged once at the end. Field order in the
 * paired write and read helpers must stay the same.
 */
#include "game_wire/game_wire.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// The C API's codes (client/match_transport.h), which this library does not include.
constexpr int Ok = 0;
constexpr int InvalidArgument = -1;
constexpr int BufferTooSmall = -11;

constexpr std::uint8_t TimestampId = 12;
// The stamp in front of a message: one identifier byte and four bytes of time.
constexpr std::size_t PrefixBytes = 5;
// The identifier, three vectors of 12 bytes and the flags byte: 1 + 36 + 1 = 38.
constexpr std::size_t PlayerStateBytes = 38;  // a player's, without the stamp
// The identifier, two vectors of 12 bytes and the reach: 1 + 24 + 4 = 29.
constexpr std::size_t FireBytes = 29;

// Writes at increasing offsets into the caller's buffer; a write that does not fit marks the
// whole message as not fitting.
class Writer {
public:
    // A null buffer counts as having no room, so nothing is written through it whatever capacity
    // was passed.
    Writer(std::uint8_t* out, std::size_t capacity) : out_(out), capacity_(out ? capacity : 0) {}

    // The integer writers take 32 bits and keep the low ones of the field's width: a slot of 300
    // goes out as the byte 44, and -1 as 255.
    void u8(std::uint32_t value) { put(value, 1); }
    void u16(std::uint32_t value) { put(value, 2); }
    void u32(std::uint32_t value) { put(value, 4); }
    void f32(float value) {
        std::uint32_t bits = 0;
        // Copying the bits, rather than converting the value, carries the float across unchanged;
        // u32 then fixes the byte order whatever the host's own is.
        std::memcpy(&bits, &value, sizeof bits);
        u32(bits);
    }
    void v3(const mt_vector3& v) {
        f32(v.x);
        f32(v.y);
        f32(v.z);
    }
    void bytes(const char* data, std::size_t length) {
        // The length is tested first because an empty name may come with a null pointer, which
        // memcpy must not be given.
        if (length > 0 && fits(length)) {
            std::memcpy(out_ + used_, data, length);
        }
        // Counted even when nothing was copied: used_ then stands beyond capacity_, so later,
        // shorter fields are refused too and result() reports the failure.
        used_ += length;
    }
    void stamp(std::uint32_t timeMs) {
        u8(TimestampId);
        u32(timeMs);
    }
    // The one place where overflow is noticed. With room for 3 bytes, a 4-byte roster entry writes
    // its identifier and slot, skips the score, reaches used_ = 4 and returns BufferTooSmall. The
    // buffer may therefore hold the start of a message after a failure.
    std::int32_t result() const {
        return used_ <= capacity_ ? static_cast<std::int32_t>(used_) : BufferTooSmall;
    }

private:
    // The first test guards the subtraction: once used_ has passed capacity_, the unsigned
    // difference would wrap to a huge number and let the write through.
    bool fits(std::size_t count) const { return used_ <= capacity_ && capacity_ - used_ >= count; }
    void put(std::uint32_t value, std::size_t count) {
        if (fits(count)) {
            for (std::size_t i = 0; i < count; ++i) {
                // Lowest byte first by shifting, independent of the host's byte order: 0x1234 in
                // two bytes becomes 34 12. The count is at most 4, so the shift stays below 32.
                out_[used_ + i] = static_cast<std::uint8_t>(value >> (8 * i));
            }
        }
        used_ += count;
    }

    std::uint8_t* out_;
    std::size_t capacity_;
    std::size_t used_ = 0;
};

// Reads at increasing offsets; a read past the end turns ok false and reads 0.
class Reader {
public:
    // Keeps the pointer without copying, so the bytes must outlive the reader.
    Reader(const std::uint8_t* bytes, std::size_t length) : data_(bytes), length_(length) {}

    std::uint8_t u8() { return static_cast<std::uint8_t>(take(1)); }
    std::uint16_t u16() { return static_cast<std::uint16_t>(take(2)); }
    std::uint32_t u32() { return take(4); }
    float f32() {
        const std::uint32_t bits = take(4);
        float value = 0.0f;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
    mt_vector3 v3() {
        mt_vector3 v{};
        v.x = f32();
        v.y = f32();
        v.z = f32();
        return v;
    }
    std::size_t position() const { return position_; }
    // Gives 0 after a failed read, although position_ stays where that read began.
    std::size_t remaining() const { return ok ? length_ - position_ : 0; }

    bool ok = true;

private:
    std::uint32_t take(std::size_t count) {
        // position_ moves only after this test has passed, so it does not exceed length_ and the
        // subtraction cannot wrap. Once ok is false, later reads also give 0, even short ones that
        // would still fit; callers can read a whole layout and test ok once.
        if (!ok || length_ - position_ < count) {
            ok = false;
            return 0;
        }
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            // Widened to 32 bits before the shift, since a byte promoted to a signed int could
            // overflow when moved up by 24.
            value |= static_cast<std::uint32_t>(data_[position_ + i]) << (8 * i);
        }
        position_ += count;
        return value;
    }

    const std::uint8_t* data_;
    std::size_t length_;
    std::size_t position_ = 0;
};

// Writes 37 bytes, three vectors and the flags, shared by a player's own message and the relayed
// one. readState must take them in the same order.
void writeState(Writer& writer, const mt_player_state& state) {
    writer.v3(state.position);
    writer.v3(state.state_vector2);
    writer.v3(state.state_vector3);
    writer.u8(state.state_flags);
}

// Writes 28 bytes, used for a shot in both directions; readShot mirrors the order.
void writeShot(Writer& writer, const mt_shot& shot) {
    writer.v3(shot.origin);
    writer.v3(shot.direction);
    writer.f32(shot.reach);
}

mt_player_state readState(Reader& reader) {
    mt_player_state state{};
    state.position = reader.v3();
    state.state_vector2 = reader.v3();
    state.state_vector3 = reader.v3();
    state.state_flags = reader.u8();
    return state;
}

// Does not report a short message itself: missing fields come out as 0 and the reader's ok turns
// false, which the caller has to check.
mt_shot readShot(Reader& reader) {
    mt_shot shot{};
    shot.origin = reader.v3();
    shot.direction = reader.v3();
    shot.reach = reader.f32();
    return shot;
}

// The stamp, when the message has one, and the identifier behind it.
bool readHead(Reader& reader, const std::uint8_t* bytes, std::size_t length, mt_game_message& out) {
    // A first byte of 12 can only mean a stamp here, as the game's identifiers run from 33 to 43.
    // The length is tested before the byte is touched.
    if (length > 0 && bytes[0] == TimestampId) {
        reader.u8();
        out.has_time = 1;
        out.time_ms = reader.u32();
    }
    // Read even if the stamp was cut short; the result is then 0 and ok is already false, so the
    // single return below covers both cases.
    out.id = reader.u8();
    return reader.ok;
}

// Clears what a failed read has already filled in, so a caller does not see half a message. After
// a failure slot and shooter are 0, not the -1 the readers start from.
int finish(bool ok, mt_game_message* out) {
    if (!ok) {
        *out = mt_game_message{};
        return InvalidArgument;
    }
    return Ok;
}

// The messages that are an identifier and a slot: as a byte, as a byte and a score, or as four
// bytes (the announcements of a join and a leave).
int32_t writeIdAndSlot(uint8_t* out, size_t capacity, std::uint8_t id, int32_t slot) {
    if (out == nullptr) {
        return InvalidArgument;
    }
    Writer writer(out, capacity);
    writer.u8(id);
    writer.u8(static_cast<std::uint32_t>(slot));
    return writer.result();
}

// The score goes out as its 16-bit two's complement pattern, so -2 becomes FE FF and the reader's
// cast to int16_t restores it. The message takes 4 bytes.
int32_t writeSlotAndScore(uint8_t* out, size_t capacity, std::uint8_t id, int32_t slot,
                          int16_t score) {
    if (out == nullptr) {
        return InvalidArgument;
    }
    Writer writer(out, capacity);
    writer.u8(id);
    writer.u8(static_cast<std::uint32_t>(slot));
    writer.u16(static_cast<std::uint16_t>(score));
    return writer.result();
}

// Takes 5 bytes, one more than writeSlotAndScore. For MT_GAME_PLAYER_PRESENT, which both forms
// share, the reader tells them apart by that difference.
int32_t writeIdAndWideSlot(uint8_t* out, size_t capacity, std::uint8_t id, int32_t slot) {
    if (out == nullptr) {
        return InvalidArgument;
    }
    Writer writer(out, capacity);
    writer.u8(id);
    writer.u32(static_cast<std::uint32_t>(slot));
    return writer.result();
}

}  // namespace

extern "C" {

// Makes 38 bytes, or 43 with the stamp. A has_time other than 0 asks for the stamp; time_ms is
// ignored otherwise.
int32_t mt_game_write_player_state(uint8_t* out, size_t capacity, int has_time, uint32_t time_ms,
                                   const mt_player_state* state) {
    if (out == nullptr || state == nullptr) {
        return InvalidArgument;
    }
    Writer writer(out, capacity);
    if (has_time) {
        writer.stamp(time_ms);
    }
    writer.u8(MT_GAME_PLAYER_STATE);
    writeState(writer, *state);
    return writer.result();
}

int32_t mt_game_write_fire(uint8_t* out, size_t capacity, int has_time, uint32_t time_ms,
                           const mt_shot* shot) {
    if (out == nullptr || shot == nullptr) {
        return InvalidArgument;
    }
    Writer writer(out, capacity);
    if (has_time) {
        writer.stamp(time_ms);
    }
    writer.u8(MT_GAME_FIRE);
    writeShot(writer, *shot);
    return writer.result();
}

int32_t mt_game_write_respawn(uint8_t* out, size_t capacity) {
    if (out == nullptr) {
        return InvalidArgument;
    }
    Writer writer(out, capacity);
    writer.u8(MT_GAME_RESPAWN);
    return writer.result();
}

int32_t mt_game_write_map_name(uint8_t* out, size_t capacity, const char* name,
                               size_t name_length) {
    // A null name is accepted when its length is 0; the message is then the identifier and the
    // closing 0.
    if (out == nullptr || (name == nullptr && name_length > 0)) {
        return InvalidArgument;
    }
    Writer writer(out, capacity);
    writer.u8(MT_GAME_MAP_NAME);
    writer.bytes(name, name_length);
    // The closing 0 is what the reader searches for. A 0 inside the name would end it early there,
    // since the length is not sent.
    writer.u8(0);
    return writer.result();
}

int32_t mt_game_write_assigned_number(uint8_t* out, size_t capacity, int32_t slot) {
    return writeIdAndSlot(out, capacity, MT_GAME_ASSIGNED_NUMBER, slot);
}

int32_t mt_game_write_roster_entry(uint8_t* out, size_t capacity, int32_t slot, int16_t score) {
    return writeSlotAndScore(out, capacity, MT_GAME_PLAYER_PRESENT, slot, score);
}

int32_t mt_game_write_join_announcement(uint8_t* out, size_t capacity, int32_t slot) {
    return writeIdAndWideSlot(out, capacity, MT_GAME_PLAYER_PRESENT, slot);
}

int32_t mt_game_write_player_left(uint8_t* out, size_t capacity, int32_t slot) {
    return writeIdAndWideSlot(out, capacity, MT_GAME_PLAYER_LEFT, slot);
}

// The stamp is unconditional here, unlike in a player's own message, and the slot byte goes
// between identifier and state: 5 + 1 + 1 + 37 = 44 bytes, which is MT_GAME_MAX_FIXED_BYTES.
int32_t mt_game_write_player_state_relay(uint8_t* out, size_t capacity, uint32_t time_ms,
                                         int32_t slot, const mt_player_state* state) {
    if (out == nullptr || state == nullptr) {
        return InvalidArgument;
    }
    Writer writer(out, capacity);
    writer.stamp(time_ms);
    writer.u8(MT_GAME_PLAYER_STATE);
    writer.u8(static_cast<std::uint32_t>(slot));
    writeState(writer, *state);
    return writer.result();
}

int32_t mt_game_write_fire_announced(uint8_t* out, size_t capacity, uint32_t time_ms,
                                     int32_t shooter, int32_t projectile_slot,
                                     const mt_shot* shot) {
    if (out == nullptr || shot == nullptr) {
        return InvalidArgument;
    }
    Writer writer(out, capacity);
    writer.stamp(time_ms);
    writer.u8(MT_GAME_FIRE);
    writer.u8(static_cast<std::uint32_t>(shooter));
    // Four bytes wide, whereas the shooter before it takes one; the hurt and killed messages carry
    // the projectile number in the same width, so it can be matched between them.
    writer.u32(static_cast<std::uint32_t>(projectile_slot));
    writeShot(writer, *shot);
    return writer.result();
}

int32_t mt_game_write_player_hurt(uint8_t* out, size_t capacity, uint32_t time_ms,
                                  const mt_damage* report, int16_t health, int32_t damage,
                                  const mt_vector3* blast_offset) {
    if (out == nullptr || report == nullptr || blast_offset == nullptr) {
        return InvalidArgument;
    }
    Writer writer(out, capacity);
    writer.stamp(time_ms);
    writer.u8(MT_GAME_PLAYER_HURT);
    writer.u8(static_cast<std::uint32_t>(report->victim));
    writer.u8(static_cast<std::uint32_t>(report->shooter));
    writer.u32(static_cast<std::uint32_t>(report->projectile_slot));
    writer.u16(static_cast<std::uint16_t>(health));
    // Reduced to 1 or 0 first, because u8 keeps the low byte alone and a value such as 256 would
    // otherwise go out as 0.
    writer.u8(report->direct_hit ? 1 : 0);
    // Only the low 16 bits travel and they are read back unsigned, so damage from 0 to 65535
    // survives the trip. Health, just before, is read back signed.
    writer.u16(static_cast<std::uint32_t>(damage));
    writer.v3(*blast_offset);
    return writer.result();
}

int32_t mt_game_write_player_killed(uint8_t* out, size_t capacity, const mt_damage* report) {
    if (out == nullptr || report == nullptr) {
        return InvalidArgument;
    }
    Writer writer(out, capacity);
    writer.u8(MT_GAME_PLAYER_KILLED);
    writer.u8(static_cast<std::uint32_t>(report->victim));
    writer.u8(static_cast<std::uint32_t>(report->shooter));
    writer.u32(static_cast<std::uint32_t>(report->projectile_slot));
    writer.u8(report->direct_hit ? 1 : 0);
    return writer.result();
}

int32_t mt_game_write_respawn_announced(uint8_t* out, size_t capacity, int32_t slot) {
    return writeIdAndSlot(out, capacity, MT_GAME_RESPAWN, slot);
}

int32_t mt_game_write_score_update(uint8_t* out, size_t capacity, int32_t slot, int16_t score) {
    return writeSlotAndScore(out, capacity, MT_GAME_SCORE_UPDATE, slot, score);
}

int mt_game_read_from_server(const uint8_t* bytes, size_t length, mt_game_message* out) {
    if (out == nullptr) {
        return InvalidArgument;
    }
    *out = mt_game_message{};
    // Set after the clearing, since a 0 left there would read as player 0. Kinds that name no
    // player keep the -1.
    out->slot = -1;
    out->shooter = -1;
    if (bytes == nullptr || length == 0) {
        return finish(false, out);
    }
    Reader reader(bytes, length);
    if (!readHead(reader, bytes, length, *out)) {
        return finish(false, out);
    }
    switch (out->id) {
        case MT_GAME_MAP_NAME: {
            const std::size_t start = reader.position();
            // The search is limited to the bytes behind the identifier, so a name without its
            // closing 0 is refused rather than read past the message. If nothing follows the
            // identifier, the range is empty and the message is refused too.
            const void* end = std::memchr(bytes + start, 0, length - start);
            if (end == nullptr) {
                return finish(false, out);
            }  // the name ends with its 0
            out->map_name_offset = static_cast<std::uint32_t>(start);
            // The name is reported as a place in the caller's bytes, not copied. For 33 'a' 'b' 0
            // the offset is 1, the closing 0 is at 3 and the length is 3 - 1 = 2; behind a stamp
            // the offset would be 6.
            out->map_name_length =
                static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(end) - bytes - start);
            return Ok;
        }
        case MT_GAME_PLAYER_STATE:
            out->slot = reader.u8();
            out->state = readState(reader);
            break;
        case MT_GAME_PLAYER_LEFT:
            out->slot = static_cast<std::int32_t>(reader.u32());
            break;
        case MT_GAME_PLAYER_PRESENT:
            // The two forms differ only in length: a join announcement carries the slot as 32
            // bits and no score.
            if (reader.remaining() >= 4) {
                out->join_announcement = 1;
                out->slot = static_cast<std::int32_t>(reader.u32());
            } else {
                out->slot = reader.u8();
                out->score = static_cast<std::int16_t>(reader.u16());
            }
            break;
        case MT_GAME_FIRE:
            // The player the message is about is the shooter itself, so both fields get the one
            // byte.
            out->shooter = out->slot = reader.u8();
            out->projectile_slot = reader.u32();
            out->shot = readShot(reader);
            break;
        case MT_GAME_ASSIGNED_NUMBER:
        case MT_GAME_RESPAWN:
            out->slot = reader.u8();
            break;
        case MT_GAME_PLAYER_KILLED:
            out->slot = reader.u8();
            out->shooter = reader.u8();
            out->projectile_slot = reader.u32();
            // A nonzero byte counts as a direct hit and is stored as 1.
            out->direct_hit = reader.u8() != 0 ? 1 : 0;
            break;
        case MT_GAME_PLAYER_HURT:
            out->slot = reader.u8();
            out->shooter = reader.u8();
            out->projectile_slot = reader.u32();
            out->health = static_cast<std::int16_t>(reader.u16());
            out->direct_hit = reader.u8() != 0 ? 1 : 0;
            out->damage = reader.u16();
            out->blast_offset = reader.v3();
            break;
        case MT_GAME_SCORE_UPDATE:
            out->slot = reader.u8();
            out->score = static_cast<std::int16_t>(reader.u16());
            break;
        // Also reached by MT_GAME_DROPPED, which is accepted from players alone.
        default:
            return finish(false, out);
    }
    // The cases above read without testing, so a message shorter than its layout is caught here.
    return finish(reader.ok, out);
}

int mt_game_read_from_player(const uint8_t* bytes, size_t length, mt_game_message* out) {
    if (out == nullptr) {
        return InvalidArgument;
    }
    *out = mt_game_message{};
    // Stays -1 to the end: a player's message carries no player number, so the caller has to know
    // who sent it.
    out->slot = -1;
    out->shooter = -1;
    if (bytes == nullptr || length == 0) {
        return finish(false, out);
    }
    Reader reader(bytes, length);
    if (!readHead(reader, bytes, length, *out)) {
        return finish(false, out);
    }
    // The length tests below compare the whole message, stamp included, so a stamped PlayerState
    // needs 5 + 38 = 43 bytes and a stamped Fire 5 + 29 = 34.
    const std::size_t prefix = out->has_time ? PrefixBytes : 0;
    switch (out->id) {
        case MT_GAME_PLAYER_STATE:
            if (length < prefix + PlayerStateBytes) {
                return finish(false, out);
            }
            out->state = readState(reader);
            break;
        case MT_GAME_FIRE:
            if (length < prefix + FireBytes) {
                return finish(false, out);
            }
            out->shot = readShot(reader);
            break;
        // These two are complete with their identifier; what follows it is neither read nor
        // refused.
        case MT_GAME_RESPAWN:
        case MT_GAME_DROPPED:
            break;
        default:
            return finish(false, out);
    }
    return finish(reader.ok, out);
}

}  // extern "C"
