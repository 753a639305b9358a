// Secure sessions end to end in simulated time: a client with a connect token joins a peer that
// speaks only the secure protocol, and the peers above them run as they would without it.

#include "secure/secure_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "peer/peer.h"
#include "peer/simulated_network.h"
#include "secure/connect_token.h"
#include "secure/secure_packets.h"
#include "secure_match.h"

using namespace securetest;
using simnet::AcceptorAddress;
using simnet::AcceptorHost;
using simnet::AcceptorPort;
using simnet::JoinerAddress;

// The whole handshake, and the existing join inside it: the request goes out padded, the
// challenge comes back smaller, the response opens the session, the join request (with its
// password) follows sealed, and messages go both ways. Nothing on the wire is in the clear.
TEST(SecureSession, aClientWithATokenJoinsAndEverythingTravelsSealed) {
    for (const TimingProfile profile : {TimingProfile::Parts, TimingProfile::Responsive}) {
        SCOPED_TRACE(static_cast<int>(profile));
        SecureMatch match(profile);
        const std::uint8_t password[] = {'s', 'e', 'c', 'r', 'e', 't'};
        match.server.setIncomingPassword(password, sizeof password);
        SecureClient client(match, match.mint(tokenData(1)), JoinerAddress, profile);
        ASSERT_TRUE(client.peer.connectTo(AcceptorHost, AcceptorPort, password, sizeof password));
        ASSERT_TRUE(match.network.runUntil([&] { return joined(match, client); }, 2000));
        EXPECT_EQ(client.hook.state(), SecureClientHook::State::Connected);
        EXPECT_EQ(match.serverHook.sessionCount(), 1u);

        for (std::uint8_t i = 0; i < 20; ++i) {
            const std::uint8_t message[3] = {200, i, 7};
            ASSERT_TRUE(client.peer.sendBytes(message, 3, SendPriority::Normal,
                                              DeliveryMode::GuaranteedInOrder, 0, AcceptorAddress,
                                              false, false));
            ASSERT_TRUE(match.server.sendBytes(message, 3, SendPriority::Normal,
                                               DeliveryMode::GuaranteedInOrder, 0, JoinerAddress,
                                               false, false));
        }
        ASSERT_TRUE(match.network.runUntil(
            [&] {
                return match.network.count(match.server, 200) == 20 &&
                       match.network.count(client.peer, 200) == 20;
            },
            2000));

        std::uint64_t clientId = 0;
        std::vector<std::uint8_t> userData;
        ASSERT_TRUE(match.serverHook.sessionOf(JoinerAddress, clientId, userData));
        EXPECT_EQ(clientId, 1u);
        EXPECT_EQ(std::string(userData.begin(), userData.end()), "player");

        const auto toServer = match.sent(JoinerAddress, AcceptorAddress);
        const auto toClient = match.sent(AcceptorAddress, JoinerAddress);
        ASSERT_FALSE(toServer.empty());
        ASSERT_FALSE(toClient.empty());
        EXPECT_EQ(toServer.front().bytes.size(), RequestBytes);
        EXPECT_EQ(toServer.front().bytes[0], static_cast<std::uint8_t>(PacketKind::Request));
        EXPECT_EQ(toClient.front().bytes.size(), ChallengeBytes);
        EXPECT_LT(ChallengeBytes, RequestBytes);
        for (const auto* direction : {&toServer, &toClient}) {
            for (const simnet::Sent& datagram : *direction) {
                const auto kind = packetKindOf(datagram.bytes);
                ASSERT_TRUE(kind.has_value());
                // The password never travels in the clear.
                EXPECT_EQ(std::search(datagram.bytes.begin(), datagram.bytes.end(),
                                      std::begin(password), std::end(password)),
                          datagram.bytes.end());
            }
        }
        EXPECT_EQ(match.serverHook.drops().badTag, 0u);
        EXPECT_EQ(match.serverHook.drops().replayed, 0u);
    }
}

