// A peer runs whatever its TimingRules say, one rule at a time, over the simulated network: the
// join repeats, the silence rules and the rules it hands each connection's delivery layer, each
// set on its own among the others of a named timing.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "delivery/link_simulator.h"
#include "delivery/timing_mix.h"
#include "peer/peer.h"
#include "simulated_network.h"

using simnet::AcceptorAddress;
using simnet::AcceptorHost;
using simnet::AcceptorPort;
using simnet::address;
using simnet::JoinerAddress;
using simnet::Link;
using simnet::Network;

namespace {

constexpr TimingRules Classic = TimingRules::classic();
constexpr TimingRules Responsive = TimingRules::responsive();

// A joiner of the given rules and a classic acceptor on one network.
struct Pair {
    Pair(std::uint64_t seed, const TimingRules& joinerRules, Link link = Link{})
        : network(seed), joiner(&network.time), acceptor(&network.time) {
        network.defaultLink = link;
        joiner.setTimingRules(joinerRules);
        network.attach(joiner, JoinerAddress, 4);
        network.attach(acceptor, AcceptorAddress, 4);
        acceptor.setMaxIncoming(4);
    }

    Network network;
    Peer joiner;
    Peer acceptor;
};

TimingRules withJoinRepeat(TimingRules rules, std::uint32_t intervalMs) {
    rules.joinRepeatIntervalMs = intervalMs;
    return rules;
}

}  // namespace

