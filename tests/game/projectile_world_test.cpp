/*
 * Checks how shots fly, hit, explode and score, by driving a ProjectileWorld and its players
 * without a server around them. An Arena fires a shot from a wire message, moves a hand-set clock
 * and steps the world, and the tests read the outcome from the sent bytes and the player records.
 * Each step tests the stretch flown since the one before, so the clock times chosen for the steps
 * decide where a hit is found and where its blast is centred. Smaller tests call the blast and
 * segment arithmetic on a player directly, and the last ones repeat whole flights with 32-bit wire
 * times that wrap.
 */
#include "game/projectile_world.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "foundation/time_source.h"
#include "game/fake_match_transport.h"
#include "game/game_test_support.h"
#include "game/game_time.h"

namespace {

constexpr std::int64_t StartMs = 7'000'000;
constexpr std::int64_t DayMs = 24LL * 60 * 60 * 1000;
// Wire times hold 32 bits of milliseconds, so they start again from zero after about 49.7 days.
constexpr std::int64_t WrapMs = 1LL << 32;
const float NaN = std::numeric_limits<float>::quiet_NaN();

// A projectile world with its own players, clock and transport.
class Arena {
public:
    explicit Arena(std::int64_t startMs = StartMs) : clock(startMs) {}

    Player& addPlayer(int slot, Vector3 position) {
        // The table owns the record, so the reference returned here is good only until the slot is
        // released. The position is set directly, with no state message and so nothing sent.
        players.occupy(slot, std::make_unique<Player>(playerAddress(slot), slot, transport, clock),
                       playerAddress(slot));
        Player& player = *players.at(slot);
        player.position = position;
        return player;
    }

    // A shot received now, stamped with shotMs on the server's clock, or unstamped.
    void fire(int shooter, Vector3 origin, Vector3 direction, float reach,
              std::optional<std::int64_t> shotMs) {
        // An empty stamp yields the plain form of the message, which the world dates by its own
        // clock. The shooter is passed as a bare slot number, and some tests fire from a slot that
        // nobody holds.
        std::optional<std::uint32_t> stamp;
        if (shotMs) {
            stamp = wireTimeMs(*shotMs);
        }
        world.fire(shooter, fireMessage(origin, direction, reach, stamp));
    }

    void stepAt(std::int64_t ms) {
        clock.setMs(ms);
        world.step();
    }

    // What one step at ms sends, leaving out whatever was sent before it.
    auto sentByStepAt(std::int64_t ms) {
        // The announcement of a shot is still in the list when a test calls this, and would
        // otherwise be counted among the results of the step.
        transport.takeSent();
        stepAt(ms);
        return transport.takeSent();
    }

    // The world is built from the other three, and the players from the transport and clock, so
    // this order has to stay: members are destroyed in reverse.
    FakeMatchTransport transport;
    ManualTimeSource clock;
    PlayerTable players;
    ProjectileWorld world{players, transport, clock};
};

// Kill messages have no time prefix: identifier, victim, shooter, four bytes of projectile slot
// and the direct flag make eight bytes.
Bytes killed(int victim, int shooter, int projectileSlot, bool direct) {
    Bytes out{40, static_cast<std::uint8_t>(victim), static_cast<std::uint8_t>(shooter)};
    appendUint32(out, static_cast<std::uint32_t>(projectileSlot));
    out.push_back(direct ? 1 : 0);
    return out;
}

// The score goes out low byte first and may be negative: -1 becomes FF FF.
Bytes scoreUpdate(int slot, std::int16_t score) {
    return {43, static_cast<std::uint8_t>(slot), static_cast<std::uint8_t>(score & 0xFF),
            static_cast<std::uint8_t>((score >> 8) & 0xFF)};
}

struct Hurt {
    int victim;
    int shooter;
    std::uint32_t projectileSlot;
    std::int16_t health;
    bool direct;
    int damage;
    Vector3 offset;

