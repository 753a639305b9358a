// The peer services between real peers over UDP on 127.0.0.1: compressed traffic of every kind,
// remote procedure calls, synchronized memory blocks, and hostile messages for each of them.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

#include "peer/peer.h"
#include "peer/procedure_registry.h"
#include "peer/server_peer.h"
#include "udp_test_support.h"

using namespace udptest;

namespace {

using Bytes = std::vector<std::uint8_t>;
using FrequencyTable = std::array<std::uint32_t, 256>;

constexpr std::uint8_t GameMessage = MessageId::FirstApplicationId + 7;

// Two peers on 127.0.0.1; the client joins the server.
class ServicePeers : public PeerPairTest {
protected:
    bool startAndConnect() {
        serverMessages.clear();
        clientMessages.clear();
        return startBoth() && connect();
    }
    void stopBoth() {
        client.shutdown();
        server.shutdown();
    }
    bool sendToServer(const Bytes& bytes, DeliveryMode mode = DeliveryMode::GuaranteedInOrder) {
        return client.sendBytes(bytes.data(), static_cast<std::int32_t>(bytes.size()),
                                SendPriority::Normal, mode, 0, loopback(serverPort), false, false);
    }
    bool sendToClient(const Bytes& bytes) {
        return server.sendBytes(bytes.data(), static_cast<std::int32_t>(bytes.size()),
                                SendPriority::Normal, DeliveryMode::GuaranteedInOrder, 0,
                                loopback(clientPort), false, false);
    }
};

// Repetitive, as game traffic is: an identifier, then one byte value over and over.
Bytes gameMessage(std::uint8_t id, int length, std::uint8_t fill) {
    Bytes bytes(static_cast<std::size_t>(length), fill);
    bytes[0] = id;
    return bytes;
}

bool receivedBytes(const std::vector<Received>& messages, const Bytes& bytes) {
    for (const Received& message : messages) {
        if (message.bytes == bytes) {
            return true;
        }
    }
    return false;
}

// --- Remote procedures report here; they run on the receiving peer's update thread. ---
std::mutex callLock;
struct Call {
    int procedure = 0;
    std::int32_t bitLength = -1;
    Bytes bytes;
    PeerAddress caller;
};
std::vector<Call> calls;

void remember(int procedure, const std::uint8_t* bytes, std::int32_t bitLength,
              PeerAddress caller) {
    const std::lock_guard guard(callLock);
    calls.push_back(
        {procedure, bitLength, Bytes(bytes, bytes + (bytes ? (bitLength + 7) / 8 : 0)), caller});
}
void jump(const std::uint8_t* bytes, std::int32_t bitLength, PeerAddress caller) {
    remember(1, bytes, bitLength, caller);
}
void otherJump(const std::uint8_t* bytes, std::int32_t bitLength, PeerAddress caller) {
    remember(2, bytes, bitLength, caller);
}
std::size_t callCount() {
    const std::lock_guard guard(callLock);
    return calls.size();
}

}  // namespace

// --- Compression ---

