// Real sockets on 127.0.0.1; every wait is bounded.
#include "foundation/udp_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

const std::uint32_t Loopback = UdpSocket::parseAddress("127.0.0.1");

struct CapturingReceiver : DatagramReceiver {
    void onDatagram(const std::uint8_t* bytes, int length, PeerAddress sender) override {
        datagrams.emplace_back(bytes, bytes + length);
        senders.push_back(sender);
    }
    void onCaughtUp() override {
        ++caughtUps;
        if (whenCaughtUp) whenCaughtUp();
    }
    void onPortUnreachable(PeerAddress destination) override { unreachable.push_back(destination); }
    std::vector<std::vector<std::uint8_t>> datagrams;
    std::vector<PeerAddress> senders;
    std::vector<PeerAddress> unreachable;  // the destinations the answers named
    bool awaitsCaughtUp() const override { return awaits; }
    int caughtUps = 0;
    std::function<void()> whenCaughtUp;
    bool awaits = true;
};

class UdpSocketTest : public testing::Test {
protected:
    void SetUp() override {
        receiving = UdpSocket::createBoundSocket(0);
        sending = UdpSocket::createBoundSocket(0);
        ASSERT_NE(receiving, InvalidSocket);
        ASSERT_NE(sending, InvalidSocket);
        receivingPort = UdpSocket::localPort(receiving);
        ASSERT_NE(receivingPort, 0);
    }
    void TearDown() override {
        UdpSocket::closeSocket(receiving);
        UdpSocket::closeSocket(sending);
        for (const SocketHandle holder : closedPortHolders) {
            UdpSocket::closeSocket(holder);
        }
    }

    // One receiveAndDispatch on `socket`, given 5 s. Should nothing come, a wake-up datagram
    // ends the wait and the test fails.
    int receiveWithin(SocketHandle socket) {
        auto result = std::async(std::launch::async,
                                 [&] { return UdpSocket::receiveAndDispatch(socket, receiver); });
        if (result.wait_for(5s) == std::future_status::timeout) {
            ADD_FAILURE() << "nothing arrived within 5 s";
            const std::uint8_t wake = 0;
            UdpSocket::sendTo(sending, &wake, 1, Loopback, UdpSocket::localPort(socket));
        }
        return result.get();
    }

    // A port where nothing takes our datagrams: a socket of the test's holds it, so that no other
    // program can bind it while the test runs (a port let go could be taken at once by one of the
    // tests running beside this one), but that socket is connected elsewhere, and a UDP socket
    // that is connected takes datagrams only from its peer. Ours find no socket, and the host
    // answers that the port is closed.
    std::uint16_t aClosedPort() {
        const SocketHandle holder = UdpSocket::createBoundSocket(0);
        EXPECT_NE(holder, InvalidSocket);
        sockaddr_in elsewhere{};
        elsewhere.sin_family = AF_INET;
        elsewhere.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        elsewhere.sin_port = htons(9);  // discard: nothing of the test's is there
        EXPECT_EQ(
            ::connect(holder, reinterpret_cast<const sockaddr*>(&elsewhere), sizeof elsewhere), 0);
        closedPortHolders.push_back(holder);
        return UdpSocket::localPort(holder);
    }

    int send(const std::string& text) {
        return UdpSocket::sendTo(sending, reinterpret_cast<const std::uint8_t*>(text.data()),
                                 static_cast<int>(text.size()), Loopback, receivingPort);
    }

    SocketHandle receiving = InvalidSocket;
    SocketHandle sending = InvalidSocket;
    std::uint16_t receivingPort = 0;
    CapturingReceiver receiver;
    std::vector<SocketHandle> closedPortHolders;  // aClosedPort's sockets
};

}  // namespace

