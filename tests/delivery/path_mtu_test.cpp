// The path MTU search (TimingRules::pathMtuCeiling): the probe on the wire and what a plain
// receiver does with it, the search to the largest datagram a path carries, the fall-back when a
// path's limit drops, and nothing of it unless configured.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "layer_fixture.h"
#include "link_simulator.h"

namespace {

constexpr int Ceiling = 1472;

TimingRules withCeiling(TimingRules rules, int ceiling) {
    rules.pathMtuCeiling = ceiling;
    return rules;
}

LinkProfile limitedTo(LinkProfile profile, int mtu) {
    profile.largestDatagram = static_cast<std::size_t>(mtu - IpUdpOverhead);
    return profile;
}

// A pair whose side a searches up to `ceiling` over links that carry datagrams of up to
// `limit` bytes (IP and UDP headers counted); b runs its timing as it is.
struct SearchingPair {
    SearchingPair(std::uint64_t seed, LinkProfile link, int limit, const TimingRules& aRules,
                  const TimingRules& bRules, int ceiling = Ceiling)
        : pair(seed, limitedTo(link, limit)) {
        pair.a.setTimingRules(withCeiling(aRules, ceiling));
        pair.b.setTimingRules(bRules);
        pair.aToB.byteLimit = ceiling - IpUdpOverhead;
    }

    // Each tick, `perTick` messages of 60 bytes on an in-order channel; checks what b takes.
    void run(int ticks, int perTick) {
        for (int tick = 0; tick < ticks; ++tick) {
            for (int i = 0; i < perTick; ++i) {
                const Payload payload{sent, 0, sent};
                ASSERT_TRUE(pair.a.queueMessage(makePayload(payload, 60), SendPriority::Urgent,
                                                DeliveryMode::GuaranteedInOrder, 1, false,
                                                pair.mtu));
                ++sent;
            }
            pair.tick();
            std::unique_ptr<std::uint8_t[]> data;
            while (const std::int32_t bits = pair.b.takeDelivered(data)) {
                Payload payload;
                ASSERT_TRUE(readPayload(data.get(), bits, payload));
                ASSERT_EQ(payload.index, taken);
                ++taken;
            }
            ASSERT_FALSE(pair.a.connectionLost())
                << "mtu " << pair.a.pathMtu() << " fall-backs " << pair.a.pathFallBacks()
                << " probes " << pair.a.pathProbesSent() << " resent " << pair.a.envelopesResent();
        }
    }
    // Runs on without new messages until b has taken every one.
    void drain() {
        for (int tick = 0; tick < 3000 && taken < sent; ++tick) {
            run(1, 0);
        }
        EXPECT_EQ(taken, sent);
    }
    // The datagrams a sent and the messages they carried since the last call.
    double messagesPerDatagram() {
        const double ratio = static_cast<double>(sent - sentMark) /
                             static_cast<double>(pair.aToB.sent - datagramMark);
        sentMark = sent;
        datagramMark = pair.aToB.sent;
        return ratio;
    }
    std::uint32_t sentMark = 0;
    std::uint64_t datagramMark = 0;

