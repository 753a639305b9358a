// The match server's game over the server facade on the simulated network, in simulated time, as
// its players see it: the welcome and the roster, movement and a shot, departures, a rejoin after
// silence, refused joins, and a killed player's closed port. The game starts as the server starts
// it and steps every 10 ms as its main loop steps it; the players are peers that join it, each
// from an address of its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "game/game_messages.h"
#include "game/match_loop.h"
#include "game/match_server.h"
#include "peer/peer.h"
#include "peer/server_peer.h"
#include "peer/wire_bytes.h"
#include "server/server_peer_transport.h"
#include "simulated_network.h"

using simnet::address;
using simnet::Network;

namespace {

using Bytes = std::vector<std::uint8_t>;

const char* const ServerHost = "10.0.0.100";
constexpr std::uint16_t ServerPort = 47800;
const PeerAddress ServerAddress = address(ServerHost, ServerPort);
constexpr std::int64_t DelayMs = simnet::Link{}.delayMs;  // each way
// A connection silent for longer than this that asks to join again has restarted: a rejoin.
constexpr std::int64_t RejoinSilenceMs = 5000;

PeerAddress playerAddress(int index) {
    return address(("10.0.1." + std::to_string(index + 1)).c_str(), 4000);
}

const char* timingName(TimingProfile profile) {
    return profile == TimingProfile::Responsive ? "responsive" : "parts";
}

void appendFloat(Bytes& bytes, float value) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, 4);
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

void appendVector(Bytes& bytes, float x, float y, float z) {
    appendFloat(bytes, x);
    appendFloat(bytes, y);
    appendFloat(bytes, z);
}

Bytes playerState(float x, float y, float z) {
    Bytes message{GameMessageId::PlayerState};
    appendVector(message, x, y, z);
    appendVector(message, 1, 2, 3);
    appendVector(message, 4, 5, 6);
    message.push_back(0x5A);
    return message;
}

// The facade's start attaches it to the simulated network where the server's would open a socket.
class SimulatedTransport final : public ServerPeerTransport {
public:
    SimulatedTransport(ServerPeer& kept, Network& onto)
        : ServerPeerTransport(kept), network(onto) {}
    bool start(std::uint16_t maxConnections, std::uint32_t, bool, std::uint16_t port) override {
        network.attachServer(peer(), address(ServerHost, port), maxConnections);
        return peer().isRunning();
    }

private:
    Network& network;
};

// The game started on map "canyon" over a facade on the network, handling every message the
// facade hands out as the main loop does, and players that join it.
struct Match {
    explicit Match(TimingProfile timing = TimingProfile::Parts)
        : network(7),
          server(&network.time),
          transport(server, network),
          game(transport, network.time, out),
          profile(timing) {
        server.setTimingProfile(profile);
        EXPECT_TRUE(game.start(ServerConfig{.port = ServerPort, .mapName = "canyon"}));
        network.beforeRelease(server, [this](InboundMessage& message) { game.dispatch(message); });
        nextStepAtMs = network.time.nowMs();
    }

    // One millisecond of the network, and the world's step when one is due.
    void tick() {
        network.tick();
        if (network.time.nowMs() >= nextStepAtMs) {
            game.step();
            nextStepAtMs += MatchLoop::StepIntervalMs;
        }
    }
    void run(std::int64_t ms) {
        for (std::int64_t i = 0; i < ms; ++i) tick();
    }
    bool runUntil(const std::function<bool()>& done, std::int64_t limitMs) {
        for (std::int64_t i = 0; i < limitMs && !done(); ++i) tick();
        return done();
    }

    // A player peer, not yet joined.
    Peer& addPlayer() {
        const int index = static_cast<int>(players.size());
        players.push_back(std::make_unique<Peer>(&network.time));
        players.back()->setTimingProfile(profile);
        network.attach(*players.back(), playerAddress(index), 1);
        return *players.back();
    }
    // A player that joined and was welcomed: its number and the map's name have arrived.
    Peer& joinPlayer() {
        Peer& player = addPlayer();
        EXPECT_TRUE(player.connectTo(ServerHost, ServerPort, nullptr, 0));
        EXPECT_TRUE(runUntil(
            [&] {
                return network.count(player, GameMessageId::AssignedNumber) == 1 &&
                       network.count(player, GameMessageId::MapName) == 1;
            },
            1000));
        return player;
    }
    void send(Peer& player, const Bytes& message, DeliveryMode mode, bool digest = false) {
        ASSERT_TRUE(player.sendBytes(message.data(), static_cast<std::int32_t>(message.size()),
                                     SendPriority::Urgent, mode, 0, ServerAddress, false, digest));
    }

