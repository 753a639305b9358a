#include <gtest/gtest.h>

#include "layer_fixture.h"

using Lifecycle = LayerTest;

TEST_F(Lifecycle, countersAddTwentyEightBytesPerDatagram) {
    ASSERT_TRUE(send(95));  // 5 header bytes: a datagram of 100
    const auto datagrams = update();
    ASSERT_EQ(datagrams.size(), 1u);
    ASSERT_EQ(datagrams[0].size(), 100u);
    // 100 bytes of datagram plus 28. The receiving side below adds the same amount.
    EXPECT_EQ(layer.bytesSent(), 128u);
    EXPECT_EQ(layer.datagramsSent(), 1u);
    EXPECT_EQ(layer.envelopesSent(), 1u);

    const Bytes received = remoteDatagram({RemoteEnvelope{.number = 4, .data = Bytes(95, 3)}});
    ASSERT_EQ(received.size(), 100u);
    layer.handleDatagram(received.data(), 100);
    EXPECT_EQ(layer.bytesReceived(), 128u);
    EXPECT_EQ(layer.envelopesReceived(), 1u);
}

TEST_F(Lifecycle, resendRatioIsResentOverSent) {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(send(4));
    update();
    // Numbering starts at 0, so this acknowledges the first two messages and leaves number 2 open.
    receive({ackOf(0), ackOf(1)});
    time.advanceMs(1001);
    update();
    // Three first sendings and one resend of number 2. A resend counts in both totals, which gives
    // 1/4 = 0.25.
    EXPECT_EQ(layer.envelopesSent(), 4u);
    EXPECT_EQ(layer.envelopesResent(), 1u);
    EXPECT_DOUBLE_EQ(layer.resendRatio(), 0.25);
}

TEST_F(Lifecycle, resetAllFreesEverythingAndStartsOver) {
    // Something in every queue: send queues, awaiting acknowledgement, acknowledgements to send,
    // pieces, held and delivered messages.
    for (int i = 0; i < 12; ++i)
        ASSERT_TRUE(send(30, DeliveryMode::GuaranteedInOrder, SendPriority::Normal, 2));
    update();
    // Queued after the update, so it is still unsent when the datagram below arrives.
    ASSERT_TRUE(send(2000, DeliveryMode::Guaranteed, SendPriority::Bulk));
    // One of two pieces, so it stays incomplete; channel value 9 with nothing before it, so it is
    // held; and a whole message that nobody takes.
    receive(
        {RemoteEnvelope{
             .number = 1, .data = {1, 2}, .splitId = 3, .splitIndex = 0, .splitCount = 2},
         RemoteEnvelope{
             .number = 2, .mode = DeliveryMode::GuaranteedInOrder, .channel = 4, .channelSeq = 9},
         RemoteEnvelope{.number = 3}});
    layer.setResendTimeout(5000);
    // None of the sent messages is ever acknowledged, so by this time the connection counts as
    // lost.
    time.advanceMs(30000);
    update();
    ASSERT_TRUE(layer.connectionLost());
    // These make sure that there is something to clear, or the zeros after resetAll() would prove
    // nothing.
    ASSERT_GT(layer.queuedForSending(), 0);
    ASSERT_GT(layer.awaitingAcknowledgement(), 0);

    layer.resetAll();
    EXPECT_EQ(layer.queuedForSending(), 0);
    EXPECT_EQ(layer.awaitingAcknowledgement(), 0);
    EXPECT_TRUE(takeAll(layer).empty());
    EXPECT_FALSE(layer.connectionLost());
    EXPECT_EQ(layer.window(), 10);
    // Back to 1000, not the 5000 set above.
    EXPECT_EQ(layer.resendTimeoutMs(), 1000u);
    EXPECT_EQ(layer.envelopesSent(), 0u);
    EXPECT_EQ(layer.bytesReceived(), 0u);
    EXPECT_EQ(layer.lastReceiveAt(), 0u);
    // Has to come before updateParsed(), because parseDatagram gives its envelopes back to this
    // same pool.
    EXPECT_EQ(envelopePool().freeCount(), 0);

    // Numbering and channel values start again at 0, on both paths.
    ASSERT_TRUE(send(3, DeliveryMode::GuaranteedInOrder, SendPriority::Normal, 2));
    const auto sent = updateParsed();
    ASSERT_EQ(messagesOnly(sent).size(), 1u);
    EXPECT_EQ(sent[0].number, 0);
    EXPECT_EQ(sent[0].channelSeq, 0);
    // channelSeq stays at 0, the first value a fresh channel waits for, so the message comes out
    // at once. The 9 held before the reset must not follow it.
    receive({RemoteEnvelope{
        .number = 1, .mode = DeliveryMode::GuaranteedInOrder, .data = {7}, .channel = 4}});
    EXPECT_EQ(takeAll(layer), std::vector<Bytes>{(Bytes{7})});
}

