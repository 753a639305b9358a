// The peer over real UDP on 127.0.0.1: lifecycle, the raw join handshake byte by byte, joining
// between two peers through the sockets, and losing connections. (What two peers say to each
// other once joined is tested in simulated time, in simulated_peer_test.cpp.)

#include "peer/peer.h"

#include <gtest/gtest.h>

#include <cstring>

#include "foundation/udp_socket.h"
#include "peer/wire_bytes.h"
#include "udp_test_support.h"

using namespace udptest;

namespace {

// The process clock moved by a settable offset, for a peer whose clock differs from its
// partner's or that must see time pass without waiting for it.
class ShiftedTimeSource final : public TimeSource {
public:
    // The real clock plus the offset, so time still runs by itself and a store to the offset only
    // makes it jump. The offset is atomic because the test thread changes it while a running peer
    // reads the time.
    std::int64_t nowMs() const override { return Clock::getTimeMs() + shiftMs.load(); }
    std::atomic<std::int64_t> shiftMs{0};
};

// Gives each test a running peer with four slots, and a list of every message the peer has handed
// out since the test began.
class StartedPeer : public ::testing::Test {
protected:
    void SetUp() override {
        port = startOnFreePort(peer, 4);
        // Port 0 means that no start succeeded. The assertion ends the set-up there, and the test
        // body is then not run.
        ASSERT_NE(port, 0);
        // The limit equals the table size, so joiners may fill all four slots. Tests that need a
        // refusal lower it themselves.
        peer.setMaxIncoming(4);
    }
    void TearDown() override { peer.shutdown(); }

    // Takes what is waiting in the peer's queue, adds it to the list and returns a copy of the
    // whole list. Counts over the result are therefore totals since the start of the test, and a
    // condition polled many times loses nothing that an earlier poll took out.
    std::vector<Received> drained() {
        drain(peer, received);
        return received;
    }

    Peer peer;
    std::uint16_t port = 0;
    std::vector<Received> received;
};

}  // namespace

TEST(PeerLifecycle, shutdownOfAPeerThatNeverStartedReturnsAtOnce) {
    Peer peer;
    peer.shutdown();
    EXPECT_FALSE(peer.isRunning());
    EXPECT_EQ(peer.nextMessage(), nullptr);
}

TEST(PeerLifecycle, secondStartKeepsTheTableAndRestartAfterShutdownMakesANewOne) {
    Peer peer;
    peer.setMaxIncoming(9);
    const std::uint16_t port = startOnFreePort(peer, 3);
    ASSERT_NE(port, 0);
    EXPECT_EQ(peer.getMaxIncoming(), 3);  // lowered to the table size
    // The second start reports success although it asks for six slots, but it changes nothing: the
    // table still has three.
    EXPECT_TRUE(peer.start(6, port, 1));
    EXPECT_EQ(peer.getMaximumPeers(), 3);
    EXPECT_FALSE(peer.setDatagramLimit(1000));
    peer.shutdown();
    EXPECT_FALSE(peer.isRunning());
    EXPECT_EQ(peer.getMaximumPeers(), 0);
    // Binding the same port again shows that the shutdown released the socket. This time the
    // requested size, five, takes effect.
    ASSERT_TRUE(peer.start(5, port, 0));
    EXPECT_EQ(peer.getMaximumPeers(), 5);
    peer.shutdown();
}

TEST(PeerLifecycle, startFailsWhenThePortIsTakenAndCanBeRetried) {
    std::uint16_t port = 0;
    {
        // The inner block sets how long the port is held: the holder's destructor frees it at the
        // closing brace, before the retry below.
        RawEndpoint holder;  // bound without address reuse, so nobody can share its port
        port = holder.port();
        Peer peer;
        // A failed start must leave nothing half made: the peer is not running, its table has no
        // slots, and the shutdown that follows still returns.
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
    // Acts on the socket alone and tells the peer nothing, so the peer has to find out from its
    // own failing receive.
    void breakSocket() { UdpSocket::stopReceiving(socketHandle()); }
};

}  // namespace