    // The bytes of every message the peer's application took that bears id (behind a Timestamp
    // prefix or not), in the order taken.
    std::vector<Bytes> withId(const Peer& peer, std::uint8_t id) {
        std::vector<Bytes> found;
        for (const simnet::Received& message : network.messagesOf(peer)) {
            if (Network::hasId(message, id)) found.push_back(message.bytes);
        }
        return found;
    }
    // The lines the game printed since the last call, but for those about the static data that
    // every peer sends as it joins, which this game does not read.
    std::vector<std::string> newLines() {
        std::vector<std::string> lines;
        std::istringstream text(out.str().substr(linesRead));
        linesRead = out.str().size();
        for (std::string line; std::getline(text, line);) {
            if (line != "Unhandled type " + std::to_string(MessageId::StaticData)) {
                lines.push_back(line);
            }
        }
        return lines;
    }

    Network network;
    ServerPeer server;
    SimulatedTransport transport;
    std::ostringstream out;
    MatchServer game;
    TimingProfile profile;
    std::vector<std::unique_ptr<Peer>> players;
    std::int64_t nextStepAtMs = 0;
    std::size_t linesRead = 0;
};

// When the server's application took its first message from `from` bearing id; -1 when none.
std::int64_t takenAt(Match& match, PeerAddress from, std::uint8_t id) {
    for (const simnet::Received& message : match.network.messagesOf(match.server)) {
        if (message.sender == from && Network::hasId(message, id)) return message.atMs;
    }
    return -1;
}

Bytes mapNameMessage() {
    return {GameMessageId::MapName, 'c', 'a', 'n', 'y', 'o', 'n', 0};
}

}  // namespace

// --- Joining ---

// Each newcomer is welcomed with the map's name, its number and a roster of the earlier players
// with their scores, as soon as its arrival is taken: one update pass and the link's delay later.
// The earlier players hear of it as a join announcement, and the facade lists everyone for it.
TEST(SimulatedMatch, playersJoinAndSeeTheWelcomeAndTheRoster) {
    Match match;
    EXPECT_EQ(match.newLines(),
              (std::vector<std::string>{"Server started, map: canyon, listening on port: 47800"}));
    Peer& first = match.joinPlayer();
    Peer& second = match.joinPlayer();
    Peer& third = match.joinPlayer();
    match.run(100);

    EXPECT_EQ(match.newLines(), (std::vector<std::string>{"player connected, assigned number 0",
                                                          "player connected, assigned number 1",
                                                          "player connected, assigned number 2"}));
    EXPECT_EQ(match.withId(third, GameMessageId::MapName), std::vector<Bytes>{mapNameMessage()});
    EXPECT_EQ(match.withId(third, GameMessageId::AssignedNumber), (std::vector<Bytes>{{39, 2}}));
    // Roster entries for the earlier players, in slot order, with their scores.
    EXPECT_EQ(match.withId(third, GameMessageId::PlayerPresent),
              (std::vector<Bytes>{{37, 0, 0, 0}, {37, 1, 0, 0}}));
    // The first player heard of both arrivals as join announcements.
    EXPECT_EQ(match.withId(first, GameMessageId::PlayerPresent),
              (std::vector<Bytes>{{37, 1, 0, 0, 0}, {37, 2, 0, 0, 0}}));
    EXPECT_EQ(match.withId(second, GameMessageId::PlayerPresent),
              (std::vector<Bytes>{{37, 0, 0, 0}, {37, 2, 0, 0, 0}}));
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("player " + std::to_string(i));
        const Peer& player = *match.players[i];
        const std::int64_t arrivedAt = takenAt(match, playerAddress(i), MessageId::NewConnection);
        ASSERT_NE(arrivedAt, -1);
        EXPECT_EQ(match.network.first(player, GameMessageId::AssignedNumber)->atMs,
                  arrivedAt + 1 + DelayMs);
    }
    // The facade told the newcomer who is connected, in slot order.
    const auto listings = match.withId(third, MessageId::ConnectionListing);
    ASSERT_EQ(listings.size(), 1u);
    ASSERT_EQ(listings[0].size(), 1u + 3 * 8);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(readRawAddress(listings[0].data() + 1 + 8 * i), playerAddress(i));
    }
}

