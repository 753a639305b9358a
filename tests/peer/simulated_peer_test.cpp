// Peers over the simulated network, in simulated time: joining through loss, losing a cut
// link, keeping a lossy one, the two timing profiles side by side, static data through a
// server, and the peer's timers across the wrap of the millisecond clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include "delivery/duplicate_filter.h"
#include "delivery/link_simulator.h"
#include "foundation/inbound_message_pool.h"
#include "peer/peer.h"
#include "peer/send_batch.h"
#include "peer/server_peer.h"
#include "peer/wire_bytes.h"
#include "simulated_network.h"

using simnet::AcceptorAddress;
using simnet::AcceptorHost;
using simnet::AcceptorPort;
using simnet::address;
using simnet::JoinerAddress;
using simnet::Link;
using simnet::Network;

namespace {

const char* profileName(TimingProfile profile) {
    return profile == TimingProfile::Responsive ? "responsive" : "parts";
}

// A joiner and an acceptor on one network.
struct Pair {
    Pair(std::uint64_t seed, TimingProfile joinerProfile, TimingProfile acceptorProfile,
         Link link = Link{})
        : network(seed), joiner(&network.time), acceptor(&network.time) {
        network.defaultLink = link;
        joiner.setTimingProfile(joinerProfile);
        acceptor.setTimingProfile(acceptorProfile);
        network.attach(joiner, JoinerAddress, 4);
        network.attach(acceptor, AcceptorAddress, 4);
        acceptor.setMaxIncoming(4);
    }

    bool joined() {
        return network.count(joiner, MessageId::JoinAccepted) == 1 &&
               network.count(acceptor, MessageId::NewConnection) == 1;
    }
    bool join(std::int64_t limitMs = 10000) {
        return joiner.connectTo(AcceptorHost, AcceptorPort, nullptr, 0) &&
               network.runUntil([&] { return joined(); }, limitMs);
    }

    Network network;
    Peer joiner;
    Peer acceptor;
};

std::vector<std::int64_t> requestTimes(const Network& network) {
    return network.sendTimes(JoinerAddress, AcceptorAddress, MessageId::JoinRequest, 1);
}

}  // namespace

// --- Joining ---

// The joiner repeats its request every 200 ms until the acceptance comes, and the acceptor
// answers each repeat with the acceptance again without taking it for a rejoin.
TEST(SimulatedJoin, responsiveJoinThroughTwentyPercentLossRepeatsOnScheduleAndCompletes) {
    int underTwoSeconds = 0;
    for (std::uint64_t seed = 1; seed <= 10; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Pair pair(seed, TimingProfile::Responsive, TimingProfile::Responsive, Link{0.20, 10});
        const std::int64_t startMs = pair.network.time.nowMs();
        ASSERT_TRUE(pair.join());
        const std::int64_t acceptedAt =
            pair.network.first(pair.joiner, MessageId::JoinAccepted)->atMs;
        pair.network.run(2000);

        const auto times = requestTimes(pair.network);
        ASSERT_FALSE(times.empty());
        for (std::size_t k = 0; k < times.size(); ++k) {
            EXPECT_EQ(times[k], startMs + 200 * static_cast<std::int64_t>(k));
        }
        EXPECT_LE(times.back(), acceptedAt);
        EXPECT_GT(times.back() + 200, acceptedAt);  // no repeat was due but left out
        EXPECT_EQ(pair.network.count(pair.acceptor, MessageId::Rejoined), 0);
        EXPECT_EQ(pair.network.count(pair.acceptor, MessageId::NewConnection), 1);
        EXPECT_EQ(pair.joiner.slotOfAddress(AcceptorAddress), 0);
        EXPECT_EQ(pair.acceptor.slotOfAddress(JoinerAddress), 0);
        underTwoSeconds += acceptedAt - startMs < 2000 ? 1 : 0;
    }
    std::printf("joins through 20%% loss done within 2 s: %d of 10\n", underTwoSeconds);
}

TEST(SimulatedJoin, requestIsRepeatedForItsTenSecondLifeInResponsiveAndSentOnceInParts) {
    for (const TimingProfile profile : {TimingProfile::Parts, TimingProfile::Responsive}) {
        SCOPED_TRACE(profileName(profile));
        Pair pair(7, profile, profile, Link{0.0, 10, true});
        const std::int64_t startMs = pair.network.time.nowMs();
        ASSERT_TRUE(pair.joiner.connectTo(AcceptorHost, AcceptorPort, nullptr, 0));
        pair.network.run(15000);
        const auto times = requestTimes(pair.network);
        const std::size_t expected = profile == TimingProfile::Responsive ? 51 : 1;
        ASSERT_EQ(times.size(), expected);
        for (std::size_t k = 0; k < times.size(); ++k) {
            EXPECT_EQ(times[k], startMs + 200 * static_cast<std::int64_t>(k));
        }
        // An acceptance after the request's life is no answer to it.
        pair.network.link(JoinerAddress, AcceptorAddress).cut = false;
        pair.network.run(1000);
        EXPECT_EQ(pair.joiner.slotOfAddress(AcceptorAddress), -1);
    }
}

// A lost acceptance: the acceptor holds an unconfirmed slot, the repeat is answered with the
// acceptance again, and the application hears of one new connection, never of a rejoin.
TEST(SimulatedJoin, repeatAfterALostAcceptanceIsAnsweredAgainAndIsNoRejoin) {
    Pair pair(3, TimingProfile::Responsive, TimingProfile::Parts);
    pair.network.link(AcceptorAddress, JoinerAddress).cut = true;
    ASSERT_TRUE(pair.joiner.connectTo(AcceptorHost, AcceptorPort, nullptr, 0));
    pair.network.run(1100);
    EXPECT_EQ(pair.acceptor.slotOfAddress(JoinerAddress), 0);
    EXPECT_EQ(
        pair.network.sendTimes(AcceptorAddress, JoinerAddress, MessageId::JoinAccepted, 11).size(),
        6u);  // at 10, 210, ... 1010 ms
    pair.network.link(AcceptorAddress, JoinerAddress).cut = false;
    ASSERT_TRUE(pair.network.runUntil([&] { return pair.joined(); }, 1000));
    pair.network.run(1000);
    EXPECT_EQ(pair.network.count(pair.acceptor, MessageId::Rejoined), 0);
    EXPECT_EQ(pair.network.count(pair.acceptor, MessageId::NewConnection), 1);
    EXPECT_EQ(pair.network.count(pair.joiner, MessageId::JoinAccepted), 1);
}

// --- Losing and keeping connections ---

// Once the link is cut both ways, each side reports the loss the first pass after its silence
// limit has passed since the last datagram it heard.
TEST(SimulatedLoss, cutLinkIsReportedOnBothSidesAtTheSilenceLimit) {
    for (const TimingProfile profile : {TimingProfile::Parts, TimingProfile::Responsive}) {
        SCOPED_TRACE(profileName(profile));
        Pair pair(11, profile, profile);
        ASSERT_TRUE(pair.join());
        pair.network.run(3000);
        const std::int64_t cutAt = pair.network.time.nowMs();
        pair.network.setBoth(JoinerAddress, AcceptorAddress, Link{0.0, 10, true});
        ASSERT_TRUE(pair.network.runUntil(
            [&] {
                return pair.network.count(pair.joiner, MessageId::ConnectionDropped) == 1 &&
                       pair.network.count(pair.acceptor, MessageId::ConnectionDropped) == 1;
            },
            30000));
        const std::uint32_t limit = profile == TimingProfile::Responsive
                                        ? Peer::ResponsiveSilenceLimitMs
                                        : Peer::SilenceLimitMs;
        for (Peer* side : {&pair.joiner, &pair.acceptor}) {
            const PeerAddress own = side == &pair.joiner ? JoinerAddress : AcceptorAddress;
            const std::int64_t lostAt =
                pair.network.first(*side, MessageId::ConnectionDropped)->atMs;
            EXPECT_EQ(lostAt, pair.network.lastArrivalAt(own) + limit + 1);
            if (profile == TimingProfile::Responsive) {
                EXPECT_LE(lostAt - cutAt, 5000);
            }
        }
        EXPECT_EQ(pair.joiner.slotOfAddress(AcceptorAddress), -1);
        EXPECT_EQ(pair.acceptor.slotOfAddress(JoinerAddress), -1);
    }
}

