// The relay tick in simulated time: the main loop over the stand-in transport, which moves the
// manual clock while the loop waits, so every moment below is exact.

#include "game/relay_tick.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <vector>

#include "foundation/time_source.h"
#include "game/fake_match_transport.h"
#include "game/game_test_support.h"
#include "game/match_loop.h"
#include "game/match_server.h"

namespace {

constexpr std::int64_t StartMs = 7'000'000;

// What a receiver learns of one relay: when it left, whose move it was, the server time it
// carries and the move's first coordinate (each move below has its own).
struct Relay {
    std::int64_t atMs;  // after StartMs
    int slot;
    std::uint32_t serverTimeMs;  // after StartMs
    float x;

    bool operator==(const Relay&) const = default;
    friend void PrintTo(const Relay& r, std::ostream* os) {
        *os << "{at " << r.atMs << " ms, slot " << r.slot << ", time " << r.serverTimeMs << ", x "
            << r.x << "}";
    }
};

struct Move {
    std::int64_t atMs;  // after StartMs
    int player;
    float x;
};

PlayerStateFields movedTo(float x) {
    PlayerStateFields state;
    state.position = {x, 0, 0};
    return state;
}

class RelayTickTest : public testing::Test {
protected:
    // Players 0 to 2 join at the start; the moves come at their moments; the loop runs for
    // `forMs` of simulated time.
    // The moments of its steps go to `steps` when given.
    void play(int tickHz, const std::vector<Move>& moves, std::int64_t forMs = 60,
              std::vector<std::int64_t>* steps = nullptr) {
        ASSERT_TRUE(
            server.start(ServerConfig{.port = 47800, .mapName = "canyon", .relayTickHz = tickHz}));
        for (int player = 0; player < 3; ++player) {
            transport.connect(playerAddress(player));
        }
        for (const Move& move : moves) {
            transport.deliverAt(StartMs + move.atMs, playerAddress(move.player),
                                playerStateMessage(movedTo(move.x)));
        }
        loop.run(&stop, [&] {
            if (steps != nullptr) {
                steps->push_back(clock.nowMs() - StartMs);
            }
            if (clock.nowMs() - StartMs >= forMs) {
                stop.store(true);
            }
        });
    }

    // Every PlayerState relay sent, in order, each checked to go to everyone but its player.
    std::vector<Relay> relays() {
        std::vector<Relay> found;
        for (const SentMessage& message : transport.sent) {
            if (message.id() != GameMessageId::PlayerState) {
                continue;
            }
            const SendParameters how = sendParametersOf(OutgoingMessage::PlayerStateRelay);
            EXPECT_EQ(message.mode, how.mode);
            EXPECT_EQ(message.priority, how.priority);
            EXPECT_TRUE(message.broadcast);
            const int slot = message.bytes.at(6);
            EXPECT_EQ(message.target, playerAddress(slot));
            found.push_back({message.atMs - StartMs, slot,
                             uint32In(message.bytes, 1) - static_cast<std::uint32_t>(StartMs),
                             vector3In(message.bytes, 7).x});
        }
        return found;
    }