TEST(PeerLifecycle, aFailingSocketStopsThePeerWhichCanStartAgain) {
    BreakablePeer peer;
    const std::uint16_t port = startOnFreePort(peer, 2);
    ASSERT_NE(port, 0);
    peer.breakSocket();
    // The receive thread notices the failure in its own time, so the test polls. Nothing here
    // calls shutdown: the peer stops by itself.
    ASSERT_TRUE(waitUntil([&] { return !peer.isRunning(); }));
    EXPECT_EQ(peer.nextMessage(), nullptr);
    EXPECT_EQ(peer.getMaximumPeers(), 0);
    // The same port can be bound again with no shutdown in between, so the failed run must already
    // have given it up.
    ASSERT_TRUE(peer.start(3, port, 0));
    EXPECT_EQ(peer.getMaximumPeers(), 3);
    peer.setMaxIncoming(3);
    // A raw join request that gets its acceptance shows that the restarted peer receives and
    // answers again, which the running flag alone would not prove.
    RawEndpoint joiner;
    joiner.send({MessageId::JoinRequest}, port);
    Datagram answer;
    EXPECT_TRUE(joiner.receiveWithId(MessageId::JoinAccepted, answer));
    peer.shutdown();
}

TEST(PeerLifecycle, datagramLimitIsClampedWhileStopped) {
    Peer peer;
    // A value out of range is moved to the nearest bound and the call still succeeds: 100 becomes
    // 512, and 9000 becomes 8000.
    EXPECT_TRUE(peer.setDatagramLimit(100));
    EXPECT_EQ(peer.getDatagramLimit(), 512);
    EXPECT_TRUE(peer.setDatagramLimit(9000));
    EXPECT_EQ(peer.getDatagramLimit(), 8000);
}

TEST_F(StartedPeer, slotQueriesAnswerForMissingSlotsAndAddresses) {
    // The table has slots 0 to 3, so -1 and 4 lie just outside it at either end. Both must give
    // the unassigned address, as a free slot does.
    EXPECT_TRUE(peer.addressOfSlot(-1).isUnassigned());
    EXPECT_TRUE(peer.addressOfSlot(4).isUnassigned());
    EXPECT_TRUE(peer.addressOfSlot(0).isUnassigned());  // free
    EXPECT_EQ(peer.slotOfAddress(UnassignedAddress), -1);
    // Nobody has connected, so each query gives its own value for "no such system": -1, null, the
    // unassigned address or an age of 0.
    EXPECT_EQ(peer.getLowestRoundTrip(loopback(1)), -1);
    EXPECT_EQ(peer.getStaticData(loopback(1)), nullptr);
    EXPECT_TRUE(peer.getExternalAddress(loopback(1)).isUnassigned());
    EXPECT_EQ(peer.getConnectionAge(loopback(1)), 0u);
    std::uint16_t count = 0;
    // With no array and a count of 0 the call reports failure and leaves the count at 0.
    EXPECT_FALSE(peer.listConnections(nullptr, count));
    EXPECT_EQ(count, 0);
}

TEST_F(StartedPeer, sendBufferRefusesEmptyMessagesAndUnaddressedSends) {
    BitBuffer empty;
    EXPECT_FALSE(peer.sendBuffer(empty, SendPriority::Urgent, DeliveryMode::Guaranteed, 0,
                                 loopback(1), false, false));
    const std::uint8_t byte = 40;
    // A single-target send needs a target: without an address, and with the last two flags false,
    // the message is refused, not dropped silently.
    EXPECT_FALSE(peer.sendBytes(&byte, 1, SendPriority::Urgent, DeliveryMode::Guaranteed, 0,
                                UnassignedAddress, false, false));
    EXPECT_FALSE(peer.sendBytes(nullptr, 1, SendPriority::Urgent, DeliveryMode::Guaranteed, 0,
                                loopback(1), false, false));
    // Nobody by that address: accepted, and nothing is sent.
    EXPECT_TRUE(peer.sendBytes(&byte, 1, SendPriority::Urgent, DeliveryMode::Guaranteed, 0,
                               loopback(1), false, false));
}

