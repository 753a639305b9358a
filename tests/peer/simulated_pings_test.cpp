// Pings, silence and round trips over the simulated network, in simulated time: a quiet
// connection is pinged at the quiet pace and lost at exactly its silence limit, without periodic
// pings only a wait for acknowledgement loses one, peers that answer each other's pings stay
// connected however idle, and which ping replies become round trips. (The timers across the wrap
// of the millisecond clock are in simulated_peer_test.cpp, each timing rule on its own in
// peer_timing_rules_test.cpp.)

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "delivery/delivery_layer.h"
#include "peer/peer.h"
#include "peer/wire_bytes.h"
#include "simulated_network.h"

using simnet::AcceptorAddress;
using simnet::AcceptorHost;
using simnet::AcceptorPort;
using simnet::address;
using simnet::Network;
using simnet::RawClient;

namespace {

const PeerAddress QuietAddress = address("10.0.0.1", 4000);
const PeerAddress TalkerAddress = address("10.0.0.3", 4000);
constexpr std::int64_t DelayMs = 10;  // each way

const char* timingName(TimingProfile profile) {
    return profile == TimingProfile::Responsive ? "responsive" : "classic";
}

// An acceptor of the given timing, and a raw client that joined it, announced itself and had
// everything acknowledged: from then on it says nothing unless the test makes it.
struct QuietClient {
    explicit QuietClient(TimingProfile profile, bool periodicPing = true,
                         std::int64_t settleMs = 1000)
        : network(5), acceptor(&network.time), client(network, QuietAddress, AcceptorAddress) {
        acceptor.setTimingProfile(profile);
        acceptor.setPeriodicPing(periodicPing);
        network.attach(acceptor, AcceptorAddress, 4);
        acceptor.setMaxIncoming(4);
        joinedAt = network.time.nowMs() + DelayMs;  // when the request arrives
        client.requestJoin();
        network.run(20);
        EXPECT_EQ(client.lastAnswer(), MessageId::JoinAccepted);
        client.announce();
        network.run(settleMs);  // the client's layer holds an acknowledgement for 251 ms
        EXPECT_EQ(network.count(acceptor, MessageId::NewConnection), 1);
        EXPECT_TRUE(settleMs < 1000 || acceptor.getAwaitingAcknowledgement() == 0);
    }

    // The times at which the PingRequests the acceptor sent the client arrived.
    std::vector<std::int64_t> pingArrivals() const {
        std::vector<std::int64_t> times;
        for (const simnet::Received& message : client.inbox) {
            if (message.bytes.size() == 9 && message.bytes[0] == MessageId::PingRequest) {
                times.push_back(message.atMs);
            }
        }
        return times;
    }

    Network network;
    Peer acceptor;
    RawClient client;
    std::int64_t joinedAt = 0;
};

}  // namespace

// --- Silence ---

