// The server facade over real UDP: its start, the password text, the listing and seeds a
// newcomer gets, and the relays of arrivals, departures and static data. The clients here are
// raw clients that speak the wire protocol on their own.

#include "peer/server_peer.h"

#include <gtest/gtest.h>

#include <cstring>

#include "peer/mersenne_twister.h"
#include "peer/wire_bytes.h"
#include "udp_test_support.h"

using namespace udptest;

TEST(MersenneTwister, matchesTheReferenceSequenceOfItsSeeding) {
    // The first outputs of the reference generator with this seeding and seed 4357.
    MersenneTwister generator;
    generator.seed(4357);
    EXPECT_EQ(generator.next(), 3510405877u);
    EXPECT_EQ(generator.next(), 4290933890u);
    EXPECT_EQ(generator.next(), 2191955339u);
    // A draw before any seeding seeds with 4357 first.
    MersenneTwister unseeded;
    EXPECT_EQ(unseeded.next(), 3510405877u);
    // Seeds differing only in the low bit give the same sequence.
    MersenneTwister even;
    // 4356 with its low bit set is 4357, hence the same first output.
    even.seed(4356);
    EXPECT_EQ(even.next(), 3510405877u);
}

TEST(MersenneTwister, seedsHandedOutAreOdd) {
    seedProcessGenerator(12345);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(drawOddSeed() & 1u, 1u);
    }
}

TEST(ServerPeerSetup, startOpensEverySlotToJoiningSystems) {
    ServerPeer server;
    ASSERT_TRUE(server.start(8, 0, false, 0));
    EXPECT_EQ(server.getMaximumPeers(), 8);
    EXPECT_EQ(server.getMaxIncoming(), 8);
    EXPECT_TRUE(server.isRunning());
    EXPECT_EQ(server.getRandomSeed() & 1u, 1u);
    server.shutdown();
    EXPECT_FALSE(server.isRunning());
}

TEST(ServerPeerSetup, passwordTextIsCutToNineteenCharactersAndAZero) {
    ServerPeer server;
    EXPECT_FALSE(server.hasPassword());
    server.setPassword("abcdefghijklmnopqrstuvwxy");  // 25 characters
    std::uint8_t stored[32] = {};
    // The 0xEE filler shows where copying stopped: a byte that still holds it was not written.
    std::memset(stored, 0xEE, sizeof stored);
    server.copyIncomingPassword(stored, 32);
    EXPECT_EQ(std::memcmp(stored, "abcdefghijklmnopqrs", 19), 0);
    EXPECT_EQ(stored[19], 0);
    EXPECT_EQ(stored[20], 0xEE);  // 20 bytes in all
    server.setPassword("abc");
    std::memset(stored, 0xEE, sizeof stored);
    server.copyIncomingPassword(stored, 32);
    // Four bytes are compared so that the ending zero is included; the filler after it shows that
    // nothing of the longer old password is copied along.
    EXPECT_EQ(std::memcmp(stored, "abc", 4), 0);
    EXPECT_EQ(stored[4], 0xEE);
    EXPECT_TRUE(server.hasPassword());
}

namespace {

// Each test gets a fresh server and drives it by hand: listings and relays go out as the facade is
// drained, so a test waits by calling pump repeatedly until what it expects has arrived. A client
// left out of a pump call takes in nothing meanwhile.
class RunningServer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.start(8, 0, false, 0));
        // The port is not chosen by the test, so it is read back once the server runs.
        port = server.getOwnAddress().port;
    }
    void TearDown() override { server.shutdown(); }

    // Drains the facade (which is what sends listings and relays) and pumps the clients.
    void pump(std::vector<RawClient*> clients) {
        drain(server, serverMessages);
        for (RawClient* client : clients) {
            client->pump();
        }
    }

    // Connects one client and returns once the server has reported it. Waiting for each in turn
    // makes the slot order follow the order of the calls, which the listing test relies on.
    std::unique_ptr<RawClient> joined() {
        auto client = std::make_unique<RawClient>(port);
        EXPECT_EQ(client->join(), MessageId::JoinAccepted);
        client->announce();
        // Counting after announce misses nothing, since serverMessages grows only when the test
        // drains the server. The count is relative because the messages of earlier joins stay in
        // the list.
        const int before = countId(serverMessages, MessageId::NewConnection);
        EXPECT_TRUE(waitUntil([&] {
            pump({client.get()});
            return countId(serverMessages, MessageId::NewConnection) == before + 1;
        }));
        return client;
    }

    ServerPeer server;
    std::uint16_t port = 0;
    std::vector<Received> serverMessages;
};

}  // namespace