TEST_F(UdpSocketTest, datagramArrivesWithItsBytesAndSender) {
    ASSERT_EQ(send("abc"), 0);
    ASSERT_EQ(receiveWithin(receiving), 0);
    ASSERT_EQ(receiver.datagrams.size(), 1u);
    EXPECT_EQ(receiver.datagrams[0], (std::vector<std::uint8_t>{'a', 'b', 'c'}));
    EXPECT_EQ(receiver.senders[0], (PeerAddress{Loopback, UdpSocket::localPort(sending)}));

    const std::uint8_t byte = 0x5A;
    ASSERT_EQ(UdpSocket::sendToHost(sending, &byte, 1, "127.0.0.1", receivingPort), 0);
    ASSERT_EQ(receiveWithin(receiving), 0);
    EXPECT_EQ(receiver.datagrams.back(), (std::vector<std::uint8_t>{0x5A}));

    ASSERT_EQ(send(""), 0);  // an empty datagram is still a datagram
    ASSERT_EQ(receiveWithin(receiving), 0);
    EXPECT_TRUE(receiver.datagrams.back().empty());
}

// A receive that finds a datagram waiting hands it on at once; one that finds the socket empty
// first tells the receiver it has caught up (here the receiver then sends the next datagram).
TEST_F(UdpSocketTest, receiverIsToldWhenTheSocketRunsDry) {
    ASSERT_EQ(send("a"), 0);
    pollfd readable{receiving, POLLIN, 0};
    ASSERT_EQ(poll(&readable, 1, 5000), 1);
    ASSERT_EQ(receiveWithin(receiving), 0);
    EXPECT_EQ(receiver.caughtUps, 0);

    receiver.whenCaughtUp = [this] { EXPECT_EQ(send("b"), 0); };
    ASSERT_EQ(receiveWithin(receiving), 0);
    EXPECT_EQ(receiver.caughtUps, 1);
    ASSERT_EQ(receiver.datagrams.size(), 2u);
    EXPECT_EQ(receiver.datagrams[1], (std::vector<std::uint8_t>{'b'}));

    // A receiver with nothing to do when caught up is not told.
    receiver.awaits = false;
    ASSERT_EQ(send("c"), 0);
    ASSERT_EQ(receiveWithin(receiving), 0);
    EXPECT_EQ(receiver.caughtUps, 1);
    EXPECT_EQ(receiver.datagrams.back(), (std::vector<std::uint8_t>{'c'}));
}

TEST_F(UdpSocketTest, oversizedDatagramIsDroppedAndTheNextOneArrives) {
    ASSERT_EQ(send(std::string(kMaxDatagramBytes + 1, 'x')), 0);
    ASSERT_EQ(send(std::string(kMaxDatagramBytes, 'y')), 0);
    ASSERT_EQ(receiveWithin(receiving), 0);
    ASSERT_EQ(receiver.datagrams.size(), 1u);
    EXPECT_EQ(receiver.datagrams[0].size(), static_cast<std::size_t>(kMaxDatagramBytes));
    EXPECT_EQ(receiver.datagrams[0][0], 'y');
}

// A receive with room for a burst hands what it takes to onDatagrams, in order, and passes over
// a datagram too long to take, as a single receive does. How many come in one call depends on
// when the stack queues them, so only the sum is certain.
TEST_F(UdpSocketTest, aBurstReceiveHandsOverEverythingInOrderAndSkipsTheOversized) {
    struct BurstReceiver : CapturingReceiver {
        void onDatagrams(const PlatformReceived* taken, int count) override {
            burstSizes.push_back(count);
            DatagramReceiver::onDatagrams(taken, count);
        }
        std::vector<int> burstSizes;
    } bursts;
    constexpr int Count = ReceiveBurst::Capacity + 5;
    for (int i = 0; i < Count; ++i) {
        ASSERT_EQ(send(i == 3 ? std::string(kMaxDatagramBytes + 1, 'x') : std::to_string(i)), 0);
    }
    ReceiveBurst burst;
    int receives = 0;
    while (bursts.datagrams.size() < Count - 1 && receives++ < Count) {
        auto result = std::async(std::launch::async, [&] {
            return UdpSocket::receiveAndDispatch(receiving, bursts, burst);
        });
        if (result.wait_for(5s) == std::future_status::timeout) {
            ADD_FAILURE() << "a datagram went missing";
            UdpSocket::stopReceiving(receiving);  // ends the receive, so the test can end
        }
        if (result.get() != 0) break;
    }
    ASSERT_EQ(bursts.datagrams.size(), static_cast<std::size_t>(Count - 1));
    std::size_t next = 0;
    for (int i = 0; i < Count; ++i) {
        if (i == 3) continue;
        const std::string text = std::to_string(i);
        EXPECT_EQ(bursts.datagrams[next], std::vector<std::uint8_t>(text.begin(), text.end()));
        EXPECT_EQ(bursts.senders[next], (PeerAddress{Loopback, UdpSocket::localPort(sending)}));
        ++next;
    }
    for (int size : bursts.burstSizes) EXPECT_LE(size, ReceiveBurst::Capacity);
}

