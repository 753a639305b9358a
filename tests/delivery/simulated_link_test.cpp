// Two layers talking through seeded simulated links: every delivery guarantee checked against
// self-checking payloads over thousands of simulated seconds.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "link_simulator.h"
#include "timing_mix.h"

namespace {

// Payload stream tags: which rule the receiver checks a message against.
enum Stream : std::uint8_t {
    BestEffortStream = 0,
    GuaranteedStream = 1,
    InOrderStream = 2,  // + channel * 8
    LatestStream = 3,   // + channel * 8, both Latest modes share the channel's values
};

std::uint8_t streamTag(Stream kind, std::uint8_t channel) {
    return static_cast<std::uint8_t>(kind + channel * 8);
}

// One sending side: queues random traffic and remembers what must arrive.
class TrafficSource {
public:
    TrafficSource(std::uint64_t seed, DeliveryLayer& layer, std::uint32_t idBase)
        : random_(seed), layer_(layer), nextId_(idBase) {}

    struct Mix {
        int bestEffort = 1, bestEffortLatest = 1, guaranteed = 1, inOrder = 1, guaranteedLatest = 1;
        int channels = 4;
        int splitPercent = 5;  // share of messages too large for one datagram
        int largestBytes = 1500;
        int smallBytes = 60;
        int mtu = LinkedPair::Mtu;
    };

    void queue(const Mix& mix) {
        const int total = mix.bestEffort + mix.bestEffortLatest + mix.guaranteed + mix.inOrder +
                          mix.guaranteedLatest;
        int pick = static_cast<int>(random_() % static_cast<std::uint64_t>(total));
        DeliveryMode mode = DeliveryMode::BestEffort;
        for (const auto& [weight, candidate] :
             {std::pair{mix.bestEffort, DeliveryMode::BestEffort},
              std::pair{mix.bestEffortLatest, DeliveryMode::BestEffortLatest},
              std::pair{mix.guaranteed, DeliveryMode::Guaranteed},
              std::pair{mix.inOrder, DeliveryMode::GuaranteedInOrder},
              std::pair{mix.guaranteedLatest, DeliveryMode::GuaranteedLatest}}) {
            if (pick < weight) {
                mode = candidate;
                break;
            }
            pick -= weight;
        }
        const auto channel =
            static_cast<std::uint8_t>(random_() % static_cast<std::uint64_t>(mix.channels));
        const bool large = static_cast<int>(random_() % 100) < mix.splitPercent;
        // mtu - 32 bytes never fit one datagram, so a large BestEffort message is always raised.
        const int bytes =
            large ? mix.mtu - 32 +
                        static_cast<int>(random_() % static_cast<std::uint64_t>(mix.largestBytes -
                                                                                (mix.mtu - 33)))
                  : PayloadHeaderBytes +
                        static_cast<int>(random_() % static_cast<std::uint64_t>(mix.smallBytes));
        // Ordered and sequenced traffic keeps one priority per channel, as senders do: the
        // channel values are only 8 bits, so a channel whose messages overtake each other in the
        // send queues by more than 128 values would be misread at the far end.
        auto priority = static_cast<SendPriority>(random_() % 3);
        if (modeHasChannel(mode)) priority = static_cast<SendPriority>(channel % 3);
        const bool withDigest = random_() % 4 == 0;

        Payload payload;
        payload.id = nextId_++;
        switch (mode) {
            case DeliveryMode::BestEffort:
                payload.stream = large ? GuaranteedStream : BestEffortStream;
                break;
            case DeliveryMode::Guaranteed:
                payload.stream = GuaranteedStream;
                break;
            case DeliveryMode::GuaranteedInOrder:
                payload.stream = streamTag(InOrderStream, channel);
                payload.index = inOrderNext_[channel]++;
                break;
            default:
                payload.stream = streamTag(LatestStream, channel);
                payload.index = latestNext_[channel]++;
                break;
        }
        const BitBuffer message = makePayload(payload, bytes);
        ASSERT_TRUE(layer_.queueMessage(message, priority, mode, channel, withDigest, mix.mtu));
        if (payload.stream == GuaranteedStream || (payload.stream & 7) == InOrderStream) {
            mustArrive.insert(payload.id);
        }
        ++queued;
    }