    ManualTimeSource clock{StartMs};
    FakeMatchTransport transport{clock};
    std::ostringstream out;
    MatchServer server{transport, clock, out};
    MatchLoop loop{server, transport, clock};
    std::atomic<bool> stop{false};
};

const std::vector<Move> Moves = {
    {3, 0, 1}, {5, 1, 2}, {12, 2, 3}, {12, 0, 4}, {20, 1, 5}, {34, 2, 6}, {51, 0, 7},
};

TEST_F(RelayTickTest, withoutATickEachMoveIsRelayedTheMomentItArrives) {
    play(0, Moves);

    EXPECT_EQ(relays(), (std::vector<Relay>{{3, 0, 3, 1},
                                            {5, 1, 5, 2},
                                            {12, 2, 12, 3},
                                            {12, 0, 12, 4},
                                            {20, 1, 20, 5},
                                            {34, 2, 34, 6},
                                            {51, 0, 51, 7}}));
    EXPECT_EQ(server.relaysDueUs(), std::nullopt);
}

TEST_F(RelayTickTest, movesWithinATickLeaveTogetherAtTheTickInOrderWithTheirOwnTimes) {
    // At 60 Hz the ticks fall on 16.666, 33.333, 50 and 66.666 ms: the loop wakes on the first
    // millisecond at or after each, takes what arrived since and sends its relays; each relay
    // carries the time its move was taken.
    play(60, Moves, 80);

    EXPECT_EQ(relays(), (std::vector<Relay>{{17, 0, 17, 1},
                                            {17, 1, 17, 2},
                                            {17, 2, 17, 3},
                                            {17, 0, 17, 4},
                                            {34, 1, 34, 5},
                                            {34, 2, 34, 6},     // arrived on its tick's millisecond
                                            {67, 0, 67, 7}}));  // none at the tick at 50
    EXPECT_EQ(server.relaysDueUs(), std::nullopt);
}

TEST_F(RelayTickTest, withATickTheLoopWakesAtTheTicksAloneAndStepsThere) {
    std::vector<Move> everyMillisecond;
    for (int ms = 1; ms < 60; ++ms) {
        everyMillisecond.push_back({ms, ms % 3, static_cast<float>(ms)});
    }
    std::vector<std::int64_t> steps;
    play(60, everyMillisecond, 60, &steps);

    // From 0 to the ticks at 17, 34, 50 and 67: neither the moves nor the 10 ms beat of the
    // steps wake it; a step that fell due goes at the next tick.
    EXPECT_EQ(transport.takeWaits, (std::vector<std::uint32_t>{17, 17, 16, 17}));
    EXPECT_EQ(transport.waits, std::vector<std::uint32_t>{});
    EXPECT_EQ(steps, (std::vector<std::int64_t>{0, 17, 34, 50, 67}));
    EXPECT_EQ(relays().size(), everyMillisecond.size());
}

TEST_F(RelayTickTest, withoutATickTheLoopWaitsToBeWokenByWhatArrives) {
    play(0, Moves, 30);

    EXPECT_EQ(transport.takeWaits, std::vector<std::uint32_t>{});
    // Woken by the moves at 3, 5, 12 (two) and 20, and by the steps at 10 and 20.
    EXPECT_EQ(transport.waits, (std::vector<std::uint32_t>{10, 7, 5, 10, 8, 10}));
}

TEST_F(RelayTickTest, aLeaveSendsTheHeldRelaysBeforeItsPlayerLeft) {
    transport.deliverAt(StartMs + 8, playerAddress(1), {MessageId::LeaveNotice});
    play(60, {{3, 1, 1}, {5, 0, 2}, {9, 2, 3}});

    std::vector<std::pair<std::int64_t, int>> sent;  // moment and identifier, after the joins
    for (const SentMessage& message : transport.sent) {
        if (message.atMs > StartMs) {
            sent.emplace_back(message.atMs - StartMs, message.id());
        }
    }
    // All three and the leave are taken at the tick at 17, in the order they came.
    EXPECT_EQ(sent, (std::vector<std::pair<std::int64_t, int>>{
                        {17, GameMessageId::PlayerState},
                        {17, GameMessageId::PlayerState},
                        {17, GameMessageId::PlayerLeft},
                        {17, GameMessageId::PlayerState},
                    }));
}

TEST_F(RelayTickTest, aFloodBetweenTwoTicksSendsWhatIsHeldAtOnceAndLosesNothing) {
    // Every move of the flood arrives at 4 ms and is taken in one turn, at the tick at 17.
    const int count = static_cast<int>(RelayTick::MaxHeld) + 10;
    std::vector<Move> flood;
    for (int n = 0; n < count; ++n) {
        flood.push_back({4, n % 3, static_cast<float>(n)});
    }
    play(60, flood);

    const std::vector<Relay> sent = relays();
    ASSERT_EQ(sent.size(), static_cast<std::size_t>(count));
    for (int n = 0; n < count; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(sent[n].x, static_cast<float>(n));
        EXPECT_EQ(sent[n].slot, n % 3);
        EXPECT_EQ(sent[n].atMs, 17);
    }
}

TEST(RelayTick, atMostMaxHeldAreHeldTheOneMoreSendsThemAtOnce) {
    FakeMatchTransport transport;
    RelayTick tick(transport);
    tick.setRate(60, 0);
    BitBuffer relay;
    for (std::size_t n = 0; n <= RelayTick::MaxHeld; ++n) {
        relay.reset();
        relay.writeBytes(reinterpret_cast<const std::uint8_t*>(&n), 2);
        tick.relay(relay, playerAddress(0));
    }
    ASSERT_EQ(transport.sent.size(), RelayTick::MaxHeld);
    EXPECT_EQ(tick.dueUs(), 0);  // the last, for the tick
    tick.serveTick(0);
    ASSERT_EQ(transport.sent.size(), RelayTick::MaxHeld + 1);
    for (std::size_t n = 0; n <= RelayTick::MaxHeld; ++n) {
        EXPECT_EQ(transport.sent[n].bytes[0] | transport.sent[n].bytes[1] << 8,
                  static_cast<int>(n));
    }
}

TEST(RelayTick, ticksKeepTheirBeatFromTheStartHoweverLongTheMatchRuns) {
    FakeMatchTransport transport;
    RelayTick tick(transport);
    BitBuffer relay;
    relay.writeBytes(reinterpret_cast<const std::uint8_t*>("relay"), 5);
    const std::int64_t startUs = 123'456'789;
    tick.setRate(60, startUs);
    EXPECT_EQ(tick.rate(), 60);
    EXPECT_EQ(tick.nextTickUs(), startUs);  // a tick on the start
    EXPECT_TRUE(tick.tickDue(startUs));
    EXPECT_EQ(tick.dueUs(), std::nullopt);  // nothing held

    const std::int64_t day = 86'400'000'000;  // 5,184,000 ticks at 60 Hz
    const std::pair<std::int64_t, std::int64_t> cases[] = {
        {0, 16'666},       // served on a tick: the next, rounded down to the microsecond
        {16'665, 16'666},  // just before it
        {16'666, 33'333},  // on it
        {40'000, 50'000},  // late for the tick at 33.333 ms: the next is 50
        {day - 1, day},    // a day on, still on the beat
        {day, day + 16'666}, {day + 16'667, day + 33'333},
    };
    for (const auto& [servedUs, nextUs] : cases) {
        SCOPED_TRACE(servedUs);
        tick.relay(relay, playerAddress(0));
        tick.serveTick(startUs + servedUs);
        EXPECT_EQ(tick.nextTickUs(), startUs + nextUs);
        EXPECT_FALSE(tick.tickDue(startUs + nextUs - 1));
        EXPECT_TRUE(tick.tickDue(startUs + nextUs));
        tick.relay(relay, playerAddress(0));
        EXPECT_EQ(tick.dueUs(), startUs + nextUs);
        tick.release();
    }
    EXPECT_EQ(transport.sent.size(), 2 * std::size(cases));

    tick.setRate(0, startUs);  // off: at once, nothing held, no tick
    tick.relay(relay, playerAddress(0));
    EXPECT_EQ(tick.dueUs(), std::nullopt);
    EXPECT_EQ(tick.nextTickUs(), std::nullopt);
    EXPECT_FALSE(tick.tickDue(startUs + day));
    EXPECT_EQ(transport.sent.size(), 2 * std::size(cases) + 1);
}

}  // namespace
