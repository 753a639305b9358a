// What the network can make a peer tell its application, in simulated time, with the match
// server's game on top where it is the one told: a vanished system and the port-unreachable
// answers it draws, and forged answers.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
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

const PeerAddress ServerAddress = address("10.0.0.2", 5000);
const char* const ServerHost = "10.0.0.2";
constexpr std::uint16_t ServerPort = 5000;
constexpr TimingProfile BothTimings[] = {TimingProfile::Parts, TimingProfile::Responsive};

const char* timingName(TimingProfile profile) {
    return profile == TimingProfile::Responsive ? "responsive" : "parts";
}

std::uint32_t silenceLimitMs(TimingProfile profile) {
    return profile == TimingProfile::Responsive ? Peer::ResponsiveSilenceLimitMs
                                                : Peer::SilenceLimitMs;
}

PeerAddress playerAddress(int index) {
    return address("10.0.0.1", static_cast<std::uint16_t>(4000 + index));
}

// The match server's game over the server facade on the simulated network, and players that
// join it: the game handles every message the facade hands out, as its main loop does.
struct Match {
    Match(TimingProfile profile, int playerCount)
        : network(7), server(&network.time), transport(server), game(transport, network.time, out) {
        server.setTimingProfile(profile);
        network.attachServer(server, ServerAddress, MatchServer::MaxConnections);
        network.beforeRelease(server, [this](InboundMessage& message) { game.dispatch(message); });
        for (int i = 0; i < playerCount; ++i) {
            players.push_back(std::make_unique<Peer>(&network.time));
            players.back()->setTimingProfile(profile);
            network.attach(*players.back(), playerAddress(i), 1);
        }
    }

    // Each player in turn joins and is given its slot.
    bool joinAll() {
        for (std::size_t i = 0; i < players.size(); ++i) {
            Peer& player = *players[i];
            if (!player.connectTo(ServerHost, ServerPort, nullptr, 0) ||
                !network.runUntil(
                    [&] { return network.count(player, GameMessageId::AssignedNumber) == 1; },
                    5000)) {
                return false;
            }
        }
        return true;
    }

    // The lines the game printed since the last call.
    std::vector<std::string> newLines() {
        std::vector<std::string> lines;
        std::istringstream text(out.str().substr(linesRead));
        linesRead = out.str().size();
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        return lines;
    }

    Network network;
    ServerPeer server;
    ServerPeerTransport transport;
    std::ostringstream out;
    MatchServer game;
    std::vector<std::unique_ptr<Peer>> players;
    std::size_t linesRead = 0;
};

}  // namespace

// --- Port-unreachable answers ---

// A player whose process is gone leaves a closed port behind, and every datagram the server
// still sends it (resends, pings) draws an answer. The departure is reported once, by the
// connection's loss at the silence limit: two lines, whatever the timing, and the other players
// are told once.
TEST(SimulatedNotices, aVanishedPlayerCostsTwoLinesAndIsReportedOnceInEitherTiming) {
    for (const TimingProfile profile : BothTimings) {
        SCOPED_TRACE(timingName(profile));
        Match match(profile, 2);
        ASSERT_TRUE(match.joinAll());
        match.network.run(1000);
        match.newLines();

        match.network.vanish(*match.players[0]);
        match.network.run(silenceLimitMs(profile) + 3000);

        EXPECT_GT(match.network.unreachableAnswers(), 2);  // the server kept trying
        EXPECT_EQ(match.server.getWithheldCounts().quietUnreachable,
                  static_cast<std::uint64_t>(match.network.unreachableAnswers()));
        EXPECT_EQ(match.newLines(), (std::vector<std::string>{"diconnect notification",
                                                              "Connection lost to player 0"}));
        EXPECT_EQ(match.network.count(match.server, MessageId::PortUnreachable), 0);
        EXPECT_EQ(match.network.count(match.server, MessageId::ConnectionDropped), 1);
        EXPECT_EQ(match.game.playerTable().slotOf(playerAddress(0)), -1);
        EXPECT_EQ(match.game.playerTable().slotOf(playerAddress(1)), 1);
        Peer& staying = *match.players[1];
        EXPECT_EQ(match.network.count(staying, GameMessageId::PlayerLeft), 1);
        EXPECT_EQ(match.network.count(staying, MessageId::RelayedConnectionChange), 1);
        EXPECT_EQ(match.network.count(staying, MessageId::PortUnreachable), 0);
        EXPECT_NE(staying.slotOfAddress(ServerAddress), -1);
    }
}