// --- Playing ---

// A movement state goes to every other player, stamped with the time the server relayed it (in
// the receiver's clock: here the same), and never back to the mover.
TEST(SimulatedMatch, movementIsRelayedToTheOthersAndNotBack) {
    Match match;
    Peer& mover = match.joinPlayer();
    Peer& watcher = match.joinPlayer();
    Peer& another = match.joinPlayer();
    match.run(100);
    const Bytes sent = playerState(10, 20, 30);
    match.send(mover, sent, DeliveryMode::BestEffort);
    match.run(200);

    const std::int64_t relayedAt = takenAt(match, playerAddress(0), GameMessageId::PlayerState);
    ASSERT_NE(relayedAt, -1);
    for (const Peer* other : {&watcher, &another}) {
        const auto relayed = match.withId(*other, GameMessageId::PlayerState);
        ASSERT_EQ(relayed.size(), 1u);
        ASSERT_EQ(relayed[0].size(), 44u);
        EXPECT_EQ(relayed[0][0], MessageId::Timestamp);
        EXPECT_EQ(readLe32(relayed[0].data() + 1), static_cast<std::uint32_t>(relayedAt));
        EXPECT_EQ(relayed[0][5], GameMessageId::PlayerState);
        EXPECT_EQ(relayed[0][6], 0);  // the mover's slot
        EXPECT_EQ(Bytes(relayed[0].begin() + 7, relayed[0].end()),
                  Bytes(sent.begin() + 1, sent.end()));
    }
    EXPECT_TRUE(match.withId(mover, GameMessageId::PlayerState).empty());
}

// A shot at a player who stands in its path kills it; both hear of the shot and the kill, and the
// shooter's score goes up.
TEST(SimulatedMatch, aShotKillsAndTheScoreChanges) {
    Match match;
    Peer& target = match.joinPlayer();
    Peer& shooter = match.joinPlayer();
    match.send(target, playerState(0, 0, 0), DeliveryMode::Guaranteed);
    match.send(shooter, playerState(1000, 0, 0), DeliveryMode::Guaranteed);
    match.run(100);
    Bytes fire{GameMessageId::Fire};
    appendVector(fire, 0, 0, -100);
    appendVector(fire, 0, 0, 1);
    appendFloat(fire, 1.0f);
    match.send(shooter, fire, DeliveryMode::Guaranteed);
    ASSERT_TRUE(match.runUntil(
        [&] { return !match.withId(target, GameMessageId::ScoreUpdate).empty(); }, 5000));
    match.run(100);

    const auto announced = match.withId(shooter, GameMessageId::Fire);  // the shooter hears it too
    ASSERT_EQ(announced.size(), 1u);
    ASSERT_EQ(announced[0].size(), 39u);
    EXPECT_EQ(announced[0][6], 1);  // the shooter's slot
    for (const Peer* player : {&target, &shooter}) {
        const auto killed = match.withId(*player, GameMessageId::PlayerKilled);
        ASSERT_EQ(killed.size(), 1u);
        ASSERT_EQ(killed[0].size(), 8u);
        EXPECT_EQ(killed[0][1], 0);  // victim
        EXPECT_EQ(killed[0][2], 1);  // shooter
        EXPECT_EQ(killed[0][7], 1);  // direct hit
        EXPECT_EQ(match.withId(*player, GameMessageId::ScoreUpdate),
                  (std::vector<Bytes>{{43, 1, 1, 0}}));
    }
}

// --- Departures ---