TEST_F(StartedPeer, joinRequestIsAnsweredWithTheElevenByteAcceptance) {
    RawEndpoint joiner;
    joiner.send({MessageId::JoinRequest}, port);
    Datagram answer;
    ASSERT_TRUE(joiner.receiveWithId(MessageId::JoinAccepted, answer));
    // One byte of identifier, two of port, six of address and two more make 11. The checks below
    // read them at offsets 0, 1, 3 and 9.
    ASSERT_EQ(answer.bytes.size(), 11u);
    EXPECT_EQ(readLe16(answer.bytes.data() + 1), port);
    // The joiner is told its own address as the peer sees it, taken from the datagram that carried
    // the request.
    EXPECT_EQ(readRawAddress(answer.bytes.data() + 3), joiner.address());
    EXPECT_EQ(answer.bytes[9], 0);
    EXPECT_EQ(answer.bytes[10], 0);
    // The slot is taken as soon as the request is answered, before the application knows of the
    // joiner.
    EXPECT_EQ(peer.slotOfAddress(joiner.address()), 0);
    // The application hears of it only when NewConnection arrives through the connection.
    EXPECT_EQ(countId(drained(), MessageId::NewConnection), 0);
}

// The password is whatever follows the identifier in the request, compared as raw bytes with its
// length. A closing zero counts like any other byte: "ab" with its zero is three bytes, so two
// bytes or four are both wrong, and a lone zero does not pass for an empty password.
TEST_F(StartedPeer, passwordsMustMatchInLengthAndEveryByte) {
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
        // The password is changed while the peer runs, so each case applies from the next request
        // on.
        peer.setIncomingPassword(test.password.data(),
                                 static_cast<std::int32_t>(test.password.size()));
        // A new endpoint for each case has its own address, so the answer it receives cannot
        // belong to an earlier case.
        RawEndpoint joiner;
        std::vector<std::uint8_t> request{MessageId::JoinRequest};
        request.insert(request.end(), test.sent.begin(), test.sent.end());
        joiner.send(request, port);
        Datagram answer;
        ASSERT_TRUE(joiner.receive(answer, 3000));
        EXPECT_EQ(answer.bytes[0], test.answer)
            << "password of " << test.password.size() << " bytes, sent " << test.sent.size();
        // Drops the joiner so that accepted ones do not pile up in the four slots. A refused
        // joiner has no connection to drop.
        peer.dropConnection(joiner.address(), false);
    }
}

TEST_F(StartedPeer, incomingLimitRefusesFurtherJoinersWithNoFreeSlots) {
    // One of four slots may be used by joiners, so the refusal below comes from the limit and not
    // from a full table.
    peer.setMaxIncoming(1);
    // The first joiner follows up its request, so its slot is not one a newcomer may take.
    RawClient first(port);
    ASSERT_EQ(first.join(), MessageId::JoinAccepted);
    first.announce();
    // The second request must wait until the first connection is complete, otherwise the first
    // slot might still be open to a newcomer.
    ASSERT_TRUE(waitUntil([&] { return countId(drained(), MessageId::NewConnection) == 1; }));
    RawEndpoint second;
    second.send({MessageId::JoinRequest}, port);
    Datagram answer;
    ASSERT_TRUE(second.receive(answer, 3000));
    EXPECT_EQ(answer.bytes, std::vector<std::uint8_t>{MessageId::NoFreeSlots});
    EXPECT_EQ(peer.slotOfAddress(second.address()), -1);
}

TEST_F(StartedPeer, joinAcceptedThatNobodyAskedForIsIgnored) {
    RawEndpoint stranger;
    // Eleven bytes is the correct length, so that message can be ignored only because this peer
    // asked for no connection. Ten and twelve are wrong in length as well.
    for (int length : {10, 11, 12}) {
        std::vector<std::uint8_t> accepted(static_cast<std::size_t>(length), 0);
        accepted[0] = MessageId::JoinAccepted;
        stranger.send(accepted, port);
    }
    Datagram answer;
    // Silence is the expected result, so this receive runs its full 200 ms and fails. Neither a
    // leave notice nor any other answer may come back.
    EXPECT_FALSE(stranger.receive(answer, 200));
    EXPECT_EQ(peer.slotOfAddress(stranger.address()), -1);
    EXPECT_TRUE(drained().empty());
}

