// The server facade: its start, the password text, and, over the simulated network in simulated
// time, the listing and seeds a newcomer gets and the relays of arrivals, departures and static
// data. The joining systems are peers on the network, each from an address of its own.

#include "peer/server_peer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "peer/mersenne_twister.h"
#include "peer/wire_bytes.h"
#include "simulated_network.h"

using simnet::address;
using simnet::Network;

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

// Started on a socket or driven, the facade opens every slot to joining systems and draws an odd
// seed.
TEST(ServerPeerSetup, startOpensEverySlotToJoiningSystems) {
    for (const bool driven : {false, true}) {
        SCOPED_TRACE(driven ? "driven" : "on a socket on a port of the system's choice");
        Network network(1);
        ServerPeer server(driven ? &network.time : nullptr);
        if (driven) {
            network.attachServer(server, address("10.0.0.9", 6000), 8);
        } else {
            ASSERT_TRUE(server.start(8, 0, false, 0));
        }
        EXPECT_EQ(server.getMaximumPeers(), 8);
        EXPECT_EQ(server.getMaxIncoming(), 8);
        EXPECT_TRUE(server.isRunning());
        EXPECT_EQ(server.getRandomSeed() & 1u, 1u);
        server.shutdown();
        EXPECT_FALSE(server.isRunning());
    }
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

using Bytes = std::vector<std::uint8_t>;

const char* const ServerHost = "10.0.0.9";
constexpr std::uint16_t ServerPort = 6000;
const PeerAddress ServerAddress = address(ServerHost, ServerPort);
constexpr std::int64_t DelayMs = simnet::Link{}.delayMs;  // each way

PeerAddress clientAddress(int index) {
    return address(("10.0.0." + std::to_string(index + 1)).c_str(),
                   static_cast<std::uint16_t>(4000 + index));
}

// A facade of 8 slots on the network; the network's drain of its messages is what sends its
// listings and seeds and makes its relays, as a server's main loop does.
struct RunningServer {
    RunningServer() : network(17), server(&network.time) {
        network.attachServer(server, ServerAddress, 8);
    }

    // A client that joined: the facade has handed out its arrival.
    Peer& joined() {
        const int index = static_cast<int>(clients.size());
        clients.push_back(std::make_unique<Peer>(&network.time));
        Peer& client = *clients.back();
        network.attach(client, clientAddress(index), 2);
        EXPECT_TRUE(client.connectTo(ServerHost, ServerPort, nullptr, 0));
        EXPECT_TRUE(network.runUntil(
            [&] { return takenAt(clientAddress(index), MessageId::NewConnection) != -1; }, 1000));
        return client;
    }

    // When the facade handed out its first message from `from` bearing id; -1 when none.
    std::int64_t takenAt(PeerAddress from, std::uint8_t id) {
        for (const simnet::Received& message : network.messagesOf(server)) {
            if (message.sender == from && Network::hasId(message, id)) return message.atMs;
        }
        return -1;
    }
    // What the client's application took that bears id, in the order taken.
    std::vector<const simnet::Received*> withId(const Peer& client, std::uint8_t id) {
        std::vector<const simnet::Received*> found;
        for (const simnet::Received& message : network.messagesOf(client)) {
            if (Network::hasId(message, id)) found.push_back(&message);
        }
        return found;
    }

    Network network;
    ServerPeer server;
    std::vector<std::unique_ptr<Peer>> clients;
};

// The 7 bytes of a relay about subject: id, its address, its port.
void expectAbout(const Bytes& relayed, std::uint8_t id, PeerAddress subject) {
    ASSERT_GE(relayed.size(), 7u);
    EXPECT_EQ(relayed[0], id);
    EXPECT_EQ(readRawAddress(relayed.data() + 1).binaryAddress, subject.binaryAddress);
    EXPECT_EQ(readLe16(relayed.data() + 5), subject.port);
}

}  // namespace

