// The bot's join password against the real server facade over 127.0.0.1: the facade stores its
// password text as at most 19 characters and a zero byte, and the bot must send exactly that.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "peer/peer.h"
#include "peer/server_peer.h"
#include "tools/bot_client/bot_options.h"

namespace {

// Starts on the first port from `from` that binds; 0 when none does.
template <typename Start>
std::uint16_t startOnFreePort(std::uint16_t from, Start start) {
    for (std::uint16_t port = from; port < from + 200; ++port) {
        if (start(port)) {
            return port;
        }
    }
    return 0;
}

bool receivedJoinAccepted(Peer& peer) {
    bool accepted = false;
    while (InboundMessage* message = peer.nextMessage()) {
        accepted =
            accepted || (message->byteLength > 0 && message->data[0] == MessageId::JoinAccepted);
        peer.releaseMessage(message);
    }
    return accepted;
}

}  // namespace

TEST(BotJoinPassword, theServersPasswordAdmitsTheBotAndNoOtherBytesDo) {
    ServerPeer server;
    server.setPassword("a password longer than nineteen");
    std::uint16_t serverPort =
        startOnFreePort(47881, [&](std::uint16_t port) { return server.start(8, 0, false, port); });
    ASSERT_NE(serverPort, 0);

    struct Joiner {
        std::vector<std::uint8_t> password;
        bool mayJoin;
        std::unique_ptr<Peer> peer = std::make_unique<Peer>();
        bool joined = false;
    };
    std::vector<Joiner> joiners;
    joiners.push_back({joinPasswordBytes("a password longer than nineteen"), true});
    joiners.push_back({joinPasswordBytes("a password longer than"), true});  // same 19 characters
    joiners.push_back({joinPasswordBytes("a password"), false});
    joiners.push_back({{'a', ' ', 'p'}, false});  // the text without its zero byte
    joiners.push_back({{}, false});
    std::uint16_t nextPort = static_cast<std::uint16_t>(serverPort + 1);
    for (Joiner& joiner : joiners) {
        std::uint16_t port =
            startOnFreePort(nextPort, [&](std::uint16_t p) { return joiner.peer->start(1, p, 0); });
        ASSERT_NE(port, 0);
        nextPort = static_cast<std::uint16_t>(port + 1);
        ASSERT_TRUE(joiner.peer->connectTo(
            "127.0.0.1", serverPort, joiner.password.empty() ? nullptr : joiner.password.data(),
            static_cast<std::int32_t>(joiner.password.size())));
    }

    // Every refused join has had its answer by the time both admitted ones are in, since the
    // server answers in the order the requests came; a further half second covers stragglers.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    auto settle = std::chrono::steady_clock::time_point::max();
    while (std::chrono::steady_clock::now() < std::min(deadline, settle)) {
        while (InboundMessage* message = server.nextMessage()) {
            server.releaseMessage(message);
        }
        for (Joiner& joiner : joiners) {
            joiner.joined = joiner.joined || receivedJoinAccepted(*joiner.peer);
        }
        if (joiners[0].joined && joiners[1].joined &&
            settle == std::chrono::steady_clock::time_point::max()) {
            settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (std::size_t i = 0; i < joiners.size(); ++i) {
        EXPECT_EQ(joiners[i].joined, joiners[i].mayJoin) << "joiner " << i;
    }
}