// Tokens the server must refuse: each costs it no answer and no state, and is counted.
TEST(SecureSession, aTokenThatIsNotGoodHereGetsNoAnswer) {
    struct Case {
        const char* name;
        ConnectTokenData data;
        SecureKey key;
    };
    std::vector<Case> cases;
    cases.push_back({"expired", tokenData(1), SecureMatch::TokenKey});
    cases.back().data.expiresAt = UnixStart;
    cases.push_back({"another protocol", tokenData(1), SecureMatch::TokenKey});
    cases.back().data.protocolId = ProtocolId + 1;
    cases.push_back({"another key", tokenData(1), keyOf(0x77)});
    cases.push_back({"another server", tokenData(1), SecureMatch::TokenKey});
    cases.back().data.servers = {ThirdAddress};
    for (const Case& refused : cases) {
        SCOPED_TRACE(refused.name);
        SecureMatch match;
        // A token for another server is still offered to this one, as a client would misuse it.
        std::vector<std::uint8_t> token = match.mint(refused.data, refused.key);
        ASSERT_FALSE(token.empty());
        const auto publicPart = readPublicToken(token.data(), token.size());
        ASSERT_TRUE(publicPart.has_value());
        std::vector<std::uint8_t> request(RequestBytes);
        ASSERT_EQ(writeRequest(ProtocolId, publicPart->expiresAt, publicPart->nonce,
                               publicPart->sealed, request),
                  RequestBytes);
        for (int i = 0; i < 5; ++i) match.network.inject(JoinerAddress, AcceptorAddress, request);
        match.network.run(100);
        EXPECT_TRUE(match.sent(AcceptorAddress, JoinerAddress).empty());
        EXPECT_EQ(match.serverHook.sessionCount(), 0u);
        const SecureDrops& drops = match.serverHook.drops();
        EXPECT_EQ(drops.refusedToken + drops.badRequest, 5u);
    }
}

// One token, one session: while it is pending from one address another gets no challenge, and
// once its session is open no address can use it again.
TEST(SecureSession, aTokenServesOneAddressAndOneSessionOnly) {
    SecureMatch match;
    const std::vector<std::uint8_t> token = match.mint(tokenData(1));
    const auto publicPart = readPublicToken(token.data(), token.size());
    ASSERT_TRUE(publicPart.has_value());
    std::vector<std::uint8_t> request(RequestBytes);
    ASSERT_EQ(writeRequest(ProtocolId, publicPart->expiresAt, publicPart->nonce, publicPart->sealed,
                           request),
              RequestBytes);
    match.network.inject(ThirdAddress, AcceptorAddress, request);  // someone saw it first
    match.network.run(50);
    EXPECT_EQ(match.sent(AcceptorAddress, ThirdAddress).size(), 1u);  // a challenge it cannot read

    SecureClient client(match, token);
    ASSERT_TRUE(client.peer.connectTo(AcceptorHost, AcceptorPort, nullptr, 0));
    EXPECT_FALSE(match.network.runUntil([&] { return joined(match, client); }, 1000));
    EXPECT_GT(match.serverHook.drops().reusedToken, 0u);
    EXPECT_TRUE(match.sent(AcceptorAddress, JoinerAddress).empty());

    // A fresh token joins; its own requests, replayed afterwards from elsewhere, get nothing.
    SecureMatch second;
    const std::vector<std::uint8_t> fresh = second.mint(tokenData(2));
    SecureClient owner(second, fresh);
    ASSERT_TRUE(owner.peer.connectTo(AcceptorHost, AcceptorPort, nullptr, 0));
    ASSERT_TRUE(second.network.runUntil([&] { return joined(second, owner); }, 2000));
    const std::vector<std::uint8_t> seen =
        second.sent(JoinerAddress, AcceptorAddress).front().bytes;
    const auto refusals = [&] {
        return second.serverHook.drops().reusedToken + second.serverHook.drops().alreadyConnected;
    };
    const std::uint64_t refusedBefore = refusals();
    second.network.inject(ThirdAddress, AcceptorAddress, seen);
    second.network.run(50);
    EXPECT_TRUE(second.sent(AcceptorAddress, ThirdAddress).empty());
    EXPECT_EQ(refusals(), refusedBefore + 1);
    EXPECT_EQ(second.serverHook.sessionCount(), 1u);
}

