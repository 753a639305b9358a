// The layer under the datagrams: every datagram in and out of a peer passes its DatagramHook,
// the handshake's raw ones as well as every connection's, and the delivery layers leave room for
// what the hook adds.

#include "peer/datagram_hook.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "simulated_network.h"

namespace {

using simnet::AcceptorAddress;
using simnet::JoinerAddress;
using simnet::Network;

// Puts a 4-byte tag before each datagram and turns its bytes over with a key; takes in only
// datagrams that bear the tag. What a peer without it sends, or with another key, is refused.
// With a beat, it also sends a 4-byte datagram of its own (the tag alone) every beatMs to each
// address it has sent to, and takes in nothing of such a datagram.
class TaggingHook final : public DatagramHook {
public:
    static constexpr int TagBytes = 4;
    explicit TaggingHook(std::uint8_t keyByte) : key(keyByte) {}
    void beatEvery(const TimeSource* clock, std::uint32_t beatMs) {
        time = clock;
        beat = beatMs;
    }

    int overheadBytes() const override { return TagBytes; }
    void outgoing(const std::uint8_t* bytes, int length, PeerAddress to, HookPort& port) override {
        std::vector<std::uint8_t> out = tag();
        for (int i = 0; i < length; ++i) out.push_back(bytes[i] ^ key);
        port.toNetwork(out.data(), static_cast<int>(out.size()), to);
        if (beat != 0 && std::find(peers.begin(), peers.end(), to) == peers.end()) {
            peers.push_back(to);
            nextBeatMs = now() + beat;
        }
    }
    bool incoming(const std::uint8_t* bytes, int length, PeerAddress from,
                  HookPort& port) override {
        if (length < TagBytes || std::memcmp(bytes, tag().data(), TagBytes) != 0) return false;
        if (length == TagBytes) {
            ++beatsHeard;
            return true;  // a beat: nothing for the core
        }
        std::vector<std::uint8_t> in(bytes + TagBytes, bytes + length);
        for (std::uint8_t& byte : in) byte ^= key;
        port.toCore(in.data(), static_cast<int>(in.size()), from);
        return true;
    }
    void update(HookPort& port) override {
        if (beat == 0 || peers.empty() || now() < nextBeatMs) return;
        for (const PeerAddress& to : peers) port.toNetwork(tag().data(), TagBytes, to);
        nextBeatMs = now() + beat;
    }
    std::uint32_t msUntilDue() const override {
        if (beat == 0 || peers.empty()) return NothingDueMs;
        return now() >= nextBeatMs ? 0 : nextBeatMs - now();
    }
    std::vector<std::uint8_t> tag() const { return {0xA5, 0x5A, key, 0x01}; }

    int beatsHeard = 0;

private:
    std::uint32_t now() const { return static_cast<std::uint32_t>(time->nowMs()); }

    std::uint8_t key;
    const TimeSource* time = nullptr;
    std::uint32_t beat = 0;
    std::vector<PeerAddress> peers;
    std::uint32_t nextBeatMs = 0;
};

struct HookedPair {
    HookedPair(TimingProfile profile, DatagramHook* joinerHook, DatagramHook* acceptorHook)
        : network(7), joiner(&network.time), acceptor(&network.time) {
        for (Peer* peer : {&joiner, &acceptor}) peer->setTimingProfile(profile);
        joiner.setDatagramHook(joinerHook);
        acceptor.setDatagramHook(acceptorHook);
        network.attach(joiner, JoinerAddress, 2);
        network.attach(acceptor, AcceptorAddress, 2);
        acceptor.setMaxIncoming(2);
    }
    bool join(std::int64_t limitMs) {
        return joiner.connectTo("10.0.0.2", AcceptorAddress.port, nullptr, 0) &&
               network.runUntil(
                   [&] {
                       return network.count(joiner, MessageId::JoinAccepted) == 1 &&
                              network.count(acceptor, MessageId::NewConnection) == 1;
                   },
                   limitMs);
    }

    Network network;
    Peer joiner;
    Peer acceptor;
};

}  // namespace

