// Joins that contend for a full or crowded table, in simulated time, with the server facade
// driven as the match server drives it: a flood of join requests from the ports of one address
// while a real client from that address or another joins, which slot a joiner takes from a full
// table, how long a slot waits for its joiner to confirm, and a player that restarts on its old
// port while every slot is taken.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "game/game_messages.h"
#include "game/match_server.h"
#include "peer/peer.h"
#include "peer/server_peer.h"
#include "server/server_peer_transport.h"
#include "simulated_network.h"

using simnet::address;
using simnet::Network;

namespace {

const PeerAddress ServerAddress = address("10.0.0.100", 47800);
const char* const ServerHost = "10.0.0.100";
constexpr std::uint16_t ServerPort = 47800;
constexpr std::uint16_t Slots = 8;  // as the match server starts its facade
constexpr std::uint8_t PlayerMessage = GameMessageId::Dropped;  // taken and ignored by the game

const char* profileName(TimingProfile profile) {
    return profile == TimingProfile::Responsive ? "responsive" : "parts";
}

PeerAddress playerAddress(int index) {
    return address(("10.0.1." + std::to_string(index + 1)).c_str(), 4000);
}

// The application of `at` was told of a new connection from `from`.
bool announced(Network& network, const Peer& at, PeerAddress from) {
    for (const simnet::Received& message : network.messagesOf(at)) {
        if (Network::hasId(message, MessageId::NewConnection) && message.sender == from) {
            return true;
        }
    }
    return false;
}

// The match server's game over a server facade, with players that joined it, each from an
// address of its own. The players that talk send the server a guaranteed message every 100 ms.
struct Match {
    Match(std::uint64_t seed, TimingProfile profile, int playerCount)
        : network(seed),
          server(&network.time),
          transport(server),
          game(transport, network.time, console) {
        server.setTimingProfile(profile);
        network.attachServer(server, ServerAddress, Slots);
        network.passOnlyWhenDue(server);
        network.beforeRelease(server, [this](InboundMessage& message) { game.dispatch(message); });
        for (int i = 0; i < playerCount; ++i) {
            players.push_back(std::make_unique<Peer>(&network.time));
            players.back()->setTimingProfile(profile);
            network.attach(*players.back(), playerAddress(i), 2);
            EXPECT_TRUE(players.back()->connectTo(ServerHost, ServerPort, nullptr, 0));
        }
        EXPECT_TRUE(network.runUntil(
            [&] { return game.playerTable().playerCount() == playerCount; }, 1000));
        for (int i = 0; i < playerCount; ++i) {
            slotOf.push_back(server.slotOfAddress(playerAddress(i)));
            talking.push_back(true);
            sentBy.push_back(0);
        }
    }

    void tick() {
        if ((network.time.nowMs() % 100) == 0) {
            for (std::size_t i = 0; i < players.size(); ++i) {
                if (talking[i]) {
                    players[i]->sendBytes(&PlayerMessage, 1, SendPriority::Normal,
                                          DeliveryMode::Guaranteed, 0, ServerAddress, false, false);
                    ++sentBy[i];
                }
            }
        }
        network.tick();
    }
    void run(std::int64_t ms) {
        for (std::int64_t i = 0; i < ms; ++i) tick();
    }

    // Every player that talks kept its slot and its connection, and every message it sent
    // arrived (after a second to settle).
    void expectTalkersUnaffected() {
        network.run(1000);
        for (std::size_t i = 0; i < players.size(); ++i) {
            if (!talking[i]) continue;
            const PeerAddress player = playerAddress(static_cast<int>(i));
            int received = 0;
            for (const simnet::Received& message : network.messagesOf(server)) {
                received += message.sender == player && Network::hasId(message, PlayerMessage);
            }
            EXPECT_EQ(received, sentBy[i]) << "player " << i;
            EXPECT_EQ(server.slotOfAddress(player), slotOf[i]);
            EXPECT_EQ(players[i]->slotOfAddress(ServerAddress), 0);
            EXPECT_EQ(network.count(*players[i], MessageId::ConnectionDropped), 0);
            EXPECT_EQ(network.count(*players[i], GameMessageId::PlayerLeft), 0);
        }
        EXPECT_EQ(network.count(server, MessageId::ConnectionDropped), 0);
        EXPECT_EQ(network.count(server, MessageId::LeaveNotice), 0);
    }

