// Redundant copies (TimingRules::redundantCopies): a reliable message of a marked channel rides
// again, unchanged, in the next datagrams until it is acknowledged; a layer that knows nothing of
// them takes the copies for resends and drops them; and the 60 Hz stream's latency at loss.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "layer_fixture.h"
#include "link_simulator.h"

namespace {

TimingRules withCopies(TimingRules rules, std::uint32_t channels, int copies) {
    rules.redundantChannels = channels;
    rules.redundantCopies = copies;
    return rules;
}

bool sameEnvelope(const ParsedEnvelope& a, const ParsedEnvelope& b) {
    return a.isAck == b.isAck && a.number == b.number && a.mode == b.mode &&
           a.channel == b.channel && a.channelSeq == b.channelSeq && a.splitId == b.splitId &&
           a.splitIndex == b.splitIndex && a.splitCount == b.splitCount &&
           a.bitLength == b.bitLength && a.data == b.data;
}

class RedundantCopies : public LayerTest {
protected:
    // Sends one message of `bytes` bytes filled with `fill` on the unmarked channel 0 and
    // returns the datagram it went in.
    std::vector<ParsedEnvelope> sendFiller(std::uint8_t fill) {
        time.advanceMs(1);
        EXPECT_TRUE(send(20, DeliveryMode::Guaranteed, SendPriority::Normal, 0, false, fill));
        const std::vector<Bytes> datagrams = update();
        EXPECT_EQ(datagrams.size(), 1u);
        return datagrams.empty() ? std::vector<ParsedEnvelope>{} : parseDatagram(datagrams[0]);
    }
};

// The message goes again in each of the next `copies` datagrams, byte for byte as it first went,
// until it is acknowledged; nothing else changes: an unmarked channel, a best-effort message and
// a layer without copies send each message once. Under both resend rules.
TEST_F(RedundantCopies, ridesTheNextDatagramsUntilAcknowledgedAtMostItsCopies) {
    constexpr std::uint8_t Marked = 3;
    const struct {
        const char* name;
        int copies;
        DeliveryMode mode;
        std::uint8_t channel;
        int ackedAfter;  // datagrams after the first once it is acknowledged (99: never)
        int expected;    // datagrams after the first that carry it again
    } cases[] = {
        {"one copy", 1, DeliveryMode::GuaranteedInOrder, Marked, 99, 1},
        {"two copies", 2, DeliveryMode::GuaranteedInOrder, Marked, 99, 2},
        {"three copies", 3, DeliveryMode::GuaranteedInOrder, Marked, 99, 3},
        {"more than the most", 9, DeliveryMode::GuaranteedInOrder, Marked, 99, 3},
        {"Guaranteed", 2, DeliveryMode::Guaranteed, Marked, 99, 2},
        {"GuaranteedLatest", 2, DeliveryMode::GuaranteedLatest, Marked, 99, 2},
        {"acknowledged after the first copy", 3, DeliveryMode::GuaranteedInOrder, Marked, 1, 1},
        {"acknowledged at once", 3, DeliveryMode::GuaranteedInOrder, Marked, 0, 0},
        {"BestEffort", 2, DeliveryMode::BestEffort, Marked, 99, 0},
        {"BestEffortLatest", 2, DeliveryMode::BestEffortLatest, Marked, 99, 0},
        {"unmarked channel", 2, DeliveryMode::GuaranteedInOrder, Marked + 1, 99, 0},
        {"no copies", 0, DeliveryMode::GuaranteedInOrder, Marked, 99, 0},
    };
    for (const TimingRules& timing : {TimingRules::classic(), TimingRules::responsive()}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) +
                         (timing.resend == ResendRule::Fixed ? ", classic" : ", responsive"));
            layer.setTimingRules(withCopies(timing, 1u << Marked, c.copies));
            layer.resetAll();
            ASSERT_TRUE(send(30, c.mode, SendPriority::Normal, c.channel, false, 0x77));
            const std::vector<ParsedEnvelope> first = updateParsed();
            ASSERT_EQ(first.size(), 1u);
            const ParsedEnvelope original = first[0];
            // A copy never makes a datagram go by itself.
            EXPECT_TRUE(update().empty());

            int carried = 0;
            for (int datagram = 1; datagram <= 5; ++datagram) {
                if (datagram > c.ackedAfter && modeIsReliable(c.mode)) {
                    receive({ackOf(original.number)});
                }
                const std::vector<ParsedEnvelope> sent =
                    sendFiller(static_cast<std::uint8_t>(datagram));
                for (const ParsedEnvelope& envelope : sent) {
                    if (envelope.number != original.number) continue;
                    EXPECT_TRUE(sameEnvelope(envelope, original)) << "datagram " << datagram;
                    EXPECT_EQ(carried, datagram - 1) << "only in the datagrams right after";
                    ++carried;
                }
            }
            EXPECT_EQ(carried, c.expected);
            EXPECT_EQ(layer.redundantCopiesSent(), static_cast<std::uint32_t>(c.expected));
            EXPECT_EQ(layer.envelopesResent(), 0u) << "a copy is no resend";
        }
    }
}