    std::set<std::uint32_t> mustArrive;
    int queued = 0;

private:
    std::mt19937_64 random_;
    DeliveryLayer& layer_;
    std::uint32_t nextId_;
    std::map<std::uint8_t, std::uint32_t> inOrderNext_;
    std::map<std::uint8_t, std::uint32_t> latestNext_;
};

// One receiving side: checks every delivered message against the rules of its stream.
class DeliveryChecker {
public:
    void takeFrom(DeliveryLayer& layer) {
        std::unique_ptr<std::uint8_t[]> data;
        while (const std::int32_t bits = layer.takeDelivered(data)) {
            Payload payload;
            ASSERT_TRUE(readPayload(data.get(), bits, payload)) << "corrupted message";
            ++delivered;
            const int times = ++timesDelivered_[payload.id];
            const std::uint8_t kind = payload.stream & 7;
            const std::uint8_t channel = static_cast<std::uint8_t>(payload.stream >> 3);
            if (kind == InOrderStream) {
                ASSERT_EQ(payload.index, inOrderExpected_[channel])
                    << "in-order channel " << int(channel) << " out of order";
                ++inOrderExpected_[channel];
            } else if (kind == LatestStream) {
                auto newest = latestNewest_.find(channel);
                ASSERT_TRUE(newest == latestNewest_.end() || payload.index > newest->second)
                    << "Latest channel " << int(channel) << " delivered " << payload.index
                    << " after " << newest->second;
                latestNewest_[channel] = payload.index;
            }
            ASSERT_EQ(times, 1) << "message " << payload.id << " delivered twice";
        }
    }

    int timesDelivered(std::uint32_t id) const {
        const auto found = timesDelivered_.find(id);
        return found == timesDelivered_.end() ? 0 : found->second;
    }

    int delivered = 0;

private:
    std::map<std::uint32_t, int> timesDelivered_;
    std::map<std::uint8_t, std::uint32_t> inOrderExpected_;
    std::map<std::uint8_t, std::uint32_t> latestNewest_;
};

struct SoakResult {
    int queuedAtoB = 0;
    int deliveredAtB = 0;
    int deliveredAtBWithinWindow = 0;  // in the first 20000 ms of traffic
    std::int64_t settleMs = 0;
};

// Runs traffic both ways for trafficMs, then until everything is acknowledged.
void runSoak(std::uint64_t seed, const LinkProfile& profile, const TrafficSource::Mix& mix,
             int messagesPerTick, std::int64_t trafficMs, SoakResult* result = nullptr,
             const TimingRules& rulesA = TimingRules::classic(),
             const TimingRules& rulesB = TimingRules::classic()) {
    SCOPED_TRACE(seedNote(seed, profile));
    LinkedPair pair(seed, profile, 100000, mix.mtu);
    pair.a.setTimingRules(rulesA);
    pair.b.setTimingRules(rulesB);
    TrafficSource fromA(seed * 7 + 1, pair.a, 0);
    TrafficSource fromB(seed * 7 + 2, pair.b, 1u << 30);
    DeliveryChecker atA;
    DeliveryChecker atB;

    const std::int64_t start = pair.time.nowMs();
    int deliveredWithinWindow = -1;
    while (pair.time.nowMs() - start < trafficMs) {
        if (deliveredWithinWindow < 0 && pair.time.nowMs() - start >= 20000) {
            deliveredWithinWindow = atB.delivered;
        }
        for (int i = 0; i < messagesPerTick; ++i) {
            fromA.queue(mix);
            fromB.queue(mix);
        }
        pair.tick();
        atB.takeFrom(pair.b);
        atA.takeFrom(pair.a);
        ASSERT_FALSE(pair.a.connectionLost() || pair.b.connectionLost());
        if (testing::Test::HasFatalFailure()) return;
    }
    const std::int64_t trafficEnd = pair.time.nowMs();
    while (!pair.settled() && pair.time.nowMs() - trafficEnd < 3600 * 1000) {
        pair.tick();
        atB.takeFrom(pair.b);
        atA.takeFrom(pair.a);
        if (testing::Test::HasFatalFailure()) return;
    }
    ASSERT_TRUE(pair.settled()) << "still sending an hour after the traffic stopped";
    for (std::uint32_t id : fromA.mustArrive) ASSERT_EQ(atB.timesDelivered(id), 1) << id;
    for (std::uint32_t id : fromB.mustArrive) ASSERT_EQ(atA.timesDelivered(id), 1) << id;
    EXPECT_EQ(pair.a.dropCounts().digestFailures, 0u);
    EXPECT_EQ(pair.a.dropCounts().badSplitPieces, 0u);
    EXPECT_EQ(pair.b.dropCounts().evictedSplitPieces, 0u);
    EXPECT_EQ(pair.b.dropCounts().droppedHeldMessages, 0u);
    if (result != nullptr) {
        result->queuedAtoB = fromA.queued;
        result->deliveredAtB = atB.delivered;
        result->deliveredAtBWithinWindow = deliveredWithinWindow;
        result->settleMs = pair.time.nowMs() - trafficEnd;
    }
}

void runSoak(std::uint64_t seed, const LinkProfile& profile, const TrafficSource::Mix& mix,
             int messagesPerTick, std::int64_t trafficMs, SoakResult* result, TimingProfile timingA,
             TimingProfile timingB) {
    runSoak(seed, profile, mix, messagesPerTick, trafficMs, result, timingRulesFor(timingA),
            timingRulesFor(timingB));
}

}  // namespace

