// The C API on real sockets over 127.0.0.1: a server and clients, each a handle of its own on a
// port the system chose, with every wait bounded.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <vector>

#include "client/match_transport.h"
#include "foundation/clock.h"
#include "peer/peer.h"
#include "secure/connect_token.h"
#include "secure/secure_session.h"

namespace {

// Lets unique_ptr give a handle back through mt_peer_destroy. Locals go in reverse order, so in
// the tests below a client declared after its server is destroyed before it.
struct HandleDeleter {
    void operator()(mt_peer* handle) const { mt_peer_destroy(handle); }
};
using Handle = std::unique_ptr<mt_peer, HandleDeleter>;

// Bounds a wait that is going to fail; a wait that succeeds returns as soon as its message is
// there.
constexpr auto WaitLimit = std::chrono::seconds(10);

// Waits (in mt_peer_receive, never longer than WaitLimit in all) for a message with the given
// id; its bytes, or none when it did not come. Other messages are passed over.
std::vector<std::uint8_t> awaitId(mt_peer* peer, int id, mt_address* sender = nullptr) {
    // The steady clock, so that setting the system's time during a run neither shortens nor
    // stretches the wait.
    const auto deadline = std::chrono::steady_clock::now() + WaitLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        mt_message* message = nullptr;
        // Waits in slices of 100 ms, so the deadline is looked at again even when nothing comes.
        // Any failure is retried, not just MT_ERROR_NO_MESSAGE: on a peer that is not started this
        // loops until the deadline.
        if (mt_peer_receive(peer, 100, &message) != MT_OK) {
            continue;
        }
        if (mt_message_id(message) == id) {
            const std::uint8_t* data = mt_message_data(message);
            // The bytes are copied, and the sender read, before the release ends the message's
            // life.
            std::vector<std::uint8_t> bytes(data, data + mt_message_length(message));
            if (sender != nullptr) {
                mt_message_sender(message, sender);
            }
            mt_message_release(message);
            return bytes;
        }
        // A message passed over is gone for good, so a test has to await the messages of one peer
        // in the order they arrive.
        mt_message_release(message);
    }
    // Empty can mean nothing but a time-out, as a message that was found holds at least its
    // identifier byte.
    return {};
}

// Takes one connection through its whole life: start, join with a password, a message each way,
// figures, leaving. Each awaitId makes sure a step has reached the other side before the next one
// builds on it.
TEST(CApiUdp, aClientJoinsWithThePasswordExchangesMessagesAndLeaves) {
    const std::uint8_t password[] = {'o', 'p', 'e', 'n'};
    Handle server(mt_peer_create());
    Handle client(mt_peer_create());
    ASSERT_TRUE(server && client);
    ASSERT_EQ(mt_peer_start_server(server.get(), 0, 4, password, sizeof password), MT_OK);
    // The server was started on port 0, which leaves the choice to the system, so the client's
    // target has to be asked for here.
    const std::uint16_t port = mt_peer_local_port(server.get());
    ASSERT_NE(port, 0);
    // The refused second start must leave the first one running, as the rest of the test uses it.
    EXPECT_EQ(mt_peer_start_server(server.get(), 0, 4, nullptr, 0), MT_ERROR_ALREADY_STARTED);
    // Set before the client starts, since the profile is fixed from then on. The server keeps its
    // default, so the two ends run with different timing.
    ASSERT_EQ(mt_peer_set_timing_profile(client.get(), MT_TIMING_RESPONSIVE), MT_OK);
    ASSERT_EQ(mt_peer_start_client(client.get(), 0), MT_OK);
    ASSERT_NE(mt_peer_local_port(client.get()), 0);

    ASSERT_EQ(mt_peer_connect(client.get(), "127.0.0.1", port, password, sizeof password), MT_OK);
    mt_address serverAddress{};
    // The address is taken from the sender of the acceptance and serves as the target of the send
    // and of the figures below.
    ASSERT_FALSE(awaitId(client.get(), MT_ID_JOIN_ACCEPTED, &serverAddress).empty());
    EXPECT_EQ(serverAddress.port, port);
    mt_address clientAddress{};
    ASSERT_FALSE(awaitId(server.get(), MT_ID_NEW_CONNECTION, &clientAddress).empty());

    const std::uint8_t hello[] = {MT_ID_FIRST_APPLICATION, 'h', 'i'};
    ASSERT_EQ(mt_peer_send(client.get(), hello, sizeof hello, MT_GUARANTEED_IN_ORDER, 1, MT_URGENT,
                           &serverAddress),
              MT_OK);
    EXPECT_EQ(awaitId(server.get(), MT_ID_FIRST_APPLICATION),
              std::vector<std::uint8_t>(hello, hello + sizeof hello));
    const std::uint8_t answer[] = {MT_ID_FIRST_APPLICATION + 2, 9};
    // No target is named here; the message still has to reach the one client that is connected.
    ASSERT_EQ(
        mt_peer_send(server.get(), answer, sizeof answer, MT_GUARANTEED, 0, MT_NORMAL, nullptr),
        MT_OK);
    EXPECT_EQ(awaitId(client.get(), MT_ID_FIRST_APPLICATION + 2),
              std::vector<std::uint8_t>(answer, answer + sizeof answer));

    mt_connection_stats stats{};
    // Asked for after messages have gone both ways, so both byte counters must have moved.
    ASSERT_EQ(mt_peer_connection_stats(client.get(), &serverAddress, &stats), MT_OK);
    EXPECT_GT(stats.bytes_sent, 0u);
    EXPECT_GT(stats.bytes_received, 0u);

    // Stopping has to tell the server: the notice awaited next is how it learns that the client
    // has left.
    ASSERT_EQ(mt_peer_stop(client.get()), MT_OK);
    EXPECT_FALSE(awaitId(server.get(), MT_ID_LEAVE_NOTICE).empty());
    EXPECT_EQ(mt_peer_send(client.get(), hello, sizeof hello, MT_GUARANTEED, 0, MT_NORMAL, nullptr),
              MT_ERROR_NOT_STARTED);
}

