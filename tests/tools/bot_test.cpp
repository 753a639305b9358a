/*
 * Drives a Bot by hand, with no server or socket behind it. Tests feed raw message bytes to
 * onMessage and step act with times they choose, then read what reached the RecordingLink, what
 * the RunTally counted and which event lines were written. Since time comes in only as an
 * argument, the expected send times are exact to the millisecond. One fixture starts with the bot
 * already playing, the other with a bot still asking to join.
 */
#include "tools/bot_client/bot.h"

#include <gtest/gtest.h>

#include "tools/bot_client/movement_stamp.h"

namespace {

struct Sent {
    std::vector<std::uint8_t> bytes;
    SendPriority priority;
    DeliveryMode mode;
};

// Keeps messages in the order sent and answers nothing, so any reply the bot needs must be
// delivered by the test.
class RecordingLink : public BotLink {
public:
    void send(const std::vector<std::uint8_t>& message, SendPriority priority,
              DeliveryMode mode) override {
        sent.push_back({message, priority, mode});
    }
    bool requestJoin() override {
        ++joinRequests;
        return joinSendsWork;
    }
    // Compares the identifier found by realMessageId, not the first byte, because the bot's
    // messages start with a transport clock prefix.
    std::size_t countOf(std::uint8_t id) const {
        std::size_t count = 0;
        for (const Sent& s : sent) {
            count += realMessageId(s.bytes.data(), s.bytes.size()) == id ? 1 : 0;
        }
        return count;
    }
    std::vector<Sent> sent;
    int joinRequests = 0;
    // When false, requestJoin reports a failed send, though the attempt is still counted.
    bool joinSendsWork = true;
};

// Bot times are in microseconds; this is one millisecond.
constexpr std::int64_t Ms = 1000;

// A bot of a run of two, joined as player `slot` with the other bot known as player 1 - slot.
class JoinedBot : public testing::Test {
protected:
    JoinedBot() : bot(plan(0), link, tally, recordLine, true) {
        // The join sequence: 13 accepts the connection, 33 carries the zero-terminated map name,
        // 39 gives the bot its player number 0, and 37 makes player 1 known.
        deliver({13});
        deliver({33, 'm', 0});
        deliver({39, 0});
        deliver({37, 1, 0, 0});
    }
    static BotPlan plan(int index) {
        BotPlan p;
        p.index = index;
        p.botCount = 2;
        p.runTag = 99;
        p.moveRate = 30.0;
        p.fireRate = 2.0;
        p.respawnDelayMs = 500;
        return p;
    }
    void deliver(std::vector<std::uint8_t> bytes, std::int64_t nowUs = 0) {
        bot.onMessage(bytes.data(), bytes.size(), nowUs);
    }
    // Runs the bot's loop every millisecond over [fromUs, toUs).
    void runFor(std::int64_t fromUs, std::int64_t toUs, bool mayFire) {
        // The end is excluded, so back-to-back runs such as [0, 1000) and [1000, 2000) ms do not
        // act twice at the boundary.
        for (std::int64_t now = fromUs; now < toUs; now += Ms) {
            bot.act(now, static_cast<std::uint32_t>(now / Ms), mayFire);
        }
    }

    RecordingLink link;
    RunTally tally{2};
    std::vector<std::string> lines;
    EventSink recordLine = [this](std::int64_t, const std::string& text) { lines.push_back(text); };
    // Declared last because members are built in declaration order and the bot's constructor takes
    // link, tally and recordLine.
    Bot bot;
};

}  // namespace