    Network network;
    ServerPeer server;
    ServerPeerTransport transport;
    std::ostringstream console;
    MatchServer game;
    std::vector<std::unique_ptr<Peer>> players;
    std::vector<std::int32_t> slotOf;
    std::vector<bool> talking;
    std::vector<int> sentBy;
};

// Join requests from the ports of one address at a steady rate.
class JoinFlood {
public:
    JoinFlood(Network& network, int perSecond) : network_(network), perSecond_(perSecond) {}

    void start() { startMs_ = network_.time.nowMs(); }
    // The requests due by now go out.
    void send() {
        const std::int64_t due = (network_.time.nowMs() - startMs_) * perSecond_ / 1000 + 1;
        for (; sent_ < due; ++sent_) {
            const PeerAddress from{Source.binaryAddress,
                                   static_cast<std::uint16_t>(Source.port + sent_ % Ports)};
            network_.inject(from, ServerAddress, {MessageId::JoinRequest});
        }
    }

    static constexpr int Ports = 1000;
    static inline const PeerAddress Source = address("10.0.9.9", 20000);

private:
    Network& network_;
    int perSecond_;
    std::int64_t startMs_ = 0;
    std::int64_t sent_ = 0;
};

// How long a client from another address took to join, asking at a random moment 1 to 6 s into
// a flood of perSecond requests from the ports of one address; -1 when it took more than a
// second. The flood goes on for two seconds more: the client that got in stays in, and so do
// the players.
std::int64_t joinDuringFlood(TimingProfile profile, int perSecond, int playerCount,
                             std::uint64_t seed) {
    Match match(seed, profile, playerCount);
    Network& network = match.network;
    JoinFlood flood(network, perSecond);
    const auto floodFor = [&](std::int64_t ms) {
        for (std::int64_t i = 0; i < ms; ++i) {
            flood.send();
            match.tick();
        }
    };
    flood.start();
    std::mt19937_64 random(seed);
    floodFor(std::uniform_int_distribution<std::int64_t>(1000, 6000)(random));

    const PeerAddress clientAddress = address("10.0.2.1", 4000);
    Peer client(&network.time);
    client.setTimingProfile(profile);
    network.attach(client, clientAddress, 2);
    EXPECT_TRUE(client.connectTo(ServerHost, ServerPort, nullptr, 0));
    const auto joined = [&] {
        return network.count(client, MessageId::JoinAccepted) == 1 &&
               announced(network, match.server, clientAddress);
    };
    std::int64_t tookMs = 0;
    for (; tookMs <= 1000 && !joined(); ++tookMs) {
        floodFor(1);
    }
    const bool done = joined();
    floodFor(2000);
    if (done) {
        EXPECT_GE(match.server.slotOfAddress(clientAddress), 0);
        EXPECT_EQ(client.slotOfAddress(ServerAddress), 0);
    }
    match.expectTalkersUnaffected();
    return done ? tookMs : -1;
}

}  // namespace

// --- A join flood from one address ---

