// The match server over the real facade and real UDP on 127.0.0.1, as players see it. The game's
// passes run on the test thread; the players are raw clients that speak the wire protocol on
// their own (handshake bytes, envelopes through their own delivery layer, game messages).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>

#include "foundation/clock.h"
#include "game/match_server.h"
#include "peer/server_peer.h"
#include "peer/wire_bytes.h"
#include "server/server_peer_transport.h"
#include "udp_test_support.h"

using namespace udptest;

namespace {

constexpr std::uint8_t MapNameId = 33;
constexpr std::uint8_t PlayerStateId = 34;
constexpr std::uint8_t PlayerLeftId = 36;
constexpr std::uint8_t PlayerPresentId = 37;
constexpr std::uint8_t FireId = 38;
constexpr std::uint8_t AssignedNumberId = 39;
constexpr std::uint8_t PlayerKilledId = 40;
constexpr std::uint8_t ScoreUpdateId = 43;

void appendFloat(std::vector<std::uint8_t>& bytes, float value) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, 4);
    for (int i = 0; i < 4; ++i) {
        bytes.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    }
}

void appendVector(std::vector<std::uint8_t>& bytes, float x, float y, float z) {
    appendFloat(bytes, x);
    appendFloat(bytes, y);
    appendFloat(bytes, z);
}

std::vector<std::uint8_t> playerState(float x, float y, float z) {
    std::vector<std::uint8_t> message{PlayerStateId};
    appendVector(message, x, y, z);
    appendVector(message, 1, 2, 3);
    appendVector(message, 4, 5, 6);
    message.push_back(0x5A);
    return message;
}

class MatchOverUdp : public ::testing::Test {
protected:
    void SetUp() override {
        port = unusedPort();
        match.start(ServerConfig{.port = port, .mapName = "canyon"});
        ASSERT_TRUE(facade.isRunning());
    }
    void TearDown() override { facade.shutdown(); }

    // Game passes and client pumps until the condition holds; false after timeoutMs.
    bool playUntil(const std::vector<RawClient*>& clients, const std::function<bool()>& condition,
                   int timeoutMs = 5000) {
        return waitUntil(
            [&] {
                match.runPass();
                for (RawClient* client : clients) {
                    client->pump();
                }
                return condition();
            },
            timeoutMs);
    }
    void playFor(const std::vector<RawClient*>& clients, int durationMs) {
        playUntil(
            clients, [] { return false; }, durationMs);
    }

    std::unique_ptr<RawClient> joinPlayer(const std::vector<RawClient*>& others = {}) {
        auto client = std::make_unique<RawClient>(port);
        EXPECT_EQ(client->join(), MessageId::JoinAccepted);
        client->announce();
        std::vector<RawClient*> everyone = others;
        everyone.push_back(client.get());
        // The welcome's messages are reliable but unordered: each is waited for, not only the last.
        EXPECT_TRUE(playUntil(everyone, [&] {
            return !client->withId(AssignedNumberId).empty() && !client->withId(MapNameId).empty();
        }));
        return client;
    }

    bool printed(const std::string& line) const {
        return out.str().find(line + "\n") != std::string::npos;
    }

    std::uint16_t port = 0;
    SystemTimeSource clock;
    ServerPeer facade;
    ServerPeerTransport transport{facade};
    std::ostringstream out;
    MatchServer match{transport, clock, out};
};

}  // namespace

TEST_F(MatchOverUdp, playersJoinAndSeeTheWelcomeAndTheRoster) {
    EXPECT_TRUE(printed("Server started, map: canyon, listening on port: " + std::to_string(port)));
    auto first = joinPlayer();
    auto second = joinPlayer({first.get()});
    auto third = joinPlayer({first.get(), second.get()});
    ASSERT_TRUE(playUntil({first.get(), second.get(), third.get()}, [&] {
        return third->withId(PlayerPresentId).size() == 2 &&
               first->withId(PlayerPresentId).size() == 2 &&
               !third->withId(MessageId::ConnectionListing).empty();
    }));
    const std::vector<std::uint8_t> mapName{MapNameId, 'c', 'a', 'n', 'y', 'o', 'n', 0};
    EXPECT_EQ(third->withId(MapNameId).front(), mapName);
    EXPECT_EQ(third->withId(AssignedNumberId).front(), (std::vector<std::uint8_t>{39, 2}));
    // Roster entries for the earlier players, in slot order, with their scores.
    EXPECT_EQ(third->withId(PlayerPresentId)[0], (std::vector<std::uint8_t>{37, 0, 0, 0}));
    EXPECT_EQ(third->withId(PlayerPresentId)[1], (std::vector<std::uint8_t>{37, 1, 0, 0}));
    // The first player heard of both arrivals as join announcements.
    EXPECT_EQ(first->withId(PlayerPresentId)[0], (std::vector<std::uint8_t>{37, 1, 0, 0, 0}));
    EXPECT_EQ(first->withId(PlayerPresentId)[1], (std::vector<std::uint8_t>{37, 2, 0, 0, 0}));
    EXPECT_TRUE(printed("player connected, assigned number 2"));
    // The facade told the newcomer who is connected.
    ASSERT_FALSE(third->withId(MessageId::ConnectionListing).empty());
    EXPECT_EQ(third->withId(MessageId::ConnectionListing).back().size(), 1u + 3 * 8);
}

