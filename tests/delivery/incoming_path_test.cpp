/*
 * Feeds hand-built envelopes into a DeliveryLayer and checks what the application receives, what
 * is acknowledged and what the drop counters record. A test encodes RemoteEnvelope values into a
 * datagram, passes it in through receive or handleDatagram, then drains the delivered messages
 * with takeAll. Acknowledgements leave only on a later update, so tests first advance the
 * simulated clock by 251 ms, just past the 250 ms after which they are due. takeAll empties the
 * queue, so each check sees only what was delivered since the previous one.
 */
#include <gtest/gtest.h>

#include "layer_fixture.h"

using IncomingPath = LayerTest;

namespace {

// The payload repeats the channel and its value, so a test can read the delivery order from the
// message bytes alone: byte 0 is the channel, byte 1 the value.
RemoteEnvelope inOrder(std::uint16_t number, std::uint8_t channel, std::uint8_t channelSeq) {
    return {.number = number,
            .mode = DeliveryMode::GuaranteedInOrder,
            .data = {channel, channelSeq},
            .channel = channel,
            .channelSeq = channelSeq};
}

// Always uses channel 1, so successive calls compete for the same newest value. The single payload
// byte is that value, which shows which messages survived.
RemoteEnvelope latest(std::uint16_t number, std::uint8_t channelSeq,
                      DeliveryMode mode = DeliveryMode::BestEffortLatest) {
    return {.number = number,
            .mode = mode,
            .data = {channelSeq},
            .channel = 1,
            .channelSeq = channelSeq};
}

RemoteEnvelope splitPiece(std::uint16_t number, std::uint16_t splitId, std::uint16_t index,
                          std::uint16_t count, Bytes data) {
    return RemoteEnvelope{.number = number,
                          .data = std::move(data),
                          .splitId = splitId,
                          .splitIndex = index,
                          .splitCount = count};
}

// Reduces each message to the byte at one position, for comparison with a short list. Position 1
// gives the channel value of an inOrder message; at() throws on a message too short to have that
// byte.
std::vector<std::uint8_t> firstBytes(const std::vector<Bytes>& messages, std::size_t at = 0) {
    std::vector<std::uint8_t> values;
    for (const Bytes& message : messages) values.push_back(message.at(at));
    return values;
}

}  // namespace

TEST_F(IncomingPath, freshLayerReportsNothing) {
    std::unique_ptr<std::uint8_t[]> data;
    // A result of 0 means that nothing is waiting, and takeAll ends its loop on it. The pointer
    // must stay null in that case.
    EXPECT_EQ(layer.takeDelivered(data), 0);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(layer.envelopesSent(), 0u);
    EXPECT_EQ(layer.envelopesReceived(), 0u);
    EXPECT_EQ(layer.bytesReceived(), 0u);
    EXPECT_EQ(layer.lastReceiveAt(), 0u);
    EXPECT_EQ(layer.window(), 10);
    EXPECT_EQ(layer.resendRatio(), 0.0);
    EXPECT_FALSE(layer.connectionLost());
    EXPECT_FALSE(layer.dataTampered());
}

TEST_F(IncomingPath, datagramsOfOneByteAreIgnoredAndLongerOnesCounted) {
    const std::uint8_t bytes[100] = {};
    layer.handleDatagram(bytes, 1);
    // A null pointer is ignored whatever length comes with it, and like the single byte it leaves
    // the byte count at 0.
    layer.handleDatagram(nullptr, 50);
    EXPECT_EQ(layer.bytesReceived(), 0u);
    layer.handleDatagram(bytes, 2);
    // 2 bytes plus 28 for the IP and UDP headers. Traffic counts as received even when no envelope
    // can be read from it.
    EXPECT_EQ(layer.bytesReceived(), 30u);
    EXPECT_EQ(layer.lastReceiveAt(), 100000u);
    EXPECT_EQ(layer.envelopesReceived(), 0u);
    time.advanceMs(5);
    // 5 header bytes and 97 of data make 102, so passing only 100 cuts the data short. The count
    // still grows by 100 + 28, from 30 to 158.
    const Bytes datagram = remoteDatagram({RemoteEnvelope{.number = 1, .data = Bytes(97, 1)}});
    ASSERT_EQ(datagram.size(), 102u);
    layer.handleDatagram(datagram.data(), 100);  // cut short: the envelope does not parse
    EXPECT_EQ(layer.bytesReceived(), 158u);
    EXPECT_EQ(layer.lastReceiveAt(), 100005u);
    EXPECT_TRUE(takeAll(layer).empty());
    EXPECT_EQ(layer.dropCounts().malformedDatagrams, 2u);  // the 2 zero bytes too
}

