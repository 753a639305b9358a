/*
 * Checks two directions of the game's message format: bytes the server builds and sends, and bytes
 * it reads from players. For the first, a table of cases pairs a builder with the exact bytes and
 * send parameters it must give; one parameterized test runs the builder, then passes the buffer to
 * sendGameMessage and compares what FakeMatchTransport recorded. For the second, messages made by
 * the test-support helpers are read back whole, cut short, or with their identifier swapped.
 */
#include "game/game_messages.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "game/fake_match_transport.h"
#include "game/game_test_support.h"

namespace {

// One row of the table: build fills the buffer, kind is what sendGameMessage picks the send
// parameters by, and the fields from priority on are what the transport must have recorded for
// that kind.
struct LayoutCase {
    std::string name;
    std::function<void(BitBuffer&)> build;
    OutgoingMessage kind;
    Bytes expected;
    SendPriority priority;
    DeliveryMode mode;
    bool broadcast;
    bool digest;

    // GoogleTest finds this by argument-dependent lookup and prints the case's name in a failure,
    // instead of a dump of the struct's raw bytes.
    friend void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }
};

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

Bytes vectorBytes(Vector3 v) {
    Bytes out;
    appendVector3(out, v);
    return out;
}

// The components are exact in binary floating point, so the tests can compare them with plain
// equality after a round trip.
const Vector3 Position{1.5f, -2.0f, 3.25f};
const Vector3 Second{4.0f, 5.0f, 6.0f};
const Vector3 Third{-7.0f, 8.5f, 0.0f};
constexpr std::uint32_t TimeMs = 0x11223344u;
// The identifier byte, then TimeMs with its lowest byte first. The four time bytes all differ, so
// a wrong byte order shows.
const Bytes TimePrefix{12, 0x44, 0x33, 0x22, 0x11};

// Leaves the shot's own time unset, since writeFireAnnounced takes the time as a separate
// argument.
FireFields sampleShot() {
    FireFields shot;
    shot.origin = Position;
    shot.direction = Second;
    shot.reachBits = 0x3F800000u;  // 1.0f
    return shot;
}