// The wait of mt_peer_receive ends with the message, long before its time-out.
TEST(CApiUdp, aWaitingReceiveReturnsWhenTheMessageComes) {
    Handle server(mt_peer_create());
    Handle client(mt_peer_create());
    ASSERT_EQ(mt_peer_start_server(server.get(), 0, 2, nullptr, 0), MT_OK);
    ASSERT_EQ(mt_peer_start_client(client.get(), 0), MT_OK);
    mt_message* message = nullptr;
    // Started but with nothing queued, a receive with a time-out of 0 answers at once with
    // MT_ERROR_NO_MESSAGE, which also shows that the queue is empty before the join.
    EXPECT_EQ(mt_peer_receive(client.get(), 0, &message), MT_ERROR_NO_MESSAGE);
    ASSERT_EQ(
        mt_peer_connect(client.get(), "127.0.0.1", mt_peer_local_port(server.get()), nullptr, 0),
        MT_OK);
    ASSERT_EQ(mt_peer_receive(client.get(), 60000, &message), MT_OK);
    EXPECT_EQ(mt_message_id(message), MT_ID_JOIN_ACCEPTED);
    mt_message_release(message);
}

// A port nobody has bound right now (the kernel's choice for a socket closed at once): a secure
// server must know its own address before it starts, as its configuration gives it.
std::uint16_t unusedPort() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port in the address is still 0, so bind lets the kernel choose and getsockname then
    // writes the choice into the same structure. The order counts: each step runs only if the one
    // before it succeeded.
    const bool bound = fd >= 0 &&
                       ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    if (fd >= 0) ::close(fd);
    // 0 reports a failure of any step, which the caller checks before it uses the port.
    return bound ? ntohs(address.sin_port) : 0;
}

