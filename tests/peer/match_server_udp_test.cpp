// The match server over the real facade and real UDP on 127.0.0.1, end to end, as players see
// it. The game's passes run on the test thread; the players are raw clients that speak the wire
// protocol on their own (handshake bytes, envelopes through their own delivery layer, game
// messages). The match's behaviour is shown in simulated time (simulated_match_test.cpp); this
// shows that it holds over the facade's threads and a real socket, whose host answers a
// datagram to a closed port and hands that answer's error to the server's next send.

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

#include "foundation/clock.h"
#include "game/match_server.h"
#include "peer/server_peer.h"
#include "server/server_peer_transport.h"
#include "udp_test_support.h"

using namespace udptest;

namespace {

constexpr std::uint8_t MapNameId = 33;
constexpr std::uint8_t PlayerStateId = 34;
constexpr std::uint8_t PlayerPresentId = 37;
constexpr std::uint8_t AssignedNumberId = 39;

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

// Three raw clients join and are welcomed; one is killed, and its closed port answers every
// datagram the server still sends it, among them those that go just before the relays to the
// others. Every movement state still reaches the watcher, in order, and never the mover; the
// answers are counted and tell nobody.
TEST_F(MatchOverUdp, rawClientsPlayAndAKilledPlayersClosedPortCostsTheOthersNoRelay) {
    EXPECT_TRUE(printed("Server started, map: canyon, listening on port: " + std::to_string(port)));
    auto killed = joinPlayer();  // slot 0, served first in every update cycle
    auto mover = joinPlayer({killed.get()});
    auto watcher = joinPlayer({killed.get(), mover.get()});
    const std::vector<RawClient*> living{mover.get(), watcher.get()};
    ASSERT_TRUE(playUntil({killed.get(), mover.get(), watcher.get()}, [&] {
        return watcher->withId(PlayerPresentId).size() == 2 &&
               !watcher->withId(MessageId::ConnectionListing).empty();
    }));
    const std::vector<std::uint8_t> mapName{MapNameId, 'c', 'a', 'n', 'y', 'o', 'n', 0};
    EXPECT_EQ(watcher->withId(MapNameId).front(), mapName);
    EXPECT_EQ(watcher->withId(AssignedNumberId).front(), (std::vector<std::uint8_t>{39, 2}));
    EXPECT_EQ(watcher->withId(PlayerPresentId)[0], (std::vector<std::uint8_t>{37, 0, 0, 0}));
    EXPECT_EQ(watcher->withId(PlayerPresentId)[1], (std::vector<std::uint8_t>{37, 1, 0, 0}));
    EXPECT_EQ(watcher->withId(MessageId::ConnectionListing).back().size(), 1u + 3 * 8);
    killed.reset();  // its socket is gone, as with a process killed by SIGKILL

    constexpr int States = 50;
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
    EXPECT_TRUE(mover->withId(PlayerStateId).empty());
    EXPECT_GE(facade.getWithheldCounts().quietUnreachable, 1u);
    EXPECT_FALSE(printed("diconnect notification"));
    EXPECT_EQ(match.playerTable().playerCount(), 3);
}
