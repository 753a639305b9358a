// The bot's side of the game messages against the server's own builders and readers: what one
// writes, the other must read field for field.
#include <gtest/gtest.h>

#include "foundation/bit_buffer.h"
#include "game/game_messages.h"
#include "tools/bot_client/client_messages.h"
#include "tools/bot_client/movement_stamp.h"

namespace {

// Reads into a fresh message on each call, so nothing carries over between checks. EXPECT is used
// because gtest's ASSERT macros return without a value and can't stand in a function that returns
// one; after a failed read the checks go on with whatever the message holds.
ServerMessage readBack(const BitBuffer& buffer) {
    ServerMessage message;
    EXPECT_TRUE(
        readServerMessage(buffer.data(), static_cast<std::size_t>(buffer.bytesUsed()), message));
    return message;
}

}  // namespace

TEST(ClientServerAgreement, theBotReadsEveryMessageTheServerBuilds) {
    // Shared by all the writers below with no reset in between, so each writer has to start its
    // message at the front. If one appended instead, readBack would meet the map name again.
    BitBuffer out;
    writeMapName(out, "canyon");
    EXPECT_EQ(readBack(out).mapName, "canyon");
    writeAssignedNumber(out, 6);
    EXPECT_EQ(readBack(out).slot, 6);
    writeRosterEntry(out, 2, -3);
    ServerMessage roster = readBack(out);
    EXPECT_FALSE(roster.joinAnnouncement);
    EXPECT_EQ(roster.score, -3);
    writeJoinAnnouncement(out, 5);
    ServerMessage joined = readBack(out);
    EXPECT_TRUE(joined.joinAnnouncement);
    EXPECT_EQ(joined.slot, 5);
    writePlayerLeft(out, 4);
    EXPECT_EQ(readBack(out).slot, 4);

    PlayerStateFields state;
    state.position = {1.0f, 2.0f, 3.0f};
    // The send time crosses the relay inside two float vectors and must come back exact. Stored as
    // a plain float value, 123456789 would round to 123456792.
    encodeMovementStamp({77, 3, 123'456'789, 42}, state.stateVector2, state.stateVector3);
    state.stateFlags = 9;
    writePlayerStateRelay(out, 1000, 3, state);
    ServerMessage relayed = readBack(out);
    EXPECT_EQ(relayed.timeMs, 1000u);
    EXPECT_EQ(relayed.slot, 3);
    EXPECT_EQ(relayed.position, state.position);
    EXPECT_EQ(relayed.stateFlags, 9);
    auto stamp = decodeMovementStamp(relayed.stateVector2, relayed.stateVector3);
    ASSERT_TRUE(stamp);
    EXPECT_EQ(stamp->sendTimeUs, 123'456'789u);

    FireFields shot;
    shot.origin = {1, 1, 1};
    shot.direction = {0, 0, 1};
    // The server side holds the reach as raw bits, so the float read back can be compared exactly.
    shot.reachBits = std::bit_cast<std::uint32_t>(0.05f);
    writeFireAnnounced(out, 5, 2, 1023, shot);
    ServerMessage fire = readBack(out);
    EXPECT_EQ(fire.shooter, 2);
    EXPECT_EQ(fire.projectileSlot, 1023u);
    EXPECT_EQ(fire.reach, 0.05f);

    writePlayerHurt(out, 7, {1, 2, 17, false}, 30, 70, {3, 4, 5});
    ServerMessage hurt = readBack(out);
    EXPECT_EQ(hurt.slot, 1);
    EXPECT_EQ(hurt.shooter, 2);
    EXPECT_EQ(hurt.projectileSlot, 17u);
    EXPECT_EQ(hurt.health, 30);
    EXPECT_EQ(hurt.damage, 70);
    EXPECT_EQ(hurt.blastOffset, (Vector3{3, 4, 5}));

    // Victim and shooter are both 4, a self-kill, which must keep both fields.
    writePlayerKilled(out, {4, 4, 9, true});
    ServerMessage killed = readBack(out);
    EXPECT_EQ(killed.slot, 4);
    EXPECT_EQ(killed.shooter, 4);
    EXPECT_TRUE(killed.directHit);
    writeRespawnAnnounced(out, 3);
    EXPECT_EQ(readBack(out).id, GameMessageId::Respawn);
    writeScoreUpdate(out, 4, -1);
    EXPECT_EQ(readBack(out).score, -1);
}

TEST(ClientServerAgreement, theServerReadsWhatTheBotSends) {
    Vector3 v2;
    Vector3 v3;
    encodeMovementStamp({1, 2, 3, 4}, v2, v3);
    // Runs once without a time and once with 9, since the server's readers must take both forms.
    // For the fire message, hasTime must tell which one arrived.
    for (std::optional<std::uint32_t> time : {std::optional<std::uint32_t>{}, std::optional{9u}}) {
        auto state = buildPlayerState(time, {5, 6, 7}, v2, v3, 1);
        PlayerStateFields read;
        ASSERT_TRUE(readPlayerState(state, read));
        EXPECT_EQ(read.position, (Vector3{5, 6, 7}));
        EXPECT_EQ(read.stateVector2, v2);
        EXPECT_EQ(read.stateVector3, v3);

        auto fire = buildFire(time, {1, 2, 3}, {0, 1, 0}, 0.04f);
        FireFields shot;
        ASSERT_TRUE(readFire(fire, shot));
        EXPECT_EQ(shot.hasTime, time.has_value());
        EXPECT_EQ(shot.direction, (Vector3{0, 1, 0}));
        EXPECT_EQ(shot.reach(), 0.04f);
    }
}