// Players are in the match; one address floods the server with join requests from 1000 ports;
// a client from another address asks to join, once (the request goes once under the classic
// timing, and again every 200 ms under the responsive one). With 3 players the flood has taken
// the other 5 slots, more than its share: one of them goes to the client at once. With 7 it
// holds the last slot, its share, but has held it unconfirmed for over a second, however often
// it handed it from port to port.
TEST(SimulatedJoinFlood, aClientFromAnotherAddressJoinsWithinASecondAtEveryRate) {
    constexpr int Tries = 10;
    for (const TimingProfile profile : {TimingProfile::Parts, TimingProfile::Responsive}) {
        for (const int perSecond : {10, 100, 1000, 10000}) {
            for (const int playerCount : {3, 7}) {
                int withinASecond = 0;
                std::int64_t slowestMs = -1;
                for (int attempt = 0; attempt < Tries; ++attempt) {
                    const auto seed =
                        static_cast<std::uint64_t>(1000 * perSecond + 10 * playerCount + attempt);
                    SCOPED_TRACE(std::string(profileName(profile)) + ", " +
                                 std::to_string(perSecond) + " requests/s, " +
                                 std::to_string(playerCount) + " players, seed " +
                                 std::to_string(seed));
                    const std::int64_t tookMs =
                        joinDuringFlood(profile, perSecond, playerCount, seed);
                    withinASecond += tookMs >= 0 ? 1 : 0;
                    slowestMs = std::max(slowestMs, tookMs);
                }
                std::printf(
                    "%s, %d players, a flood of %d join requests/s from one address: %d "
                    "of %d joins from another address within 1 s, the slowest in %lld "
                    "ms\n",
                    profileName(profile), playerCount, perSecond, withinASecond, Tries,
                    static_cast<long long>(slowestMs));
                EXPECT_GE(withinASecond, 9) << profileName(profile) << ", " << perSecond << "/s, "
                                            << playerCount << " players";
            }
        }
    }
}

namespace {

// A server facade of 8 slots, and joiners that never follow up their requests, from the ports
// of one address.
struct FloodedServer {
    FloodedServer() : network(13), server(&network.time) {
        network.attachServer(server, ServerAddress, Slots);
    }
    void flood(int requests) {
        for (int i = 0; i < requests; ++i) {
            network.inject(address("10.0.1.1", static_cast<std::uint16_t>(30000 + i)),
                           ServerAddress, {MessageId::JoinRequest});
        }
    }
    // A peer at the address joins, and the time its acceptance arrived; -1 when it did not
    // within a second.
    std::int64_t join(Peer& player, PeerAddress at) {
        network.attach(player, at, 2);
        EXPECT_TRUE(player.connectTo(ServerHost, ServerPort, nullptr, 0));
        if (!network.runUntil(
                [&] {
                    return network.count(player, MessageId::JoinAccepted) == 1 &&
                           announced(network, server, at);
                },
                1000)) {
            return -1;
        }
        return network.first(player, MessageId::JoinAccepted)->atMs;
    }

    Network network;
    ServerPeer server;
};

}  // namespace

// Eight requests from the ports of one address fill the table. A real client from the same
// address that asks once they are a second old is accepted at once, into one of their slots; the
// other seven are freed five seconds after their acceptance, without a word to the application,
// and the next player finds room.
TEST(SimulatedJoinFlood, aClientFromTheFloodsAddressGetsInOnceTheRequestsAreASecondOld) {
    FloodedServer flooded;
    Network& network = flooded.network;
    const std::int64_t acceptedAt = network.time.nowMs() + 10;
    flooded.flood(Slots);
    network.run(10);
    ASSERT_EQ(flooded.server.getConnectionCount(), Slots);

    network.run(acceptedAt + Peer::TakeOverAfterMs - 10 - network.time.nowMs());
    Peer player(&network.time);
    const PeerAddress playerAt = address("10.0.1.1", 4000);
    const std::int64_t askedAt = network.time.nowMs();
    EXPECT_EQ(flooded.join(player, playerAt), askedAt + 20);
    EXPECT_EQ(flooded.server.getConnectionCount(), Slots);

    network.run(acceptedAt + Peer::UnconfirmedLifetimeMs - network.time.nowMs());
    EXPECT_EQ(flooded.server.getConnectionCount(), Slots);
    network.tick();
    EXPECT_EQ(flooded.server.getConnectionCount(), 1);
    EXPECT_TRUE(flooded.server.isConnected(playerAt));
    Peer second(&network.time);
    const PeerAddress secondAt = address("10.0.1.1", 4001);
    EXPECT_GE(flooded.join(second, secondAt), 0);
    EXPECT_EQ(flooded.server.getConnectionCount(), 2);
    EXPECT_EQ(network.count(flooded.server, MessageId::ConnectionDropped), 0);
}

