// The responsive timing profile: the resend time-out measured from round trips, early resends,
// a window of unacknowledged envelopes, prompt acknowledgements, msUntilWork, and a 60 Hz game
// stream over a lossy link in simulated time.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "layer_fixture.h"
#include "link_simulator.h"

namespace {

class Responsive : public LayerTest {
protected:
    void SetUp() override { layer.setTimingProfile(TimingProfile::Responsive); }

    // Sends one reliable message now and returns its number.
    std::uint16_t sendOne() {
        EXPECT_TRUE(send(10));
        const auto sent = messagesOnly(updateParsed());
        EXPECT_EQ(sent.size(), 1u);
        return sent.empty() ? 0 : sent[0].number;
    }

    // One message acknowledged after roundTripMs: one round-trip sample.
    void measure(std::uint32_t roundTripMs) {
        const std::uint16_t number = sendOne();
        time.advanceMs(roundTripMs);
        receive({ackOf(number)});
    }
};

TEST_F(Responsive, resendTimeOutFollowsTheMeasuredRoundTrips) {
    const struct {
        std::vector<std::uint32_t> samplesMs;
        std::uint32_t timeoutMs;
    } cases[] = {
        {{}, 250},        // nothing measured yet: the most it may be
        {{40}, 120},      // 40 + 4 * 20
        {{40, 40}, 100},  // deviation 15
        {{50, 80}, 159},  // smoothed 53.75, deviation 26.25
        {{100}, 250},     // 300 held to the most
        {{1}, 5},         // 3, raised to the floor
        {{0}, 5},         // at least 1 ms over the round trip, then the floor
        {{20, 20, 20, 20, 20, 20, 20, 20, 200}, 227},  // a sudden long one widens it at once
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.samplesMs));
        for (bool fromPings : {true, false}) {
            layer.resetAll();
            for (std::uint32_t sample : c.samplesMs) {
                if (fromPings) {
                    layer.addRoundTripSample(sample);
                } else {
                    measure(sample);
                }
            }
            EXPECT_EQ(layer.resendTimeoutMs(), c.timeoutMs) << (fromPings ? "pings" : "acks");
        }
    }
    // A steady round trip leaves the time-out 1 ms above it.
    layer.resetAll();
    for (int i = 0; i < 30; ++i) layer.addRoundTripSample(50);
    EXPECT_EQ(layer.resendTimeoutMs(), 51u);
}

TEST_F(Responsive, partsKeepsItsOwnTimeOutRule) {
    DeliveryLayer parts(time);
    parts.addRoundTripSample(40);
    EXPECT_EQ(parts.resendTimeoutMs(), DeliveryLayer::MinResendTimeoutMs);
    parts.setResendTimeout(6 * 40);
    EXPECT_EQ(parts.resendTimeoutMs(), DeliveryLayer::MinResendTimeoutMs);
    parts.setResendTimeout(2400);
    EXPECT_EQ(parts.resendTimeoutMs(), 2400u);
    // The responsive profile measures its own and is not told.
    layer.setResendTimeout(2400);
    EXPECT_EQ(layer.resendTimeoutMs(), DeliveryLayer::ResponsiveMaxResendTimeoutMs);
}

// An envelope that was resent says nothing about the round trip when acknowledged: the
// acknowledgement may answer the first send or the resend.
TEST_F(Responsive, acknowledgementOfAResentEnvelopeIsNoSample) {
    measure(40);
    ASSERT_EQ(layer.resendTimeoutMs(), 120u);
    const std::uint16_t number = sendOne();
    time.advanceMs(119);
    EXPECT_TRUE(update().empty());
    time.advanceMs(1);
    ASSERT_EQ(messagesOnly(updateParsed()).size(), 1u);
    EXPECT_EQ(layer.resendTimeoutMs(), 240u) << "doubled by the time-out";
    time.advanceMs(10);
    receive({ackOf(number)});
    EXPECT_EQ(layer.resendTimeoutMs(), 240u) << "no sample, so still doubled";
    EXPECT_EQ(layer.unacknowledged(), 0);
    measure(40);  // a clean one undoes the doubling
    EXPECT_EQ(layer.resendTimeoutMs(), 100u);
}