// Multi-byte numbers go out lowest byte first: a score of 300 is 0x012C, so 0x2C, 0x01.
// RosterEntry and JoinAnnouncement share identifier 37 and differ in what follows: a one-byte slot
// with a 16-bit score (4 bytes in all) against a 32-bit slot (5 bytes).
std::vector<LayoutCase> layoutCases() {
    using enum SendPriority;
    using enum DeliveryMode;
    using enum OutgoingMessage;
    // The relay case captures this by value, because its builder runs after this function has
    // returned.
    const PlayerStateFields state{Position, Second, Third, 0xA5};
    return {
        {"MapNameOfFiveLetters",
         [](BitBuffer& b) { writeMapName(b, "ridge"); },
         MapName,
         {33, 'r', 'i', 'd', 'g', 'e', 0},
         Urgent,
         Guaranteed,
         false,
         false},
        {"EmptyMapName",
         [](BitBuffer& b) { writeMapName(b, ""); },
         MapName,
         {33, 0},
         Urgent,
         Guaranteed,
         false,
         false},
        {"AssignedNumber",
         [](BitBuffer& b) { writeAssignedNumber(b, 5); },
         AssignedNumber,
         {39, 5},
         Urgent,
         Guaranteed,
         false,
         false},
        {"RosterEntryWithNegativeScore",
         [](BitBuffer& b) { writeRosterEntry(b, 2, -1); },
         RosterEntry,
         {37, 2, 0xFF, 0xFF},
         Normal,
         Guaranteed,
         false,
         false},
        {"JoinAnnouncementCarriesSlotAs32Bits",
         [](BitBuffer& b) { writeJoinAnnouncement(b, 2); },
         JoinAnnouncement,
         {37, 2, 0, 0, 0},
         Normal,
         Guaranteed,
         true,
         true},
        {"PlayerLeft",
         [](BitBuffer& b) { writePlayerLeft(b, 7); },
         PlayerLeft,
         {36, 7, 0, 0, 0},
         Normal,
         Guaranteed,
         true,
         true},
        {"PlayerStateRelay", [state](BitBuffer& b) { writePlayerStateRelay(b, TimeMs, 3, state); },
         PlayerStateRelay,
         concat({TimePrefix,
                 {34, 3},
                 vectorBytes(Position),
                 vectorBytes(Second),
                 vectorBytes(Third),
                 {0xA5}}),
         Urgent, BestEffort, true, false},
        {"FireAnnounced",
         [](BitBuffer& b) { writeFireAnnounced(b, TimeMs, 4, 0x0203, sampleShot()); },
         FireAnnounced,
         concat({TimePrefix,
                 {38, 4, 0x03, 0x02, 0, 0},
                 vectorBytes(Position),
                 vectorBytes(Second),
                 {0x00, 0x00, 0x80, 0x3F}}),
         Urgent, BestEffort, true, false},
        {"PlayerHurt",
         [](BitBuffer& b) {
             // 1023 is 0x03FF and fills four bytes as FF 03 00 00; 37 and 63 take two bytes each,
             // with the flag's 1 between them.
             writePlayerHurt(b, TimeMs, DamageReport{1, 6, 1023, true}, 37, 63, Third);
         },
         PlayerHurt,
         concat({TimePrefix, {41, 1, 6, 0xFF, 0x03, 0, 0, 37, 0, 1, 63, 0}, vectorBytes(Third)}),
         Urgent, Guaranteed, true, false},
        {"PlayerKilled",
         [](BitBuffer& b) {
             // 513 is 0x0201, so 01 02 00 00, and the last 0 is the false flag. This message
             // carries no time prefix.
             writePlayerKilled(b, DamageReport{2, 2, 513, false});
         },
         PlayerKilled,
         {40, 2, 2, 0x01, 0x02, 0, 0, 0},
         Urgent,
         Guaranteed,
         true,
         false},
        {"RespawnAnnounced",
         [](BitBuffer& b) { writeRespawnAnnounced(b, 6); },
         RespawnAnnounced,
         {42, 6},
         Urgent,
         Guaranteed,
         true,
         false},
        {"ScoreUpdate",
         [](BitBuffer& b) { writeScoreUpdate(b, 1, 300); },
         ScoreUpdate,
         {43, 1, 0x2C, 0x01},
         Normal,
         Guaranteed,
         true,
         false},
    };
}

class MessageLayout : public testing::TestWithParam<LayoutCase> {};

TEST_P(MessageLayout, isBuiltByteForByteAndSentWithItsOwnParameters) {
    const LayoutCase& c = GetParam();
    BitBuffer buffer;
    buffer.writeUint32(0xDEADBEEF);  // a builder starts afresh, whatever the buffer held
    c.build(buffer);
    EXPECT_EQ(Bytes(buffer.data(), buffer.data() + buffer.bytesUsed()), c.expected);

    FakeMatchTransport transport;
    // The same target is passed for broadcasts too, where the fake's recipientsOf takes it as the
    // one system left out.
    const PeerAddress target = playerAddress(3);
    sendGameMessage(transport, buffer, c.kind, target);
    // An assertion that stops the test, since sent[0] below needs an element.
    ASSERT_EQ(transport.sent.size(), 1u);
    const SentMessage& sent = transport.sent[0];
    EXPECT_EQ(sent.bytes, c.expected);
    EXPECT_EQ(sent.priority, c.priority);
    EXPECT_EQ(sent.mode, c.mode);
    EXPECT_EQ(sent.channel, 0);
    EXPECT_EQ(sent.target, target);
    EXPECT_EQ(sent.broadcast, c.broadcast);
    EXPECT_EQ(sent.digest, c.digest);
}

// GoogleTest accepts just letters, digits and underscores in these names, and they must be unique,
// so case names have to keep to that.
INSTANTIATE_TEST_SUITE_P(EveryServerMessage, MessageLayout, testing::ValuesIn(layoutCases()),
                         [](const auto& param) { return param.param.name; });