// Secure mode through the C API: a server peer behind a SecureServerHook, and a client that
// joins with a connect token minted for it; messages go both ways inside the session.
TEST(CApiUdp, aClientJoinsASecureServerWithAConnectToken) {
    const std::uint16_t port = unusedPort();
    ASSERT_NE(port, 0);
    const PeerAddress serverAddress{inet_addr("127.0.0.1"), port};
    SecureKey tokenKey{};
    // Running values, 3, 4, 5 and so on, make each byte depend on its place, so a shifted or
    // reversed key would not pass for the right one.
    for (std::size_t i = 0; i < tokenKey.size(); ++i)
        tokenKey[i] = static_cast<std::uint8_t>(i + 3);
    // Static, so the clock is still there when the hook and the peer that were given it are
    // destroyed.
    static const SystemTimeSource clock;
    SecureServerSettings settings;
    settings.protocolId = 0x1234;
    settings.tokenKey = tokenKey;
    settings.publicAddress = serverAddress;
    SecureServerHook serverHook(clock, settings);  // outlives the server's run
    Peer server(&clock);
    // Set before the start, so the hook is in place when the first datagram arrives.
    server.setDatagramHook(&serverHook);
    ASSERT_TRUE(server.start(4, port, 0));
    server.setMaxIncoming(4);

    // The token's half of the agreement: protocol id, server address and the key it is minted with
    // repeat the server's settings above.
    ConnectTokenData data;
    data.protocolId = 0x1234;
    data.createdAt = static_cast<std::uint64_t>(std::time(nullptr));
    // Valid for 300 seconds, far longer than the waits of this test can take together.
    data.expiresAt = data.createdAt + 300;
    data.timeoutSeconds = 10;
    data.servers = {serverAddress};
    data.clientId = 7;
    // Each direction has a key of its own, so mixing up the two would not go unnoticed.
    data.clientToServerKey.fill(0x11);
    data.serverToClientKey.fill(0x22);
    const std::vector<std::uint8_t> token = mintToken(data, tokenKey);
    ASSERT_EQ(token.size(), PublicTokenBytes);

    Handle client(mt_peer_create());
    // The early call must not use the token up: the same bytes have to work once the client is
    // started.
    ASSERT_EQ(mt_peer_connect_with_token(client.get(), token.data(), token.size(), nullptr, 0),
              MT_ERROR_NOT_STARTED);
    ASSERT_EQ(mt_peer_start_client(client.get(), 0), MT_OK);
    ASSERT_EQ(mt_peer_connect_with_token(client.get(), token.data(), token.size(), nullptr, 0),
              MT_OK);
    // A second attempt while the first is under way is refused and must not disturb it, as the
    // join awaited next belongs to the first.
    EXPECT_EQ(mt_peer_connect_with_token(client.get(), token.data(), token.size(), nullptr, 0),
              MT_ERROR_ALREADY_STARTED);
    mt_address joined{};
    ASSERT_FALSE(awaitId(client.get(), MT_ID_JOIN_ACCEPTED, &joined).empty());
    EXPECT_EQ(joined.port, port);

    const std::uint8_t hello[] = {MT_ID_FIRST_APPLICATION, 's', 'e', 'a', 'l', 'e', 'd'};
    ASSERT_EQ(mt_peer_send(client.get(), hello, sizeof hello, MT_GUARANTEED, 0, MT_NORMAL, nullptr),
              MT_OK);
    // The server is a Peer without a C handle, so awaitId cannot serve it and this loop does the
    // same by hand.
    std::vector<std::uint8_t> heard;
    PeerAddress from;
    const auto deadline = std::chrono::steady_clock::now() + WaitLimit;
    while (heard.empty() && std::chrono::steady_clock::now() < deadline) {
        if (!server.waitForMessage(100)) continue;
        // Empties the queue after each waking and releases every message, wanted or not. The
        // length is checked before the first byte is read.
        while (InboundMessage* message = server.nextMessage()) {
            if (message->byteLength > 0 && message->data[0] == MT_ID_FIRST_APPLICATION) {
                heard.assign(message->data.get(), message->data.get() + message->byteLength);
                // Kept for the answer, which is addressed to whoever sent the message.
                from = message->sender;
            }
            server.releaseMessage(message);
        }
    }
    // If the deadline passed, heard is still empty and the comparison fails here.
    EXPECT_EQ(heard, std::vector<std::uint8_t>(hello, hello + sizeof hello));
    const std::uint8_t answer[] = {MT_ID_FIRST_APPLICATION + 1, 1};
    ASSERT_TRUE(server.sendBytes(answer, sizeof answer, SendPriority::Normal,
                                 DeliveryMode::Guaranteed, 0, from, false, false));
    EXPECT_EQ(awaitId(client.get(), MT_ID_FIRST_APPLICATION + 1),
              std::vector<std::uint8_t>(answer, answer + sizeof answer));
    client.reset();  // the client leaves before the server stops
    server.shutdown();
}

}  // namespace
