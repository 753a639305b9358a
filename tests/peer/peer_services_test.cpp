// The peer services between peers on the simulated network, in simulated time: compressed
// traffic of every kind, remote procedure calls, synchronized memory blocks, and hostile messages
// for each of them.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "delivery/link_simulator.h"
#include "peer/peer.h"
#include "peer/procedure_registry.h"
#include "peer/server_peer.h"
#include "simulated_network.h"

using simnet::address;
using simnet::Network;

namespace {

using FrequencyTable = std::array<std::uint32_t, 256>;

constexpr std::uint8_t GameMessage = MessageId::FirstApplicationId + 7;
const char* const ServerHost = "10.0.0.2";
constexpr std::uint16_t ServerPort = 5000;
const PeerAddress ServerAddress = address(ServerHost, ServerPort);
const PeerAddress ClientAddress = address("10.0.0.1", 4000);
constexpr std::uint32_t DelayMs = simnet::Link{}.delayMs;  // each way

// Two peers on the network, not yet started; the client joins the server.
struct ServicePeers {
    explicit ServicePeers(std::uint64_t seed = 13)
        : network(seed), server(&network.time), client(&network.time) {}

    void startBoth() {
        network.attach(server, ServerAddress, 4);
        server.setMaxIncoming(4);
        network.attach(client, ClientAddress, 2);
    }
    // Both processes start over, as after a stop.
    void restartBoth() {
        network.restart(server, 4);
        server.setMaxIncoming(4);
        network.restart(client, 2);
        network.messagesOf(server).clear();
        network.messagesOf(client).clear();
    }
    bool connect() {
        return client.connectTo(ServerHost, ServerPort, nullptr, 0) &&
               network.runUntil(
                   [&] {
                       return network.count(server, MessageId::NewConnection) == 1 &&
                              network.count(client, MessageId::JoinAccepted) == 1;
                   },
                   1000);
    }
    bool sendToServer(const Bytes& bytes, DeliveryMode mode = DeliveryMode::GuaranteedInOrder) {
        return client.sendBytes(bytes.data(), static_cast<std::int32_t>(bytes.size()),
                                SendPriority::Normal, mode, 0, ServerAddress, false, false);
    }
    bool sendToClient(const Bytes& bytes) {
        return server.sendBytes(bytes.data(), static_cast<std::int32_t>(bytes.size()),
                                SendPriority::Normal, DeliveryMode::GuaranteedInOrder, 0,
                                ClientAddress, false, false);
    }
    bool received(const Peer& at, const Bytes& bytes) {
        const auto& messages = network.messagesOf(at);
        return std::any_of(messages.begin(), messages.end(),
                           [&](const simnet::Received& message) { return message.bytes == bytes; });
    }

    Network network;
    Peer server;
    Peer client;
};

// Repetitive, as game traffic is: an identifier, then one byte value over and over.
Bytes gameMessage(std::uint8_t id, int length, std::uint8_t fill) {
    // The length counts the identifier and must be at least 1, since the first byte is overwritten
    // without a check. A length of 40 gives one identifier and 39 fill bytes.
    Bytes bytes(static_cast<std::size_t>(length), fill);
    bytes[0] = id;
    return bytes;
}

// --- Remote procedures report here; they run on the receiving peer's update pass. ---
struct Call {
    int procedure = 0;
    std::int32_t bitLength = -1;
    Bytes bytes;
    PeerAddress caller;
};
// Shared by all tests in this program and guarded by callLock, since the update thread may append
// while the test thread reads. Tests that record calls empty it before they end, because others
// expect exact counts and look at calls[0].
std::vector<Call> calls;

void remember(int procedure, const std::uint8_t* bytes, std::int32_t bitLength,
              PeerAddress caller) {
    calls.push_back(
        {procedure, bitLength, Bytes(bytes, bytes + (bytes ? (bitLength + 7) / 8 : 0)), caller});
}
void jump(const std::uint8_t* bytes, std::int32_t bitLength, PeerAddress caller) {
    remember(1, bytes, bitLength, caller);
}
void otherJump(const std::uint8_t* bytes, std::int32_t bitLength, PeerAddress caller) {
    remember(2, bytes, bitLength, caller);
}

}  // namespace