TEST_F(JoinedBot, joinsThenMovesAtItsRateAndFiresOnlyWhenAllowed) {
    EXPECT_EQ(bot.phase(), Bot::Phase::Playing);
    EXPECT_EQ(bot.slot(), 0);
    EXPECT_EQ(bot.otherPlayers(), (std::set<int>{1}));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "bot 0: joined as player 0 on map \"m\"");

    runFor(0, 1000 * Ms, false);
    // At 30 a second the beats in [0, 1000) ms are 0, 33.3 and so on up to 966.7, which makes 30.
    EXPECT_EQ(link.countOf(34), 30u);
    EXPECT_EQ(link.countOf(38), 0u);
    runFor(1000 * Ms, 2000 * Ms, true);
    EXPECT_EQ(link.countOf(34), 60u);
    EXPECT_EQ(link.countOf(38), 2u);
    for (const Sent& s : link.sent) {
        EXPECT_EQ(s.bytes[0], 12);  // everything carries the transport clock
        // The prefix is byte 12 plus four more, which puts the real identifier at index 5. Only
        // player states (34) may go best effort here.
        EXPECT_EQ(s.mode, s.bytes[5] == 34 ? DeliveryMode::BestEffort : DeliveryMode::Guaranteed);
    }
    EXPECT_EQ(tally.movesSent, 60u);
    EXPECT_EQ(tally.firesSent, 2u);
}

TEST_F(JoinedBot, botsMoveOnOneBeatSpreadOverThePeriod) {
    // Bot 1 of 2 joins as well; both act in the same loop, as the bot client runs them.
    RecordingLink otherLink;
    // Shares the run's tally but has its own link, so the two bots' moves can be told apart.
    Bot other(plan(1), otherLink, tally, nullptr, false);
    for (std::vector<std::uint8_t> bytes :
         std::vector<std::vector<std::uint8_t>>{{13}, {33, 'm', 0}, {39, 1}, {37, 0, 0, 0}}) {
        other.onMessage(bytes.data(), bytes.size(), 0);
    }
    ASSERT_EQ(other.phase(), Bot::Phase::Playing);

    std::vector<std::int64_t> moves;  // the loop times (ms) of bot 0's moves
    std::vector<std::int64_t> otherMoves;
    // Starting at 10 ms leaves out the beat at 0.
    for (std::int64_t now = 10 * Ms; now < 110 * Ms; now += Ms) {
        const std::size_t before = link.countOf(34);
        const std::size_t otherBefore = otherLink.countOf(34);
        bot.act(now, static_cast<std::uint32_t>(now / Ms), false);
        other.act(now, static_cast<std::uint32_t>(now / Ms), false);
        if (link.countOf(34) > before) moves.push_back(now / Ms);
        if (otherLink.countOf(34) > otherBefore) otherMoves.push_back(now / Ms);
    }
    // A period of 33.3 ms: bot 0 moves on its multiples, bot 1 half a period after them.
    EXPECT_EQ(moves, (std::vector<std::int64_t>{34, 67, 100}));
    // A beat is acted on at the first whole millisecond not before it: 16.7, 50 and 83.3 ms become
    // 17, 50 and 84, just as bot 0's 33.3 becomes 34.
    EXPECT_EQ(otherMoves, (std::vector<std::int64_t>{17, 50, 84}));
}

TEST_F(JoinedBot, diesStopsFiringAndRespawnsAfterItsDelay) {
    deliver({40, 0, 1, 3, 0, 0, 0, 1}, 100 * Ms);  // killed by player 1
    EXPECT_TRUE(bot.isDead());
    // Death at 100 ms plus the 500 ms delay makes the respawn due at 600. The last act here is at
    // 598, with firing allowed, yet neither a shot nor a respawn may go out.
    runFor(100 * Ms, 599 * Ms, true);
    EXPECT_EQ(link.countOf(42), 0u);
    EXPECT_EQ(link.countOf(38), 0u);
    runFor(599 * Ms, 700 * Ms, true);
    EXPECT_EQ(link.countOf(42), 1u);
    // Nothing answered the respawn message, so the bot counts itself alive from its own sending.
    EXPECT_FALSE(bot.isDead());
    EXPECT_EQ(tally.respawnsSent, 1u);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "player 0 killed by player 1 (direct hit)");
    EXPECT_EQ(lines.back(), "player 0 respawns");
}

