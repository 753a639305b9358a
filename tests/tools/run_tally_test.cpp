/*
 * Checks the bots' bookkeeping: the counting of relayed movement per stream, and the summary and
 * verdict drawn from a whole run. A RunTally collects what arrived and a RunOutline describes the
 * run, and formatSummary and runSucceeded judge the two together, so their verdicts must agree.
 */
#include "tools/bot_client/run_tally.h"

#include <gtest/gtest.h>

TEST(StateRelayTally, countsGapsAndLateArrivalsPerStream) {
    StateRelayTally relay;
    // The first number seen starts the stream, so 0 to 2 are not missing. From 3 to 9 there are
    // seven numbers and five came, which leaves two missing; 5 is late but not lost.
    for (std::uint32_t sequence : {3u, 4u, 6u, 5u, 9u}) {
        relay.note(0, 1, sequence);  // 7 and 8 never came; 5 came after 6
    }
    // Another pair of identifiers is another stream with its own start, and the totals add both: 5
    // + 2 = 7 received.
    relay.note(1, 0, 0);
    relay.note(1, 0, 1);
    EXPECT_EQ(relay.received(), 7u);
    EXPECT_EQ(relay.missing(), 2u);
    EXPECT_EQ(relay.outOfOrder(), 1u);
}

TEST(RunSummary, reportsKindsLossesAndLatencyAndJudgesTheRun) {
    RunTally tally(2);
    tally.receivedByKind[34] = 100;
    tally.receivedByKind[7] = 2;
    tally.movesSent = 120;
    for (int ms = 1; ms <= 100; ++ms) {
        tally.movementLatency.add(ms * 1000);
    }
    // Gives each bot its own slot, a map name and the presence of the other bot, which is enough
    // for the audit to find nothing lost.
    for (int bot = 0; bot < 2; ++bot) {
        tally.audit.noteSlot(bot, bot);
        tally.audit.noteMapName(bot);
        tally.audit.notePresent(bot, 1 - bot);
    }
    // The last list holds join requests per bot: bot 0 needed one and bot 1 three, so only bot 1
    // shows up as 1->3.
    RunOutline outline{60.0, 2, 2, 2, 0, {0, 1}, {1, 3}};

    std::string summary = formatSummary(tally, outline);
    EXPECT_NE(summary.find("joins: 1 needed repeats (bot->requests): 1->3"), std::string::npos)
        << summary;
    EXPECT_NE(summary.find("PlayerState               34         100"), std::string::npos)
        << summary;
    EXPECT_NE(summary.find("ConnectionListing"), std::string::npos);
    EXPECT_NE(summary.find("4 expected, 0 lost"), std::string::npos) << summary;
    EXPECT_NE(summary.find("(100 samples): p50 50.00 ms, p99 99.00 ms"), std::string::npos)
        << summary;
    EXPECT_NE(summary.find("result: ok"), std::string::npos);
    EXPECT_TRUE(runSucceeded(tally, outline));

    tally.audit.noteRespawnSent(0);  // bot 1 never saw it come back
    EXPECT_FALSE(runSucceeded(tally, outline));
    EXPECT_NE(formatSummary(tally, outline).find("result: FAILED"), std::string::npos);

    RunTally twice(2);  // a guaranteed message that came twice fails the run as well
    for (int bot = 0; bot < 2; ++bot) {
        twice.audit.noteSlot(bot, bot);
        twice.audit.noteMapName(bot);
        twice.audit.noteMapName(bot);
        twice.audit.notePresent(bot, 1 - bot);
    }
    // Makes sure the surplus was really noticed, so that the failed verdict below has the intended
    // cause.
    ASSERT_GT(twice.audit.evaluate().surplus, 0u);
    EXPECT_FALSE(runSucceeded(twice, outline));

    RunTally quiet(2);
    // The outline is shared by all the checks above, so it is changed only here, after the last
    // one that needs both bots playing.
    outline.botsPlaying = 1;
    EXPECT_FALSE(runSucceeded(quiet, outline));  // a bot that never got a player number fails
}