    friend bool operator==(const Hurt&, const Hurt&) = default;
};

// Unpacks a 29-byte hurt message: five bytes of prefix and time, the identifier at 5, then the
// fields from 6 on. Another size or identifier gives an empty result, so a comparison with an
// expected Hurt fails instead of reading past the end.
std::optional<Hurt> hurtIn(const SentMessage& message) {
    const Bytes& b = message.bytes;
    if (b.size() != 29 || message.id() != 41) {
        return std::nullopt;
    }
    return Hurt{b[6],
                b[7],
                uint32In(b, 8),
                int16In(b, 12),
                b[14] == 1,
                static_cast<std::uint16_t>(int16In(b, 15)),
                vector3In(b, 17)};
}

TEST(ProjectileFlight, expiresAtTheFirstStepTenSecondsLaterWithItsBlastAtTheEndOfFlight) {
    Arena arena;
    arena.addPlayer(0, {0, 0, -5000});
    arena.addPlayer(1, {10100, 50, 0});  // beside the end of the flight, off its path
    arena.fire(0, {100, 0, 0}, {1, 0, 0}, 1.0f, StartMs);
    arena.transport.takeSent();

    std::int64_t expiredAt = 0;
    // Steps of 10 ms, as the expiry is found only by a step: the test wants the first step that
    // sees ten full seconds, and 9990 must still find the shot flying.
    for (std::int64_t t = StartMs + 10; t <= StartMs + 12000 && expiredAt == 0; t += 10) {
        arena.stepAt(t);
        if (!arena.world.projectile(0).active) {
            expiredAt = t;
        }
    }
    EXPECT_EQ(expiredAt, StartMs + 10000);
    const auto sent = arena.transport.takeSent();
    ASSERT_EQ(sent.size(), 1u);
    // A flight of reach 1 covers 10000 units in ten seconds, so it ends at x = 10100, right beside
    // player 1. The offset runs from the blast to the victim, 50 units, and 130 - 50 = 80 damage
    // leaves 20 health.
    EXPECT_EQ(hurtIn(sent[0]), (Hurt{1, 0, 0, 20, false, 80, {0, 50, 0}}));
}

struct BlastCase {
    std::string name;
    float distance;
    bool ownBlast;
    int damage;  // 0: untouched

    friend void PrintTo(const BlastCase& c, std::ostream* os) { *os << c.name; }
};

class BlastDamage : public testing::TestWithParam<BlastCase> {};

TEST_P(BlastDamage, fallsWithDistanceAndHalvesForTheShooter) {
    const BlastCase& c = GetParam();
    Arena arena;
    Player& victim = arena.addPlayer(4, {c.distance, 0, 0});
    // Health is raised far above the largest damage, so that no case kills and turns the hurt
    // message into a kill message.
    victim.health = 1000;
    const int shooter = c.ownBlast ? 4 : 6;
    EXPECT_FALSE(victim.applyBlast({0, 0, 0}, false, shooter, 17));
    const auto sent = arena.transport.takeSent();
    if (c.damage == 0) {
        EXPECT_TRUE(sent.empty());
        EXPECT_EQ(victim.health, 1000);
        return;
    }
    ASSERT_EQ(sent.size(), 1u);
    const auto health = static_cast<std::int16_t>(1000 - c.damage);
    EXPECT_EQ(hurtIn(sent[0]), (Hurt{4, shooter, 17, health, false, c.damage, {c.distance, 0, 0}}));
    EXPECT_EQ(victim.health, health);
    EXPECT_EQ(uint32In(sent[0].bytes, 1), wireTimeMs(StartMs));
    // A broadcast aimed at the unassigned address leaves nobody out, so the victim hears of its
    // own damage too.
    EXPECT_EQ(sent[0].target, UnassignedAddress);
    EXPECT_TRUE(sent[0].broadcast);
}

// The cases follow 130 minus the distance, capped at 100 and cut to a whole number: 31 units give
// 99, 129.5 give 0.5 and so nothing. For the shooter the whole number is halved and cut again, so
// 129 units give 1 and then 0, and no message is sent.
INSTANTIATE_TEST_SUITE_P(Distances, BlastDamage,
                         testing::Values(BlastCase{"AtTheBlastPoint", 0.0f, false, 100},
                                         BlastCase{"ThirtyUnits", 30.0f, false, 100},
                                         BlastCase{"ThirtyOneUnits", 31.0f, false, 99},
                                         BlastCase{"HundredUnits", 100.0f, false, 30},
                                         BlastCase{"OneTwentyNineUnits", 129.0f, false, 1},
                                         BlastCase{"OneTwentyNineAndAHalfUnits", 129.5f, false, 0},
                                         BlastCase{"FarAway", 5000.0f, false, 0},
                                         BlastCase{"OwnBlastAtThePoint", 0.0f, true, 50},
                                         BlastCase{"OwnBlastThirtyUnits", 30.0f, true, 50},
                                         BlastCase{"OwnBlastHundredUnits", 100.0f, true, 15},
                                         BlastCase{"OwnBlastHalfOfOne", 129.0f, true, 0}),
                         [](const auto& param) { return param.param.name; });

TEST(BlastDamage, directHitAlwaysDoesAHundred) {
    Arena arena;
    // At 900 units a blast would do nothing, so the 100 points can only come from the direct flag.
    Player& victim = arena.addPlayer(2, {900, 0, 0});
    victim.health = 1000;
    EXPECT_FALSE(victim.applyBlast({0, 0, 0}, true, 1, 3));
    EXPECT_EQ(victim.health, 900);
}

TEST(BlastDamage, healthThirtyAndThirtyDamageKills) {
    Arena arena;
    Player& victim = arena.addPlayer(5, {100, 0, 0});
    // At 100 units the damage is 130 - 100 = 30, which brings the health to exactly 0. That
    // already counts as dead, and the kill message goes out in place of a hurt message, not after
    // it.
    victim.health = 30;
    EXPECT_TRUE(victim.applyBlast({0, 0, 0}, false, 1, 9));
    EXPECT_TRUE(victim.dead);
    EXPECT_EQ(victim.health, 0);
    const auto sent = arena.transport.takeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes, killed(5, 1, 9, false));
    EXPECT_EQ(sent[0].priority, SendPriority::Urgent);
    EXPECT_EQ(sent[0].mode, DeliveryMode::Guaranteed);
    EXPECT_EQ(sent[0].target, UnassignedAddress);
}

