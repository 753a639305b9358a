// Round-trip probes (queueRoundTripProbe: the owner's pings and their replies) go with the next
// datagram however full the window is. A round trip that waited for room in the window measures the
// window, not the link: in the classic timing one lost envelope holds the window for a whole
// resend time-out, and an owner that sets the time-out from its round trips would lengthen every
// stall with the one before it, until the connection carried less than it must and its resends
// came too seldom to outlast a run of losses.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <vector>

#include "layer_fixture.h"
#include "link_simulator.h"

namespace {

// What the layers carry here: probes of 9 bytes, the first byte naming them, as the peer's pings
// are; and traffic of 9 bytes that never starts with those.
constexpr std::uint8_t RequestByte = 0xA1;
constexpr std::uint8_t ReplyByte = 0xA2;
constexpr std::uint8_t TrafficByte = 0x10;
constexpr int ProbeBytes = 9;
constexpr int TrafficBytes = 9;

BitBuffer probe(std::uint8_t kind, std::uint32_t index) {
    BitBuffer message(ProbeBytes);
    message.writeUint8(kind);
    for (int i = 0; i < 4; ++i) message.writeUint8(static_cast<std::uint8_t>(index >> (8 * i)));
    for (int i = 0; i < 4; ++i) message.writeUint8(0);
    return message;
}

std::uint32_t indexOf(const Bytes& message) {
    std::uint32_t index = 0;
    for (int i = 0; i < 4; ++i) {
        index |= std::uint32_t{message[1 + static_cast<std::size_t>(i)]} << (8 * i);
    }
    return index;
}

void queueTraffic(DeliveryLayer& layer, int count) {
    for (int i = 0; i < count; ++i) {
        BitBuffer message(TrafficBytes);
        for (int byte = 0; byte < TrafficBytes; ++byte) message.writeUint8(TrafficByte);
        ASSERT_TRUE(layer.queueMessage(message, SendPriority::Normal, DeliveryMode::Guaranteed, 0,
                                       false, LinkedPair::Mtu));
    }
}

// The owner's side of the probes over a pair: a pings b, b answers each ping as it takes it,
// and a notes each round trip. Everything else delivered is counted as traffic.
class Pinger {
public:
    explicit Pinger(LinkedPair& pair) : pair_(pair) {}

    void ping() {
        sentAt_[next_] = pair_.time.nowMs();
        ASSERT_TRUE(pair_.a.queueRoundTripProbe(probe(RequestByte, next_++), pair_.mtu));
    }

    // One tick of the pair, then what each side took.
    void tick() {
        pair_.tick();
        for (const Bytes& message : takeAll(pair_.b)) {
            if (message.size() == ProbeBytes && message[0] == RequestByte) {
                ASSERT_TRUE(
                    pair_.b.queueRoundTripProbe(probe(ReplyByte, indexOf(message)), pair_.mtu));
            } else {
                ++trafficAtB;
            }
        }
        for (const Bytes& message : takeAll(pair_.a)) {
            if (message.size() == ProbeBytes && message[0] == ReplyByte) {
                const auto sent = sentAt_.find(indexOf(message));
                ASSERT_NE(sent, sentAt_.end());
                roundTrips.push_back(pair_.time.nowMs() - sent->second);
                sentAt_.erase(sent);
                if (onRoundTrip) onRoundTrip(roundTrips.back());
            } else {
                ++trafficAtA;
            }
        }
    }