// Without acknowledgements the time-out doubles up to 250 ms, so 16 resends come before the
// loss time; the connection counts as lost after more than 4000 ms.
TEST_F(Responsive, backoffIsCappedSoSixteenResendsFitTheLossTime) {
    measure(40);
    ASSERT_TRUE(send(10));
    ASSERT_EQ(update().size(), 1u);
    const std::int64_t sentAt = time.nowMs();
    std::vector<std::int64_t> resendsAt;
    while (!layer.connectionLost()) {
        time.advanceMs(1);
        if (!messagesOnly(updateParsed()).empty()) resendsAt.push_back(time.nowMs() - sentAt);
    }
    EXPECT_EQ(time.nowMs() - sentAt, DeliveryLayer::ResponsiveLostAfterMs + 1);
    ASSERT_GE(resendsAt.size(), 16u);
    EXPECT_EQ(resendsAt[0], 120);
    EXPECT_EQ(resendsAt[1], 120 + 240);
    for (std::size_t i = 2; i < resendsAt.size(); ++i) {
        EXPECT_EQ(resendsAt[i] - resendsAt[i - 1], 250) << i;
    }
    EXPECT_EQ(layer.resendTimeoutMs(), DeliveryLayer::ResponsiveMaxResendTimeoutMs);
}

// Envelopes that time out with no acknowledgement at all since they went are one time-out of the
// link, which may have stopped: the oldest goes alone as a probe and the time-out doubles once.
// The probe goes again a whole doubled time-out later; an acknowledgement before that sends
// whatever is still overdue at once.
TEST_F(Responsive, aSilentTimeOutSendsOneProbeAndTheRestGoOnceTheLinkAnswers) {
    for (bool answered : {false, true}) {
        SCOPED_TRACE(answered ? "the probe is acknowledged" : "no answer");
        layer.resetAll();
        measure(20);
        ASSERT_EQ(layer.resendTimeoutMs(), 60u);
        std::vector<std::uint16_t> numbers;
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(send(400));
        for (const ParsedEnvelope& sent : messagesOnly(updateParsed())) {
            numbers.push_back(sent.number);
        }
        ASSERT_EQ(numbers.size(), 3u);
        time.advanceMs(60);
        auto resent = messagesOnly(updateParsed());
        ASSERT_EQ(resent.size(), 1u);
        EXPECT_EQ(resent[0].number, numbers[0]);
        EXPECT_EQ(layer.resendTimeoutMs(), 120u);
        EXPECT_EQ(layer.msUntilWork(), 120u);
        if (answered) {
            time.advanceMs(10);
            receive({ackOf(numbers[0])});
            const std::vector<Bytes> datagrams = update();
            EXPECT_EQ(datagrams.size(), 2u);
            resent = messagesOnly(parseAll(datagrams));
            ASSERT_EQ(resent.size(), 2u);
            EXPECT_EQ(resent[0].number, numbers[1]);
            EXPECT_EQ(resent[1].number, numbers[2]);
            EXPECT_EQ(layer.resendTimeoutMs(), 240u) << "one more doubling for the pass";
        } else {
            time.advanceMs(119);
            EXPECT_TRUE(update().empty());
            time.advanceMs(1);
            resent = messagesOnly(updateParsed());
            ASSERT_EQ(resent.size(), 1u);
            EXPECT_EQ(resent[0].number, numbers[0]) << "the same probe";
            EXPECT_EQ(layer.resendTimeoutMs(), 240u);
        }
    }
}

// Envelopes that time out after the remote system answered something sent before them were lost,
// not stalled: they all go at once, whatever datagrams they fill, and the time-out doubles once.
TEST_F(Responsive, timeOutsAfterTheLinkAnsweredAllGoAtOnceAndDoubleTheTimeOutOnce) {
    measure(20);
    const std::uint16_t older = sendOne();
    time.advanceMs(5);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(send(400));
    ASSERT_EQ(update().size(), 3u);
    time.advanceMs(15);
    receive({ackOf(older)});  // a sample of 20 after they went: the time-out is 50
    ASSERT_EQ(layer.resendTimeoutMs(), 50u);
    time.advanceMs(34);
    EXPECT_TRUE(update().empty());
    time.advanceMs(1);
    EXPECT_EQ(messagesOnly(updateParsed()).size(), 3u);
    EXPECT_EQ(layer.resendTimeoutMs(), 100u);
}