TEST(BlastDamage, deadPlayersAndBlastsOfNanTakeNoDamage) {
    Arena arena;
    Player& victim = arena.addPlayer(1, {0, 0, 0});
    victim.dead = true;
    EXPECT_FALSE(victim.applyBlast({0, 0, 0}, true, 0, 0));
    victim.dead = false;
    // Comparisons with NaN are false, so a distance test written the wrong way round would let
    // this blast through.
    EXPECT_FALSE(victim.applyBlast({NaN, 0, 0}, false, 0, 0));
    EXPECT_FALSE(victim.applyBlast({std::numeric_limits<float>::infinity(), 0, 0}, false, 0, 0));
    EXPECT_EQ(victim.health, 100);
    EXPECT_TRUE(arena.transport.sent.empty());
}

struct SegmentCase {
    std::string name;
    Vector3 a;
    Vector3 b;
    bool hits;

    friend void PrintTo(const SegmentCase& c, std::ostream* os) { *os << c.name; }
};

class SegmentTest : public testing::TestWithParam<SegmentCase> {};

// The box is centred on the player at (1000, 0, 0) with half sizes 16, 28, 16.
TEST_P(SegmentTest, separatesOnAnAxisOrHits) {
    const SegmentCase& c = GetParam();
    Arena arena;
    const Player& player = arena.addPlayer(0, {1000, 0, 0});
    const Vector3 at{1000, 0, 0};
    // The case points are offsets from the player's centre. Swapping the ends must not change the
    // answer, since a segment has no direction for this test.
    EXPECT_EQ(player.segmentHits(at + c.a, at + c.b), c.hits);
    EXPECT_EQ(player.segmentHits(at + c.b, at + c.a), c.hits);
}

// Touching counts as a hit: -16 is on the face and hits, -17 misses. The diagonals need more than
// a check along each axis: the corner lies at 16 + 16 = 32, so the line at 40 passes outside
// although its extents overlap the box, while the line at 30 cuts across the corner.
INSTANTIATE_TEST_SUITE_P(
    Segments, SegmentTest,
    testing::Values(SegmentCase{"ThroughTheMiddle", {-100, 0, 0}, {100, 0, 0}, true},
                    SegmentCase{"EndsInside", {-100, 0, 0}, {0, 0, 0}, true},
                    SegmentCase{"PointInside", {1, 2, 3}, {1, 2, 3}, true},
                    SegmentCase{"StopsShort", {-100, 0, 0}, {-17, 0, 0}, false},
                    SegmentCase{"TouchesTheFace", {-100, 0, 0}, {-16, 0, 0}, true},
                    SegmentCase{"PassesAbove", {-100, 29, 0}, {100, 29, 0}, false},
                    SegmentCase{"GrazesTheTopEdge", {-100, 28, 0}, {100, 28, 0}, true},
                    SegmentCase{"DiagonalPastTheCorner", {-40, 0, 0}, {0, 0, -40}, false},
                    SegmentCase{"DiagonalAcrossTheCorner", {-30, 0, 0}, {0, 0, -30}, true},
                    SegmentCase{"NotANumber", {NaN, 0, 0}, {NaN, 0, 0}, false}),
    [](const auto& param) { return param.param.name; });

