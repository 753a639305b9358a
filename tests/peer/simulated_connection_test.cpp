// A peer's connections as its application sees them, over the simulated network: the queries
// about slots and addresses, the sends it refuses, the figures summed over the connections, and
// what a connection delivers that looks like the transport's own: a tampered envelope, control
// messages of the wrong length. (What two peers say to each other once joined is in
// simulated_peer_test.cpp.)

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "foundation/bit_buffer.h"
#include "peer/peer.h"
#include "simulated_acceptor.h"
#include "simulated_network.h"

using simnet::Acceptor;
using simnet::AcceptorAddress;
using simnet::AcceptorHost;
using simnet::AcceptorPort;
using simnet::address;
using simnet::JoinerAddress;
using simnet::Network;
using simnet::RawClient;

namespace {

const PeerAddress StrangerAddress = address("10.0.0.3", 4000);

}  // namespace

// --- Queries and sends without a connection ---

TEST(SimulatedConnection, slotQueriesAnswerForMissingSlotsAndAddresses) {
    Acceptor acceptor;
    Peer& peer = acceptor.peer;
    EXPECT_TRUE(peer.addressOfSlot(-1).isUnassigned());
    EXPECT_TRUE(peer.addressOfSlot(4).isUnassigned());
    EXPECT_TRUE(peer.addressOfSlot(0).isUnassigned());  // free
    EXPECT_EQ(peer.slotOfAddress(UnassignedAddress), -1);
    EXPECT_EQ(peer.slotOfAddress(StrangerAddress), -1);
    EXPECT_EQ(peer.getLowestRoundTrip(StrangerAddress), -1);
    EXPECT_EQ(peer.getStaticData(StrangerAddress), nullptr);
    EXPECT_TRUE(peer.getExternalAddress(StrangerAddress).isUnassigned());
    EXPECT_EQ(peer.getConnectionAge(StrangerAddress), 0u);
    std::uint16_t count = 0;
    EXPECT_FALSE(peer.listConnections(nullptr, count));
    EXPECT_EQ(count, 0);
}

// Empty messages, no target and no bytes are refused; a send to an address without a connection
// is taken and goes nowhere.
TEST(SimulatedConnection, sendsAreRefusedWithoutMessageOrTargetAndGoNowhereWithoutAConnection) {
    Acceptor acceptor;
    Peer& peer = acceptor.peer;
    BitBuffer empty;
    EXPECT_FALSE(peer.sendBuffer(empty, SendPriority::Urgent, DeliveryMode::Guaranteed, 0,
                                 StrangerAddress, false, false));
    const std::uint8_t byte = 40;
    EXPECT_FALSE(peer.sendBytes(&byte, 1, SendPriority::Urgent, DeliveryMode::Guaranteed, 0,
                                UnassignedAddress, false, false));
    EXPECT_FALSE(peer.sendBytes(nullptr, 1, SendPriority::Urgent, DeliveryMode::Guaranteed, 0,
                                StrangerAddress, false, false));
    EXPECT_TRUE(peer.sendBytes(&byte, 1, SendPriority::Urgent, DeliveryMode::Guaranteed, 0,
                               StrangerAddress, false, false));
    acceptor.network.run(1000);
    EXPECT_TRUE(acceptor.network.log.empty());
}

// --- Figures ---

// The peer's figures are the sums of what its connections' layers sent and received, datagram by
// datagram with 28 bytes of headers each (the raw bytes of the handshake are not counted), and
// they start over with the peer.
TEST(SimulatedConnection, statisticsAddUpOverTheConnections) {
    Network network(3);
    Peer joiner(&network.time);
    Peer acceptor(&network.time);
    network.attach(joiner, JoinerAddress, 2);
    network.attach(acceptor, AcceptorAddress, 4);
    acceptor.setMaxIncoming(4);
    EXPECT_EQ(acceptor.getBytesSent(), 0);
    const std::int64_t askedAt = network.time.nowMs();
    ASSERT_TRUE(joiner.connectTo(AcceptorHost, AcceptorPort, nullptr, 0));
    network.run(3000);

    // Everything sent so far has arrived: the last datagrams left over 10 ms ago.
    ASSERT_LT(network.log.back().atMs + 10, network.time.nowMs());
    const auto sum = [&](PeerAddress from, PeerAddress to) {
        std::int32_t datagrams = 0;
        std::int32_t bytes = 0;
        for (const simnet::Sent& sent : network.log) {
            const bool handshake =
                sent.bytes.size() == 1 ||
                (sent.bytes.size() == 11 && sent.bytes[0] == MessageId::JoinAccepted &&
                 sent.atMs == askedAt + 10);
            if (sent.from == from && sent.to == to && !handshake) {
                ++datagrams;
                bytes += static_cast<std::int32_t>(sent.bytes.size()) + 28;
            }
        }
        return std::pair{datagrams, bytes};
    };
    const auto [sentDatagrams, sentBytes] = sum(AcceptorAddress, JoinerAddress);
    const auto [receivedDatagrams, receivedBytes] = sum(JoinerAddress, AcceptorAddress);
    EXPECT_GT(sentDatagrams, 0);
    EXPECT_EQ(acceptor.getDatagramsSent(), sentDatagrams);
    EXPECT_EQ(acceptor.getBytesSent(), sentBytes);
    EXPECT_EQ(acceptor.getBytesReceived(), receivedBytes);
    EXPECT_GE(acceptor.getEnvelopesSent(), sentDatagrams);
    EXPECT_GE(acceptor.getEnvelopesReceived(), receivedDatagrams);
    EXPECT_GT(acceptor.getBytesSentLastSecond(), 0);
    EXPECT_EQ(acceptor.getEnvelopesResent(), 0);
    EXPECT_EQ(acceptor.getAverageResendRatio(), 0.0);
    EXPECT_EQ(acceptor.getWindowTotal(), TimingRules::classic().initialWindow);  // one connection
    PeerAddress list[4];
    std::uint16_t count = 4;
    acceptor.listConnections(list, count);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(list[0], JoinerAddress);
    // Its age counts from the request's arrival.
    EXPECT_EQ(acceptor.getConnectionAge(JoinerAddress),
              static_cast<std::uint32_t>(network.time.nowMs() - (askedAt + 10)));

    joiner.shutdown();
    acceptor.shutdown();
    EXPECT_EQ(acceptor.getBytesSent(), 0);
    EXPECT_EQ(acceptor.getBytesSentLastSecond(), 0);
    EXPECT_EQ(acceptor.getDatagramsSent(), 0);
}

