// The threads around the peer's core, over real UDP on 127.0.0.1: the update thread of thread
// mode 0 sleeps between passes, but work wakes it.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "peer/burst_hold.h"
#include "peer/peer.h"
#include "udp_test_support.h"

using namespace udptest;

namespace {

// The second bytes of the burst's messages (the first is 200), in the order they arrived.
std::vector<int> burstOrder(const std::vector<Received>& messages) {
    std::vector<int> order;
    for (const Received& message : messages) {
        if (message.bytes.size() == 40 && message.bytes[0] == 200) {
            order.push_back(message.bytes[1]);
        }
    }
    return order;
}

std::vector<int> burstOrder(int count) {
    std::vector<int> order;
    for (int i = 0; i < count; ++i) order.push_back(i);
    return order;
}

class WakeOnWork : public PeerPairTest {
protected:
    static constexpr std::uint32_t LongSleepMs = 30000;

    void SetUp() override {
        PeerPairTest::SetUp();
        ASSERT_TRUE(startBoth());
        ASSERT_TRUE(connect());
        // The handshake's traffic settles first; then nothing is due on either side.
        ASSERT_TRUE(waitUntil([&] {
            pump();
            return countId(serverMessages, MessageId::StaticData) == 1 &&
                   countId(clientMessages, MessageId::StaticData) == 1 &&
                   client.getAwaitingAcknowledgement() == 0 &&
                   server.getAwaitingAcknowledgement() == 0 && client.getQueuedForSending() == 0 &&
                   server.getQueuedForSending() == 0;
        }));
        // From now on nothing falls due: an update thread asleep sleeps for a minute unless work
        // wakes it (once the per-second figures have fallen to 0).
        for (Peer* peer : {&client, &server}) peer->setPeriodicPing(false);
        for (Peer* peer : {&client, &server}) {
            ASSERT_TRUE(waitUntil([&] { return peer->updateThreadSleepsMs() > LongSleepMs; }));
        }
    }
};

}  // namespace

// The client sends a queued message from the caller's thread, and the server's receive thread
// hands it over as it arrives; were either left to an update thread's idle wait, nothing would
// arrive within the minute. (Whether the server's update thread wakes meanwhile, for an
// acknowledgement falling due, is the delivery layer's to say through msUntilWork, and plays no
// part in the delivery.)
TEST_F(WakeOnWork, aQueuedMessageIsSentAndDeliveredWithoutWaitingForTheIdleWait) {
    for (std::uint8_t i = 0; i < 3; ++i) {
        const std::uint8_t message[2] = {200, i};
        ASSERT_TRUE(client.sendBytes(message, 2, SendPriority::Normal,
                                     DeliveryMode::GuaranteedInOrder, 0, loopback(serverPort),
                                     false, false));
        ASSERT_TRUE(waitUntil([&] {
            pump();
            return countId(serverMessages, 200) == i + 1;
        }));
        EXPECT_EQ(serverMessages.back().bytes, (std::vector<std::uint8_t>{200, i}));
    }
}

// A burst leaves its last, partial datagram to the update thread, which the burst wakes: asleep
// for a minute, it would otherwise hold the last messages that long.
TEST_F(WakeOnWork, theLastDatagramOfABurstGoesWithoutWaitingForTheIdleWait) {
    constexpr int Count = 100;
    for (int i = 0; i < Count; ++i) {
        const std::uint8_t message[40] = {200, static_cast<std::uint8_t>(i)};
        ASSERT_TRUE(client.sendBytes(message, 40, SendPriority::Normal,
                                     DeliveryMode::GuaranteedInOrder, 0, loopback(serverPort),
                                     false, false));
    }
    ASSERT_TRUE(waitUntil([&] {
        pump();
        return countId(serverMessages, 200) == Count;
    }));
    EXPECT_EQ(burstOrder(serverMessages), burstOrder(Count));
}

// Shutting down wakes a sleeping update thread rather than waiting out its sleep.
TEST_F(WakeOnWork, shutdownEndsTheSleepAtOnce) {
    client.shutdown();
    EXPECT_FALSE(client.isRunning());
    ASSERT_TRUE(waitUntil([&] {
        drain(server, serverMessages);
        return countId(serverMessages, MessageId::LeaveNotice) == 1;
    }));
}