// Packets of a session replayed, altered, or sent from another address: none reaches the core.
TEST(SecureSession, replayedAlteredOrMisplacedPacketsReachNothing) {
    SecureMatch match;
    SecureClient client(match, match.mint(tokenData(1)));
    ASSERT_TRUE(client.peer.connectTo(AcceptorHost, AcceptorPort, nullptr, 0));
    ASSERT_TRUE(match.network.runUntil([&] { return joined(match, client); }, 2000));
    const std::uint8_t message[3] = {201, 1, 2};
    const std::size_t before = match.network.log.size();
    ASSERT_TRUE(client.peer.sendBytes(message, 3, SendPriority::Normal, DeliveryMode::BestEffort, 0,
                                      AcceptorAddress, false, false));
    match.network.run(50);
    ASSERT_EQ(match.network.count(match.server, 201), 1);
    std::vector<std::uint8_t> payload;
    for (const simnet::Sent& sent : match.sent(JoinerAddress, AcceptorAddress, before)) {
        if (sent.bytes[0] == static_cast<std::uint8_t>(PacketKind::Payload)) payload = sent.bytes;
    }
    ASSERT_FALSE(payload.empty());

    const SecureDrops dropsBefore = match.serverHook.drops();
    match.network.inject(JoinerAddress, AcceptorAddress, payload);  // replayed
    for (std::size_t i = 0; i < payload.size(); ++i) {              // each byte altered
        std::vector<std::uint8_t> altered = payload;
        altered[i] ^= 0x40;
        match.network.inject(JoinerAddress, AcceptorAddress, altered);
    }
    match.network.inject(ThirdAddress, AcceptorAddress, payload);  // from elsewhere
    match.network.run(50);
    EXPECT_EQ(match.network.count(match.server, 201), 1);
    const SecureDrops& drops = match.serverHook.drops();
    const std::uint64_t dropped =
        (drops.replayed - dropsBefore.replayed) + (drops.badTag - dropsBefore.badTag) +
        (drops.unknownKind - dropsBefore.unknownKind) + (drops.noSession - dropsBefore.noSession) +
        (drops.badRequest - dropsBefore.badRequest) + (drops.badResponse - dropsBefore.badResponse);
    EXPECT_EQ(dropped, payload.size() + 2);
    EXPECT_EQ(joined(match, client), true);
}

// A flood of requests from spoofed sources, replaying one real request and sending noise, takes
// no session and no slot, answers at most one address, and a real player still joins.
TEST(SecureSession, aSpoofedRequestFloodTakesNothingAndARealPlayerStillJoins) {
    SecureMatch match;
    const std::vector<std::uint8_t> seenToken = match.mint(tokenData(5));
    const auto publicPart = readPublicToken(seenToken.data(), seenToken.size());
    ASSERT_TRUE(publicPart.has_value());
    std::vector<std::uint8_t> seenRequest(RequestBytes);
    ASSERT_EQ(writeRequest(ProtocolId, publicPart->expiresAt, publicPart->nonce, publicPart->sealed,
                           seenRequest),
              RequestBytes);
    std::vector<std::uint8_t> noise(RequestBytes, 0x5A);
    noise[0] = static_cast<std::uint8_t>(PacketKind::Request);
    std::size_t floodBytes = 0;
    for (int i = 0; i < 2000; ++i) {
        const PeerAddress spoofed{0x0A000100u + static_cast<std::uint32_t>(i), 5555};
        const auto& datagram = i % 2 == 0 ? seenRequest : noise;
        match.network.inject(spoofed, AcceptorAddress, datagram);
        floodBytes += datagram.size();
    }
    SecureClient client(match, match.mint(tokenData(1)));
    ASSERT_TRUE(client.peer.connectTo(AcceptorHost, AcceptorPort, nullptr, 0));
    ASSERT_TRUE(match.network.runUntil([&] { return joined(match, client); }, 1000));
    EXPECT_EQ(match.serverHook.sessionCount(), 1u);
    PeerAddress list[4];
    std::uint16_t count = 4;
    match.server.listConnections(list, count);
    EXPECT_EQ(count, 1);
    std::size_t answeredBytes = 0;
    for (const simnet::Sent& sent : match.network.log) {
        if (sent.from == AcceptorAddress && sent.to != JoinerAddress) {
            answeredBytes += sent.bytes.size();
        }
    }
    EXPECT_LE(answeredBytes, ChallengeBytes);  // one challenge, to the first spoofed address
    EXPECT_LT(answeredBytes, floodBytes);
}

