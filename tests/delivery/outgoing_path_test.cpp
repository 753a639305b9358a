#include <gtest/gtest.h>

#include <algorithm>

#include "delivery/wrap_around.h"
#include "layer_fixture.h"

using OutgoingPath = LayerTest;

// The refusal must leave no trace: the queue stays empty, and the next message still gets number
// 0, which it would not if the refused one had used up a number.
TEST_F(OutgoingPath, emptyMessageIsRefusedAndUsesNoNumber) {
    BitBuffer empty;
    EXPECT_FALSE(
        layer.queueMessage(empty, SendPriority::Urgent, DeliveryMode::Guaranteed, 0, false, Mtu));
    EXPECT_EQ(layer.queuedForSending(), 0);
    ASSERT_TRUE(send(1));
    const auto sent = updateParsed();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].number, 0);
}

// Bad arguments are replaced, not refused: mode 7 goes out as Guaranteed, priority 3 is treated as
// Urgent and channel 40 becomes channel 0.
TEST_F(OutgoingPath, outOfRangeArgumentsAreNormalised) {
    ASSERT_TRUE(send(4, DeliveryMode::BestEffort, SendPriority::Bulk));
    ASSERT_TRUE(send(4, static_cast<DeliveryMode>(7), static_cast<SendPriority>(3)));
    ASSERT_TRUE(send(4, DeliveryMode::BestEffortLatest, SendPriority::Bulk, 40));
    const auto sent = updateParsed();
    ASSERT_EQ(sent.size(), 3u);
    // Priority 3 went into the Urgent queue, ahead of the Bulk message queued before it, and
    // numbers follow the order in which messages go out.
    EXPECT_EQ(sent[0].data.size(), 4u);
    // All three messages hold four bytes, so it is the mode that shows which one came first: only
    // the message queued with mode 7 leaves as Guaranteed.
    EXPECT_EQ(sent[0].mode, DeliveryMode::Guaranteed);
    for (std::uint16_t i = 0; i < 3; ++i) EXPECT_EQ(sent[i].number, i);
    EXPECT_EQ(sent[2].mode, DeliveryMode::BestEffortLatest);
    EXPECT_EQ(sent[2].channel, 0);
}

TEST_F(OutgoingPath, largestWholeMessagesAtMtu576) {
    // The limits differ by what the header carries. The modes that use a channel lose two bytes
    // (543 to 541) and a digest takes 20 (543 to 523).
    const struct {
        DeliveryMode mode;
        bool withDigest;
        int largestWhole;
    } cases[] = {
        {DeliveryMode::BestEffort, false, 543},       {DeliveryMode::Guaranteed, false, 543},
        {DeliveryMode::BestEffortLatest, false, 541}, {DeliveryMode::GuaranteedInOrder, false, 541},
        {DeliveryMode::GuaranteedLatest, false, 541}, {DeliveryMode::Guaranteed, true, 523}};
    for (const auto& c : cases) {
        // Each limit is tried from both sides: 543 bytes must go whole and 544 must split. A limit
        // that is off by one in either direction fails one of the two.
        for (int bytes : {c.largestWhole, c.largestWhole + 1}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(c.mode)) + " digest " +
                         std::to_string(c.withDigest) + " bytes " + std::to_string(bytes));
            // The fixture's layer would carry unacknowledged envelopes over from case to case, and
            // a full window would then hold later messages back.
            DeliveryLayer fresh(time);
            BitBuffer message;
            for (int i = 0; i < bytes; ++i) message.writeUint8(7);
            ASSERT_TRUE(
                fresh.queueMessage(message, SendPriority::Normal, c.mode, 3, c.withDigest, Mtu));
            CaptureSink capture;
            fresh.update(capture, PeerAddress{}, Mtu);
            const auto sent = parseAll(capture.datagrams);
            ASSERT_FALSE(sent.empty());
            // A splitCount of 0 marks a message that was sent whole.
            EXPECT_EQ(sent[0].splitCount != 0, bytes > c.largestWhole);
            for (const Bytes& datagram : capture.datagrams) {
                EXPECT_LE(datagram.size(), static_cast<std::size_t>(Mtu - IpUdpOverhead));
            }
        }
    }
}