// A client joined to a server, both responsive, on a clock at rest; the handshake has settled.
class BurstSending : public testing::Test {
protected:
    void SetUp() override {
        server.setTimingProfile(TimingProfile::Responsive);
        client.setTimingProfile(TimingProfile::Responsive);
        serverPort = startOnFreePort(server, 2);
        ASSERT_NE(serverPort, 0);
        ASSERT_NE(startOnFreePort(client, 1), 0);
        server.setMaxIncoming(2);
        ASSERT_TRUE(client.connectTo("127.0.0.1", serverPort, nullptr, 0));
        ASSERT_TRUE(waitUntil([&] {
            drain(server, serverMessages);
            return countId(serverMessages, MessageId::StaticData) == 1 &&
                   client.getQueuedForSending() == 0 && client.getAwaitingAcknowledgement() == 0;
        }));
        serverMessages.clear();
        clock.advanceUs(BurstHold::GapUs);  // the handshake's own sends were a burst before
    }
    void TearDown() override {
        client.shutdown();
        server.shutdown();
    }

    // The burst's message i: 40 bytes, 200 and i first.
    bool send(int i) {
        const std::uint8_t message[40] = {200, static_cast<std::uint8_t>(i)};
        return client.sendBytes(message, 40, SendPriority::Normal, DeliveryMode::GuaranteedInOrder,
                                0, loopback(serverPort), false, false);
    }
    bool allArrive(int count) {
        return waitUntil([&] {
            drain(server, serverMessages);
            return countId(serverMessages, 200) == count;
        });
    }

    ManualTimeSource clock{1'000'000};
    Peer server{&clock};
    Peer client{&clock};
    std::uint16_t serverPort = 0;
    std::vector<Received> serverMessages;
};

// On a clock at rest every message after the first belongs to one burst, however slowly this
// thread sends: the first goes at once, the rest share datagrams, and all arrive in order.
// (The burst ends, and the update thread sends its last datagram, once the clock moves on.)
TEST_F(BurstSending, aBurstOfSmallMessagesSharesDatagramsAndArrivesWholeInOrder) {
    constexpr int Count = 120;
    const std::int32_t before = client.getDatagramsSent();
    for (int i = 0; i < Count; ++i) {
        ASSERT_TRUE(send(i));
        if (i == 0) {
            EXPECT_EQ(client.getDatagramsSent(), before + 1);  // a lone message goes at once
        }
    }
    clock.advanceUs(BurstHold::MaxHoldUs);
    ASSERT_TRUE(allArrive(Count));
    EXPECT_EQ(burstOrder(serverMessages), burstOrder(Count));
    // A dozen to a datagram; one each before. An update pass that falls within the burst sends
    // one partial datagram more.
    EXPECT_LE(client.getDatagramsSent() - before, Count / 4);
}

// A message sent after the application took the last one waiting for it answers that one, so it
// goes at once, although it comes within the burst's gap: a round trip shorter than the gap never
// waits for the update thread. On a clock at rest no burst ever ends, and that thread would hold
// the answer until it next wakes.
TEST_F(BurstSending, anAnswerToATakenMessageGoesAtOnceWithinTheBurstsGap) {
    for (Peer* peer : {static_cast<Peer*>(&client), &server}) peer->setPeriodicPing(false);
    ASSERT_TRUE(send(0));
    ASSERT_TRUE(allArrive(1));
    const std::uint8_t question[2] = {201, 7};
    ASSERT_TRUE(server.sendBytes(question, 2, SendPriority::Normal, DeliveryMode::GuaranteedInOrder,
                                 0, findId(serverMessages, 200)->sender, false, false));
    std::vector<Received> clientMessages;
    ASSERT_TRUE(waitUntil([&] {
        drain(client, clientMessages);
        return countId(clientMessages, 201) == 1 && server.getAwaitingAcknowledgement() == 0 &&
               client.getAwaitingAcknowledgement() == 0 && client.updateThreadAsleep();
    }));
    ASSERT_TRUE(send(1));
    EXPECT_EQ(client.getQueuedForSending(), 0);
    ASSERT_TRUE(allArrive(2));
    ASSERT_TRUE(waitUntil([&] { return client.getAwaitingAcknowledgement() == 0; }));
    // Without a message taken in between, the next one is part of the burst again: it waits
    // for the burst's end, which the update thread sends. (Whether it is still waiting when this
    // thread looks depends on when that thread last planned to wake, on a clock at rest; that
    // a burst's messages wait is aBurstOfSmallMessagesSharesDatagramsAndArrivesWholeInOrder's.)
    ASSERT_TRUE(send(2));
    clock.advanceUs(BurstHold::MaxHoldUs);  // the burst ends
    ASSERT_TRUE(allArrive(3));
    EXPECT_EQ(burstOrder(serverMessages), burstOrder(3));
}