// A quiet responsive connection is pinged every 200 ms after 200 ms of quiet, which keeps a
// link at 20% loss each way from looking silent for 4 s; reliable traffic all arrives, in order.
TEST(SimulatedLoss, responsiveConnectionAtTwentyPercentLossLivesSixtySeconds) {
    for (std::uint64_t seed = 21; seed <= 23; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Pair pair(seed, TimingProfile::Responsive, TimingProfile::Responsive);
        ASSERT_TRUE(pair.join());
        pair.network.setBoth(JoinerAddress, AcceptorAddress, Link{0.20, 10});
        constexpr int Count = 120;  // one every 500 ms for 60 s
        for (int i = 0; i < Count; ++i) {
            const std::uint8_t message[3] = {200, static_cast<std::uint8_t>(i >> 8),
                                             static_cast<std::uint8_t>(i)};
            pair.joiner.sendBytes(message, 3, SendPriority::Normal, DeliveryMode::GuaranteedInOrder,
                                  1, AcceptorAddress, false, false);
            pair.network.run(500);
        }
        pair.network.run(10000);
        EXPECT_EQ(pair.network.count(pair.joiner, MessageId::ConnectionDropped), 0);
        EXPECT_EQ(pair.network.count(pair.acceptor, MessageId::ConnectionDropped), 0);
        EXPECT_EQ(pair.joiner.slotOfAddress(AcceptorAddress), 0);
        EXPECT_EQ(pair.acceptor.slotOfAddress(JoinerAddress), 0);
        int next = 0;
        for (const auto& message : pair.network.messagesOf(pair.acceptor)) {
            if (message.bytes.size() == 3 && message.bytes[0] == 200) {
                EXPECT_EQ((message.bytes[1] << 8) | message.bytes[2], next);
                ++next;
            }
        }
        EXPECT_EQ(next, Count);
    }
}

// --- Both profiles on one connection ---

namespace {

struct ModeCase {
    DeliveryMode mode;
    std::uint8_t channel;
};
constexpr ModeCase Modes[] = {{DeliveryMode::BestEffort, 1},
                              {DeliveryMode::BestEffortLatest, 2},
                              {DeliveryMode::Guaranteed, 3},
                              {DeliveryMode::GuaranteedInOrder, 4},
                              {DeliveryMode::GuaranteedLatest, 5}};
constexpr int MessagesPerMode = 60;

void sendEveryMode(Network& network, Peer& from, PeerAddress to) {
    for (int i = 0; i < MessagesPerMode; ++i) {
        for (const ModeCase& mode : Modes) {
            const std::uint8_t message[3] = {201, mode.channel, static_cast<std::uint8_t>(i)};
            from.sendBytes(message, 3, SendPriority::Normal, mode.mode, mode.channel, to, false,
                           false);
        }
        network.run(20);
    }
}

// What arrived of each mode keeps that mode's promise.
void checkEveryMode(const std::vector<simnet::Received>& received) {
    for (const ModeCase& mode : Modes) {
        SCOPED_TRACE("channel " + std::to_string(mode.channel));
        std::vector<int> indexes;
        for (const auto& message : received) {
            if (message.bytes.size() == 3 && message.bytes[0] == 201 &&
                message.bytes[1] == mode.channel) {
                indexes.push_back(message.bytes[2]);
            }
        }
        switch (mode.mode) {
            case DeliveryMode::Guaranteed: {
                std::vector<int> sorted = indexes;
                std::sort(sorted.begin(), sorted.end());
                ASSERT_EQ(sorted.size(), static_cast<std::size_t>(MessagesPerMode));
                for (int i = 0; i < MessagesPerMode; ++i) EXPECT_EQ(sorted[i], i);
                break;
            }
            case DeliveryMode::GuaranteedInOrder:
                ASSERT_EQ(indexes.size(), static_cast<std::size_t>(MessagesPerMode));
                for (int i = 0; i < MessagesPerMode; ++i) EXPECT_EQ(indexes[i], i);
                break;
            case DeliveryMode::GuaranteedLatest:
                ASSERT_FALSE(indexes.empty());
                EXPECT_EQ(indexes.back(), MessagesPerMode - 1);
                [[fallthrough]];
            case DeliveryMode::BestEffortLatest:
                for (std::size_t i = 1; i < indexes.size(); ++i)
                    EXPECT_LT(indexes[i - 1], indexes[i]);
                break;
            case DeliveryMode::BestEffort: {
                std::vector<int> sorted = indexes;
                std::sort(sorted.begin(), sorted.end());
                EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
                EXPECT_GT(sorted.size(), 0u);
                break;
            }
        }
    }
}

}  // namespace

TEST(SimulatedProfiles, partsAndResponsivePeersJoinEitherWayAndExchangeEveryDeliveryMode) {
    const std::pair<TimingProfile, TimingProfile> cases[] = {
        {TimingProfile::Parts, TimingProfile::Responsive},
        {TimingProfile::Responsive, TimingProfile::Parts}};
    for (const auto& [joinerProfile, acceptorProfile] : cases) {
        SCOPED_TRACE(std::string("joiner ") + profileName(joinerProfile) + ", acceptor " +
                     profileName(acceptorProfile));
        Pair pair(31, joinerProfile, acceptorProfile, Link{0.10, 15});
        ASSERT_TRUE(pair.join(20000));
        sendEveryMode(pair.network, pair.joiner, AcceptorAddress);
        sendEveryMode(pair.network, pair.acceptor, JoinerAddress);
        pair.network.run(30000);
        checkEveryMode(pair.network.messagesOf(pair.acceptor));
        checkEveryMode(pair.network.messagesOf(pair.joiner));
        EXPECT_EQ(pair.network.count(pair.joiner, MessageId::ConnectionDropped), 0);
        EXPECT_EQ(pair.network.count(pair.acceptor, MessageId::ConnectionDropped), 0);
    }
}

// --- Static data through a server ---

