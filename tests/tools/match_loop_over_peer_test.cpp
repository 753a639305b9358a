// The main loop over the real facade on 127.0.0.1, on a thread of its own as in the server: a
// client's join wakes it and is answered, and a stop asked for from another thread (as a signal
// handler would) ends it. With both timings; the waits are bounded, nothing is timed.

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>

#include "foundation/clock.h"
#include "game/game_test_support.h"
#include "game/match_loop.h"
#include "game/match_server.h"
#include "peer/server_peer.h"
#include "peer/udp_test_support.h"
#include "tools/server_peer_transport.h"
#include "tools/timing_profile_name.h"

namespace {

bool drainFor(Peer& client, std::uint8_t id) {
    bool found = false;
    while (InboundMessage* message = client.nextMessage()) {
        found = found || (message->byteLength >= 1 && message->data[0] == id);
        client.releaseMessage(message);
    }
    return found;
}

TEST(MatchLoopOverPeer, aJoinWakesTheLoopAndAStopFromAnotherThreadEndsIt) {
    for (const TimingProfile timing : {TimingProfile::Parts, TimingProfile::Responsive}) {
        SCOPED_TRACE(timingProfileName(timing));
        ServerPeer facade;
        facade.setTimingProfile(timing);
        ServerPeerTransport transport{facade};
        const SystemTimeSource clock;
        std::ostringstream out;
        std::ostringstream err;
        MatchServer server(transport, clock, out, err);
        const std::uint16_t port = udptest::unusedPort();
        TempFile config("<server><map>canyon</map><port>" + std::to_string(port) +
                        "</port></server>");
        ASSERT_TRUE(server.start(config.name().c_str()));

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
        client.shutdown();
        facade.shutdown();

        EXPECT_TRUE(welcomed);
        EXPECT_GT(steps.load(), 0);
        EXPECT_NE(out.str().find("player connected, assigned number 0\n"), std::string::npos)
            << out.str();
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
