#pragma once
// Helpers for the peer's real-socket tests on 127.0.0.1: a free port, a raw UDP endpoint that
// speaks the join handshake byte by byte, a raw client that runs its own delivery layer over
// such an endpoint (an independent client of the wire protocol), and bounded waiting.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "delivery/datagram_sink.h"
#include "delivery/delivery_layer.h"
#include "foundation/bit_buffer.h"
#include "foundation/clock.h"
#include "foundation/time_source.h"
#include "foundation/transport_types.h"
#include "peer/peer.h"
#include "peer/peer_interface.h"

namespace udptest {

inline std::uint32_t loopbackAddress() {
    return inet_addr("127.0.0.1");
}

inline PeerAddress loopback(std::uint16_t port) {
    return PeerAddress{loopbackAddress(), port};
}

// A port nobody listens on right now: the kernel's choice for a socket that is closed at once.
// For a port that must stay closed, or be named before anything binds it (a configuration
// file); a peer that is to listen uses startOnFreePort.
// Fails the test, and gives 0, when the host gives no port.
inline std::uint16_t unusedPort() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        ADD_FAILURE() << "no UDP socket: errno " << errno;
        return 0;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    const int error = errno;
    ::close(fd);
    if (!bound) {
        ADD_FAILURE() << "no free UDP port on 127.0.0.1: errno " << error;
        return 0;
    }
    return ntohs(address.sin_port);
}

// Starts peer on a port the system chooses and returns that port, 0 when it did not start. A
// port probed free beforehand (unusedPort) can be taken by anything else on the host before the
// peer binds it; this leaves no such gap.
inline std::uint16_t startOnFreePort(Peer& peer, std::uint16_t maximumPeers,
                                     std::int32_t mode = 0) {
    return peer.start(maximumPeers, 0, mode) ? peer.getOwnAddress().port : 0;
}

// Polls until the condition holds or the time is up; true when it held.
inline bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

struct Datagram {
    PeerAddress from;
    std::vector<std::uint8_t> bytes;
};

// A plain UDP socket on 127.0.0.1 with an ephemeral port; one the host refuses fails the test
// and has port 0.
class RawEndpoint {
public:
    RawEndpoint() {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "no UDP socket on 127.0.0.1: errno " << errno;
            return;
        }
        localPort = ntohs(address.sin_port);
    }
    ~RawEndpoint() {
        if (fd >= 0) ::close(fd);
    }
    RawEndpoint(const RawEndpoint&) = delete;
    RawEndpoint& operator=(const RawEndpoint&) = delete;

    std::uint16_t port() const { return localPort; }
    PeerAddress address() const { return loopback(localPort); }

    void send(const std::vector<std::uint8_t>& bytes, std::uint16_t toPort) const {
        send(bytes.data(), static_cast<int>(bytes.size()), loopback(toPort));
    }
    void send(const std::uint8_t* bytes, int length, PeerAddress to) const {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = to.binaryAddress;
        address.sin_port = htons(to.port);
        ::sendto(fd, bytes, static_cast<std::size_t>(length), 0,
                 reinterpret_cast<sockaddr*>(&address), sizeof address);
    }

    // The next datagram, waiting at most timeoutMs; false when none came.
    bool receive(Datagram& out, int timeoutMs) const {
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, timeoutMs) <= 0) {
            return false;
        }
        std::uint8_t buffer[8192];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t received =
            ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (received < 0) {
            return false;
        }
        out.from = PeerAddress{from.sin_addr.s_addr, ntohs(from.sin_port)};
        out.bytes.assign(buffer, buffer + received);
        return true;
    }

    // Waits for a datagram whose first byte is id, skipping others.
    bool receiveWithId(std::uint8_t id, Datagram& out, int timeoutMs = 3000) const {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            if (receive(out, 20) && !out.bytes.empty() && out.bytes[0] == id) {
                return true;
            }
        }
        return false;
    }

private:
    int fd = -1;
    std::uint16_t localPort = 0;
};

// A client that joins with raw datagrams and then runs its own DeliveryLayer: what an
// independent implementation of the wire protocol does. Driven by pump() from the test thread.
class RawClient : private DatagramSink {
public:
    explicit RawClient(std::uint16_t serverPort) : server(loopback(serverPort)) {}