TEST(ProjectileHits, shotOfNotANumbersHarmsNobody) {
    Arena arena;
    arena.addPlayer(0, {0, 0, 0});
    arena.addPlayer(1, {500, 0, 0});
    arena.fire(0, {0, 0, 0}, {NaN, NaN, NaN}, 1.0f, StartMs);
    arena.transport.takeSent();
    arena.stepAt(StartMs + 1000);
    // The lifetime runs on the clock and not on the position, so this shot still expires and frees
    // its slot, and its blast at an undefined point must hurt nobody.
    arena.stepAt(StartMs + 11000);
    EXPECT_FALSE(arena.world.projectile(0).active);
    EXPECT_TRUE(arena.transport.sent.empty());
    EXPECT_EQ(arena.players.at(1)->health, 100);
}

TEST(ProjectileHits, directHitKillsAFullHealthTargetAndScoresForTheShooter) {
    Arena arena;
    arena.addPlayer(0, {0, 0, -1000});
    Player& target = arena.addPlayer(1, {500, 0, 0});
    arena.fire(0, {0, 0, 0}, {1, 0, 0}, 1.0f, StartMs);
    const auto sent = arena.sentByStepAt(StartMs + 1000);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].bytes, killed(1, 0, 0, true));
    EXPECT_EQ(sent[1].bytes, scoreUpdate(0, 1));
    EXPECT_EQ(sent[1].priority, SendPriority::Normal);
    EXPECT_EQ(sent[1].mode, DeliveryMode::Guaranteed);
    EXPECT_EQ(sent[1].target, UnassignedAddress);
    EXPECT_TRUE(target.dead);
    EXPECT_FALSE(arena.world.projectile(0).active);
}

TEST(ProjectileHits, lowerNumberedOfTwoTouchedPlayersTakesTheHitAndTheOtherTheBlastFromA) {
    Arena arena;
    arena.addPlayer(0, {0, 0, -1000});
    arena.addPlayer(1, {600, 0, 0});
    arena.addPlayer(2, {50, 0, 0});  // nearer, but the higher slot
    arena.fire(0, {0, 0, 0}, {1, 0, 0}, 1.0f, StartMs);
    // One step covers the whole stretch from x = 0 to x = 1000, which passes through both players.
    // The lowest slot wins, not the nearest player, so player 1 is hit at 600.
    const auto sent = arena.sentByStepAt(StartMs + 1000);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].bytes, killed(1, 0, 0, true));
    EXPECT_EQ(sent[1].bytes, scoreUpdate(0, 1));
    // The blast is centred on the start of the stretch, here the origin, and not on the player who
    // was hit. Player 2 is 50 units from it and takes 130 - 50 = 80.
    EXPECT_EQ(hurtIn(sent[2]), (Hurt{2, 0, 0, 20, false, 80, {50, 0, 0}}));
}

TEST(ProjectileHits, deadPlayersAndTheShooterAreFlownThrough) {
    Arena arena;
    arena.addPlayer(0, {100, 0, 0});
    arena.addPlayer(1, {200, 0, 0}).dead = true;
    arena.addPlayer(2, {300, 0, 0});
    arena.fire(0, {0, 0, 0}, {1, 0, 0}, 1.0f, StartMs);
    const auto sent = arena.sentByStepAt(StartMs + 1000);
    // The shooter stands 100 units from the start of the stretch, within reach of the blast, so
    // more messages than the kill and the score may follow.
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0].bytes, killed(2, 0, 0, true));
    EXPECT_EQ(arena.players.at(1)->health, 100);
}

TEST(ProjectileHits, ownBlastKillLowersTheScoreBelowZero) {
    Arena arena;
    Player& shooter = arena.addPlayer(3, {0, 0, 0});
    // The flight lasts 0.002 of ten seconds and ends 20 units away, where a blast does the full
    // 100, halved to 50 for the shooter. 40 - 50 leaves -10: health is not held at zero.
    shooter.health = 40;
    arena.fire(3, {0, 0, 0}, {1, 0, 0}, 0.002f, StartMs);  // a flight of 20 units
    const auto sent = arena.sentByStepAt(StartMs + 1000);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].bytes, killed(3, 3, 0, false));
    EXPECT_EQ(sent[1].bytes, scoreUpdate(3, -1));
    EXPECT_EQ(shooter.score, -1);
    EXPECT_EQ(shooter.health, -10);
}