TEST_F(Lifecycle, tamperedFlagStaysUntilReset) {
    receive({RemoteEnvelope{.number = 1, .withDigest = true, .corruptDigest = true}});
    EXPECT_TRUE(layer.dataTampered());
    // A good envelope does not lift the flag.
    receive({RemoteEnvelope{.number = 2}});
    EXPECT_TRUE(layer.dataTampered());
    layer.resetAll();
    EXPECT_FALSE(layer.dataTampered());
}

TEST_F(Lifecycle, destroyingALayerWithEverythingQueuedLeaksNothing) {
    // On the heap, so that the test itself decides when the layer is destroyed.
    auto doomed = std::make_unique<DeliveryLayer>(time);
    BitBuffer message;
    for (int i = 0; i < 3000; ++i) message.writeUint8(static_cast<std::uint32_t>(i));
    ASSERT_TRUE(doomed->queueMessage(message, SendPriority::Bulk, DeliveryMode::GuaranteedLatest, 1,
                                     true, Mtu));
    // Runs between the two messages: the guaranteed one gets started, while the second, queued
    // afterwards, is still waiting at the end.
    doomed->update(sink, PeerAddress{}, Mtu);
    ASSERT_TRUE(
        doomed->queueMessage(message, SendPriority::Bulk, DeliveryMode::BestEffort, 1, false, Mtu));
    // Leaves the first of three pieces waiting for the others, and a whole message that is never
    // taken.
    const Bytes datagram = remoteDatagram(
        {RemoteEnvelope{.number = 5, .splitId = 1, .splitCount = 3}, RemoteEnvelope{.number = 6}});
    doomed->handleDatagram(datagram.data(), static_cast<int>(datagram.size()));
    // This is the reset of unique_ptr: it runs the layer's destructor, with no resetAll() before
    // it.
    doomed.reset();  // the leak checker of the sanitizer build has the last word
}