// A receive fed a steady flow looks again before it sleeps on a dry socket. Whether the look or
// the wait takes a datagram depends on when the stack queues it; either way each arrives once,
// in order, and a stop ends the receive whether it looks or waits.
TEST_F(UdpSocketTest, aReceiveThatLooksAgainHandsOverEveryDatagramInOrderAndEndsOnAStop) {
    ReceiveBurst burst;
    burst.setLookAgainUs(200'000);  // long enough that the flow below counts as steady
    constexpr int Count = 60;
    auto sender = std::async(std::launch::async, [&] {
        for (int i = 0; i < Count; ++i) {
            EXPECT_EQ(send(std::to_string(i)), 0);
            if (i % 3 == 2) std::this_thread::sleep_for(1ms);  // the socket runs dry between
        }
    });
    int receives = 0;
    while (receiver.datagrams.size() < Count && receives++ < Count) {
        auto result = std::async(std::launch::async, [&] {
            return UdpSocket::receiveAndDispatch(receiving, receiver, burst);
        });
        if (result.wait_for(5s) == std::future_status::timeout) {
            ADD_FAILURE() << "a datagram went missing";
            UdpSocket::stopReceiving(receiving);
        }
        if (result.get() != 0) break;
    }
    sender.get();
    ASSERT_EQ(receiver.datagrams.size(), static_cast<std::size_t>(Count));
    for (int i = 0; i < Count; ++i) {
        const std::string text = std::to_string(i);
        EXPECT_EQ(receiver.datagrams[i], std::vector<std::uint8_t>(text.begin(), text.end()));
    }

    auto looking = std::async(std::launch::async, [&] {
        return UdpSocket::receiveAndDispatch(receiving, receiver, burst);
    });
    std::this_thread::sleep_for(20ms);
    UdpSocket::stopReceiving(receiving);
    ASSERT_EQ(looking.wait_for(5s), std::future_status::ready);
    EXPECT_NE(looking.get(), 0);
    EXPECT_EQ(receiver.datagrams.size(), static_cast<std::size_t>(Count));
}

TEST_F(UdpSocketTest, sendToAClosedPortIsReportedOnceAndReceivingGoesOn) {
    const std::uint16_t closedPort = aClosedPort();

    const std::uint8_t byte = 1;
    ASSERT_EQ(UdpSocket::sendTo(receiving, &byte, 1, Loopback, closedPort), 0);
    EXPECT_EQ(receiveWithin(receiving), PortUnreachableError);
    EXPECT_TRUE(receiver.datagrams.empty());

    // A burst of answers: each send or receive may report them (stacks differ in which), and
    // none of them stops the socket.
    for (int i = 0; i < 3; ++i) {
        const int result = UdpSocket::sendTo(receiving, &byte, 1, Loopback, closedPort);
        EXPECT_TRUE(result == 0 || result == PortUnreachableError) << result;
    }
    ASSERT_EQ(send("later"), 0);
    int receives = 0;
    while (receiver.datagrams.empty() && receives++ < 4) {
        const int result = receiveWithin(receiving);
        EXPECT_TRUE(result == 0 || result == PortUnreachableError) << result;
    }
    ASSERT_EQ(receiver.datagrams.size(), 1u);
    EXPECT_EQ(receiver.datagrams[0].size(), 5u);
    receiver.datagrams.clear();

    ASSERT_EQ(send("after"), 0);
    EXPECT_EQ(receiveWithin(receiving), 0);
    ASSERT_EQ(receiver.datagrams.size(), 1u);
    EXPECT_EQ(receiver.datagrams[0].size(), 5u);
}

TEST_F(UdpSocketTest, aPendingPortUnreachableAnswerCostsTheNextDatagramNothing) {
    const std::uint16_t closedPort = aClosedPort();

    const std::uint8_t byte = 1;
    for (int round = 1; round <= 20; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(UdpSocket::sendTo(sending, &byte, 1, Loopback, closedPort), 0);
        // On loopback the answer is back before that send returns, so it is pending now.
        ASSERT_EQ(send("open"), 0);
        ASSERT_EQ(receiveWithin(receiving), 0);
        ASSERT_EQ(receiver.datagrams.size(), static_cast<std::size_t>(round));
        EXPECT_EQ(receiver.datagrams.back(), (std::vector<std::uint8_t>{'o', 'p', 'e', 'n'}));
        // The answer is not swallowed by the send that met it: the receive side reports it.
        EXPECT_EQ(receiveWithin(sending), PortUnreachableError);
    }
    EXPECT_EQ(receiver.datagrams.size(), 20u);
}

// A batch goes in order, and a datagram to a closed port in its middle costs the rest nothing,
// also when the answer to it is pending as the next one goes; the answer is still reported.
TEST_F(UdpSocketTest, aBatchArrivesInOrderPastADatagramToAClosedPort) {
    const std::uint16_t closedPort = aClosedPort();

    const std::vector<std::string> texts = {"one", "lost", "two", "three", "four"};
    std::vector<OutgoingDatagram> batch;
    for (const std::string& text : texts) {
        batch.push_back({reinterpret_cast<const std::uint8_t*>(text.data()),
                         static_cast<int>(text.size()), Loopback,
                         text == "lost" ? closedPort : receivingPort});
    }
    for (int round = 1; round <= 10; ++round) {
        SCOPED_TRACE(round);
        receiver.datagrams.clear();
        ASSERT_EQ(UdpSocket::sendBatch(sending, batch.data(), static_cast<int>(batch.size())), 0);
        for (int i = 0; i < 4; ++i) {
            ASSERT_EQ(receiveWithin(receiving), 0);
        }
        std::vector<std::string> arrived;
        for (const std::vector<std::uint8_t>& datagram : receiver.datagrams) {
            arrived.emplace_back(datagram.begin(), datagram.end());
        }
        EXPECT_EQ(arrived, (std::vector<std::string>{"one", "two", "three", "four"}));
        EXPECT_EQ(receiveWithin(sending), PortUnreachableError);
    }
    EXPECT_EQ(UdpSocket::sendBatch(sending, batch.data(), 0), 0);
}

// A batch goes out in as few system calls as the stack allows, runs of datagrams of one length
// in one send that the stack cuts up. Whatever the shape of the batch, the same datagrams
// arrive, byte for byte and in order, and a datagram to a closed port costs the others nothing
// while its answer is pending.
TEST_F(UdpSocketTest, everyShapeOfBatchArrivesAsTheSameDatagramsInOrder) {
    const SocketHandle other = UdpSocket::createBoundSocket(0);
    ASSERT_NE(other, InvalidSocket);
    const std::uint16_t otherPort = UdpSocket::localPort(other);
    const std::uint16_t closedPort = aClosedPort();
    struct Piece {
        int length;
        char to;  // 'r': the receiving socket, 'o': the other one, 'x': a closed port
    };
    using Shape = std::vector<Piece>;
    const auto times = [](int count, Piece piece) { return Shape(count, piece); };
    const auto join = [](std::initializer_list<Shape> parts) {
        Shape whole;
        for (const Shape& part : parts) whole.insert(whole.end(), part.begin(), part.end());
        return whole;
    };
    const std::pair<const char*, Shape> shapes[] = {
        {"one run", times(10, {548, 'r'})},
        {"a shorter one ends a run", {{548, 'r'}, {548, 'r'}, {300, 'r'}, {548, 'r'}, {548, 'r'}}},
        {"a longer one starts one", {{300, 'r'}, {548, 'r'}, {548, 'r'}}},
        {"longer than a run or a call takes", times(150, {40, 'r'})},
        {"an empty datagram", {{500, 'r'}, {500, 'r'}, {0, 'r'}, {500, 'r'}}},
        {"too long to be cut from a run", times(3, {2000, 'r'})},
        {"more bytes than one send carries", times(70, {1400, 'r'})},
        {"two destinations",
         join({times(3, {548, 'r'}), times(3, {548, 'o'}), times(3, {548, 'r'})})},
        {"a closed port before a run",
         join({times(2, {100, 'r'}), {{100, 'x'}}, times(5, {100, 'r'})})},
    };
    for (const auto& [name, shape] : shapes) {
        SCOPED_TRACE(name);
        std::vector<std::vector<std::uint8_t>> payloads;
        std::vector<OutgoingDatagram> batch;
        payloads.reserve(shape.size());
        std::vector<std::vector<std::uint8_t>> expected[2];  // receiving, other
        for (std::size_t i = 0; i < shape.size(); ++i) {
            std::vector<std::uint8_t> bytes(static_cast<std::size_t>(shape[i].length));
            for (std::size_t b = 0; b < bytes.size(); ++b) {
                bytes[b] = static_cast<std::uint8_t>(i * 7 + b);
            }
            payloads.push_back(std::move(bytes));
            const char to = shape[i].to;
            const std::uint16_t port = to == 'r'   ? receivingPort
                                       : to == 'o' ? otherPort
                                                   : closedPort;
            batch.push_back({payloads.back().data(), shape[i].length, Loopback, port});
            if (to != 'x') expected[to == 'o' ? 1 : 0].push_back(payloads.back());
        }
        const int result =
            UdpSocket::sendBatch(sending, batch.data(), static_cast<int>(batch.size()));
        EXPECT_TRUE(result == 0 || result == PortUnreachableError) << result;
        for (int socketIndex = 0; socketIndex < 2; ++socketIndex) {
            receiver.datagrams.clear();
            const SocketHandle from = socketIndex == 0 ? receiving : other;
            while (receiver.datagrams.size() < expected[socketIndex].size()) {
                ASSERT_EQ(receiveWithin(from), 0);
            }
            EXPECT_EQ(receiver.datagrams, expected[socketIndex]);
        }
        // The closed port's answer, once, and nothing else is left.
        if (std::any_of(shape.begin(), shape.end(),
                        [](const Piece& piece) { return piece.to == 'x'; })) {
            EXPECT_EQ(receiveWithin(sending), PortUnreachableError);
        }
    }
    UdpSocket::closeSocket(other);
}

TEST_F(UdpSocketTest, aDatagramOfNegativeLengthInABatchFailsAloneAndTheRestGo) {
    const std::string before = "before";
    const std::string after = "after";
    const std::vector<OutgoingDatagram> batch = {
        {reinterpret_cast<const std::uint8_t*>(before.data()), 6, Loopback, receivingPort},
        {reinterpret_cast<const std::uint8_t*>(before.data()), -1, Loopback, receivingPort},
        {reinterpret_cast<const std::uint8_t*>(after.data()), 5, Loopback, receivingPort}};

    EXPECT_EQ(UdpSocket::sendBatch(sending, batch.data(), 3), EINVAL);
    ASSERT_EQ(receiveWithin(receiving), 0);
    ASSERT_EQ(receiveWithin(receiving), 0);
    ASSERT_EQ(receiver.datagrams.size(), 2u);
    EXPECT_EQ(receiver.datagrams[0].size(), 6u);
    EXPECT_EQ(receiver.datagrams[1].size(), 5u);
}

TEST_F(UdpSocketTest, aPortInUseIsRefusedWithTheSystemsReasonAndStaysWithItsOwner) {
    int error = 0;
    const SocketHandle second = UdpSocket::createBoundSocket(receivingPort, error);
    EXPECT_EQ(second, InvalidSocket);
    UdpSocket::closeSocket(second);  // had it bound, it would take the owner's datagrams
    EXPECT_EQ(error, static_cast<int>(std::errc::address_in_use));
    EXPECT_STRNE(UdpSocket::errorText(error), "");

    ASSERT_EQ(send("mine"), 0);
    ASSERT_EQ(receiveWithin(receiving), 0);
    ASSERT_EQ(receiver.datagrams.size(), 1u);

    // Free again once its owner lets go.
    UdpSocket::closeSocket(receiving);
    receiving = UdpSocket::createBoundSocket(receivingPort, error);
    EXPECT_NE(receiving, InvalidSocket);
    EXPECT_EQ(error, 0);
}

TEST_F(UdpSocketTest, stopReceivingEndsABlockedReceiveAndLaterOnes) {
    auto result = std::async(std::launch::async,
                             [&] { return UdpSocket::receiveAndDispatch(receiving, receiver); });
    EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout);  // it does block
    UdpSocket::stopReceiving(receiving);
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_NE(result.get(), 0);
    EXPECT_NE(receiveWithin(receiving), 0);
    // A receive that looks for a burst before it waits sees the stop as well.
    ReceiveBurst burst;
    auto burstResult = std::async(std::launch::async, [&] {
        return UdpSocket::receiveAndDispatch(receiving, receiver, burst);
    });
    ASSERT_EQ(burstResult.wait_for(5s), std::future_status::ready);
    EXPECT_NE(burstResult.get(), 0);
    EXPECT_TRUE(receiver.datagrams.empty());
}