    // Sends the JoinRequest and waits for the raw answer; returns its first byte (13 accepted,
    // 16 no free slots, 20 wrong password) or -1 when nothing came.
    int join(const std::vector<std::uint8_t>& password = {}) {
        std::vector<std::uint8_t> request{MessageId::JoinRequest};
        request.insert(request.end(), password.begin(), password.end());
        endpoint.send(request, server.port);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        Datagram answer;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!endpoint.receive(answer, 20)) {
                continue;
            }
            if (answer.bytes.size() == 11 && answer.bytes[0] == MessageId::JoinAccepted) {
                joinAccepted = answer.bytes;
                return MessageId::JoinAccepted;
            }
            if (answer.bytes.size() == 1) {
                return answer.bytes[0];
            }
            delivery.handleDatagram(answer.bytes.data(), static_cast<int>(answer.bytes.size()));
        }
        return -1;
    }

    // The NewConnection a joining system sends after the acceptance.
    void announce() {
        std::vector<std::uint8_t> message{MessageId::NewConnection, 0, 0, 0, 0, 0, 0, 0, 0};
        const std::uint32_t address = server.binaryAddress;
        std::memcpy(message.data() + 1, &address, 4);
        message[5] = static_cast<std::uint8_t>(server.port);
        message[6] = static_cast<std::uint8_t>(server.port >> 8);
        send(message, DeliveryMode::Guaranteed);
    }

    void send(const std::vector<std::uint8_t>& bytes, DeliveryMode mode) {
        BitBuffer message(bytes.data(), static_cast<int>(bytes.size()), true);
        delivery.queueMessage(message, SendPriority::Urgent, mode, 0, false, 576);
        delivery.update(*this, server, 576);
    }

    // Takes in what arrived, acknowledges, and moves delivered messages into inbox.
    void pump() {
        Datagram datagram;
        while (endpoint.receive(datagram, 0)) {
            if (datagram.bytes.size() == 1 || datagram.from != server) {
                rawBytes.push_back(datagram.bytes);
                continue;
            }
            delivery.handleDatagram(datagram.bytes.data(), static_cast<int>(datagram.bytes.size()));
        }
        delivery.update(*this, server, 576);
        std::unique_ptr<std::uint8_t[]> data;
        while (const std::int32_t bits = delivery.takeDelivered(data)) {
            inbox.emplace_back(data.get(), data.get() + (bits + 7) / 8);
        }
    }

    // Messages whose identifier (after a Timestamp prefix) is id.
    std::vector<std::vector<std::uint8_t>> withId(std::uint8_t id) const {
        std::vector<std::vector<std::uint8_t>> found;
        for (const auto& message : inbox) {
            if (identifier(message) == id) {
                found.push_back(message);
            }
        }
        return found;
    }

    static int identifier(const std::vector<std::uint8_t>& message) {
        if (message.empty()) {
            return -1;
        }
        if (message[0] == MessageId::Timestamp) {
            return message.size() > 5 ? message[5] : -1;
        }
        return message[0];
    }

    PeerAddress address() const { return endpoint.address(); }

    RawEndpoint endpoint;
    PeerAddress server;
    SystemTimeSource clock;
    DeliveryLayer delivery{clock};
    std::vector<std::uint8_t> joinAccepted;
    std::vector<std::vector<std::uint8_t>> inbox;
    std::vector<std::vector<std::uint8_t>> rawBytes;

private:
    void sendDatagram(const std::uint8_t* bytes, int byteCount, PeerAddress remote) override {
        endpoint.send(bytes, byteCount, remote);
    }
};

// Everything a peer's application received, kept for inspection.
struct Received {
    PeerAddress sender;
    std::vector<std::uint8_t> bytes;
    std::int32_t bitLength = 0;
};

inline void drain(PeerInterface& peer, std::vector<Received>& into) {
    while (InboundMessage* message = peer.nextMessage()) {
        into.push_back(Received{message->sender,
                                std::vector<std::uint8_t>(
                                    message->data.get(), message->data.get() + message->byteLength),
                                message->bitLength});
        peer.releaseMessage(message);
    }
}

inline int countId(const std::vector<Received>& messages, std::uint8_t id) {
    int count = 0;
    for (const Received& message : messages) {
        if (!message.bytes.empty() && message.bytes[0] == id) {
            ++count;
        }
    }
    return count;
}

inline const Received* findId(const std::vector<Received>& messages, std::uint8_t id) {
    for (const Received& message : messages) {
        if (!message.bytes.empty() && message.bytes[0] == id) {
            return &message;
        }
    }
    return nullptr;
}

// A server peer and a client peer on 127.0.0.1 with free ports; the client joins the server.
class PeerPairTest : public ::testing::Test {
protected:
    void TearDown() override {
        client.shutdown();
        server.shutdown();
    }

    bool startBoth() {
        serverPort = startOnFreePort(server, 4);
        clientPort = startOnFreePort(client, 2);
        if (serverPort == 0 || clientPort == 0) {
            return false;
        }
        server.setMaxIncoming(4);
        return true;
    }
    bool connect() {
        if (!client.connectTo("127.0.0.1", serverPort, nullptr, 0)) {
            return false;
        }
        return waitUntil([&] {
            pump();
            return countId(serverMessages, MessageId::NewConnection) == 1 &&
                   countId(clientMessages, MessageId::JoinAccepted) == 1;
        });
    }
    void pump() {
        drain(server, serverMessages);
        drain(client, clientMessages);
    }

    Peer server;
    Peer client;
    std::uint16_t serverPort = 0;
    std::uint16_t clientPort = 0;
    std::vector<Received> serverMessages;
    std::vector<Received> clientMessages;
};

}  // namespace udptest