TEST_F(RunningServer, newcomerGetsAListingWithItselfAndOthersHearOfIt) {
    auto first = joined();
    auto second = joined();
    ASSERT_TRUE(waitUntil([&] {
        pump({first.get(), second.get()});
        return !second->withId(MessageId::ConnectionListing).empty() &&
               !first->withId(MessageId::RelayedConnectionChange).empty();
    }));
    // The newcomer's listing: both systems in slot order, 8 bytes each.
    const auto listing = second->withId(MessageId::ConnectionListing).back();
    // One id byte, then for each system four address bytes, two port bytes and two more. The
    // entries start at 1 and 9, which puts the ports at 1 + 4 = 5 and 9 + 4 = 13.
    ASSERT_EQ(listing.size(), 1u + 2 * 8);
    EXPECT_EQ(readRawAddress(listing.data() + 1).binaryAddress, first->address().binaryAddress);
    EXPECT_EQ(readLe16(listing.data() + 5), first->address().port);
    EXPECT_EQ(readLe16(listing.data() + 13), second->address().port);
    // The others hear of the arrival; the newcomer does not hear of itself.
    const auto change = first->withId(MessageId::RelayedConnectionChange).back();
    ASSERT_EQ(change.size(), 7u);
    EXPECT_EQ(readLe16(change.data() + 5), second->address().port);
    // Clients on one host are told apart by port alone. The newcomer may have received changes
    // about others, so each one is checked rather than expecting none.
    for (const auto& relayed : second->withId(MessageId::RelayedConnectionChange)) {
        EXPECT_NE(readLe16(relayed.data() + 5), second->address().port);
    }
}

TEST_F(RunningServer, seedBroadcastGivesTheNewcomerTheCurrentSeeds) {
    server.startSeedBroadcast();
    drain(server, serverMessages);  // the timer's first update finds nobody
    auto client = joined();
    ASSERT_TRUE(waitUntil([&] {
        pump({client.get()});
        return !client->withId(MessageId::RandomSeedUpdate).empty();
    }));
    const auto update = client->withId(MessageId::RandomSeedUpdate).back();
    // A timestamp prefix of 1 + 4 bytes comes first, so the update's own id is at 5 and its two
    // seeds are at 6 and 10: 5 + 1 + 4 + 4 = 14 bytes. withId finds the message by its inner id.
    ASSERT_EQ(update.size(), 14u);
    EXPECT_EQ(update[0], MessageId::Timestamp);
    EXPECT_EQ(readLe32(update.data() + 6), server.getRandomSeed());
    EXPECT_EQ(readLe32(update.data() + 10) & 1u, 1u);
}

TEST_F(RunningServer, leaveNoticeIsRelayedToTheOthersAndReachesTheApplication) {
    auto leaving = joined();
    auto staying = joined();
    // With two clients remaining, the test shows that the relay goes to both and not just to one.
    auto watching = joined();
    const PeerAddress leaver = leaving->address();
    leaving->send({MessageId::LeaveNotice}, DeliveryMode::BestEffort);
    ASSERT_TRUE(waitUntil([&] {
        pump({staying.get(), watching.get()});
        return !staying->withId(MessageId::RelayedLeave).empty() &&
               !watching->withId(MessageId::RelayedLeave).empty();
    }));
    EXPECT_EQ(findId(serverMessages, MessageId::LeaveNotice)->sender, leaver);
    EXPECT_FALSE(server.isConnected(leaver));
    const auto relayed = staying->withId(MessageId::RelayedLeave).back();
    ASSERT_EQ(relayed.size(), 7u);
    EXPECT_EQ(readLe16(relayed.data() + 5), leaver.port);
}

TEST_F(RunningServer, staticDataIsRelayedWithItsSource) {
    auto source = joined();
    auto other = joined();
    source->send({MessageId::StaticData, 1, 2, 3}, DeliveryMode::Guaranteed);
    ASSERT_TRUE(waitUntil([&] {
        pump({source.get(), other.get()});
        return !other->withId(MessageId::RelayedStaticData).empty();
    }));
    const auto relayed = other->withId(MessageId::RelayedStaticData).back();
    // The relay's id, four address bytes and a two-byte port make 7; the source's message follows
    // whole, with its own id.
    EXPECT_EQ(relayed.size(), 7u + 4);
    EXPECT_EQ(readLe16(relayed.data() + 5), source->address().port);
    EXPECT_EQ(std::vector<std::uint8_t>(relayed.begin() + 7, relayed.end()),
              (std::vector<std::uint8_t>{MessageId::StaticData, 1, 2, 3}));
    // relayStaticData sends what the server stored for the source.
    server.relayStaticData(source->address(), source->address());
    ASSERT_TRUE(waitUntil([&] {
        pump({source.get(), other.get()});
        // The first relay stays in the client's list, so the second has arrived when there are
        // two.
        return other->withId(MessageId::RelayedStaticData).size() == 2;
    }));
    const auto stored = other->withId(MessageId::RelayedStaticData).back();
    // Unlike the relay above, the stored copy has no StaticData id in front of its three bytes.
    EXPECT_EQ(std::vector<std::uint8_t>(stored.begin() + 7, stored.end()),
              (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_TRUE(source->withId(MessageId::RelayedStaticData).empty());
}

TEST_F(RunningServer, stoppingPeriodicPingAlsoStopsListings) {
    server.stopPeriodicPing();
    auto client = joined();
    // Absence cannot be waited for, so the loop gives a listing at least 20 x 10 = 200 ms in which
    // to appear.
    for (int i = 0; i < 20; ++i) {
        pump({client.get()});
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(client->withId(MessageId::ConnectionListing).empty());
    std::uint16_t port16 = 0;
    // 16 bytes hold the longest dotted IPv4 text, 15 characters, and the ending zero.
    char text[16] = {};
    server.describeAddress(client->address(), text, port16);
    EXPECT_STREQ(text, "127.0.0.1");
    EXPECT_EQ(port16, client->address().port);
    EXPECT_EQ(server.getConnectionCount(), 1);
}