// Every byte of a datagram counts against the limit: the padding before each envelope and
// before its data, the compressed split fields at their real width, the data in whole bytes.
TEST_F(OutgoingPath, noDatagramExceedsTheLimitWhateverAcknowledgementsAndMessagesShareIt) {
    const struct {
        DeliveryMode mode;
        bool withDigest;
    } kinds[] = {{DeliveryMode::Guaranteed, false},
                 {DeliveryMode::GuaranteedInOrder, false},
                 {DeliveryMode::Guaranteed, true},
                 {DeliveryMode::BestEffortLatest, true}};
    for (int mtu : {512, 576, 1400}) {
        // The counts lie around the points where packing changes. Ten waiting acknowledgements go
        // out without waiting for their due time. At 3 bytes each, 182 make 546 bytes and 183 make
        // 549, on either side of the 548 that a datagram may hold at an mtu of 576.
        for (int acks : {0, 1, 9, 10, 11, 100, 182, 183, 184, 200, 400}) {
            for (const auto& kind : kinds) {
                // Most lengths end inside a byte, so that rounding up counts. For example, 8 * 541
                // - 2 bits fill 541 bytes, the largest whole in-order message at 576, while 8 *
                // 1074 + 7 bits need 1075 bytes, one more than two Guaranteed pieces can carry
                // there.
                for (int bits : {7, 9, 8 * 40 + 3, 8 * 500 + 1, 8 * 541 - 2, 8 * 544 + 5,
                                 8 * 1074 + 7, 8 * 3000 + 1}) {
                    SCOPED_TRACE("mtu " + std::to_string(mtu) + ", acks " + std::to_string(acks) +
                                 ", mode " + std::to_string(static_cast<int>(kind.mode)) +
                                 ", bits " + std::to_string(bits));
                    DeliveryLayer fresh(time);
                    // Every envelope taken in here leaves one acknowledgement waiting, which then
                    // competes with the messages for room in the datagrams.
                    for (int number = 0; number < acks; ++number) {
                        const Bytes datagram = remoteDatagram(
                            {RemoteEnvelope{.number = static_cast<std::uint16_t>(number)}});
                        fresh.handleDatagram(datagram.data(), static_cast<int>(datagram.size()));
                    }
                    // Empties the layer of the messages delivered to it; their acknowledgements
                    // stay waiting.
                    takeAll(fresh);
                    for (int copy = 0; copy < 3; ++copy) {
                        BitBuffer message;
                        for (int bit = 0; bit < bits; ++bit) message.writeBool(bit % 3 == 0);
                        ASSERT_TRUE(fresh.queueMessage(message, SendPriority::Normal, kind.mode, 5,
                                                       kind.withDigest, mtu));
                    }
                    CaptureSink capture;
                    // The first pass mixes acknowledgements with new messages. The later ones add
                    // resends, which must be packed under the same limit next to whatever is still
                    // queued.
                    for (int tick = 0; tick < 3; ++tick) {
                        fresh.update(capture, PeerAddress{}, mtu);
                        time.advanceMs(1001);  // the resends are due next time
                    }
                    ASSERT_FALSE(capture.datagrams.empty());
                    for (const Bytes& datagram : capture.datagrams) {
                        ASSERT_LE(datagram.size(), static_cast<std::size_t>(mtu - IpUdpOverhead));
                    }
                }
            }
        }
    }
}

TEST_F(OutgoingPath, splitMessagesBecomePiecesOfTheBudgetedSize) {
    // A piece holds 6 bytes less than the largest whole message of its kind, because of the split
    // fields: 537 against 543, 535 against 541 and 517 against 523. So 544 bytes, one too many to
    // go whole, become 537 + 7.
    const struct {
        int bytes;
        DeliveryMode mode;
        bool withDigest;
        std::vector<std::size_t> pieceBytes;
    } cases[] = {
        {544, DeliveryMode::Guaranteed, false, {537, 7}},
        {1074, DeliveryMode::Guaranteed, false, {537, 537}},
        {1075, DeliveryMode::Guaranteed, false, {537, 537, 1}},
        {600, DeliveryMode::GuaranteedInOrder, false, {535, 65}},
        {600, DeliveryMode::Guaranteed, true, {517, 83}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        DeliveryLayer fresh(time);
        BitBuffer message;
        // Only the low eight bits of i are kept, so each byte tells its own offset modulo 256.
        for (int i = 0; i < c.bytes; ++i) message.writeUint8(static_cast<std::uint32_t>(i));
        ASSERT_TRUE(
            fresh.queueMessage(message, SendPriority::Normal, c.mode, 1, c.withDigest, Mtu));
        CaptureSink capture;
        fresh.update(capture, PeerAddress{}, Mtu);
        const auto pieces = parseAll(capture.datagrams);
        // Must stop the test on a mismatch, since the loop below indexes pieceBytes by piece.
        ASSERT_EQ(pieces.size(), c.pieceBytes.size());
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            EXPECT_EQ(pieces[i].data.size(), c.pieceBytes[i]);
            // Each piece is an envelope with a number of its own; what ties the pieces together is
            // the shared splitId and their splitIndex.
            EXPECT_EQ(pieces[i].number, i);
            EXPECT_EQ(pieces[i].splitId, 0);
            EXPECT_EQ(pieces[i].splitIndex, i);
            EXPECT_EQ(pieces[i].splitCount, pieces.size());
            EXPECT_EQ(pieces[i].mode, c.mode);
            EXPECT_EQ(pieces[i].hasDigest, c.withDigest);
            // All pieces but the last have the same size, so piece i starts at i times the first
            // size. In the 1075-byte case piece 2 starts at 1074, and its first byte is 1074 - 4 *
            // 256 = 50.
            EXPECT_EQ(pieces[i].data[0], static_cast<std::uint8_t>(i * c.pieceBytes[0]));
        }
    }
}