TEST(ProjectileHits, shotOfADepartedShooterStillKillsButScoresForNobody) {
    Arena arena;
    arena.addPlayer(0, {0, 0, -1000});
    arena.addPlayer(1, {500, 0, 0});
    arena.fire(0, {0, 0, 0}, {1, 0, 0}, 1.0f, StartMs);
    // The slot is empty when the shot lands, so the kill message still names shooter 0 but there
    // is no record to add the point to, and no score update follows.
    arena.players.release(0);
    const auto sent = arena.sentByStepAt(StartMs + 1000);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes, killed(1, 0, 0, true));
}

// The projectile knows its shooter only by slot, so whoever holds that slot now is spared the
// direct hit, takes half the blast, and is credited with the kill.
TEST(ProjectileHits, newHolderOfTheShootersSlotInheritsTheShot) {
    Arena arena;
    arena.addPlayer(0, {0, 0, -1000});
    arena.addPlayer(1, {600, 0, 0});
    arena.fire(0, {0, 0, 0}, {1, 0, 0}, 1.0f, StartMs);
    arena.players.release(0);
    arena.addPlayer(0, {0, 40, 0});  // beside the path, 12 units clear of it
    const auto sent = arena.sentByStepAt(StartMs + 1000);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].bytes, killed(1, 0, 0, true));
    EXPECT_EQ(sent[1].bytes, scoreUpdate(0, 1));
    EXPECT_EQ(hurtIn(sent[2]), (Hurt{0, 0, 0, 55, false, 45, {0, 40, 0}}));
}

TEST(ProjectileHits, shotDatedBeforeThePreviousStepSkipsTheStretchAlreadyFlown) {
    Arena arena;
    arena.addPlayer(0, {0, 0, -1000});
    arena.addPlayer(1, {500, 0, 0});
    // This step marks the time up to which flights have been tested. The shot is dated 1000 ms
    // before it, so it enters the world already 1000 units out, and player 1 at 500 is behind it.
    arena.stepAt(StartMs + 2000);
    arena.clock.setMs(StartMs + 2005);
    arena.fire(0, {0, 0, 0}, {1, 0, 0}, 1.0f, StartMs + 1000);
    arena.transport.takeSent();
    for (std::int64_t t = StartMs + 2010; t <= StartMs + 3000; t += 10) {
        arena.stepAt(t);
    }
    EXPECT_TRUE(arena.transport.sent.empty());
    EXPECT_FALSE(arena.players.at(1)->dead);
    EXPECT_TRUE(arena.world.projectile(0).active);
}

TEST(ProjectileLaunch, announcesTheShotToEveryoneWithTheReceiptTime) {
    Arena arena;
    arena.addPlayer(5, {0, 0, 0});
    arena.clock.setMs(StartMs + 42);
    Bytes message = fireMessage({1, 2, 3}, {0, 0, 2}, 1.0f, wireTimeMs(StartMs));
    // The last four bytes are replaced in the finished message and compared as bytes below,
    // because a NaN does not equal even itself.
    const Bytes reachBits{0x01, 0x00, 0xA0, 0x7F};  // a NaN is echoed as it came
    std::copy(reachBits.begin(), reachBits.end(), message.end() - 4);
    arena.world.fire(5, message);

    const auto sent = arena.transport.takeSent();
    ASSERT_EQ(sent.size(), 1u);
    const Bytes& b = sent[0].bytes;
    ASSERT_EQ(b.size(), 39u);
    EXPECT_EQ(b[0], 12);
    EXPECT_EQ(uint32In(b, 1), wireTimeMs(StartMs + 42));
    EXPECT_EQ(b[5], 38);
    EXPECT_EQ(b[6], 5);
    EXPECT_EQ(uint32In(b, 7), 0u);
    EXPECT_EQ(vector3In(b, 11), (Vector3{1, 2, 3}));
    EXPECT_EQ(vector3In(b, 23), (Vector3{0, 0, 2}));
    EXPECT_EQ(Bytes(b.begin() + 35, b.end()), reachBits);
    EXPECT_EQ(sent[0].target, UnassignedAddress);
    EXPECT_TRUE(sent[0].broadcast);
    EXPECT_EQ(sent[0].mode, DeliveryMode::BestEffort);

    const Projectile& projectile = arena.world.projectile(0);
    EXPECT_TRUE(projectile.active);
    EXPECT_EQ(projectile.shooter, 5);
    EXPECT_EQ(projectile.speed, 100.0f);
    // The launch counts from the sender's stamp, 42 ms before the receipt time in the
    // announcement. The flight is thus as old as the shooter saw it.
    EXPECT_EQ(projectile.launchTimeMs, StartMs);
}