// A copy that does not fit the room a datagram has left waits for one that has room, and the
// smaller ones behind it go meanwhile.
TEST_F(RedundantCopies, aCopyThatDoesNotFitWaitsForADatagramWithRoom) {
    layer.setTimingRules(withCopies(TimingRules::responsive(), 1u << 2, 1));
    ASSERT_TRUE(send(300, DeliveryMode::Guaranteed, SendPriority::Normal, 2, false, 0x11));
    ASSERT_TRUE(send(10, DeliveryMode::Guaranteed, SendPriority::Normal, 2, false, 0x22));
    const std::vector<ParsedEnvelope> first = updateParsed();
    ASSERT_EQ(first.size(), 2u);
    time.advanceMs(1);
    // 250 bytes of new message leave no room for the 300-byte copy, but some for the small one.
    ASSERT_TRUE(send(250, DeliveryMode::Guaranteed, SendPriority::Normal, 0, false, 0x33));
    std::vector<ParsedEnvelope> second = updateParsed();
    ASSERT_EQ(second.size(), 2u);
    EXPECT_TRUE(sameEnvelope(second[1], first[1]));
    const std::vector<ParsedEnvelope> third = sendFiller(0x44);
    ASSERT_EQ(third.size(), 2u);
    EXPECT_TRUE(sameEnvelope(third[1], first[0]));
    EXPECT_EQ(layer.redundantCopiesSent(), 2u);
}

// The acknowledgement of a message whose first send was lost answers its copy: the round trip is
// taken from the send that fits the estimate, and the resend time-out does not stretch by the
// gap between the datagrams.
TEST_F(RedundantCopies, anAcknowledgedCopyDoesNotStretchTheRoundTrip) {
    layer.setTimingRules(withCopies(TimingRules::responsive(), 1u, 1));
    DeliveryLayer reference(time);
    reference.setTimingProfile(TimingProfile::Responsive);
    const auto sendAndAck = [&](std::uint32_t roundTripMs) {
        ASSERT_TRUE(send(10, DeliveryMode::GuaranteedInOrder));
        const std::vector<ParsedEnvelope> sent = updateParsed();
        ASSERT_EQ(sent.size(), 1u);
        time.advanceMs(roundTripMs);
        receive({ackOf(sent[0].number)});
        reference.addRoundTripSample(roundTripMs);
    };
    for (int i = 0; i < 4; ++i) {
        sendAndAck(50);
    }
    ASSERT_EQ(layer.resendTimeoutMs(), reference.resendTimeoutMs());

    // The first send is lost, the copy 16 ms later arrives and is acknowledged 50 ms after it.
    ASSERT_TRUE(send(10, DeliveryMode::GuaranteedInOrder, SendPriority::Normal, 0, false, 1));
    const std::vector<ParsedEnvelope> lost = updateParsed();
    ASSERT_EQ(lost.size(), 1u);
    time.advanceMs(16);
    const std::vector<ParsedEnvelope> withCopy = sendFiller(2);
    ASSERT_EQ(withCopy.size(), 2u);
    time.advanceMs(50);
    receive({ackOf(lost[0].number), ackOf(withCopy[0].number)});
    reference.addRoundTripSample(50);
    reference.addRoundTripSample(50);
    EXPECT_EQ(layer.resendTimeoutMs(), reference.resendTimeoutMs());
}

// A receiver that knows nothing of copies (either named timing, as it is) takes each message once
// and in order over a link that loses, duplicates and reorders, and acknowledges every copy.
TEST(RedundantCopiesOverALink, aPlainReceiverTakesEachMessageOnceInOrder) {
    for (const TimingRules& receiverTiming : {TimingRules::classic(), TimingRules::responsive()}) {
        for (const TimingRules& senderTiming :
             {TimingRules::classic(), TimingRules::responsive()}) {
            for (std::uint64_t seed : {1, 2, 3}) {
                SCOPED_TRACE(seedNote(seed, TerribleLink));
                LinkedPair pair(seed, TerribleLink);
                pair.a.setTimingRules(withCopies(senderTiming, 1u << 5, 2));
                pair.b.setTimingRules(receiverTiming);
                constexpr int Count = 300;
                std::uint32_t expected = 0;
                int delivered = 0;
                for (int tick = 0; tick < 6000 && (delivered < Count || !pair.settled()); ++tick) {
                    if (tick < Count) {
                        const Payload payload{static_cast<std::uint32_t>(tick), 0,
                                              static_cast<std::uint32_t>(tick)};
                        ASSERT_TRUE(pair.a.queueMessage(
                            makePayload(payload, 60), SendPriority::Normal,
                            DeliveryMode::GuaranteedInOrder, 5, false, pair.mtu));
                    }
                    pair.tick();
                    std::unique_ptr<std::uint8_t[]> data;
                    while (const std::int32_t bits = pair.b.takeDelivered(data)) {
                        Payload payload;
                        ASSERT_TRUE(readPayload(data.get(), bits, payload));
                        ASSERT_EQ(payload.index, expected);
                        ++expected;
                        ++delivered;
                    }
                }
                EXPECT_EQ(delivered, Count);
                EXPECT_TRUE(pair.settled());
                EXPECT_GT(pair.a.redundantCopiesSent(), 0u);
                EXPECT_GE(pair.b.dropCounts().duplicates, pair.a.redundantCopiesSent() / 2);
            }
        }
    }
}

}  // namespace
