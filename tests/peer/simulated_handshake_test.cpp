// The join handshake over the simulated network, byte by byte where the bytes are the point: the
// acceptance and the refusals a JoinRequest draws, passwords, acceptances nobody asked for, a
// request from a system that is still heard from, joining through a port mapping and joining
// oneself. (Joining through loss and the repeats of a request are in simulated_peer_test.cpp;
// which slot a joiner gets from a full table, in simulated_join_contention_test.cpp.)

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "peer/peer.h"
#include "peer/wire_bytes.h"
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

// Nobody listens here, and nothing answers.
const PeerAddress NobodyAddress = address("10.0.0.7", 5000);

}  // namespace

// --- What a JoinRequest is answered with ---

// The acceptance goes the moment the request arrives, in 11 raw bytes: the acceptor's port, the
// joiner's address as the acceptor saw it, two zero bytes. The joiner has a slot from then on,
// and the application hears of it only when the joiner's NewConnection comes through the
// connection.
TEST(SimulatedHandshake, aJoinRequestIsAnsweredAtOnceWithTheElevenByteAcceptance) {
    Acceptor acceptor;
    RawClient joiner(acceptor.network, JoinerAddress, AcceptorAddress);
    const std::int64_t askedAt = acceptor.network.time.nowMs();
    joiner.requestJoin();
    acceptor.network.run(100);

    // The acceptance first; the connection's own traffic (a ping) follows.
    const auto answers = acceptor.sentTo(JoinerAddress);
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers[0].atMs, askedAt + 10);
    EXPECT_EQ(
        acceptor.network.sendTimes(AcceptorAddress, JoinerAddress, MessageId::JoinAccepted, 11),
        std::vector<std::int64_t>{askedAt + 10});
    const std::vector<std::uint8_t>& accepted = answers[0].bytes;
    ASSERT_EQ(accepted.size(), 11u);
    EXPECT_EQ(accepted[0], MessageId::JoinAccepted);
    EXPECT_EQ(readLe16(accepted.data() + 1), AcceptorPort);
    EXPECT_EQ(readRawAddress(accepted.data() + 3), JoinerAddress);
    EXPECT_EQ(accepted[9], 0);
    EXPECT_EQ(accepted[10], 0);
    EXPECT_EQ(acceptor.peer.slotOfAddress(JoinerAddress), 0);
    EXPECT_TRUE(acceptor.network.messagesOf(acceptor.peer).empty());

    joiner.announce();
    acceptor.network.run(100);
    ASSERT_EQ(acceptor.network.count(acceptor.peer, MessageId::NewConnection), 1);
    EXPECT_EQ(acceptor.network.first(acceptor.peer, MessageId::NewConnection)->sender,
              JoinerAddress);
}

TEST(SimulatedHandshake, passwordsMustMatchInLengthAndEveryByte) {
    struct Case {
        std::vector<std::uint8_t> password;
        std::vector<std::uint8_t> sent;
        std::uint8_t answer;
    };
    const std::vector<Case> cases = {
        {{}, {}, MessageId::JoinAccepted},
        {{}, {0}, MessageId::WrongPassword},
        {{'a', 'b', 0}, {'a', 'b', 0}, MessageId::JoinAccepted},
        {{'a', 'b', 0}, {'a', 'c', 0}, MessageId::WrongPassword},
        {{'a', 'b', 0}, {'a', 'b'}, MessageId::WrongPassword},
        {{'a', 'b', 0}, {'a', 'b', 0, 0}, MessageId::WrongPassword},
        {{'a', 'b', 0}, {}, MessageId::WrongPassword},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE("password of " + std::to_string(test.password.size()) + " bytes, sent " +
                     std::to_string(test.sent.size()));
        Acceptor acceptor;
        acceptor.peer.setIncomingPassword(test.password.data(),
                                          static_cast<std::int32_t>(test.password.size()));
        RawClient joiner(acceptor.network, JoinerAddress, AcceptorAddress);
        joiner.requestJoin(test.sent);
        acceptor.network.run(20);
        ASSERT_EQ(joiner.raw.size(), 1u);
        EXPECT_EQ(joiner.lastAnswer(), test.answer);
        const bool accepted = test.answer == MessageId::JoinAccepted;
        EXPECT_EQ(joiner.raw[0].bytes.size(), accepted ? 11u : 1u);
        EXPECT_EQ(acceptor.peer.slotOfAddress(JoinerAddress), accepted ? 0 : -1);
    }
}

