// The in-process soak: a server peer and eight clients through a terrible link (a fifth of the
// datagrams lost, 25 ms and up to 15 ms of jitter, doubled and held-back copies) for three minutes
// of simulated time, every one of them sending guaranteed, in-order and best-effort messages both
// ways. Exact: every guaranteed message arrives once, the in-order ones in order, nothing arrives
// that was not sent, and every connection is kept. In simulated time, so it takes well under a
// second.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "peer/peer.h"
#include "simulated_network.h"

using simnet::address;
using simnet::Link;
using simnet::Network;

namespace {

const PeerAddress ServerAddress = address("10.0.1.1", 47000);
constexpr int ClientCount = 8;

PeerAddress clientAddress(int index) {
    return address("10.0.2.1", static_cast<std::uint16_t>(48000 + index));
}

constexpr Link TerribleLink{.lossRate = 0.20,
                            .delayMs = 25,
                            .duplicateRate = 0.10,
                            .jitterMs = 15,
                            .reorderRate = 0.10,
                            .reorderMs = 60};

// A message: an application identifier, its kind, its stream's index, 24 bits of padding that
// follow from the index (so a mixed-up message shows), then the index.
enum Kind : std::uint8_t { GuaranteedKind = 1, InOrderKind = 2, BestEffortKind = 3 };

std::vector<std::uint8_t> message(Kind kind, std::uint32_t index) {
    std::vector<std::uint8_t> bytes = {MessageId::FirstApplicationId, kind};
    for (int i = 0; i < 3; ++i) bytes.push_back(static_cast<std::uint8_t>(index * 37u + i));
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(index >> (8 * i)));
    return bytes;
}

// What one side has taken from one sender.
struct Stream {
    std::uint32_t sentGuaranteed = 0;
    std::uint32_t sentInOrder = 0;
    std::map<std::uint32_t, int> guaranteedTimes;  // index: times delivered
    std::uint32_t nextInOrder = 0;
    std::uint32_t inOrderOutOfTurn = 0;
    std::uint32_t bestEffort = 0;
    std::uint32_t damaged = 0;
};

void take(const simnet::Received& received, Stream& stream) {
    const std::vector<std::uint8_t>& bytes = received.bytes;
    if (bytes.size() != 9 || bytes[0] != MessageId::FirstApplicationId) return;
    std::uint32_t index = 0;
    for (int i = 0; i < 4; ++i)
        index |= std::uint32_t{bytes[5 + static_cast<std::size_t>(i)]} << (8 * i);
    if (bytes != message(static_cast<Kind>(bytes[1]), index)) {
        ++stream.damaged;
        return;
    }
    switch (bytes[1]) {
        case GuaranteedKind:
            ++stream.guaranteedTimes[index];
            break;
        case InOrderKind:
            if (index == stream.nextInOrder) {
                ++stream.nextInOrder;
            } else {
                ++stream.inOrderOutOfTurn;
            }
            break;
        case BestEffortKind:
            ++stream.bestEffort;
            break;
        default:
            ++stream.damaged;
    }
}

struct Soak {
    explicit Soak(std::uint64_t seed, TimingProfile profile) : network(seed) {
        network.keepLog = false;
        server = std::make_unique<Peer>(&network.time);
        server->setTimingProfile(profile);
        network.attach(*server, ServerAddress, ClientCount);
        server->setMaxIncoming(ClientCount);
        for (int i = 0; i < ClientCount; ++i) {
            clients.push_back(std::make_unique<Peer>(&network.time));
            clients.back()->setTimingProfile(profile);
            network.attach(*clients.back(), clientAddress(i), 1);
        }
    }

    void send(Peer& from, PeerAddress to, Stream& stream, std::uint32_t tick) {
        const auto go = [&](Kind kind, std::uint32_t index, DeliveryMode mode) {
            const std::vector<std::uint8_t> bytes = message(kind, index);
            ASSERT_TRUE(from.sendBytes(bytes.data(), static_cast<std::int32_t>(bytes.size()),
                                       SendPriority::Normal, mode, 1, to, false, false));
        };
        go(GuaranteedKind, stream.sentGuaranteed++, DeliveryMode::Guaranteed);
        go(InOrderKind, stream.sentInOrder++, DeliveryMode::GuaranteedInOrder);
        go(BestEffortKind, tick, DeliveryMode::BestEffort);
    }

    Network network;  // before the peers, which send their leave notices into it as they go
    std::unique_ptr<Peer> server;
    std::vector<std::unique_ptr<Peer>> clients;
    Stream toServer[ClientCount];  // what each client sent the server, and what the server took
    Stream toClient[ClientCount];
};

}  // namespace