// A server keeps and relays a system's static data up to Peer::MaxStaticDataBytes; longer data
// is neither kept nor relayed (every other connection would have to carry it).
TEST(SimulatedServer, staticDataIsKeptAndRelayedUpToTheLimitOnly) {
    const PeerAddress serverAddress = address("10.0.0.9", 6000);
    const PeerAddress otherAddress = address("10.0.0.3", 4000);
    for (const std::int32_t size : {1, Peer::MaxStaticDataBytes, Peer::MaxStaticDataBytes + 1}) {
        SCOPED_TRACE("static data of " + std::to_string(size) + " bytes");
        Network network(41);
        ServerPeer server(&network.time);
        Peer other(&network.time);
        Peer joiner(&network.time);
        network.attachServer(server, serverAddress, 8);
        network.attach(other, otherAddress, 2);
        network.attach(joiner, JoinerAddress, 2);
        ASSERT_TRUE(other.connectTo("10.0.0.9", 6000, nullptr, 0));
        ASSERT_TRUE(network.runUntil(
            [&] { return network.count(server, MessageId::NewConnection) == 1; }, 2000));
        std::vector<std::uint8_t> data(static_cast<std::size_t>(size));
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
        joiner.setStaticData(JoinerAddress, data.data(), size);
        ASSERT_TRUE(joiner.connectTo("10.0.0.9", 6000, nullptr, 0));
        network.run(5000);

        const bool withinLimit = size <= Peer::MaxStaticDataBytes;
        BitBuffer* kept = server.getStaticData(JoinerAddress);
        ASSERT_NE(kept, nullptr);
        ASSERT_EQ(kept->bytesUsed(), withinLimit ? size : 0);
        if (withinLimit) {
            EXPECT_TRUE(std::equal(data.begin(), data.end(), kept->data()));
        }
        int relays = 0;
        for (const auto& message : network.messagesOf(other)) {
            if (message.bytes.size() < 8 || message.bytes[0] != MessageId::RelayedStaticData ||
                readLe16(message.bytes.data() + 5) != JoinerAddress.port) {
                continue;
            }
            ++relays;
            ASSERT_EQ(message.bytes.size(), static_cast<std::size_t>(8 + size));
            EXPECT_EQ(message.bytes[7], MessageId::StaticData);
            EXPECT_TRUE(std::equal(data.begin(), data.end(), message.bytes.begin() + 8));
        }
        EXPECT_EQ(relays, withinLimit ? 1 : 0);
    }
}

// --- Timers across the wrap ---

namespace {

// The sender times of the PingRequests in the datagrams from one address to another.
std::vector<std::uint32_t> pingTimes(const Network& network, PeerAddress from, PeerAddress to) {
    std::vector<std::uint32_t> times;
    for (const auto& sent : network.log) {
        if (sent.from != from || sent.to != to) continue;
        for (const ParsedEnvelope& envelope : parseDatagram(sent.bytes)) {
            if (!envelope.isAck && envelope.data.size() == 9 &&
                envelope.data[0] == MessageId::PingRequest) {
                times.push_back(readLe32(envelope.data.data() + 1));
            }
        }
    }
    return times;
}

}  // namespace

TEST(SimulatedTimers, listingsSeedsAndPingsKeepTheirPaceAcrossTheClockWrap) {
    constexpr std::int64_t StartMs = (std::int64_t{1} << 32) - 12000;  // 12 s before the wrap
    const PeerAddress serverAddress = address("10.0.0.9", 6000);
    Network network(51, StartMs);
    ServerPeer server(&network.time);
    Peer client(&network.time);
    network.attachServer(server, serverAddress, 8);
    network.attach(client, JoinerAddress, 2);
    server.startSeedBroadcast();
    network.tick();  // both timers fire first, with nobody connected
    ASSERT_TRUE(client.connectTo("10.0.0.9", 6000, nullptr, 0));
    ASSERT_TRUE(network.runUntil(
        [&] {
            return network.count(client, MessageId::ConnectionListing) == 1 &&
                   network.count(client, MessageId::RandomSeedUpdate) == 1;
        },
        1000));
    // 31 s across the wrap; the client says something every 100 ms, so the connection is never
    // quiet and the server pings it at its ordinary pace.
    for (int step = 0; step < 310; ++step) {
        const std::uint8_t chatter = 60;
        client.sendBytes(&chatter, 1, SendPriority::Normal, DeliveryMode::BestEffort, 0,
                         serverAddress, false, false);
        network.run(100);
    }
    // The newcomer's listing, then one 30 s after the first; the newcomer's seeds, then one
    // every 9 s.
    EXPECT_EQ(network.count(client, MessageId::ConnectionListing), 2);
    EXPECT_EQ(network.count(client, MessageId::RandomSeedUpdate), 4);
    auto times = pingTimes(network, serverAddress, JoinerAddress);
    ASSERT_GE(times.size(), 6u);
    EXPECT_LT(times.back(), 1u << 31);  // made after the wrap
    // The join brings two within a round trip: the timer's first, and the answer to the
    // joiner's NewConnection. The timer's keep their pace from the first.
    EXPECT_LT(times[1] - times[0], 100u);
    times.erase(times.begin() + 1);
    for (std::size_t i = 1; i < times.size(); ++i) {
        EXPECT_TRUE(isTimeBefore(times[i - 1] + Peer::PingIntervalMs, times[i]))
            << "ping at " << times[i] << " after one at " << times[i - 1];
    }
}

// An update pass is due exactly when something falls due: nothing without connections, joins
// or traffic; a join request's repeat; a connection's next ping.
TEST(SimulatedTimers, anUpdatePassIsDueWhenSomethingFallsDueAndNeverOtherwise) {
    Pair pair(5, TimingProfile::Responsive, TimingProfile::Responsive);
    EXPECT_EQ(pair.acceptor.msUntilDue(), DeliveryLayer::NothingDueMs);
    ASSERT_TRUE(pair.joiner.connectTo(AcceptorHost, AcceptorPort, nullptr, 0));
    EXPECT_EQ(pair.joiner.msUntilDue(), TimingRules::responsive().joinRepeatIntervalMs);
    ASSERT_TRUE(pair.network.runUntil([&] { return pair.joined(); }, 1000));
    pair.network.run(200);
    for (Peer* peer : {&pair.joiner, &pair.acceptor}) {
        EXPECT_GT(peer->msUntilDue(), 0u);
        EXPECT_LE(peer->msUntilDue(), TimingRules::responsive().pingIntervalMs + 1);
    }
    pair.joiner.dropConnection(AcceptorAddress, true);
    pair.network.run(2100);  // the per-second figures fall to 0 and stay there
    for (Peer* peer : {&pair.joiner, &pair.acceptor}) {
        EXPECT_EQ(peer->msUntilDue(), DeliveryLayer::NothingDueMs);
    }
}

// --- Two peers: joining, round trips, static data, leaving ---

namespace {

// A pair joined over a perfect link (10 ms each way) with the handshake's traffic settled.
struct JoinedPair : Pair {
    explicit JoinedPair(std::uint64_t seed = 61)
        : Pair(seed, TimingProfile::Parts, TimingProfile::Parts) {}
    void joinAndSettle() {
        ASSERT_TRUE(join(1000));
        network.run(200);
    }
};

// The process of another system: the network's clock moved by a fixed offset.
class ShiftedTimeSource final : public TimeSource {
public:
    ShiftedTimeSource(const TimeSource& source, std::int64_t shift)
        : base(source), shiftMs(shift) {}
    std::int64_t nowMs() const override { return base.nowMs() + shiftMs; }

private:
    const TimeSource& base;
    std::int64_t shiftMs;
};

}  // namespace

TEST(SimulatedPair, connectToJoinsAndBothSidesLearnTheirAddresses) {
    JoinedPair pair;
    pair.joinAndSettle();
    const auto* announced = pair.network.first(pair.acceptor, MessageId::NewConnection);
    ASSERT_EQ(announced->bytes.size(), 9u);
    EXPECT_EQ(readRawAddress(announced->bytes.data() + 1), AcceptorAddress);
    EXPECT_EQ(announced->sender, JoinerAddress);
    EXPECT_EQ(pair.network.first(pair.joiner, MessageId::JoinAccepted)->sender, AcceptorAddress);
    EXPECT_EQ(pair.joiner.getExternalAddress(AcceptorAddress), JoinerAddress);
    EXPECT_EQ(pair.acceptor.getExternalAddress(JoinerAddress), AcceptorAddress);
    // Both sides send their static data on joining.
    EXPECT_EQ(pair.network.count(pair.acceptor, MessageId::StaticData), 1);
    EXPECT_EQ(pair.network.count(pair.joiner, MessageId::StaticData), 1);
}

