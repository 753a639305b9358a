// The main loop in simulated time: the stand-in transport moves the manual clock while the loop
// waits, so every moment below is exact.

#include "game/match_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <vector>

#include "foundation/time_source.h"
#include "game/fake_match_transport.h"
#include "game/game_test_support.h"

namespace {

constexpr std::int64_t StartMs = 7'000'000;

struct Step {
    std::int64_t atMs;  // after StartMs
    int players;        // in the table when the world stepped

    bool operator==(const Step&) const = default;
    friend void PrintTo(const Step& s, std::ostream* os) {
        *os << "{" << s.atMs << " ms, " << s.players << " players}";
    }
};

class MatchLoopTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.start(ServerConfig{.port = 47800, .mapName = "canyon"}));
    }

    // Runs the loop until it has stepped `count` times or a stop is asked for elsewhere.
    std::vector<Step> runSteps(int count) {
        std::vector<Step> steps;
        loop.run(&stop, [&] {
            steps.push_back({clock.nowMs() - StartMs, server.playerTable().playerCount()});
            if (afterStep) {
                afterStep();
            }
            if (static_cast<int>(steps.size()) == count) {
                stop.store(true);
            }
        });
        return steps;
    }

    // Player 0 is waiting to join at the first turn, so that the server is never quiet.
    void joinAtStart() { transport.deliver(playerAddress(0), {MessageId::NewConnection}); }

    std::vector<std::int64_t> sendTimesOf(int id) {
        std::vector<std::int64_t> times;
        for (const SentMessage& message : transport.sent) {
            if (message.id() == id) {
                times.push_back(message.atMs - StartMs);
            }
        }
        return times;
    }

    ManualTimeSource clock{StartMs};
    FakeMatchTransport transport{clock};
    std::ostringstream out;
    MatchServer server{transport, clock, out};
    MatchLoop loop{server, transport, clock};
    std::atomic<bool> stop{false};
    std::function<void()> afterStep;
};

TEST_F(MatchLoopTest, eachMessageIsAnsweredTheMomentItArrivesWhileStepsKeepTheirBeat) {
    transport.deliverAt(StartMs + 3, playerAddress(0), {MessageId::NewConnection});
    transport.deliverAt(StartMs + 27, playerAddress(1), {MessageId::NewConnection});
    transport.deliverAt(StartMs + 28, playerAddress(0), playerStateMessage({}));
    transport.deliverAt(StartMs + 29, playerAddress(1), playerStateMessage({}));

    const std::vector<Step> steps = runSteps(4);

    EXPECT_EQ(steps, (std::vector<Step>{{0, 0}, {10, 1}, {20, 1}, {30, 2}}));
    // Each player is welcomed as it arrives, each state relayed as it comes, not at a step.
    EXPECT_EQ(sendTimesOf(GameMessageId::AssignedNumber), (std::vector<std::int64_t>{3, 27}));
    EXPECT_EQ(sendTimesOf(GameMessageId::PlayerState), (std::vector<std::int64_t>{28, 29}));
    EXPECT_EQ(transport.releases, 4);
}

TEST_F(MatchLoopTest, aMessageArrivingAsAStepFallsDueIsHandledBeforeTheStep) {
    joinAtStart();
    transport.deliverAt(StartMs + 20, playerAddress(1), {MessageId::NewConnection});

    EXPECT_EQ(runSteps(4), (std::vector<Step>{{0, 1}, {10, 1}, {20, 2}, {30, 2}}));
}

TEST_F(MatchLoopTest, aServerWithPlayersWaitsOutEachStepIntervalInOneWait) {
    joinAtStart();

    const std::vector<Step> steps = runSteps(101);

    ASSERT_EQ(steps.size(), 101u);
    EXPECT_EQ(steps.back().atMs, 1000);
    // One wait of a whole interval per step: the loop wakes 100 times a second, no more.
    EXPECT_EQ(transport.waits, std::vector<std::uint32_t>(100, MatchLoop::StepIntervalMs));
}

TEST_F(MatchLoopTest, anEmptyServerWakesTenTimesASecondAndStepsEachTime) {
    const std::vector<Step> steps = runSteps(11);

    ASSERT_EQ(steps.size(), 11u);
    for (int n = 0; n < 11; ++n) {
        EXPECT_EQ(steps[n], (Step{100 * n, 0}));
    }
    EXPECT_EQ(transport.waits, std::vector<std::uint32_t>(10, MatchLoop::QuietWaitMs));
}