TEST(ProjectileLaunch, unstampedShotLeavesNow) {
    Arena arena;
    arena.clock.setMs(StartMs + 1234);
    arena.fire(0, {0, 0, 0}, {1, 0, 0}, 1.0f, std::nullopt);
    EXPECT_EQ(arena.world.projectile(0).launchTimeMs, StartMs + 1234);
}

TEST(ProjectileLaunch, theShotAfterTheLastSlotReusesSlotZero) {
    Arena arena;
    // The slots are handed out in a ring, 0 to 1023. The next shot takes slot 0 even though the
    // first one is still flying there, and overwrites it.
    for (int shot = 0; shot < ProjectileWorld::SlotCount; ++shot) {
        arena.fire(0, {0, 0, 0}, {0, 0, 1}, 1.0f, StartMs);
    }
    EXPECT_EQ(uint32In(arena.transport.sent.back().bytes, 7), 1023u);
    EXPECT_EQ(arena.world.nextSlot(), 0);
    arena.fire(1, {9, 9, 9}, {0, 1, 0}, 1.0f, StartMs);
    EXPECT_EQ(uint32In(arena.transport.sent.back().bytes, 7), 0u);
    EXPECT_EQ(arena.world.projectile(0).shooter, 1);
    EXPECT_EQ(arena.world.projectile(0).origin, (Vector3{9, 9, 9}));
    EXPECT_EQ(arena.world.nextSlot(), 1);
}

// The world keeps count of the shots in flight, so that a step with none looks at no slot: a
// shot that replaces one still flying is one shot, and once every flight is over none is left.
TEST(ProjectileLaunch, theShotsInFlightAreCountedThroughReplacementsAndExpiries) {
    Arena arena;
    EXPECT_FALSE(arena.world.anyInFlight());
    // One shot more than there are slots. If the replacement were counted as an addition, one
    // would be left over after the expiries and the world would still report a shot in flight.
    for (int shot = 0; shot <= ProjectileWorld::SlotCount; ++shot) {  // the last replaces slot 0
        arena.fire(0, {0, 0, 0}, {0, 0, 1}, 1.0f, StartMs);
    }
    arena.stepAt(StartMs + 9990);
    EXPECT_TRUE(arena.world.anyInFlight());
    arena.stepAt(StartMs + 10000);
    EXPECT_FALSE(arena.world.anyInFlight());

    arena.fire(0, {0, 0, 0}, {0, 0, 1}, 1.0f, StartMs + 10000);
    EXPECT_TRUE(arena.world.anyInFlight());
    arena.stepAt(StartMs + 20000);
    EXPECT_FALSE(arena.world.projectile(0).active);
    EXPECT_FALSE(arena.world.anyInFlight());
}