    LinkedPair pair;
    std::uint32_t sent = 0;
    std::uint32_t taken = 0;
};

// Over a path that drops every datagram above its limit, the search settles on exactly that
// limit (the ceiling at most), whatever timing the receiver runs; no data is lost to the search,
// and what the search sends beyond its probes never exceeds what a probe confirmed.
TEST(PathMtu, theSearchFindsTheLargestDatagramThePathCarries) {
    const struct {
        int limit;
        int ceiling;
        int found;
    } cases[] = {
        {1200, Ceiling, 1200}, {1400, Ceiling, 1400}, {1472, Ceiling, 1472}, {1500, Ceiling, 1472},
        {700, Ceiling, 700},   {576, Ceiling, 576},   {1472, 1000, 1000},
    };
    const LinkProfile link{"10 ms", 0.0, 0.0, 0.0, 10, 0, 0};
    for (const TimingRules& senderRules : {TimingRules::responsive(), TimingRules::classic()}) {
        for (const TimingRules& receiverRules :
             {TimingRules::classic(), TimingRules::responsive()}) {
            for (const auto& c : cases) {
                SCOPED_TRACE(
                    "limit " + std::to_string(c.limit) + ", ceiling " + std::to_string(c.ceiling) +
                    ", sender " +
                    (senderRules.resend == ResendRule::Fixed ? "classic" : "responsive") +
                    ", receiver " +
                    (receiverRules.resend == ResendRule::Fixed ? "classic" : "responsive"));
                SearchingPair searching(1, link, c.limit, senderRules, receiverRules, c.ceiling);
                searching.run(6000, 40);  // 60 s, 2.7 KB of messages every 10 ms
                EXPECT_EQ(searching.pair.a.pathMtu(), c.found);
                EXPECT_EQ(searching.pair.a.pathFallBacks(), 0u);
                EXPECT_GT(searching.pair.a.pathProbesSent(), 0u);
                // Only probes were too large for the path.
                EXPECT_LE(searching.pair.aToB.counts().tooLarge, searching.pair.a.pathProbesSent());
                // The larger datagrams carry more: at most 8 of these messages fit 576 bytes.
                searching.messagesPerDatagram();
                searching.run(100, 40);
                const double carried = searching.messagesPerDatagram();
                const double perFullDatagram = (c.found - IpUdpOverhead) / 67.0;
                EXPECT_GT(carried, 0.6 * perFullDatagram);
                EXPECT_LE(carried, perFullDatagram);
                searching.drain();
            }
        }
    }
}

// Probes may be lost without harm: over a lossy path the search still ends at a size the path
// carries, and every message arrives once and in order. A copy of an earlier send that the link
// duplicated and held back may pass for a probe's answer; a size so taken for one that gets
// through is found out as a black hole, once at most here.
TEST(PathMtu, lostProbesCostNothingButTheProbe) {
    const LinkProfile lossy{"10% loss", 0.10, 0.05, 0.05, 10, 5, 30};
    for (std::uint64_t seed : {1, 2, 3, 4}) {
        for (int limit : {1200, 1472}) {
            SCOPED_TRACE(seedNote(seed, lossy) + ", limit " + std::to_string(limit));
            SearchingPair searching(seed, lossy, limit, TimingRules::responsive(),
                                    TimingRules::responsive());
            searching.run(3000, 20);
            searching.drain();
            searching.run(300, 0);  // a size in doubt is probed again
            EXPECT_LE(searching.pair.a.pathFallBacks(), 1u);
            EXPECT_LE(searching.pair.a.pathMtu(), limit);
            EXPECT_GT(searching.pair.a.pathMtu(), LinkedPair::Mtu)
                << "probes " << searching.pair.a.pathProbesSent() << " fall-backs "
                << searching.pair.a.pathFallBacks();
        }
    }
}

// When the path's limit drops mid-transfer the larger datagrams vanish: the layer falls back to
// the limit it was given, the transfer goes on and loses nothing, and the search finds the new
// limit. Later the limit rises again, and once the search has rested it finds that too.
TEST(PathMtu, aLimitThatDropsMidTransferIsFoundAgain) {
    const LinkProfile link{"25 ms", 0.0, 0.0, 0.0, 25, 0, 0};
    for (const TimingRules& senderRules : {TimingRules::responsive(), TimingRules::classic()}) {
        for (int lowered : {1200, 576}) {
            SCOPED_TRACE(
                std::string(senderRules.resend == ResendRule::Fixed ? "classic" : "responsive") +
                ", lowered to " + std::to_string(lowered));
            SearchingPair searching(2, link, 1472, senderRules, TimingRules::responsive());
            searching.run(1000, 40);
            ASSERT_EQ(searching.pair.a.pathMtu(), 1472);

            searching.pair.aToB.setProfile(limitedTo(link, lowered));
            searching.run(8000, 20);
            EXPECT_EQ(searching.pair.a.pathFallBacks(), 1u);
            EXPECT_EQ(searching.pair.a.pathMtu(), lowered);
            searching.drain();

            searching.pair.aToB.setProfile(limitedTo(link, 1400));
            const int restTicks =
                static_cast<int>(DeliveryLayer::PathSearchRestMs / LinkedPair::TickMs);
            searching.run(restTicks + 8000, 1);
            EXPECT_EQ(searching.pair.a.pathMtu(), 1400);
            searching.drain();
        }
    }
}

// Losses that put the size in use in doubt send datagrams back to the limit given at once; when
// the probe of the doubted size is answered (the path carries it again), that size is used again
// with no fall-back and no new search.
TEST(PathMtu, aDoubtThatTheProbeDispelsKeepsTheSize) {
    const LinkProfile link{"25 ms", 0.0, 0.0, 0.0, 25, 0, 0};
    for (const TimingRules& senderRules : {TimingRules::responsive(), TimingRules::classic()}) {
        SCOPED_TRACE(senderRules.resend == ResendRule::Fixed ? "classic" : "responsive");
        SearchingPair searching(3, link, 1472, senderRules, TimingRules::responsive());
        searching.run(2000, 20);
        ASSERT_EQ(searching.pair.a.pathMtu(), 1472);
        const std::uint32_t probes = searching.pair.a.pathProbesSent();

        searching.pair.aToB.setProfile(limitedTo(link, 1200));
        int ticks = 0;
        while (searching.pair.a.pathMtu() == 1472 && ticks++ < 1000) {
            searching.run(1, 20);
        }
        ASSERT_EQ(searching.pair.a.pathMtu(), LinkedPair::Mtu) << "in doubt";
        searching.pair.aToB.setProfile(limitedTo(link, 1472));
        searching.run(1000, 20);
        EXPECT_EQ(searching.pair.a.pathMtu(), 1472);
        EXPECT_EQ(searching.pair.a.pathFallBacks(), 0u);
        EXPECT_LE(searching.pair.a.pathProbesSent(), probes + DeliveryLayer::PathProbeTries);
        searching.drain();
    }
}

// The probe on the wire: one datagram of exactly the size tried, a single Guaranteed envelope
// repeating a number the remote system acknowledged, zero bytes of data to its end. A layer that
// knows nothing of the search acknowledges it as a repeat and delivers nothing; one that gets it
// cut short finds it malformed and sends nothing.
class PathProbe : public LayerTest {};

TEST_F(PathProbe, isARepeatThatAReceiverAcknowledgesAndDrops) {
    layer.setTimingRules(withCeiling(TimingRules::responsive(), Ceiling));
    ASSERT_TRUE(send(10));
    const std::vector<ParsedEnvelope> first = messagesOnly(updateParsed());
    ASSERT_EQ(first.size(), 1u);
    EXPECT_TRUE(update().empty()) << "no probe before the remote system acknowledged a number";
    time.advanceMs(20);
    receive({ackOf(first[0].number)});
    EXPECT_EQ(layer.msUntilWork(), 0u);
    const std::vector<Bytes> probes = update();
    ASSERT_EQ(probes.size(), 1u);
    EXPECT_EQ(static_cast<int>(probes[0].size()), Ceiling - IpUdpOverhead);
    const std::vector<ParsedEnvelope> parsed = parseDatagram(probes[0]);
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_FALSE(parsed[0].isAck);
    EXPECT_EQ(parsed[0].number, first[0].number);
    EXPECT_EQ(parsed[0].mode, DeliveryMode::Guaranteed);
    EXPECT_EQ(parsed[0].splitCount, 0);
    EXPECT_EQ(parsed[0].data, Bytes(static_cast<std::size_t>(Ceiling - IpUdpOverhead - 5), 0));
    EXPECT_EQ(layer.pathProbesSent(), 1u);
    EXPECT_EQ(layer.pathMtu(), Mtu) << "nothing confirmed yet";

    for (const TimingRules& receiverRules : {TimingRules::classic(), TimingRules::responsive()}) {
        for (bool cutShort : {false, true}) {
            SCOPED_TRACE(cutShort ? "cut short" : "whole");
            DeliveryLayer receiver(time);
            receiver.setTimingRules(receiverRules);
            const Bytes original = remoteDatagram({{.number = first[0].number, .data = {1}}});
            receiver.handleDatagram(original.data(), static_cast<int>(original.size()));
            takeAll(receiver);
            CaptureSink answers;
            time.advanceMs(300);
            receiver.update(answers, PeerAddress{1, 1}, Mtu);  // the first acknowledgement
            answers.datagrams.clear();

            const int length = cutShort ? Mtu - IpUdpOverhead : static_cast<int>(probes[0].size());
            receiver.handleDatagram(probes[0].data(), length);
            EXPECT_TRUE(takeAll(receiver).empty());
            time.advanceMs(300);
            receiver.acknowledgeNow(answers, PeerAddress{1, 1}, Mtu);
            receiver.update(answers, PeerAddress{1, 1}, Mtu);
            const std::vector<std::uint16_t> acked = ackedNumbers(parseAll(answers.datagrams));
            if (cutShort) {
                EXPECT_TRUE(acked.empty());
                EXPECT_EQ(receiver.dropCounts().malformedDatagrams, 1u);
            } else {
                EXPECT_EQ(acked, std::vector<std::uint16_t>{first[0].number});
                EXPECT_EQ(receiver.dropCounts().duplicates, 1u);
            }
        }
    }

    // Its answer confirms the size.
    time.advanceMs(20);
    receive({ackOf(first[0].number)});
    EXPECT_EQ(layer.pathMtu(), Ceiling);
}

// Off unless configured: neither named timing, nor a ceiling no larger than the limit given,
// ever sends a probe or a datagram larger than that limit.
TEST(PathMtu, offUnlessACeilingAboveTheLimitIsConfigured) {
    const LinkProfile link{"10 ms", 0.0, 0.0, 0.0, 10, 0, 0};
    for (const TimingRules& rules : {TimingRules::classic(), TimingRules::responsive(),
                                     withCeiling(TimingRules::responsive(), LinkedPair::Mtu)}) {
        SearchingPair searching(1, link, 8000, rules, TimingRules::classic(), 0);
        searching.pair.a.setTimingRules(rules);
        searching.pair.aToB.byteLimit = LinkedPair::Mtu - IpUdpOverhead;
        searching.run(500, 40);
        EXPECT_EQ(searching.pair.a.pathProbesSent(), 0u);
        EXPECT_EQ(searching.pair.a.pathMtu(), LinkedPair::Mtu);
        EXPECT_LE(searching.pair.aToB.largestBytes, LinkedPair::Mtu - IpUdpOverhead);
        EXPECT_GT(searching.pair.aToB.largestBytes, LinkedPair::Mtu - IpUdpOverhead - 67);
    }
}

// Whatever a hostile remote system acknowledges, and whenever (numbers never sent, the probe's
// number early, late or again, garbage), the search stays between the limit given and the
// ceiling, no datagram is larger than the ceiling, and redundant copies keep to their count.
TEST(PathMtu, hostileAcknowledgementsKeepTheSearchWithinItsBounds) {
    for (std::uint64_t seed : {1, 2, 3}) {
        SCOPED_TRACE(seed);
        ManualTimeSource time(100000);
        DeliveryLayer layer(time);
        TimingRules rules = withCeiling(TimingRules::responsive(), Ceiling);
        rules.redundantChannels = 0xFFFFFFFFu;
        rules.redundantCopies = TimingRules::MaxRedundantCopies;
        layer.setTimingRules(rules);
        std::mt19937_64 random(seed);
        std::vector<std::uint16_t> sentNumbers;
        std::uint64_t envelopesOnTheWire = 0;
        for (int step = 0; step < 5000; ++step) {
            time.advanceMs(static_cast<std::int64_t>(random() % 7));
            for (std::uint64_t i = random() % 4; i > 0; --i) {
                BitBuffer message;
                for (std::uint64_t b = random() % 700 + 1; b > 0; --b) message.writeUint8(0x3C);
                const auto mode = static_cast<DeliveryMode>(random() % 5);
                layer.queueMessage(message, SendPriority::Normal, mode,
                                   static_cast<std::uint8_t>(random() % 32), false,
                                   LinkedPair::Mtu);
            }
            CaptureSink sink;
            layer.update(sink, PeerAddress{1, 1}, LinkedPair::Mtu);
            for (const Bytes& datagram : sink.datagrams) {
                ASSERT_LE(static_cast<int>(datagram.size()), Ceiling - IpUdpOverhead);
                for (const ParsedEnvelope& envelope : parseDatagram(datagram)) {
                    sentNumbers.push_back(envelope.number);
                    ++envelopesOnTheWire;
                }
            }
            std::vector<RemoteEnvelope> answer;
            for (std::uint64_t i = random() % 5; i > 0; --i) {
                const bool known = !sentNumbers.empty() && random() % 3 != 0;
                const auto number = static_cast<std::uint16_t>(
                    known ? sentNumbers[random() % sentNumbers.size()] : random() % 9000);
                answer.push_back(ackOf(number));
            }
            Bytes datagram = remoteDatagram(answer);
            if (random() % 8 == 0) {
                for (std::uint8_t& byte : datagram) byte ^= static_cast<std::uint8_t>(random());
            }
            layer.handleDatagram(datagram.data(), static_cast<int>(datagram.size()));
            ASSERT_GE(layer.pathMtu(), LinkedPair::Mtu);
            ASSERT_LE(layer.pathMtu(), Ceiling);
            const std::uint32_t firstSent =
                layer.envelopesSent() - layer.envelopesResent() - layer.redundantCopiesSent();
            ASSERT_LE(layer.redundantCopiesSent(), firstSent * TimingRules::MaxRedundantCopies);
            if (sentNumbers.size() > 4096)
                sentNumbers.erase(sentNumbers.begin(), sentNumbers.begin() + 2048);
        }
        EXPECT_GT(layer.pathProbesSent(), 0u);
        EXPECT_GT(envelopesOnTheWire, 0u);
    }
}

}  // namespace
