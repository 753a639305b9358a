// A layer runs whatever its TimingRules say, one rule at a time: each group of rules of one named
// timing, set among the others of the other, does what it does in its own timing, and the rest
// stays as it was.

#include <gtest/gtest.h>

#include <vector>

#include "layer_fixture.h"
#include "link_simulator.h"
#include "timing_mix.h"

namespace {

constexpr TimingRules Classic = TimingRules::classic();
constexpr TimingRules Responsive = TimingRules::responsive();

using TimingRulesTest = LayerTest;

// An acknowledgement waits as the acknowledgement rules say: the classic ones hold it for a
// quarter of the resend time-out and one millisecond more, the responsive ones for a millisecond.
// The quarter is of whatever time-out the resend rule beside them keeps.
TEST_F(TimingRulesTest, anAcknowledgementWaitsAsTheAcknowledgementRulesSay) {
    const struct {
        TimingRules rules;
        std::uint32_t delayMs;
    } cases[] = {
        {Classic, 1000 / 4 + 1},
        {withRules(Classic, RuleGroup::Acknowledgements, Responsive), 1},
        {Responsive, 1},
        {withRules(Responsive, RuleGroup::Acknowledgements, Classic), 250 / 4 + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(timingName(c.rules)) + ", delay " + std::to_string(c.delayMs));
        layer.resetAll();
        layer.setTimingRules(c.rules);
        receive({RemoteEnvelope{.number = 7}});
        EXPECT_EQ(layer.msUntilWork(), c.delayMs);
        time.advanceMs(c.delayMs - 1);
        EXPECT_TRUE(update().empty());
        time.advanceMs(1);
        EXPECT_EQ(ackedNumbers(updateParsed()), std::vector<std::uint16_t>{7});
        // The resend rule and the window kept theirs.
        EXPECT_EQ(layer.resendTimeoutMs(), c.rules.resend == ResendRule::Fixed ? 1000u : 250u);
        EXPECT_EQ(layer.window(), c.rules.initialWindow);
    }
}

// How many new envelopes go is the window rule's alone, and when the first of them goes again
// the resend rule's alone. The classic timing with the responsive window lets 64 go, resends all
// of them after 1000 ms, and once all but the first are acknowledged lets 110 more go (the window
// cut to 48 by the resend, grown by 63); the responsive timing with the classic window lets 10
// go, resends the first alone after 250 ms, and lets none go while the first is unacknowledged
// (its slots still count).
TEST_F(TimingRulesTest, theWindowRuleAloneSaysHowManyGo) {
    const struct {
        TimingRules rules;
        std::size_t first;
        std::uint32_t resendAfterMs;
        std::size_t resent;
        std::size_t afterAcks;
    } cases[] = {
        {withRules(Classic, RuleGroup::Window, Responsive), 64, 1000 + 1, 64, 110},
        {withRules(Responsive, RuleGroup::Window, Classic), 10, 250, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + " at first");
        layer.resetAll();
        layer.setTimingRules(c.rules);
        for (int i = 0; i < 200; ++i) ASSERT_TRUE(send(400));  // one to a datagram
        const auto first = messagesOnly(updateParsed());
        ASSERT_EQ(first.size(), c.first);
        EXPECT_EQ(layer.window(), static_cast<std::int32_t>(c.first));
        EXPECT_TRUE(update().empty()) << "window full";
        time.advanceMs(c.resendAfterMs - 1);
        EXPECT_TRUE(update().empty());
        time.advanceMs(1);
        const auto resent = messagesOnly(updateParsed());
        ASSERT_EQ(resent.size(), c.resent);
        EXPECT_EQ(resent[0].number, first[0].number);
        std::vector<RemoteEnvelope> acks;
        for (std::size_t i = 1; i < first.size(); ++i) acks.push_back(ackOf(first[i].number));
        receive(acks);
        EXPECT_EQ(messagesOnly(updateParsed()).size(), c.afterAcks);
    }
}

// The resend time-out is the resend rule's alone. The classic timing with the round-trip rule
// measures its own and is not told one, and its acknowledgements, held for a quarter of the
// time-out, follow the measurement; the responsive timing with the fixed rule is told its
// time-out and measures none, while its window and acknowledgements stay responsive.
TEST_F(TimingRulesTest, theResendRuleAloneFindsTheTimeOut) {
    layer.setTimingRules(withRules(Classic, RuleGroup::Resends, Responsive));
    EXPECT_EQ(layer.resendTimeoutMs(), 250u) << "the most, before a measurement";
    layer.addRoundTripSample(40);
    EXPECT_EQ(layer.resendTimeoutMs(), 120u);  // 40 + 4 * 20
    layer.setResendTimeout(2400);
    EXPECT_EQ(layer.resendTimeoutMs(), 120u);
    receive({RemoteEnvelope{.number = 3}});
    EXPECT_EQ(layer.msUntilWork(), 120u / 4 + 1);
    EXPECT_EQ(layer.window(), Classic.initialWindow);

    layer.resetAll();
    layer.setTimingRules(withRules(Responsive, RuleGroup::Resends, Classic));
    EXPECT_EQ(layer.resendTimeoutMs(), 1000u);
    layer.addRoundTripSample(40);
    EXPECT_EQ(layer.resendTimeoutMs(), 1000u);
    layer.setResendTimeout(2400);
    EXPECT_EQ(layer.resendTimeoutMs(), 2400u);
    receive({RemoteEnvelope{.number = 3}});
    EXPECT_EQ(layer.msUntilWork(), 1u);
    EXPECT_EQ(layer.window(), Responsive.initialWindow);
}

}  // namespace
