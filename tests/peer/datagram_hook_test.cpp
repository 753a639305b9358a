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
class TaggingHook final : public DatagramHook {
public:
    static constexpr int TagBytes = 4;
    explicit TaggingHook(std::uint8_t keyByte) : key(keyByte) {}

    int overheadBytes() const override { return TagBytes; }
    int outgoing(const std::uint8_t* bytes, int length, PeerAddress, std::uint8_t* out,
                 int capacity) override {
        if (length + TagBytes > capacity) return -1;
        std::memcpy(out, tag().data(), TagBytes);
        for (int i = 0; i < length; ++i) out[TagBytes + i] = bytes[i] ^ key;
        return length + TagBytes;
    }
    int incoming(const std::uint8_t* bytes, int length, PeerAddress, std::uint8_t* out,
                 int capacity) override {
        if (length <= TagBytes || length - TagBytes > capacity ||
            std::memcmp(bytes, tag().data(), TagBytes) != 0) {
            return -1;
        }
        for (int i = TagBytes; i < length; ++i) out[i - TagBytes] = bytes[i] ^ key;
        return length - TagBytes;
    }
    std::vector<std::uint8_t> tag() const { return {0xA5, 0x5A, key, 0x01}; }

private:
    std::uint8_t key;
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
