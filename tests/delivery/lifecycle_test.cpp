/*
 * Checks a layer's counters and what is left after resetAll() or destruction. The tests first fill
 * the layer from both sides, with send() and update() for outgoing messages and receive() or
 * handleDatagram for incoming ones, and then look at the counters or tear the layer down. The
 * manual clock brings on resends and the loss of the connection.
 */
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