namespace {

void soakThroughATerribleLink(TimingProfile profile, std::uint64_t seed) {
    constexpr std::int64_t SoakMs = 180000;  // three minutes
    constexpr std::int64_t SendEveryMs = 50;
    {
        Soak soak(seed, profile);
        Network& network = soak.network;

        // The joins cross a clean link (under the parts timing a join request goes only once),
        // then every link turns terrible.
        for (int i = 0; i < ClientCount; ++i) {
            ASSERT_TRUE(soak.clients[i]->connectTo("10.0.1.1", ServerAddress.port, nullptr, 0));
        }
        ASSERT_TRUE(network.runUntil(
            [&] { return network.count(*soak.server, MessageId::NewConnection) == ClientCount; },
            2000));
        for (int i = 0; i < ClientCount; ++i) {
            network.setBoth(ServerAddress, clientAddress(i), TerribleLink);
        }

        std::vector<std::size_t> takenByClient(ClientCount, 0);
        std::size_t takenByServer = 0;
        const auto takeAll = [&] {
            const auto& atServer = network.messagesOf(*soak.server);
            for (; takenByServer < atServer.size(); ++takenByServer) {
                for (int i = 0; i < ClientCount; ++i) {
                    if (atServer[takenByServer].sender == clientAddress(i)) {
                        take(atServer[takenByServer], soak.toServer[i]);
                    }
                }
            }
            for (int i = 0; i < ClientCount; ++i) {
                const auto& atClient = network.messagesOf(*soak.clients[i]);
                for (; takenByClient[i] < atClient.size(); ++takenByClient[i]) {
                    if (atClient[takenByClient[i]].sender == ServerAddress) {
                        take(atClient[takenByClient[i]], soak.toClient[i]);
                    }
                }
            }
        };

        for (std::int64_t ms = 0; ms < SoakMs; ++ms) {
            if (ms % SendEveryMs == 0) {
                const auto tick = static_cast<std::uint32_t>(ms / SendEveryMs);
                for (int i = 0; i < ClientCount; ++i) {
                    soak.send(*soak.clients[i], ServerAddress, soak.toServer[i], tick);
                    soak.send(*soak.server, clientAddress(i), soak.toClient[i], tick);
                }
                if (testing::Test::HasFatalFailure()) return;
            }
            network.tick();
            takeAll();
        }
        // The link really was terrible: a fifth lost, copies doubled and overtaken.
        const ScheduleCounts up = network.counts(clientAddress(0), ServerAddress);
        EXPECT_GT(up.lost, up.received / 10);
        EXPECT_GT(up.duplicated, 0u);
        EXPECT_GT(up.reordered, 0u);

        // The links mend and what is still on its way arrives.
        for (int i = 0; i < ClientCount; ++i) {
            network.setBoth(ServerAddress, clientAddress(i), Link{.delayMs = 25});
        }
        const auto settled = [&] {
            if (soak.server->getAwaitingAcknowledgement() != 0) return false;
            for (const auto& client : soak.clients) {
                if (client->getAwaitingAcknowledgement() != 0) return false;
            }
            return true;
        };
        ASSERT_TRUE(network.runUntil(settled, 60000));
        network.run(1000);
        takeAll();

        EXPECT_EQ(network.count(*soak.server, MessageId::ConnectionDropped), 0);
        EXPECT_EQ(network.count(*soak.server, MessageId::LeaveNotice), 0);
        for (int i = 0; i < ClientCount; ++i) {
            SCOPED_TRACE("client " + std::to_string(i));
            const Peer& client = *soak.clients[i];
            EXPECT_EQ(network.count(client, MessageId::ConnectionDropped), 0);
            EXPECT_EQ(network.count(client, MessageId::LeaveNotice), 0);
            EXPECT_EQ(soak.server->slotOfAddress(clientAddress(i)) >= 0, true);
            EXPECT_EQ(soak.clients[i]->slotOfAddress(ServerAddress), 0);
            for (const Stream* stream : {&soak.toServer[i], &soak.toClient[i]}) {
                EXPECT_EQ(stream->damaged, 0u);
                ASSERT_EQ(stream->guaranteedTimes.size(), stream->sentGuaranteed);
                for (const auto& [index, times] : stream->guaranteedTimes) {
                    ASSERT_LT(index, stream->sentGuaranteed);
                    ASSERT_EQ(times, 1) << "guaranteed message " << index;
                }
                EXPECT_EQ(stream->nextInOrder, stream->sentInOrder);
                EXPECT_EQ(stream->inOrderOutOfTurn, 0u);
                // Best effort: some lost, never more than sent; each copy that came was whole.
                EXPECT_GT(stream->bestEffort, 0u);
                EXPECT_LE(stream->bestEffort, static_cast<std::uint32_t>(SoakMs / SendEveryMs));
            }
            EXPECT_EQ(soak.toServer[i].sentGuaranteed, SoakMs / SendEveryMs);
        }
    }
}

}  // namespace

TEST(SimulatedSoak, eightClientsThroughATerribleLinkLoseNothingAndStayConnectedResponsive) {
    soakThroughATerribleLink(TimingProfile::Responsive, 2027);
}

// The classic window waits a whole resend time-out for each lost envelope. Pings that waited
// with it measured that wait as their round trip, the resend time-out (six round trips) grew to
// its 5000-ms cap, the connections fell ever further behind, and with a resend only every 5 s
// one of them was lost after a run of losses; pings now go whatever the window.
TEST(SimulatedSoak, eightClientsThroughATerribleLinkLoseNothingAndStayConnectedParts) {
    soakThroughATerribleLink(TimingProfile::Parts, 2027);
}