TEST_F(IncomingPath, duplicatesAreAcknowledgedAgainButDeliveredOnce) {
    receive({RemoteEnvelope{.number = 12}});
    receive({RemoteEnvelope{.number = 12}});
    EXPECT_EQ(takeAll(layer).size(), 1u);
    EXPECT_EQ(layer.envelopesReceived(), 2u);
    EXPECT_EQ(layer.dropCounts().duplicates, 1u);
    time.advanceMs(251);
    // Both copies are acknowledged, since the sender may have missed the first answer.
    EXPECT_EQ(ackedNumbers(updateParsed()), (std::vector<std::uint16_t>{12, 12}));

    // Brings the clock to 19999 ms after the first copy. With the next step to exactly 20000, the
    // test covers both sides of that boundary, and each copy adds one to the duplicate count.
    time.advanceMs(20000 - 251 - 1);
    receive({RemoteEnvelope{.number = 12}});
    EXPECT_TRUE(takeAll(layer).empty());
    time.advanceMs(1);  // 20000 ms after its acceptance
    receive({RemoteEnvelope{.number = 12}});
    EXPECT_TRUE(takeAll(layer).empty());
    EXPECT_EQ(layer.dropCounts().duplicates, 3u);
}

// A resend can come any time after its message was taken in: its acknowledgements lost again
// and again, or its datagram held up by the network. In every mode it is acknowledged each time
// and delivered once, the pieces of a split message too, in both profiles.
TEST_F(IncomingPath, aRepeatIsDeliveredOnceHoweverLateItComes) {
    const struct {
        const char* name;
        std::vector<RemoteEnvelope> envelopes;
        std::vector<std::uint16_t> acked;  // by each copy
    } cases[] = {
        {"Guaranteed", {RemoteEnvelope{.number = 7}}, {7}},
        {"GuaranteedInOrder", {inOrder(7, 4, 0)}, {7}},
        {"GuaranteedLatest", {latest(7, 9, DeliveryMode::GuaranteedLatest)}, {7}},
        {"BestEffort", {RemoteEnvelope{.number = 7, .mode = DeliveryMode::BestEffort}}, {}},
        {"BestEffortLatest", {latest(7, 9)}, {}},
        {"split Guaranteed", {splitPiece(7, 3, 0, 2, {1, 2}), splitPiece(8, 3, 1, 2, {3})}, {7, 8}},
    };
    for (const TimingProfile profile : {TimingProfile::Parts, TimingProfile::Responsive}) {
        for (const std::uint32_t lateMs : {20000u, 20001u, 60000u, 3600000u}) {
            for (const auto& c : cases) {
                SCOPED_TRACE(std::string(c.name) + " repeated after " + std::to_string(lateMs) +
                             " ms, " + (profile == TimingProfile::Parts ? "parts" : "responsive"));
                // Each case needs its own layer because all of them use number 7, which would
                // otherwise be a repeat from the second case on. The clock is shared and just
                // keeps running.
                DeliveryLayer fresh(time);
                fresh.setTimingProfile(profile);
                const Bytes datagram = remoteDatagram(c.envelopes);
                std::vector<std::uint16_t> acked;
                for (int copy = 0; copy < 3; ++copy) {
                    fresh.handleDatagram(datagram.data(), static_cast<int>(datagram.size()));
                    EXPECT_EQ(takeAll(fresh).size(), copy == 0 ? 1u : 0u) << "copy " << copy;
                    // No update runs between the copies, so their acknowledgements pile up until
                    // the single one after the loop. The split case then expects 7, 8, 7, 8, 7, 8,
                    // and the BestEffort modes expect none.
                    acked.insert(acked.end(), c.acked.begin(), c.acked.end());
                    time.advanceMs(lateMs);
                }
                CaptureSink acks;
                fresh.update(acks, PeerAddress{0x0100007F, 4000}, Mtu);
                EXPECT_EQ(ackedNumbers(parseAll(acks.datagrams)), acked);
            }
        }
    }
}

TEST_F(IncomingPath, inOrderChannelReleasesHeldMessagesInSequence) {
    // Value 2 has to wait for 0 and 1. Byte 1 of each payload is compared below, so the expected
    // lists hold channel values, not envelope numbers.
    receive({inOrder(1, 0, 2)});
    receive({inOrder(2, 5, 1)});  // another channel waits for its own value 0
    EXPECT_TRUE(takeAll(layer).empty());
    receive({inOrder(3, 0, 0), inOrder(4, 5, 0)});
    // Channel 0 delivers 0 and nothing more; channel 5 then delivers 0 and its held 1.
    EXPECT_EQ(firstBytes(takeAll(layer), 1), (std::vector<std::uint8_t>{0, 0, 1}));
    receive({inOrder(5, 0, 1)});
    EXPECT_EQ(firstBytes(takeAll(layer), 1), (std::vector<std::uint8_t>{1, 2}));
}

