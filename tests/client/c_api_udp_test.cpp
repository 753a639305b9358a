// The C API on real sockets over 127.0.0.1: a server and clients, each a handle of its own on a
// port the system chose, with every wait bounded.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "client/match_transport.h"

namespace {

struct HandleDeleter {
    void operator()(mt_peer* handle) const { mt_peer_destroy(handle); }
};
using Handle = std::unique_ptr<mt_peer, HandleDeleter>;

constexpr auto WaitLimit = std::chrono::seconds(10);

// Waits (in mt_peer_receive, never longer than WaitLimit in all) for a message with the given
// id; its bytes, or none when it did not come. Other messages are passed over.
std::vector<std::uint8_t> awaitId(mt_peer* peer, int id, mt_address* sender = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + WaitLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        mt_message* message = nullptr;
        if (mt_peer_receive(peer, 100, &message) != MT_OK) {
            continue;
        }
        if (mt_message_id(message) == id) {
            const std::uint8_t* data = mt_message_data(message);
            std::vector<std::uint8_t> bytes(data, data + mt_message_length(message));
            if (sender != nullptr) {
                mt_message_sender(message, sender);
            }
            mt_message_release(message);
            return bytes;
        }
        mt_message_release(message);
    }
    return {};
}

TEST(CApiUdp, aClientJoinsWithThePasswordExchangesMessagesAndLeaves) {
    const std::uint8_t password[] = {'o', 'p', 'e', 'n'};
    Handle server(mt_peer_create());
    Handle client(mt_peer_create());
    ASSERT_TRUE(server && client);
    ASSERT_EQ(mt_peer_start_server(server.get(), 0, 4, password, sizeof password), MT_OK);
    const std::uint16_t port = mt_peer_local_port(server.get());
    ASSERT_NE(port, 0);
    EXPECT_EQ(mt_peer_start_server(server.get(), 0, 4, nullptr, 0), MT_ERROR_ALREADY_STARTED);
    ASSERT_EQ(mt_peer_set_timing_profile(client.get(), MT_TIMING_RESPONSIVE), MT_OK);
    ASSERT_EQ(mt_peer_start_client(client.get(), 0), MT_OK);
    ASSERT_NE(mt_peer_local_port(client.get()), 0);

    ASSERT_EQ(mt_peer_connect(client.get(), "127.0.0.1", port, password, sizeof password), MT_OK);
    mt_address serverAddress{};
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
    ASSERT_EQ(
        mt_peer_send(server.get(), answer, sizeof answer, MT_GUARANTEED, 0, MT_NORMAL, nullptr),
        MT_OK);
    EXPECT_EQ(awaitId(client.get(), MT_ID_FIRST_APPLICATION + 2),
              std::vector<std::uint8_t>(answer, answer + sizeof answer));

    mt_connection_stats stats{};
    ASSERT_EQ(mt_peer_connection_stats(client.get(), &serverAddress, &stats), MT_OK);
    EXPECT_GT(stats.bytes_sent, 0u);
    EXPECT_GT(stats.bytes_received, 0u);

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
    EXPECT_EQ(mt_peer_receive(client.get(), 0, &message), MT_ERROR_NO_MESSAGE);
    ASSERT_EQ(
        mt_peer_connect(client.get(), "127.0.0.1", mt_peer_local_port(server.get()), nullptr, 0),
        MT_OK);
    ASSERT_EQ(mt_peer_receive(client.get(), 60000, &message), MT_OK);
    EXPECT_EQ(mt_message_id(message), MT_ID_JOIN_ACCEPTED);
    mt_message_release(message);
}

}  // namespace