// Eight players behind one address, as the bot client runs them, ask at the same moment. They
// all confirm in time, so none is taken for a flood: past the time an unconfirmed slot is held,
// every player's message still gets through, which it would not from a freed slot.
TEST(SimulatedJoinFlood, eightPeersJoiningTogetherFromOneAddressAllStay) {
    FloodedServer flooded;
    Network& network = flooded.network;
    std::vector<std::unique_ptr<Peer>> players;
    for (int i = 0; i < Slots; ++i) {
        players.push_back(std::make_unique<Peer>(&network.time));
        network.attach(*players.back(), address("10.0.1.1", static_cast<std::uint16_t>(4000 + i)),
                       2);
    }
    for (auto& player : players) {
        ASSERT_TRUE(player->connectTo(ServerHost, ServerPort, nullptr, 0));
    }
    network.run(Peer::UnconfirmedLifetimeMs + 1000);
    ASSERT_EQ(network.count(flooded.server, MessageId::NewConnection), Slots);
    for (auto& player : players) {
        player->sendBytes(&PlayerMessage, 1, SendPriority::Urgent, DeliveryMode::Guaranteed, 0,
                          ServerAddress, false, false);
    }
    network.run(100);
    EXPECT_EQ(network.count(flooded.server, PlayerMessage), Slots);
    for (int i = 0; i < Slots; ++i) {
        EXPECT_TRUE(
            flooded.server.isConnected(address("10.0.1.1", static_cast<std::uint16_t>(4000 + i))));
    }
    EXPECT_EQ(network.count(flooded.server, MessageId::ConnectionDropped), 0);
}

// --- Which slot a joiner takes on a full table ---

namespace {

// An acceptor of 8 incoming slots, and joiners that never follow up their requests (no peer
// answers at their addresses).
struct Acceptor {
    explicit Acceptor(std::uint64_t seed) : network(seed), peer(&network.time) {
        network.attach(peer, ServerAddress, Slots);
        peer.setMaxIncoming(Slots);
        peer.setPeriodicPing(false);
    }
    // The acceptor's answer to one request, handed over 10 ms later: 13 JoinAccepted,
    // 16 NoFreeSlots, 0 none.
    std::uint8_t ask(PeerAddress from) {
        const std::size_t before = network.log.size();
        network.inject(from, ServerAddress, {MessageId::JoinRequest});
        network.run(10);
        std::uint8_t answer = 0;
        for (std::size_t i = before; i < network.log.size(); ++i) {
            const simnet::Sent& sent = network.log[i];
            if (sent.from == ServerAddress && sent.to == from && !sent.bytes.empty() &&
                (sent.bytes[0] == MessageId::JoinAccepted ||
                 sent.bytes[0] == MessageId::NoFreeSlots)) {
                answer = sent.bytes[0];
            }
        }
        return answer;
    }
    // The answer to a request that arrives atMs after startMs.
    std::uint8_t askAt(std::int64_t atMs, PeerAddress from) {
        network.run(startMs + atMs - 10 - network.time.nowMs());
        return ask(from);
    }
    // A raw client joins and confirms, with everything in between acknowledged.
    void confirm(simnet::RawClient& client) {
        client.requestJoin();
        network.run(20);
        EXPECT_EQ(client.lastAnswer(), MessageId::JoinAccepted);
        client.announce();
        network.run(1000);
    }
    // How many slots the address (any port) holds.
    int holding(const char* dotted) {
        int count = 0;
        for (int i = 0; i < Slots; ++i) {
            count += peer.addressOfSlot(i).binaryAddress == address(dotted, 0).binaryAddress;
        }
        return count;
    }

    Network network;
    Peer peer;
    std::int64_t startMs = network.time.nowMs();
};

struct TakeOverCase {
    const char* name;
    std::vector<int> heldByAddress;  // slots of 10.0.3.1, 10.0.3.2, ... taken in turn
    std::int64_t askAtMs;            // after the first of them was accepted
    int askerAddress;                // 1 for 10.0.3.1 (from a port of its own), ...
    std::uint8_t answer;
    int loserAddress;  // whose slot went to the asker; 0 for none
};

}  // namespace

