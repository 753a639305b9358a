// game_wire's writers and readers through their C interface: the layouts themselves are checked
// byte for byte by the server's tests (tests/game) and the bot's (tests/tools), which build and
// read through these functions. Here: the edges of the caller's buffers and of hostile messages.

#include "game_wire/game_wire.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using Writer = std::function<std::int32_t(std::uint8_t*, std::size_t)>;

const mt_player_state State{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, 5};
const mt_shot Shot{{1, 1, 1}, {0, 0, 1}, 0.25f};
const mt_damage Report{3, 1, 1023, 1};
const mt_vector3 Blast{0.5f, 0, -0.5f};

struct Case {
    std::string name;
    Writer write;
    std::size_t expectedBytes;
    bool fromServer;
};

std::vector<Case> everyMessage() {
    return {
        {"PlayerState",
         [](auto* o, auto c) { return mt_game_write_player_state(o, c, 0, 0, &State); }, 38, false},
        {"PlayerState stamped",
         [](auto* o, auto c) { return mt_game_write_player_state(o, c, 1, 77, &State); }, 43,
         false},
        {"Fire", [](auto* o, auto c) { return mt_game_write_fire(o, c, 0, 0, &Shot); }, 29, false},
        {"Fire stamped", [](auto* o, auto c) { return mt_game_write_fire(o, c, 1, 9, &Shot); }, 34,
         false},
        {"Respawn", [](auto* o, auto c) { return mt_game_write_respawn(o, c); }, 1, false},
        {"MapName", [](auto* o, auto c) { return mt_game_write_map_name(o, c, "dust", 4); }, 6,
         true},
        {"AssignedNumber", [](auto* o, auto c) { return mt_game_write_assigned_number(o, c, 6); },
         2, true},
        {"RosterEntry", [](auto* o, auto c) { return mt_game_write_roster_entry(o, c, 2, -3); }, 4,
         true},
        {"JoinAnnouncement",
         [](auto* o, auto c) { return mt_game_write_join_announcement(o, c, 5); }, 5, true},
        {"PlayerLeft", [](auto* o, auto c) { return mt_game_write_player_left(o, c, 4); }, 5, true},
        {"PlayerStateRelay",
         [](auto* o, auto c) { return mt_game_write_player_state_relay(o, c, 1000, 3, &State); },
         MT_GAME_MAX_FIXED_BYTES, true},
        {"FireAnnounced",
         [](auto* o, auto c) { return mt_game_write_fire_announced(o, c, 5, 2, 1023, &Shot); }, 39,
         true},
        {"PlayerHurt",
         [](auto* o, auto c) {
             return mt_game_write_player_hurt(o, c, 8, &Report, 30, 70, &Blast);
         },
         29, true},
        {"PlayerKilled", [](auto* o, auto c) { return mt_game_write_player_killed(o, c, &Report); },
         8, true},
        {"RespawnAnnounced",
         [](auto* o, auto c) { return mt_game_write_respawn_announced(o, c, 3); }, 2, true},
        {"ScoreUpdate", [](auto* o, auto c) { return mt_game_write_score_update(o, c, 1, -2); }, 4,
         true},
    };
}

Bytes written(const Case& message) {
    Bytes bytes(64, 0xEE);
    const std::int32_t length = message.write(bytes.data(), bytes.size());
    EXPECT_GT(length, 0) << message.name;
    bytes.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
    return bytes;
}

TEST(GameWire, everyWriterFillsExactlyItsLayoutAndRefusesASmallerBuffer) {
    for (const Case& message : everyMessage()) {
        SCOPED_TRACE(message.name);
        EXPECT_EQ(written(message).size(), message.expectedBytes);
        Bytes tight(message.expectedBytes - 1 + 8, 0xEE);
        EXPECT_EQ(message.write(tight.data(), message.expectedBytes - 1), -11);
        // Nothing at or past the capacity it was given was touched.
        for (std::size_t i = message.expectedBytes - 1; i < tight.size(); ++i) {
            EXPECT_EQ(tight[i], 0xEE) << "byte " << i;
        }
        EXPECT_EQ(message.write(nullptr, 64), -1);
    }
}