namespace {

// A player leaves; the others are told by the game and by the facade.
struct DepartureCase {
    const char* name;
    // How player 1 of three goes.
    std::function<void(Match&, Peer&)> depart;
    std::uint8_t relayedId;  // how the facade tells the others
    bool toldToGo;           // the server sends the leaver a LeaveNotice
};

// A movement state with a digest whose data has one bit flipped on the way.
void sendDamagedState(Match& match, Peer& player) {
    Network& network = match.network;
    const PeerAddress from = playerAddress(1);
    network.link(from, ServerAddress).cut = true;
    const Bytes state = playerState(1, 2, 3);
    match.send(player, state, DeliveryMode::BestEffort, true);
    match.tick();  // out with the next pass, into the cut
    network.link(from, ServerAddress).cut = false;
    Bytes datagram;
    for (const simnet::Sent& sent : network.log) {
        if (sent.from == from && std::search(sent.bytes.begin(), sent.bytes.end(), state.begin(),
                                             state.end()) != sent.bytes.end()) {
            datagram = sent.bytes;
        }
    }
    ASSERT_FALSE(datagram.empty());
    // Envelope data start on a byte boundary, so the state's bytes are there as they are.
    const auto data = std::search(datagram.begin(), datagram.end(), state.begin(), state.end());
    *(data + 10) ^= 0x01;
    network.inject(from, ServerAddress, datagram);
}

}  // namespace

// The departure is printed, the others hear of it from the game (PlayerLeft) and from the facade
// one update pass after the server took it, and the freed slot goes to the next player. A damaged
// message is one the game cannot trust its sender after: the server drops the sender, tells it so,
// and neither takes nor relays the message.
TEST(SimulatedMatch, aDepartureFreesTheSlotAndTheOthersAreTold) {
    const DepartureCase cases[] = {
        {"leave notice", [](Match&, Peer& player) { player.dropConnection(ServerAddress, true); },
         MessageId::RelayedLeave, false},
        {"damaged message", sendDamagedState, MessageId::RelayedConnectionChange, true},
    };
    for (const DepartureCase& test : cases) {
        SCOPED_TRACE(test.name);
        Match match;
        Peer& first = match.joinPlayer();
        Peer& leaving = match.joinPlayer();
        Peer& third = match.joinPlayer();
        match.run(100);
        match.newLines();
        const std::size_t firstHad = match.network.messagesOf(first).size();
        const std::size_t thirdHad = match.network.messagesOf(third).size();
        const PeerAddress leaver = playerAddress(1);

        test.depart(match, leaving);
        ASSERT_TRUE(match.runUntil([&] { return !match.server.isConnected(leaver); }, 1000));
        const std::int64_t goneAt = match.network.time.nowMs();
        match.run(100);

        EXPECT_EQ(match.newLines(), (std::vector<std::string>{"diconnect notification",
                                                              "Connection lost to player 1"}));
        EXPECT_EQ(match.game.playerTable().playerCount(), 2);
        for (Peer* other : {&first, &third}) {
            const auto& taken = match.network.messagesOf(*other);
            std::vector<const simnet::Received*> told;
            for (std::size_t i = other == &first ? firstHad : thirdHad; i < taken.size(); ++i) {
                told.push_back(&taken[i]);
            }
            ASSERT_EQ(told.size(), 2u);
            for (const simnet::Received* message : told) {
                if (message->bytes[0] == GameMessageId::PlayerLeft) {
                    EXPECT_EQ(message->bytes, (Bytes{GameMessageId::PlayerLeft, 1, 0, 0, 0}));
                } else {
                    ASSERT_EQ(message->bytes.size(), 7u);
                    EXPECT_EQ(message->bytes[0], test.relayedId);
                    EXPECT_EQ(readRawAddress(message->bytes.data() + 1).binaryAddress,
                              leaver.binaryAddress);
                    EXPECT_EQ(readLe16(message->bytes.data() + 5), leaver.port);
                }
                EXPECT_EQ(message->atMs, goneAt + 1 + DelayMs);
            }
            EXPECT_NE(told[0]->bytes[0], told[1]->bytes[0]);
        }
        EXPECT_EQ(match.network.count(leaving, MessageId::LeaveNotice), test.toldToGo ? 1 : 0);
        EXPECT_EQ(leaving.slotOfAddress(ServerAddress), -1);

        // The freed slot goes to the next player.
        Peer& next = match.joinPlayer();
        EXPECT_EQ(match.withId(next, GameMessageId::AssignedNumber), (std::vector<Bytes>{{39, 1}}));
    }
}