TEST_F(MatchLoopTest, aMessageThatEndsAQuietWaitPastAStepTimeStepsOnceAndTheBeatResumes) {
    transport.deliverAt(StartMs + 37, playerAddress(0), {MessageId::NewConnection});
    transport.deliverAt(StartMs + 5, playerAddress(1), {MessageId::NewConnection});
    transport.deliverAt(StartMs + 6, playerAddress(1), {MessageId::LeaveNotice});

    const std::vector<Step> steps = runSteps(4);

    // One step at 37 for the quiet time, then the beat is 10 ms again. The join and leave at 5
    // and 6 came before a step was due, so nothing stepped for them.
    EXPECT_EQ(steps, (std::vector<Step>{{0, 0}, {37, 1}, {47, 1}, {57, 1}}));
    EXPECT_EQ(sendTimesOf(GameMessageId::AssignedNumber), (std::vector<std::int64_t>{5, 37}));
    EXPECT_EQ(transport.waits, (std::vector<std::uint32_t>{MatchLoop::QuietWaitMs,
                                                           5,  // player 1 is in
                                                           MatchLoop::QuietWaitMs, 10, 10}));
}

TEST_F(MatchLoopTest, aShotInFlightKeepsTheBeatAfterTheLastPlayerLeaves) {
    joinAtStart();
    transport.deliverAt(StartMs + 2, playerAddress(0), fireMessage({0, 0, 0}, {0, 0, 1}, 1.0f));
    transport.deliverAt(StartMs + 3, playerAddress(0), {MessageId::LeaveNotice});

    const std::vector<Step> steps = runSteps(4);

    EXPECT_EQ(steps, (std::vector<Step>{{0, 1}, {10, 0}, {20, 0}, {30, 0}}));
    EXPECT_TRUE(server.projectiles().anyInFlight());
}

TEST_F(MatchLoopTest, aBurstOfMessagesShortensOnlyTheWaitInWhichItArrives) {
    joinAtStart();
    for (int n = 1; n <= 5; ++n) {
        transport.deliverAt(StartMs + 14, playerAddress(n), {MessageId::NewConnection});
    }

    const std::vector<Step> steps = runSteps(3);

    EXPECT_EQ(steps, (std::vector<Step>{{0, 1}, {10, 1}, {20, 6}}));
    // After the step at 10 the loop waits for 10 ms, wakes at 14, drains all five, and waits out
    // the remaining 6 ms.
    EXPECT_EQ(transport.waits, (std::vector<std::uint32_t>{10, 10, 6}));
}

TEST_F(MatchLoopTest, aTurnThatOverrunsIsFollowedByOneStepNotABurst) {
    joinAtStart();
    int stepsSeen = 0;
    afterStep = [&] {
        if (++stepsSeen == 2) {
            clock.advanceMs(35);  // a slow step: the clock has moved on meanwhile
        }
    };

    const std::vector<Step> steps = runSteps(5);

    EXPECT_EQ(steps, (std::vector<Step>{{0, 1}, {10, 1}, {45, 1}, {55, 1}, {65, 1}}));
}

TEST_F(MatchLoopTest, aStopAskedForDuringAWaitEndsTheLoopWhenTheWaitEnds) {
    joinAtStart();
    transport.duringWait = [&] {
        if (clock.nowMs() - StartMs == 40) {
            stop.store(true);  // as a signal handler would, while the loop sleeps
        }
    };

    const std::vector<Step> steps = runSteps(100);

    ASSERT_EQ(steps.size(), 5u);
    EXPECT_EQ(steps.back().atMs, 40);
    EXPECT_EQ(clock.nowMs() - StartMs, 50);  // no more than the one wait
}

TEST_F(MatchLoopTest, aStopAskedForDuringAQuietWaitEndsTheLoopWithinItsLength) {
    transport.duringWait = [&] { stop.store(true); };

    EXPECT_EQ(runSteps(100).size(), 1u);
    EXPECT_EQ(clock.nowMs() - StartMs, static_cast<std::int64_t>(MatchLoop::QuietWaitMs));
}

TEST_F(MatchLoopTest, aStopAskedForByAStepEndsTheLoopWithoutAnotherWait) {
    joinAtStart();

    EXPECT_EQ(runSteps(3).size(), 3u);
    EXPECT_EQ(transport.waits.size(), 2u);
    EXPECT_EQ(clock.nowMs() - StartMs, 20);
}

}  // namespace