// A remote system that started over numbers its messages, channel values and split messages
// from 0 again. After resetForRestartedRemote each of them is new to the layer, whatever the old
// side sent; the acknowledgements still owed to the old side never go, and what arrived from it
// before waits to be taken.
TEST_F(Lifecycle, aRestartedRemoteIsHeardAfreshFromNumberZero) {
    const auto inOrder = [](std::uint16_t number, std::uint8_t value, std::uint8_t channelSeq) {
        return RemoteEnvelope{.number = number,
                              .mode = DeliveryMode::GuaranteedInOrder,
                              .data = {value},
                              .channel = 4,
                              .channelSeq = channelSeq};
    };
    const auto latest = [](std::uint16_t number, std::uint8_t value, std::uint8_t channelSeq) {
        return RemoteEnvelope{.number = number,
                              .mode = DeliveryMode::GuaranteedLatest,
                              .data = {value},
                              .channel = 6,
                              .channelSeq = channelSeq};
    };
    const auto piece = [](std::uint16_t number, std::uint8_t value, std::uint16_t index) {
        return RemoteEnvelope{.number = number,
                              .data = {value, value},
                              .splitId = 3,
                              .splitIndex = index,
                              .splitCount = 2};
    };
    // The old side: numbers 0 to 6; on in-order channel 4 the values 0 and 1, and 5 held; the
    // Latest value 100 on channel 6; the first of two pieces of split message 3.
    receive({RemoteEnvelope{.number = 0, .data = {0xA0}}, inOrder(1, 0xA1, 0), inOrder(2, 0xA2, 1),
             inOrder(3, 0xA3, 5), latest(4, 0xA4, 100), piece(5, 0xA5, 0)});
    ASSERT_EQ(takeAll(layer), (std::vector<Bytes>{{0xA0}, {0xA1}, {0xA2}, {0xA4}}));
    receive({RemoteEnvelope{.number = 6, .data = {0xA6}}});  // delivered, not yet taken

    layer.resetForRestartedRemote();
    time.advanceMs(1000);  // the acknowledgements were due 250 ms after their envelopes
    EXPECT_TRUE(update().empty());
    EXPECT_EQ(takeAll(layer), (std::vector<Bytes>{{0xA6}}));

    // The new side, from 0 again: everything is delivered once, in its order, split message 3
    // from its own two pieces, and the old side's held value 5 never.
    receive({RemoteEnvelope{.number = 0, .data = {0xB0}}, inOrder(1, 0xB1, 0), latest(2, 0xB2, 0),
             piece(3, 0xB3, 1), inOrder(4, 0xB4, 5)});
    EXPECT_EQ(takeAll(layer), (std::vector<Bytes>{{0xB0}, {0xB1}, {0xB2}}));
    receive({piece(5, 0xB5, 0), inOrder(6, 0xC1, 1), inOrder(7, 0xC2, 2), inOrder(8, 0xC3, 3),
             inOrder(9, 0xC4, 4)});
    EXPECT_EQ(
        takeAll(layer),
        (std::vector<Bytes>{{0xB5, 0xB5, 0xB3, 0xB3}, {0xC1}, {0xC2}, {0xC3}, {0xC4}, {0xB4}}));
    time.advanceMs(1000);
    EXPECT_EQ(ackedNumbers(updateParsed()),
              (std::vector<std::uint16_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    const DeliveryDropCounts drops = layer.dropCounts();
    EXPECT_EQ(drops.duplicates, 0u);
    EXPECT_EQ(drops.lateInOrderRepeats, 0u);
    EXPECT_EQ(drops.staleLatest, 0u);
    EXPECT_EQ(drops.badSplitPieces, 0u);
}

namespace {

// Each case begins with 200 messages of the channel that the old side acknowledged, numbers 0 to
// 199, so that the channel's values have gone past what a fresh side takes as newer than 0.
constexpr int Warmup = 200;

struct RestartedChannelCase {
    const char* name;
    DeliveryMode mode;
    // Queued before the first update, which sends them all: 0 for a message of one byte (the
    // next value of a count from 0), else a split message of that many bytes.
    std::vector<int> messages;
    std::vector<std::uint16_t> ackedByOldSide;
    // Every envelope sent after the reset (resends included) with the channel value it carries:
    // number, value. One more message is queued after the reset.
    std::vector<std::pair<std::uint16_t, std::uint8_t>> sentAfterReset;
    std::vector<std::uint8_t> deliveredToNewSide;  // first bytes
};

}  // namespace

// The channel values a fresh remote system expects start from 0 on every channel. So after
// resetForRestartedRemote the messages of a channel still queued or awaiting acknowledgement take
// 0, 1, ... in their order, and the new ones follow; their numbers stay, and numbering goes on. A
// split message of which the old side acknowledged some pieces can never be whole at the new
// side: the rest of it goes, and the channel does not wait for it there.
TEST_F(Lifecycle, channelValuesStartOverForARestartedRemoteWhileNumberingGoesOn) {
    const std::vector<RestartedChannelCase> cases = {
        // Numbers 200-204, the pieces 205-208, then 209; the last four wait for room in the
        // window (10).
        {"in order",
         DeliveryMode::GuaranteedInOrder,
         {0, 0, 0, 0, 0, 2000, 0, 0, 0, 0, 0},
         {200, 201, 205},
         {{202, 0}, {203, 1}, {204, 2}, {209, 3}, {210, 4}, {211, 5}, {212, 6}, {213, 7}, {214, 8}},
         {2, 3, 4, 5, 6, 7, 8, 9, 10}},
        // Numbers 200-202, the pieces 203-206, then 207. The old side's acknowledgement of the
        // first piece made the values before it obsolete; 207 is the one left, and takes 0. The
        // message queued after the reset takes 1, goes at once, and makes 207 obsolete too
        // before it is due again.
        {"latest", DeliveryMode::GuaranteedLatest, {0, 0, 0, 2000, 0}, {200, 203}, {{208, 1}}, {4}},
    };
    for (const RestartedChannelCase& test : cases) {
        SCOPED_TRACE(test.name);
        ManualTimeSource clock(100000);
        DeliveryLayer sender(clock);
        CaptureSink toRemote;
        std::uint8_t value = 0;
        const auto queue = [&](int bytes) {
            BitBuffer message;
            if (bytes == 0) {
                message.writeUint8(value++);
            } else {
                for (int i = 0; i < bytes; ++i) message.writeUint8(0xEE);
            }
            ASSERT_TRUE(
                sender.queueMessage(message, SendPriority::Normal, test.mode, 2, false, Mtu));
        };
        for (int i = 0; i < Warmup; ++i) {
            BitBuffer message;
            message.writeUint8(0xFF);
            ASSERT_TRUE(
                sender.queueMessage(message, SendPriority::Normal, test.mode, 2, false, Mtu));
            sender.update(toRemote, PeerAddress{}, Mtu);
            const Bytes ack = remoteDatagram({ackOf(static_cast<std::uint16_t>(i))});
            sender.handleDatagram(ack.data(), static_cast<int>(ack.size()));
        }
        ASSERT_EQ(sender.unacknowledged(), 0);
        for (const int bytes : test.messages) queue(bytes);
        sender.update(toRemote, PeerAddress{}, Mtu);
        std::vector<RemoteEnvelope> acks;
        for (const std::uint16_t number : test.ackedByOldSide) acks.push_back(ackOf(number));
        const Bytes answer = remoteDatagram(acks);
        sender.handleDatagram(answer.data(), static_cast<int>(answer.size()));
        toRemote.datagrams.clear();

        sender.resetForRestartedRemote();
        queue(0);
        // The new side, a fresh layer, and the sender talk until nothing is left.
        DeliveryLayer remote(clock);
        CaptureSink toSender;
        std::vector<ParsedEnvelope> sent;
        for (int round = 0; round < 500; ++round) {
            sender.update(toRemote, PeerAddress{}, Mtu);
            for (ParsedEnvelope& envelope : messagesOnly(parseAll(toRemote.datagrams))) {
                sent.push_back(std::move(envelope));
            }
            for (const Bytes& datagram : toRemote.datagrams) {
                remote.handleDatagram(datagram.data(), static_cast<int>(datagram.size()));
            }
            toRemote.datagrams.clear();
            remote.update(toSender, PeerAddress{}, Mtu);
            for (const Bytes& datagram : toSender.datagrams) {
                sender.handleDatagram(datagram.data(), static_cast<int>(datagram.size()));
            }
            toSender.datagrams.clear();
            clock.advanceMs(10);
        }
        EXPECT_EQ(sender.unacknowledged(), 0);
        EXPECT_EQ(sender.queuedForSending(), 0);
        std::vector<std::pair<std::uint16_t, std::uint8_t>> carried;
        for (const ParsedEnvelope& envelope : sent) {
            EXPECT_EQ(envelope.splitCount, 0) << "number " << envelope.number;
            carried.emplace_back(envelope.number, envelope.channelSeq);
        }
        std::sort(carried.begin(), carried.end());
        carried.erase(std::unique(carried.begin(), carried.end()), carried.end());
        EXPECT_EQ(carried, test.sentAfterReset);
        std::vector<std::uint8_t> delivered;
        for (const Bytes& message : takeAll(remote)) delivered.push_back(message.at(0));
        EXPECT_EQ(delivered, test.deliveredToNewSide);
    }
}