TEST_F(MatchOverUdp, movementIsRelayedToTheOthersAndNotBack) {
    auto mover = joinPlayer();
    auto watcher = joinPlayer({mover.get()});
    auto another = joinPlayer({mover.get(), watcher.get()});
    mover->send(playerState(10, 20, 30), DeliveryMode::BestEffort);
    ASSERT_TRUE(playUntil({mover.get(), watcher.get(), another.get()}, [&] {
        return !watcher->withId(PlayerStateId).empty() && !another->withId(PlayerStateId).empty();
    }));
    const auto relayed = watcher->withId(PlayerStateId).front();
    ASSERT_EQ(relayed.size(), 44u);
    EXPECT_EQ(relayed[0], MessageId::Timestamp);
    EXPECT_EQ(relayed[5], PlayerStateId);
    EXPECT_EQ(relayed[6], 0);  // the mover's slot
    const auto sent = playerState(10, 20, 30);
    EXPECT_EQ(std::vector<std::uint8_t>(relayed.begin() + 7, relayed.end()),
              std::vector<std::uint8_t>(sent.begin() + 1, sent.end()));
    playFor({mover.get(), watcher.get(), another.get()}, 100);
    EXPECT_TRUE(mover->withId(PlayerStateId).empty());
}

TEST_F(MatchOverUdp, aShotKillsAndTheScoreChanges) {
    auto target = joinPlayer();
    auto shooter = joinPlayer({target.get()});
    const std::vector<RawClient*> both{target.get(), shooter.get()};
    target->send(playerState(0, 0, 0), DeliveryMode::Guaranteed);
    shooter->send(playerState(1000, 0, 0), DeliveryMode::Guaranteed);
    ASSERT_TRUE(playUntil(both, [&] {
        return !shooter->withId(PlayerStateId).empty() && !target->withId(PlayerStateId).empty();
    }));
    std::vector<std::uint8_t> fire{FireId};
    appendVector(fire, 0, 0, -100);
    appendVector(fire, 0, 0, 1);
    appendFloat(fire, 1.0f);
    shooter->send(fire, DeliveryMode::Guaranteed);
    ASSERT_TRUE(playUntil(both, [&] {
        return !target->withId(ScoreUpdateId).empty() && !shooter->withId(ScoreUpdateId).empty() &&
               !shooter->withId(FireId).empty() && !target->withId(PlayerKilledId).empty();
    }));
    const auto announced = shooter->withId(FireId).front();  // the shooter hears it too
    ASSERT_EQ(announced.size(), 39u);
    EXPECT_EQ(announced[6], 1);  // shooter slot
    const auto killed = target->withId(PlayerKilledId).front();
    ASSERT_EQ(killed.size(), 8u);
    EXPECT_EQ(killed[1], 0);  // victim
    EXPECT_EQ(killed[2], 1);  // shooter
    EXPECT_EQ(killed[7], 1);  // direct hit
    EXPECT_EQ(target->withId(ScoreUpdateId).front(), (std::vector<std::uint8_t>{43, 1, 1, 0}));
}

