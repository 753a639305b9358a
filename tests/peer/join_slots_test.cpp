// Slots of joiners that never followed up their JoinRequest: anyone can send that one byte, from
// any address, so such a slot is freed when nothing comes within five seconds of the acceptance,
// and a full table hands its longest-waiting one to the next joiner after a second. Joiners that
// answer are untouched, however many arrive at once. Time is the test's own wherever a rule is
// about time.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "peer/peer.h"
#include "peer/server_peer.h"
#include "udp_test_support.h"

using namespace udptest;

namespace {

class JoinSlots : public ManualClockPeerTest {
protected:
    void SetUp() override {
        ManualClockPeerTest::SetUp();
        // Nobody here answers pings; long silences must not cost the witness its connection.
        peer.setPeriodicPing(false);
    }

    // A raw client that joined and announced itself, with the peer's static data acknowledged.
    std::unique_ptr<RawClient> confirmedClient() {
        auto client = std::make_unique<RawClient>(port);
        EXPECT_EQ(client->join(), MessageId::JoinAccepted);
        client->announce();
        const int before = countId(received, MessageId::NewConnection);
        EXPECT_TRUE(waitUntil([&] {
            client->pump();
            drain(peer, received);
            return countId(received, MessageId::NewConnection) == before + 1 &&
                   peer.getQueuedForSending() == 0 && peer.getAwaitingAcknowledgement() == 0;
        }));
        return client;
    }

    // Only the witness's own messages reached the application.
    bool applicationHeardOnlyTheWitness() const {
        for (const Received& message : received) {
            if (message.bytes.empty() || message.bytes[0] != WitnessMessage) {
                return false;
            }
        }
        return true;
    }
};

}  // namespace

TEST_F(JoinSlots, aJoinerThatSendsNothingIsForgottenFiveSecondsAfterItsAcceptance) {
    RawEndpoint silent;
    ASSERT_EQ(requestJoin(silent, port), MessageId::JoinAccepted);
    EXPECT_EQ(peer.slotOfAddress(silent.address()), 1);
    setClock(5000);
    ASSERT_TRUE(settle());
    EXPECT_EQ(peer.slotOfAddress(silent.address()), 1);
    setClock(5001);
    ASSERT_TRUE(waitUntil([&] { return peer.slotOfAddress(silent.address()) == -1; }));
    ASSERT_TRUE(settle());
    EXPECT_TRUE(applicationHeardOnlyTheWitness());
    // The slot is free for the next joiner.
    RawEndpoint next;
    ASSERT_EQ(requestJoin(next, port), MessageId::JoinAccepted);
    EXPECT_EQ(peer.slotOfAddress(next.address()), 1);
}

TEST_F(JoinSlots, aRepeatedRequestIsAnsweredAgainAndTheFiveSecondsCountFromTheNewAcceptance) {
    RawEndpoint slow;
    ASSERT_EQ(requestJoin(slow, port), MessageId::JoinAccepted);
    setClock(4000);
    ASSERT_EQ(requestJoin(slow, port), MessageId::JoinAccepted);
    EXPECT_EQ(peer.slotOfAddress(slow.address()), 1);
    setClock(9000);
    ASSERT_TRUE(settle());
    EXPECT_EQ(peer.slotOfAddress(slow.address()), 1);
    setClock(9001);
    ASSERT_TRUE(waitUntil([&] { return peer.slotOfAddress(slow.address()) == -1; }));
}

TEST_F(JoinSlots, aJoinerThatAnsweredKeepsItsSlot) {
    auto client = confirmedClient();
    setClock(60000);
    ASSERT_TRUE(settle());
    EXPECT_EQ(peer.slotOfAddress(client->address()), 1);
    EXPECT_EQ(countId(received, MessageId::ConnectionDropped), 0);
}

TEST_F(JoinSlots, aFullTableGivesTheLongestWaitingUnconfirmedSlotToTheNextJoiner) {
    RawEndpoint first;  // slot 1, accepted at 0 ms
    ASSERT_EQ(requestJoin(first, port), MessageId::JoinAccepted);
    setClock(500);
    std::vector<std::unique_ptr<RawEndpoint>> later;  // slots 2 to 7, accepted at 500 ms
    for (int i = 0; i < 6; ++i) {
        later.push_back(std::make_unique<RawEndpoint>());
        ASSERT_EQ(requestJoin(*later.back(), port), MessageId::JoinAccepted);
    }
    RawEndpoint newcomer;
    setClock(999);
    EXPECT_EQ(requestJoin(newcomer, port), MessageId::NoFreeSlots);
    setClock(1000);
    ASSERT_EQ(requestJoin(newcomer, port), MessageId::JoinAccepted);
    EXPECT_EQ(peer.slotOfAddress(newcomer.address()), 1);
    EXPECT_EQ(peer.slotOfAddress(first.address()), -1);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(peer.slotOfAddress(later[static_cast<std::size_t>(i)]->address()), 2 + i);
    }
    // Now the six that came at 500 ms have waited longest; the newcomer waits from 1000 ms.
    RawEndpoint another;
    setClock(1499);
    EXPECT_EQ(requestJoin(another, port), MessageId::NoFreeSlots);
    setClock(1500);
    ASSERT_EQ(requestJoin(another, port), MessageId::JoinAccepted);
    EXPECT_EQ(peer.slotOfAddress(another.address()), 2);
    EXPECT_EQ(peer.slotOfAddress(later[0]->address()), -1);
    EXPECT_EQ(peer.slotOfAddress(newcomer.address()), 1);
    ASSERT_TRUE(settle());
    EXPECT_TRUE(applicationHeardOnlyTheWitness());
}

