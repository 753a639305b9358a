// When the last datagram of a burst goes, in exact microseconds.

#include "peer/burst_hold.h"

#include <gtest/gtest.h>

TEST(BurstHold, aMessageContinuesABurstOnlyWithinTheGap) {
    const struct {
        std::int64_t previousUs;
        std::int64_t nowUs;
        bool continues;
    } cases[] = {
        {1000, 1000, true},
        {1000, 1000 + BurstHold::GapUs - 1, true},
        {1000, 1000 + BurstHold::GapUs, false},  // an echo's next request comes a round trip on
        {BurstHold::LongAgo, 0, false},          // a connection's first message
        {BurstHold::LongAgo, BurstHold::LongAgo + 5, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.previousUs << " -> " << c.nowUs);
        EXPECT_EQ(BurstHold::continues(c.previousUs, c.nowUs), c.continues);
    }
}

TEST(BurstHold, heldDatagramsAreDueAGapAfterTheLastHoldAndNeverPastTheLongestHold) {
    BurstHold hold;
    EXPECT_EQ(hold.dueAtUs(0), BurstHold::NoneHeld);

    EXPECT_TRUE(hold.note(5000));  // the first: the update thread must look again
    EXPECT_EQ(hold.dueAtUs(0), 5000 + BurstHold::GapUs);
    EXPECT_FALSE(hold.note(5010));  // the burst goes on: the thread already waits for it
    EXPECT_EQ(hold.dueAtUs(0), 5010 + BurstHold::GapUs);

    // A burst that never pauses still has its partial datagram sent within the longest hold.
    for (std::int64_t at = 5020; at < 5000 + 2 * BurstHold::MaxHoldUs; at += 10) hold.note(at);
    EXPECT_EQ(hold.dueAtUs(0), 5000 + BurstHold::MaxHoldUs);

    // Once the update thread takes them, the next hold starts a new one.
    hold.take();
    EXPECT_EQ(hold.dueAtUs(0), BurstHold::NoneHeld);
    EXPECT_TRUE(hold.note(9000));
    EXPECT_EQ(hold.dueAtUs(0), 9000 + BurstHold::GapUs);
}

// A send call that outlasts the gap, waiting for a lock or sending a run, does not end the burst:
// the gap counts from the end of the call, and only the longest hold ends it meanwhile.
TEST(BurstHold, aSendCallInProgressKeepsTheBurstGoingUntilTheLongestHold) {
    BurstHold hold;
    hold.enterSend();
    EXPECT_TRUE(hold.note(5000));
    EXPECT_EQ(hold.dueAtUs(5000), 5000 + BurstHold::GapUs);
    EXPECT_EQ(hold.dueAtUs(5300), 5300 + BurstHold::GapUs) << "looked at again a gap later";
    EXPECT_EQ(hold.dueAtUs(5990), 5000 + BurstHold::MaxHoldUs);
    hold.leaveSend(5400);
    EXPECT_EQ(hold.dueAtUs(5400), 5400 + BurstHold::GapUs);
    EXPECT_EQ(hold.dueAtUs(5900), 5400 + BurstHold::GapUs) << "nobody inside: the gap has passed";

    // Two threads: the burst goes on while either is inside, from the later one's end.
    hold.take();
    hold.enterSend();
    hold.enterSend();
    EXPECT_TRUE(hold.note(7000));
    hold.leaveSend(7100);
    EXPECT_EQ(hold.dueAtUs(7500), 7500 + BurstHold::GapUs);
    hold.leaveSend(7050);
    EXPECT_EQ(hold.dueAtUs(7500), 7100 + BurstHold::GapUs);
}