TEST(GameTime, wireTimesUnwrapToTheNearestClockReading) {
    struct Case {
        std::uint32_t wireMs;
        std::int64_t nowMs;
        std::int64_t expected;
    };
    // The result is the full time nearest to the clock, so it may lie in the previous round of 32
    // bits, as in the first case, or ahead of the clock, as in the second, where 5 means ten
    // milliseconds from now. Forty days is past half a round, where a signed 32-bit reading would
    // turn negative.
    const Case cases[] = {
        {wireTimeMs(WrapMs - 300), WrapMs + 200, WrapMs - 300},
        {5, WrapMs - 5, WrapMs + 5},
        {wireTimeMs(40 * DayMs), 40 * DayMs, 40 * DayMs},
        {wireTimeMs(200 * DayMs - 1000), 200 * DayMs, 200 * DayMs - 1000},
        {1000, 3000, 1000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(unwrapWireTime(c.wireMs, c.nowMs), c.expected) << c.wireMs << " at " << c.nowMs;
    }
}

// The same flight wherever the clock stands: how long the host and the server have been up,
// and whether the 32-bit times on the wire wrap during the flight, change nothing.
struct ClockCase {
    std::string name;
    std::int64_t worldStartMs;
    std::int64_t receiptMs;

    friend void PrintTo(const ClockCase& c, std::ostream* os) { *os << c.name; }
};

class FlightOnAnyClock : public testing::TestWithParam<ClockCase> {};

TEST_P(FlightOnAnyClock, hitsAtTheSameStepAndPoint) {
    const ClockCase& c = GetParam();
    Arena arena(c.worldStartMs);
    arena.addPlayer(0, {0, 0, -2000});
    arena.addPlayer(1, {5000, 0, 0});
    arena.addPlayer(2, {4980, 40, 0});
    // A step just before the receipt keeps the first stretch short however long the world has
    // stood idle, so the later steps fall at the same points of the flight on each clock.
    arena.stepAt(c.receiptMs - 10);
    arena.clock.setMs(c.receiptMs);
    arena.fire(0, {0, 0, 0}, {1, 0, 0}, 1.0f, c.receiptMs - 500);  // sent half a second ago
    arena.transport.takeSent();

    std::int64_t hitAfterMs = -1;
    for (std::int64_t t = 10; t <= 6000 && hitAfterMs < 0; t += 10) {
        arena.stepAt(c.receiptMs + t);
        if (!arena.transport.sent.empty()) {
            hitAfterMs = t;
        }
    }
    // The box's near face is 4984 units out and the shot left 500 ms before its receipt.
    EXPECT_EQ(hitAfterMs, 4490);
    const auto sent = arena.transport.takeSent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].bytes, killed(1, 0, 0, true));
    EXPECT_EQ(sent[1].bytes, scoreUpdate(0, 1));
    // The hit comes 4490 + 500 = 4990 ms into the flight, on the stretch from 4980 to 4990. Its
    // start is level with player 2, 40 units away, so the damage is 130 - 40 = 90.
    EXPECT_EQ(hurtIn(sent[2]), (Hurt{2, 0, 0, 10, false, 90, {0, 40, 0}}));
}

TEST_P(FlightOnAnyClock, expiresAtTheSameStepAndPoint) {
    const ClockCase& c = GetParam();
    Arena arena(c.worldStartMs);
    arena.addPlayer(0, {0, 0, -2000});
    arena.addPlayer(1, {10000, 0, 60});
    arena.stepAt(c.receiptMs - 10);
    arena.clock.setMs(c.receiptMs);
    arena.fire(0, {0, 0, 0}, {1, 0, 0}, 1.0f, c.receiptMs);
    arena.transport.takeSent();

    std::int64_t expiredAfterMs = -1;
    for (std::int64_t t = 10; t <= 11000 && expiredAfterMs < 0; t += 10) {
        arena.stepAt(c.receiptMs + t);
        if (!arena.world.projectile(0).active) {
            expiredAfterMs = t;
        }
    }
    EXPECT_EQ(expiredAfterMs, 10000);
    const auto sent = arena.transport.takeSent();
    ASSERT_EQ(sent.size(), 1u);
    // The flight ends at x = 10000, and player 1 stands 60 units to the side, clear of the path:
    // 130 - 60 = 70 damage leaves 30.
    EXPECT_EQ(hurtIn(sent[0]), (Hurt{1, 0, 0, 30, false, 70, {0, 0, 60}}));
}

// In the second case a shot sent 300 ms before the wrap arrives 200 ms after it; in the third the
// wrap comes two seconds into the flight. The case with a month between start and receipt spans 30
// days, more than half a round of the wire time, which is about 24.9.
INSTANTIATE_TEST_SUITE_P(
    Clocks, FlightOnAnyClock,
    testing::Values(ClockCase{"HostAndServerUpAMinute", 1000, 61'000},
                    ClockCase{"ShotSentBeforeTheWrapArrivesAfterIt", WrapMs - 5000, WrapMs + 200},
                    ClockCase{"WrapDuringTheFlight", WrapMs - 60'000, WrapMs - 2000},
                    ClockCase{"HostUpFortyDays", 40 * DayMs, 40 * DayMs + 60'000},
                    ClockCase{"HostUpFortyDaysServerAMonth", 40 * DayMs, 70 * DayMs},
                    ClockCase{"HostUpTwoHundredDays", 200 * DayMs, 200 * DayMs + 60'000}),
    [](const auto& param) { return param.param.name; });

}  // namespace