TEST_F(JoinSlots, confirmedConnectionsAreNeverTakenOver) {
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 7; ++i) {
        clients.push_back(confirmedClient());
    }
    setClock(30000);
    ASSERT_TRUE(settle());
    RawEndpoint newcomer;
    EXPECT_EQ(requestJoin(newcomer, port), MessageId::NoFreeSlots);
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(peer.slotOfAddress(clients[static_cast<std::size_t>(i)]->address()), 1 + i);
    }
}

// The server facade as the match server runs it, flooded with eight one-byte requests.
TEST(JoinUnderRequestFlood, aRealClientGetsInOnceTheRequestsAreASecondOldAndTheRestExpire) {
    constexpr std::int64_t StartMs = 1'000'000;
    ManualTimeSource clock(StartMs);
    ServerPeer server(&clock);
    ASSERT_TRUE(server.start(8, 0, false, 0));
    const std::uint16_t port = server.getOwnAddress().port;
    std::vector<std::unique_ptr<RawEndpoint>> flood;
    for (int i = 0; i < 8; ++i) {
        flood.push_back(std::make_unique<RawEndpoint>());
        ASSERT_EQ(requestJoin(*flood.back(), port), MessageId::JoinAccepted);
    }
    std::vector<Received> serverMessages;
    auto joinWithPeer = [&](Peer& client) {
        const std::uint16_t clientPort = startOnFreePort(client, 2);
        if (clientPort == 0 || !client.connectTo("127.0.0.1", port, nullptr, 0)) {
            return false;
        }
        std::vector<Received> clientMessages;
        return waitUntil([&] {
            drain(server, serverMessages);
            drain(client, clientMessages);
            return countId(clientMessages, MessageId::JoinAccepted) == 1 &&
                   server.isConnected(loopback(clientPort)) &&
                   findId(serverMessages, MessageId::NewConnection) != nullptr &&
                   findId(serverMessages, MessageId::NewConnection)->sender == loopback(clientPort);
        });
    };
    // More than a second after the flood: at once, in the slot of one of the eight.
    clock.setMs(StartMs + 1000);
    Peer player;
    ASSERT_TRUE(joinWithPeer(player));
    EXPECT_EQ(server.getConnectionCount(), 8);
    // Five seconds after the flood the other seven are gone; the next player finds room.
    clock.setMs(StartMs + 5001);
    ASSERT_TRUE(waitUntil([&] {
        drain(server, serverMessages);
        return server.getConnectionCount() == 1;
    }));
    serverMessages.clear();
    Peer second;
    ASSERT_TRUE(joinWithPeer(second));
    EXPECT_EQ(server.getConnectionCount(), 2);
    EXPECT_EQ(countId(serverMessages, MessageId::ConnectionDropped), 0);
    second.shutdown();
    player.shutdown();
    server.shutdown();
}

// Eight players behind one address, as the bot client runs them: all confirm in time.
TEST(JoinUnderRequestFlood, eightPeersJoiningTogetherFromOneAddressAllStay) {
    constexpr std::int64_t StartMs = 1'000'000;
    ManualTimeSource clock(StartMs);
    ServerPeer server(&clock);
    ASSERT_TRUE(server.start(8, 0, false, 0));
    const std::uint16_t port = server.getOwnAddress().port;
    std::vector<std::unique_ptr<Peer>> players;
    std::vector<std::uint16_t> playerPorts;
    for (int i = 0; i < 8; ++i) {
        players.push_back(std::make_unique<Peer>());
        playerPorts.push_back(startOnFreePort(*players.back(), 2));
        ASSERT_NE(playerPorts.back(), 0);
    }
    for (auto& player : players) {
        ASSERT_TRUE(player->connectTo("127.0.0.1", port, nullptr, 0));
    }
    std::vector<Received> serverMessages;
    ASSERT_TRUE(waitUntil([&] {
        drain(server, serverMessages);
        return countId(serverMessages, MessageId::NewConnection) == 8;
    }));
    // Past the time an unconfirmed slot is held: every player's message still gets through,
    // which it would not from a freed slot.
    clock.setMs(StartMs + 5001);
    const std::uint8_t hello = 60;
    for (auto& player : players) {
        player->sendBytes(&hello, 1, SendPriority::Urgent, DeliveryMode::Guaranteed, 0,
                          loopback(port), false, false);
    }
    ASSERT_TRUE(waitUntil([&] {
        drain(server, serverMessages);
        return countId(serverMessages, hello) == 8;
    }));
    for (std::uint16_t playerPort : playerPorts) {
        EXPECT_TRUE(server.isConnected(loopback(playerPort)));
    }
    for (auto& player : players) {
        player->shutdown();
    }
    server.shutdown();
}