// --- Compression ---

// Counted traffic gives each side the byte frequencies of what it sent and received, read only
// while stopped, and the trees built from them (only while stopped too) then carry everything
// compressed: the join, pings, messages of every mode, a split one, a stamped one, a remote call
// and a shared block. The ratios report what compression saved.
TEST(SimulatedCompression, countedTrafficBuildsTreesThatCarryEveryKindOfMessageCompressed) {
    calls.clear();
    ServicePeers peers;
    Peer& server = peers.server;
    Peer& client = peers.client;
    server.setByteCounting(true);
    client.setByteCounting(true);
    FrequencyTable clientTable{};
    FrequencyTable serverTable{};
    peers.startBoth();
    ASSERT_TRUE(peers.connect());
    EXPECT_FALSE(client.getByteFrequencies(clientTable.data()));  // only while stopped
    const FrequencyTable anyTable{};
    EXPECT_FALSE(client.buildCodeTree(anyTable.data(), true));
    EXPECT_FALSE(client.deleteCodeTree(true));

    // Typical traffic: repetitive game messages both ways.
    for (int round = 0; round < 20; ++round) {
        ASSERT_TRUE(peers.sendToServer(gameMessage(GameMessage, 40, 3)));
        ASSERT_TRUE(peers.sendToClient(gameMessage(GameMessage, 40, 3)));
    }
    peers.network.run(200);
    ASSERT_EQ(peers.network.count(server, GameMessage), 20);
    ASSERT_EQ(peers.network.count(client, GameMessage), 20);
    client.shutdown();
    server.shutdown();

    ASSERT_TRUE(client.getByteFrequencies(clientTable.data()));
    ASSERT_TRUE(server.getByteFrequencies(serverTable.data()));
    EXPECT_GE(clientTable[3], 20u * 39u);
    // Each direction's two trees come from one table.
    ASSERT_TRUE(client.buildCodeTree(clientTable.data(), false));
    ASSERT_TRUE(server.buildCodeTree(clientTable.data(), true));
    ASSERT_TRUE(server.buildCodeTree(serverTable.data(), false));
    ASSERT_TRUE(client.buildCodeTree(serverTable.data(), true));

    // The join, its announcements and the pings now travel compressed as well.
    peers.restartBoth();
    ASSERT_TRUE(peers.connect());
    const Bytes typical = gameMessage(GameMessage, 40, 3);
    const Bytes large = gameMessage(GameMessage + 1, 3000, 3);  // split into many envelopes
    Bytes stamped = {MessageId::Timestamp, 0, 0, 0, 0, GameMessage + 2, 3, 3, 3};
    ASSERT_TRUE(peers.sendToServer(typical));
    ASSERT_TRUE(peers.sendToServer(large));
    ASSERT_TRUE(peers.sendToServer(gameMessage(GameMessage + 3, 40, 3), DeliveryMode::BestEffort));
    ASSERT_TRUE(client.sendBytes(stamped.data(), 9, SendPriority::Urgent, DeliveryMode::Guaranteed,
                                 5, ServerAddress, false, true));
    ASSERT_TRUE(peers.sendToClient(typical));
    server.registerProcedure("Jump", jump);
    const std::uint8_t arguments[2] = {0xAB, 0xC0};
    ASSERT_TRUE(client.callProcedure("jump", arguments, 12, SendPriority::Normal,
                                     DeliveryMode::Guaranteed, 0, ServerAddress, false, false));
    std::array<std::uint8_t, 6> sentBlock{};
    std::array<std::uint8_t, 6> landedBlock{};
    client.registerSharedBlock(9, sentBlock.data(), 6, true, nullptr, NoKey);
    server.registerSharedBlock(9, landedBlock.data(), 6, false, nullptr, NoKey);
    sentBlock = {3, 3, 3, 3, 3, 3};
    peers.network.run(500);

    EXPECT_TRUE(peers.received(server, typical));
    EXPECT_TRUE(peers.received(server, large));
    EXPECT_EQ(peers.network.count(server, GameMessage + 3), 1);
    ASSERT_EQ(peers.network.count(server, GameMessage + 2), 1);  // behind its Timestamp
    EXPECT_EQ(peers.network.first(server, GameMessage + 2)->bytes.size(), 9u);
    EXPECT_TRUE(peers.received(client, typical));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].bitLength, 12);
    EXPECT_EQ(landedBlock, sentBlock);
    // Pings and their answers decoded: the round trip is the link's, 10 ms each way.
    EXPECT_EQ(client.getLowestRoundTrip(ServerAddress), 2 * static_cast<std::int32_t>(DelayMs));
    EXPECT_EQ(peers.network.count(server, MessageId::ConnectionDropped), 0);

    // Counting was still on, so the ratios report what compression saved.
    EXPECT_GT(client.getOutgoingRatio(), 0.0f);
    EXPECT_LT(client.getOutgoingRatio(), 0.7f);
    EXPECT_GT(server.getIncomingRatio(), 1.4f);
    EXPECT_GT(client.getIncomingRatio(), 1.0f);
    server.clearSharedBlocks();
    client.clearSharedBlocks();
    server.unregisterProcedure("Jump");
    calls.clear();
}