TEST_F(UdpSocketTest, aLookAcrossSeveralSocketsFindsTheOneWithDatagramsAndTakesThemWithoutWaiting) {
    const SocketHandle quiet = UdpSocket::createBoundSocket(0);
    ASSERT_NE(quiet, InvalidSocket);
    const SocketHandle both[] = {quiet, receiving};
    bool ready[2] = {true, true};
    EXPECT_EQ(UdpSocket::waitForAny(both, 2, 0, ready), 0);
    EXPECT_FALSE(ready[0]);
    EXPECT_FALSE(ready[1]);

    // More than one look takes: the rest waits for the next, and only that one is caught up.
    constexpr int OneLook = ReceiveBurst::Capacity * UdpSocket::MaxQueuedBursts;
    for (int i = 0; i < OneLook + 3; ++i) ASSERT_EQ(send(std::to_string(i)), 0);
    EXPECT_EQ(UdpSocket::waitForAny(both, 2, 5000, ready), 0);
    EXPECT_FALSE(ready[0]);
    EXPECT_TRUE(ready[1]);
    ReceiveBurst burst;
    EXPECT_EQ(UdpSocket::receiveQueued(receiving, receiver, burst), 0);
    EXPECT_EQ(receiver.datagrams.size(), static_cast<std::size_t>(OneLook));
    EXPECT_EQ(receiver.caughtUps, 0);
    EXPECT_EQ(UdpSocket::receiveQueued(receiving, receiver, burst), 0);
    ASSERT_EQ(receiver.datagrams.size(), static_cast<std::size_t>(OneLook + 3));
    EXPECT_EQ(receiver.caughtUps, 1);
    for (int i = 0; i < OneLook + 3; ++i) {
        const std::string text = std::to_string(i);
        EXPECT_EQ(receiver.datagrams[static_cast<std::size_t>(i)],
                  std::vector<std::uint8_t>(text.begin(), text.end()));
    }

    // Nothing queued: the look hands over nothing and tells the receiver it is caught up.
    EXPECT_EQ(UdpSocket::receiveQueued(receiving, receiver, burst), 0);
    EXPECT_EQ(receiver.datagrams.size(), static_cast<std::size_t>(OneLook + 3));
    EXPECT_EQ(receiver.caughtUps, 2);
    UdpSocket::closeSocket(quiet);

    SocketHandle tooMany[UdpSocket::MaxWaitedSockets + 1];
    bool tooManyReady[UdpSocket::MaxWaitedSockets + 1];
    std::fill(std::begin(tooMany), std::end(tooMany), receiving);
    EXPECT_EQ(UdpSocket::waitForAny(tooMany, UdpSocket::MaxWaitedSockets + 1, 0, tooManyReady),
              EINVAL);
}