    std::vector<std::int64_t> roundTrips;
    std::function<void(std::int64_t)> onRoundTrip;
    int trafficAtA = 0;
    int trafficAtB = 0;

private:
    LinkedPair& pair_;
    std::map<std::uint32_t, std::int64_t> sentAt_;
    std::uint32_t next_ = 0;
};

const char* timingName(const testing::TestParamInfo<TimingProfile>& param) {
    return param.param == TimingProfile::Responsive ? "responsive" : "classic";
}

class RoundTripProbe : public testing::TestWithParam<TimingProfile> {};

// Both windows full of envelopes that never arrive: the probe and its answer still go at once,
// and only they do. (In the classic timing the window of 10 is full after the first datagram;
// the responsive one counts 64 unacknowledged envelopes.)
TEST_P(RoundTripProbe, goesAtOnceWhileTheWindowIsFull) {
    LinkedPair pair(7, PerfectLink);
    pair.a.setTimingProfile(GetParam());
    pair.b.setTimingProfile(GetParam());
    const auto losesReliable = [](const ParsedEnvelope& envelope) {
        return !envelope.isAck && modeIsReliable(envelope.mode);
    };
    pair.aToB.losesEnvelope = losesReliable;
    pair.bToA.losesEnvelope = losesReliable;
    queueTraffic(pair.a, 100);
    queueTraffic(pair.b, 100);
    Pinger pinger(pair);
    for (int i = 0; i < 300; ++i) pinger.tick();  // 3 s: resends have gone, and been lost
    ASSERT_GT(pair.a.queuedForSending(), 0);
    ASSERT_GT(pair.b.queuedForSending(), 0);
    const std::int32_t waitingAtA = pair.a.queuedForSending();
    const std::int32_t waitingAtB = pair.b.queuedForSending();

    pinger.ping();
    for (int i = 0; i < 100 && pinger.roundTrips.empty(); ++i) pinger.tick();
    ASSERT_EQ(pinger.roundTrips.size(), 1u) << "the probe waited for the window";
    // Out on a's next update, answered on b's next update after it arrived.
    EXPECT_EQ(pinger.roundTrips[0], 2 * PerfectLink.delayMs + 2 * LinkedPair::TickMs);
    EXPECT_EQ(pair.a.queuedForSending(), waitingAtA);
    EXPECT_EQ(pair.b.queuedForSending(), waitingAtB);
}

INSTANTIATE_TEST_SUITE_P(Timings, RoundTripProbe,
                         testing::Values(TimingProfile::Parts, TimingProfile::Responsive),
                         timingName);

// The soak's connection in miniature, in the classic timing: steady guaranteed traffic both
// ways through a fifth of the datagrams lost, so the window keeps waiting for the resend of a
// lost envelope, and an owner that pings every second and sets the resend time-out to six round
// trips, as the peer does. The round trips stay the link's, so the time-out stays at its
// minimum, and the connection keeps pace with its traffic.
TEST(RoundTripProbeClassic, aRoundTripThroughLossIsTheLinksSoTheResendTimeOutStaysPut) {
    constexpr LinkProfile Lossy{.name = "a fifth lost",
                                .lossRate = 0.20,
                                .delayMs = 25,
                                .jitterMs = 15,
                                .reorderDelayMs = 0};
    LinkedPair pair(2027, Lossy);
    Pinger pinger(pair);
    pinger.onRoundTrip = [&](std::int64_t roundTrip) {
        if (roundTrip < 1200) pair.a.setResendTimeout(static_cast<std::uint32_t>(6 * roundTrip));
    };
    constexpr int Seconds = 60;
    constexpr int PerFifty = 2;  // guaranteed messages each side queues every 50 ms
    int queued = 0;
    int pingsWhileTrafficWaited = 0;
    for (int ms = 0; ms < Seconds * 1000; ms += static_cast<int>(LinkedPair::TickMs)) {
        if (ms % 50 == 0) {
            queueTraffic(pair.a, PerFifty);
            queueTraffic(pair.b, PerFifty);
            queued += PerFifty;
        }
        if (ms % 1000 == 0) {
            if (pair.a.queuedForSending() > 0) ++pingsWhileTrafficWaited;
            pinger.ping();
        }
        pinger.tick();
    }
    // The window really did hold traffic back when pings went, and about two thirds of the
    // pings and their answers got through.
    EXPECT_GT(pingsWhileTrafficWaited, Seconds / 4);
    ASSERT_GT(pinger.roundTrips.size(), static_cast<std::size_t>(Seconds / 3));
    const std::int64_t longestLinkRoundTrip =
        2 * (Lossy.delayMs + Lossy.jitterMs) + 2 * LinkedPair::TickMs;
    EXPECT_LE(*std::max_element(pinger.roundTrips.begin(), pinger.roundTrips.end()),
              longestLinkRoundTrip);
    EXPECT_EQ(pair.a.resendTimeoutMs(), DeliveryLayer::MinResendTimeoutMs);
    EXPECT_FALSE(pair.a.connectionLost());
    EXPECT_FALSE(pair.b.connectionLost());
    // Within a few seconds of the end, everything queued has arrived.
    for (int i = 0; i < 500 && !pair.settled(); ++i) pinger.tick();
    EXPECT_TRUE(pair.settled());
    EXPECT_EQ(pinger.trafficAtB, queued);
    EXPECT_EQ(pinger.trafficAtA, queued);
}

// The one bound of a probe is the number span: it takes a number like any new message, and the
// far end tells a resend from a new message of the same number only within the span.
class RoundTripProbeBound : public LayerTest {};

TEST_F(RoundTripProbeBound, aProbeWaitsOnlyForTheNumberSpan) {
    ASSERT_TRUE(send(20));  // number 0: never acknowledged
    ASSERT_EQ(messagesOnly(updateParsed()).size(), 1u);
    for (int i = 1; i < DeliveryLayer::MaxNumberSpan; ++i) {
        ASSERT_TRUE(send(20, DeliveryMode::BestEffort));
    }
    while (!update().empty()) {
    }
    ASSERT_EQ(layer.queuedForSending(), 0);
    ASSERT_TRUE(layer.queueRoundTripProbe(probe(RequestByte, 0), Mtu));
    EXPECT_FALSE(layer.hasWork());
    EXPECT_TRUE(update().empty());
    EXPECT_EQ(layer.queuedForSending(), 1);

    receive({ackOf(0)});
    const auto sent = messagesOnly(updateParsed());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].number, DeliveryLayer::MaxNumberSpan);
    EXPECT_EQ(sent[0].mode, DeliveryMode::BestEffort);
    EXPECT_EQ(sent[0].data.size(), static_cast<std::size_t>(ProbeBytes));
    EXPECT_EQ(layer.queuedForSending(), 0);
}

}  // namespace