TEST_F(StartedPeer, tamperedMessageIsReportedToTheApplication) {
    RawClient client(port);
    ASSERT_EQ(client.join(), MessageId::JoinAccepted);
    // A Guaranteed envelope that claims a digest its data does not have.
    BitBuffer datagram;
    // The envelope is written by hand because the client's own delivery layer would not produce a
    // false digest. The header takes 16 + 1 + 1 + 160 + 3 + 1 + 16 = 198 bits, and aligning the
    // data skips two more, so the data is byte 25 of a 26-byte datagram.
    datagram.writeUint16(0);  // number
    datagram.writeZeroBit();  // not an acknowledgement
    datagram.writeOneBit();   // has a digest
    const std::uint8_t wrongDigest[20] = {1, 2, 3};
    datagram.writeBytes(wrongDigest, 20);
    const std::uint8_t guaranteed = 2;
    datagram.writeBits(&guaranteed, 3, true);
    datagram.writeZeroBit();  // not split
    // The length is counted in bits: 8 for the single data byte.
    datagram.writeUint16(8);
    const std::uint8_t data = 40;
    datagram.writeAlignedBytes(&data, 1);
    // Goes straight through the socket, past the client's delivery layer, which knows nothing of
    // this envelope.
    client.endpoint.send(datagram.data(), datagram.bytesUsed(), loopback(port));
    ASSERT_TRUE(waitUntil([&] { return countId(drained(), MessageId::TamperedMessage) == 1; }));
    EXPECT_EQ(findId(received, MessageId::TamperedMessage)->sender, client.address());
    // Reported once, however many cycles pass, and the connection's later messages still
    // reach the application; the tampered one never does.
    for (std::uint8_t later = 41; later < 46; ++later) {
        // Each message is waited for before the next is sent, and the client is pumped on every
        // poll so that its side of the connection keeps working. Five messages, 41 to 45, give a
        // repeated report plenty of chances to appear.
        client.send({later}, DeliveryMode::GuaranteedInOrder);
        ASSERT_TRUE(waitUntil([&] {
            client.pump();
            return countId(drained(), later) == 1;
        }));
    }
    // The list was never cleared, so a count of one covers the whole test, including everything
    // that came with the later messages.
    EXPECT_EQ(countId(received, MessageId::TamperedMessage), 1);
    EXPECT_EQ(countId(received, 40), 0);
}

TEST_F(StartedPeer, connectionWithoutAcknowledgementsIsLostAndReported) {
    // A peer on a clock that can be moved on by hand.
    ShiftedTimeSource shifted;
    // The peer is given a pointer to the clock, so the clock is declared first: locals are
    // destroyed in reverse order, and it outlives the peer.
    Peer server(&shifted);
    const std::uint16_t serverPort = startOnFreePort(server, 2);
    ASSERT_NE(serverPort, 0);
    server.setMaxIncoming(2);
    server.setPeriodicPing(false);  // silence alone loses a connection only while pinging
    RawClient client(serverPort);
    ASSERT_EQ(client.join(), MessageId::JoinAccepted);
    client.announce();
    std::vector<Received> serverMessages;
    // Waiting for an empty queue and no open acknowledgements settles the traffic of the join, so
    // that the message sent next is the only one left unanswered.
    ASSERT_TRUE(waitUntil([&] {
        client.pump();
        drain(server, serverMessages);
        return countId(serverMessages, MessageId::NewConnection) == 1 &&
               server.getQueuedForSending() == 0 && server.getAwaitingAcknowledgement() == 0;
    }));
    const std::uint8_t message = 50;
    server.sendBytes(&message, 1, SendPriority::Urgent, DeliveryMode::Guaranteed, 0,
                     client.address(), false, false);
    // The message must be on its way before the clock jumps, since the loss depends on how long it
    // has gone unacknowledged. From here on the client is not pumped, so it sends no
    // acknowledgement.
    ASSERT_TRUE(waitUntil([&] { return server.getAwaitingAcknowledgement() > 0; }));
    shifted.shiftMs.store(21000);  // the client never acknowledges
    ASSERT_TRUE(waitUntil([&] {
        drain(server, serverMessages);
        return countId(serverMessages, MessageId::ConnectionDropped) == 1;
    }));
    const Received* dropped = findId(serverMessages, MessageId::ConnectionDropped);
    EXPECT_EQ(dropped->sender, client.address());
    // The notice is the bare identifier: one byte, 8 bits. The sender field tells which connection
    // was lost.
    EXPECT_EQ(dropped->bytes.size(), 1u);
    EXPECT_EQ(dropped->bitLength, 8);
    // The slot is already free when the application has read the notice.
    EXPECT_EQ(server.slotOfAddress(client.address()), -1);
    server.shutdown();
}