// Each side pings twice on joining. Over 10 ms each way a round trip is the two delays: the
// answer goes out as the request is received. A request made by the update pass itself, after
// its sending, waits one pass of 1 ms more: the joiner's timer ping, its last, takes 21 ms;
// its ping on the acceptance and both of the acceptor's (made while a datagram is received)
// take 20.
TEST(SimulatedPair, pingsMeasureRoundTripsOnBothSides) {
    JoinedPair pair;
    pair.joinAndSettle();
    struct Expected {
        Peer* side;
        PeerAddress other;
        std::int32_t last;
        std::int32_t lowest;
        std::int32_t average;
    };
    for (const Expected& expected : {Expected{&pair.joiner, AcceptorAddress, 21, 20, 20},
                                     Expected{&pair.acceptor, JoinerAddress, 20, 20, 20}}) {
        EXPECT_EQ(expected.side->getLastRoundTrip(expected.other), expected.last);
        EXPECT_EQ(expected.side->getLowestRoundTrip(expected.other), expected.lowest);
        EXPECT_EQ(expected.side->getAverageRoundTrip(expected.other), expected.average);
    }
}

// While both windows wait for the resends of envelopes that a cut lost, a ping and its answer
// still go at once: the round trip is the link's, not the wait for those resends (about a
// second), which the classic resend time-out of six round trips would otherwise follow.
TEST(SimulatedPair, aPingAndItsAnswerGoWhateverTheWindow) {
    JoinedPair pair;
    pair.joinAndSettle();
    pair.joiner.setPeriodicPing(false);
    pair.acceptor.setPeriodicPing(false);
    pair.network.setBoth(JoinerAddress, AcceptorAddress, Link{.cut = true});
    // The first twenty fill the window (of 10) in one datagram each way; the second twenty wait.
    const std::uint8_t message[] = {MessageId::FirstApplicationId, 1};
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 20; ++i) {
            ASSERT_TRUE(pair.joiner.sendBytes(message, 2, SendPriority::Normal,
                                              DeliveryMode::Guaranteed, 0, AcceptorAddress, false,
                                              false));
            ASSERT_TRUE(pair.acceptor.sendBytes(message, 2, SendPriority::Normal,
                                                DeliveryMode::Guaranteed, 0, JoinerAddress, false,
                                                false));
        }
        pair.network.run(50);
    }
    pair.network.setBoth(JoinerAddress, AcceptorAddress, Link{});
    ASSERT_EQ(pair.joiner.getQueuedForSending(), 20);
    ASSERT_EQ(pair.acceptor.getQueuedForSending(), 20);

    pair.joiner.ping(AcceptorAddress);
    pair.network.run(2000);
    // Out with the next pass, 1 ms on, and answered as it arrived.
    EXPECT_EQ(pair.joiner.getLastRoundTrip(AcceptorAddress), 21);
}

TEST(SimulatedPair, staticDataIsStoredAndQueuedOnArrival) {
    JoinedPair pair;
    const std::uint8_t data[] = {7, 8, 9};
    pair.joiner.setStaticData(JoinerAddress, data, 3);
    pair.joinAndSettle();
    const auto* arrived = pair.network.first(pair.acceptor, MessageId::StaticData);
    ASSERT_NE(arrived, nullptr);
    EXPECT_EQ(arrived->bytes, (std::vector<std::uint8_t>{MessageId::StaticData, 7, 8, 9}));
    BitBuffer* stored = pair.acceptor.getStaticData(JoinerAddress);
    ASSERT_NE(stored, nullptr);
    ASSERT_EQ(stored->bytesUsed(), 3);
    EXPECT_TRUE(std::equal(data, data + 3, stored->data()));
}

TEST(SimulatedPair, leaveNoticeDropsTheConnectionAndCarriesTheStaticData) {
    JoinedPair pair;
    const std::uint8_t data[] = {5, 6};
    pair.joiner.setStaticData(JoinerAddress, data, 2);
    pair.joinAndSettle();
    pair.joiner.dropConnection(AcceptorAddress, true);
    EXPECT_EQ(pair.joiner.slotOfAddress(AcceptorAddress), -1);
    pair.network.run(100);
    ASSERT_EQ(pair.network.count(pair.acceptor, MessageId::LeaveNotice), 1);
    const auto* left = pair.network.first(pair.acceptor, MessageId::LeaveNotice);
    EXPECT_EQ(left->sender, JoinerAddress);
    EXPECT_EQ(left->bytes, (std::vector<std::uint8_t>{MessageId::LeaveNotice, 5, 6}));
    EXPECT_EQ(left->bitLength, 24);
    EXPECT_EQ(pair.acceptor.slotOfAddress(JoinerAddress), -1);
}

TEST(SimulatedPair, shutdownTellsTheOtherSide) {
    JoinedPair pair;
    pair.joinAndSettle();
    pair.joiner.shutdown();
    pair.network.run(100);
    EXPECT_EQ(pair.network.count(pair.acceptor, MessageId::LeaveNotice), 1);
    EXPECT_EQ(pair.acceptor.slotOfAddress(JoinerAddress), -1);
    EXPECT_EQ(pair.joiner.nextMessage(), nullptr);
}

// An in-order envelope repeated after the duplicate window is dropped, not delivered again,
// and the peer's drop counts, which the server's metrics show, include it.
TEST(SimulatedPair, aLateInOrderRepeatIsDroppedAndCountedByThePeer) {
    JoinedPair pair;
    pair.joinAndSettle();
    const std::uint8_t message[] = {MessageId::FirstApplicationId, 0xA5, 0xA5, 0xA5, 0xA5};
    ASSERT_TRUE(pair.joiner.sendBytes(message, sizeof message, SendPriority::Normal,
                                      DeliveryMode::GuaranteedInOrder, 3, AcceptorAddress, false,
                                      false));
    pair.network.run(100);
    ASSERT_EQ(pair.network.count(pair.acceptor, MessageId::FirstApplicationId), 1);
    std::vector<std::uint8_t> carrier;
    for (const simnet::Sent& sent : pair.network.log) {
        const auto& bytes = sent.bytes;
        if (sent.from == JoinerAddress && std::search(bytes.begin(), bytes.end(), message + 1,
                                                      message + sizeof message) != bytes.end()) {
            carrier = bytes;
        }
    }
    ASSERT_FALSE(carrier.empty());

    pair.network.run(DuplicateFilter::WindowMs + 1000);
    ASSERT_NE(pair.acceptor.slotOfAddress(JoinerAddress), -1);
    pair.acceptor.receiveDatagram(carrier.data(), static_cast<std::int32_t>(carrier.size()),
                                  JoinerAddress);
    pair.network.run(100);
    EXPECT_EQ(pair.network.count(pair.acceptor, MessageId::FirstApplicationId), 1);
    EXPECT_EQ(pair.acceptor.getDropCounts().lateInOrderRepeats, 1u);
}

