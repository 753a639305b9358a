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
    EXPECT_EQ(hold.dueAtUs(), BurstHold::NoneHeld);

    EXPECT_TRUE(hold.note(5000));  // the first: the update thread must look again
    EXPECT_EQ(hold.dueAtUs(), 5000 + BurstHold::GapUs);
    EXPECT_FALSE(hold.note(5010));  // the burst goes on: the thread already waits for it
    EXPECT_EQ(hold.dueAtUs(), 5010 + BurstHold::GapUs);

    // A burst that never pauses still has its partial datagram sent within the longest hold.
    for (std::int64_t at = 5020; at < 5000 + 2 * BurstHold::MaxHoldUs; at += 10) hold.note(at);
    EXPECT_EQ(hold.dueAtUs(), 5000 + BurstHold::MaxHoldUs);

    // Once the update thread takes them, the next hold starts a new one.
    hold.take();
    EXPECT_EQ(hold.dueAtUs(), BurstHold::NoneHeld);
    EXPECT_TRUE(hold.note(9000));
    EXPECT_EQ(hold.dueAtUs(), 9000 + BurstHold::GapUs);
}