// A session lasts while the peers above speak (their pings do while they are connected), and
// ends on both sides once they have exchanged nothing for the token's time-out: after the
// connection was dropped, although keep-alives still flow; or when the link is cut.
TEST(SecureSession, aSessionLastsWhileItsPeersSpeakAndEndsAfterTheirSilence) {
    for (const bool cut : {false, true}) {
        SCOPED_TRACE(cut ? "link cut" : "connection dropped");
        SecureMatch match;
        SecureClient client(match, match.mint(tokenData(1)));
        ASSERT_TRUE(client.peer.connectTo(AcceptorHost, AcceptorPort, nullptr, 0));
        ASSERT_TRUE(match.network.runUntil([&] { return joined(match, client); }, 2000));
        match.network.run(30000);  // nothing from the applications: only the peers' pings
        EXPECT_EQ(match.serverHook.sessionCount(), 1u);
        EXPECT_EQ(client.hook.state(), SecureClientHook::State::Connected);

        if (cut) {
            match.network.setBoth(JoinerAddress, AcceptorAddress, simnet::Link{.cut = true});
        } else {
            client.peer.dropConnection(AcceptorAddress, true);
        }
        match.network.run(10000 + 1100);
        EXPECT_EQ(match.serverHook.sessionCount(), 0u);
        EXPECT_EQ(client.hook.state(), SecureClientHook::State::Closed);
    }
}

// A token used for two sessions (at two servers it lists, or after a server forgot it) gets keys
// of its own for each: the same message at the same sequence travels as other bytes.
TEST(SecureSession, eachSessionHasKeysOfItsOwn) {
    ConnectTokenData data = tokenData(4);
    std::vector<std::vector<std::uint8_t>> firstPayloads;
    for (int run = 0; run < 2; ++run) {
        SecureMatch match;  // a fresh server: it remembers nothing of the token
        SecureClient client(match, match.mint(data));
        ASSERT_TRUE(client.peer.connectTo(AcceptorHost, AcceptorPort, nullptr, 0));
        ASSERT_TRUE(match.network.runUntil([&] { return joined(match, client); }, 2000));
        for (const simnet::Sent& sent : match.sent(JoinerAddress, AcceptorAddress)) {
            if (sent.bytes[0] == static_cast<std::uint8_t>(PacketKind::Payload)) {
                firstPayloads.push_back(sent.bytes);  // sequence 0: the join request
                break;
            }
        }
    }
    ASSERT_EQ(firstPayloads.size(), 2u);
    EXPECT_EQ(firstPayloads[0].size(), firstPayloads[1].size());
    EXPECT_NE(firstPayloads[0], firstPayloads[1]);
}

// A client whose server never opens a session gives up within the handshake's limit.
TEST(SecureSession, aHandshakeThatGoesNowhereIsGivenUp) {
    SecureMatch match;
    SecureClient client(match, match.mint(tokenData(1), keyOf(0x33)));  // a key the server lacks
    ASSERT_TRUE(client.peer.connectTo(AcceptorHost, AcceptorPort, nullptr, 0));
    match.network.run(SecureClientHook::HandshakeGiveUpMs + 200);
    EXPECT_EQ(client.hook.state(), SecureClientHook::State::Closed);
    const std::size_t sentBefore = match.sent(JoinerAddress, AcceptorAddress).size();
    match.network.run(2000);
    EXPECT_EQ(match.sent(JoinerAddress, AcceptorAddress).size(), sentBefore);
}