TEST_F(IncomingPath, inOrderValuesWrapFrom255To0) {
    std::vector<std::uint8_t> delivered;
    for (int value = 0; value < 300; ++value) {
        // Pairs arrive swapped: 1, 0, 3, 2, ...
        const int sent = value % 2 == 0 ? value + 1 : value - 1;
        // Envelope numbers rise steadily while the channel values come swapped and are cut to 8
        // bits. At the wrap, 255 is held until 254 arrives, then 257, sent as 1, is held until 256
        // arrives as 0.
        receive({inOrder(static_cast<std::uint16_t>(value), 3, static_cast<std::uint8_t>(sent))});
        for (std::uint8_t got : firstBytes(takeAll(layer), 1)) delivered.push_back(got);
    }
    ASSERT_EQ(delivered.size(), 300u);
    for (std::size_t i = 0; i < delivered.size(); ++i) {
        EXPECT_EQ(delivered[i], static_cast<std::uint8_t>(i));
    }
}

TEST_F(IncomingPath, inOrderRepeatAfterTheDuplicateWindowIsNotDeliveredAgain) {
    // A resend that arrives 20000 ms or more after its first copy was taken in (its
    // acknowledgements lost, or the datagram held up) must neither come out twice nor be held
    // until the channel's values come round again, where it would take a later message's place.
    receive({inOrder(1, 2, 0), inOrder(3, 2, 2)});  // 2 is held, waiting for 1
    EXPECT_EQ(firstBytes(takeAll(layer), 1), (std::vector<std::uint8_t>{0}));
    time.advanceMs(20000);
    // Value 0 has already been delivered and value 2 is still held, yet both copies must be
    // recognised as repeats. They are counted apart from ordinary duplicates and acknowledged
    // again.
    receive({inOrder(1, 2, 0), inOrder(3, 2, 2)});
    EXPECT_TRUE(takeAll(layer).empty());
    EXPECT_EQ(layer.dropCounts().lateInOrderRepeats, 2u);
    EXPECT_EQ(ackedNumbers(updateParsed()), (std::vector<std::uint16_t>{1, 3, 1, 3}));

    // The channel goes on through a whole turn of its values, each once and in order.
    receive({inOrder(4, 2, 1)});
    std::vector<std::uint8_t> delivered = firstBytes(takeAll(layer), 1);
    // Value 1 has just released itself and the held 2, so the run resumes at 3 and gives 2 + 297 =
    // 299 messages. It has to pass 256, which travels as 0: a repeat of 0 wrongly kept from
    // earlier would surface there in place of the new message.
    for (int value = 3; value < 300; ++value) {
        receive(
            {inOrder(static_cast<std::uint16_t>(value + 2), 2, static_cast<std::uint8_t>(value))});
        for (std::uint8_t got : firstBytes(takeAll(layer), 1)) delivered.push_back(got);
    }
    ASSERT_EQ(delivered.size(), 299u);
    for (std::size_t i = 0; i < delivered.size(); ++i) {
        EXPECT_EQ(delivered[i], static_cast<std::uint8_t>(i + 1)) << i;
    }
}

TEST_F(IncomingPath, latestModesDropValuesOlderThanTheNewestAccepted) {
    // 3 arrives after 5 and is dropped as stale, while 6 is newer and passes.
    receive({latest(1, 5), latest(2, 3), latest(3, 6, DeliveryMode::GuaranteedLatest)});
    EXPECT_EQ(firstBytes(takeAll(layer)), (std::vector<std::uint8_t>{5, 6}));
    EXPECT_EQ(layer.dropCounts().staleLatest, 1u);

    DeliveryLayer fresh(time);
    // The two envelopes with value 128 have different numbers, so the duplicate check plays no
    // part and only the newest accepted value decides their fate.
    for (const auto& [number, value] :
         {std::pair{10, 128}, std::pair{11, 127}, std::pair{12, 128}}) {
        const Bytes datagram = remoteDatagram(
            {latest(static_cast<std::uint16_t>(number), static_cast<std::uint8_t>(value))});
        fresh.handleDatagram(datagram.data(), static_cast<int>(datagram.size()));
    }
    // With nothing accepted yet 128 is too old; after 127, 128 is newer.
    EXPECT_EQ(firstBytes(takeAll(fresh)), (std::vector<std::uint8_t>{127, 128}));
}