// An unanswered request goes again as often as the join rule says for its ten-second life,
// whatever the rest of the timing: every 500 ms (a value neither named timing has) from a classic
// peer, once from a responsive one told not to repeat.
TEST(PeerTimingRules, aJoinRequestIsRepeatedAsTheJoinRuleSays) {
    const struct {
        TimingRules rules;
        std::int64_t intervalMs;
        std::size_t requests;
    } cases[] = {
        {withJoinRepeat(Classic, 500), 500, 21},
        {withJoinRepeat(Responsive, 0), 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("every " + std::to_string(c.intervalMs) + " ms");
        Pair pair(7, c.rules, Link{0.0, 10, true});
        const std::int64_t startMs = pair.network.time.nowMs();
        ASSERT_TRUE(pair.joiner.connectTo(AcceptorHost, AcceptorPort, nullptr, 0));
        pair.network.run(15000);
        const auto times =
            pair.network.sendTimes(JoinerAddress, AcceptorAddress, MessageId::JoinRequest, 1);
        ASSERT_EQ(times.size(), c.requests);
        for (std::size_t k = 0; k < times.size(); ++k) {
            EXPECT_EQ(times[k], startMs + c.intervalMs * static_cast<std::int64_t>(k));
        }
    }
}

// A cut link is reported at the silence limit of the side's own rules, and each connection's
// delivery layer runs the window its peer's rules give it: a classic joiner with the responsive
// silence rules reports the loss 4 s after it last heard anything while its window stays
// classic, one with the responsive window has a window of 64 and more (it grows with each
// acknowledgement) and waits the classic 20 s. The classic acceptor waits 20 s with a window of
// 10 either way.
TEST(PeerTimingRules, eachSideKeepsTheSilenceLimitAndWindowOfItsOwnRules) {
    const TimingRules quickSilence = withRules(Classic, RuleGroup::Pings, Responsive);
    const TimingRules wideWindow = withRules(Classic, RuleGroup::Window, Responsive);
    const struct {
        const char* name;
        TimingRules rules;
        std::int64_t lostAfterMs;
        std::int32_t leastWindow;
        std::int32_t mostWindow;
    } cases[] = {
        {"responsive silence", quickSilence, 4000 + 1, 10, 10},
        {"responsive window", wideWindow, 20000 + 1, 64, 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair(11, c.rules);
        ASSERT_TRUE(pair.joiner.connectTo(AcceptorHost, AcceptorPort, nullptr, 0));
        pair.network.run(3000);
        ASSERT_EQ(pair.network.count(pair.acceptor, MessageId::NewConnection), 1);
        EXPECT_GE(pair.joiner.getWindowTotal(), c.leastWindow);
        EXPECT_LE(pair.joiner.getWindowTotal(), c.mostWindow);
        EXPECT_EQ(pair.acceptor.getWindowTotal(), Classic.initialWindow);
        pair.network.setBoth(JoinerAddress, AcceptorAddress, Link{0.0, 10, true});
        ASSERT_TRUE(pair.network.runUntil(
            [&] { return pair.network.count(pair.acceptor, MessageId::ConnectionDropped) == 1; },
            30000));
        ASSERT_EQ(pair.network.count(pair.joiner, MessageId::ConnectionDropped), 1);
        EXPECT_EQ(pair.network.first(pair.joiner, MessageId::ConnectionDropped)->atMs,
                  pair.network.lastArrivalAt(JoinerAddress) + c.lostAfterMs);
        EXPECT_EQ(pair.network.first(pair.acceptor, MessageId::ConnectionDropped)->atMs,
                  pair.network.lastArrivalAt(AcceptorAddress) + Classic.silenceLimitMs + 1);
    }
}

// Redundant copies set on the peer reach its connections' layers: the joiner's messages of the
// marked channel go again, unchanged, in the datagrams after their first, and a classic acceptor
// that knows nothing of them takes each one once and in order through a lossy link. Setting the
// rules whole (setTimingProfile) turns them off again.
TEST(PeerTimingRules, redundantCopiesSetOnThePeerGoAgainAndAPlainAcceptorTakesEachOnce) {
    constexpr std::uint8_t Channel = 2;
    Pair pair(13, Responsive, Link{0.2, 25});
    pair.joiner.setRedundantCopies(1u << Channel, 2);
    EXPECT_EQ(pair.joiner.timingRules().redundantCopies, 2);
    EXPECT_EQ(pair.joiner.timingRules().redundantChannels, 1u << Channel);
    ASSERT_TRUE(pair.joiner.connectTo(AcceptorHost, AcceptorPort, nullptr, 0));
    ASSERT_TRUE(pair.network.runUntil(
        [&] { return pair.network.count(pair.acceptor, MessageId::NewConnection) == 1; }, 5000));

    constexpr int Count = 200;
    for (int i = 0; i < Count; ++i) {
        const std::uint8_t bytes[] = {MessageId::FirstApplicationId, static_cast<std::uint8_t>(i),
                                      static_cast<std::uint8_t>(i >> 8), 0x5A};
        ASSERT_TRUE(pair.joiner.sendBytes(bytes, sizeof bytes, SendPriority::Normal,
                                          DeliveryMode::GuaranteedInOrder, Channel, AcceptorAddress,
                                          false, false));
        pair.network.run(17);
    }
    pair.network.run(3000);

    std::vector<int> taken;
    for (const auto& message : pair.network.messagesOf(pair.acceptor)) {
        if (message.bytes.size() == 4 && message.bytes[0] == MessageId::FirstApplicationId) {
            taken.push_back(message.bytes[1] | message.bytes[2] << 8);
        }
    }
    ASSERT_EQ(taken.size(), static_cast<std::size_t>(Count));
    for (int i = 0; i < Count; ++i) EXPECT_EQ(taken[static_cast<std::size_t>(i)], i);

    // Each message's envelope, as the joiner sent it, by number: how often it went.
    std::vector<int> sends(NumberSpace, 0);
    for (const auto& sent : pair.network.log) {
        if (sent.from != JoinerAddress) continue;
        for (const ParsedEnvelope& envelope : parseDatagram(sent.bytes)) {
            if (!envelope.isAck && envelope.channel == Channel &&
                envelope.mode == DeliveryMode::GuaranteedInOrder) {
                ++sends[envelope.number];
            }
        }
    }
    int withCopies = 0;
    for (int count : sends) withCopies += count >= 3 ? 1 : 0;
    EXPECT_GE(withCopies, Count * 9 / 10) << "the first send and two copies, at least";

    pair.joiner.setTimingProfile(TimingProfile::Responsive);
    EXPECT_EQ(pair.joiner.timingRules(), Responsive);
}

// The path MTU search set on the peer reaches its connections' layers: over a path that carries
// datagrams of up to 1200 bytes the joiner's bulk goes in datagrams of up to that size once the
// search has found it, to a classic acceptor that knows nothing of it and takes every message
// once and in order; the acceptor, not set to search, never sends more than its limit.
TEST(PeerTimingRules, thePathMtuSearchSetOnThePeerFindsThePathsLimit) {
    Link link{0.0, 10};
    link.largestDatagram = 1200 - 28;
    Pair pair(17, Responsive, link);
    pair.joiner.setPathMtuCeiling(1472);
    EXPECT_EQ(pair.joiner.timingRules().pathMtuCeiling, 1472);
    ASSERT_TRUE(pair.joiner.connectTo(AcceptorHost, AcceptorPort, nullptr, 0));
    ASSERT_TRUE(pair.network.runUntil(
        [&] { return pair.network.count(pair.acceptor, MessageId::NewConnection) == 1; }, 5000));

    constexpr int Count = 4000;
    for (int i = 0; i < Count; ++i) {
        std::uint8_t bytes[60] = {MessageId::FirstApplicationId, static_cast<std::uint8_t>(i),
                                  static_cast<std::uint8_t>(i >> 8)};
        ASSERT_TRUE(pair.joiner.sendBytes(bytes, sizeof bytes, SendPriority::Normal,
                                          DeliveryMode::GuaranteedInOrder, 1, AcceptorAddress,
                                          false, false));
        if (i % 20 == 19) pair.network.run(10);
    }
    pair.network.run(5000);

    std::vector<int> taken;
    for (const auto& message : pair.network.messagesOf(pair.acceptor)) {
        if (message.bytes.size() == 60 && message.bytes[0] == MessageId::FirstApplicationId) {
            taken.push_back(message.bytes[1] | message.bytes[2] << 8);
        }
    }
    ASSERT_EQ(taken.size(), static_cast<std::size_t>(Count));
    for (int i = 0; i < Count; ++i) EXPECT_EQ(taken[static_cast<std::size_t>(i)], i);

    std::size_t largestFromJoiner = 0;
    std::size_t largestFromAcceptor = 0;
    std::size_t largeFromJoiner = 0;
    for (const auto& sent : pair.network.log) {
        std::size_t& largest = sent.from == JoinerAddress ? largestFromJoiner : largestFromAcceptor;
        // The probes of sizes the path does not carry are the joiner's only larger datagrams.
        if (sent.bytes.size() <= 1200 - 28) largest = std::max(largest, sent.bytes.size());
        if (sent.from == JoinerAddress && sent.bytes.size() > 576 - 28 &&
            sent.bytes.size() <= 1200 - 28) {
            ++largeFromJoiner;
        }
    }
    EXPECT_GT(largestFromJoiner, 1200u - 28 - 67);
    EXPECT_GT(largeFromJoiner, 100u);
    EXPECT_LE(largestFromAcceptor, 576u - 28);
    EXPECT_EQ(pair.network.counts(JoinerAddress, AcceptorAddress).tooLarge,
              static_cast<std::uint64_t>(std::count_if(
                  pair.network.log.begin(), pair.network.log.end(), [](const auto& s) {
                      return s.from == JoinerAddress && s.bytes.size() > 1200 - 28;
                  })));
}