// A connection from which nothing comes is pinged once it has been quiet for quietAfterMs, and
// then at the quiet pace (each ping more than the interval after the last), and lost at the
// first pass after its silence limit, reported to the application in one byte. Another
// connection, which answers, is kept.
TEST(SimulatedSilence, aQuietConnectionIsPingedAtTheQuietPaceAndLostAtItsSilenceLimit) {
    for (const TimingProfile profile : {TimingProfile::Parts, TimingProfile::Responsive}) {
        SCOPED_TRACE(timingName(profile));
        const TimingRules rules = timingRulesFor(profile);
        QuietClient quiet(profile);
        Network& network = quiet.network;
        Peer talker(&network.time);
        talker.setTimingProfile(profile);
        network.attach(talker, TalkerAddress, 2);
        ASSERT_TRUE(talker.connectTo(AcceptorHost, AcceptorPort, nullptr, 0));
        const std::int64_t heardAt = network.lastArrivalAt(QuietAddress, AcceptorAddress);

        ASSERT_TRUE(network.runUntil(
            [&] { return network.count(quiet.acceptor, MessageId::ConnectionDropped) == 1; },
            rules.silenceLimitMs + 1000));
        const simnet::Received* dropped =
            network.first(quiet.acceptor, MessageId::ConnectionDropped);
        EXPECT_EQ(dropped->atMs, heardAt + rules.silenceLimitMs + 1);
        EXPECT_EQ(dropped->sender, QuietAddress);
        EXPECT_EQ(dropped->bytes, std::vector<std::uint8_t>{MessageId::ConnectionDropped});
        EXPECT_EQ(dropped->bitLength, 8);
        EXPECT_EQ(quiet.acceptor.slotOfAddress(QuietAddress), -1);
        EXPECT_NE(quiet.acceptor.slotOfAddress(TalkerAddress), -1);
        EXPECT_EQ(network.count(talker, MessageId::ConnectionDropped), 0);

        std::vector<std::int64_t> pings = quiet.pingArrivals();
        std::erase_if(pings, [&](std::int64_t at) { return at <= heardAt; });
        const std::int64_t firstAt = heardAt + rules.quietAfterMs + 1;
        const std::int64_t everyMs = rules.quietPingIntervalMs + 1;
        const auto expected =
            static_cast<std::size_t>((heardAt + rules.silenceLimitMs - firstAt) / everyMs + 1);
        ASSERT_EQ(pings.size(), expected);  // 38 classic, 19 responsive
        // Each made by a pass, and out with the next one.
        for (std::size_t k = 0; k < pings.size(); ++k) {
            EXPECT_EQ(pings[k], firstAt + static_cast<std::int64_t>(k) * everyMs + 1 + DelayMs)
                << "ping " << k;
        }
    }
}

// Without periodic pings a live connection need not answer anything, so silence alone loses
// nothing; a connection is lost only when a message waits for an acknowledgement for more than
// the layer's loss time.
TEST(SimulatedSilence, withoutPeriodicPingsOnlyAWaitForAcknowledgementLosesAConnection) {
    const struct {
        TimingProfile profile;
        bool awaitsAcknowledgement;
        std::uint32_t lostAfterMs;  // 0: kept
    } cases[] = {
        {TimingProfile::Parts, false, 0},
        {TimingProfile::Parts, true, DeliveryLayer::LostAfterMs},
        {TimingProfile::Responsive, false, 0},
        {TimingProfile::Responsive, true, DeliveryLayer::ResponsiveLostAfterMs},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(std::string(timingName(test.profile)) +
                     (test.awaitsAcknowledgement ? ", awaiting acknowledgement" : ", idle"));
        QuietClient quiet(test.profile, false);
        Network& network = quiet.network;
        network.link(QuietAddress, AcceptorAddress).cut = true;  // it never answers again
        const std::int64_t sentAt = network.time.nowMs();
        if (test.awaitsAcknowledgement) {
            const std::uint8_t message = 50;
            ASSERT_TRUE(quiet.acceptor.sendBytes(&message, 1, SendPriority::Urgent,
                                                 DeliveryMode::Guaranteed, 0, QuietAddress, false,
                                                 false));
        }
        network.runUntil(
            [&] { return network.count(quiet.acceptor, MessageId::ConnectionDropped) == 1; },
            60000);
        if (test.lostAfterMs == 0) {
            EXPECT_EQ(network.count(quiet.acceptor, MessageId::ConnectionDropped), 0);
            EXPECT_EQ(quiet.acceptor.slotOfAddress(QuietAddress), 0);
            continue;
        }
        ASSERT_EQ(network.count(quiet.acceptor, MessageId::ConnectionDropped), 1);
        const simnet::Received* dropped =
            network.first(quiet.acceptor, MessageId::ConnectionDropped);
        EXPECT_EQ(dropped->atMs, sentAt + 1 + test.lostAfterMs + 1);  // out with the next pass
        EXPECT_EQ(dropped->sender, QuietAddress);
        EXPECT_EQ(quiet.acceptor.slotOfAddress(QuietAddress), -1);
    }
}

