// A client whose address changes keeps its secure session: its packets from the new address are
// taken in, the new address is checked with a challenge only the client there can answer, and
// then the session moves. Nothing moves for a packet that someone else sends from elsewhere.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "peer/peer.h"
#include "peer/simulated_network.h"
#include "secure/secure_packets.h"
#include "secure/secure_session.h"
#include "secure_match.h"

using namespace securetest;
using simnet::AcceptorAddress;
using simnet::AcceptorHost;
using simnet::AcceptorPort;
using simnet::JoinerAddress;

namespace {

const PeerAddress MovedAddress = simnet::address("10.0.9.1", 6100);
constexpr std::uint8_t StreamId = 200;

// A 60 Hz stream each way, numbered, guaranteed in order; the client's address changes in the
// middle of it.
struct MovingStream {
    static constexpr int Messages = 240;
    static constexpr int MoveAt = 120;
    static constexpr std::int64_t PeriodMs = 17;

    explicit MovingStream(TimingProfile profile) : match(profile) {
        match.network.defaultLink.delayMs = 25;
        match.network.keepLog = true;
        client.emplace(match, match.mint(tokenData(1)), JoinerAddress, profile);
    }

    bool join() {
        return client->peer.connectTo(AcceptorHost, AcceptorPort, nullptr, 0) &&
               match.network.runUntil([&] { return joined(match, *client); }, 2000);
    }

    // Sends the stream both ways, moving the client at MoveAt, and lets it all arrive.
    void run() {
        for (int i = 0; i < Messages; ++i) {
            if (i == MoveAt) {
                match.network.rebind(client->peer, MovedAddress);
            }
            const std::uint8_t message[3] = {StreamId, static_cast<std::uint8_t>(i >> 8),
                                             static_cast<std::uint8_t>(i)};
            sentAtMs.push_back(match.network.time.nowMs());
            EXPECT_TRUE(client->peer.sendBytes(message, 3, SendPriority::Normal,
                                               DeliveryMode::GuaranteedInOrder, 0, AcceptorAddress,
                                               false, false));
            // The server knows the client under the address its session began at.
            EXPECT_TRUE(match.server.sendBytes(message, 3, SendPriority::Normal,
                                               DeliveryMode::GuaranteedInOrder, 0, JoinerAddress,
                                               false, false));
            match.network.run(PeriodMs);
        }
        match.network.run(2000);
    }

    // The stream's numbers as one side took them in, and the worst time from send to arrival.
    struct Arrivals {
        std::vector<int> order;
        std::int64_t worstMs = 0;
    };
    Arrivals arrivalsAt(const Peer& peer) {
        Arrivals arrivals;
        for (const simnet::Received& received : match.network.messagesOf(peer)) {
            if (!simnet::Network::hasId(received, StreamId)) continue;
            const std::size_t end = received.bytes.size();
            const int number = (received.bytes[end - 2] << 8) | received.bytes[end - 1];
            arrivals.order.push_back(number);
            arrivals.worstMs = std::max(arrivals.worstMs,
                                        received.atMs - sentAtMs[static_cast<std::size_t>(number)]);
        }
        return arrivals;
    }

    SecureMatch match;
    std::optional<SecureClient> client;
    std::vector<std::int64_t> sentAtMs;
};

std::vector<int> upTo(int count) {
    std::vector<int> numbers(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) numbers[static_cast<std::size_t>(i)] = i;
    return numbers;
}

}  // namespace

// The move in the middle of a stream both ways: every message arrives once and in order, the
// worst of them under two round trips (100 ms here), without a rejoin; the session's packets
// then go to the new address, and the server still names the client as before.
TEST(SecureMigration, aClientThatMovesKeepsItsSessionAndLosesNothing) {
    for (const TimingProfile profile : {TimingProfile::Parts, TimingProfile::Responsive}) {
        SCOPED_TRACE(static_cast<int>(profile));
        MovingStream stream(profile);
        ASSERT_TRUE(stream.join());
        const std::size_t logBefore = stream.match.network.log.size();
        stream.run();

        const auto atServer = stream.arrivalsAt(stream.match.server);
        const auto atClient = stream.arrivalsAt(stream.client->peer);
        EXPECT_EQ(atServer.order, upTo(MovingStream::Messages));
        EXPECT_EQ(atClient.order, upTo(MovingStream::Messages));
        if (profile == TimingProfile::Responsive) {
            EXPECT_LT(atServer.worstMs, 100);
            EXPECT_LT(atClient.worstMs, 100);
        }

        SecureServerHook& hook = stream.match.serverHook;
        EXPECT_EQ(hook.moves(), 1u);
        EXPECT_EQ(hook.currentAddressOf(JoinerAddress), MovedAddress);
        EXPECT_EQ(hook.movedSessions(), (std::vector<MovedSession>{{JoinerAddress, MovedAddress}}));
        EXPECT_EQ(stream.match.network.count(stream.match.server, MessageId::NewConnection), 1);
        EXPECT_EQ(stream.match.network.count(stream.match.server, MessageId::ConnectionDropped), 0);
        EXPECT_EQ(stream.match.network.count(stream.client->peer, MessageId::ConnectionDropped), 0);

        // After the move, everything goes to the new address; the old one hears only what went
        // before the check was answered.
        std::int64_t movedAtMs = -1;
        std::int64_t lastToOldMs = -1;
        for (std::size_t i = logBefore; i < stream.match.network.log.size(); ++i) {
            const simnet::Sent& sent = stream.match.network.log[i];
            if (sent.from == MovedAddress && sent.to == AcceptorAddress && movedAtMs < 0 &&
                sent.bytes[0] == static_cast<std::uint8_t>(PacketKind::PathResponse)) {
                movedAtMs = sent.atMs;
            }
            if (sent.from == AcceptorAddress && sent.to == JoinerAddress) lastToOldMs = sent.atMs;
        }
        ASSERT_GE(movedAtMs, 0);
        EXPECT_LE(lastToOldMs, movedAtMs + 25);  // the answer's one-way trip
    }
}