// With the incoming slots all held by joiners that confirmed, the next one is refused in one
// byte and given no slot.
TEST(SimulatedHandshake, theIncomingLimitRefusesFurtherJoinersWithNoFreeSlots) {
    Acceptor acceptor;
    acceptor.peer.setMaxIncoming(1);
    RawClient first(acceptor.network, JoinerAddress, AcceptorAddress);
    acceptor.join(first);
    RawClient second(acceptor.network, address("10.0.0.3", 4000), AcceptorAddress);
    second.requestJoin();
    acceptor.network.run(20);
    ASSERT_EQ(second.raw.size(), 1u);
    EXPECT_EQ(second.raw[0].bytes, std::vector<std::uint8_t>{MessageId::NoFreeSlots});
    EXPECT_EQ(acceptor.peer.slotOfAddress(second.address()), -1);
    EXPECT_EQ(acceptor.peer.slotOfAddress(first.address()), 0);
}

// --- Acceptances ---

// An acceptance of a request the peer never made, whatever its length and even when it names
// both sides rightly, opens no slot, draws no answer and tells the application nothing.
TEST(SimulatedHandshake, anAcceptanceNobodyAskedForIsIgnored) {
    const PeerAddress stranger = address("10.0.0.3", 4000);
    std::vector<std::vector<std::uint8_t>> acceptances;
    for (const std::size_t length : {10u, 11u, 12u}) {
        std::vector<std::uint8_t> accepted(length, 0);
        accepted[0] = MessageId::JoinAccepted;
        acceptances.push_back(accepted);
    }
    std::vector<std::uint8_t> wellFormed(11, 0);
    wellFormed[0] = MessageId::JoinAccepted;
    writeLe16(wellFormed.data() + 1, stranger.port);
    writeRawAddress(wellFormed.data() + 3, AcceptorAddress);
    acceptances.push_back(wellFormed);
    for (const auto& accepted : acceptances) {
        SCOPED_TRACE(std::to_string(accepted.size()) + " bytes");
        Acceptor acceptor;
        acceptor.network.inject(stranger, AcceptorAddress, accepted);
        acceptor.network.run(1000);
        EXPECT_TRUE(acceptor.sentTo(stranger).empty());
        EXPECT_EQ(acceptor.peer.slotOfAddress(stranger), -1);
        EXPECT_TRUE(acceptor.network.messagesOf(acceptor.peer).empty());
    }
}

// A peer whose table filled while its request was out answers the late acceptance with a
// one-byte leave notice at once, so the acceptor frees the slot it gave, and keeps the
// connection it has.
TEST(SimulatedHandshake, anAcceptanceWithoutAFreeSlotIsAnsweredWithALeaveNotice) {
    Acceptor acceptor;
    Peer full(&acceptor.network.time);
    acceptor.network.attach(full, JoinerAddress, 1);
    ASSERT_TRUE(full.connectTo("10.0.0.7", NobodyAddress.port, nullptr, 0));
    ASSERT_TRUE(full.connectTo(AcceptorHost, AcceptorPort, nullptr, 0));
    ASSERT_TRUE(acceptor.network.runUntil(
        [&] { return acceptor.network.count(acceptor.peer, MessageId::NewConnection) == 1; },
        1000));
    ASSERT_EQ(full.slotOfAddress(AcceptorAddress), 0);

    std::vector<std::uint8_t> accepted(11, 0);
    accepted[0] = MessageId::JoinAccepted;
    writeLe16(accepted.data() + 1, NobodyAddress.port);
    writeRawAddress(accepted.data() + 3, JoinerAddress);
    const std::int64_t sentAt = acceptor.network.time.nowMs();
    acceptor.network.inject(NobodyAddress, JoinerAddress, accepted);
    acceptor.network.run(100);
    EXPECT_EQ(acceptor.network.sendTimes(JoinerAddress, NobodyAddress, MessageId::LeaveNotice, 1),
              std::vector<std::int64_t>{sentAt + 10});
    EXPECT_EQ(full.slotOfAddress(AcceptorAddress), 0);
    EXPECT_EQ(full.slotOfAddress(NobodyAddress), -1);
}

// Behind a port mapping the acceptance still carries the acceptor's own port; the joiner's
// connection is to the mapping it sent its request to, and the acceptor, too, sees only the
// mapping. Messages then go both ways through it.
TEST(SimulatedHandshake, joiningThroughAPortMappingAddressesTheMappingNotTheCarriedPort) {
    Acceptor acceptor;
    Network& network = acceptor.network;
    const PeerAddress mapped = address("10.0.0.50", 7000);
    network.mapPort(mapped, AcceptorAddress);
    Peer joiner(&network.time);
    network.attach(joiner, JoinerAddress, 2);
    ASSERT_TRUE(joiner.connectTo("10.0.0.50", mapped.port, nullptr, 0));
    ASSERT_TRUE(network.runUntil(
        [&] {
            return network.count(joiner, MessageId::JoinAccepted) == 1 &&
                   network.count(acceptor.peer, MessageId::NewConnection) == 1;
        },
        1000));
    EXPECT_EQ(network.first(joiner, MessageId::JoinAccepted)->sender, mapped);
    EXPECT_EQ(joiner.slotOfAddress(mapped), 0);
    EXPECT_EQ(joiner.slotOfAddress(AcceptorAddress), -1);
    const simnet::Received* announced = network.first(acceptor.peer, MessageId::NewConnection);
    EXPECT_EQ(announced->sender, mapped);
    EXPECT_EQ(readRawAddress(announced->bytes.data() + 1), mapped);
    EXPECT_EQ(acceptor.peer.slotOfAddress(mapped), 0);

    const std::uint8_t up = 60;
    const std::uint8_t down = 61;
    joiner.sendBytes(&up, 1, SendPriority::Normal, DeliveryMode::Guaranteed, 0, mapped, false,
                     false);
    acceptor.peer.sendBytes(&down, 1, SendPriority::Normal, DeliveryMode::Guaranteed, 0, mapped,
                            false, false);
    network.run(100);
    EXPECT_EQ(network.count(acceptor.peer, up), 1);
    EXPECT_EQ(network.count(joiner, down), 1);
}