// A small message's bytes live in its envelope record, a larger one's in a block of their own.
// Either way, with a digest or without, the first send and the resend carry the message's bytes
// exactly, and the far end takes it.
TEST_F(OutgoingPath, messagesOnEitherSideOfTheInlineSizeTravelExactlyAndAreResentExactly) {
    DeliveryLayer receiver(time);
    int sequence = 0;
    for (const int byteCount : {1, Envelope::InlineDataBytes - 1, Envelope::InlineDataBytes,
                                Envelope::InlineDataBytes + 1, 300}) {
        for (const bool withDigest : {false, true}) {
            SCOPED_TRACE(testing::Message() << byteCount << " bytes, digest " << withDigest);
            BitBuffer message;
            for (int i = 0; i < byteCount; ++i) {
                message.writeUint8(static_cast<std::uint32_t>(sequence * 31 + i));
            }
            ++sequence;
            const Bytes bytes(message.data(), message.data() + message.bytesUsed());
            ASSERT_TRUE(layer.queueMessage(message, SendPriority::Normal, DeliveryMode::Guaranteed,
                                           0, withDigest, Mtu));
            message.reset();  // the layer keeps its own copy
            const auto first = update();
            time.advanceMs(1001);
            const auto again = messagesOnly(updateParsed());
            const auto sent = messagesOnly(parseAll(first));
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].data, bytes);
            EXPECT_EQ(sent[0].hasDigest, withDigest);
            ASSERT_EQ(again.size(), 1u);
            EXPECT_EQ(again[0].data, bytes);
            for (const Bytes& datagram : first) {
                receiver.handleDatagram(datagram.data(), static_cast<int>(datagram.size()));
            }
            const auto delivered = takeAll(receiver);
            ASSERT_EQ(delivered.size(), 1u);
            EXPECT_EQ(delivered[0], bytes);
            receive({ackOf(again[0].number)});
        }
    }
    EXPECT_FALSE(receiver.dataTampered());
    EXPECT_EQ(layer.awaitingAcknowledgement(), 0);
}

// The length is kept in bits from end to end: 1073 * 8 + 5 = 8589. The first piece takes 537 * 8 =
// 4296 of them and leaves 4293, which is 536 bytes and 5 bits.
TEST_F(OutgoingPath, oddBitLengthSurvivesSplittingAndJoining) {
    BitBuffer message;
    for (int i = 0; i < 1073; ++i) message.writeUint8(static_cast<std::uint32_t>(i * 3));
    const std::uint8_t tail = 0x15;
    message.writeBits(&tail, 5, true);
    ASSERT_EQ(message.bitsUsed(), 8589);
    ASSERT_TRUE(
        layer.queueMessage(message, SendPriority::Normal, DeliveryMode::Guaranteed, 0, false, Mtu));
    // The raw datagrams are kept as well as the parsed ones, because the receiving layer below
    // needs the bytes themselves.
    const auto datagrams = update();
    const auto pieces = parseAll(datagrams);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].bitLength, 4296u);
    EXPECT_EQ(pieces[1].bitLength, 4293u);

    DeliveryLayer receiver(time);
    for (auto it = datagrams.rbegin(); it != datagrams.rend(); ++it) {  // last piece first
        receiver.handleDatagram(it->data(), static_cast<int>(it->size()));
    }
    std::vector<int> bitLengths;
    const auto delivered = takeAll(receiver, &bitLengths);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(bitLengths[0], 8589);
    // Compares whole bytes, so the three unused bits after the tail must match too.
    EXPECT_EQ(delivered[0], Bytes(message.data(), message.data() + message.bytesUsed()));
}