TEST_F(IncomingPath, piecesJoinInAnyOrderInterleavedWithOtherMessages) {
    const auto piece = [](std::uint16_t number, std::uint16_t splitId, std::uint16_t index,
                          std::uint16_t count, Bytes data) {
        return RemoteEnvelope{.number = number,
                              .data = std::move(data),
                              .splitId = splitId,
                              .splitIndex = index,
                              .splitCount = count};
    };
    // Split message 7 gets its last piece first and split message 8 its second. The third datagram
    // completes 8 before 7, so 8 is delivered first although 7 was begun earlier.
    receive({piece(10, 7, 2, 3, {9}), piece(20, 8, 1, 2, {0xB1, 0xB2})});
    receive({piece(8, 7, 0, 3, {1, 2, 3})});
    EXPECT_TRUE(takeAll(layer).empty());
    receive({piece(19, 8, 0, 2, {0xA1, 0xA2}), piece(9, 7, 1, 3, {4, 5, 6})});
    std::vector<int> bitLengths;
    const auto delivered = takeAll(layer, &bitLengths);
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0], (Bytes{0xA1, 0xA2, 0xB1, 0xB2}));
    EXPECT_EQ(delivered[1], (Bytes{1, 2, 3, 4, 5, 6, 9}));
    // Lengths are reported in bits over the joined data: 4 bytes give 32 and 7 bytes give 56.
    EXPECT_EQ(bitLengths, (std::vector<int>{32, 56}));
}

TEST_F(IncomingPath, failedDigestIsNeitherDeliveredNorAcknowledgedAndMarksTheLayer) {
    receive({RemoteEnvelope{
        .number = 30, .data = {1, 2, 3}, .withDigest = true, .corruptDigest = true}});
    EXPECT_TRUE(layer.dataTampered());
    EXPECT_TRUE(takeAll(layer).empty());
    time.advanceMs(1000);
    // 1000 ms is well past the acknowledgement delay, so an empty update shows that none was
    // queued. The sender will therefore send the message again.
    EXPECT_TRUE(update().empty());
    // The intact copy reuses number 30 and must be accepted, so the failed one may not have been
    // recorded as already received. The tampered mark stays set even after this good copy.
    receive({RemoteEnvelope{.number = 30, .data = {1, 2, 3}, .withDigest = true}});
    EXPECT_EQ(takeAll(layer), std::vector<Bytes>{(Bytes{1, 2, 3})});
    time.advanceMs(251);
    EXPECT_EQ(ackedNumbers(updateParsed()), std::vector<std::uint16_t>{30});
    EXPECT_TRUE(layer.dataTampered());
    EXPECT_EQ(layer.dropCounts().digestFailures, 1u);
}

TEST_F(IncomingPath, undefinedModeIsDeliveredOnceWithoutAcknowledgement) {
    // Mode value 5 still goes through the duplicate check by number, so the second copy is
    // dropped.
    receive({RemoteEnvelope{.number = 3, .mode = static_cast<DeliveryMode>(5)}});
    receive({RemoteEnvelope{.number = 3, .mode = static_cast<DeliveryMode>(5)}});
    EXPECT_EQ(takeAll(layer).size(), 1u);
    time.advanceMs(5000);
    EXPECT_TRUE(update().empty());
}

TEST_F(IncomingPath, numberBeyondTheSpaceEndsTheDatagram) {
    for (int i = 0; i < 12; ++i)
        ASSERT_TRUE(send(3, DeliveryMode::Guaranteed, SendPriority::Urgent));
    update();
    ASSERT_TRUE(send(3, DeliveryMode::Guaranteed, SendPriority::Urgent));
    std::vector<RemoteEnvelope> datagram = {RemoteEnvelope{.number = 1, .data = {1}},
                                            RemoteEnvelope{.number = 8000, .data = {2}},
                                            RemoteEnvelope{.number = 2, .data = {3}}};
    // The acknowledgements stand behind number 8000, so they are never read and the window stays
    // at 10. Number 2 is lost the same way, neither delivered nor acknowledged.
    for (std::uint16_t number = 0; number < 12; ++number) datagram.push_back(ackOf(number));
    receive(datagram);
    EXPECT_EQ(takeAll(layer), std::vector<Bytes>{(Bytes{1})});
    EXPECT_EQ(layer.dropCounts().badNumbers, 1u);
    EXPECT_EQ(layer.window(), 10) << "the window step was skipped";
    time.advanceMs(251);
    // 8000 is acknowledged although its data is dropped and counted as a bad number.
    EXPECT_EQ(ackedNumbers(updateParsed()), (std::vector<std::uint16_t>{1, 8000}));
}
