#pragma once
// A secure server in simulated time and clients that join it with connect tokens: the fixture
// of the secure session tests.

#include <cstdint>
#include <vector>

#include "peer/peer.h"
#include "peer/simulated_network.h"
#include "secure/connect_token.h"
#include "secure/secure_session.h"

namespace securetest {

inline constexpr std::uint64_t ProtocolId = 0x4D41544348000001ull;
inline constexpr std::uint64_t UnixStart = 1'800'000'000;  // the unix time when the test begins
inline const PeerAddress ThirdAddress = simnet::address("10.0.0.3", 4000);

inline SecureKey keyOf(std::uint8_t fill) {
    SecureKey key{};
    key.fill(fill);
    return key;
}

inline ConnectTokenData tokenData(std::uint64_t clientId) {
    ConnectTokenData data;
    data.protocolId = ProtocolId;
    data.createdAt = UnixStart;
    data.expiresAt = UnixStart + 300;
    data.timeoutSeconds = 10;
    data.servers = {simnet::AcceptorAddress};
    data.clientId = clientId;
    data.clientToServerKey = keyOf(static_cast<std::uint8_t>(0x10 + clientId));
    data.serverToClientKey = keyOf(static_cast<std::uint8_t>(0x20 + clientId));
    data.userData = {'p', 'l', 'a', 'y', 'e', 'r'};
    return data;
}

// A secure server and a network; clients join it with tokens minted under its key.
struct SecureMatch {
    explicit SecureMatch(TimingProfile profile = TimingProfile::Responsive)
        : network(3), serverHook(network.time, settings()), server(&network.time) {
        server.setTimingProfile(profile);
        server.setDatagramHook(&serverHook);
        network.attach(server, simnet::AcceptorAddress, 4);
        server.setMaxIncoming(4);
    }
    SecureServerSettings settings() const {
        SecureServerSettings chosen;
        chosen.protocolId = ProtocolId;
        chosen.tokenKey = TokenKey;
        chosen.publicAddress = simnet::AcceptorAddress;
        chosen.unixSecondsAtStart = UnixStart;
        return chosen;
    }
    std::vector<std::uint8_t> mint(const ConnectTokenData& data, const SecureKey& key = TokenKey) {
        return mintToken(data, key);
    }
    // The datagrams one address sent another, from the log's entry `from` on.
    std::vector<simnet::Sent> sent(PeerAddress source, PeerAddress to, std::size_t from = 0) {
        std::vector<simnet::Sent> found;
        for (std::size_t i = from; i < network.log.size(); ++i) {
            if (network.log[i].from == source && network.log[i].to == to) {
                found.push_back(network.log[i]);
            }
        }
        return found;
    }

    static constexpr SecureKey TokenKey = [] {
        SecureKey key{};
        for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
        return key;
    }();

    simnet::Network network;
    SecureServerHook serverHook;  // outlives the peer, which sends through it as it shuts down
    Peer server;
};

// A client peer behind a SecureClientHook with its token.
struct SecureClient {
    SecureClient(SecureMatch& match, const std::vector<std::uint8_t>& token,
                 PeerAddress address = simnet::JoinerAddress,
                 TimingProfile profile = TimingProfile::Responsive)
        : hook(match.network.time, token, UnixStart), peer(&match.network.time) {
        peer.setTimingProfile(profile);
        peer.setDatagramHook(&hook);
        match.network.attach(peer, address, 1);
    }
    SecureClientHook hook;  // outlives the peer
    Peer peer;
};

inline bool joined(SecureMatch& match, SecureClient& client) {
    return match.network.count(client.peer, MessageId::JoinAccepted) == 1 &&
           match.network.count(match.server, MessageId::NewConnection) == 1;
}

}  // namespace securetest