// A message that must be split cannot stay unreliable: BestEffortLatest is raised to
// GuaranteedLatest and BestEffort to Guaranteed. The small BestEffortLatest message keeps its
// mode, and is neither resent nor awaited.
TEST_F(OutgoingPath, tooLargeBestEffortMessagesAreRaisedAndResentUntilAcknowledged) {
    ASSERT_TRUE(send(5, DeliveryMode::BestEffortLatest, SendPriority::Normal, 4));
    ASSERT_TRUE(send(700, DeliveryMode::BestEffortLatest, SendPriority::Normal, 4));
    ASSERT_TRUE(send(5, DeliveryMode::GuaranteedLatest, SendPriority::Normal, 4));
    ASSERT_TRUE(send(700, DeliveryMode::BestEffort));
    const auto first = updateParsed();
    ASSERT_EQ(first.size(), 6u);
    EXPECT_EQ(first[0].mode, DeliveryMode::BestEffortLatest);
    EXPECT_EQ(first[0].channelSeq, 0);
    for (int piece : {1, 2}) {
        EXPECT_EQ(first[piece].mode, DeliveryMode::GuaranteedLatest);
        EXPECT_EQ(first[piece].channelSeq, 1);  // one value from the shared Latest counter
    }
    EXPECT_EQ(first[3].channelSeq, 2);
    EXPECT_EQ(first[4].mode, DeliveryMode::Guaranteed);
    EXPECT_EQ(first[5].mode, DeliveryMode::Guaranteed);

    // The raised pieces of the BestEffort message are resent until acknowledged.
    receive({ackOf(first[1].number), ackOf(first[2].number), ackOf(first[3].number)});
    // Only the two pieces of the raised BestEffort message are still unacknowledged, so every
    // round must bring back exactly these, under their first numbers.
    for (int round = 0; round < 3; ++round) {
        time.advanceMs(1001);
        const auto resent = updateParsed();
        ASSERT_EQ(resent.size(), 2u);
        EXPECT_EQ(resent[0].number, first[4].number);
        EXPECT_EQ(resent[1].number, first[5].number);
    }
    receive({ackOf(first[4].number), ackOf(first[5].number)});
    time.advanceMs(5000);
    EXPECT_TRUE(update().empty());
    // Reaches 0 although first[0] was never acknowledged: a BestEffortLatest envelope takes no
    // slot.
    EXPECT_EQ(layer.awaitingAcknowledgement(), 0);
}

TEST_F(OutgoingPath, reliableEnvelopesAreResentEveryTimeoutAndNeverGiveUp) {
    ASSERT_TRUE(send(10));
    ASSERT_EQ(updateParsed().size(), 1u);
    // A round lasts 1001 ms: at exactly 1000 the envelope is not yet due, and one millisecond
    // later it is. The due time then counts from the resend, so the next round repeats the
    // pattern.
    for (int round = 0; round < 15; ++round) {
        time.advanceMs(1000);
        EXPECT_TRUE(update().empty()) << "due only after the time-out has passed";
        time.advanceMs(1);
        const auto resent = updateParsed();
        ASSERT_EQ(resent.size(), 1u);
        EXPECT_EQ(resent[0].number, 0);
        receive({ackOf(7999)});  // some acknowledgement keeps the connection alive
    }
    EXPECT_FALSE(layer.connectionLost());
    EXPECT_EQ(layer.envelopesResent(), 15u);

    // A new time-out does not move a due time that is already set. The pending resend still comes
    // after 1001 ms, and only the one after it waits 2501.
    layer.setResendTimeout(2500);
    time.advanceMs(1001);
    EXPECT_EQ(updateParsed().size(), 1u);  // the old due time still stands
    time.advanceMs(2501);
    EXPECT_EQ(updateParsed().size(), 1u);
    // Values under the minimum, 0 included, are raised to 1000 ms.
    layer.setResendTimeout(10);
    EXPECT_EQ(layer.resendTimeoutMs(), 1000u);
    layer.setResendTimeout(0);
    EXPECT_EQ(layer.resendTimeoutMs(), 1000u);
}