// A caller that drives the peer itself says when it has handed in every datagram that
// arrived: the acknowledgements then go at once, as the receive thread sends them when its
// socket runs dry, instead of when they fall due.
TEST(SimulatedPair, aDrivenPeerToldItHasCaughtUpAcknowledgesAtOnce) {
    for (const bool caughtUp : {false, true}) {
        SCOPED_TRACE(caughtUp ? "told" : "not told");
        Pair pair(67, TimingProfile::Responsive, TimingProfile::Responsive);
        ASSERT_TRUE(pair.join(1000));
        pair.network.run(200);
        // The message reaches the acceptor only by hand, and nothing else then comes from the
        // joiner to be answered.
        pair.network.link(JoinerAddress, AcceptorAddress).cut = true;
        const std::uint8_t message[] = {MessageId::FirstApplicationId, 0x5A, 0x5A, 0x5A};
        ASSERT_TRUE(pair.joiner.sendBytes(message, sizeof message, SendPriority::Normal,
                                          DeliveryMode::Guaranteed, 0, AcceptorAddress, false,
                                          false));
        pair.network.run(1);
        std::vector<std::uint8_t> carrier;
        for (const simnet::Sent& sent : pair.network.log) {
            if (sent.from == JoinerAddress &&
                std::search(sent.bytes.begin(), sent.bytes.end(), message + 1,
                            message + sizeof message) != sent.bytes.end()) {
                carrier = sent.bytes;
            }
        }
        ASSERT_FALSE(carrier.empty());

        const std::size_t before = pair.network.log.size();
        pair.acceptor.receiveDatagram(carrier.data(), static_cast<std::int32_t>(carrier.size()),
                                      JoinerAddress);
        if (caughtUp) pair.acceptor.receiveCaughtUp();
        const auto answers = std::count_if(
            pair.network.log.begin() + static_cast<std::ptrdiff_t>(before), pair.network.log.end(),
            [](const simnet::Sent& sent) { return sent.from == AcceptorAddress; });
        EXPECT_EQ(answers, caughtUp ? 1 : 0);
        pair.network.run(50);
        EXPECT_EQ(pair.network.count(pair.acceptor, MessageId::FirstApplicationId), 1);
        EXPECT_EQ(pair.joiner.getAwaitingAcknowledgement(), 0);
    }
}

// A peer driven as the server's main loop drives its facade, with an update pass only when one
// is asked for or falls due, answers as its woken update thread would: each reply its
// application queues leaves at the next pass, a millisecond later, and resends repair a lossy
// link, in both timings.
TEST(SimulatedPair, aPeerPassedOnlyWhenItsWorkIsDueAnswersAtOnceAndRepairsLoss) {
    for (const TimingProfile profile : {TimingProfile::Parts, TimingProfile::Responsive}) {
        SCOPED_TRACE(profileName(profile));
        // A seed whose losses never hold a reply behind the ones awaiting acknowledgement (few
        // do: most hold some for a resend's wait), and under which the one JoinRequest of the
        // parts timing and its acceptance both cross.
        Pair pair(5, profile, profile, Link{.lossRate = 0.2});
        pair.network.passOnlyWhenDue(pair.acceptor);
        ASSERT_TRUE(pair.join());
        constexpr int Count = 100;
        constexpr std::uint8_t Echo = 0xEC;
        std::vector<std::int64_t> queuedAt(Count, -1);
        std::size_t answered = 0;  // the acceptor's messages answered so far
        const auto echoes = [&] {
            std::vector<int> order;
            for (const simnet::Received& message : pair.network.messagesOf(pair.joiner)) {
                if (message.bytes.size() == 3 && message.bytes[1] == Echo) {
                    order.push_back(message.bytes[2]);
                }
            }
            return order;
        };
        const std::int64_t startMs = pair.network.time.nowMs();
        for (std::int64_t ms = 0; ms < 120000 && echoes().size() < Count; ++ms) {
            if (ms % 5 == 0 && ms / 5 < Count) {
                const std::uint8_t request[] = {MessageId::FirstApplicationId, 0,
                                                static_cast<std::uint8_t>(ms / 5)};
                ASSERT_TRUE(pair.joiner.sendBytes(request, sizeof request, SendPriority::Normal,
                                                  DeliveryMode::GuaranteedInOrder, 0,
                                                  AcceptorAddress, false, false));
            }
            pair.network.tick();
            const auto& taken = pair.network.messagesOf(pair.acceptor);
            for (; answered < taken.size(); ++answered) {
                const simnet::Received& request = taken[answered];
                if (request.bytes.size() != 3 ||
                    request.bytes[0] != MessageId::FirstApplicationId) {
                    continue;
                }
                const std::uint8_t reply[] = {MessageId::FirstApplicationId, Echo,
                                              request.bytes[2]};
                ASSERT_TRUE(pair.acceptor.sendBytes(reply, sizeof reply, SendPriority::Normal,
                                                    DeliveryMode::GuaranteedInOrder, 0,
                                                    JoinerAddress, false, false));
                queuedAt[request.bytes[2]] = pair.network.time.nowMs();
            }
        }
        std::vector<int> expected(Count);
        std::iota(expected.begin(), expected.end(), 0);
        ASSERT_EQ(echoes(), expected);
        // Each reply first left one millisecond after it was queued.
        for (int i = 0; i < Count; ++i) {
            const std::uint8_t reply[] = {Echo, static_cast<std::uint8_t>(i)};
            std::int64_t firstSentAt = -1;
            for (const simnet::Sent& sent : pair.network.log) {
                if (sent.from == AcceptorAddress && sent.atMs >= queuedAt[i] &&
                    std::search(sent.bytes.begin(), sent.bytes.end(), reply, reply + 2) !=
                        sent.bytes.end()) {
                    firstSentAt = sent.atMs;
                    break;
                }
            }
            EXPECT_EQ(firstSentAt - queuedAt[i], 1) << "reply " << i;
        }
        const std::int64_t elapsedMs = pair.network.time.nowMs() - startMs;
        EXPECT_LT(pair.network.passesOf(pair.acceptor), elapsedMs / 2);
    }
}

// A joiner whose clock runs an hour ahead stamps a message with its own time; the acceptor
// reads it in its own clock. Over a symmetric link the offset comes out exact.
TEST(SimulatedPair, timestampIsConvertedIntoTheReceiversClock) {
    constexpr std::int64_t HourMs = 3600000;
    Network network(71);
    ShiftedTimeSource ahead(network.time, HourMs);
    Peer joiner(&ahead);
    Peer acceptor(&network.time);
    network.attach(joiner, JoinerAddress, 2);
    network.attach(acceptor, AcceptorAddress, 2);
    acceptor.setMaxIncoming(2);
    ASSERT_TRUE(joiner.connectTo(AcceptorHost, AcceptorPort, nullptr, 0));
    network.run(200);
    ASSERT_EQ(acceptor.getLastRoundTrip(JoinerAddress), 20);
    EXPECT_EQ(acceptor.clockOffsetOf(JoinerAddress), HourMs);

    std::uint8_t stamped[6] = {MessageId::Timestamp, 0, 0, 0, 0, 40};
    const auto sentAt = static_cast<std::uint32_t>(ahead.nowMs());
    const auto sentAtLocal = static_cast<std::uint32_t>(network.time.nowMs());
    writeLe32(stamped + 1, sentAt);
    joiner.sendBytes(stamped, 6, SendPriority::Urgent, DeliveryMode::Guaranteed, 0, AcceptorAddress,
                     false, false);
    // Too short to carry a time: left alone.
    const std::uint8_t cut[4] = {MessageId::Timestamp, 1, 2, 3};
    joiner.sendBytes(cut, 4, SendPriority::Urgent, DeliveryMode::GuaranteedInOrder, 0,
                     AcceptorAddress, false, false);
    network.run(100);
    std::vector<const simnet::Received*> arrived;
    for (const auto& message : network.messagesOf(acceptor)) {
        if (!message.bytes.empty() && message.bytes[0] == MessageId::Timestamp) {
            arrived.push_back(&message);
        }
    }
    ASSERT_EQ(arrived.size(), 2u);
    ASSERT_EQ(arrived[0]->bytes.size(), 6u);
    EXPECT_EQ(readLe32(arrived[0]->bytes.data() + 1), sentAtLocal);
    EXPECT_EQ(arrived[0]->bytes[5], 40);
    EXPECT_EQ(arrived[1]->bytes, std::vector<std::uint8_t>(cut, cut + 4));
}

