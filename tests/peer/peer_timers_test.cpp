// The peer's rules about time, on a clock the test moves: the loss of a connection from which
// nothing arrives, the pings that keep a quiet connection from looking silent, and which ping
// replies become round trips. (The timers across the wrap of the millisecond clock are tested
// in simulated time, in simulated_peer_test.cpp.)

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "delivery/wrap_around.h"
#include "peer/peer.h"
#include "peer/server_peer.h"
#include "peer/wire_bytes.h"
#include "udp_test_support.h"

using namespace udptest;

namespace {

// The sender times of the PingRequests a raw client received, in arrival order.
std::vector<std::uint32_t> pingTimes(const RawClient& client) {
    std::vector<std::uint32_t> times;
    for (const auto& ping : client.withId(MessageId::PingRequest)) {
        if (ping.size() == 9) {
            times.push_back(readLe32(ping.data() + 1));
        }
    }
    return times;
}

int countPingsAt(const RawClient& client, std::uint32_t timeMs) {
    int count = 0;
    for (std::uint32_t time : pingTimes(client)) {
        count += time == timeMs ? 1 : 0;
    }
    return count;
}

}  // namespace

// --- Silence ---

namespace {

class SilentConnections : public ManualClockPeerTest {
protected:
    // A raw client that joined and announced itself at the current time, with everything the
    // peer sent it acknowledged. It answers nothing by itself.
    std::unique_ptr<RawClient> quietClient() {
        auto client = std::make_unique<RawClient>(port);
        EXPECT_EQ(client->join(), MessageId::JoinAccepted);
        client->announce();
        EXPECT_TRUE(waitUntil([&] {
            client->pump();
            drain(peer, received);
            return countId(received, MessageId::NewConnection) == 1 &&
                   peer.getQueuedForSending() == 0 && peer.getAwaitingAcknowledgement() == 0;
        }));
        return client;
    }
};

}  // namespace

TEST_F(SilentConnections, aQuietConnectionIsPingedEveryHalfSecondAndLostAfterTwentySeconds) {
    auto client = quietClient();
    const PeerAddress address = client->address();
    // From one second of quiet on, a ping every half second (strictly more than 500 ms apart,
    // so 501 ms steps bring one each): 38 pings before the connection may be given up.
    int pings = 0;
    for (std::int64_t at = 1001; at <= 20000; at += 501) {
        setClock(at);
        const auto atMs = static_cast<std::uint32_t>(StartMs + at);
        ASSERT_TRUE(waitUntil([&] {
            client->pump();
            return countPingsAt(*client, atMs) == 1;
        })) << "no ping at "
            << at << " ms";
        ++pings;
        ASSERT_TRUE(settle());  // the witness, unlike the client, keeps speaking
    }
    EXPECT_EQ(pings, 38);
    setClock(20000);
    ASSERT_TRUE(settle());
    EXPECT_EQ(peer.slotOfAddress(address), 1);
    EXPECT_EQ(countId(received, MessageId::ConnectionDropped), 0);
    setClock(20001);
    ASSERT_TRUE(waitUntil([&] {
        drain(peer, received);
        return countId(received, MessageId::ConnectionDropped) == 1;
    }));
    EXPECT_EQ(findId(received, MessageId::ConnectionDropped)->sender, address);
    EXPECT_EQ(peer.slotOfAddress(address), -1);
    EXPECT_EQ(peer.slotOfAddress(witness->address()), 0);
}

TEST_F(SilentConnections, withoutPeriodicPingsSilenceAloneLosesNothing) {
    peer.setPeriodicPing(false);
    auto client = quietClient();
    setClock(60000);
    ASSERT_TRUE(settle());
    EXPECT_EQ(peer.slotOfAddress(client->address()), 1);
    EXPECT_EQ(countId(received, MessageId::ConnectionDropped), 0);
}

