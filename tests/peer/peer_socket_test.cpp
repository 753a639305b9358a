// The peer over its real socket on 127.0.0.1, where the socket is the point: binding a port,
// keeping it across a second start and giving it back on shutdown, and a socket that fails
// under the receive thread. Everything the peer does with datagrams is tested over the
// simulated network, in simulated time (simulated_*_test.cpp).

#include <gtest/gtest.h>

#include "foundation/udp_socket.h"
#include "peer/peer.h"
#include "udp_test_support.h"

using namespace udptest;

TEST(PeerLifecycle, shutdownOfAPeerThatNeverStartedReturnsAtOnce) {
    Peer peer;
    peer.shutdown();
    EXPECT_FALSE(peer.isRunning());
    EXPECT_EQ(peer.nextMessage(), nullptr);
}

TEST(PeerLifecycle, datagramLimitIsClampedWhileStopped) {
    Peer peer;
    EXPECT_TRUE(peer.setDatagramLimit(100));
    EXPECT_EQ(peer.getDatagramLimit(), 512);
    EXPECT_TRUE(peer.setDatagramLimit(9000));
    EXPECT_EQ(peer.getDatagramLimit(), 8000);
}

TEST(PeerLifecycle, secondStartKeepsTheTableAndRestartAfterShutdownMakesANewOne) {
    Peer peer;
    peer.setMaxIncoming(9);
    const std::uint16_t port = startOnFreePort(peer, 3);
    ASSERT_NE(port, 0);
    EXPECT_EQ(peer.getMaxIncoming(), 3);  // lowered to the table size
    EXPECT_TRUE(peer.start(6, port, 1));
    EXPECT_EQ(peer.getMaximumPeers(), 3);
    EXPECT_FALSE(peer.setDatagramLimit(1000));
    peer.shutdown();
    EXPECT_FALSE(peer.isRunning());
    EXPECT_EQ(peer.getMaximumPeers(), 0);
    ASSERT_TRUE(peer.start(5, port, 0));
    EXPECT_EQ(peer.getMaximumPeers(), 5);
    peer.shutdown();
}

TEST(PeerLifecycle, startFailsWhenThePortIsTakenAndCanBeRetried) {
    std::uint16_t port = 0;
    {
        RawEndpoint holder;  // bound without address reuse, so nobody can share its port
        port = holder.port();
        Peer peer;
        EXPECT_FALSE(peer.start(2, port, 0));
        EXPECT_FALSE(peer.isRunning());
        EXPECT_EQ(peer.getMaximumPeers(), 0);
        peer.shutdown();
    }
    Peer retried;
    EXPECT_TRUE(retried.start(2, port, 0));
    retried.shutdown();
}

namespace {

// A peer whose socket can be made to fail under its receive thread.
class BreakablePeer : public Peer {
public:
    void breakSocket() { UdpSocket::stopReceiving(socketHandle()); }
};

}  // namespace

TEST(PeerLifecycle, aFailingSocketStopsThePeerWhichCanStartAgain) {
    BreakablePeer peer;
    const std::uint16_t port = startOnFreePort(peer, 2);
    ASSERT_NE(port, 0);
    peer.breakSocket();
    ASSERT_TRUE(waitUntil([&] { return !peer.isRunning(); }));
    EXPECT_EQ(peer.nextMessage(), nullptr);
    EXPECT_EQ(peer.getMaximumPeers(), 0);
    ASSERT_TRUE(peer.start(3, port, 0));
    EXPECT_EQ(peer.getMaximumPeers(), 3);
    peer.setMaxIncoming(3);
    RawEndpoint joiner;
    joiner.send({MessageId::JoinRequest}, port);
    Datagram answer;
    EXPECT_TRUE(joiner.receiveWithId(MessageId::JoinAccepted, answer));
    peer.shutdown();
}