TEST_F(UdpSocketTest, aClosedPortsAnswerIsReportedByALookAndThenNoLongerWakesTheWait) {
    const std::uint16_t closedPort = aClosedPort();

    const std::uint8_t byte = 1;
    ASSERT_EQ(UdpSocket::sendTo(receiving, &byte, 1, Loopback, closedPort), 0);
    bool ready = false;
    EXPECT_EQ(UdpSocket::waitForAny(&receiving, 1, 5000, &ready), 0);
    EXPECT_TRUE(ready);
    ReceiveBurst burst;
    EXPECT_EQ(UdpSocket::receiveQueued(receiving, receiver, burst), PortUnreachableError);
    EXPECT_TRUE(receiver.datagrams.empty());
    // Taken: a wait that saw it again would wake at once, for ever.
    EXPECT_EQ(UdpSocket::waitForAny(&receiving, 1, 0, &ready), 0);
    EXPECT_FALSE(ready);

    ASSERT_EQ(send("later"), 0);
    EXPECT_EQ(UdpSocket::receiveQueued(receiving, receiver, burst), 0);
    ASSERT_EQ(receiver.datagrams.size(), 1u);
    EXPECT_EQ(receiver.datagrams[0].size(), 5u);
}

// Each answer names the destination of the datagram it answers, whichever receive takes it:
// a receiver can tell a closed port it was asked to reach from one it never wrote to.
TEST_F(UdpSocketTest, eachClosedPortsAnswerNamesWhereTheDatagramWent) {
    const std::uint16_t closedPorts[] = {aClosedPort(), aClosedPort(), aClosedPort()};
    const std::uint8_t byte = 1;
    const auto expected = [&](std::initializer_list<std::uint16_t> ports) {
        std::vector<PeerAddress> named;
        for (const std::uint16_t port : ports) named.push_back(PeerAddress{Loopback, port});
        return named;
    };

    // A blocking receive.
    ASSERT_EQ(UdpSocket::sendTo(receiving, &byte, 1, Loopback, closedPorts[0]), 0);
    EXPECT_EQ(receiveWithin(receiving), PortUnreachableError);
    EXPECT_EQ(receiver.unreachable, expected({closedPorts[0]}));

    // A look at a socket with answers to two datagrams and a datagram behind them: both answers,
    // in their order, and the datagram.
    receiver.unreachable.clear();
    ASSERT_EQ(UdpSocket::sendTo(receiving, &byte, 1, Loopback, closedPorts[1]), 0);
    ASSERT_EQ(UdpSocket::sendTo(receiving, &byte, 1, Loopback, closedPorts[2]), 0);
    ASSERT_EQ(send("behind"), 0);
    bool ready = false;
    ASSERT_EQ(UdpSocket::waitForAny(&receiving, 1, 5000, &ready), 0);
    ASSERT_TRUE(ready);
    ReceiveBurst burst;
    EXPECT_EQ(UdpSocket::receiveQueued(receiving, receiver, burst), PortUnreachableError);
    EXPECT_EQ(receiver.unreachable, expected({closedPorts[1], closedPorts[2]}));
    ASSERT_EQ(receiver.datagrams.size(), 1u);

    // Taken once: nothing is named again.
    EXPECT_EQ(UdpSocket::receiveQueued(receiving, receiver, burst), 0);
    EXPECT_EQ(receiver.unreachable.size(), 2u);
}