TEST_F(MatchOverUdp, aLeaveFreesTheSlotAndTheOthersAreTold) {
    auto first = joinPlayer();
    auto second = joinPlayer({first.get()});
    auto leaving = joinPlayer({first.get(), second.get()});
    const PeerAddress leaver = leaving->address();
    leaving->send({MessageId::LeaveNotice}, DeliveryMode::BestEffort);
    ASSERT_TRUE(playUntil({first.get(), second.get()}, [&] {
        return !first->withId(PlayerLeftId).empty() && !second->withId(PlayerLeftId).empty() &&
               !first->withId(MessageId::RelayedLeave).empty() &&
               !second->withId(MessageId::RelayedLeave).empty();
    }));
    EXPECT_TRUE(printed("diconnect notification"));
    EXPECT_TRUE(printed("Connection lost to player 2"));
    EXPECT_EQ(first->withId(PlayerLeftId).front(), (std::vector<std::uint8_t>{36, 2, 0, 0, 0}));
    const auto relayed = second->withId(MessageId::RelayedLeave).front();
    ASSERT_EQ(relayed.size(), 7u);
    EXPECT_EQ(readRawAddress(relayed.data() + 1).binaryAddress, leaver.binaryAddress);
    EXPECT_EQ(readLe16(relayed.data() + 5), leaver.port);
    // The freed slot goes to the next player.
    auto next = joinPlayer({first.get(), second.get()});
    EXPECT_EQ(next->withId(AssignedNumberId).front(), (std::vector<std::uint8_t>{39, 2}));
}

TEST_F(MatchOverUdp, aRejoinAfterFiveSecondsOfSilenceResendsTheWelcome) {
    auto other = joinPlayer();
    auto quiet = joinPlayer({other.get()});
    // The quiet player sends nothing for more than 5 s (the other keeps playing).
    playFor({other.get()}, 5300);
    quiet->inbox.clear();
    ASSERT_EQ(quiet->join(), MessageId::JoinAccepted);
    ASSERT_TRUE(playUntil({other.get(), quiet.get()}, [&] {
        return !quiet->withId(AssignedNumberId).empty() && !quiet->withId(MapNameId).empty() &&
               !quiet->withId(PlayerPresentId).empty();
    }));
    EXPECT_TRUE(printed("player 1 reconnected"));
    EXPECT_EQ(quiet->withId(AssignedNumberId).front(), (std::vector<std::uint8_t>{39, 1}));
    EXPECT_EQ(quiet->withId(MapNameId).size(), 1u);
    EXPECT_EQ(quiet->withId(PlayerPresentId).front(), (std::vector<std::uint8_t>{37, 0, 0, 0}));
    EXPECT_TRUE(other->withId(PlayerLeftId).empty());
}

TEST_F(MatchOverUdp, aWrongPasswordIsRefused) {
    facade.setPassword("secret");
    RawClient wrong(port);
    EXPECT_EQ(wrong.join({'s', 'e', 'c', 'r', 'e', 'x', 0}), MessageId::WrongPassword);
    RawClient right(port);
    EXPECT_EQ(right.join({'s', 'e', 'c', 'r', 'e', 't', 0}), MessageId::JoinAccepted);
}

TEST_F(MatchOverUdp, aNinthSystemGetsNoFreeSlots) {
    std::vector<std::unique_ptr<RawClient>> clients;
    std::vector<RawClient*> players;
    for (int i = 0; i < 8; ++i) {
        clients.push_back(joinPlayer(players));
        players.push_back(clients.back().get());
    }
    RawClient ninth(port);
    EXPECT_EQ(ninth.join(), MessageId::NoFreeSlots);
}

// The answers that a vanished player's closed port draws name that player's connection, which
// joined the server: they are counted, and neither print nor free its slot. Its departure is
// reported once, when the connection falls silent (SimulatedNotices shows it in both timings).
TEST_F(MatchOverUdp, aVanishedPlayersClosedPortIsCountedAndPrintsNothing) {
    auto staying = joinPlayer();
    {
        auto gone = joinPlayer({staying.get()});
        // Its socket closes here, before it acknowledges everything the server sent it.
    }
    ASSERT_TRUE(playUntil({staying.get()},
                          [&] { return facade.getWithheldCounts().quietUnreachable >= 1; }));
    EXPECT_FALSE(printed("diconnect notification"));
    EXPECT_EQ(match.playerTable().playerCount(), 2);
}