// Anyone on the path can forge an answer, naming any destination. None of them takes a player's
// slot or its connection, and a flood of them prints nothing and leaves nothing behind.
TEST(SimulatedNotices, forgedAnswersNeitherDropAPlayerNorReachTheConsole) {
    for (const TimingProfile profile : BothTimings) {
        SCOPED_TRACE(timingName(profile));
        Match match(profile, 2);
        ASSERT_TRUE(match.joinAll());
        match.network.run(1000);
        match.newLines();

        for (int i = 0; i < 10000; ++i) {
            const PeerAddress named = i % 3 == 0 ? playerAddress(0)
                                      : i % 3 == 1
                                          ? address("10.0.9.9", static_cast<std::uint16_t>(i))
                                          : UnassignedAddress;
            match.server.receivePortUnreachable(named);
        }
        match.network.run(silenceLimitMs(profile) + 3000);

        EXPECT_TRUE(match.newLines().empty());
        EXPECT_EQ(match.server.getWithheldCounts().quietUnreachable, 10000u);
        EXPECT_EQ(match.network.count(match.server, MessageId::PortUnreachable), 0);
        EXPECT_EQ(match.game.playerTable().slotOf(playerAddress(0)), 0);
        EXPECT_TRUE(match.server.isConnected(playerAddress(0)));
        // It still plays: its moves reach the other player.
        std::uint8_t state[38] = {GameMessageId::PlayerState};  // three vectors and the flags
        match.players[0]->sendBytes(state, sizeof state, SendPriority::Urgent,
                                    DeliveryMode::Guaranteed, 0, ServerAddress, false, false);
        EXPECT_TRUE(match.network.runUntil(
            [&] { return match.network.count(*match.players[1], GameMessageId::PlayerState) == 1; },
            1000));
    }
}

// A join request that meets a closed port is answered, and the joining application is told: once
// per request, although under the responsive timing the request goes out again every 200 ms of
// its life and each repeat draws an answer of its own.
TEST(SimulatedNotices, aJoinRequestToAClosedPortIsReportedOncePerRequest) {
    for (const TimingProfile profile : BothTimings) {
        SCOPED_TRACE(timingName(profile));
        Network network(3);
        Peer joiner(&network.time);
        joiner.setTimingProfile(profile);
        network.attach(joiner, playerAddress(0), 2);
        network.closePort(ServerAddress);

        ASSERT_TRUE(joiner.connectTo(ServerHost, ServerPort, nullptr, 0));
        network.run(Peer::RequestLifetimeMs + 2000);
        const std::int64_t requests = static_cast<std::int64_t>(
            network.sendTimes(playerAddress(0), ServerAddress, MessageId::JoinRequest, 1).size());
        EXPECT_EQ(requests, profile == TimingProfile::Responsive ? 51 : 1);
        EXPECT_EQ(network.unreachableAnswers(), requests);
        ASSERT_EQ(network.count(joiner, MessageId::PortUnreachable), 1);
        EXPECT_EQ(network.first(joiner, MessageId::PortUnreachable)->sender, UnassignedAddress);
        EXPECT_TRUE(joiner.isRunning());

        // A new request is a new question, and its answer is told again.
        ASSERT_TRUE(joiner.connectTo(ServerHost, ServerPort, nullptr, 0));
        network.run(1000);
        EXPECT_EQ(network.count(joiner, MessageId::PortUnreachable), 2);
    }
}

// A system that joined a server whose process is gone hears of it at once, once, and then of the
// connection's loss at the silence limit.
TEST(SimulatedNotices, aJoinedClientIsToldOnceThatItsServerVanished) {
    for (const TimingProfile profile : BothTimings) {
        SCOPED_TRACE(timingName(profile));
        Match match(profile, 1);
        ASSERT_TRUE(match.joinAll());
        Peer& client = *match.players[0];
        match.network.run(1000);

        match.network.vanish(match.server);
        const std::int64_t vanishedAt = match.network.time.nowMs();
        ASSERT_TRUE(match.network.runUntil(
            [&] { return match.network.count(client, MessageId::PortUnreachable) == 1; },
            silenceLimitMs(profile)));
        EXPECT_LT(match.network.first(client, MessageId::PortUnreachable)->atMs - vanishedAt, 1000);
        match.network.run(silenceLimitMs(profile) + 3000);

        EXPECT_GT(match.network.unreachableAnswers(), 2);
        EXPECT_EQ(match.network.count(client, MessageId::PortUnreachable), 1);
        EXPECT_EQ(match.network.count(client, MessageId::ConnectionDropped), 1);
        EXPECT_EQ(client.slotOfAddress(ServerAddress), -1);
    }
}

// --- Messages posing as local notices ---