// The answer to an earlier datagram fails the look's first receive: the look takes the report
// and then the datagrams behind it, in the same call, and nothing is left to wake the wait.
TEST_F(UdpSocketTest, aLookTakesAPendingAnswerAndTheDatagramsBehindIt) {
    const std::uint8_t byte = 1;
    ASSERT_EQ(UdpSocket::sendTo(receiving, &byte, 1, Loopback, aClosedPort()), 0);
    ASSERT_EQ(send("behind"), 0);
    bool ready = false;
    EXPECT_EQ(UdpSocket::waitForAny(&receiving, 1, 5000, &ready), 0);
    ASSERT_TRUE(ready);
    ReceiveBurst burst;
    EXPECT_EQ(UdpSocket::receiveQueued(receiving, receiver, burst), PortUnreachableError);
    ASSERT_EQ(receiver.datagrams.size(), 1u);
    EXPECT_EQ(receiver.datagrams[0].size(), 6u);
    EXPECT_EQ(receiver.caughtUps, 1);
    EXPECT_EQ(UdpSocket::waitForAny(&receiving, 1, 0, &ready), 0);
    EXPECT_FALSE(ready);
}

TEST(UdpSocket, invalidSocketIsRefusedWithoutTouchingAnything) {
    CapturingReceiver receiver;
    const std::uint8_t byte = 0;
    EXPECT_EQ(UdpSocket::receiveAndDispatch(InvalidSocket, receiver), InvalidSocketResult);
    ReceiveBurst burst;
    EXPECT_EQ(UdpSocket::receiveAndDispatch(InvalidSocket, receiver, burst), InvalidSocketResult);
    EXPECT_EQ(UdpSocket::receiveQueued(InvalidSocket, receiver, burst), InvalidSocketResult);
    EXPECT_EQ(UdpSocket::sendTo(InvalidSocket, &byte, 1, Loopback, 9), InvalidSocketResult);
    EXPECT_EQ(UdpSocket::sendToHost(InvalidSocket, &byte, 1, "127.0.0.1", 9), InvalidSocketResult);
    const OutgoingDatagram datagram{&byte, 1, Loopback, 9};
    EXPECT_EQ(UdpSocket::sendBatch(InvalidSocket, &datagram, 1), InvalidSocketResult);
    EXPECT_TRUE(receiver.datagrams.empty());
    EXPECT_EQ(InvalidSocketResult, ~0);
}