TEST_F(MatchOverUdp, aKilledPlayerCostsTheOthersNoRelay) {
    // Slot 0 is served first in every update cycle, so each port-unreachable answer it draws is
    // pending when the server sends to the next player.
    auto killed = joinPlayer();
    auto mover = joinPlayer({killed.get()});
    auto watcher = joinPlayer({killed.get(), mover.get()});
    const std::vector<RawClient*> living{mover.get(), watcher.get()};
    killed.reset();  // its socket is gone, as with a process killed by SIGKILL

    constexpr int States = 150;
    for (int i = 0; i < States; ++i) {
        // Guaranteed, so that only the server's own sends could lose a relay.
        mover->send(playerState(static_cast<float>(i), 0, 0), DeliveryMode::Guaranteed);
        playFor(living, 10);  // about one update cycle per state
    }
    EXPECT_TRUE(playUntil(living, [&] { return watcher->withId(PlayerStateId).size() >= States; }));
    const auto relayed = watcher->withId(PlayerStateId);
    ASSERT_EQ(relayed.size(), static_cast<std::size_t>(States));
    for (int i = 0; i < States; ++i) {
        float x = 0;
        std::memcpy(&x, relayed[static_cast<std::size_t>(i)].data() + 7, 4);
        EXPECT_EQ(x, static_cast<float>(i)) << "relay " << i;
    }
    // The answers were still taken, and told nobody.
    EXPECT_GE(facade.getWithheldCounts().quietUnreachable, 1u);
    EXPECT_FALSE(printed("diconnect notification"));
}

namespace {

// Keeps the one datagram a delivery layer builds instead of sending it.
struct CapturedDatagram : DatagramSink {
    void sendDatagram(const std::uint8_t* bytes, int byteCount, PeerAddress) override {
        datagrams.emplace_back(bytes, bytes + byteCount);
    }
    std::vector<std::vector<std::uint8_t>> datagrams;
};

}  // namespace

TEST_F(MatchOverUdp, aDamagedMessageDropsItsSenderAndTheOthersAreTold) {
    auto first = joinPlayer();
    auto damaging = joinPlayer({first.get()});
    auto third = joinPlayer({first.get(), damaging.get()});
    const std::vector<RawClient*> everyone{first.get(), damaging.get(), third.get()};
    playFor(everyone, 50);  // the arrivals' relays are in
    third->inbox.clear();
    const PeerAddress damagingAddress = damaging->address();

    // A movement state with a digest, one bit of its data flipped on the way.
    damaging->pump();  // acknowledgements go out now, not in the datagram below
    const std::vector<std::uint8_t> state = playerState(1, 2, 3);
    BitBuffer message(state.data(), static_cast<int>(state.size()), true);
    ASSERT_TRUE(damaging->delivery.queueMessage(message, SendPriority::Urgent,
                                                DeliveryMode::BestEffort, 0, true, 576));
    CapturedDatagram captured;
    damaging->delivery.update(captured, damaging->server, 576);
    ASSERT_EQ(captured.datagrams.size(), 1u);
    std::vector<std::uint8_t>& datagram = captured.datagrams.front();
    // Envelope data start on a byte boundary, so the state's bytes are there as they are.
    const auto data = std::search(datagram.begin(), datagram.end(), state.begin(), state.end());
    ASSERT_NE(data, datagram.end());
    *(data + 10) ^= 0x01;
    damaging->endpoint.send(datagram.data(), static_cast<int>(datagram.size()), damaging->server);

    ASSERT_TRUE(playUntil(everyone, [&] {
        return !first->withId(PlayerLeftId).empty() && !third->withId(PlayerLeftId).empty() &&
               !third->withId(MessageId::RelayedConnectionChange).empty() &&
               !damaging->withId(MessageId::LeaveNotice).empty();
    })) << out.str();
    EXPECT_EQ(third->withId(PlayerLeftId).front(), (std::vector<std::uint8_t>{36, 1, 0, 0, 0}));
    bool relayedDeparture = false;
    for (const auto& relayed : third->withId(MessageId::RelayedConnectionChange)) {
        relayedDeparture |=
            relayed.size() == 7 &&
            readRawAddress(relayed.data() + 1).binaryAddress == damagingAddress.binaryAddress &&
            readLe16(relayed.data() + 5) == damagingAddress.port;
    }
    EXPECT_TRUE(relayedDeparture);
    EXPECT_TRUE(printed("Connection lost to player 1"));
    EXPECT_FALSE(printed("Unhandled type 21"));
    EXPECT_FALSE(facade.isConnected(damagingAddress));
    // The damaged state was neither taken nor relayed.
    EXPECT_TRUE(first->withId(PlayerStateId).empty());
    EXPECT_TRUE(third->withId(PlayerStateId).empty());
}