// --- Requests from systems already connected ---

// A JoinRequest from a system that holds a confirmed slot and keeps speaking is no rejoin: it is
// never answered for the request's whole life, and the slot and its connection stay as they are.
TEST(SimulatedHandshake, aJoinRequestFromASystemHeardFromLatelyIsNoRejoin) {
    Acceptor acceptor;
    RawClient joiner(acceptor.network, JoinerAddress, AcceptorAddress);
    acceptor.join(joiner);
    const std::size_t logBefore = acceptor.network.log.size();
    joiner.requestJoin();
    for (std::int64_t ms = 0; ms < Peer::RequestLifetimeMs + 1000; ms += 100) {
        joiner.send({MessageId::FirstApplicationId}, DeliveryMode::BestEffort);
        acceptor.network.run(100);
    }
    for (const simnet::Sent& sent : acceptor.sentTo(JoinerAddress, logBefore)) {
        EXPECT_NE(sent.bytes.size(), 11u) << "answered at " << sent.atMs;
    }
    EXPECT_EQ(joiner.raw.size(), 1u);  // the first acceptance only
    EXPECT_EQ(acceptor.network.count(acceptor.peer, MessageId::Rejoined), 0);
    EXPECT_EQ(acceptor.network.count(acceptor.peer, MessageId::NewConnection), 1);
    EXPECT_EQ(acceptor.network.count(acceptor.peer, MessageId::FirstApplicationId), 110);
    EXPECT_EQ(acceptor.peer.slotOfAddress(JoinerAddress), 0);
}

// --- Joining oneself ---

// A peer asked to join its own port on this host needs no handshake: it opens a slot for itself
// and its application hears of the new connection from the peer's own address. Without room it
// is told of the refusal at once, from its own address, and the request still goes out.
TEST(SimulatedHandshake, joiningItselfNeedsNoHandshake) {
    const PeerAddress loopback = address("127.0.0.1", AcceptorPort);
    const struct {
        const char* name;
        std::uint16_t maxIncoming;
        std::uint8_t told;
        std::int32_t slot;
        std::size_t requests;
    } cases[] = {
        {"with room", 4, MessageId::NewConnection, 0, 0},
        {"without room", 0, MessageId::NoFreeSlots, -1, 1},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        Acceptor acceptor;
        acceptor.peer.setMaxIncoming(test.maxIncoming);
        ASSERT_TRUE(acceptor.peer.connectTo("127.0.0.1", AcceptorPort, nullptr, 0));
        acceptor.network.run(100);
        ASSERT_EQ(acceptor.network.count(acceptor.peer, test.told), 1);
        EXPECT_EQ(acceptor.network.first(acceptor.peer, test.told)->sender, AcceptorAddress);
        EXPECT_EQ(acceptor.network.count(acceptor.peer, MessageId::JoinAccepted), 0);
        EXPECT_EQ(acceptor.peer.slotOfAddress(AcceptorAddress), test.slot);
        EXPECT_EQ(
            acceptor.network.sendTimes(AcceptorAddress, loopback, MessageId::JoinRequest, 1).size(),
            test.requests);
        EXPECT_TRUE(
            acceptor.network.sendTimes(AcceptorAddress, AcceptorAddress, MessageId::JoinRequest, 1)
                .empty());
    }
}

TEST(SimulatedHandshake, connectToRefusesWhenStoppedOrWithoutHost) {
    Acceptor acceptor;
    EXPECT_FALSE(acceptor.peer.connectTo(nullptr, AcceptorPort, nullptr, 0));
    EXPECT_FALSE(acceptor.peer.connectTo("no.such.host.invalid", AcceptorPort, nullptr, 0));
    Peer stopped(&acceptor.network.time);
    EXPECT_FALSE(stopped.connectTo(AcceptorHost, AcceptorPort, nullptr, 0));
    acceptor.network.run(100);
    EXPECT_TRUE(acceptor.network.log.empty());
}