TEST_F(JoinedBot, measuresRelayLatencyOnlyForTheOtherBotsOfItsRun) {
    auto relayed = [](std::uint32_t runTag, std::uint32_t fromBot, std::int64_t sentUs,
                      std::uint32_t sequence) {
        MovementStamp stamp{runTag, fromBot, static_cast<std::uint64_t>(sentUs), sequence};
        Vector3 v2;
        Vector3 v3;
        // The stamp travels inside two vectors of an ordinary player state, from which the
        // receiving bot reads back run, sender, send time and sequence.
        encodeMovementStamp(stamp, v2, v3);
        auto body = buildPlayerState(std::nullopt, {1, 2, 3}, v2, v3, 0);
        body[0] = 1;  // the server puts the mover's slot after the identifier
        std::vector<std::uint8_t> bytes{12, 0, 0, 0, 0, 34};
        for (std::uint8_t byte : body) {
            bytes.push_back(byte);
        }
        return bytes;
    };
    deliver(relayed(99, 1, 1000 * Ms, 0), 1012 * Ms);
    deliver(relayed(99, 1, 1033 * Ms, 2), 1050 * Ms);  // sequence 1 went missing
    deliver(relayed(98, 1, 1000 * Ms, 3), 1100 * Ms);  // another run
    deliver(relayed(99, 0, 1000 * Ms, 4), 1100 * Ms);  // its own stamp
    EXPECT_EQ(tally.movementLatency.count(), 2u);
    // The two valid stamps took 12 and 17 ms. Either of the other two would have added 100 ms and
    // raised the maximum.
    EXPECT_EQ(tally.movementLatency.maxUs(), 17 * Ms);
    EXPECT_EQ(tally.stateRelay.received(), 2u);
    EXPECT_EQ(tally.stateRelay.missing(), 1u);
    // Counting by kind ignores the stamp, so all four messages appear here.
    EXPECT_EQ(tally.receivedByKind[34], 4u);
}

TEST_F(JoinedBot, countsKindsAndGivesUpOnALostConnection) {
    deliver({12, 1, 2, 3, 4, 8, 0, 0, 0, 0, 0, 0, 0, 0});  // RandomSeedUpdate behind a prefix
    deliver({7, 127, 0, 0, 1, 0x40, 0xBB, 0, 0});
    deliver({41, 0});  // too short to read
    deliver({18});
    EXPECT_EQ(tally.receivedByKind[8], 1u);
    EXPECT_EQ(tally.receivedByKind[7], 1u);
    EXPECT_EQ(tally.unreadable, 1u);
    EXPECT_EQ(bot.phase(), Bot::Phase::Gone);
    EXPECT_EQ(lines.back(), "bot 0: connection lost");
    // A playing bot would move several times in 100 ms; one that is gone must stay silent.
    runFor(0, 100 * Ms, true);
    EXPECT_TRUE(link.sent.empty());
    EXPECT_EQ(tally.audit.evaluate().participants, 0);
}

namespace {

// A bot that has not joined yet, run every millisecond while the test watches its requests.
class JoiningBot : public testing::Test {
protected:
    JoiningBot() : bot(plan(), link, tally, recordLine, true) {}
    static BotPlan plan() {
        BotPlan p;
        p.joinBudgetMs = 20'000;
        return p;
    }
    // Runs the bot over [fromUs, toUs) and returns the times at which it asked to join.
    std::vector<std::int64_t> runFor(std::int64_t fromUs, std::int64_t toUs) {
        std::vector<std::int64_t> requestTimes;
        for (std::int64_t now = fromUs; now < toUs; now += Ms) {
            const int before = link.joinRequests;
            bot.act(now, static_cast<std::uint32_t>(now / Ms), true);
            // A changed count means this very act asked, so its time is recorded.
            if (link.joinRequests != before) {
                requestTimes.push_back(now);
            }
        }
        return requestTimes;
    }
    void deliver(std::vector<std::uint8_t> bytes, std::int64_t nowUs) {
        bot.onMessage(bytes.data(), bytes.size(), nowUs);
    }

    RecordingLink link;
    RunTally tally{1};
    std::vector<std::string> lines;
    EventSink recordLine = [this](std::int64_t, const std::string& text) { lines.push_back(text); };
    Bot bot;
};

}  // namespace