TEST(SimulatedPair, broadcastReachesEveryoneButTheTarget) {
    JoinedPair pair;
    pair.acceptor.setMaxIncoming(4);
    const PeerAddress otherAddress = address("10.0.0.3", 4000);
    Peer other(&pair.network.time);
    pair.network.attach(other, otherAddress, 2);
    pair.joinAndSettle();
    ASSERT_TRUE(other.connectTo(AcceptorHost, AcceptorPort, nullptr, 0));
    pair.network.run(200);
    ASSERT_EQ(pair.network.count(pair.acceptor, MessageId::NewConnection), 2);
    const std::uint8_t toOthers = 60;
    const std::uint8_t toAll = 61;
    pair.acceptor.sendBytes(&toOthers, 1, SendPriority::Normal, DeliveryMode::Guaranteed, 0,
                            JoinerAddress, true, false);
    pair.acceptor.sendBytes(&toAll, 1, SendPriority::Normal, DeliveryMode::Guaranteed, 0,
                            UnassignedAddress, true, false);
    pair.network.run(100);
    EXPECT_EQ(pair.network.count(other, toOthers), 1);
    EXPECT_EQ(pair.network.count(other, toAll), 1);
    EXPECT_EQ(pair.network.count(pair.joiner, toOthers), 0);
    EXPECT_EQ(pair.network.count(pair.joiner, toAll), 1);
}