// An address that holds more than its share of a full table (the incoming slots divided among
// the addresses that hold them and the asker) gives up a slot to any address below its share at
// once, the one that has waited longest first; an address at its share only after a second, and
// below it never; an asker at its share takes only from its own address.
TEST(SimulatedTakeOver, aFullTableGivesWayByShareOfEachAddress) {
    const std::vector<TakeOverCase> cases = {
        {"OverItsShareAtOnce", {6, 2}, 100, 3, MessageId::JoinAccepted, 1},
        {"FurthestOverFirst", {5, 3}, 100, 3, MessageId::JoinAccepted, 1},
        {"EquallyOverTheLongestWaiting", {4, 4}, 100, 3, MessageId::JoinAccepted, 1},
        {"AtTheShareNotWithinASecond", {1, 1, 1, 1, 1, 1, 1, 1}, 999, 9, MessageId::NoFreeSlots, 0},
        {"AtTheShareAfterASecond", {1, 1, 1, 1, 1, 1, 1, 1}, 1000, 9, MessageId::JoinAccepted, 1},
        {"AnotherPortOfAnAddressBelowItsShare", {7, 1}, 100, 2, MessageId::JoinAccepted, 1},
        {"NeverBelowItsShareHoweverLongItWaited", {1, 1, 6}, 2000, 4, MessageId::JoinAccepted, 3},
        {"AnAskerAtItsShareTakesOnlyFromItsOwnAddress",
         {4, 4},
         2000,
         2,
         MessageId::JoinAccepted,
         2},
        {"NorFromItsOwnWithinASecond", {4, 4}, 500, 2, MessageId::NoFreeSlots, 0},
    };
    for (const TakeOverCase& test : cases) {
        SCOPED_TRACE(test.name);
        Acceptor acceptor(17);
        const std::int64_t startMs = acceptor.network.time.nowMs();
        std::uint16_t port = 30000;
        std::vector<std::string> dotted;
        for (std::size_t a = 0; a < test.heldByAddress.size() + 1; ++a) {
            dotted.push_back("10.0.3." + std::to_string(a + 1));
        }
        for (std::size_t a = 0; a < test.heldByAddress.size(); ++a) {
            for (int i = 0; i < test.heldByAddress[a]; ++i) {
                ASSERT_EQ(acceptor.ask(address(dotted[a].c_str(), port++)),
                          MessageId::JoinAccepted);
            }
        }
        std::vector<int> before;
        for (const std::string& text : dotted) before.push_back(acceptor.holding(text.c_str()));
        // The first request arrived 10 ms after startMs; so does the asker's.
        acceptor.network.run(startMs + test.askAtMs - acceptor.network.time.nowMs());
        const PeerAddress asker =
            address(dotted[static_cast<std::size_t>(test.askerAddress - 1)].c_str(), 40000);
        EXPECT_EQ(acceptor.ask(asker), test.answer);
        for (std::size_t a = 0; a < dotted.size(); ++a) {
            const int expected = before[a] - (static_cast<int>(a) + 1 == test.loserAddress) +
                                 (static_cast<int>(a) + 1 == test.askerAddress &&
                                  test.answer == MessageId::JoinAccepted);
            EXPECT_EQ(acceptor.holding(dotted[a].c_str()), expected) << dotted[a];
        }
    }
}

