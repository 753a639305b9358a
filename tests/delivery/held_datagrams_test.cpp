// Holding partial datagrams: while the owner expects more messages, new ones go out only in full
// datagrams, and whatever else falls due still goes, with new messages riding along.

#include <gtest/gtest.h>

#include "layer_fixture.h"

namespace {

class HeldDatagrams : public LayerTest {
protected:
    static constexpr int MessageBytes = 40;

    void SetUp() override { layer.setTimingProfile(TimingProfile::Responsive); }

    void queue(int count) {
        for (int i = 0; i < count; ++i) ASSERT_TRUE(send(MessageBytes));
    }
    static std::vector<std::uint16_t> numbersOf(const std::vector<ParsedEnvelope>& envelopes) {
        std::vector<std::uint16_t> numbers;
        for (const ParsedEnvelope& envelope : envelopes) numbers.push_back(envelope.number);
        return numbers;
    }
    static std::vector<std::uint16_t> numbersFrom(int first, int count) {
        std::vector<std::uint16_t> numbers;
        for (int i = 0; i < count; ++i) numbers.push_back(static_cast<std::uint16_t>(first + i));
        return numbers;
    }
};

// A burst waits until it fills a run of datagrams, which goes together (one system call for the
// owner), and what is left waits for the next run or the release. In the responsive timing: the
// classic one's first window of 10 is less than a run.
TEST_F(HeldDatagrams, aBurstGoesInRunsOfFullDatagramsAndTheRestOnRelease) {
    constexpr int LargeBytes = 400;  // one to a datagram
    layer.holdPartialDatagrams(Mtu);
    std::vector<Bytes> run;
    int queued = 0;
    while (run.empty() && queued < 100) {
        ASSERT_TRUE(send(LargeBytes));
        ++queued;
        run = update();
    }
    // Nothing went before the burst filled a run; then all but the last message went at once.
    ASSERT_GE(static_cast<int>(run.size()), DeliveryLayer::HeldRunDatagrams);
    EXPECT_EQ(static_cast<int>(run.size()), queued - 1);
    for (const Bytes& datagram : run) {
        EXPECT_EQ(parseDatagram(datagram).size(), 1u);
    }
    EXPECT_EQ(layer.queuedForSending(), 1);
    // What waits is no work: the owner need not wake for it.
    EXPECT_FALSE(layer.hasWork());
    EXPECT_TRUE(update().empty());

    // Small messages behind it wait with it, and the release sends them all in one datagram.
    queue(3);
    EXPECT_TRUE(update().empty());
    layer.releasePartialDatagrams();
    EXPECT_TRUE(layer.hasWork());
    const auto rest = updateParsed();
    EXPECT_EQ(numbersOf(rest), numbersFrom(queued - 1, 4));
    EXPECT_EQ(layer.queuedForSending(), 0);
}

class HeldDatagramsInBothProfiles : public HeldDatagrams,
                                    public testing::WithParamInterface<TimingProfile> {
protected:
    void SetUp() override { layer.setTimingProfile(GetParam()); }
};

TEST_P(HeldDatagramsInBothProfiles, dueAcknowledgementsTakeTheWaitingMessagesAlong) {
    layer.holdPartialDatagrams(Mtu);
    queue(3);
    EXPECT_TRUE(update().empty());
    receive({RemoteEnvelope{.number = 70}});
    // Due within a millisecond in the responsive timing, after the classic timing's delay.
    std::uint32_t untilAck = layer.msUntilWork();
    ASSERT_NE(untilAck, DeliveryLayer::NothingDueMs);
    time.advanceMs(untilAck);
    while (layer.msUntilWork() != 0) time.advanceMs(1);
    const auto sent = updateParsed();
    EXPECT_EQ(ackedNumbers(sent), std::vector<std::uint16_t>{70});
    EXPECT_EQ(numbersOf(messagesOnly(sent)), numbersFrom(0, 3));
    EXPECT_TRUE(layer.holdingPartialDatagrams());
}

TEST_P(HeldDatagramsInBothProfiles, aDueResendTakesTheWaitingMessagesAlong) {
    ASSERT_TRUE(send(MessageBytes));
    ASSERT_EQ(update().size(), 1u);
    layer.holdPartialDatagrams(Mtu);
    queue(2);
    EXPECT_TRUE(update().empty());
    time.advanceMs(layer.msUntilWork());
    const auto sent = messagesOnly(updateParsed());
    EXPECT_EQ(numbersOf(sent), numbersFrom(0, 3));
}

TEST_P(HeldDatagramsInBothProfiles, resetReleasesTheHold) {
    layer.holdPartialDatagrams(Mtu);
    layer.resetAll();
    EXPECT_FALSE(layer.holdingPartialDatagrams());
    queue(1);
    EXPECT_EQ(update().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Timings, HeldDatagramsInBothProfiles,
                         testing::Values(TimingProfile::Parts, TimingProfile::Responsive),
                         [](const testing::TestParamInfo<TimingProfile>& param) {
                             return param.param == TimingProfile::Responsive ? "responsive"
                                                                             : "classic";
                         });

}  // namespace