// A broadcast of a large message in the responsive profile lets out more datagrams in one update
// pass than one send batch holds; they all go, and each recipient assembles the message whole.
TEST(SimulatedPair, aBroadcastLargerThanASendBatchReachesEveryoneWhole) {
    Pair pair(62, TimingProfile::Responsive, TimingProfile::Responsive);
    const PeerAddress otherAddress = address("10.0.0.3", 4000);
    Peer other(&pair.network.time);
    other.setTimingProfile(TimingProfile::Responsive);
    pair.network.attach(other, otherAddress, 2);
    ASSERT_TRUE(pair.join(1000));
    ASSERT_TRUE(other.connectTo(AcceptorHost, AcceptorPort, nullptr, 0));
    pair.network.run(200);
    ASSERT_EQ(pair.network.count(pair.acceptor, MessageId::NewConnection), 2);

    std::vector<std::uint8_t> message(40 * 537);  // 40 pieces a recipient, 80 datagrams
    for (std::size_t i = 0; i < message.size(); ++i) {
        message[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    message[0] = 62;
    const std::int32_t sentBefore = pair.acceptor.getDatagramsSent();
    const std::int32_t resentBefore = pair.acceptor.getEnvelopesResent();
    ASSERT_TRUE(pair.acceptor.sendBytes(message.data(), static_cast<std::int32_t>(message.size()),
                                        SendPriority::Normal, DeliveryMode::Guaranteed, 0,
                                        UnassignedAddress, true, false));
    pair.network.tick();  // one update pass lets them all out
    EXPECT_GT(pair.acceptor.getDatagramsSent() - sentBefore, SendBatch::MaxDatagrams);
    pair.network.run(100);
    for (const Peer* recipient :
         {static_cast<const Peer*>(&pair.joiner), static_cast<const Peer*>(&other)}) {
        const auto* arrived = pair.network.first(*recipient, 62);
        ASSERT_NE(arrived, nullptr);
        EXPECT_EQ(arrived->bytes, message);
    }
    EXPECT_EQ(pair.acceptor.getEnvelopesResent() - resentBefore, 0);  // none was left behind
}

// A thread's last destructors may still drive a peer after the thread's send batch is gone; the
// peer then sends at once (a batch made anew would leak, which ASan reports).
TEST(SimulatedPair, aPeerDrivenFromAThreadsLastDestructorStillSends) {
    JoinedPair pair;
    pair.joinAndSettle();
    struct SendAtThreadEnd {
        Peer* peer = nullptr;
        ~SendAtThreadEnd() {
            if (peer != nullptr) {
                const std::uint8_t id = 63;
                peer->sendBytes(&id, 1, SendPriority::Normal, DeliveryMode::Guaranteed, 0,
                                JoinerAddress, false, false);
                peer->updateOnce();
            }
        }
    };
    std::thread worker([&] {
        thread_local SendAtThreadEnd late;  // made first, so destroyed last
        late.peer = &pair.acceptor;
        pair.acceptor.updateOnce();  // makes this thread's send batch
    });
    worker.join();
    pair.network.run(100);
    EXPECT_EQ(pair.network.count(pair.joiner, 63), 1);
}

// --- Rejoining after a restart ---

namespace {

// The streams of the restart test: what each side sends, one message of each stream every
// everyMs while it sends. A message is FirstApplicationId, the stream, the sender's life (the
// joiner's process before its restart, or after it), its index (2 bytes), then padding up to its
// length.
struct Stream {
    const char* name;
    DeliveryMode mode;
    std::uint8_t channel;
    int bytes;
    std::int64_t everyMs;
};
constexpr Stream JoinerStreams[] = {
    {"guaranteed", DeliveryMode::Guaranteed, 0, 5, 10},
    {"in order", DeliveryMode::GuaranteedInOrder, 4, 5, 10},
    {"best effort", DeliveryMode::BestEffort, 0, 5, 10},
    {"split", DeliveryMode::Guaranteed, 0, 1500, 100},  // in pieces: split ids start over too
};
constexpr Stream AcceptorStreams[] = {
    {"in order", DeliveryMode::GuaranteedInOrder, 6, 5, 10},
    {"latest", DeliveryMode::GuaranteedLatest, 7, 5, 5},  // 200 values: past the half of 256
};
enum Life : std::uint8_t { OldProcess, WhileDown, NewProcess };

// What one side sent of each stream, by index: when.
using SentTimes = std::vector<std::vector<std::int64_t>>;

// One message of every stream whose time has come, sinceMs into the sending, which lasts
// forMs.
template <std::size_t N>
void sendStreams(Peer& from, PeerAddress to, const Stream (&streams)[N], Life life,
                 std::int64_t sinceMs, std::int64_t forMs, std::int64_t nowMs, SentTimes& sent) {
    sent.resize(N);
    for (std::size_t s = 0; s < N; ++s) {
        const Stream& stream = streams[s];
        if (sinceMs % stream.everyMs != 0 || sinceMs >= forMs) continue;
        const auto index = static_cast<std::uint16_t>(sent[s].size());
        std::vector<std::uint8_t> message(static_cast<std::size_t>(stream.bytes), 0x5A);
        message[0] = MessageId::FirstApplicationId;
        message[1] = static_cast<std::uint8_t>(s);
        message[2] = life;
        message[3] = static_cast<std::uint8_t>(index & 0xFF);
        message[4] = static_cast<std::uint8_t>(index >> 8);
        ASSERT_TRUE(from.sendBytes(message.data(), stream.bytes, SendPriority::Normal, stream.mode,
                                   stream.channel, to, false, false));
        sent[s].push_back(nowMs);
    }
}

// The indexes of one stream's messages of one life that the application took, in the order it
// took them, with the times it took them.
std::vector<std::pair<int, std::int64_t>> takenOf(const std::vector<simnet::Received>& received,
                                                  PeerAddress sender, std::size_t stream,
                                                  Life life) {
    std::vector<std::pair<int, std::int64_t>> taken;
    for (const simnet::Received& message : received) {
        if (message.sender == sender && message.bytes.size() >= 5 &&
            message.bytes[0] == MessageId::FirstApplicationId && message.bytes[1] == stream &&
            message.bytes[2] == life) {
            taken.emplace_back(message.bytes[3] | (message.bytes[4] << 8), message.atMs);
        }
    }
    return taken;
}

// Every message of every stream was taken once, in the order sent, within withinMs of being
// sent or of notBeforeMs, whichever came later. Over a link without loss even the best-effort
// and Latest ones all arrive, and in order.
template <std::size_t N>
void expectAllTaken(const std::vector<simnet::Received>& received, PeerAddress sender,
                    const Stream (&streams)[N], Life life, const SentTimes& sent,
                    std::int64_t withinMs, std::int64_t notBeforeMs = 0) {
    for (std::size_t s = 0; s < N; ++s) {
        SCOPED_TRACE(std::string(streams[s].name) + ", life " + std::to_string(life));
        const auto taken = takenOf(received, sender, s, life);
        EXPECT_EQ(taken.size(), sent[s].size());
        for (std::size_t i = 0; i < taken.size() && i < sent[s].size(); ++i) {
            EXPECT_EQ(taken[i].first, static_cast<int>(i));
            EXPECT_LE(taken[i].second - std::max(sent[s][i], notBeforeMs), withinMs)
                << "message " << i;
        }
    }
}

struct RestartCase {
    TimingProfile profile;
    // The acceptor sends for 200 ms after the crash: that waits for acknowledgement through the
    // silence. (Only under the classic timing: the responsive one takes a connection that
    // awaits acknowledgement for 4 s as lost.)
    bool acceptorSendsWhileDown;
};

// A round trip is 20 ms; the classic timing resends after 1000 ms at the least.
constexpr std::int64_t PromptlyMs = 100;
constexpr std::int64_t ClassicResendMs = 1000;
constexpr std::int64_t StreamForMs = 1000;

void restartAndRejoin(const RestartCase& test) {
    Pair pair(83, test.profile, test.profile);
    Network& network = pair.network;
    ASSERT_TRUE(pair.join());
    network.run(200);

    SentTimes oldJoinerSent;
    SentTimes oldAcceptorSent;
    for (std::int64_t ms = 0; ms < StreamForMs; ++ms) {
        const std::int64_t now = network.time.nowMs();
        sendStreams(pair.joiner, AcceptorAddress, JoinerStreams, OldProcess, ms, StreamForMs, now,
                    oldJoinerSent);
        sendStreams(pair.acceptor, JoinerAddress, AcceptorStreams, OldProcess, ms, StreamForMs, now,
                    oldAcceptorSent);
        network.tick();
    }
    network.run(1000);
    expectAllTaken(network.messagesOf(pair.acceptor), JoinerAddress, JoinerStreams, OldProcess,
                   oldJoinerSent, PromptlyMs);
    expectAllTaken(network.messagesOf(pair.joiner), AcceptorAddress, AcceptorStreams, OldProcess,
                   oldAcceptorSent, PromptlyMs);

    network.restart(pair.joiner, 4);
    network.messagesOf(pair.joiner).clear();
    SentTimes downSent;
    for (std::int64_t ms = 0; test.acceptorSendsWhileDown && ms < 200; ++ms) {
        sendStreams(pair.acceptor, JoinerAddress, AcceptorStreams, WhileDown, ms, 200,
                    network.time.nowMs(), downSent);
        network.tick();
    }
    const auto accepted = [&] { return network.count(pair.joiner, MessageId::JoinAccepted); };
    for (std::int64_t ms = 0; ms < 8000 && accepted() == 0; ++ms) {
        if (ms >= 300 && (ms - 300) % 1000 == 0 &&
            (ms == 300 || test.profile == TimingProfile::Parts)) {
            ASSERT_TRUE(pair.joiner.connectTo(AcceptorHost, AcceptorPort, nullptr, 0));
        }
        network.tick();
    }
    ASSERT_EQ(accepted(), 1);
    ASSERT_EQ(network.count(pair.acceptor, MessageId::Rejoined), 1);
    const std::int64_t backAt = network.time.nowMs();

    SentTimes newJoinerSent;
    SentTimes newAcceptorSent;
    for (std::int64_t ms = 0; ms < StreamForMs; ++ms) {
        const std::int64_t now = network.time.nowMs();
        sendStreams(pair.joiner, AcceptorAddress, JoinerStreams, NewProcess, ms, StreamForMs, now,
                    newJoinerSent);
        sendStreams(pair.acceptor, JoinerAddress, AcceptorStreams, NewProcess, ms, StreamForMs, now,
                    newAcceptorSent);
        network.tick();
    }
    network.run(1000);

    // The new process announced itself, and the acceptor answered with its static data.
    EXPECT_EQ(network.count(pair.acceptor, MessageId::NewConnection), 2);
    EXPECT_EQ(network.count(pair.joiner, MessageId::StaticData), 1);
    expectAllTaken(network.messagesOf(pair.acceptor), JoinerAddress, JoinerStreams, NewProcess,
                   newJoinerSent, PromptlyMs);
    if (!test.acceptorSendsWhileDown) {
        expectAllTaken(network.messagesOf(pair.joiner), AcceptorAddress, AcceptorStreams,
                       NewProcess, newAcceptorSent, PromptlyMs);
    } else {
        // What waited goes at its next resend, and what follows behind it. The in-order channel
        // keeps its order across the two: everything sent while the joiner was down comes first.
        // Only the newest of the Latest values sent meanwhile need arrive.
        const std::int64_t withinMs = ClassicResendMs + PromptlyMs;
        expectAllTaken(network.messagesOf(pair.joiner), AcceptorAddress, AcceptorStreams,
                       NewProcess, newAcceptorSent, withinMs, backAt);
        const Stream(&inOrder)[1] = {AcceptorStreams[0]};
        expectAllTaken(network.messagesOf(pair.joiner), AcceptorAddress, inOrder, WhileDown,
                       SentTimes{downSent[0]}, withinMs, backAt);
        const auto down = takenOf(network.messagesOf(pair.joiner), AcceptorAddress, 0, WhileDown);
        const auto after = takenOf(network.messagesOf(pair.joiner), AcceptorAddress, 0, NewProcess);
        ASSERT_FALSE(down.empty());
        ASSERT_FALSE(after.empty());
        EXPECT_LE(down.back().second, after.front().second);
    }
    for (Peer* side : {&pair.acceptor, &pair.joiner}) {
        const DeliveryDropCounts drops = side->getDropCounts();
        EXPECT_EQ(drops.duplicates, 0u);
        EXPECT_EQ(drops.lateInOrderRepeats, 0u);
        EXPECT_EQ(drops.staleLatest, 0u);
        EXPECT_EQ(drops.badSplitPieces, 0u);
    }
    EXPECT_EQ(network.count(pair.acceptor, MessageId::ConnectionDropped), 0);
    EXPECT_EQ(network.count(pair.joiner, MessageId::ConnectionDropped), 0);
}

}  // namespace

// A joiner that has sent a few hundred messages of every kind dies and starts again on its old
// port, with a connection that numbers its messages, channel values and split messages from 0
// again. It asks to join at once (under the classic timing, where a request goes once, every
// second), and the first request after 5 s of silence is a rejoin. Everything the new process
// sends reaches the acceptor's application within a few round trips, none taken for a repeat of
// the old process's messages; and the acceptor's in-order and Latest messages, whose channel
// values had gone on while the old process lived, reach the new process as promptly. What the
// acceptor sent while the joiner was down reaches the new process too, in order.
TEST(SimulatedRejoin, aRestartedJoinerAndItsAcceptorHearEachOtherAtOnceAfterTheRejoin) {
    for (const RestartCase test :
         {RestartCase{TimingProfile::Parts, false}, RestartCase{TimingProfile::Parts, true},
          RestartCase{TimingProfile::Responsive, false}}) {
        SCOPED_TRACE(std::string(profileName(test.profile)) +
                     (test.acceptorSendsWhileDown ? ", acceptor sends while down" : ""));
        restartAndRejoin(test);
    }
}

// --- The receive queue ---

// A lost datagram holds back a whole in-order channel; the resend that fills the gap then frees
// over a hundred messages at once, which reach the application in their order, none twice.
TEST(SimulatedReceiveQueue, aGapFilledFreesOverAHundredMessagesInOrder) {
    Network network(5);
    Peer joiner(&network.time);
    Peer acceptor(&network.time);
    joiner.setTimingProfile(TimingProfile::Responsive);  // a window wide enough for the burst
    joiner.setDatagramLimit(8000);  // one datagram carries what the channel lets go at once
    network.attach(joiner, JoinerAddress, 1);
    network.attach(acceptor, AcceptorAddress, 1);
    acceptor.setMaxIncoming(1);
    ASSERT_TRUE(joiner.connectTo(AcceptorHost, AcceptorPort, nullptr, 0));
    network.run(200);
    ASSERT_EQ(network.count(acceptor, MessageId::NewConnection), 1);

    constexpr int Burst = 300;
    const auto sendOne = [&](int index) {
        const std::uint8_t message[3] = {202, static_cast<std::uint8_t>(index >> 8),
                                         static_cast<std::uint8_t>(index)};
        joiner.sendBytes(message, 3, SendPriority::Normal, DeliveryMode::GuaranteedInOrder, 0,
                         AcceptorAddress, false, false);
    };
    network.link(JoinerAddress, AcceptorAddress).cut = true;
    sendOne(0);
    network.run(1);  // the first message's datagram is lost
    network.link(JoinerAddress, AcceptorAddress).cut = false;
    for (int index = 1; index < Burst; ++index) sendOne(index);
    network.run(3000);

    std::vector<int> indexes;
    for (const simnet::Received& message : network.messagesOf(acceptor)) {
        if (message.bytes.size() == 3 && message.bytes[0] == 202) {
            indexes.push_back(message.bytes[1] << 8 | message.bytes[2]);
        }
    }
    ASSERT_EQ(indexes.size(), static_cast<std::size_t>(Burst));
    for (int index = 0; index < Burst; ++index) EXPECT_EQ(indexes[index], index);
}

// Under the responsive timing a waiter that messages keep busy looks for the next one before it
// sleeps. Whether the look or the sleep sees a message depends on the threads' timing; either
// way every message is found once, in order, and a wait with nothing to find ends empty.
TEST(SimulatedReceiveQueue, aWaiterThatLooksAgainFindsEveryMessageAndStillTimesOut) {
    for (const TimingProfile profile : {TimingProfile::Parts, TimingProfile::Responsive}) {
        SCOPED_TRACE(profileName(profile));
        Network network(5);
        Peer peer(&network.time);
        peer.setTimingProfile(profile);
        network.attach(peer, JoinerAddress, 1);
        constexpr int Count = 200;
        std::thread feeder([&peer] {
            for (int i = 0; i < Count; ++i) {
                InboundMessage* message = inboundMessagePool().take();
                message->sender = AcceptorAddress;
                message->byteLength = 2;
                message->bitLength = 16;
                message->data = std::make_unique<std::uint8_t[]>(2);
                message->data[0] = 202;
                message->data[1] = static_cast<std::uint8_t>(i);
                peer.requeueMessage(message);
                if (i % 4 == 3) std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        std::vector<int> order;
        for (int waits = 0; order.size() < Count && waits < 2 * Count; ++waits) {
            if (!peer.waitForMessage(5000)) break;
            while (InboundMessage* message = peer.nextMessage()) {
                order.push_back(message->data[1]);
                peer.releaseMessage(message);
            }
        }
        feeder.join();
        ASSERT_EQ(order.size(), static_cast<std::size_t>(Count));
        for (int i = 0; i < Count; ++i) EXPECT_EQ(order[i], i % 256);
        EXPECT_FALSE(peer.waitForMessage(20));
        EXPECT_FALSE(peer.waitForMessage(20));  // the flow has ended: this one sleeps at once
        peer.shutdown();
    }
}

// nextMessage takes every waiting message out of the queue at once: those it has not handed out
// yet still count as waiting, and a message put back goes behind all of them.
TEST(SimulatedReceiveQueue, messagesTakenButNotHandedOutStillWaitAheadOfARequeuedOne) {
    Network network(5);
    Peer peer(&network.time);
    network.attach(peer, JoinerAddress, 1);
    const auto record = [](std::uint8_t id) {
        InboundMessage* message = inboundMessagePool().take();
        message->sender = AcceptorAddress;
        message->byteLength = 1;
        message->bitLength = 8;
        message->data = std::make_unique<std::uint8_t[]>(1);
        message->data[0] = id;
        return message;
    };
    for (const int id : {210, 211, 212}) peer.requeueMessage(record(static_cast<std::uint8_t>(id)));

    InboundMessage* first = peer.nextMessage();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->data[0], 210);
    EXPECT_TRUE(peer.waitForMessage(0));  // 211 and 212 are taken, not yet handed out
    peer.requeueMessage(first);
    peer.requeueMessage(record(213));

    std::vector<int> order;
    while (InboundMessage* message = peer.nextMessage()) {
        order.push_back(message->data[0]);
        peer.releaseMessage(message);
    }
    EXPECT_EQ(order, (std::vector<int>{211, 212, 210, 213}));
    EXPECT_FALSE(peer.waitForMessage(0));

    peer.requeueMessage(record(214));
    peer.requeueMessage(record(215));
    InboundMessage* taken = peer.nextMessage();
    ASSERT_NE(taken, nullptr);
    peer.releaseMessage(taken);
    peer.shutdown();  // frees 215, taken but not handed out; ASan would see it leak otherwise
}

// A message of up to 48 bytes comes in a block its record lends and takes back for a later
// message. Whatever the application does with the block, every message carries exactly its own
// bytes: a block it moved out and freed, or swapped for a one-byte block of its own, is never
// taken back, and ASan sees any block written past its end or after it was freed.
TEST(SimulatedReceiveQueue,
     messagesInLentBlocksKeepTheirOwnBytesWhateverTheProgramDidWithEarlierOnes) {
    Pair pair(11, TimingProfile::Responsive, TimingProfile::Responsive);
    ASSERT_TRUE(pair.join());
    int handled = 0;
    pair.network.beforeRelease(pair.acceptor, [&handled](InboundMessage& message) {
        switch (handled++ % 3) {
            case 1: {
                const std::unique_ptr<std::uint8_t[]> owned = std::move(message.data);
                break;  // freed here, by the program
            }
            case 2:
                message.data = std::make_unique<std::uint8_t[]>(1);
                break;
            default:
                break;  // given back as it came
        }
    });
    const auto bytesOf = [](int index, std::size_t size) {
        std::vector<std::uint8_t> bytes(size);
        bytes[0] = 203;
        for (std::size_t i = 1; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(index * 7 + i);
        return bytes;
    };
    constexpr std::size_t Sizes[] = {48, 1, 47, 49, 2, 300, 48, 20};
    std::vector<std::vector<std::uint8_t>> sent;
    for (int round = 0; round < 30; ++round) {
        for (const std::size_t size : Sizes) {
            sent.push_back(bytesOf(static_cast<int>(sent.size()), size));
            ASSERT_TRUE(pair.joiner.sendBytes(sent.back().data(), static_cast<std::int32_t>(size),
                                              SendPriority::Normal, DeliveryMode::GuaranteedInOrder,
                                              0, AcceptorAddress, false, round % 2 == 1));
        }
        pair.network.run(5);
    }
    pair.network.run(200);

    std::vector<std::vector<std::uint8_t>> received;
    for (const simnet::Received& message : pair.network.messagesOf(pair.acceptor)) {
        if (!message.bytes.empty() && message.bytes[0] == 203) received.push_back(message.bytes);
    }
    EXPECT_EQ(received, sent);
    EXPECT_GT(handled, 0);
}