// A full table of one address, one confirmed joiner and seven that never confirm: a further
// joiner from that address, at its share already, takes the slot that has waited longest, once
// it has waited a second. Each newcomer waits from its own acceptance; the confirmed joiner is
// never the one to go, and the application hears of none of it.
TEST(SimulatedTakeOver, aFullTableOfOneAddressGivesItsNextJoinerTheLongestWaitingSlotAfterASecond) {
    Acceptor acceptor(19);
    const auto at = [](int port) { return address("10.0.3.1", static_cast<std::uint16_t>(port)); };
    simnet::RawClient confirmed(acceptor.network, at(4000), ServerAddress);
    acceptor.confirm(confirmed);                            // slot 0
    acceptor.startMs = acceptor.network.time.nowMs() + 10;  // the next request arrives then
    acceptor.network.messagesOf(acceptor.peer).clear();
    ASSERT_EQ(acceptor.askAt(0, at(30000)), MessageId::JoinAccepted);  // slot 1
    for (int i = 1; i <= 6; ++i) {                                     // slots 2 to 7
        ASSERT_EQ(acceptor.askAt(500, at(30000 + i)), MessageId::JoinAccepted);
    }
    EXPECT_EQ(acceptor.askAt(999, at(31000)), MessageId::NoFreeSlots);
    EXPECT_EQ(acceptor.askAt(1000, at(31000)), MessageId::JoinAccepted);
    EXPECT_EQ(acceptor.peer.slotOfAddress(at(31000)), 1);
    EXPECT_EQ(acceptor.peer.slotOfAddress(at(30000)), -1);
    // Now the six that came at 500 ms have waited longest; the newcomer waits from 1000 ms.
    EXPECT_EQ(acceptor.askAt(1499, at(31001)), MessageId::NoFreeSlots);
    EXPECT_EQ(acceptor.askAt(1500, at(31001)), MessageId::JoinAccepted);
    EXPECT_EQ(acceptor.peer.slotOfAddress(at(31001)), 2);
    EXPECT_EQ(acceptor.peer.slotOfAddress(at(30001)), -1);
    EXPECT_EQ(acceptor.peer.slotOfAddress(at(31000)), 1);
    for (int i = 2; i <= 6; ++i) {
        EXPECT_EQ(acceptor.peer.slotOfAddress(at(30000 + i)), 1 + i);
    }
    EXPECT_EQ(acceptor.peer.slotOfAddress(at(4000)), 0);
    acceptor.network.run(100);
    EXPECT_TRUE(acceptor.network.messagesOf(acceptor.peer).empty());
}

// A table full of joiners that confirmed gives no slot to anyone, however long they have been
// quiet and whatever address asks: theirs, which holds them all, or another.
TEST(SimulatedTakeOver, confirmedConnectionsAreNeverTakenOver) {
    for (const char* asker : {"10.0.3.1", "10.0.3.2"}) {
        SCOPED_TRACE(std::string("asked from ") + asker);
        Acceptor acceptor(29);
        std::vector<std::unique_ptr<simnet::RawClient>> clients;
        for (int i = 0; i < Slots; ++i) {
            clients.push_back(std::make_unique<simnet::RawClient>(
                acceptor.network, address("10.0.3.1", static_cast<std::uint16_t>(30000 + i)),
                ServerAddress));
            acceptor.confirm(*clients.back());
        }
        acceptor.network.run(30000);
        EXPECT_EQ(acceptor.ask(address(asker, 40000)), MessageId::NoFreeSlots);
        for (int i = 0; i < Slots; ++i) {
            EXPECT_EQ(acceptor.peer.slotOfAddress(clients[static_cast<std::size_t>(i)]->address()),
                      i);
        }
        EXPECT_EQ(acceptor.network.count(acceptor.peer, MessageId::ConnectionDropped), 0);
    }
}

// --- How long a slot waits for its joiner ---

