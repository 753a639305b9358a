// Two layers talking through seeded simulated links: every delivery guarantee checked against
// self-checking payloads over thousands of simulated seconds.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "link_simulator.h"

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
        const int bytes =
            large ? 544 + static_cast<int>(random_() %
                                           static_cast<std::uint64_t>(mix.largestBytes - 543))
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
        ASSERT_TRUE(
            layer_.queueMessage(message, priority, mode, channel, withDigest, LinkedPair::Mtu));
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
             int messagesPerTick, std::int64_t trafficMs, SoakResult* result = nullptr) {
    SCOPED_TRACE(seedNote(seed, profile));
    LinkedPair pair(seed, profile);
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

}  // namespace

TEST(SimulatedLink, everyModeKeepsItsPromiseOverATerribleLink) {
    TrafficSource::Mix mix;
    for (std::uint64_t seed : {1u, 2u, 3u}) {
        runSoak(seed, TerribleLink, mix, 1, 120 * 1000);
        if (HasFatalFailure()) return;
    }
}

TEST(SimulatedLink, perfectLinkDeliversEverythingOnce) {
    TrafficSource::Mix mix;
    SoakResult result;
    runSoak(11, PerfectLink, mix, 3, 60 * 1000, &result);
    EXPECT_EQ(result.deliveredAtB, result.queuedAtoB);
}

// The numbers wrap in less than the 20000-ms duplicate window at this rate; a new message must
// never be taken for a duplicate (a reliable one would be acknowledged and then lost).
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