// An envelope still unacknowledged when one sent after it was acknowledged goes again 9/8 of the
// smoothed round trip after it went, in whole milliseconds and one more, without waiting for its
// time-out, and without doubling it.
TEST_F(Responsive, earlyResendWhenALaterEnvelopeIsAcknowledged) {
    for (bool laterAcknowledged : {true, false}) {
        SCOPED_TRACE(laterAcknowledged ? "later one acknowledged" : "nothing acknowledged");
        layer.resetAll();
        measure(40);
        measure(40);  // smoothed 40, time-out 100
        const std::uint16_t first = sendOne();
        time.advanceMs(10);
        const std::uint16_t second = sendOne();
        time.advanceMs(20);
        if (laterAcknowledged) {
            receive({ackOf(second)});  // a sample of 20: smoothed 37.5, time-out 103
            EXPECT_EQ(layer.resendTimeoutMs(), 103u);
            EXPECT_EQ(layer.msUntilWork(), 44u - 30u);
        }
        const std::uint32_t resendAfter = laterAcknowledged ? 44 : 100;  // 37.5 * 9 / 8 = 42.2
        time.advanceMs(resendAfter - 30 - 1);
        EXPECT_TRUE(update().empty());
        time.advanceMs(1);
        const auto resent = messagesOnly(updateParsed());
        ASSERT_EQ(resent.size(), 1u);
        EXPECT_EQ(resent[0].number, first);
        EXPECT_EQ(layer.resendTimeoutMs(), laterAcknowledged ? 103u : 200u);
    }
}

// Round trips under a millisecond: a send time may be taken just before the clock turns, so an
// envelope overtaken by a later one (two threads sending the datagrams they built in the other
// order) waits 2 ms on the clock, not 1, which could be microseconds.
TEST_F(Responsive, earlyResendAllowsForTheClocksWholeMilliseconds) {
    measure(0);
    const std::uint16_t first = sendOne();
    const std::uint16_t second = sendOne();
    receive({ackOf(second)});
    time.advanceMs(1);
    EXPECT_TRUE(update().empty());
    time.advanceMs(1);
    const auto resent = messagesOnly(updateParsed());
    ASSERT_EQ(resent.size(), 1u);
    EXPECT_EQ(resent[0].number, first);
}

// The window counts envelopes still awaiting acknowledgement: acknowledged slots behind a lost
// envelope take no room, so one loss does not stop a stream.
TEST_F(Responsive, windowNeverCountsAcknowledgedSlots) {
    EXPECT_EQ(layer.window(), DeliveryLayer::ResponsiveInitialWindow);
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(send(20));
    const auto first = messagesOnly(updateParsed());
    ASSERT_EQ(first.size(), static_cast<std::size_t>(DeliveryLayer::ResponsiveInitialWindow));
    EXPECT_TRUE(update().empty()) << "window full";
    EXPECT_EQ(layer.msUntilWork(), 250u) << "the resend is the next work";

    std::vector<RemoteEnvelope> acks;
    for (std::size_t i = 1; i < first.size(); ++i) acks.push_back(ackOf(first[i].number));
    receive(acks);  // all but the first
    EXPECT_EQ(layer.unacknowledged(), 1);
    EXPECT_EQ(layer.awaitingAcknowledgement(), DeliveryLayer::ResponsiveInitialWindow);
    EXPECT_EQ(layer.window(), 2 * DeliveryLayer::ResponsiveInitialWindow - 1);
    EXPECT_EQ(layer.msUntilWork(), 0u);
    EXPECT_EQ(messagesOnly(updateParsed()).size(), 126u) << "as many as the grown window takes";
    EXPECT_EQ(layer.unacknowledged(), 127);

    // Resends cut the window to three quarters, at most once per round trip, never below 32.
    std::int32_t window = layer.window();
    for (int round = 0; round < 12; ++round) {
        time.advanceMs(DeliveryLayer::ResponsiveMaxResendTimeoutMs);
        ASSERT_FALSE(messagesOnly(updateParsed()).empty());
        window = std::max(DeliveryLayer::ResponsiveMinWindow, window * 3 / 4);
        EXPECT_EQ(layer.window(), window);
    }
    EXPECT_EQ(layer.window(), DeliveryLayer::ResponsiveMinWindow);
}