// Anyone can send the one byte of a JoinRequest, from any address, so a slot whose joiner sends
// nothing after its acceptance is freed five seconds after it, without a word to the application,
// and the next joiner gets it. A repeated request is accepted again, and the five seconds count
// from the new acceptance. A joiner that confirmed keeps its slot however long it is quiet.
TEST(SimulatedUnconfirmedSlot, isFreedFiveSecondsAfterItsLastAcceptanceUnlessItsJoinerConfirms) {
    const struct {
        const char* name;
        std::int64_t askedAgainAtMs;  // -1: never
        bool confirms;
    } cases[] = {
        {"asked once", -1, false},
        {"asked again after 4 s", 4000, false},
        {"confirmed", -1, true},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        Acceptor acceptor(31);
        Network& network = acceptor.network;
        simnet::RawClient joiner(network, address("10.0.3.1", 30000), ServerAddress);
        joiner.requestJoin();
        std::int64_t acceptedAt = network.time.nowMs() + 10;
        network.run(20);
        ASSERT_EQ(joiner.lastAnswer(), MessageId::JoinAccepted);
        if (test.confirms) {
            joiner.announce();
        }
        if (test.askedAgainAtMs >= 0) {
            network.run(acceptedAt + test.askedAgainAtMs - 10 - network.time.nowMs());
            joiner.requestJoin();
            acceptedAt += test.askedAgainAtMs;
            network.run(20);
            ASSERT_EQ(joiner.raw.size(), 2u);
            EXPECT_EQ(joiner.raw.back().atMs, acceptedAt + 10);
            EXPECT_EQ(acceptor.peer.slotOfAddress(joiner.address()), 0);
        }
        network.run(acceptedAt + Peer::UnconfirmedLifetimeMs - network.time.nowMs());
        EXPECT_EQ(acceptor.peer.slotOfAddress(joiner.address()), 0);
        network.tick();
        if (test.confirms) {
            network.run(60000);
            EXPECT_EQ(acceptor.peer.slotOfAddress(joiner.address()), 0);
            EXPECT_EQ(network.count(acceptor.peer, MessageId::NewConnection), 1);
            EXPECT_EQ(network.count(acceptor.peer, MessageId::ConnectionDropped), 0);
            continue;
        }
        EXPECT_EQ(acceptor.peer.slotOfAddress(joiner.address()), -1);
        network.run(100);
        EXPECT_TRUE(network.messagesOf(acceptor.peer).empty());
        const PeerAddress next = address("10.0.3.2", 30000);
        EXPECT_EQ(acceptor.ask(next), MessageId::JoinAccepted);
        EXPECT_EQ(acceptor.peer.slotOfAddress(next), 0);
    }
}

// The handshake answers an address's first 16 requests at once, then 8 a second; the rest are
// dropped unanswered, wrong passwords and repeats of a request included. Another address is
// answered all the while.
TEST(SimulatedJoinFlood, anAddressIsAnsweredSixteenRequestsAtOnceThenEightASecond) {
    for (const bool withPassword : {false, true}) {
        SCOPED_TRACE(withPassword ? "wrong passwords" : "no password");
        Acceptor acceptor(23);
        Network& network = acceptor.network;
        if (withPassword) {
            const std::uint8_t password[] = {'p', 'w'};
            acceptor.peer.setIncomingPassword(password, 2);
        }
        // Answers from the acceptor to the address, of any kind, since the log's entry `from`.
        const auto answers = [&](std::size_t from, const char* dotted) {
            int count = 0;
            for (std::size_t i = from; i < network.log.size(); ++i) {
                count += network.log[i].from == ServerAddress &&
                         network.log[i].to.binaryAddress == address(dotted, 0).binaryAddress &&
                         network.log[i].bytes.size() <= 11;
            }
            return count;
        };
        const auto burst = [&](const char* dotted, int count, std::uint16_t firstPort) {
            const std::size_t from = network.log.size();
            for (int i = 0; i < count; ++i) {
                network.inject(address(dotted, static_cast<std::uint16_t>(firstPort + i)),
                               ServerAddress, {MessageId::JoinRequest});
            }
            network.run(10);
            return answers(from, dotted);
        };
        EXPECT_EQ(burst("10.0.3.1", 20, 30000), 16);
        EXPECT_EQ(burst("10.0.3.2", 3, 30000), 3);
        network.run(115);  // 125 ms after the first burst arrived: one more request
        EXPECT_EQ(burst("10.0.3.1", 2, 31000), 1);
        network.run(990);  // a second later: eight more, the repeat of an accepted one counted
        EXPECT_EQ(burst("10.0.3.1", 20, 30000), 8);
    }
}

// --- A player restarted on its old port, the server full ---