TEST(SimulatedLink, everyModeKeepsItsPromiseOverATerribleLink) {
    TrafficSource::Mix mix;
    for (std::uint64_t seed : {1u, 2u, 3u}) {
        runSoak(seed, TerribleLink, mix, 1, 120 * 1000);
        if (HasFatalFailure()) return;
    }
}

// Acknowledgements, resends, new messages and pieces share datagrams in every proportion over
// a terrible link; the pair fails the test on any datagram over its limit.
TEST(SimulatedLink, noDatagramExceedsTheLimitAtAnyMtu) {
    for (int mtu : {512, 576, 577, 579, 1400, 1403, 8000}) {
        SCOPED_TRACE("mtu " + std::to_string(mtu));
        TrafficSource::Mix mix;
        mix.mtu = mtu;
        mix.splitPercent = 10;
        mix.largestBytes = 3 * mtu;
        mix.smallBytes = mtu / 4;
        runSoak(static_cast<std::uint64_t>(mtu), TerribleLink, mix, 2, 30 * 1000);
        if (HasFatalFailure() || HasNonfatalFailure()) return;
    }
}

// The timing profiles change only when envelopes go, never what: a layer of either profile keeps
// every promise to one of the other, in both directions, and to one of its own.
TEST(SimulatedLink, timingProfilesInteroperateOverATerribleLink) {
    const struct {
        TimingProfile a;
        TimingProfile b;
    } cases[] = {{TimingProfile::Parts, TimingProfile::Responsive},
                 {TimingProfile::Responsive, TimingProfile::Responsive}};
    TrafficSource::Mix mix;
    for (const auto& c : cases) {
        for (std::uint64_t seed : {4u, 5u}) {
            SCOPED_TRACE("profiles " + std::to_string(static_cast<int>(c.a)) + " and " +
                         std::to_string(static_cast<int>(c.b)));
            runSoak(seed, TerribleLink, mix, 1, 60 * 1000, nullptr, c.a, c.b);
            if (testing::Test::HasFatalFailure()) return;
        }
    }
}