TEST_F(Responsive, acknowledgementsGoWithTheNextDatagramOrWithinOneMs) {
    receive({RemoteEnvelope{.number = 40}});
    EXPECT_EQ(layer.msUntilWork(), 1u);
    EXPECT_TRUE(update().empty());
    receive({RemoteEnvelope{.number = 41}});
    time.advanceMs(1);
    EXPECT_EQ(layer.msUntilWork(), 0u);
    EXPECT_EQ(ackedNumbers(updateParsed()), (std::vector<std::uint16_t>{40, 41}));
    EXPECT_EQ(layer.msUntilWork(), DeliveryLayer::NothingDueMs);

    receive({RemoteEnvelope{.number = 42}});
    ASSERT_TRUE(send(3));
    const auto sent = updateParsed();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(ackedNumbers(sent), std::vector<std::uint16_t>{42});
}

// A run of envelopes is answered at once when a batch of acknowledgements waits: ten in the
// classic timing, and in the responsive one as many as a fresh window lets the remote send.
TEST_F(Responsive, aFullBatchOfWaitingAcknowledgementsGoesAtOnce) {
    const struct {
        TimingProfile profile;
        int batch;
    } cases[] = {{TimingProfile::Parts, DeliveryLayer::AckBatch},
                 {TimingProfile::Responsive, DeliveryLayer::ResponsiveAckBatch}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile == TimingProfile::Responsive ? "responsive" : "classic");
        layer.resetAll();
        layer.setTimingProfile(c.profile);
        std::vector<std::uint16_t> numbers;
        for (int i = 0; i < c.batch; ++i) {
            const auto number = static_cast<std::uint16_t>(100 + i);
            numbers.push_back(number);
            if (i + 1 < c.batch) {
                receive({RemoteEnvelope{.number = number}});
                EXPECT_TRUE(update().empty()) << "after " << i + 1;
                EXPECT_NE(layer.msUntilWork(), 0u);
            }
        }
        receive({RemoteEnvelope{.number = numbers.back()}});
        EXPECT_EQ(layer.msUntilWork(), 0u);
        EXPECT_EQ(ackedNumbers(updateParsed()), numbers);
    }
}

// An owner that has taken in everything that arrived acknowledges it at once; the classic
// timing keeps its own due time for acknowledgements.
TEST_F(Responsive, acknowledgeNowSendsTheWaitingAcknowledgementsAtOnce) {
    for (TimingProfile profile : {TimingProfile::Responsive, TimingProfile::Parts}) {
        SCOPED_TRACE(profile == TimingProfile::Responsive ? "responsive" : "classic");
        layer.resetAll();
        layer.setTimingProfile(profile);
        receive({RemoteEnvelope{.number = 40}, RemoteEnvelope{.number = 41}});
        sink.datagrams.clear();
        layer.acknowledgeNow(sink, PeerAddress{0x0100007F, 4000}, Mtu);
        const std::vector<std::uint16_t> expected = profile == TimingProfile::Responsive
                                                        ? std::vector<std::uint16_t>{40, 41}
                                                        : std::vector<std::uint16_t>{};
        EXPECT_EQ(ackedNumbers(parseAll(sink.datagrams)), expected);
    }
}

// msUntilWork is exact in both profiles: 0 exactly when update would send now, else the time
// until the earliest of a due acknowledgement, a due resend and the loss rule.
TEST_F(Responsive, msUntilWorkIsExactInBothProfiles) {
    for (TimingProfile profile : {TimingProfile::Parts, TimingProfile::Responsive}) {
        SCOPED_TRACE(static_cast<int>(profile));
        layer.resetAll();
        layer.setTimingProfile(profile);
        const bool parts = profile == TimingProfile::Parts;
        EXPECT_EQ(layer.msUntilWork(), DeliveryLayer::NothingDueMs);
        ASSERT_TRUE(send(10));
        EXPECT_EQ(layer.msUntilWork(), 0u);
        ASSERT_EQ(update().size(), 1u);
        // TimingProfile::Parts resends once its due time lies before now; responsive on the dot.
        EXPECT_EQ(layer.msUntilWork(), parts ? 1001u : 250u);
        receive({RemoteEnvelope{.number = 7}});
        EXPECT_EQ(layer.msUntilWork(), parts ? 251u : 1u);
        time.advanceMs(parts ? 251 : 1);
        EXPECT_EQ(layer.msUntilWork(), 0u);
        EXPECT_EQ(ackedNumbers(updateParsed()), std::vector<std::uint16_t>{7});
        EXPECT_EQ(layer.msUntilWork(), parts ? 750u : 249u);
        // Counting down to the resend, then nothing to do until it is.
        const std::uint32_t wait = layer.msUntilWork();
        time.advanceMs(wait - 1);
        EXPECT_EQ(layer.msUntilWork(), 1u);
        EXPECT_TRUE(update().empty());
        time.advanceMs(1);
        EXPECT_EQ(layer.msUntilWork(), 0u);
        EXPECT_EQ(messagesOnly(updateParsed()).size(), 1u);
        EXPECT_GT(layer.msUntilWork(), 0u);
    }
}