// A fresh packet of the client's that someone on the path sends on from an address of theirs
// first: its message is taken in (it is the client's), but that address is only challenged,
// never answered with more bytes than came from it, and the session stays where it is. A copy of
// a packet taken in already, from anywhere, costs no trial and gets no answer at all.
TEST(SecureMigration, aPacketSentOnFromElsewhereMovesNothing) {
    SecureMatch match;
    SecureClient client(match, match.mint(tokenData(1)));
    ASSERT_TRUE(client.peer.connectTo(AcceptorHost, AcceptorPort, nullptr, 0));
    ASSERT_TRUE(match.network.runUntil([&] { return joined(match, client); }, 2000));

    // The attacker's copy gets there first: the client's own is held up on its link.
    match.network.link(JoinerAddress, AcceptorAddress).delayMs = 200;
    const std::size_t logBefore = match.network.log.size();
    const std::uint8_t message[3] = {201, 1, 2};
    ASSERT_TRUE(client.peer.sendBytes(message, 3, SendPriority::Normal, DeliveryMode::BestEffort, 0,
                                      AcceptorAddress, false, false));
    match.network.run(1);
    std::vector<std::uint8_t> fresh;
    for (const simnet::Sent& sent : match.sent(JoinerAddress, AcceptorAddress, logBefore)) {
        if (sent.bytes[0] == static_cast<std::uint8_t>(PacketKind::Payload)) fresh = sent.bytes;
    }
    ASSERT_FALSE(fresh.empty());
    std::size_t injected = 0;
    for (int i = 0; i < 5; ++i) {
        match.network.inject(ThirdAddress, AcceptorAddress, fresh);
        injected += fresh.size();
        match.network.run(150);
    }
    match.network.link(JoinerAddress, AcceptorAddress).delayMs = 10;
    match.network.run(300);

    EXPECT_EQ(match.network.count(match.server, 201), 1);  // taken in once
    EXPECT_EQ(match.serverHook.moves(), 0u);
    EXPECT_EQ(match.serverHook.currentAddressOf(JoinerAddress), JoinerAddress);
    std::size_t answered = 0;
    int challenges = 0;
    for (const simnet::Sent& sent : match.sent(AcceptorAddress, ThirdAddress)) {
        answered += sent.bytes.size();
        challenges += sent.bytes[0] == static_cast<std::uint8_t>(PacketKind::PathChallenge);
    }
    EXPECT_GE(challenges, 1);
    EXPECT_LE(answered, injected);
    EXPECT_TRUE(joined(match, client));

    // The same packet again, from a fourth address: a replay, tried against nothing.
    const PeerAddress fourth = simnet::address("10.0.0.4", 4000);
    const std::uint64_t noSessionBefore = match.serverHook.drops().noSession;
    for (int i = 0; i < 50; ++i) match.network.inject(fourth, AcceptorAddress, fresh);
    match.network.run(100);
    EXPECT_EQ(match.serverHook.drops().noSession, noSessionBefore + 50);
    EXPECT_TRUE(match.sent(AcceptorAddress, fourth).empty());
    EXPECT_EQ(match.network.count(match.server, 201), 1);
}

// Forged session packets from spoofed sources, numbered as a session's next packets would be,
// are tried against the session keys only as far as the trial budget goes, answered never, and
// do not stop the real client from moving once they stop.
TEST(SecureMigration, forgedPacketsFromStrangersAreBoundedAndAnsweredNever) {
    SecureMatch match;
    SecureClient client(match, match.mint(tokenData(1)));
    ASSERT_TRUE(client.peer.connectTo(AcceptorHost, AcceptorPort, nullptr, 0));
    ASSERT_TRUE(match.network.runUntil([&] { return joined(match, client); }, 2000));
    const std::size_t logBefore = match.network.log.size();
    for (int i = 0; i < 5000; ++i) {
        std::vector<std::uint8_t> forged(60, static_cast<std::uint8_t>(i));
        forged[0] = static_cast<std::uint8_t>(PacketKind::Payload);
        for (int b = 1; b <= 8; ++b) forged[static_cast<std::size_t>(b)] = 0;
        forged[1] = static_cast<std::uint8_t>(20 + i % 50);  // a near number
        const PeerAddress spoofed{0x0B000000u + static_cast<std::uint32_t>(i), 7000};
        match.network.inject(spoofed, AcceptorAddress, forged);
    }
    match.network.run(50);
    for (std::size_t i = logBefore; i < match.network.log.size(); ++i) {
        const simnet::Sent& sent = match.network.log[i];
        EXPECT_FALSE(sent.from == AcceptorAddress && sent.to != JoinerAddress);
    }
    EXPECT_EQ(match.serverHook.drops().noSession, 5000u);
    EXPECT_EQ(match.serverHook.moves(), 0u);

    match.network.rebind(client.peer, MovedAddress);
    const std::uint8_t message[3] = {201, 1, 2};
    ASSERT_TRUE(client.peer.sendBytes(message, 3, SendPriority::Normal,
                                      DeliveryMode::GuaranteedInOrder, 0, AcceptorAddress, false,
                                      false));
    EXPECT_TRUE(match.network.runUntil([&] { return match.serverHook.moves() == 1; }, 500));
    EXPECT_EQ(match.network.count(match.server, 201), 1);
}