// Keys replaced together retire the previous one at once; rotated, it stays good a while.
TEST(SecureSession, rotatedAndReplacedTokenKeys) {
    const SecureKey newKey = keyOf(0x44);
    struct Case {
        const char* name;
        bool replace;
        bool oldKeyOpens;
    };
    for (const Case& c : {Case{"rotated", false, true}, Case{"replaced", true, false}}) {
        SCOPED_TRACE(c.name);
        SecureMatch match;
        if (c.replace) {
            match.serverHook.setTokenKeys(newKey, std::nullopt);
        } else {
            match.serverHook.rotateTokenKey(newKey);
        }
        SecureClient oldToken(match, match.mint(tokenData(1)), JoinerAddress);
        ASSERT_TRUE(oldToken.peer.connectTo(AcceptorHost, AcceptorPort, nullptr, 0));
        SecureClient newToken(match, match.mint(tokenData(2), newKey), ThirdAddress);
        ASSERT_TRUE(newToken.peer.connectTo(AcceptorHost, AcceptorPort, nullptr, 0));
        match.network.run(1000);
        EXPECT_EQ(newToken.hook.state(), SecureClientHook::State::Connected);
        EXPECT_EQ(oldToken.hook.state() == SecureClientHook::State::Connected, c.oldKeyOpens);
    }
}

// The one call beside connectTo: a started peer without a hook, given one for its token, joins
// the token's first server; a hook without a usable token joins nothing.
TEST(SecureSession, connectWithTokenJoinsTheTokensFirstServer) {
    SecureMatch match;
    SecureClientHook hook(match.network.time, match.mint(tokenData(3)), UnixStart);
    Peer peer(&match.network.time);
    peer.setTimingProfile(TimingProfile::Responsive);
    match.network.attach(peer, JoinerAddress, 1);
    ASSERT_TRUE(connectWithToken(peer, hook, nullptr, 0));
    ASSERT_TRUE(match.network.runUntil(
        [&] {
            return match.network.count(peer, MessageId::JoinAccepted) == 1 &&
                   match.network.count(match.server, MessageId::NewConnection) == 1;
        },
        2000));
    EXPECT_EQ(hook.state(), SecureClientHook::State::Connected);
    peer.shutdown();  // before the hook goes

    SecureClientHook unusable(match.network.time, std::vector<std::uint8_t>(100, 0), UnixStart);
    EXPECT_FALSE(unusable.valid());
    Peer other(&match.network.time);
    match.network.attach(other, ThirdAddress, 1);
    EXPECT_FALSE(connectWithToken(other, unusable, nullptr, 0));
    other.shutdown();
}

// A connection let go ends its session at once on both sides, told with a Disconnect sent three
// times: when the server kicks the player, and when the player leaves. The client id may join
// again at once with a new token.
TEST(SecureSession, aConnectionLetGoEndsItsSessionAtOnceOnBothSides) {
    for (const bool serverKicks : {true, false}) {
        SCOPED_TRACE(serverKicks ? "the server kicks" : "the player leaves");
        SecureMatch match;
        SecureClient client(match, match.mint(tokenData(1)));
        ASSERT_TRUE(client.peer.connectTo(AcceptorHost, AcceptorPort, nullptr, 0));
        ASSERT_TRUE(match.network.runUntil([&] { return joined(match, client); }, 2000));
        const std::size_t logBefore = match.network.log.size();
        if (serverKicks) {
            match.server.dropConnection(JoinerAddress, true);
        } else {
            client.peer.dropConnection(AcceptorAddress, true);
        }
        match.network.run(50);  // a few one-way delays
        EXPECT_EQ(match.serverHook.sessionCount(), 0u);
        EXPECT_EQ(client.hook.state(), SecureClientHook::State::Closed);
        const PeerAddress leaver = serverKicks ? AcceptorAddress : JoinerAddress;
        const PeerAddress other = serverKicks ? JoinerAddress : AcceptorAddress;
        int disconnects = 0;
        for (const simnet::Sent& sent : match.sent(leaver, other, logBefore)) {
            disconnects += sent.bytes[0] == static_cast<std::uint8_t>(PacketKind::Disconnect);
        }
        EXPECT_EQ(disconnects, SecureServerHook::DisconnectCopies);

        SecureClient again(match, match.mint(tokenData(1)), ThirdAddress);
        ASSERT_TRUE(again.peer.connectTo(AcceptorHost, AcceptorPort, nullptr, 0));
        EXPECT_TRUE(match.network.runUntil(
            [&] { return again.hook.state() == SecureClientHook::State::Connected; }, 1000));
    }
}
