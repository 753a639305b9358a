// The threads around the peer's core, over real UDP on 127.0.0.1: the update thread of thread
// mode 0 sleeps between passes, but work wakes it.

#include <gtest/gtest.h>

#include <cstdint>

#include "peer/peer.h"
#include "udp_test_support.h"

using namespace udptest;

namespace {

class WakeOnWork : public PeerPairTest {
protected:
    static constexpr std::uint32_t AnHourMs = 3600000;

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
        // From now on an update thread asleep would sleep for an hour unless work woke it.
        for (Peer* peer : {&client, &server}) {
            peer->setPeriodicPing(false);
            peer->setIdleWaitForTesting(AnHourMs);
            const std::uint64_t before = peer->updatePasses();
            ASSERT_TRUE(waitUntil(
                [&] { return peer->updatePasses() > before && peer->updateThreadAsleep(); }));
        }
    }
};

}  // namespace

// The client sends a queued message from the caller's thread, and the server's update thread is
// woken by its arrival; were either left to the idle wait, nothing would arrive within the hour.
TEST_F(WakeOnWork, aQueuedMessageIsSentAndDeliveredWithoutWaitingForTheIdleWait) {
    const std::uint64_t serverPasses = server.updatePasses();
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
    // The client sent each message from the caller's thread; the server's update thread was
    // woken to hand it over.
    EXPECT_GT(server.updatePasses(), serverPasses);
    // (When the acknowledgements go back is the delivery layer's to say, through msUntilWork;
    // a layer that cannot tell leaves them to the idle wait, which this test stretched.)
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