// The server decodes what the client never encoded: whatever bytes that makes, the server takes
// every datagram, acknowledges every envelope and keeps running.
TEST(SimulatedCompression, treesOnOneSideOnlyGarbleButNeverBreakTheReceiver) {
    ServicePeers peers;
    Peer& server = peers.server;
    FrequencyTable table{};
    table['x'] = 900;
    table[0] = 10;
    ASSERT_TRUE(server.buildCodeTree(table.data(), true));
    EXPECT_TRUE(server.deleteCodeTree(false));  // no tree in that direction: still true
    peers.startBoth();
    ASSERT_TRUE(peers.client.connectTo(ServerHost, ServerPort, nullptr, 0));
    ASSERT_TRUE(peers.network.runUntil(
        [&] { return peers.network.count(peers.client, MessageId::JoinAccepted) == 1; }, 1000));
    std::mt19937 random(99);
    for (int round = 0; round < 200; ++round) {
        Bytes bytes(random() % 60 + 1);
        for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
        ASSERT_TRUE(peers.sendToServer(bytes, DeliveryMode::Guaranteed));
        if (round % 20 == 0) peers.network.run(5);
    }
    peers.network.run(3000);

    EXPECT_GT(server.getIncomingRatio(), 0.0f);
    EXPECT_EQ(peers.client.getAwaitingAcknowledgement(), 0);
    EXPECT_EQ(peers.client.getQueuedForSending(), 0);
    EXPECT_TRUE(server.isRunning());
    EXPECT_FALSE(server.deleteCodeTree(true));  // refused while running
}

// --- Remote procedures ---

