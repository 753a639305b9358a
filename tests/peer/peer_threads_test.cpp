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

// The client sends a queued message from the caller's thread, and the server's receive thread
// hands it over as it arrives; were either left to an update thread's idle wait, nothing would
// arrive within the hour. (Whether the server's update thread wakes meanwhile, for an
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

// Shutting down wakes a sleeping update thread rather than waiting out its sleep.
TEST_F(WakeOnWork, shutdownEndsTheSleepAtOnce) {
    client.shutdown();
    EXPECT_FALSE(client.isRunning());
    ASSERT_TRUE(waitUntil([&] {
        drain(server, serverMessages);
        return countId(serverMessages, MessageId::LeaveNotice) == 1;
    }));
}