// Two peers that send nothing for a minute stay connected: each side's pings are answered, and
// the answers are what it hears.
TEST(SimulatedSilence, idlePeersThatAnswerPingsStayConnected) {
    for (const TimingProfile profile : {TimingProfile::Parts, TimingProfile::Responsive}) {
        SCOPED_TRACE(timingName(profile));
        Network network(9);
        Peer joiner(&network.time);
        Peer acceptor(&network.time);
        joiner.setTimingProfile(profile);
        acceptor.setTimingProfile(profile);
        network.attach(joiner, QuietAddress, 2);
        network.attach(acceptor, AcceptorAddress, 2);
        acceptor.setMaxIncoming(2);
        ASSERT_TRUE(joiner.connectTo(AcceptorHost, AcceptorPort, nullptr, 0));
        network.run(60000);
        for (Peer* side : {&joiner, &acceptor}) {
            EXPECT_EQ(network.count(*side, MessageId::ConnectionDropped), 0);
        }
        EXPECT_EQ(joiner.slotOfAddress(AcceptorAddress), 0);
        EXPECT_EQ(acceptor.slotOfAddress(QuietAddress), 0);
        // The last pings were answered over the link's 20 ms, or a pass later.
        EXPECT_GE(acceptor.getLastRoundTrip(QuietAddress), 2 * DelayMs);
        EXPECT_LE(acceptor.getLastRoundTrip(QuietAddress), 2 * DelayMs + 1);
        EXPECT_GE(network.lastArrivalAt(QuietAddress, AcceptorAddress),
                  network.time.nowMs() - timingRulesFor(profile).pingIntervalMs);
    }
}

// --- Round trips ---

namespace {

// A quiet client of a classic acceptor that pings nobody by itself, just joined, and PingReplies
// the client makes up: each claims that the request left roundTripMs before the reply arrives,
// and that the answerer's clock reads differentialMs ahead of the acceptor's.
struct RoundTrips : QuietClient {
    RoundTrips() : QuietClient(TimingProfile::Parts, false, 50) {}

    // The next reply sent now arrives then.
    std::int64_t arrival() const { return network.time.nowMs() + DelayMs; }
    // Lets time pass until a reply sent then arrives when the connection is ageMs old.
    void waitForAge(std::int64_t ageMs) { network.run(joinedAt + ageMs - arrival()); }

    void reply(std::int32_t roundTripMs, std::int32_t differentialMs = 0) {
        const auto sentAt = static_cast<std::uint32_t>(arrival() - roundTripMs);
        std::vector<std::uint8_t> message(9, 0);
        message[0] = MessageId::PingReply;
        writeLe32(message.data() + 1, sentAt);
        writeLe32(message.data() + 5, sentAt + static_cast<std::uint32_t>(roundTripMs / 2) +
                                          static_cast<std::uint32_t>(differentialMs));
        client.send(message, DeliveryMode::Guaranteed);
        network.run(DelayMs + 1);
    }

    std::int32_t last() { return acceptor.getLastRoundTrip(QuietAddress); }
    std::int32_t average() { return acceptor.getAverageRoundTrip(QuietAddress); }
};

}  // namespace

// A reply that claims its request left before the connection existed measures nothing.
TEST(SimulatedRoundTrips, aReplyLongerThanTheConnectionHasExistedIsNoRoundTrip) {
    RoundTrips trips;
    trips.waitForAge(300);
    trips.reply(301);
    EXPECT_EQ(trips.last(), -1);
    trips.waitForAge(400);
    ASSERT_EQ(trips.acceptor.getConnectionAge(QuietAddress) + DelayMs, 400u);
    trips.reply(400);
    EXPECT_EQ(trips.last(), 400);
}