// A call runs the procedure registered under its name, whatever the case, with exactly the
// argument bits sent; the first registration of a name stays. A truncated call runs nothing, and
// no call, whole or truncated, reaches the application's queue.
TEST(SimulatedRemoteCalls, remoteCallsRunTheRegisteredProcedureWithTheirArgumentBits) {
    calls.clear();
    ServicePeers peers;
    peers.startBoth();
    ASSERT_TRUE(peers.connect());
    Peer& client = peers.client;
    peers.server.registerProcedure("Jump", jump);
    peers.server.registerProcedure("JUMP", otherJump);  // the first registration stays
    EXPECT_FALSE(client.callProcedure("jump2", nullptr, 0, SendPriority::Normal,
                                      DeliveryMode::Guaranteed, 0, ServerAddress, false, true));

    // A truncated call first, on the same ordered channel: it must run nothing.
    BitBuffer whole;
    const std::uint8_t arguments[2] = {0x0A, 0x0C};  // 12 bits, the last 4 right-aligned
    ASSERT_TRUE(writeRemoteCall(whole, "Jump", arguments, 12, true));
    ASSERT_TRUE(peers.sendToServer(Bytes(whole.data(), whole.data() + whole.bytesUsed() - 1)));
    ASSERT_TRUE(client.callProcedure("jump", arguments, 12, SendPriority::Normal,
                                     DeliveryMode::GuaranteedInOrder, 0, ServerAddress, false,
                                     true));
    BitBuffer buffered;
    buffered.writeUint16(0x1234);
    ASSERT_TRUE(client.callProcedureWithBuffer("JuMp", &buffered, SendPriority::Normal,
                                               DeliveryMode::GuaranteedInOrder, 0, ServerAddress,
                                               false, true));
    ASSERT_TRUE(client.callProcedureWithBuffer("jump", nullptr, SendPriority::Normal,
                                               DeliveryMode::GuaranteedInOrder, 0, ServerAddress,
                                               false, true));
    peers.network.run(200);

    ASSERT_EQ(calls.size(), 3u);
    for (const Call& call : calls) {
        EXPECT_EQ(call.procedure, 1);
        EXPECT_EQ(call.caller, ClientAddress);
    }
    EXPECT_EQ(calls[0].bitLength, 12);
    ASSERT_EQ(calls[0].bytes.size(), 2u);
    EXPECT_EQ(calls[0].bytes[0], 0x0A);
    EXPECT_EQ(calls[0].bytes[1] & 0xF0, 0xC0);
    EXPECT_EQ(calls[1].bitLength, 16);
    EXPECT_EQ(calls[1].bytes, (Bytes{0x34, 0x12}));
    EXPECT_EQ(calls[2].bitLength, 0);
    EXPECT_TRUE(calls[2].bytes.empty());
    EXPECT_EQ(peers.network.count(peers.server, MessageId::RemoteCall), 0);
    calls.clear();
}

TEST(ServerPeerRemoteCalls, facadeRunsAHandedMessageOnTheCallersThread) {
    calls.clear();
    ServerPeer server;
    server.registerProcedure("Respawn", otherJump);
    BitBuffer call;
    const std::uint8_t argument = 0x2A;
    ASSERT_TRUE(writeRemoteCall(call, "respawn", &argument, 8, true));
    InboundMessage message;
    message.sender = address("127.0.0.1", 4242);
    message.byteLength = call.bytesUsed();
    message.bitLength = call.bitsUsed();
    message.data = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(call.bytesUsed()));
    std::memcpy(message.data.get(), call.data(), static_cast<std::size_t>(call.bytesUsed()));
    EXPECT_TRUE(server.handleRemoteCall(&message));
    message.byteLength = 1;  // cut short: nothing runs
    EXPECT_FALSE(server.handleRemoteCall(&message));
    EXPECT_FALSE(server.handleRemoteCall(nullptr));

    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].procedure, 2);
    EXPECT_EQ(calls[0].bytes, Bytes{0x2A});
    EXPECT_EQ(calls[0].caller, address("127.0.0.1", 4242));
    calls.clear();
}

// --- Shared blocks ---