TEST_F(SilentConnections, anIdlePeerThatAnswersPingsIsKept) {
    Peer idle;  // on the process clock; it answers every PingRequest
    const std::uint16_t idlePort = startOnFreePort(idle, 2);
    ASSERT_NE(idlePort, 0);
    ASSERT_TRUE(idle.connectTo("127.0.0.1", port, nullptr, 0));
    ASSERT_TRUE(waitUntil([&] {
        drain(peer, received);
        return countId(received, MessageId::NewConnection) == 1;
    }));
    // A minute in steps of two seconds. At each step the peer, having heard nothing for more
    // than a second, pings, and the step ends once it has heard something again. (The witness
    // stays silent here, so only the idle peer can be heard.)
    for (std::int64_t at = 2001; at <= 60000; at += 2001) {
        const std::int32_t before = peer.getEnvelopesReceived();
        setClock(at);
        ASSERT_TRUE(waitUntil([&] { return peer.getEnvelopesReceived() > before; }))
            << "no answer at " << at << " ms";
    }
    drain(peer, received);
    EXPECT_GE(peer.slotOfAddress(loopback(idlePort)), 0);
    for (const Received& message : received) {
        EXPECT_FALSE(message.bytes[0] == MessageId::ConnectionDropped &&
                     message.sender == loopback(idlePort));
    }
    idle.shutdown();
}

// --- Round trips ---

namespace {

class RoundTrips : public ManualClockPeerTest {
protected:
    void SetUp() override {
        ManualClockPeerTest::SetUp();
        peer.setPeriodicPing(false);  // only the replies made up below
        client = std::make_unique<RawClient>(port);
        ASSERT_EQ(client->join(), MessageId::JoinAccepted);  // the connection begins at 0 ms
        client->announce();
        ASSERT_TRUE(waitUntil([&] {
            client->pump();
            drain(peer, received);
            return countId(received, MessageId::NewConnection) == 1 &&
                   peer.getQueuedForSending() == 0 && peer.getAwaitingAcknowledgement() == 0;
        }));
    }

    // Sends a PingReply claiming the request left roundTripMs ago and the answerer's clock reads
    // differentialMs ahead of the peer's; returns once the peer has handled it.
    void reply(std::int32_t roundTripMs, std::int32_t differentialMs) {
        const auto now = static_cast<std::uint32_t>(clock.nowMs());
        const std::uint32_t sentAt = now - static_cast<std::uint32_t>(roundTripMs);
        std::vector<std::uint8_t> message(9, 0);
        message[0] = MessageId::PingReply;
        writeLe32(message.data() + 1, sentAt);
        writeLe32(message.data() + 5, sentAt + static_cast<std::uint32_t>(roundTripMs / 2) +
                                          static_cast<std::uint32_t>(differentialMs));
        const std::int32_t before = peer.getEnvelopesReceived();
        client->send(message, DeliveryMode::Guaranteed);
        ASSERT_TRUE(waitUntil([&] { return peer.getEnvelopesReceived() > before; }));
        ASSERT_TRUE(settle());  // a whole cycle later, its slot has been harvested
    }

    std::int32_t last() { return peer.getLastRoundTrip(client->address()); }

    std::unique_ptr<RawClient> client;
};

}  // namespace

TEST_F(RoundTrips, aReplyLongerThanTheConnectionHasExistedIsNoRoundTrip) {
    setClock(300);
    reply(301, 0);
    EXPECT_EQ(last(), -1);
    reply(300, 0);
    EXPECT_EQ(last(), 300);
}

TEST_F(RoundTrips, outliersAreRefusedFromTheFirstReplyOn) {
    setClock(10000);
    // 1200 ms or more is refused even where no sample is there to compare with.
    reply(1500, 0);
    reply(1200, 0);
    EXPECT_EQ(last(), -1);
    EXPECT_EQ(peer.getAverageRoundTrip(client->address()), -1);
    reply(300, 5000);
    for (int i = 0; i < 4; ++i) {
        reply(400, 7000 + i);
    }
    // The fifth accepted reply is the sample at index 4.
    EXPECT_EQ(last(), 400);
    EXPECT_EQ(peer.getAverageRoundTrip(client->address()), (300 + 4 * 400) / 5);
    // The next reply replaces the 300: 900 or more is three times that and refused.
    reply(900, 0);
    EXPECT_EQ(last(), 400);
    reply(899, 0);
    EXPECT_EQ(last(), 899);
    // A reply that claims to come from the future measures nothing.
    reply(-300, 0);
    EXPECT_EQ(last(), 899);
    EXPECT_EQ(peer.getLowestRoundTrip(client->address()), 300);
    // The offset comes from the kept sample with the lowest round trip: the first of the 400s.
    EXPECT_EQ(peer.clockOffsetOf(client->address()), 7000);
}