TEST(JoinRepeatWait, growsFromOneSecondAndStaysAboveTheServersRejoinSilence) {
    // The wait doubles from one second, then is capped at 6 s where doubling would give 8.
    const std::int64_t expectedMs[] = {1000, 2000, 4000, 6000, 6000, 6000};
    for (int n = 1; n <= 6; ++n) {
        EXPECT_EQ(joinRepeatWaitUs(n), expectedMs[n - 1] * Ms) << "after request " << n;
    }
    // Doubling a thousand times would overflow 64 bits, so the cap has to hold for large counts
    // too.
    EXPECT_EQ(joinRepeatWaitUs(1000), 6000 * Ms);
}

TEST_F(JoiningBot, asksAgainWhileUnansweredAndGivesUpWhenItsBudgetRunsOut) {
    const std::int64_t startUs = 500 * Ms;
    std::vector<std::int64_t> asked = runFor(startUs, startUs + 25'000 * Ms);
    std::vector<std::int64_t> expected;
    // Running sums of the waits: 0, 1, 1+2, 3+4, 7+6, 13+6 seconds. The next would fall at 25 s,
    // beyond the 20 s budget. Starting at 500 ms shows that the schedule counts from the bot's
    // first act, not from time zero.
    for (std::int64_t atMs : {0, 1000, 3000, 7000, 13000, 19000}) {
        expected.push_back(startUs + atMs * Ms);
    }
    EXPECT_EQ(asked, expected);
    EXPECT_EQ(bot.joinRequests(), 6);
    EXPECT_EQ(bot.phase(), Bot::Phase::Gone);
    EXPECT_EQ(lines.back(),
              "bot 0: no answer to 6 join requests (server not running, wrong password, or "
              "full?)");
    EXPECT_TRUE(link.sent.empty());
}

TEST_F(JoiningBot, stopsAskingOnceAnsweredAndPlaysWithItsRepeatsCounted) {
    // Requests go out at 0 and 1000 ms; the third, due at 3000, is still ahead when the answer
    // comes.
    EXPECT_EQ(runFor(0, 2500 * Ms).size(), 2u);
    deliver({13}, 2500 * Ms);
    EXPECT_EQ(bot.phase(), Bot::Phase::Connected);
    EXPECT_TRUE(runFor(2500 * Ms, 10'000 * Ms).empty());
    deliver({33, 'm', 0}, 10'000 * Ms);
    deliver({39, 0}, 10'000 * Ms);
    EXPECT_EQ(bot.phase(), Bot::Phase::Playing);
    runFor(10'000 * Ms, 30'000 * Ms);  // past the budget: a bot that plays keeps playing
    EXPECT_EQ(bot.phase(), Bot::Phase::Playing);
    EXPECT_EQ(bot.joinRequests(), 2);
    EXPECT_GT(link.countOf(34), 0u);
}

TEST_F(JoiningBot, givesUpWhenConnectedWithoutANumberOrWhenItsRequestCannotBeSent) {
    runFor(0, 100 * Ms);
    deliver({13}, 100 * Ms);
    runFor(100 * Ms, 19'999 * Ms);
    EXPECT_EQ(bot.phase(), Bot::Phase::Connected);
    // The budget runs from the first act at 0 and is not restarted by the acceptance at 100 ms, so
    // it ends at 20,000 ms.
    runFor(19'999 * Ms, 20'001 * Ms);
    EXPECT_EQ(bot.phase(), Bot::Phase::Gone);
    EXPECT_EQ(lines.back(), "bot 0: connected but given no player number (game full?)");

    RecordingLink broken;
    broken.joinSendsWork = false;
    // Writes to the fixture's lines, so lines.back() below is this bot's message. A failed send
    // ends it on its first act, without waiting for a repeat.
    Bot unsent(plan(), broken, tally, recordLine, false);
    unsent.act(0, 0, false);
    EXPECT_EQ(unsent.phase(), Bot::Phase::Gone);
    EXPECT_EQ(lines.back(), "bot 0: could not send its join request");
}
