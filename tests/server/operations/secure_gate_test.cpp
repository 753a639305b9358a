// The server's secure mode as the process runs it: a ServerPeer behind a SecureGate, in simulated
// time. The gate passes every call of the peer's core on to its hook and publishes the figures.

#include "server/operations/secure_gate.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "peer/server_peer.h"
#include "peer/simulated_network.h"
#include "secure/connect_token.h"
#include "secure/secure_packets.h"

using simnet::AcceptorAddress;
using simnet::JoinerAddress;

namespace {

constexpr std::uint64_t ProtocolId = 0x5EC0000000000031ull;
constexpr std::uint64_t UnixStart = 1'800'000'000;
const PeerAddress MovedAddress = simnet::address("10.0.9.1", 6100);

SecureKey keyOf(std::uint8_t fill) {
    SecureKey key{};
    key.fill(fill);
    return key;
}

struct GatedServer {
    GatedServer() : gate(network.time, settings()), server(&network.time) {
        server.setTimingProfile(TimingProfile::Responsive);
        server.setDatagramHook(&gate);
        network.attachServer(server, AcceptorAddress, 4);
        server.setMaxIncoming(4);
    }
    static SecureServerSettings settings() {
        SecureServerSettings chosen;
        chosen.protocolId = ProtocolId;
        chosen.tokenKey = keyOf(0x42);
        chosen.publicAddress = AcceptorAddress;
        chosen.unixSecondsAtStart = UnixStart;
        return chosen;
    }
    std::vector<std::uint8_t> token() const {
        ConnectTokenData data;
        data.protocolId = ProtocolId;
        data.createdAt = UnixStart;
        data.expiresAt = UnixStart + 300;
        data.timeoutSeconds = 10;
        data.servers = {AcceptorAddress};
        data.clientId = 1;
        data.clientToServerKey = keyOf(0x11);
        data.serverToClientKey = keyOf(0x21);
        return mintToken(data, keyOf(0x42));
    }

    simnet::Network network{5};
    SecureGate gate;  // outlives the peer
    ServerPeer server;
};

}  // namespace

// A client joins, moves to a new address, and is let go by the server: the gate's figures follow
// each step, and the let-go ends the session at once, told with its Disconnects.
TEST(SecureGate, passesMovesAndLetGoesToItsHookAndPublishesThem) {
    GatedServer match;
    SecureClientHook clientHook(match.network.time, match.token(), UnixStart);
    Peer client(&match.network.time);
    client.setTimingProfile(TimingProfile::Responsive);
    client.setDatagramHook(&clientHook);
    match.network.attach(client, JoinerAddress, 1);
    ASSERT_TRUE(connectWithToken(client, clientHook, nullptr, 0));
    ASSERT_TRUE(match.network.runUntil(
        [&] { return match.network.count(client, MessageId::JoinAccepted) == 1; }, 2000));
    EXPECT_EQ(match.gate.figures().sessions, 1u);

    match.network.rebind(client, MovedAddress);
    const std::uint8_t message[2] = {201, 1};
    ASSERT_TRUE(client.sendBytes(message, 2, SendPriority::Normal, DeliveryMode::Guaranteed, 0,
                                 AcceptorAddress, false, false));
    ASSERT_TRUE(match.network.runUntil([&] { return match.gate.figures().moves == 1; }, 500));
    EXPECT_EQ(match.gate.figures().moved,
              (std::vector<MovedSession>{{JoinerAddress, MovedAddress}}));
    EXPECT_EQ(match.gate.figures().currentAddressOf(JoinerAddress), MovedAddress);

    const std::size_t logBefore = match.network.log.size();
    match.server.dropConnection(JoinerAddress, true);
    match.network.run(50);
    int disconnects = 0;
    for (std::size_t i = logBefore; i < match.network.log.size(); ++i) {
        const simnet::Sent& sent = match.network.log[i];
        disconnects += sent.from == AcceptorAddress && sent.to == MovedAddress &&
                       sent.bytes[0] == static_cast<std::uint8_t>(PacketKind::Disconnect);
    }
    EXPECT_EQ(disconnects, SecureServerHook::DisconnectCopies);
    EXPECT_EQ(match.gate.figures().sessions, 0u);
    EXPECT_TRUE(match.gate.figures().moved.empty());
    EXPECT_EQ(clientHook.state(), SecureClientHook::State::Closed);
}