// With the same hook on both sides the peers join, and a split message and a run of small ones
// arrive whole and in order; on the wire every datagram bears the tag, and none outgrows the
// datagram limit although the hook adds to each.
TEST(DatagramHookLayer, everyDatagramPassesTheHookAndStillFitsTheLimit) {
    for (const TimingProfile profile : {TimingProfile::Parts, TimingProfile::Responsive}) {
        SCOPED_TRACE(static_cast<int>(profile));
        TaggingHook joinerHook(0x3C);
        TaggingHook acceptorHook(0x3C);
        HookedPair pair(profile, &joinerHook, &acceptorHook);
        ASSERT_TRUE(pair.join(5000));

        std::vector<std::uint8_t> large(20000);
        for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 7);
        large[0] = 200;
        ASSERT_TRUE(pair.joiner.sendBytes(large.data(), static_cast<int>(large.size()),
                                          SendPriority::Normal, DeliveryMode::GuaranteedInOrder, 0,
                                          AcceptorAddress, false, true));
        for (std::uint8_t i = 0; i < 50; ++i) {
            const std::uint8_t small[3] = {201, i, static_cast<std::uint8_t>(i ^ 0xFF)};
            ASSERT_TRUE(pair.joiner.sendBytes(small, 3, SendPriority::Normal,
                                              DeliveryMode::GuaranteedInOrder, 0, AcceptorAddress,
                                              false, false));
        }
        ASSERT_TRUE(pair.network.runUntil(
            [&] { return pair.network.count(pair.acceptor, 201) == 50; }, 5000));

        const auto& received = pair.network.messagesOf(pair.acceptor);
        const auto whole = std::find_if(received.begin(), received.end(),
                                        [](const auto& m) { return m.bytes[0] == 200; });
        ASSERT_NE(whole, received.end());
        EXPECT_EQ(whole->bytes, large);
        int next = 0;
        for (const auto& message : received) {
            if (message.bytes[0] != 201) continue;
            EXPECT_EQ(message.bytes,
                      (std::vector<std::uint8_t>{201, static_cast<std::uint8_t>(next),
                                                 static_cast<std::uint8_t>(next ^ 0xFF)}));
            ++next;
        }

        const std::size_t limit = static_cast<std::size_t>(pair.joiner.getDatagramLimit()) - 28;
        std::size_t longest = 0;
        const std::vector<std::uint8_t> tag = joinerHook.tag();
        for (const simnet::Sent& sent : pair.network.log) {
            ASSERT_GT(sent.bytes.size(), tag.size());
            EXPECT_TRUE(std::equal(tag.begin(), tag.end(), sent.bytes.begin()));
            longest = std::max(longest, sent.bytes.size());
        }
        // The split message's pieces fill what the limit leaves them, to a few bytes.
        EXPECT_LE(longest, limit);
        EXPECT_GT(longest, limit - 2 * TaggingHook::TagBytes);
        EXPECT_EQ(pair.acceptor.getWithheldCounts().refusedByHook, 0u);
    }
}

// A peer whose hook refuses what arrives takes in nothing of a peer without it: the join
// requests are refused (and counted), so no connection opens, and nothing reaches the
// application.
TEST(DatagramHookLayer, whatTheHookRefusesNeverReachesTheCore) {
    TaggingHook acceptorHook(0x11);
    HookedPair pair(TimingProfile::Responsive, nullptr, &acceptorHook);
    EXPECT_FALSE(pair.join(3000));
    EXPECT_EQ(pair.acceptor.slotOfAddress(JoinerAddress), -1);
    EXPECT_TRUE(pair.network.messagesOf(pair.acceptor).empty());
    // Every request that has arrived by now (the link takes its delay) was refused.
    const std::int64_t now = pair.network.time.nowMs();
    const auto sent =
        pair.network.sendTimes(JoinerAddress, AcceptorAddress, MessageId::JoinRequest, 1);
    const auto arrived = std::count_if(sent.begin(), sent.end(), [&](std::int64_t at) {
        return at + static_cast<std::int64_t>(simnet::Link{}.delayMs) <= now;
    });
    EXPECT_GT(arrived, 1);
    EXPECT_EQ(pair.acceptor.getWithheldCounts().refusedByHook, static_cast<std::uint64_t>(arrived));
}

// A hook's own datagrams go out when it says they fall due: with the peer driven only when
// something does (as the loop driver runs it), a beat every 250 ms leaves exactly on time, and
// reaches the other side's hook, never its core.
TEST(DatagramHookLayer, theHooksOwnDatagramsGoWhenItSaysTheyFallDue) {
    constexpr std::uint32_t BeatMs = 250;
    TaggingHook joinerHook(0x3C);
    TaggingHook acceptorHook(0x3C);
    HookedPair pair(TimingProfile::Responsive, &joinerHook, &acceptorHook);
    joinerHook.beatEvery(&pair.network.time, BeatMs);
    pair.network.passOnlyWhenDue(pair.joiner);
    ASSERT_TRUE(pair.join(5000));
    for (Peer* peer : {&pair.joiner, &pair.acceptor}) peer->setPeriodicPing(false);
    pair.network.run(3000);  // the join's traffic settles: nothing but the beat falls due
    const std::size_t messagesBefore = pair.network.messagesOf(pair.acceptor).size();
    const std::size_t logBefore = pair.network.log.size();
    const int beatsBefore = acceptorHook.beatsHeard;
    pair.network.run(2000);

    std::vector<std::int64_t> beats;
    for (std::size_t i = logBefore; i < pair.network.log.size(); ++i) {
        const simnet::Sent& sent = pair.network.log[i];
        EXPECT_EQ(sent.bytes.size(), static_cast<std::size_t>(TaggingHook::TagBytes));
        if (sent.from == JoinerAddress) beats.push_back(sent.atMs);
    }
    ASSERT_EQ(beats.size(), 8u);
    for (std::size_t i = 1; i < beats.size(); ++i) {
        EXPECT_EQ(beats[i] - beats[i - 1], BeatMs) << "beat " << i;
    }
    const std::int64_t now = pair.network.time.nowMs();
    const auto arrived = std::count_if(beats.begin(), beats.end(), [&](std::int64_t at) {
        return at + static_cast<std::int64_t>(simnet::Link{}.delayMs) <= now;
    });
    EXPECT_EQ(acceptorHook.beatsHeard - beatsBefore, static_cast<int>(arrived));
    EXPECT_EQ(pair.network.messagesOf(pair.acceptor).size(), messagesBefore);
}