// --- Two peers ---

class TwoPeers : public PeerPairTest {
protected:
    // The base class prepares the pair first, then both are started. They are not connected yet:
    // each test makes the connection it needs.
    void SetUp() override {
        PeerPairTest::SetUp();
        ASSERT_TRUE(startBoth());
    }
};

TEST_F(TwoPeers, joinAcceptanceWithoutAFreeSlotIsAnsweredWithALeaveNotice) {
    // The client's table is full of connections it made itself.
    Peer full;
    const std::uint16_t fullPort = startOnFreePort(full, 1);
    ASSERT_NE(fullPort, 0);
    // A raw endpoint stands in for the first partner, because it answers only when told to. That
    // holds the first request open while the second one is accepted.
    RawEndpoint acceptor;
    ASSERT_TRUE(full.connectTo("127.0.0.1", acceptor.port(), nullptr, 0));
    Datagram request;
    ASSERT_TRUE(acceptor.receiveWithId(MessageId::JoinRequest, request));
    // A second request is sent while the first is unanswered, then both are accepted.
    ASSERT_TRUE(full.connectTo("127.0.0.1", serverPort, nullptr, 0));
    // The server's acceptance takes the only slot. The forged one must come after this, or it
    // would win the slot and the server would be refused.
    ASSERT_TRUE(waitUntil([&] { return full.slotOfAddress(loopback(serverPort)) == 0; }));
    // Laid out as a real acceptance: identifier, the acceptor's port at offset 1, the joiner's
    // address at offset 3, and zeros in the last two bytes. Since the peer did send this endpoint
    // a request, only the lack of a slot can stop it.
    std::uint8_t accepted[11] = {MessageId::JoinAccepted};
    writeLe16(accepted + 1, acceptor.port());
    writeRawAddress(accepted + 3, loopback(fullPort));
    acceptor.send(accepted, 11, loopback(fullPort));
    Datagram refusal;
    // The acceptor counts the peer as connected once it has accepted, so it has to be told that no
    // connection came of it.
    ASSERT_TRUE(acceptor.receiveWithId(MessageId::LeaveNotice, refusal));
    EXPECT_EQ(refusal.bytes.size(), 1u);
    full.shutdown();
}