// 1200 ms or more is refused even where no sample is there to compare with; later, three times
// the sample a reply replaces is refused; a reply from the future is no round trip. The clock
// offset comes from the kept sample with the lowest round trip.
TEST(SimulatedRoundTrips, outliersAreRefusedFromTheFirstReplyOn) {
    RoundTrips trips;
    trips.waitForAge(10000);
    trips.reply(1500);
    trips.reply(1200);
    EXPECT_EQ(trips.last(), -1);
    EXPECT_EQ(trips.average(), -1);
    trips.reply(300, 5000);
    for (int i = 0; i < 4; ++i) {
        trips.reply(400, 7000 + i);
    }
    // The fifth accepted reply is the sample at index 4.
    EXPECT_EQ(trips.last(), 400);
    EXPECT_EQ(trips.average(), (300 + 4 * 400) / 5);
    // The next reply replaces the 300: 900 or more is three times that and refused.
    trips.reply(900);
    EXPECT_EQ(trips.last(), 400);
    trips.reply(899);
    EXPECT_EQ(trips.last(), 899);
    trips.reply(-300);
    EXPECT_EQ(trips.last(), 899);
    EXPECT_EQ(trips.acceptor.getLowestRoundTrip(QuietAddress), 300);
    // The first of the 400s: 300's differential went with it.
    EXPECT_EQ(trips.acceptor.clockOffsetOf(QuietAddress), 7000);
}

// Beside the samples in whole milliseconds, the figures keep the last ping's round trip on the
// acceptor's finer clock, from the request to the reply that echoes it; a reply to it again
// measures nothing. Every request counts as sent and every reply taken as an answer, so the
// pings that go unanswered show the datagrams lost.
TEST(SimulatedRoundTrips, theLastPingIsTimedToTheMicrosecondAndUnansweredPingsCount) {
    RoundTrips trips;
    trips.waitForAge(500);
    ConnectionFigures figures;
    ASSERT_TRUE(trips.acceptor.getConnectionFigures(QuietAddress, figures));
    EXPECT_EQ(figures.lastRoundTripUs, -1);
    const std::uint32_t sentBefore = figures.pingsSent;
    const std::uint32_t repliesBefore = figures.pingReplies;

    const std::size_t seen = trips.client.inbox.size();
    const std::int64_t sentUs = trips.network.time.nowUs();
    trips.acceptor.ping(QuietAddress);
    trips.network.run(DelayMs + 1);
    std::vector<std::uint8_t> reply;
    for (std::size_t i = seen; i < trips.client.inbox.size(); ++i) {
        const std::vector<std::uint8_t>& bytes = trips.client.inbox[i].bytes;
        if (bytes.size() == 9 && bytes[0] == MessageId::PingRequest) reply = bytes;
    }
    ASSERT_FALSE(reply.empty());
    reply[0] = MessageId::PingReply;
    trips.network.time.advanceUs(345);  // the answer leaves 345 µs into a millisecond
    const std::int64_t repliedMs = trips.network.time.nowMs();
    trips.client.send(reply, DeliveryMode::BestEffort);
    trips.network.run(DelayMs + 1);
    ASSERT_TRUE(trips.acceptor.getConnectionFigures(QuietAddress, figures));
    const std::int64_t expectedUs = (repliedMs + DelayMs) * 1000 + 345 - sentUs;
    EXPECT_EQ(figures.lastRoundTripUs, expectedUs);
    EXPECT_EQ(figures.pingsSent, sentBefore + 1);
    EXPECT_EQ(figures.pingReplies, repliesBefore + 1);

    trips.client.send(reply, DeliveryMode::BestEffort);  // the same answer again
    trips.network.run(DelayMs + 1);
    trips.acceptor.ping(QuietAddress);
    trips.acceptor.ping(QuietAddress);
    trips.network.run(DelayMs + 1);
    ASSERT_TRUE(trips.acceptor.getConnectionFigures(QuietAddress, figures));
    EXPECT_EQ(figures.lastRoundTripUs, expectedUs);
    EXPECT_EQ(figures.pingsSent, sentBefore + 3);
    EXPECT_EQ(figures.pingReplies, repliesBefore + 1);
}