// Each rule of a timing may be taken on its own: every mix of the resend, window and
// acknowledgement rules of the two named timings keeps every promise over a terrible link, to a
// classic layer and to a responsive one, in both directions. The loss time goes with the resend
// rule, whose longest time-out must fit into it several times.
TEST(SimulatedLink, everyMixOfTheTwoTimingsRulesKeepsEveryPromise) {
    const TimingRules named[] = {TimingRules::classic(), TimingRules::responsive()};
    TrafficSource::Mix mix;
    for (int pick = 0; pick < 8; ++pick) {
        const TimingRules& resends = named[pick & 1];
        const TimingRules& window = named[(pick >> 1) & 1];
        const TimingRules& acks = named[(pick >> 2) & 1];
        TimingRules mixed = withRules(TimingRules::classic(), RuleGroup::Resends, resends);
        mixed = withRules(mixed, RuleGroup::Window, window);
        mixed = withRules(mixed, RuleGroup::Acknowledgements, acks);
        for (const TimingRules& other : named) {
            SCOPED_TRACE(std::string("resends ") + timingName(resends) + ", window " +
                         timingName(window) + ", acknowledgements " + timingName(acks) +
                         "; far end " + timingName(other));
            runSoak(6, TerribleLink, mix, 1, 60 * 1000, nullptr, mixed, other);
            if (testing::Test::HasFatalFailure()) return;
        }
    }
}

TEST(SimulatedLink, perfectLinkDeliversEverythingOnce) {
    TrafficSource::Mix mix;
    SoakResult result;
    runSoak(11, PerfectLink, mix, 3, 60 * 1000, &result);
    EXPECT_EQ(result.deliveredAtB, result.queuedAtoB);
}

// The numbers wrap in less than 20000 ms at this rate, as long as a filter that forgot after a
// time would keep them; a new message must never be taken for a duplicate (a reliable one would
// be acknowledged and then lost).
TEST(SimulatedLink, numbersWrappingWithinTheDuplicateWindowLoseNothing) {
    TrafficSource::Mix mix;
    mix.bestEffortLatest = mix.inOrder = mix.guaranteedLatest = 0;
    // Mostly BestEffort: under loss every reliable envelope stuck at the head of the window
    // holds back all new messages, so a large reliable share could not keep up the rate.
    mix.bestEffort = 39;
    mix.guaranteed = 1;
    mix.splitPercent = 0;
    mix.smallBytes = 20;
    SoakResult result;
    runSoak(21, LossyLink, mix, 6, 60 * 1000, &result);
    // 600 messages a second each way, and the numbers really did wrap within the window.
    EXPECT_EQ(result.queuedAtoB, 36000);
    EXPECT_GT(result.deliveredAtBWithinWindow, NumberSpace);
}

// A round trip measured while the link was choked can ask for a time-out longer than the loss
// time. Held to a quarter of it, a lost envelope is still resent in time: the window fills up
// behind it, and with nothing new going out only the resend can draw the next acknowledgement.
TEST(SimulatedLink, aHugeResendTimeOutStillResendsBeforeTheConnectionCountsAsLost) {
    constexpr LinkProfile FivePercentLoss{"5% loss", 0.05, 0.0, 0.0, 20, 0, 0};
    for (std::uint64_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seedNote(seed, FivePercentLoss));
        LinkedPair pair(seed, FivePercentLoss);
        for (std::uint32_t timeoutMs : {24780u, 0xFFFFFFFFu}) {
            pair.a.setResendTimeout(timeoutMs);
            EXPECT_EQ(pair.a.resendTimeoutMs(), DeliveryLayer::MaxResendTimeoutMs);
        }
        pair.b.setResendTimeout(24780);
        DeliveryChecker atB;
        const std::int64_t start = pair.time.nowMs();
        std::int64_t sentFrames = 0;
        std::set<std::uint32_t> mustArrive;
        while (pair.time.nowMs() - start < 120 * 1000) {
            // A 60 Hz stream of reliable messages.
            for (; sentFrames * 1000 < (pair.time.nowMs() - start) * 60; ++sentFrames) {
                Payload payload;
                payload.id = static_cast<std::uint32_t>(sentFrames);
                payload.stream = GuaranteedStream;
                const BitBuffer message = makePayload(payload, 40);
                ASSERT_TRUE(pair.a.queueMessage(message, SendPriority::Normal,
                                                DeliveryMode::Guaranteed, 0, false, pair.mtu));
                mustArrive.insert(payload.id);
            }
            pair.tick();
            atB.takeFrom(pair.b);
            ASSERT_FALSE(pair.a.connectionLost()) << "at " << pair.time.nowMs() - start << " ms";
        }
        // Every lost envelope holds the stream back for a time-out, so the backlog takes a while.
        for (int tick = 0; tick < 360000 && !pair.settled(); ++tick) {
            pair.tick();
            atB.takeFrom(pair.b);
            ASSERT_FALSE(pair.a.connectionLost());
        }
        ASSERT_TRUE(pair.settled());
        for (std::uint32_t id : mustArrive) ASSERT_EQ(atB.timesDelivered(id), 1) << id;
    }
}

