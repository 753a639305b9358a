// The main loop over the real facade on 127.0.0.1, on a thread of its own as in the server: a
// client's join wakes it and is answered, and a stop asked for from another thread (as a signal
// handler would) ends it. With both timings, and with the facade on its own threads or driven
// from the loop as the server runs it; the waits are bounded, nothing is timed.

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>

#include "foundation/clock.h"
#include "foundation/timing_profile_name.h"
#include "game/game_test_support.h"
#include "game/match_loop.h"
#include "game/match_server.h"
#include "peer/server_peer.h"
#include "peer/udp_test_support.h"
#include "server/driven_server_transport.h"
#include "server/server_peer_transport.h"

namespace {

bool drainFor(Peer& client, std::uint8_t id) {
    bool found = false;
    while (InboundMessage* message = client.nextMessage()) {
        found = found || (message->byteLength >= 1 && message->data[0] == id);
        client.releaseMessage(message);
    }
    return found;
}

std::unique_ptr<MatchTransport> transportOver(ServerPeer& facade, bool driven) {
    if (driven) {
        return std::make_unique<DrivenServerTransport>(facade);
    }
    return std::make_unique<ServerPeerTransport>(facade);
}

// A client joins a server whose loop runs on a thread of its own; the loop is stopped, and the
// transport's shutdown tells the client.
void joinWakesTheLoop(bool driven, TimingProfile timing) {
    ServerPeer facade;
    facade.setTimingProfile(timing);
    const std::unique_ptr<MatchTransport> owned = transportOver(facade, driven);
    MatchTransport& transport = *owned;
    const SystemTimeSource clock;
    std::ostringstream out;
    MatchServer server(transport, clock, out);
    const std::uint16_t port = udptest::unusedPort();
    ASSERT_TRUE(server.start(ServerConfig{.port = port, .mapName = "canyon"}));

    Peer client;
    client.setTimingProfile(timing);
    ASSERT_NE(udptest::startOnFreePort(client, 1), 0);

    std::atomic<bool> stop{false};
    std::atomic<int> steps{0};
    MatchLoop loop(server, transport, clock);
    std::thread mainLoop([&] { loop.run(&stop, [&] { steps.fetch_add(1); }); });

    client.connectTo("127.0.0.1", port, nullptr, 0);
    const bool welcomed =
        udptest::waitUntil([&] { return drainFor(client, GameMessageId::AssignedNumber); });
    stop.store(true);
    mainLoop.join();
    // The players are told, through the socket, before it closes.
    transport.shutdown();
    const bool told = udptest::waitUntil([&] { return drainFor(client, MessageId::LeaveNotice); });
    client.shutdown();

    EXPECT_TRUE(welcomed);
    EXPECT_TRUE(told);
    EXPECT_GT(steps.load(), 0);
    EXPECT_NE(out.str().find("player connected, assigned number 0\n"), std::string::npos)
        << out.str();
}

TEST(MatchLoopOverPeer, aJoinWakesTheLoopAndAStopFromAnotherThreadEndsIt) {
    for (const bool driven : {false, true}) {
        for (const TimingProfile timing : {TimingProfile::Parts, TimingProfile::Responsive}) {
            SCOPED_TRACE(std::string(timingProfileName(timing)) +
                         (driven ? ", driven" : ", threads"));
            joinWakesTheLoop(driven, timing);
        }
    }
}

}  // namespace

// A peer that has stopped hands out nothing, even with messages left in its queue; if its wait
// reported them, the loop would turn without pause.
TEST(MatchLoopOverPeer, aStoppedPeerWithQueuedMessagesIsWaitedOutNotSpunOn) {
    ServerPeer facade;
    ServerPeerTransport transport{facade};
    InboundMessage* left = inboundMessagePool().take();
    left->sender = udptest::loopback(1);
    left->byteLength = 1;
    left->bitLength = 8;
    left->data = std::make_unique<std::uint8_t[]>(1);
    left->data[0] = MessageId::PortUnreachable;
    facade.requeueMessage(left);

    EXPECT_EQ(transport.nextMessage(), nullptr);
    EXPECT_FALSE(transport.waitForMessage(1));
}
