// Joins that contend for a full table, in simulated time, with the server facade driven as the
// match server drives it: a player that restarts on its old port while every slot is taken.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "game/game_messages.h"
#include "game/match_server.h"
#include "peer/peer.h"
#include "peer/server_peer.h"
#include "simulated_network.h"
#include "tools/server_peer_transport.h"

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

// The match server's game over a server facade, with players that joined it, each from an
// address of its own. The players that talk send the server a guaranteed message every 100 ms.
struct Match {
    Match(std::uint64_t seed, TimingProfile profile, int playerCount)
        : network(seed),
          server(&network.time),
          transport(server),
          game(transport, network.time, console, errors) {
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
    std::ostringstream errors;
    MatchServer game;
    std::vector<std::unique_ptr<Peer>> players;
    std::vector<std::int32_t> slotOf;
    std::vector<bool> talking;
    std::vector<int> sentBy;
};

}  // namespace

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
            (sinceMs == 500 || test.profile == TimingProfile::Parts)) {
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
        "%s%s: back in %lld ms\n", profileName(test.profile),
        test.firstAcceptanceLost ? ", first acceptance lost" : "",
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
    for (const RestartCase test : {RestartCase{TimingProfile::Parts, false, 6000},
                                   RestartCase{TimingProfile::Parts, true, 7000},
                                   RestartCase{TimingProfile::Responsive, false, 6000},
                                   RestartCase{TimingProfile::Responsive, true, 6000}}) {
        SCOPED_TRACE(std::string(profileName(test.profile)) +
                     (test.firstAcceptanceLost ? ", first acceptance lost" : ""));
        restartOnAFullServer(test);
    }
}