// Every message reads back in its own direction, and every shorter prefix of it (a message cut
// anywhere, the stamp included) reads as nothing, from within exactly the bytes given.
TEST(GameWire, everyMessageReadsBackWholeAndNoTruncationReads) {
    for (const Case& message : everyMessage()) {
        SCOPED_TRACE(message.name);
        const Bytes bytes = written(message);
        const auto read = message.fromServer ? mt_game_read_from_server : mt_game_read_from_player;
        mt_game_message out;
        ASSERT_EQ(read(bytes.data(), bytes.size(), &out), 0);
        EXPECT_NE(out.id, 0);
        for (std::size_t length = 0; length + 1 < bytes.size(); ++length) {
            if (message.name == "Respawn") break;  // a player's Respawn is its identifier alone
            // A copy of just these bytes, so that a read past them is the sanitizers' to see.
            const Bytes cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
            mt_game_message partial;
            EXPECT_EQ(read(cut.empty() ? nullptr : cut.data(), cut.size(), &partial), -1)
                << length << " bytes";
            EXPECT_EQ(partial.id, 0);
        }
    }
}

TEST(GameWire, theReadersGiveTheFieldsTheWritersTook) {
    Bytes bytes(64);
    mt_game_message out;
    std::int32_t length =
        mt_game_write_player_hurt(bytes.data(), bytes.size(), 8, &Report, -30, 70, &Blast);
    ASSERT_EQ(mt_game_read_from_server(bytes.data(), static_cast<std::size_t>(length), &out), 0);
    EXPECT_EQ(out.id, MT_GAME_PLAYER_HURT);
    EXPECT_TRUE(out.has_time);
    EXPECT_EQ(out.time_ms, 8u);
    EXPECT_EQ(out.slot, 3);
    EXPECT_EQ(out.shooter, 1);
    EXPECT_EQ(out.projectile_slot, 1023u);
    EXPECT_EQ(out.health, -30);
    EXPECT_EQ(out.direct_hit, 1);
    EXPECT_EQ(out.damage, 70);
    EXPECT_EQ(out.blast_offset.z, -0.5f);

    length = mt_game_write_map_name(bytes.data(), bytes.size(), "canyon", 6);
    ASSERT_EQ(mt_game_read_from_server(bytes.data(), static_cast<std::size_t>(length), &out), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()) + out.map_name_offset,
                          out.map_name_length),
              "canyon");
    // An empty name may come without its bytes.
    EXPECT_EQ(mt_game_write_map_name(bytes.data(), bytes.size(), nullptr, 0), 2);
    EXPECT_EQ(bytes[0], MT_GAME_MAP_NAME);
    EXPECT_EQ(bytes[1], 0);
    EXPECT_EQ(mt_game_write_map_name(bytes.data(), bytes.size(), nullptr, 1), -1);
    length = mt_game_write_map_name(bytes.data(), bytes.size(), "canyon", 6);
    // A name without its ending 0 is not read.
    EXPECT_EQ(mt_game_read_from_server(bytes.data(), static_cast<std::size_t>(length - 1), &out),
              -1);

    length = mt_game_write_fire(bytes.data(), bytes.size(), 1, 42, &Shot);
    ASSERT_EQ(mt_game_read_from_player(bytes.data(), static_cast<std::size_t>(length), &out), 0);
    EXPECT_EQ(out.id, MT_GAME_FIRE);
    EXPECT_EQ(out.time_ms, 42u);
    EXPECT_EQ(out.slot, -1);
    EXPECT_EQ(out.shot.reach, 0.25f);
    EXPECT_EQ(out.shot.direction.z, 1.0f);

    // Each direction reads only its own messages.
    length = mt_game_write_score_update(bytes.data(), bytes.size(), 1, 5);
    EXPECT_EQ(mt_game_read_from_player(bytes.data(), static_cast<std::size_t>(length), &out), -1);
    const std::uint8_t transport[] = {13, 0, 0};
    EXPECT_EQ(mt_game_read_from_server(transport, sizeof transport, &out), -1);
    EXPECT_EQ(mt_game_read_from_server(bytes.data(), 4, nullptr), -1);
}

}  // namespace