// Blocks changed since the last look travel together and land in the other peer's blocks of the
// same group and key. Applying an update counts as a change of a watched block there, which it
// passes on once; an unwatched block is never sent. Updates never reach the application's queue.
TEST(SimulatedSharedBlocks, changedBlocksTravelTogetherAndLandInTheOtherPeersBlocks) {
    ServicePeers peers;
    peers.startBoth();
    ASSERT_TRUE(peers.connect());
    Peer& client = peers.client;
    Peer& server = peers.server;
    std::array<std::uint8_t, 4> low{};
    std::array<std::uint8_t, 3> high{};
    std::array<std::uint8_t, 4> lowThere{};
    std::array<std::uint8_t, 3> highThere{};
    client.registerSharedBlock(2, low.data(), 4, true, nullptr, NoKey);
    client.registerSharedBlock(7, high.data(), 3, true, nullptr, 500);
    server.registerSharedBlock(2, lowThere.data(), 4, false, nullptr, NoKey);  // receives only
    server.registerSharedBlock(7, highThere.data(), 3, true, nullptr, 500);

    high = {7, 7, 7};
    low = {1, 2, 3, 4};
    // The client's next look sends both; the server applies them as they arrive.
    ASSERT_TRUE(peers.network.runUntil([&] { return lowThere == low && highThere == high; }, 100));
    // The server's echo of the watched block is under way: the client takes it into another
    // block, so that it shows.
    lowThere = {9, 9, 9, 9};
    std::array<std::uint8_t, 3> echoed{};
    client.unregisterSharedBlock(7, 500);
    client.registerSharedBlock(7, echoed.data(), 3, false, nullptr, 500);
    peers.network.run(200);

    EXPECT_EQ(echoed, high);
    EXPECT_EQ(low, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
    EXPECT_EQ(peers.network.count(server, MessageId::MemorySyncUpdate), 0);
    EXPECT_EQ(peers.network.count(client, MessageId::MemorySyncUpdate), 0);
}

// Two blocks changed before one look make one update message, the lower group first, each with
// its key when it has one; it lands in the other peer's blocks.
TEST(SimulatedSharedBlocks, twoChangedBlocksMakeOneMessageLowerGroupFirst) {
    ServicePeers peers;
    peers.startBoth();
    ASSERT_TRUE(peers.connect());
    peers.network.run(200);
    std::array<std::uint8_t, 2> first{};
    std::array<std::uint8_t, 2> second{};
    std::array<std::uint8_t, 2> firstThere{};
    std::array<std::uint8_t, 2> secondThere{};
    peers.server.registerSharedBlock(200, second.data(), 2, true, nullptr, 3);
    peers.server.registerSharedBlock(10, first.data(), 2, true, nullptr, NoKey);
    peers.client.registerSharedBlock(200, secondThere.data(), 2, false, nullptr, 3);
    peers.client.registerSharedBlock(10, firstThere.data(), 2, false, nullptr, NoKey);
    second = {5, 6};
    first = {1, 2};
    const std::size_t sentBefore = peers.network.log.size();
    peers.network.run(100);

    BitBuffer expected;
    expected.writeUint8(MessageId::MemorySyncUpdate);
    expected.writeUint8(10);
    expected.writeBool(false);
    expected.writeCompressed16(2);
    expected.writeBytes(first.data(), 2);
    expected.writeUint8(200);
    expected.writeBool(true);
    expected.writeCompressed16(3);
    expected.writeCompressed16(2);
    expected.writeBytes(second.data(), 2);
    std::vector<Bytes> updates;
    for (std::size_t i = sentBefore; i < peers.network.log.size(); ++i) {
        const simnet::Sent& sent = peers.network.log[i];
        if (sent.from != ServerAddress) continue;
        for (const ParsedEnvelope& envelope : parseDatagram(sent.bytes)) {
            if (!envelope.isAck && !envelope.data.empty() &&
                envelope.data[0] == MessageId::MemorySyncUpdate) {
                updates.push_back(envelope.data);
            }
        }
    }
    EXPECT_EQ(updates,
              std::vector<Bytes>{Bytes(expected.data(), expected.data() + expected.bytesUsed())});
    EXPECT_EQ(firstThere, first);
    EXPECT_EQ(secondThere, second);
}

// Damaged updates and calls, crafted and random, on the ordered channel ahead of a sound update
// and a sound call: the receiver applies and runs only the sound ones, writes no block past its
// end, hands none of them to its application, and keeps running.
TEST(SimulatedSharedBlocks, damagedCallsAndUpdatesLeaveTheReceiverWorking) {
    calls.clear();
    ServicePeers peers;
    peers.startBoth();
    ASSERT_TRUE(peers.connect());
    Peer& server = peers.server;
    server.registerProcedure("Jump", jump);
    std::vector<std::uint8_t> keyless(3, 0);  // heap blocks, so an overrun shows under ASan
    std::vector<std::uint8_t> keyed(2, 0);
    server.registerSharedBlock(0, keyless.data(), 3, false, nullptr, NoKey);
    server.registerSharedBlock(1, keyed.data(), 2, false, nullptr, 9);

    // Updates that name a block wrongly or carry more than it holds, each alone: none is applied.
    struct DamagedUpdate {
        const char* name;
        std::uint8_t group;
        bool hasKey;
        std::uint16_t key;
        std::uint16_t size;
        int contentBytes;
    };
    const DamagedUpdate damaged[] = {
        {"longer than the keyless block", 0, false, 0, 4, 4},
        {"longer than the keyed block", 1, true, 9, 3, 3},
        {"far longer than the block", 0, false, 0, 2000, 24},
        {"a key the group lacks", 1, true, 8, 2, 2},
        {"a group nobody registered", 5, false, 0, 2, 2},
        {"contents cut short", 0, false, 0, 3, 2},
        {"no contents", 0, false, 0, 0, 0},
    };
    for (const DamagedUpdate& test : damaged) {
        SCOPED_TRACE(test.name);
        BitBuffer update;
        update.writeUint8(MessageId::MemorySyncUpdate);
        update.writeUint8(test.group);
        update.writeBool(test.hasKey);
        if (test.hasKey) update.writeCompressed16(test.key);
        update.writeCompressed16(test.size);
        for (int i = 0; i < test.contentBytes; ++i) update.writeUint8(0xAA);
        ASSERT_TRUE(peers.sendToServer(Bytes(update.data(), update.data() + update.bytesUsed())));
        peers.network.run(50);
        EXPECT_EQ(keyless, (Bytes{0, 0, 0}));
        EXPECT_EQ(keyed, (Bytes{0, 0}));
    }

    // Then damage of every shape, calls among it.
    std::mt19937 random(4);
    for (int round = 0; round < 300; ++round) {
        Bytes bytes(random() % 24 + 1);
        for (auto& byte : bytes) {
            byte = static_cast<std::uint8_t>(random() % 4 == 0 ? random() % 3 : random());
        }
        bytes[0] = round % 2 == 0 ? MessageId::MemorySyncUpdate : MessageId::RemoteCall;
        ASSERT_TRUE(peers.sendToServer(bytes));
        if (round % 20 == 0) peers.network.run(5);
    }
    peers.network.run(500);
    calls.clear();
    // Then a sound update and a sound call, behind the damaged ones on the same channel.
    BitBuffer update;
    update.writeUint8(MessageId::MemorySyncUpdate);
    update.writeUint8(1);
    update.writeBool(true);
    update.writeCompressed16(9);
    update.writeCompressed16(2);
    update.writeUint8(0x55);
    update.writeUint8(0x66);
    ASSERT_TRUE(peers.sendToServer(Bytes(update.data(), update.data() + update.bytesUsed())));
    BitBuffer call;
    ASSERT_TRUE(writeRemoteCall(call, "jump", nullptr, 0, true));
    ASSERT_TRUE(peers.sendToServer(Bytes(call.data(), call.data() + call.bytesUsed())));
    peers.network.run(200);

    EXPECT_EQ(keyed, (Bytes{0x55, 0x66}));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].bitLength, 0);
    EXPECT_EQ(peers.network.count(server, MessageId::RemoteCall), 0);
    EXPECT_EQ(peers.network.count(server, MessageId::MemorySyncUpdate), 0);
    EXPECT_EQ(peers.network.count(server, MessageId::ConnectionDropped), 0);
    EXPECT_TRUE(server.isRunning());
    calls.clear();
}