// Large messages stop at the data that may await acknowledgement, well before the window.
TEST_F(Responsive, dataAwaitingAcknowledgementIsCappedWhateverTheWindow) {
    constexpr int Bytes = 500;
    constexpr auto Cap = DeliveryLayer::ResponsiveMaxBytesAwaited;
    constexpr int AtCap = static_cast<int>((Cap + Bytes - 1) / Bytes);  // the one reaching it goes
    for (int i = 0; i < 4 * AtCap; ++i) ASSERT_TRUE(send(Bytes));
    const auto sendAndAcknowledge = [&] {
        const auto sent = messagesOnly(updateParsed());
        std::vector<RemoteEnvelope> acks;
        for (const ParsedEnvelope& envelope : sent) acks.push_back(ackOf(envelope.number));
        receive(acks);
        return sent.size();
    };
    EXPECT_EQ(sendAndAcknowledge(),
              static_cast<std::size_t>(DeliveryLayer::ResponsiveInitialWindow));
    EXPECT_EQ(sendAndAcknowledge(), 2u * DeliveryLayer::ResponsiveInitialWindow);
    ASSERT_GT(layer.window(), AtCap);
    const auto capped = messagesOnly(updateParsed());
    EXPECT_EQ(capped.size(), static_cast<std::size_t>(AtCap));
    EXPECT_TRUE(messagesOnly(updateParsed()).empty());
    receive({ackOf(capped[0].number)});
    EXPECT_EQ(messagesOnly(updateParsed()).size(), 1u) << "room for one more";
    EXPECT_EQ(layer.unacknowledged(), AtCap);
}

TEST_F(Responsive, msUntilWorkWaitsForAChannelOrWindowToOpen) {
    // A full window with a message queued behind it is no work until something is acknowledged.
    for (int i = 0; i < DeliveryLayer::ResponsiveInitialWindow + 1; ++i) ASSERT_TRUE(send(8));
    ASSERT_FALSE(update().empty());
    EXPECT_EQ(layer.queuedForSending(), 1);
    EXPECT_EQ(layer.msUntilWork(), 250u);
    receive({ackOf(5)});
    EXPECT_EQ(layer.msUntilWork(), 0u);
    EXPECT_EQ(messagesOnly(updateParsed()).size(), 1u);

    // An in-order message a span of places ahead of its channel's oldest unfinished one waits
    // too.
    layer.resetAll();
    constexpr int Span = static_cast<int>(OrderingWindow::InOrderSpan);
    for (int i = 0; i < Span + 1; ++i) {
        ASSERT_TRUE(send(8, DeliveryMode::GuaranteedInOrder, SendPriority::Normal, 4));
    }
    for (int round = 0; round < 6; ++round) {
        const auto sent = messagesOnly(updateParsed());
        std::vector<RemoteEnvelope> acks;
        for (const ParsedEnvelope& envelope : sent) {
            if (envelope.number != 0) acks.push_back(ackOf(envelope.number));
        }
        receive(acks);
    }
    EXPECT_EQ(layer.queuedForSending(), 1);
    EXPECT_EQ(layer.unacknowledged(), 1);
    EXPECT_GT(layer.msUntilWork(), 0u) << "the channel holds the last one back";
    receive({ackOf(0)});
    EXPECT_EQ(layer.msUntilWork(), 0u);
    EXPECT_EQ(messagesOnly(updateParsed()).size(), 1u);
}

// --- The 60 Hz stream in simulated time ---

struct StreamResult {
    int delivered = 0;
    int outOfOrder = 0;
    std::int64_t p99Ms = 0;
    std::uint64_t wireBytes = 0;  // UDP payloads both ways
    int spuriousWakes = 0;        // msUntilWork said 0 and update sent nothing
};

constexpr int StreamMessages = 1200;  // 60 Hz for 20 s
constexpr int StreamBytes = 100;