TEST(UdpSocket, hostNamesResolveToDottedText) {
    const char* localhost = UdpSocket::resolveHostAddress("localhost");
    ASSERT_NE(localhost, nullptr);
    EXPECT_STREQ(localhost, "127.0.0.1");
    EXPECT_STREQ(UdpSocket::resolveHostAddress("10.1.2.3"), "10.1.2.3");
    EXPECT_EQ(UdpSocket::resolveHostAddress(""), nullptr);
    EXPECT_EQ(UdpSocket::resolveHostAddress("no-such-host.invalid"), nullptr);
    EXPECT_EQ(UdpSocket::resolveHostAddress(nullptr), nullptr);

    EXPECT_EQ(UdpSocket::parseAddress("not an address"), 0xFFFFFFFFu);
    EXPECT_STREQ(UdpSocket::addressToText(UdpSocket::parseAddress("192.168.0.255")),
                 "192.168.0.255");
}

TEST(UdpSocket, localAddressListTakesAtMostTenAndLeavesTheRestAlone) {
    std::uint32_t twelve[12];
    for (std::uint32_t i = 0; i < 12; ++i) {
        twelve[i] = UdpSocket::parseAddress(("10.0.0." + std::to_string(i + 1)).c_str());
    }
    LocalAddressList list;
    std::memset(&list, 0, sizeof list);
    UdpSocket::fillLocalAddresses(list, twelve, 12);
    EXPECT_STREQ(list.slots[0], "10.0.0.1");
    EXPECT_STREQ(list.slots[9], "10.0.0.10");

    std::memset(&list, 'x', sizeof list);
    const std::uint32_t widest = UdpSocket::parseAddress("255.255.255.254");
    UdpSocket::fillLocalAddresses(list, &widest, 1);
    EXPECT_STREQ(list.slots[0], "255.255.255.254");
    EXPECT_EQ(list.slots[1][0], 'x');
    EXPECT_EQ(list.slots[9][15], 'x');

    LocalAddressList host;
    std::memset(&host, 0, sizeof host);
    UdpSocket::getLocalAddresses(host);
    if (host.slots[0][0] != '\0') {  // a host without a resolvable name leaves it empty
        EXPECT_NE(UdpSocket::parseAddress(host.slots[0]), 0xFFFFFFFFu);
    }
}