TEST_F(OutgoingPath, acknowledgementsWaitForCompanyOrTheirDueTime) {
    receive({RemoteEnvelope{.number = 40}});
    EXPECT_TRUE(update().empty());
    time.advanceMs(250);
    EXPECT_TRUE(update().empty()) << "due at 250 ms is not yet before now";
    time.advanceMs(1);
    EXPECT_EQ(ackedNumbers(updateParsed()), std::vector<std::uint16_t>{40});

    // A single waiting acknowledgement rides along with the next message.
    receive({RemoteEnvelope{.number = 41}});
    ASSERT_TRUE(send(3));
    // The order tells the two cases apart: a lone acknowledgement that is not yet due follows the
    // message, while a full batch goes before it.
    auto sent = updateParsed();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_FALSE(sent[0].isAck);
    EXPECT_EQ(ackedNumbers(sent), std::vector<std::uint16_t>{41});

    // Ten waiting acknowledgements go at once, ahead of anything else.
    std::vector<RemoteEnvelope> ten;
    for (std::uint16_t number = 100; number < 110; ++number) ten.push_back({.number = number});
    receive(ten);
    ASSERT_TRUE(send(3));
    sent = updateParsed();
    // Ten acknowledgements and one message. The earlier message is still unacknowledged, but the
    // clock has not moved since it was sent, so no resend adds to the count.
    ASSERT_EQ(sent.size(), 11u);
    EXPECT_EQ(ackedNumbers(sent).size(), 10u);
    EXPECT_TRUE(sent[0].isAck);
    EXPECT_FALSE(sent[10].isAck);
}

TEST_F(OutgoingPath, fullWindowHoldsNewMessagesWhileAcksAndResendsStillGo) {
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(send(20));
    ASSERT_EQ(updateParsed().size(), 10u);
    EXPECT_EQ(layer.awaitingAcknowledgement(), 10);
    ASSERT_TRUE(send(20));
    // BestEffort needs no acknowledgement, yet the full window holds it back as well.
    ASSERT_TRUE(send(20, DeliveryMode::BestEffort));
    EXPECT_TRUE(update().empty());
    EXPECT_EQ(layer.queuedForSending(), 2);

    receive({RemoteEnvelope{.number = 77}});
    time.advanceMs(251);
    EXPECT_EQ(ackedNumbers(updateParsed()), std::vector<std::uint16_t>{77});

    // Now 1251 ms after the first send, so all ten are overdue. They may go despite the full
    // window, while the two new messages stay queued.
    time.advanceMs(1000);
    const auto resent = updateParsed();
    EXPECT_EQ(messagesOnly(resent).size(), 10u);
    EXPECT_EQ(layer.queuedForSending(), 2);
    EXPECT_EQ(layer.window(), 10) << "never below 10";

    receive({ackOf(0)});
    const auto released = updateParsed();
    // One freed slot releases both messages: the window is not applied message by message. The
    // first gets number 10, as 0 to 9 went to the envelopes sent before it.
    ASSERT_EQ(released.size(), 2u);
    EXPECT_EQ(released[0].number, 10);
}

TEST_F(OutgoingPath, windowGrowsOnBatchesOfAcksWhileUrgentWaitsAndShrinksOnResends) {
    // All twelve leave in one update although the window is 10. The thirteenth, queued afterwards,
    // has to wait, and the window grows only while such an Urgent message is waiting.
    for (int i = 0; i < 12; ++i)
        ASSERT_TRUE(send(20, DeliveryMode::Guaranteed, SendPriority::Urgent));
    ASSERT_EQ(updateParsed().size(), 12u);
    ASSERT_TRUE(send(20, DeliveryMode::Guaranteed, SendPriority::Urgent));

    std::vector<RemoteEnvelope> nineAcks;
    for (std::uint16_t number = 0; number < 9; ++number) nineAcks.push_back(ackOf(number));
    receive(nineAcks);
    EXPECT_EQ(layer.window(), 10) << "fewer acknowledgements than the window";
    // Ten acknowledgements reach the window of 10 and raise it to 11. Only three of them are for
    // awaited envelopes; the seven from 7000 up count as well.
    receive({ackOf(9), ackOf(10), ackOf(11), ackOf(7000), ackOf(7001), ackOf(7002), ackOf(7003),
             ackOf(7004), ackOf(7005), ackOf(7006)});
    EXPECT_EQ(layer.window(), 11);

    // The waiting Urgent message goes out, is never acknowledged, and its resend shrinks the
    // window and pulls the threshold down with it.
    ASSERT_EQ(messagesOnly(updateParsed()).size(), 1u);
    // Past the default time-out of 1000 ms, so the unacknowledged message is resent and takes the
    // window from 11 back to 10.
    time.advanceMs(1001);
    ASSERT_EQ(messagesOnly(updateParsed()).size(), 1u);
    EXPECT_EQ(layer.window(), 10);
}