// 100-byte GuaranteedInOrder messages on one channel at 60 Hz, 25 ms one way, loss both ways.
// byWakeTimes: time jumps straight to the next moment either layer's msUntilWork, a queued
// frame or an arrival names, instead of passing every millisecond.
// copies: the redundant copies each message gets (TimingRules::redundantCopies), on the sender
// only; the receiver runs the responsive timing as it is.
StreamResult runStream(std::uint64_t seed, double lossRate, bool byWakeTimes, int copies = 0) {
    const LinkProfile link{"60 Hz stream", lossRate, 0.0, 0.0, 25, 0, 0};
    ManualTimeSource time(100000);
    // On the heap, as in LinkedPair.
    const auto senderLayer = std::make_unique<DeliveryLayer>(time);
    const auto receiverLayer = std::make_unique<DeliveryLayer>(time);
    DeliveryLayer& sender = *senderLayer;
    DeliveryLayer& receiver = *receiverLayer;
    TimingRules senderRules = TimingRules::responsive();
    senderRules.redundantChannels = copies > 0 ? 1u : 0u;
    senderRules.redundantCopies = copies;
    sender.setTimingRules(senderRules);
    receiver.setTimingProfile(TimingProfile::Responsive);
    SimulatedLink forward(seed * 2 + 1, link, time);
    SimulatedLink back(seed * 2 + 2, link, time);
    constexpr int Mtu = 576;
    forward.byteLimit = Mtu - IpUdpOverhead;
    back.byteLimit = Mtu - IpUdpOverhead;

    const std::int64_t start = time.nowMs();
    std::vector<std::int64_t> queuedAt(StreamMessages);
    std::vector<std::int64_t> latencies;
    StreamResult result;
    int queued = 0;
    std::uint32_t expected = 0;
    const auto frameAt = [&](int frame) { return start + frame * 1000 / 60; };
    const auto updateLayer = [&](DeliveryLayer& layer, SimulatedLink& out, PeerAddress to) {
        const bool due = layer.msUntilWork() == 0;
        const std::uint64_t before = out.sent;
        layer.update(out, to, Mtu);
        if (due && out.sent == before && !layer.connectionLost()) ++result.spuriousWakes;
    };
    while (time.nowMs() - start < 60000) {
        for (; queued < StreamMessages && frameAt(queued) <= time.nowMs(); ++queued) {
            const Payload payload{static_cast<std::uint32_t>(queued), 0,
                                  static_cast<std::uint32_t>(queued)};
            EXPECT_TRUE(sender.queueMessage(makePayload(payload, StreamBytes), SendPriority::Normal,
                                            DeliveryMode::GuaranteedInOrder, 0, false, Mtu));
            queuedAt[static_cast<std::size_t>(queued)] = time.nowMs();
        }
        forward.deliverDue(receiver);
        back.deliverDue(sender);
        std::unique_ptr<std::uint8_t[]> data;
        while (const std::int32_t bits = receiver.takeDelivered(data)) {
            Payload payload;
            if (!readPayload(data.get(), bits, payload) || payload.index != expected) {
                ++result.outOfOrder;
            }
            expected = payload.index + 1;
            latencies.push_back(time.nowMs() - queuedAt[payload.index % StreamMessages]);
            ++result.delivered;
        }
        updateLayer(sender, forward, PeerAddress{1, 1});
        updateLayer(receiver, back, PeerAddress{2, 2});
        EXPECT_FALSE(sender.connectionLost() || receiver.connectionLost());
        if (queued == StreamMessages && sender.awaitingAcknowledgement() == 0 &&
            sender.queuedForSending() == 0 && forward.idle() && back.idle() &&
            receiver.msUntilWork() == DeliveryLayer::NothingDueMs) {
            break;
        }
        std::int64_t step = 1;
        if (byWakeTimes) {
            std::int64_t next = std::min<std::int64_t>(
                {sender.msUntilWork(), receiver.msUntilWork(), DeliveryLayer::NothingDueMs});
            if (queued < StreamMessages) next = std::min(next, frameAt(queued) - time.nowMs());
            for (const SimulatedLink* link2 : {&forward, &back}) {
                if (!link2->idle()) next = std::min(next, link2->nextArrivalAt() - time.nowMs());
            }
            step = std::max<std::int64_t>(next, 1);
        }
        time.advanceMs(step);
    }
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) {
        const std::size_t index = (latencies.size() * 99 + 99) / 100 - 1;
        result.p99Ms = latencies[std::min(index, latencies.size() - 1)];
    }
    result.wireBytes = forward.sentBytes + back.sentBytes;
    return result;
}