TEST_F(TwoPeers, joiningThroughAPortMappingAddressesTheMappingNotTheCarriedPort) {
    PortRelay relay(serverPort);
    const PeerAddress mapped = loopback(relay.port());
    // The client knows only the relay's port. The acceptance names the server's port inside, but
    // its datagram arrives from the relay, so the two disagree and the test shows which one the
    // client uses.
    ASSERT_TRUE(client.connectTo("127.0.0.1", relay.port(), nullptr, 0));
    ASSERT_TRUE(waitUntil([&] {
        pump();
        return countId(clientMessages, MessageId::JoinAccepted) == 1 &&
               countId(serverMessages, MessageId::NewConnection) == 1;
    }));
    // The acceptance carried the server's own port; the client's connection is to the mapping.
    EXPECT_EQ(findId(clientMessages, MessageId::JoinAccepted)->sender, mapped);
    EXPECT_EQ(client.slotOfAddress(mapped), 0);
    EXPECT_EQ(client.slotOfAddress(loopback(serverPort)), -1);
    const Received* announced = findId(serverMessages, MessageId::NewConnection);
    EXPECT_EQ(announced->sender, mapped);  // the server, too, sees only the relay
    // After the identifier the announcement carries the address by which the client reached the
    // server, which is again the mapping.
    EXPECT_EQ(readRawAddress(announced->bytes.data() + 1), mapped);
    // Messages go both ways through the mapping.
    const std::uint8_t up = 60;
    const std::uint8_t down = 61;
    // Both sides use the same address, since each of them sees the relay as its partner.
    client.sendBytes(&up, 1, SendPriority::Normal, DeliveryMode::Guaranteed, 0, mapped, false,
                     false);
    server.sendBytes(&down, 1, SendPriority::Normal, DeliveryMode::Guaranteed, 0, mapped, false,
                     false);
    ASSERT_TRUE(waitUntil([&] {
        pump();
        return countId(serverMessages, up) == 1 && countId(clientMessages, down) == 1;
    }));
}

TEST_F(TwoPeers, connectToRefusesWhenStoppedOrWithoutHost) {
    EXPECT_FALSE(client.connectTo(nullptr, serverPort, nullptr, 0));
    // Names ending in "invalid" are reserved and do not resolve, so this covers a failed lookup
    // where the line above covers a missing host.
    EXPECT_FALSE(client.connectTo("no.such.host.invalid", serverPort, nullptr, 0));
    Peer stopped;
    EXPECT_FALSE(stopped.connectTo("127.0.0.1", serverPort, nullptr, 0));
}

TEST_F(TwoPeers, joinRequestToAClosedPortReportsPortUnreachable) {
    const std::uint16_t closedPort = unusedPort();
    // The local host answers a datagram to an unbound port with an error, which reaches the client
    // through its socket and becomes a message to the application.
    client.connectTo("127.0.0.1", closedPort, nullptr, 0);
    ASSERT_TRUE(waitUntil([&] {
        pump();
        // At least one, not exactly one: more than one datagram may be sent to the port and
        // answered in this way.
        return countId(clientMessages, MessageId::PortUnreachable) >= 1;
    }));
}

TEST_F(StartedPeer, controlMessagesOfTheWrongLengthReachTheApplication) {
    RawClient client(port);
    ASSERT_EQ(client.join(), MessageId::JoinAccepted);
    const std::vector<std::vector<std::uint8_t>> queued = {
        {MessageId::PingRequest, 1, 2, 3, 4, 5, 6, 7},      // 8 bytes: no ping
        {MessageId::PingReply, 1, 2, 3, 4, 5, 6, 7, 8, 9},  // 10 bytes
        {MessageId::RelayedLeave, 1},                       // not the transport's to act on
    };
    for (const auto& message : queued) {
        // Ordered delivery lets the results be compared by index below. It also makes the final
        // message a marker: once 200 has arrived, everything sent before it has been dealt with.
        client.send(message, DeliveryMode::GuaranteedInOrder);
    }
    client.send({MessageId::MemorySyncUpdate, 1}, DeliveryMode::GuaranteedInOrder);  // dropped
    // 10 bytes: no arrival the transport took in, and the application would take it for one.
    client.send({MessageId::NewConnection, 1, 2, 3, 4, 5, 6, 7, 8, 9},
                DeliveryMode::GuaranteedInOrder);
    client.send({200}, DeliveryMode::GuaranteedInOrder);  // the last
    ASSERT_TRUE(waitUntil([&] { return countId(drained(), 200) == 1; }));
    // Three queued messages and the marker make four. The client never announced itself, so no
    // genuine NewConnection adds to the count, and the two dropped messages would show up here.
    ASSERT_EQ(received.size(), queued.size() + 1);
    for (std::size_t i = 0; i < queued.size(); ++i) {
        EXPECT_EQ(received[i].bytes, queued[i]);
        EXPECT_EQ(received[i].sender, client.address());
    }
    // The long NewConnection was dropped and counted, and did not set the external address.
    EXPECT_EQ(peer.getWithheldCounts().forgedNotices, 1u);
    EXPECT_TRUE(peer.getExternalAddress(client.address()).isUnassigned());
}