namespace {

// Every message a connection could deliver that bears the identifier of a notice only the
// receiving peer raises: plainly, and behind a Timestamp prefix, as the game reads identifiers.
// A NewConnection counts unless it is the 9-byte one that the transport takes in itself; a
// LeaveNotice only behind the prefix, where the transport does not act on it.
std::vector<std::vector<std::uint8_t>> posingAsNotices() {
    using namespace MessageId;
    std::vector<std::vector<std::uint8_t>> messages = {
        {JoinAccepted},
        {Rejoined},
        {NewConnection},
        {NewConnection, 1, 2, 3, 4, 5, 6, 7, 8, 9},  // 10 bytes
        {NoFreeSlots},
        {ConnectionDropped},
        {ConnectionDropped, 'b', 'o', 't'},
        {TamperedMessage},
        {PortUnreachable},
    };
    std::vector<std::uint8_t> split(1500, 0x5A);  // larger than a datagram: sent in pieces
    split[0] = PortUnreachable;
    messages.push_back(split);
    for (const std::uint8_t id : {JoinAccepted, Rejoined, NewConnection, NoFreeSlots, LeaveNotice,
                                  ConnectionDropped, TamperedMessage, PortUnreachable}) {
        messages.push_back({Timestamp, 1, 2, 3, 4, id});
    }
    messages.push_back({Timestamp, 1, 2, 3, 4, NewConnection, 10, 0, 0, 2, 0x88, 0x13, 0, 0});
    return messages;
}

bool posesAsNotice(const simnet::Received& message) {
    for (const std::uint8_t id :
         {MessageId::JoinAccepted, MessageId::Rejoined, MessageId::NewConnection,
          MessageId::NoFreeSlots, MessageId::LeaveNotice, MessageId::ConnectionDropped,
          MessageId::TamperedMessage, MessageId::PortUnreachable}) {
        if (Network::hasId(message, id)) return true;
    }
    return false;
}

}  // namespace

// A connected system sends, in every delivery mode, messages that bear the identifiers of the
// transport's own notices; so does the server to a player. Neither application sees any of them
// and each peer counts them. The game keeps the sender's slot, kicks nobody, prints nothing, and
// the other players are told nothing.
TEST(SimulatedNotices, messagesPosingAsLocalNoticesAreDroppedAndChangeNothingForTheGame) {
    const DeliveryMode modes[] = {DeliveryMode::BestEffort, DeliveryMode::BestEffortLatest,
                                  DeliveryMode::Guaranteed, DeliveryMode::GuaranteedInOrder,
                                  DeliveryMode::GuaranteedLatest};
    const auto messages = posingAsNotices();
    for (const TimingProfile profile : BothTimings) {
        SCOPED_TRACE(timingName(profile));
        Match match(profile, 2);
        ASSERT_TRUE(match.joinAll());
        match.network.run(1000);
        match.newLines();
        Peer& forger = *match.players[0];
        Peer& other = *match.players[1];
        const std::size_t serverHadMessages = match.network.messagesOf(match.server).size();
        const std::size_t otherHadMessages = match.network.messagesOf(other).size();

        for (const DeliveryMode mode : modes) {
            for (const auto& message : messages) {
                const auto length = static_cast<std::int32_t>(message.size());
                forger.sendBytes(message.data(), length, SendPriority::Urgent, mode, 0,
                                 ServerAddress, false, false);
                match.server.sendBytes(message.data(), length, SendPriority::Urgent, mode, 0,
                                       playerAddress(1), false, false);
            }
            match.network.run(500);
        }
        match.network.run(1000);

        const std::uint64_t sent = std::size(modes) * messages.size();
        EXPECT_EQ(match.server.getWithheldCounts().forgedNotices, sent);
        EXPECT_EQ(other.getWithheldCounts().forgedNotices, sent);
        const auto& atServer = match.network.messagesOf(match.server);
        for (std::size_t i = serverHadMessages; i < atServer.size(); ++i) {
            EXPECT_FALSE(posesAsNotice(atServer[i])) << "message " << int{atServer[i].bytes[0]};
        }
        const auto& atOther = match.network.messagesOf(other);
        for (std::size_t i = otherHadMessages; i < atOther.size(); ++i) {
            EXPECT_FALSE(posesAsNotice(atOther[i])) << "message " << int{atOther[i].bytes[0]};
            EXPECT_FALSE(Network::hasId(atOther[i], MessageId::RelayedConnectionChange));
            EXPECT_FALSE(Network::hasId(atOther[i], GameMessageId::PlayerLeft));
        }
        EXPECT_TRUE(match.newLines().empty());
        EXPECT_EQ(match.game.playerTable().slotOf(playerAddress(0)), 0);
        EXPECT_EQ(match.game.playerTable().slotOf(playerAddress(1)), 1);
        EXPECT_TRUE(match.server.isConnected(playerAddress(0)));
        EXPECT_EQ(match.network.count(forger, MessageId::LeaveNotice), 0);
        EXPECT_NE(forger.slotOfAddress(ServerAddress), -1);
        EXPECT_NE(other.slotOfAddress(ServerAddress), -1);
    }
}