TEST(ResponsiveStream, sixtyHertzStreamMeetsItsLatencyAtEveryLoss) {
    const struct {
        double loss;
        std::uint64_t seed;
        std::int64_t p99LimitMs;
    } cases[] = {
        {0.00, 1, 27},  {0.05, 1, 95},  {0.05, 2, 95},  {0.05, 3, 95},
        {0.20, 1, 250}, {0.20, 2, 250}, {0.20, 3, 250}, {0.20, 4, 250},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("loss " + std::to_string(c.loss) + ", seed " + std::to_string(c.seed));
        const StreamResult result = runStream(c.seed, c.loss, false);
        EXPECT_EQ(result.delivered, StreamMessages);
        EXPECT_EQ(result.outOfOrder, 0);
        EXPECT_LE(result.p99Ms, c.p99LimitMs);
        EXPECT_EQ(result.spuriousWakes, 0);
        if (c.loss == 0.0) {
            EXPECT_EQ(result.p99Ms, 25);
            // Each message goes in a datagram of its own (7 bytes of header) and each
            // acknowledgement alone (3 bytes): 110 bytes per 100.
            EXPECT_LE(static_cast<double>(result.wireBytes), 1.15 * StreamMessages * StreamBytes);
            EXPECT_EQ(result.wireBytes, std::uint64_t{StreamMessages} * 110);
        }
    }
}

// With redundant copies each message rides again in the next datagrams, so that a lost datagram
// is repaired by the next one (16.7 ms later) instead of a resend a round trip later: one copy
// holds the p99 within 45 ms at 5 % loss; at 20 % a message loses both of its sends 4 % of the
// time, and only more copies bring its p99 down, at their price in bytes. Every message is
// delivered once and in order by a receiver that knows nothing of them.
TEST(ResponsiveStream, redundantCopiesRepairALossWithTheNextDatagram) {
    const struct {
        int copies;
        double loss;
        std::int64_t p99LimitMs;
        double wireBytesPerPayloadByte;  // at most
    } cases[] = {
        {1, 0.00, 25, 2.2}, {1, 0.05, 45, 2.5}, {2, 0.05, 45, 3.6},
        {1, 0.20, 92, 3.0}, {2, 0.20, 77, 4.1}, {3, 0.20, 59, 5.2},
    };
    for (const auto& c : cases) {
        for (std::uint64_t seed : {1, 2, 3, 4}) {
            SCOPED_TRACE("copies " + std::to_string(c.copies) + ", loss " + std::to_string(c.loss) +
                         ", seed " + std::to_string(seed));
            const StreamResult result = runStream(seed, c.loss, false, c.copies);
            EXPECT_EQ(result.delivered, StreamMessages);
            EXPECT_EQ(result.outOfOrder, 0);
            EXPECT_LE(result.p99Ms, c.p99LimitMs);
            EXPECT_LE(static_cast<double>(result.wireBytes),
                      c.wireBytesPerPayloadByte * StreamMessages * StreamBytes);
            EXPECT_EQ(result.spuriousWakes, 0);
        }
    }
}

// Woken only when msUntilWork, a frame or an arrival says, the layers do exactly what they do
// when updated every millisecond.
TEST(ResponsiveStream, wakingOnlyWhenMsUntilWorkSaysChangesNothing) {
    for (const auto& [loss, copies] : {std::pair{0.0, 0}, {0.2, 0}, {0.2, 2}}) {
        SCOPED_TRACE("loss " + std::to_string(loss) + ", copies " + std::to_string(copies));
        const StreamResult everyMs = runStream(7, loss, false, copies);
        const StreamResult byWake = runStream(7, loss, true, copies);
        EXPECT_EQ(byWake.delivered, StreamMessages);
        EXPECT_EQ(byWake.p99Ms, everyMs.p99Ms);
        EXPECT_EQ(byWake.wireBytes, everyMs.wireBytes);
        EXPECT_EQ(byWake.spuriousWakes, 0);
    }
}