// A burst far larger than the window, queued at once on one channel with the window grown to its
// largest: a lost datagram leaves the channel's oldest message unacknowledged while the later
// ones are acknowledged, and the messages after it must wait rather than reuse its value. In
// both profiles, so also with the in-order channel a whole span ahead.
TEST(SimulatedLink, aBurstOnOneChannelNeverOutrunsItsSequenceValues) {
    constexpr LinkProfile SomeLoss{"1% loss", 0.01, 0.0, 0.0, 20, 0, 0};
    const struct {
        DeliveryMode mode;
        int mtu;
    } cases[] = {{DeliveryMode::GuaranteedInOrder, 8000},
                 {DeliveryMode::GuaranteedInOrder, 1400},
                 {DeliveryMode::GuaranteedInOrder, 576},
                 {DeliveryMode::GuaranteedLatest, 8000},
                 {DeliveryMode::GuaranteedLatest, 1400}};
    for (const auto& c : cases) {
        for (const TimingProfile profile : {TimingProfile::Parts, TimingProfile::Responsive}) {
            SCOPED_TRACE("mode " + std::to_string(static_cast<int>(c.mode)) + ", mtu " +
                         std::to_string(c.mtu) + ", profile " +
                         std::to_string(static_cast<int>(profile)));
            constexpr int MessageCount = 60000;
            LinkedPair pair(5, SomeLoss, 100000, c.mtu);
            pair.a.setTimingProfile(profile);
            pair.b.setTimingProfile(profile);
            const auto kind =
                c.mode == DeliveryMode::GuaranteedInOrder ? InOrderStream : LatestStream;
            for (int i = 0; i < MessageCount; ++i) {
                Payload payload;
                payload.id = static_cast<std::uint32_t>(i);
                payload.stream = streamTag(kind, 3);
                payload.index = static_cast<std::uint32_t>(i);
                const BitBuffer message = makePayload(payload, 40);
                ASSERT_TRUE(
                    pair.a.queueMessage(message, SendPriority::Urgent, c.mode, 3, false, pair.mtu));
            }
            DeliveryChecker atB;
            for (int tick = 0; tick < 100000 && !pair.settled(); ++tick) {
                pair.tick();
                atB.takeFrom(pair.b);
                if (testing::Test::HasFatalFailure()) return;
            }
            ASSERT_TRUE(pair.settled());
            if (c.mode == DeliveryMode::GuaranteedInOrder) {
                EXPECT_EQ(atB.delivered, MessageCount);
            } else {
                EXPECT_EQ(atB.timesDelivered(MessageCount - 1), 1);
            }
            EXPECT_EQ(pair.b.dropCounts().droppedHeldMessages, 0u);
        }
    }
}

// A copy that arrives 20 to 30 s after the resend that stood in for it, long past the time in
// which a filter that forgets after a time would still catch it: no message of any mode may come
// out twice, in either profile, and no new message may be taken for a repeat. At 100 messages a
// second each way the numbers come round in 80 s, and a late copy lies at most some 3000 numbers
// behind the newest. The traffic is spread over all 32 channels, so that a Latest channel's
// 8-bit values move on by far less than 128 in that time: a value whose message its sender gave
// up on (unreliable, or older than one acknowledged) could otherwise not be told from a newer one.
TEST(SimulatedLink, aCopyArrivingLongAfterTheFirstIsNotDeliveredAgain) {
    TrafficSource::Mix mix;
    mix.channels = ChannelCount;
    for (const TimingProfile profile : {TimingProfile::Parts, TimingProfile::Responsive}) {
        for (std::uint64_t seed : {1u, 2u}) {
            SCOPED_TRACE(profile == TimingProfile::Parts ? "parts" : "responsive");
            SoakResult result;
            runSoak(seed, HeldBackLink, mix, 1, 90 * 1000, &result, profile, profile);
            if (testing::Test::HasFatalFailure()) return;
            EXPECT_EQ(result.queuedAtoB, 9000);
        }
    }
}

