// Messages offered by a thread without the owner's lock: when they go, in which order, for whom,
// and what the send queues' limits make of them.

#include <gtest/gtest.h>

#include "layer_fixture.h"

namespace {

const PeerAddress Remote{0x0100007F, 4000};  // the fixture's update sends to it
const PeerAddress OtherRemote{0x0100007F, 4001};

BitBuffer filled(int byteCount, std::uint8_t fill) {
    BitBuffer message;
    for (int i = 0; i < byteCount; ++i) message.writeUint8(fill);
    return message;
}

class OfferedMessages : public LayerTest {
protected:
    DeliveryLayer::Offer offer(int byteCount, std::uint8_t fill, PeerAddress to = Remote,
                               bool withDigest = false) {
        return offerTo(layer, byteCount, fill, to, withDigest);
    }
    static DeliveryLayer::Offer offerTo(DeliveryLayer& target, int byteCount, std::uint8_t fill,
                                        PeerAddress to = Remote, bool withDigest = false) {
        return target.offerMessage(filled(byteCount, fill), SendPriority::Normal,
                                   DeliveryMode::GuaranteedInOrder, 2, withDigest, Mtu, to);
    }
    bool queue(int byteCount, std::uint8_t fill) {
        return send(byteCount, DeliveryMode::GuaranteedInOrder, SendPriority::Normal, 2, false,
                    fill);
    }
};

}  // namespace

TEST_F(OfferedMessages, goBehindWhatWasQueuedBeforeAndAheadOfWhatTheOwnerQueuesAfter) {
    ASSERT_TRUE(queue(10, 0xA0));
    ASSERT_EQ(offer(10, 0xA1), DeliveryLayer::Offer::Taken);
    ASSERT_EQ(offer(10, 0xA2, Remote, true), DeliveryLayer::Offer::Taken);
    EXPECT_EQ(layer.queuedForSending(), 3);  // the two offered ones counted while they wait
    layer.admitOffered(Remote);
    EXPECT_EQ(layer.queuedForSending(), 3);
    ASSERT_TRUE(queue(10, 0xA3));
    // An update takes in what was offered since, as the first thing it does.
    ASSERT_EQ(offer(10, 0xA4), DeliveryLayer::Offer::Taken);

    const auto sent = messagesOnly(updateParsed());
    ASSERT_EQ(sent.size(), 5u);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sent[i].data, Bytes(10, static_cast<std::uint8_t>(0xA0 + i)));
        EXPECT_EQ(sent[i].channel, 2);
        EXPECT_EQ(sent[i].channelSeq, i);  // their places on the channel in the same order
        EXPECT_EQ(sent[i].number, i);
        EXPECT_EQ(sent[i].hasDigest, i == 2);
    }
}

TEST_F(OfferedMessages, oneOfferedForAnotherRemoteSystemIsDroppedAndItsRoomComesBack) {
    // Every envelope of the send queues' room but one is taken; the offer takes the last.
    DeliveryLayer fresh(time);
    const BitBuffer small = filled(1, 0x11);
    for (int i = 0; i < DeliveryLayer::MaxQueuedEnvelopes - 1; ++i) {
        ASSERT_TRUE(fresh.queueMessage(small, SendPriority::Normal, DeliveryMode::Guaranteed, 0,
                                       false, Mtu));
    }
    ASSERT_EQ(offerTo(fresh, 1, 0x22, OtherRemote), DeliveryLayer::Offer::Taken);
    EXPECT_FALSE(
        fresh.queueMessage(small, SendPriority::Normal, DeliveryMode::Guaranteed, 0, false, Mtu));

    EXPECT_EQ(fresh.queuedForSending(), DeliveryLayer::MaxQueuedEnvelopes);
    fresh.admitOffered(Remote);  // the connection now belongs to another remote system
    EXPECT_EQ(fresh.queuedForSending(), DeliveryLayer::MaxQueuedEnvelopes - 1);
    EXPECT_TRUE(
        fresh.queueMessage(small, SendPriority::Normal, DeliveryMode::Guaranteed, 0, false, Mtu));
    EXPECT_EQ(fresh.queueFullRefusals(), 1u);
}

TEST_F(OfferedMessages, whatTheIntakeCannotTakeIsDeclinedOrRefused) {
    // Declined: queue it under the lock instead. Refused: the send queues are full.
    EXPECT_EQ(offer(0, 0), DeliveryLayer::Offer::Declined);
    EXPECT_EQ(offer(544, 0x33), DeliveryLayer::Offer::Declined);  // would be cut into pieces
    EXPECT_EQ(offer(541, 0x33), DeliveryLayer::Offer::Taken);     // the largest whole one
    for (int i = 1; i < DeliveryLayer::MaxOfferedEnvelopes; ++i) {
        ASSERT_EQ(offer(1, 0x44), DeliveryLayer::Offer::Taken) << i;
    }
    EXPECT_EQ(offer(1, 0x44), DeliveryLayer::Offer::Declined);  // until the owner admits them
    layer.admitOffered(Remote);
    EXPECT_EQ(offer(1, 0x44), DeliveryLayer::Offer::Taken);
    EXPECT_EQ(layer.queueFullRefusals(), 0u);

    DeliveryLayer full(time);
    const BitBuffer small = filled(1, 0x55);
    for (int i = 0; i < DeliveryLayer::MaxQueuedEnvelopes; ++i) {
        ASSERT_TRUE(full.queueMessage(small, SendPriority::Normal, DeliveryMode::Guaranteed, 0,
                                      false, Mtu));
    }
    EXPECT_EQ(offerTo(full, 1, 0x55), DeliveryLayer::Offer::Refused);
    EXPECT_EQ(full.queueFullRefusals(), 1u);
}

TEST_F(OfferedMessages, resetDropsWhatWaitsAndTheRoomItWasPromised) {
    DeliveryLayer fresh(time);
    for (int i = 0; i < DeliveryLayer::MaxOfferedEnvelopes; ++i) {
        ASSERT_EQ(offerTo(fresh, 1, 0x66), DeliveryLayer::Offer::Taken);
    }
    fresh.resetAll();
    EXPECT_EQ(fresh.queuedForSending(), 0);
    CaptureSink capture;
    fresh.update(capture, Remote, Mtu);
    EXPECT_TRUE(capture.datagrams.empty());
    const BitBuffer small = filled(1, 0x77);
    for (int i = 0; i < DeliveryLayer::MaxQueuedEnvelopes; ++i) {
        ASSERT_TRUE(fresh.queueMessage(small, SendPriority::Normal, DeliveryMode::Guaranteed, 0,
                                       false, Mtu))
            << i;
    }
}