// The newcomer gets a listing of everyone, itself included, in slot order, 8 bytes each; the
// others hear of the arrival, and the newcomer does not hear of itself. Both go with the update
// pass after the facade handed out the arrival.
TEST(SimulatedServerPeer, newcomerGetsAListingWithItselfAndOthersHearOfIt) {
    RunningServer fixture;
    Peer& first = fixture.joined();
    Peer& second = fixture.joined();
    fixture.network.run(200);
    const std::int64_t arrivedAt = fixture.takenAt(clientAddress(1), MessageId::NewConnection);

    const auto listings = fixture.withId(second, MessageId::ConnectionListing);
    ASSERT_EQ(listings.size(), 1u);
    const Bytes& listing = listings[0]->bytes;
    ASSERT_EQ(listing.size(), 1u + 2 * 8);
    EXPECT_EQ(readRawAddress(listing.data() + 1), clientAddress(0));
    EXPECT_EQ(readRawAddress(listing.data() + 9), clientAddress(1));
    EXPECT_EQ(listings[0]->atMs, arrivedAt + 1 + DelayMs);

    // The first client's own listing named only itself; then it heard of the second's arrival.
    const auto firstListings = fixture.withId(first, MessageId::ConnectionListing);
    ASSERT_EQ(firstListings.size(), 1u);
    EXPECT_EQ(firstListings[0]->bytes.size(), 1u + 8);
    const auto changes = fixture.withId(first, MessageId::RelayedConnectionChange);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0]->bytes.size(), 7u);
    expectAbout(changes[0]->bytes, MessageId::RelayedConnectionChange, clientAddress(1));
    EXPECT_EQ(changes[0]->atMs, arrivedAt + 1 + DelayMs);
    EXPECT_TRUE(fixture.withId(second, MessageId::RelayedConnectionChange).empty());
}

// With the broadcast on, a newcomer gets the current seed and the next one, stamped; every
// SeedIntervalMs after the timer's first firing everyone gets the next pair, whose current seed is
// the one announced as next before.
TEST(SimulatedServerPeer, seedBroadcastGivesTheNewcomerTheCurrentSeedsAndEveryoneTheNextOnTime) {
    RunningServer fixture;
    fixture.server.startSeedBroadcast();
    const std::int64_t startedAt = fixture.network.time.nowMs();
    fixture.network.tick();  // the timer's first firing finds nobody
    Peer& client = fixture.joined();
    fixture.network.run(200);
    const std::int64_t arrivedAt = fixture.takenAt(clientAddress(0), MessageId::NewConnection);

    auto updates = fixture.withId(client, MessageId::RandomSeedUpdate);
    ASSERT_EQ(updates.size(), 1u);
    ASSERT_EQ(updates[0]->bytes.size(), 14u);
    EXPECT_EQ(updates[0]->bytes[0], MessageId::Timestamp);
    EXPECT_EQ(readLe32(updates[0]->bytes.data() + 6), fixture.server.getRandomSeed());
    EXPECT_EQ(readLe32(updates[0]->bytes.data() + 10) & 1u, 1u);
    EXPECT_EQ(updates[0]->atMs, arrivedAt + 1 + DelayMs);

    fixture.network.run(2 * ServerPeer::SeedIntervalMs);
    updates = fixture.withId(client, MessageId::RandomSeedUpdate);
    ASSERT_EQ(updates.size(), 3u);
    for (std::size_t i = 1; i < updates.size(); ++i) {
        SCOPED_TRACE("broadcast " + std::to_string(i));
        // Due once more than the interval has passed since the last firing.
        const std::int64_t firedAt =
            startedAt + 1 + static_cast<std::int64_t>(i) * (ServerPeer::SeedIntervalMs + 1);
        EXPECT_EQ(updates[i]->atMs, firedAt + 1 + DelayMs);
        EXPECT_EQ(readLe32(updates[i]->bytes.data() + 6),
                  readLe32(updates[i - 1]->bytes.data() + 10));
        EXPECT_EQ(readLe32(updates[i]->bytes.data() + 10) & 1u, 1u);
    }
    EXPECT_EQ(readLe32(updates.back()->bytes.data() + 6), fixture.server.getRandomSeed());
}