TEST_F(OutgoingPath, acknowledgedGuaranteedLatestDropsOlderValuesOfItsChannelOnly) {
    // Channel 2 Latest values 0..5 (sequence 5 acknowledged later), channel 3 Latest value 0 and
    // a channel 2 in-order message.
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(send(8, DeliveryMode::GuaranteedLatest, SendPriority::Normal, 2));
    ASSERT_TRUE(send(8, DeliveryMode::GuaranteedLatest, SendPriority::Normal, 3));
    ASSERT_TRUE(send(8, DeliveryMode::GuaranteedInOrder, SendPriority::Normal, 2));
    const auto sent = updateParsed();
    ASSERT_EQ(sent.size(), 8u);
    EXPECT_EQ(sent[5].channelSeq, 5);
    receive({ackOf(sent[5].number)});
    // Of eight envelopes, the acknowledged one and the five older values of channel 2 are gone.
    // Channel 3 is untouched, and so is the in-order message, although it shares channel 2.
    EXPECT_EQ(layer.awaitingAcknowledgement(), 2);
    time.advanceMs(1001);
    const auto resent = updateParsed();
    ASSERT_EQ(resent.size(), 2u);
    EXPECT_EQ(resent[0].channel, 3);
    EXPECT_EQ(resent[1].mode, DeliveryMode::GuaranteedInOrder);
}

// awaitingAcknowledgement counts slots from the oldest one still open. Acknowledging 1 first
// leaves the count at 3, because 0 still stands before it; acknowledging 0 then clears both at
// once.
TEST_F(OutgoingPath, acknowledgementsEmptySlotsInPlaceUntilTheyReachTheHead) {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(send(4));
    ASSERT_EQ(updateParsed().size(), 3u);
    receive({ackOf(1)});
    EXPECT_EQ(layer.awaitingAcknowledgement(), 3);
    receive({ackOf(0)});
    EXPECT_EQ(layer.awaitingAcknowledgement(), 1);
    receive({ackOf(2)});
    EXPECT_EQ(layer.awaitingAcknowledgement(), 0);
    receive({ackOf(2)});  // no longer awaited
    EXPECT_EQ(layer.awaitingAcknowledgement(), 0);
}

// The last argument of send comes back as the first data byte and names the message. Two of 300
// bytes exceed one datagram, but 300 and 50 fit, so Normal message 3 leaves before Urgent message
// 2.
TEST_F(OutgoingPath, urgentMessageThatDoesNotFitWaitsWhileSmallerOnesFillTheDatagram) {
    ASSERT_TRUE(send(300, DeliveryMode::BestEffort, SendPriority::Urgent, 0, false, 1));
    ASSERT_TRUE(send(300, DeliveryMode::BestEffort, SendPriority::Urgent, 0, false, 2));
    ASSERT_TRUE(send(50, DeliveryMode::BestEffort, SendPriority::Normal, 0, false, 3));
    const auto datagrams = update();
    ASSERT_EQ(datagrams.size(), 2u);
    const auto first = parseDatagram(datagrams[0]);
    const auto second = parseDatagram(datagrams[1]);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].data[0], 1);
    EXPECT_EQ(first[1].data[0], 3);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].data[0], 2);
}

TEST_F(OutgoingPath, numbersWrapAfter7999) {
    std::vector<ParsedEnvelope> sent;
    for (int i = 0; i < NumberSpace + 1; ++i) {
        ASSERT_TRUE(send(1, DeliveryMode::BestEffort));
        // Sends in batches of 200 to keep the queue short. The second condition flushes the single
        // message left over after the last full batch.
        if (i % 200 == 199 || i == NumberSpace) {
            for (ParsedEnvelope& envelope : updateParsed()) sent.push_back(std::move(envelope));
        }
    }
    ASSERT_EQ(sent.size(), static_cast<std::size_t>(NumberSpace + 1));
    ASSERT_GE(sent.size(), 2u);
    // NumberSpace + 1 messages use every number once and then the first again, so the last two
    // must be 7999 and 0.
    EXPECT_EQ(sent[sent.size() - 2].number, 7999);
    EXPECT_EQ(sent.back().number, 0);
}