// The transport's stop tells every player at once that it was dropped, as the server's does on
// its way out.
TEST(SimulatedMatch, aStoppedServerTellsEveryPlayer) {
    Match match;
    Peer& first = match.joinPlayer();
    Peer& second = match.joinPlayer();
    match.run(100);
    const std::int64_t stoppedAt = match.network.time.nowMs();
    match.transport.shutdown();
    match.run(100);

    EXPECT_FALSE(match.server.isRunning());
    for (Peer* player : {&first, &second}) {
        ASSERT_EQ(match.network.count(*player, MessageId::LeaveNotice), 1);
        EXPECT_EQ(match.network.first(*player, MessageId::LeaveNotice)->atMs, stoppedAt + DelayMs);
        EXPECT_EQ(player->slotOfAddress(ServerAddress), -1);
    }
}

// --- Rejoining ---

namespace {

struct RejoinCase {
    const char* name;
    TimingProfile profile;
    std::int64_t asksAfterMs;  // after its process restarted
};

// When the last datagram of the player's old process reached the server.
std::int64_t lastHeardFrom(const Network& network, PeerAddress player) {
    std::int64_t sentAt = -1;
    for (const simnet::Sent& sent : network.log) {
        if (sent.from == player && sent.to == ServerAddress) sentAt = sent.atMs;
    }
    return sentAt + DelayMs;
}

}  // namespace

// A player's process restarts on its old port and asks to join again. A request after more than
// 5 s of silence from its old connection is a rejoin at once; one sooner (the classic timing asks
// once, the responsive one repeats) is held until the silence reaches that. The game then
// welcomes the player again into its old slot, with its number, the map's name once, and the
// roster, and nobody is told of a departure.
TEST(SimulatedMatch, aRejoinAfterFiveSecondsOfSilenceResendsTheWelcome) {
    const RejoinCase cases[] = {
        {"asks after 5.3 s", TimingProfile::Parts, 5300},
        {"asks at once", TimingProfile::Parts, 0},
        {"asks at once, and again every 200 ms", TimingProfile::Responsive, 0},
    };
    for (const RejoinCase& test : cases) {
        SCOPED_TRACE(std::string(test.name) + ", " + timingName(test.profile));
        Match match(test.profile);
        Peer& other = match.joinPlayer();
        Peer& quiet = match.joinPlayer();
        match.run(1000);
        match.newLines();
        const std::size_t otherHad = match.network.messagesOf(other).size();

        match.network.restart(quiet, 1);
        match.network.messagesOf(quiet).clear();
        const std::int64_t lastHeardAt = lastHeardFrom(match.network, playerAddress(1));
        match.run(test.asksAfterMs);
        const std::int64_t askedAt = match.network.time.nowMs();
        ASSERT_TRUE(quiet.connectTo(ServerHost, ServerPort, nullptr, 0));
        ASSERT_TRUE(match.runUntil(
            [&] { return match.network.count(quiet, GameMessageId::PlayerPresent) == 1; }, 10000));
        match.run(100);

        const std::int64_t rejoinedAt = takenAt(match, playerAddress(1), MessageId::Rejoined);
        EXPECT_EQ(rejoinedAt, std::max(askedAt + DelayMs, lastHeardAt + RejoinSilenceMs + 1));
        EXPECT_EQ(match.newLines(), (std::vector<std::string>{"player 1 reconnected"}));
        EXPECT_EQ(match.withId(quiet, GameMessageId::AssignedNumber),
                  (std::vector<Bytes>{{39, 1}}));
        EXPECT_EQ(match.withId(quiet, GameMessageId::MapName),
                  std::vector<Bytes>{mapNameMessage()});
        EXPECT_EQ(match.withId(quiet, GameMessageId::PlayerPresent),
                  (std::vector<Bytes>{{37, 0, 0, 0}}));
        EXPECT_EQ(match.network.first(quiet, GameMessageId::AssignedNumber)->atMs,
                  rejoinedAt + 1 + DelayMs);
        for (std::size_t i = otherHad; i < match.network.messagesOf(other).size(); ++i) {
            EXPECT_FALSE(
                Network::hasId(match.network.messagesOf(other)[i], GameMessageId::PlayerLeft));
        }
        EXPECT_EQ(match.game.playerTable().slotOf(playerAddress(1)), 1);
    }
}