// A message whose acknowledgements keep getting lost while the traffic goes on is resent again
// and again, each copy coming long after the first was taken in; it is delivered once, in both
// profiles. Slow traffic loses them for 30 s, well past 20000 ms, after which a filter that
// forgot after a time took a copy for a new message. Fast traffic, BestEffort behind a
// Guaranteed message a tick, loses them for 3 s: the sender must hold its numbers within
// MaxNumberSpan of the message all the while, also when resends reorder what awaits
// acknowledgement, or the numbers run half the space ahead and its copies read as new messages.
TEST(SimulatedLink, aMessageWhoseAcknowledgementsKeepGettingLostIsDeliveredOnce) {
    constexpr LinkProfile SomeLoss{"2% loss", 0.02, 0.0, 0.0, 20, 5, 0};
    TrafficSource::Mix slow;
    TrafficSource::Mix fast;
    fast.bestEffortLatest = fast.inOrder = fast.guaranteedLatest = 0;
    fast.bestEffort = 20;
    fast.guaranteed = 1;
    fast.splitPercent = 0;
    fast.smallBytes = 20;
    const struct {
        const char* name;
        const TrafficSource::Mix& mix;
        int messagesPerTick;
        int ticksPerMessage;
        std::int64_t lostForMs;
    } cases[] = {{"slow", slow, 1, 2, 30000}, {"fast", fast, 21, 1, 3000}};
    for (const TimingProfile profile : {TimingProfile::Parts, TimingProfile::Responsive}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " +
                         (profile == TimingProfile::Parts ? "parts" : "responsive"));
            LinkedPair pair(7, SomeLoss);
            pair.a.setTimingProfile(profile);
            pair.b.setTimingProfile(profile);
            // The message: the first to go, so number 0.
            Payload payload;
            payload.id = 1u << 31;
            payload.stream = GuaranteedStream;
            ASSERT_TRUE(pair.a.queueMessage(makePayload(payload, 30), SendPriority::Urgent,
                                            DeliveryMode::Guaranteed, 0, false, pair.mtu));
            const std::int64_t start = pair.time.nowMs();
            pair.bToA.losesEnvelope = [&](const ParsedEnvelope& envelope) {
                return envelope.isAck && envelope.number == 0 &&
                       pair.time.nowMs() - start < c.lostForMs;
            };
            TrafficSource fromA(11, pair.a, 0);
            DeliveryChecker atB;
            for (int tick = 0; pair.time.nowMs() - start < c.lostForMs + 10000; ++tick) {
                if (tick % c.ticksPerMessage == 0) {
                    for (int i = 0; i < c.messagesPerTick; ++i) fromA.queue(c.mix);
                }
                pair.tick();
                atB.takeFrom(pair.b);
                ASSERT_FALSE(pair.a.connectionLost())
                    << "at " << pair.time.nowMs() - start << " ms, window " << pair.a.window()
                    << ", awaiting " << pair.a.awaitingAcknowledgement() << ", queued "
                    << pair.a.queuedForSending() << ", resent " << pair.a.envelopesResent();
                if (testing::Test::HasFatalFailure()) return;
            }
            for (int tick = 0; tick < 360000 && !pair.settled(); ++tick) {
                pair.tick();
                atB.takeFrom(pair.b);
                if (testing::Test::HasFatalFailure()) return;
            }
            ASSERT_TRUE(pair.settled());
            EXPECT_EQ(atB.timesDelivered(payload.id), 1);
            for (std::uint32_t id : fromA.mustArrive) ASSERT_EQ(atB.timesDelivered(id), 1) << id;
            EXPECT_GT(pair.b.dropCounts().duplicates, c.lostForMs / 1000 / 2);
        }
    }
}