// A flood of BestEffort behind one envelope that awaits acknowledgement stops before its
// numbers run MaxNumberSpan ahead of that envelope, in both profiles: past half the number space
// the far end's duplicate filter would take the envelope's resend for a new message, and a later
// new message of its number for a repeat. The acknowledgement lets the rest go.
TEST_F(OutgoingPath, newNumbersStayWithinASpanOfTheOldestAwaitedOne) {
    constexpr int Flood = 3000;
    for (TimingProfile profile : {TimingProfile::Parts, TimingProfile::Responsive}) {
        SCOPED_TRACE(profile == TimingProfile::Parts ? "parts" : "responsive");
        layer.resetAll();
        layer.setTimingProfile(profile);
        ASSERT_TRUE(send(8));  // Guaranteed: number 0, not acknowledged for now
        ASSERT_EQ(messagesOnly(updateParsed()).size(), 1u);
        for (int i = 0; i < Flood; ++i) ASSERT_TRUE(send(8, DeliveryMode::BestEffort));
        int newest = 0;
        int sent = 0;
        for (int pass = 0; pass < 3; ++pass) {
            for (const ParsedEnvelope& envelope : messagesOnly(updateParsed())) {
                newest = std::max<int>(newest, envelope.number);
                ++sent;
            }
        }
        // The bound holds for every number, also within the datagram that reaches it.
        EXPECT_EQ(newest, DeliveryLayer::MaxNumberSpan - 1);
        EXPECT_EQ(layer.queuedForSending(), Flood - sent);

        receive({ackOf(0)});
        for (int pass = 0; pass < 3; ++pass) {
            sent += static_cast<int>(messagesOnly(updateParsed()).size());
        }
        EXPECT_EQ(sent, Flood);
        EXPECT_EQ(layer.queuedForSending(), 0);
    }
}

// TimingProfile::Parts resends an envelope at the end of those awaiting acknowledgement, so an
// envelope sent after the oldest one can come to stand before it. The span still runs from the
// oldest number awaited: measured from the first slot, each resend of number 0 would let the
// numbers run another span ahead, past half the number space within three resends, and the far
// end would take the next resend of 0 for a new message.
TEST_F(OutgoingPath, newNumbersStayWithinASpanOfTheOldestAwaitedOneWhenResendsReorderThem) {
    int farthest = 0;
    std::vector<int> sentNumbers;  // first sends, in order
    std::vector<std::uint16_t> reliable;
    const auto sendAndTrack = [&] {
        for (const ParsedEnvelope& envelope : messagesOnly(updateParsed())) {
            if (std::find(reliable.begin(), reliable.end(), envelope.number) != reliable.end()) {
                continue;  // a resend
            }
            farthest = std::max(farthest, numberDistance(0, envelope.number));
            sentNumbers.push_back(envelope.number);
            if (envelope.mode == DeliveryMode::Guaranteed) reliable.push_back(envelope.number);
        }
    };
    ASSERT_TRUE(send(8));  // number 0, its acknowledgements lost for now
    sendAndTrack();
    time.advanceMs(1);
    ASSERT_TRUE(send(8));  // number 1, due a millisecond after 0
    sendAndTrack();
    int queued = 2;
    for (int resend = 0; resend < 3; ++resend) {
        time.advanceMs(1000);  // 0 is due and goes to the end, behind the one sent after it
        for (int i = 0; i < DeliveryLayer::MaxNumberSpan - 3; ++i) {
            ASSERT_TRUE(send(8, DeliveryMode::BestEffort));
        }
        sendAndTrack();
        time.advanceMs(1);  // one more that 0's next resend will find awaiting acknowledgement
        ASSERT_TRUE(send(8));
        sendAndTrack();
        queued += DeliveryLayer::MaxNumberSpan - 2;
        ASSERT_GE(reliable.size(), 2u);
        receive({ackOf(reliable[reliable.size() - 2])});  // the one before it
        EXPECT_LT(farthest, DeliveryLayer::MaxNumberSpan) << "resend " << resend;
    }
    EXPECT_GT(layer.queuedForSending(), 0);

    // Once acknowledged, everything goes, every number once and in order.
    for (int pass = 0; pass < 20 && layer.queuedForSending() > 0; ++pass) {
        std::vector<RemoteEnvelope> acks;
        for (std::uint16_t number : reliable) acks.push_back(ackOf(number));
        receive(acks);
        sendAndTrack();
    }
    EXPECT_EQ(layer.queuedForSending(), 0);
    ASSERT_EQ(sentNumbers.size(), static_cast<std::size_t>(queued));
    for (std::size_t i = 0; i < sentNumbers.size(); ++i) {
        ASSERT_EQ(sentNumbers[i], static_cast<int>(i % NumberSpace)) << i;
    }
}