namespace {

int linesWith(const std::string& text, const std::string& part) {
    int count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

struct RestartCase {
    TimingProfile profile;
    bool firstAcceptanceLost;  // the rejoiner asks again, and is answered again
    std::int64_t backWithinMs;
    bool asksOnce = false;  // the restarted application asks once, at once, and never again
};

// One case of the test below.
void restartOnAFullServer(const RestartCase& test) {
    Match match(5, test.profile, Slots);
    Network& network = match.network;
    match.run(3000);
    ASSERT_EQ(match.server.getConnectionCount(), Slots);
    constexpr int Restarted = 3;
    Peer& player = *match.players[Restarted];
    const PeerAddress playerAt = playerAddress(Restarted);
    const std::int32_t slot = match.slotOf[Restarted];
    match.talking[Restarted] = false;
    const std::string consoleBefore = match.console.str();

    const std::int64_t crashedAt = network.time.nowMs();
    network.restart(player, 2);
    network.messagesOf(player).clear();
    const std::size_t acceptancesBefore =
        network.sendTimes(ServerAddress, playerAt, MessageId::JoinAccepted, 11).size();
    network.link(ServerAddress, playerAt).cut = test.firstAcceptanceLost;
    const auto accepted = [&] { return network.count(player, MessageId::JoinAccepted) == 1; };
    for (std::int64_t sinceMs = 0; sinceMs < test.backWithinMs && !accepted(); ++sinceMs) {
        if (sinceMs >= 500 && (sinceMs - 500) % 1000 == 0 &&
            (sinceMs == 500 || (test.profile == TimingProfile::Parts && !test.asksOnce))) {
            ASSERT_TRUE(player.connectTo(ServerHost, ServerPort, nullptr, 0));
        }
        match.tick();
        if (network.sendTimes(ServerAddress, playerAt, MessageId::JoinAccepted, 11).size() >
            acceptancesBefore) {
            network.link(ServerAddress, playerAt).cut = false;
        }
    }
    ASSERT_TRUE(accepted()) << "not back within " << test.backWithinMs << " ms";
    std::printf(
        "%s%s%s: back in %lld ms\n", profileName(test.profile),
        test.firstAcceptanceLost ? ", first acceptance lost" : "",
        test.asksOnce ? ", asks once" : "",
        static_cast<long long>(network.first(player, MessageId::JoinAccepted)->atMs - crashedAt));
    EXPECT_EQ(match.server.slotOfAddress(playerAt), slot);
    EXPECT_EQ(player.slotOfAddress(ServerAddress), 0);
    match.run(3000);
    match.expectTalkersUnaffected();

    EXPECT_EQ(network.count(match.server, MessageId::Rejoined), 1);
    const std::string console = match.console.str().substr(consoleBefore.size());
    EXPECT_EQ(linesWith(console, "reconnected"), 1) << console;
    EXPECT_EQ(linesWith(console, "player " + std::to_string(slot) + " reconnected"), 1);
    EXPECT_EQ(linesWith(console, "player connected"), 0);
    EXPECT_EQ(linesWith(console, "Connection lost"), 0);
    // The welcome again, with its old number.
    const simnet::Received* number = network.first(player, GameMessageId::AssignedNumber);
    ASSERT_NE(number, nullptr);
    EXPECT_EQ(number->bytes, (std::vector<std::uint8_t>{GameMessageId::AssignedNumber,
                                                        static_cast<std::uint8_t>(slot)}));
    EXPECT_EQ(network.count(player, GameMessageId::AssignedNumber), 1);
}

}  // namespace

// All eight slots are taken; one player's process dies and starts again on the same port at
// once. Its application asks to join (under the classic timing, where a request goes once, it
// asks every second; under the responsive one its peer repeats the request every 200 ms). The
// requests within 5 s of its last datagram go to its old connection; the first after that is a
// rejoin, accepted into the slot it holds: the game hears of one rejoin and welcomes the player
// back with its old number, and nobody else notices.
TEST(SimulatedRejoin, aPlayerRestartedOnAFullServerGetsItsSlotBackWithinSixSeconds) {
    // A lost acceptance costs the classic client its next second.
    // A classic client that asks once, within the silence, is answered when the silence
    // makes its request a rejoin.
    for (const RestartCase test : {RestartCase{TimingProfile::Parts, false, 6000},
                                   RestartCase{TimingProfile::Parts, true, 7000},
                                   RestartCase{TimingProfile::Parts, false, 6000, true},
                                   RestartCase{TimingProfile::Responsive, false, 6000},
                                   RestartCase{TimingProfile::Responsive, true, 6000}}) {
        SCOPED_TRACE(std::string(profileName(test.profile)) +
                     (test.firstAcceptanceLost ? ", first acceptance lost" : "") +
                     (test.asksOnce ? ", asks once" : ""));
        restartOnAFullServer(test);
    }
}