TEST_F(ServicePeers, countedTrafficBuildsTreesThatCarryEveryKindOfMessageCompressed) {
    server.setByteCounting(true);
    client.setByteCounting(true);
    FrequencyTable clientTable{};
    FrequencyTable serverTable{};
    ASSERT_TRUE(startAndConnect());
    EXPECT_FALSE(client.getByteFrequencies(clientTable.data()));  // only while stopped
    const FrequencyTable anyTable{};
    EXPECT_FALSE(client.buildCodeTree(anyTable.data(), true));
    EXPECT_FALSE(client.deleteCodeTree(true));

    // Typical traffic: repetitive game messages both ways.
    for (int round = 0; round < 20; ++round) {
        ASSERT_TRUE(sendToServer(gameMessage(GameMessage, 40, 3)));
        ASSERT_TRUE(sendToClient(gameMessage(GameMessage, 40, 3)));
    }
    ASSERT_TRUE(waitUntil([&] {
        pump();
        return countId(serverMessages, GameMessage) == 20 &&
               countId(clientMessages, GameMessage) == 20;
    }));
    stopBoth();

    ASSERT_TRUE(client.getByteFrequencies(clientTable.data()));
    ASSERT_TRUE(server.getByteFrequencies(serverTable.data()));
    EXPECT_GE(clientTable[3], 20u * 39u);
    // Each direction's two trees come from one table.
    ASSERT_TRUE(client.buildCodeTree(clientTable.data(), false));
    ASSERT_TRUE(server.buildCodeTree(clientTable.data(), true));
    ASSERT_TRUE(server.buildCodeTree(serverTable.data(), false));
    ASSERT_TRUE(client.buildCodeTree(serverTable.data(), true));

    // The join, its announcements and the pings now travel compressed as well.
    ASSERT_TRUE(startAndConnect());
    const Bytes typical = gameMessage(GameMessage, 40, 3);
    const Bytes large = gameMessage(GameMessage + 1, 3000, 3);  // split into many envelopes
    Bytes stamped = {MessageId::Timestamp, 0, 0, 0, 0, GameMessage + 2, 3, 3, 3};
    ASSERT_TRUE(sendToServer(typical));
    ASSERT_TRUE(sendToServer(large));
    ASSERT_TRUE(sendToServer(gameMessage(GameMessage + 3, 40, 3), DeliveryMode::BestEffort));
    ASSERT_TRUE(client.sendBytes(stamped.data(), 9, SendPriority::Urgent, DeliveryMode::Guaranteed,
                                 5, loopback(serverPort), false, true));
    ASSERT_TRUE(sendToClient(typical));
    server.registerProcedure("Jump", jump);
    const std::uint8_t arguments[2] = {0xAB, 0xC0};
    ASSERT_TRUE(client.callProcedure("jump", arguments, 12, SendPriority::Normal,
                                     DeliveryMode::Guaranteed, 0, loopback(serverPort), false,
                                     false));
    std::array<std::uint8_t, 6> sentBlock{};
    std::array<std::uint8_t, 6> landedBlock{};
    client.registerSharedBlock(9, sentBlock.data(), 6, true, nullptr, NoKey);
    server.registerSharedBlock(9, landedBlock.data(), 6, false, nullptr, NoKey);
    sentBlock = {3, 3, 3, 3, 3, 3};
    ASSERT_TRUE(waitUntil([&] {
        pump();
        return receivedBytes(serverMessages, typical) && receivedBytes(serverMessages, large) &&
               countId(serverMessages, GameMessage + 3) == 1 &&
               countId(serverMessages, MessageId::Timestamp) == 1 &&
               receivedBytes(clientMessages, typical) && callCount() == 1 &&
               landedBlock == sentBlock && client.getLastRoundTrip(loopback(serverPort)) >= 0;
    }));
    EXPECT_EQ(findId(serverMessages, MessageId::Timestamp)->bytes.size(), 9u);
    {
        const std::lock_guard guard(callLock);
        EXPECT_EQ(calls[0].bitLength, 12);
        calls.clear();
    }

    // Counting was still on, so the ratios report what compression saved.
    EXPECT_GT(client.getOutgoingRatio(), 0.0f);
    EXPECT_LT(client.getOutgoingRatio(), 0.7f);
    EXPECT_GT(server.getIncomingRatio(), 1.4f);
    EXPECT_GT(client.getIncomingRatio(), 1.0f);
    server.clearSharedBlocks();
    client.clearSharedBlocks();
    server.unregisterProcedure("Jump");
}

TEST_F(ServicePeers, treesOnOneSideOnlyGarbleButNeverBreakTheReceiver) {
    // The server decodes what the client never encoded: any bytes must be survivable.
    FrequencyTable table{};
    table['x'] = 900;
    table[0] = 10;
    ASSERT_TRUE(server.buildCodeTree(table.data(), true));
    EXPECT_TRUE(server.deleteCodeTree(false));  // no tree in that direction: still true
    serverPort = startOnFreePort(server, 4);
    ASSERT_NE(serverPort, 0);
    server.setMaxIncoming(4);
    RawClient raw(serverPort);
    ASSERT_EQ(raw.join(), MessageId::JoinAccepted);
    std::mt19937 random(99);
    for (int round = 0; round < 200; ++round) {
        Bytes bytes(random() % 60 + 1);
        for (auto& byte : bytes) {
            byte = static_cast<std::uint8_t>(random());
        }
        raw.send(bytes, DeliveryMode::Guaranteed);
    }
    const bool drained = waitUntil(
        [&] {
            raw.pump();
            drain(server, serverMessages);
            return server.getIncomingRatio() > 0.0f && raw.delivery.awaitingAcknowledgement() == 0;
        },
        3000);
    EXPECT_TRUE(drained);
    EXPECT_TRUE(server.isRunning());
    EXPECT_FALSE(server.deleteCodeTree(true));  // refused while running
}

// --- Remote procedures ---