// --- Refused joins ---

namespace {

struct JoinCase {
    const char* name;
    const char* serverPassword;  // null: none
    Bytes password;              // what the joiner sends
    int playersBefore;
    std::uint8_t answer;  // the server's raw answer
};

}  // namespace

// A join is answered as its request arrives: refused with a wrong password or with every slot
// taken, and then the game hears of nobody.
TEST(SimulatedMatch, aJoinIsRefusedForAWrongPasswordOrAFullTable) {
    const JoinCase cases[] = {
        {"wrong password",
         "secret",
         {'s', 'e', 'c', 'r', 'e', 'x', 0},
         0,
         MessageId::WrongPassword},
        {"right password", "secret", {'s', 'e', 'c', 'r', 'e', 't', 0}, 0, MessageId::JoinAccepted},
        {"password left out", "secret", {}, 0, MessageId::WrongPassword},
        {"a ninth system", nullptr, {}, 8, MessageId::NoFreeSlots},
    };
    for (const JoinCase& test : cases) {
        SCOPED_TRACE(test.name);
        Match match;
        if (test.serverPassword != nullptr) match.server.setPassword(test.serverPassword);
        for (int i = 0; i < test.playersBefore; ++i) match.joinPlayer();
        match.newLines();
        Peer& joiner = match.addPlayer();
        const PeerAddress joinerAddress = playerAddress(test.playersBefore);
        const std::int64_t askedAt = match.network.time.nowMs();
        ASSERT_TRUE(joiner.connectTo(ServerHost, ServerPort,
                                     test.password.empty() ? nullptr : test.password.data(),
                                     static_cast<std::int32_t>(test.password.size())));
        match.run(1000);

        const bool accepted = test.answer == MessageId::JoinAccepted;
        EXPECT_EQ(
            match.network.sendTimes(ServerAddress, joinerAddress, test.answer, accepted ? 11 : 1),
            std::vector<std::int64_t>{askedAt + DelayMs});
        EXPECT_EQ(joiner.slotOfAddress(ServerAddress), accepted ? 0 : -1);
        EXPECT_EQ(match.server.isConnected(joinerAddress), accepted);
        EXPECT_EQ(match.game.playerTable().playerCount(), test.playersBefore + (accepted ? 1 : 0));
        EXPECT_EQ(match.newLines().size(), accepted ? 1u : 0u);
    }
}

// --- A killed player ---

// A player whose process was killed leaves a closed port, and every datagram the server still
// sends it draws an answer, among them those that go just before the relays to the others. The
// answers are counted and tell nobody, and no relay to the others is lost: every movement state
// reaches the watcher, in order.
TEST(SimulatedMatch, aKilledPlayerCostsTheOthersNoRelay) {
    Match match;
    Peer& killed = match.joinPlayer();  // slot 0, served first in every update pass
    Peer& mover = match.joinPlayer();
    Peer& watcher = match.joinPlayer();
    match.run(1000);
    match.newLines();
    match.network.vanish(killed);

    constexpr int States = 150;
    for (int i = 0; i < States; ++i) {
        // Guaranteed, so that only the server's own sends could lose a relay.
        match.send(mover, playerState(static_cast<float>(i), 0, 0), DeliveryMode::Guaranteed);
        match.run(10);
    }
    match.run(1000);

    const auto relayed = match.withId(watcher, GameMessageId::PlayerState);
    ASSERT_EQ(relayed.size(), static_cast<std::size_t>(States));
    for (int i = 0; i < States; ++i) {
        float x = 0;
        std::memcpy(&x, relayed[static_cast<std::size_t>(i)].data() + 7, 4);
        EXPECT_EQ(x, static_cast<float>(i)) << "relay " << i;
    }
    EXPECT_GT(match.network.unreachableAnswers(), 0);
    EXPECT_EQ(match.server.getWithheldCounts().quietUnreachable,
              static_cast<std::uint64_t>(match.network.unreachableAnswers()));
    EXPECT_TRUE(match.newLines().empty());
    EXPECT_EQ(match.game.playerTable().playerCount(), 3);
}