// A cut link is reported by the sending side exactly when more than 4000 ms have passed since
// the last acknowledgement, well within 5 s of the cut.
TEST(ResponsiveStream, cutLinkIsReportedAfterTheLossTime) {
    LinkedPair pair(3, LinkProfile{"5% loss", 0.05, 0.0, 0.0, 25, 0, 0});
    pair.a.setTimingProfile(TimingProfile::Responsive);
    pair.b.setTimingProfile(TimingProfile::Responsive);
    const auto step = [&] {
        pair.time.advanceMs(1);
        pair.aToB.deliverDue(pair.b);
        pair.bToA.deliverDue(pair.a);
        takeAll(pair.b);
        pair.a.update(pair.aToB, PeerAddress{1, 1}, pair.mtu);
        pair.b.update(pair.bToA, PeerAddress{2, 2}, pair.mtu);
    };
    std::int64_t cutAt = 0;
    std::uint32_t resentBeforeCut = 0;
    for (int ms = 0; !pair.a.connectionLost(); ++ms) {
        ASSERT_LT(ms, 20000);
        if (ms % 17 == 0) {
            ASSERT_TRUE(pair.a.queueMessage(makePayload({}, 50), SendPriority::Normal,
                                            DeliveryMode::Guaranteed, 0, false, pair.mtu));
        }
        if (ms == 5000) {
            cutAt = pair.time.nowMs();
            resentBeforeCut = pair.a.envelopesResent();
            pair.aToB.setProfile(DeadLink);
            pair.bToA.setProfile(DeadLink);
        }
        step();
    }
    ASSERT_GT(cutAt, 0);
    const std::int64_t lostAt = pair.time.nowMs();
    EXPECT_EQ(lostAt - pair.a.lastReceiveAt(), DeliveryLayer::ResponsiveLostAfterMs + 1);
    EXPECT_LE(lostAt - cutAt, 5000);
    EXPECT_GE(pair.a.envelopesResent() - resentBeforeCut, 16u);
}

// A link that goes dead for two seconds with sixty envelopes in flight: each time-out sends one
// probe, not the whole window again, and once the link is back everything arrives within the
// longest time-out, a round trip and a one-way trip.
TEST(ResponsiveStream, anOutageCostsOneProbePerTimeOutAndEverythingArrivesOnceTheLinkIsBack) {
    const LinkProfile clean{"25 ms", 0.0, 0.0, 0.0, 25, 0, 0};
    LinkedPair pair(5, clean);
    pair.a.setTimingProfile(TimingProfile::Responsive);
    pair.b.setTimingProfile(TimingProfile::Responsive);
    int delivered = 0;
    const auto step = [&] {
        pair.time.advanceMs(1);
        pair.aToB.deliverDue(pair.b);
        pair.bToA.deliverDue(pair.a);
        delivered += static_cast<int>(takeAll(pair.b).size());
        pair.a.update(pair.aToB, PeerAddress{1, 1}, pair.mtu);
        pair.b.update(pair.bToA, PeerAddress{2, 2}, pair.mtu);
    };
    const auto sendMessages = [&](int count) {
        for (int i = 0; i < count; ++i) {
            ASSERT_TRUE(pair.a.queueMessage(makePayload({}, 50), SendPriority::Normal,
                                            DeliveryMode::Guaranteed, 0, false, pair.mtu));
        }
    };
    for (int i = 0; i < 10; ++i) {  // round trips measured: the time-out is 59 ms
        sendMessages(1);
        for (int ms = 0; ms < 60; ++ms) step();
    }
    ASSERT_EQ(delivered, 10);
    ASSERT_EQ(pair.a.resendTimeoutMs(), 59u);

    pair.aToB.setProfile(DeadLink);
    pair.bToA.setProfile(DeadLink);
    sendMessages(60);
    const std::uint32_t resentBefore = pair.a.envelopesResent();
    for (int ms = 0; ms < 2000; ++ms) step();
    // Time-outs of 59, 118, 236 and then 250 ms: 9 probes in 2 s, where resending every
    // envelope on each time-out would cost 540.
    EXPECT_EQ(pair.a.envelopesResent() - resentBefore, 9u);
    EXPECT_EQ(delivered, 10);

    pair.aToB.setProfile(clean);
    pair.bToA.setProfile(clean);
    int msToDeliverAll = 0;
    while (delivered < 70) {
        ASSERT_LT(msToDeliverAll, 1000);
        step();
        ++msToDeliverAll;
    }
    EXPECT_LE(msToDeliverAll, 250 + 50 + 25 + 2);
    EXPECT_FALSE(pair.a.connectionLost());
}

}  // namespace