TEST_F(ServicePeers, remoteCallsRunTheRegisteredProcedureWithTheirArgumentBits) {
    ASSERT_TRUE(startAndConnect());
    server.registerProcedure("Jump", jump);
    server.registerProcedure("JUMP", otherJump);  // the first registration stays
    EXPECT_FALSE(client.callProcedure("jump2", nullptr, 0, SendPriority::Normal,
                                      DeliveryMode::Guaranteed, 0, loopback(serverPort), false,
                                      true));

    // A truncated call first, on the same ordered channel: it must run nothing.
    BitBuffer whole;
    const std::uint8_t arguments[2] = {0x0A, 0x0C};  // 12 bits, the last 4 right-aligned
    ASSERT_TRUE(writeRemoteCall(whole, "Jump", arguments, 12, true));
    ASSERT_TRUE(sendToServer(Bytes(whole.data(), whole.data() + whole.bytesUsed() - 1)));
    ASSERT_TRUE(client.callProcedure("jump", arguments, 12, SendPriority::Normal,
                                     DeliveryMode::GuaranteedInOrder, 0, loopback(serverPort),
                                     false, true));
    BitBuffer buffered;
    buffered.writeUint16(0x1234);
    ASSERT_TRUE(client.callProcedureWithBuffer("JuMp", &buffered, SendPriority::Normal,
                                               DeliveryMode::GuaranteedInOrder, 0,
                                               loopback(serverPort), false, true));
    ASSERT_TRUE(client.callProcedureWithBuffer("jump", nullptr, SendPriority::Normal,
                                               DeliveryMode::GuaranteedInOrder, 0,
                                               loopback(serverPort), false, true));
    ASSERT_TRUE(waitUntil([&] { return callCount() == 3; }));
    pump();
    const std::lock_guard guard(callLock);
    for (const Call& call : calls) {
        EXPECT_EQ(call.procedure, 1);
        EXPECT_EQ(call.caller, loopback(clientPort));
    }
    EXPECT_EQ(calls[0].bitLength, 12);
    ASSERT_EQ(calls[0].bytes.size(), 2u);
    EXPECT_EQ(calls[0].bytes[0], 0x0A);
    EXPECT_EQ(calls[0].bytes[1] & 0xF0, 0xC0);
    EXPECT_EQ(calls[1].bitLength, 16);
    EXPECT_EQ(calls[1].bytes, (Bytes{0x34, 0x12}));
    EXPECT_EQ(calls[2].bitLength, 0);
    EXPECT_TRUE(calls[2].bytes.empty());
    // Calls, whole or truncated, never reach the application's queue.
    EXPECT_EQ(countId(serverMessages, MessageId::RemoteCall), 0);
    calls.clear();
}

TEST(ServerPeerRemoteCalls, facadeRunsAHandedMessageOnTheCallersThread) {
    ServerPeer server;
    server.registerProcedure("Respawn", otherJump);
    BitBuffer call;
    const std::uint8_t argument = 0x2A;
    ASSERT_TRUE(writeRemoteCall(call, "respawn", &argument, 8, true));
    InboundMessage message;
    message.sender = loopback(4242);
    message.byteLength = call.bytesUsed();
    message.bitLength = call.bitsUsed();
    message.data = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(call.bytesUsed()));
    std::memcpy(message.data.get(), call.data(), static_cast<std::size_t>(call.bytesUsed()));
    EXPECT_TRUE(server.handleRemoteCall(&message));
    message.byteLength = 1;  // cut short: nothing runs
    EXPECT_FALSE(server.handleRemoteCall(&message));
    EXPECT_FALSE(server.handleRemoteCall(nullptr));

    const std::lock_guard guard(callLock);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].procedure, 2);
    EXPECT_EQ(calls[0].bytes, Bytes{0x2A});
    EXPECT_EQ(calls[0].caller, loopback(4242));
    calls.clear();
}

// --- Shared blocks ---