// The limit is exclusive: 19 seconds in the loop and one more make exactly 20000 ms, which is not
// yet a loss, and the next millisecond is. From then on the report stands, even when an
// acknowledgement arrives late.
TEST_F(OutgoingPath, lossIsReportedAfterMoreThan20000MsWithoutAcknowledgement) {
    ASSERT_TRUE(send(4));
    ASSERT_EQ(update().size(), 1u);  // waiting since now
    // Resending the only envelope awaited is no sign of life from the remote system.
    for (int second = 1; second < 20; ++second) {
        time.advanceMs(1000);
        update();
    }
    time.advanceMs(1000);
    update();
    EXPECT_FALSE(layer.connectionLost());
    time.advanceMs(1);
    EXPECT_TRUE(update().empty());
    EXPECT_TRUE(layer.connectionLost());
    // An acknowledgement does not undo the report.
    receive({ackOf(0)});
    update();
    EXPECT_TRUE(layer.connectionLost());
}

TEST_F(OutgoingPath, anyAcknowledgementRestartsTheLossClock) {
    ASSERT_TRUE(send(4));
    update();
    time.advanceMs(15000);
    receive({ackOf(3000)});  // not awaited, still proof of life
    // Now 30000 ms after the send but only 15000 after the acknowledgement, so the connection
    // still counts as alive. The 5001 ms that follow bring the silence to 20001.
    time.advanceMs(15000);
    update();
    EXPECT_FALSE(layer.connectionLost());
    time.advanceMs(5001);
    update();
    EXPECT_TRUE(layer.connectionLost());
}

TEST_F(OutgoingPath, nothingAwaitedNeverCountsAsLost) {
    ASSERT_TRUE(send(4, DeliveryMode::BestEffort));
    update();
    // Three times the loss time, but with no envelope awaiting an answer, silence says nothing
    // about the link.
    time.advanceMs(60000);
    update();
    EXPECT_FALSE(layer.connectionLost());
}

TEST_F(OutgoingPath, dueTimesWorkAcrossTheClockWrap) {
    // The send happens 500 ms before the 32-bit limit. Cut to 32 bits, the due time is 499 and the
    // clock after the advance reads 500, both far below the time of the send, so the comparison
    // has to work across the wrap.
    time.setMs(0xFFFFFFFFll - 500);
    ASSERT_TRUE(send(4));
    ASSERT_EQ(update().size(), 1u);
    time.advanceMs(1001);  // past the 32-bit wrap
    EXPECT_EQ(messagesOnly(updateParsed()).size(), 1u);
}

// A remote system that stops acknowledging while messages keep coming for it: its send queues
// fill up to their limits, in bytes or in envelopes, and then refuse with a count; what was
// accepted still goes out, and the room it leaves is usable again.
TEST_F(OutgoingPath, sendQueuesRefuseBeyondTheirLimits) {
    // Each row meets a limit in its own way: 64 KiB messages fill the byte limit, four of the
    // largest size leave no room for a fifth, and one-byte messages run into the number of
    // envelopes.
    const struct {
        int messageBytes;
        int accepted;
    } cases[] = {
        {64 * 1024, static_cast<int>(DeliveryLayer::MaxQueuedBytes / (64 * 1024))},
        {DeliveryLayer::MaxMessageBytes, 4},
        {1, DeliveryLayer::MaxQueuedEnvelopes},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.messageBytes) + " bytes a message");
        DeliveryLayer fresh(time);
        BitBuffer message;
        for (int i = 0; i < c.messageBytes; ++i) message.writeUint8(0x42);
        for (int i = 0; i < c.accepted; ++i) {
            ASSERT_TRUE(fresh.queueMessage(message, SendPriority::Normal,
                                           DeliveryMode::GuaranteedInOrder, 2, false, Mtu))
                << i;
        }
        EXPECT_FALSE(fresh.queueMessage(message, SendPriority::Normal,
                                        DeliveryMode::GuaranteedInOrder, 2, false, Mtu));
        EXPECT_EQ(fresh.queueFullRefusals(), 1u);
        EXPECT_LE(fresh.queuedForSending(), DeliveryLayer::MaxQueuedEnvelopes);

        // Something goes out (into the window); that much room comes back.
        CaptureSink capture;
        fresh.update(capture, PeerAddress{}, Mtu);
        ASSERT_FALSE(capture.datagrams.empty());
        // A single byte is enough to show that room came back. The window lets out only part of
        // the queue, so another message of full size might not fit yet.
        BitBuffer small;
        small.writeUint8(1);
        EXPECT_TRUE(fresh.queueMessage(small, SendPriority::Normal, DeliveryMode::Guaranteed, 0,
                                       false, Mtu));
        // After a reset nothing is queued, so a message of the size just refused must be accepted
        // again.
        fresh.resetAll();
        EXPECT_TRUE(fresh.queueMessage(message, SendPriority::Normal, DeliveryMode::Guaranteed, 0,
                                       false, Mtu));
    }
}