// --- What a connection delivers ---

// A Guaranteed envelope that claims a digest its data does not match is neither delivered nor
// acknowledged, and the application is told once, the moment it arrives. The connection goes
// on: the sender's own envelope numbered alike, and everything after it, is delivered.
TEST(SimulatedConnection, aTamperedEnvelopeIsReportedOnceAndTheConnectionGoesOn) {
    Acceptor acceptor;
    RawClient client(acceptor.network, JoinerAddress, AcceptorAddress);
    acceptor.accept(client);
    BitBuffer datagram;
    datagram.writeUint16(0);  // number
    datagram.writeZeroBit();  // not an acknowledgement
    datagram.writeOneBit();   // has a digest
    const std::uint8_t wrongDigest[20] = {1, 2, 3};
    datagram.writeBytes(wrongDigest, 20);
    const std::uint8_t guaranteed = 2;
    datagram.writeBits(&guaranteed, 3, true);
    datagram.writeZeroBit();  // not split
    datagram.writeUint16(8);
    const std::uint8_t data = 40;
    datagram.writeAlignedBytes(&data, 1);
    const std::int64_t sentAt = acceptor.network.time.nowMs();
    client.sendRaw(
        std::vector<std::uint8_t>(datagram.data(), datagram.data() + datagram.bytesUsed()));
    acceptor.network.run(1000);
    ASSERT_EQ(acceptor.network.count(acceptor.peer, MessageId::TamperedMessage), 1);
    const simnet::Received* tampered =
        acceptor.network.first(acceptor.peer, MessageId::TamperedMessage);
    EXPECT_EQ(tampered->sender, JoinerAddress);
    EXPECT_EQ(tampered->atMs, sentAt + 10);

    for (std::uint8_t later = 41; later < 46; ++later) {
        client.send({later}, DeliveryMode::GuaranteedInOrder);
        acceptor.network.run(100);
        EXPECT_EQ(acceptor.network.count(acceptor.peer, later), 1) << int{later};
    }
    acceptor.network.run(3000);
    EXPECT_EQ(acceptor.network.count(acceptor.peer, MessageId::TamperedMessage), 1);
    EXPECT_EQ(acceptor.network.count(acceptor.peer, 40), 0);
    EXPECT_EQ(acceptor.peer.slotOfAddress(JoinerAddress), 0);
}

// Control messages that are not of their length, or not the transport's to act on, reach the
// application as they came; a MemorySyncUpdate without a registered block does not; a
// NewConnection of the wrong length, which the application would take for an arrival the
// transport took in, is dropped and counted and sets no external address.
TEST(SimulatedConnection, controlMessagesOfTheWrongLengthReachTheApplication) {
    Acceptor acceptor;
    RawClient client(acceptor.network, JoinerAddress, AcceptorAddress);
    acceptor.accept(client);
    const std::vector<std::vector<std::uint8_t>> passed = {
        {MessageId::PingRequest, 1, 2, 3, 4, 5, 6, 7},      // 8 bytes: no ping
        {MessageId::PingReply, 1, 2, 3, 4, 5, 6, 7, 8, 9},  // 10 bytes
        {MessageId::RelayedLeave, 1},                       // not the transport's to act on
    };
    for (const auto& message : passed) {
        client.send(message, DeliveryMode::GuaranteedInOrder);
    }
    client.send({MessageId::MemorySyncUpdate, 1}, DeliveryMode::GuaranteedInOrder);
    client.send({MessageId::NewConnection, 1, 2, 3, 4, 5, 6, 7, 8, 9},
                DeliveryMode::GuaranteedInOrder);
    client.send({200}, DeliveryMode::GuaranteedInOrder);  // the last
    acceptor.network.run(1000);

    const auto taken = acceptor.takenFrom(JoinerAddress);
    ASSERT_EQ(taken.size(), passed.size() + 1);
    for (std::size_t i = 0; i < passed.size(); ++i) {
        EXPECT_EQ(taken[i].bytes, passed[i]);
    }
    EXPECT_EQ(taken.back().bytes, std::vector<std::uint8_t>{200});
    EXPECT_EQ(acceptor.peer.getWithheldCounts().forgedNotices, 1u);
    EXPECT_TRUE(acceptor.peer.getExternalAddress(JoinerAddress).isUnassigned());
}