TEST(PlayerMessageReading, readsPlayerStateWithAndWithoutPrefixAlike) {
    const PlayerStateFields sent{Position, Second, Third, 0x5A};
    for (const Bytes& message : {playerStateMessage(sent), playerStateMessage(sent, 99u)}) {
        // Fresh for each message, so the second read cannot pass on values left by the first.
        PlayerStateFields got;
        ASSERT_TRUE(readPlayerState(message, got));
        EXPECT_EQ(got.position, Position);
        EXPECT_EQ(got.stateVector2, Second);
        EXPECT_EQ(got.stateVector3, Third);
        EXPECT_EQ(got.stateFlags, 0x5A);
    }
}

TEST(PlayerMessageReading, readsFireWithItsTimeAndReachBitsAsSent) {
    FireFields shot;
    ASSERT_TRUE(readFire(fireMessage(Position, Second, 2.5f, 0xCAFEF00Du), shot));
    EXPECT_TRUE(shot.hasTime);
    EXPECT_EQ(shot.timeMs, 0xCAFEF00Du);
    EXPECT_EQ(shot.origin, Position);
    EXPECT_EQ(shot.direction, Second);
    EXPECT_EQ(shot.reach(), 2.5f);

    // Reuses the shot from the stamped read on purpose: readFire has to clear hasTime, which is
    // still true here.
    ASSERT_TRUE(readFire(fireMessage(Position, Second, 2.5f), shot));
    EXPECT_FALSE(shot.hasTime);
}

// Every message here is copied into storage of exactly its own length, so a read past the end
// is caught under AddressSanitizer as well as by the result.
TEST(PlayerMessageReading, rejectsMessagesShorterThanTheirLayoutWithoutReadingPastThem) {
    const Bytes state = playerStateMessage({Position, Second, Third, 1});
    const Bytes stampedState = playerStateMessage({Position, Second, Third, 1}, 7u);
    const Bytes fire = fireMessage(Position, Second, 1.0f);
    const Bytes stampedFire = fireMessage(Position, Second, 1.0f, 7u);
    // Sizes add up from 12 bytes a vector: state is 1 + 36 + 1 = 38, fire is 1 + 24 + 4 = 29, and
    // the time prefix adds 5 to either.
    ASSERT_EQ(state.size(), 38u);
    ASSERT_EQ(stampedState.size(), 43u);
    ASSERT_EQ(fire.size(), 29u);
    ASSERT_EQ(stampedFire.size(), 34u);

    for (const Bytes* source : {&state, &stampedState, &fire, &stampedFire}) {
        // Stops one short of the full length, which would be valid. At length 5 a stamped message
        // is all prefix, with no identifier byte left to look at.
        for (std::size_t length = 0; length < source->size(); ++length) {
            const auto exact = std::make_unique_for_overwrite<std::uint8_t[]>(length);
            std::copy_n(source->begin(), length, exact.get());
            const std::span<const std::uint8_t> cut{exact.get(), length};
            PlayerStateFields fields;
            FireFields shot;
            EXPECT_FALSE(readPlayerState(cut, fields)) << "length " << length;
            // Both readers get each cut, so a state message cut to 30 bytes, long enough for a
            // fire, must still be refused for its identifier.
            EXPECT_FALSE(readFire(cut, shot)) << "length " << length;
        }
    }
}

TEST(PlayerMessageReading, rejectsAnotherIdentifierBehindThePrefix) {
    Bytes message = fireMessage(Position, Second, 1.0f, 7u);
    message[5] = GameMessageId::PlayerState;
    // Stretches the 34-byte fire to the 43 bytes of a stamped state. Length then suits both
    // readers, so readFire can refuse it just for the identifier at byte 5, and readPlayerState
    // accepting it proves the rest is well formed.
    message.resize(43, 0);
    FireFields shot;
    PlayerStateFields state;
    EXPECT_FALSE(readFire(message, shot));
    EXPECT_TRUE(readPlayerState(message, state));
}

}  // namespace