TEST_F(ServicePeers, changedBlocksTravelTogetherAndLandInTheOtherPeersBlocks) {
    ASSERT_TRUE(startAndConnect());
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
    pump();  // the client's nextMessage sends both
    // Only the server takes its messages until it has applied them: its echo (below) may reach
    // the client at once, and the client must not apply it before its block is swapped.
    ASSERT_TRUE(waitUntil([&] {
        drain(server, serverMessages);
        return lowThere == low && highThere == high;
    }));
    // Applying counts as a change for the server's watched block, which it passes on once; the
    // unwatched one it never sends.
    lowThere = {9, 9, 9, 9};
    std::array<std::uint8_t, 3> echoed{};
    client.unregisterSharedBlock(7, 500);
    client.registerSharedBlock(7, echoed.data(), 3, false, nullptr, 500);
    ASSERT_TRUE(waitUntil([&] {
        pump();
        return echoed == high;
    }));
    pump();
    EXPECT_EQ(low, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
    // Updates never reach the application's queue.
    EXPECT_EQ(countId(serverMessages, MessageId::MemorySyncUpdate), 0);
    EXPECT_EQ(countId(clientMessages, MessageId::MemorySyncUpdate), 0);
}

TEST(ServicesOnTheWire, damagedCallsAndUpdatesLeaveTheReceiverWorking) {
    Peer server;
    const std::uint16_t port = startOnFreePort(server, 2);
    ASSERT_NE(port, 0);
    server.setMaxIncoming(2);
    server.registerProcedure("Jump", jump);
    std::vector<std::uint8_t> keyless(3, 0);  // heap blocks, so an overrun shows under ASan
    std::vector<std::uint8_t> keyed(2, 0);
    server.registerSharedBlock(0, keyless.data(), 3, false, nullptr, NoKey);
    server.registerSharedBlock(1, keyed.data(), 2, false, nullptr, 9);
    RawClient raw(port);
    ASSERT_EQ(raw.join(), MessageId::JoinAccepted);

    std::mt19937 random(4);
    std::vector<Received> received;
    for (int round = 0; round < 300; ++round) {
        Bytes bytes(random() % 24 + 1);
        for (auto& byte : bytes) {
            byte = static_cast<std::uint8_t>(random() % 4 == 0 ? random() % 3 : random());
        }
        bytes[0] = round % 2 == 0 ? MessageId::MemorySyncUpdate : MessageId::RemoteCall;
        raw.send(bytes, DeliveryMode::GuaranteedInOrder);
        if (round % 20 == 0) {
            drain(server, received);
        }
    }
    // Then a sound update and a sound call, behind the damaged ones on the same channel.
    BitBuffer update;
    update.writeUint8(MessageId::MemorySyncUpdate);
    update.writeUint8(1);
    update.writeBool(true);
    update.writeCompressed16(9);
    update.writeCompressed16(2);
    update.writeUint8(0x55);
    update.writeUint8(0x66);
    raw.send(Bytes(update.data(), update.data() + update.bytesUsed()),
             DeliveryMode::GuaranteedInOrder);
    {
        const std::lock_guard guard(callLock);
        calls.clear();
    }
    BitBuffer call;
    ASSERT_TRUE(writeRemoteCall(call, "jump", nullptr, 0, true));
    raw.send(Bytes(call.data(), call.data() + call.bytesUsed()), DeliveryMode::GuaranteedInOrder);
    EXPECT_TRUE(waitUntil([&] {
        raw.pump();
        drain(server, received);
        const std::lock_guard guard(callLock);
        return keyed == Bytes{0x55, 0x66} && !calls.empty() && calls.back().bitLength == 0;
    }));
    EXPECT_EQ(countId(received, MessageId::RemoteCall), 0);
    EXPECT_EQ(countId(received, MessageId::MemorySyncUpdate), 0);
    EXPECT_TRUE(server.isRunning());
    server.shutdown();
    const std::lock_guard guard(callLock);
    calls.clear();
}

TEST(SharedBlocksOnTheWire, twoChangedBlocksMakeOneMessageLowerGroupFirst) {
    Peer server;
    const std::uint16_t port = startOnFreePort(server, 2);
    ASSERT_NE(port, 0);
    server.setMaxIncoming(2);
    RawClient raw(port);
    ASSERT_EQ(raw.join(), MessageId::JoinAccepted);
    raw.announce();
    std::array<std::uint8_t, 2> first{};
    std::array<std::uint8_t, 2> second{};
    server.registerSharedBlock(200, second.data(), 2, true, nullptr, 3);
    server.registerSharedBlock(10, first.data(), 2, true, nullptr, NoKey);
    second = {5, 6};
    first = {1, 2};
    std::vector<Received> ignored;
    drain(server, ignored);  // one nextMessage: both blocks go out together
    ASSERT_TRUE(waitUntil([&] {
        raw.pump();
        return !raw.withId(MessageId::MemorySyncUpdate).empty();
    }));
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
    const auto updates = raw.withId(MessageId::MemorySyncUpdate);
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0], Bytes(expected.data(), expected.data() + expected.bytesUsed()));
    server.shutdown();
}
