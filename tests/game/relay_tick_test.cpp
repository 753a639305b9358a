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
    void play(int tickHz, const std::vector<Move>& moves, std::int64_t forMs = 60) {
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
    // millisecond at or after each and at its steps (10, 20, 30...), and takes then what arrived
    // since; each relay carries the time its move was taken.
    play(60, Moves, 80);

    EXPECT_EQ(relays(), (std::vector<Relay>{{17, 0, 10, 1},
                                            {17, 1, 10, 2},
                                            {17, 2, 17, 3},
                                            {17, 0, 17, 4},
                                            {34, 1, 20, 5},
                                            {34, 2, 34, 6},  // taken on its tick's millisecond
                                            {67, 0, 60, 7}}));
    EXPECT_EQ(server.relaysDueUs(), std::nullopt);
}

TEST_F(RelayTickTest, withATickTheLoopWakesAtItsStepsAndTicksAloneNotForEachArrival) {
    std::vector<Move> everyMillisecond;
    for (int ms = 1; ms < 60; ++ms) {
        everyMillisecond.push_back({ms, ms % 3, static_cast<float>(ms)});
    }
    play(60, everyMillisecond, 60);

    // From 0: to the step at 10, the tick at 17, the steps at 20 and 30, the tick at 34, the
    // step at 40, the step and tick at 50, the step at 60.
    EXPECT_EQ(transport.takeWaits, (std::vector<std::uint32_t>{10, 7, 3, 10, 4, 6, 10, 10}));
    EXPECT_EQ(transport.waits, std::vector<std::uint32_t>{});
    EXPECT_EQ(relays().size(), 50u);  // all that arrived up to the tick at 50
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
    // All three and the leave are taken at the step at 10.
    EXPECT_EQ(sent, (std::vector<std::pair<std::int64_t, int>>{
                        {10, GameMessageId::PlayerState},
                        {10, GameMessageId::PlayerState},
                        {10, GameMessageId::PlayerLeft},
                        {17, GameMessageId::PlayerState},
                    }));
}

TEST_F(RelayTickTest, aFloodBetweenTwoTicksSendsWhatIsHeldAtOnceAndLosesNothing) {
    // Every move of the flood arrives at 4 ms and is taken in one turn, at the step at 10.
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
        // The first MaxHeld went when the next would not fit; the rest at the tick.
        EXPECT_EQ(sent[n].atMs, n < static_cast<int>(RelayTick::MaxHeld) ? 10 : 17);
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

    const std::int64_t day = 86'400'000'000;  // 5,184,000 ticks at 60 Hz
    const std::pair<std::int64_t, std::int64_t> cases[] = {
        {0, 0},            // on a tick
        {1, 16'666},       // just after one
        {16'666, 16'666},  // on the next, rounded down to the microsecond
        {16'667, 33'333},  //
        {day - 1, day},    // a day on, still on the beat
        {day + 16'667, day + 33'333},
    };
    for (const auto& [afterUs, dueUs] : cases) {
        SCOPED_TRACE(afterUs);
        tick.relay(relay, playerAddress(0), startUs + afterUs);
        EXPECT_EQ(tick.dueUs(), startUs + dueUs);
        tick.releaseDue(startUs + dueUs - 1);
        EXPECT_EQ(tick.dueUs(), startUs + dueUs);  // not yet
        tick.releaseDue(startUs + dueUs);
        EXPECT_EQ(tick.dueUs(), std::nullopt);
    }
    EXPECT_EQ(transport.sent.size(), std::size(cases));

    tick.setRate(0, startUs);  // off: at once, nothing held
    tick.relay(relay, playerAddress(0), startUs + 5);
    EXPECT_EQ(tick.dueUs(), std::nullopt);
    EXPECT_EQ(transport.sent.size(), std::size(cases) + 1);
}

}  // namespace