// A leave notice reaches the facade's application from the leaver, ends its connection, and is
// relayed to every other system with the update pass after.
TEST(SimulatedServerPeer, leaveNoticeIsRelayedToTheOthersAndReachesTheApplication) {
    RunningServer fixture;
    Peer& leaving = fixture.joined();
    Peer& staying = fixture.joined();
    Peer& watching = fixture.joined();
    fixture.network.run(200);
    const PeerAddress leaver = clientAddress(0);
    leaving.dropConnection(ServerAddress, true);
    fixture.network.run(200);

    const std::int64_t leftAt = fixture.takenAt(leaver, MessageId::LeaveNotice);
    ASSERT_NE(leftAt, -1);
    EXPECT_FALSE(fixture.server.isConnected(leaver));
    EXPECT_EQ(fixture.server.getConnectionCount(), 2);
    for (const Peer* other : {&staying, &watching}) {
        const auto relayed = fixture.withId(*other, MessageId::RelayedLeave);
        ASSERT_EQ(relayed.size(), 1u);
        EXPECT_EQ(relayed[0]->bytes.size(), 7u);
        expectAbout(relayed[0]->bytes, MessageId::RelayedLeave, leaver);
        EXPECT_EQ(relayed[0]->atMs, leftAt + 1 + DelayMs);
    }
}

// Static data a system sends is relayed to the others behind its source; relayStaticData sends
// what the facade stored for a source to everyone but the one excluded.
TEST(SimulatedServerPeer, staticDataIsRelayedWithItsSource) {
    RunningServer fixture;
    Peer& source = fixture.joined();
    Peer& other = fixture.joined();
    fixture.network.run(200);
    const Bytes sent{MessageId::StaticData, 1, 2, 3};
    ASSERT_TRUE(source.sendBytes(sent.data(), 4, SendPriority::Normal, DeliveryMode::Guaranteed, 0,
                                 ServerAddress, false, false));
    fixture.network.run(200);
    const auto relayedFrom = [&](const Peer& at, const Bytes& tail) {
        std::vector<const simnet::Received*> found;
        for (const simnet::Received* message : fixture.withId(at, MessageId::RelayedStaticData)) {
            if (Bytes(message->bytes.begin() + 7, message->bytes.end()) == tail) {
                expectAbout(message->bytes, MessageId::RelayedStaticData, clientAddress(0));
                found.push_back(message);
            }
        }
        return found;
    };
    EXPECT_EQ(relayedFrom(other, sent).size(), 1u);

    fixture.server.relayStaticData(clientAddress(0), clientAddress(0));
    fixture.network.run(200);
    EXPECT_EQ(relayedFrom(other, Bytes{1, 2, 3}).size(), 1u);
    // The source hears of the other's (sent on joining), never of its own.
    for (const simnet::Received* message : fixture.withId(source, MessageId::RelayedStaticData)) {
        EXPECT_EQ(readRawAddress(message->bytes.data() + 1), clientAddress(1));
    }
}

// The listing goes to each newcomer and to everyone every ListingIntervalMs while the periodic
// ping is on; stopping the ping stops the listings too.
TEST(SimulatedServerPeer, stoppingPeriodicPingAlsoStopsListings) {
    for (const bool pinging : {true, false}) {
        SCOPED_TRACE(pinging ? "pinging" : "ping stopped");
        RunningServer fixture;
        if (!pinging) fixture.server.stopPeriodicPing();
        const std::int64_t startedAt = fixture.network.time.nowMs();
        Peer& client = fixture.joined();
        fixture.network.run(ServerPeer::ListingIntervalMs + 1000);

        const auto listings = fixture.withId(client, MessageId::ConnectionListing);
        if (pinging) {
            // The newcomer's own, then the timer's, which first fired on the first drain.
            ASSERT_EQ(listings.size(), 2u);
            EXPECT_EQ(listings[1]->atMs,
                      startedAt + 1 + ServerPeer::ListingIntervalMs + 1 + 1 + DelayMs);
        } else {
            EXPECT_TRUE(listings.empty());
        }
        std::uint16_t port = 0;
        char text[16] = {};
        fixture.server.describeAddress(clientAddress(0), text, port);
        EXPECT_STREQ(text, "10.0.0.1");
        EXPECT_EQ(port, clientAddress(0).port);
        EXPECT_EQ(fixture.server.getConnectionCount(), 1);
    }
}