TEST_F(StartedPeer, joinRequestFromASystemHeardFromLatelyIsNoRejoin) {
    RawClient client(port);
    ASSERT_EQ(client.join(), MessageId::JoinAccepted);
    client.announce();
    ASSERT_TRUE(waitUntil([&] { return countId(drained(), MessageId::NewConnection) == 1; }));
    // Sent from the socket of the existing connection, so the peer sees a join request from an
    // address it already knows and has just heard from.
    client.endpoint.send({MessageId::JoinRequest}, port);
    Datagram answer;
    // No second acceptance may come within 300 ms. The connection keeps its slot 0 and the
    // application hears of no rejoin.
    EXPECT_FALSE(client.endpoint.receiveWithId(MessageId::JoinAccepted, answer, 300));
    EXPECT_EQ(countId(drained(), MessageId::Rejoined), 0);
    EXPECT_EQ(peer.slotOfAddress(client.address()), 0);
}

TEST_F(StartedPeer, joiningItselfNeedsNoHandshake) {
    ASSERT_TRUE(peer.connectTo("127.0.0.1", port, nullptr, 0));
    ASSERT_TRUE(waitUntil([&] { return countId(drained(), MessageId::NewConnection) == 1; }));
    // The peer announces itself under its own address and holds a slot in its own table like any
    // other system, but no acceptance was exchanged.
    EXPECT_EQ(findId(received, MessageId::NewConnection)->sender, peer.getOwnAddress());
    EXPECT_EQ(peer.slotOfAddress(peer.getOwnAddress()), 0);
    EXPECT_EQ(countId(received, MessageId::JoinAccepted), 0);
}

TEST_F(StartedPeer, joiningItselfWithoutRoomIsRefusedLocally) {
    // A connection to itself counts against the incoming limit too, so a limit of zero refuses it
    // even though all four slots are free.
    peer.setMaxIncoming(0);
    peer.connectTo("127.0.0.1", port, nullptr, 0);
    ASSERT_TRUE(waitUntil([&] { return countId(drained(), MessageId::NoFreeSlots) == 1; }));
    EXPECT_EQ(findId(received, MessageId::NoFreeSlots)->sender, peer.getOwnAddress());
    EXPECT_EQ(peer.slotOfAddress(peer.getOwnAddress()), -1);
}

TEST_F(TwoPeers, statisticsAddUpOverTheConnections) {
    EXPECT_EQ(server.getBytesSent(), 0);
    ASSERT_TRUE(connect());
    // The figure for the last second is waited for together with the totals, as it may become
    // positive later than they do.
    ASSERT_TRUE(waitUntil([&] {
        return server.getBytesSent() > 0 && server.getBytesReceived() > 0 &&
               server.getBytesSentLastSecond() > 0;
    }));
    EXPECT_GT(server.getEnvelopesSent(), 0);
    EXPECT_GT(server.getDatagramsSent(), 0);
    EXPECT_GT(server.getEnvelopesReceived(), 0);
    EXPECT_EQ(server.getWindowTotal(), 10);  // one connection at its starting window
    EXPECT_GE(server.getAverageResendRatio(), 0.0);
    PeerAddress list[4];
    // The count works both ways: it goes in as the room in the array, 4, and comes back as the
    // number of addresses written, 1.
    std::uint16_t count = 4;
    server.listConnections(list, count);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(list[0], loopback(clientPort));
    EXPECT_LT(server.getConnectionAge(loopback(clientPort)), 5000u);
    client.shutdown();
    server.shutdown();
    // The totals are sums over current connections, so they fall back to zero once the server has
    // stopped and has none.
    EXPECT_EQ(server.getBytesSent(), 0);
    EXPECT_EQ(server.getBytesSentLastSecond(), 0);
}
