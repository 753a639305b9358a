// The C API over peers on the simulated network: the handle drives a peer of the test's own
// (clientHandleOver), which the network runs in simulated time. The network hands a peer's
// messages to the test unless the peer holds them for the C API (HeldPeer).

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client/client_handle.h"
#include "client/match_transport.h"
#include "peer/simulated_network.h"

namespace {

using simnet::AcceptorAddress;
using simnet::AcceptorHost;
using simnet::AcceptorPort;
using simnet::JoinerAddress;
using simnet::Network;

// A peer whose messages wait for mt_peer_receive: the network's drain finds none.
class HeldPeer : public Peer {
public:
    using Peer::Peer;
    // While open_ is false the queue is left untouched, so what arrives during network.run stays
    // there until takeAll opens the peer.
    InboundMessage* nextMessage() override { return open_ ? Peer::nextMessage() : nullptr; }
    bool open_ = false;
};

// A handle goes back through mt_peer_destroy, not delete; held in a unique_ptr, it does so even
// when a failed ASSERT leaves the test early.
struct HandleDeleter {
    void operator()(mt_peer* handle) const { mt_peer_destroy(handle); }
};
using Handle = std::unique_ptr<mt_peer, HandleDeleter>;

// A copy of what a message held, so that the checks can go on after the message itself has been
// released.
struct Taken {
    int id = -1;
    std::vector<std::uint8_t> bytes;
    mt_address sender{};
};

// Every message the handle's peer holds, taken through the C API.
std::vector<Taken> takeAll(HeldPeer& peer, mt_peer* handle) {
    std::vector<Taken> taken;
    peer.open_ = true;
    mt_message* message = nullptr;
    // A time-out of 0 asks just for what is queued already. The loop ends at the first result
    // other than MT_OK, whatever it is.
    while (mt_peer_receive(handle, 0, &message) == MT_OK) {
        Taken one;
        one.id = mt_message_id(message);
        const std::uint8_t* data = mt_message_data(message);
        // Data and sender belong to the message, so both are copied out before the release below.
        one.bytes.assign(data, data + mt_message_length(message));
        EXPECT_EQ(mt_message_sender(message, &one.sender), MT_OK);
        mt_message_release(message);
        taken.push_back(one);
    }
    // The call that ended the loop has to clear the pointer, which would otherwise still point at
    // the message released last.
    EXPECT_EQ(message, nullptr);
    // Closed again, so that the network's drain in a later run leaves new messages for the next
    // takeAll.
    peer.open_ = false;
    return taken;
}

// Copies both fields unconverted: the two types hold the IPv4 address in the same byte order.
mt_address cAddress(PeerAddress address) {
    return mt_address{address.binaryAddress, address.port};
}

// A joiner behind a C handle and an accepting peer, connected.
struct Joined {
    // The order of these members matters, since they are destroyed in reverse: the handle goes
    // before the peer it drives, and both peers go before the network whose time they were given.
    Network network{11};
    HeldPeer joiner{&network.time};
    Peer acceptor{&network.time};
    Handle handle{clientHandleOver(joiner)};
    mt_address server = cAddress(AcceptorAddress);

    Joined() {
        // Attaching also starts the peer, so whatever must be chosen before the start, such as the
        // timing profile, has to be set before this.
        network.attach(joiner, JoinerAddress, 1);
        network.attach(acceptor, AcceptorAddress, 4);
        acceptor.setMaxIncoming(4);
    }
    // Kept out of the constructor because a failed ASSERT returns from the function it stands in,
    // which a constructor does not allow. For the same reason a failure here ends join() alone:
    // the test is marked failed but goes on.
    void join() {
        // MT_OK says no more than that the attempt began. Its outcome comes as a message once the
        // network has run.
        ASSERT_EQ(mt_peer_connect(handle.get(), AcceptorHost, AcceptorPort, nullptr, 0), MT_OK);
        network.run(100);
        // The acceptance, and the server's static data that follows it.
        const std::vector<Taken> taken = takeAll(joiner, handle.get());
        // An ASSERT, as the lines below index both entries. Taking both here also leaves the queue
        // empty, so a test's next takeAll sees its own messages alone.
        ASSERT_EQ(taken.size(), 2u);
        EXPECT_EQ(taken[0].id, MT_ID_JOIN_ACCEPTED);
        EXPECT_EQ(taken[1].id, MessageId::StaticData);
        EXPECT_EQ(taken[0].sender.ipv4, server.ipv4);
        EXPECT_EQ(taken[0].sender.port, server.port);
    }
};

// Sends 60 numbered messages from the C handle over a lossy link, sorts what the acceptor got by
// channel, then sends one message the other way.
TEST(CApiSimulated, joinsSendsEveryWayAndReceivesInOrder) {
    Joined run;
    run.join();
    uint32_t count = 0;
    // Room for two where one connection is expected, so that a surplus entry would fit and show in
    // the count.
    mt_address list[2];
    ASSERT_EQ(mt_peer_connections(run.handle.get(), list, 2, &count), MT_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(list[0].port, AcceptorPort);

    // One message per delivery mode, channel and priority through the C API; the acceptor gets
    // each once, the guaranteed ones in order, under the joiner's address.
    run.network.setBoth(JoinerAddress, AcceptorAddress, simnet::Link{.lossRate = 0.2});
    std::vector<std::vector<std::uint8_t>> sent;
    for (int i = 0; i < 60; ++i) {
        // The second byte is the message's number, from which the receiving side works out both
        // the channel and the place in the order.
        const std::uint8_t bytes[] = {MT_ID_FIRST_APPLICATION, static_cast<std::uint8_t>(i), 7};
        // Channel and priority are both i % 3, so each channel carries a single priority: message
        // 31 goes out on channel 1 with priority 1. Messages of different priorities may overtake
        // one another, which is why the order is checked per channel.
        ASSERT_EQ(mt_peer_send(run.handle.get(), bytes, sizeof bytes, MT_GUARANTEED_IN_ORDER,
                               static_cast<std::uint8_t>(i % 3), i % 3, &run.server),
                  MT_OK);
        sent.emplace_back(bytes, bytes + sizeof bytes);
    }
    // The sends above were made without letting simulated time pass. These 10,000 ms leave room to
    // send again whatever the 20% loss swallowed, more than once if need be.
    run.network.run(10000);
    std::vector<std::vector<std::uint8_t>> received[3];
    for (const simnet::Received& message : run.network.messagesOf(run.acceptor)) {
        // The acceptor's log holds the transport's own messages too, such as the one for the new
        // connection.
        if (message.bytes[0] == MT_ID_FIRST_APPLICATION) {
            EXPECT_EQ(message.sender, JoinerAddress);
            // Appended in order of arrival: message 31 goes to received[31 % 3], which is
            // received[1].
            received[message.bytes[1] % 3].push_back(message.bytes);
        }
    }
    for (int channel = 0; channel < 3; ++channel) {
        // Channel 1, for instance, must hold messages 1, 4, 7 and so on up to 58, twenty in all.
        // Comparing whole lists catches a lost, a doubled and a misplaced message at once.
        std::vector<std::vector<std::uint8_t>> expected;
        for (int i = channel; i < 60; i += 3) expected.push_back(sent[i]);
        EXPECT_EQ(received[channel], expected) << "channel " << channel;
    }

    // And back: the acceptor's messages come out of mt_peer_receive as they were sent.
    const std::uint8_t reply[] = {MT_ID_FIRST_APPLICATION + 1, 1, 2, 3, 4};
    // The acceptor has no C handle, so it sends through the Peer itself. The link still loses
    // datagrams, and the run of 3,000 ms gives the guaranteed message time for resends.
    ASSERT_TRUE(run.acceptor.sendBytes(reply, sizeof reply, SendPriority::Normal,
                                       DeliveryMode::Guaranteed, 0, JoinerAddress, false, false));
    run.network.run(3000);
    const std::vector<Taken> taken = takeAll(run.joiner, run.handle.get());
    // One and no more: a resend forced by the loss must not reach the caller as a second message.
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].id, MT_ID_FIRST_APPLICATION + 1);
    EXPECT_EQ(taken[0].bytes, std::vector<std::uint8_t>(reply, reply + sizeof reply));
}

// Checks the C structure field by field against the figures the peer itself gives for the same
// connection, after traffic that was bound to need resends.
TEST(CApiSimulated, connectionStatsAreTheConnectionsOwn) {
    Joined run;
    run.join();
    run.network.setBoth(JoinerAddress, AcceptorAddress, simnet::Link{.lossRate = 0.3});
    // The run after each send spreads the 40 messages over 2,000 ms instead of handing them over
    // in one burst.
    for (int i = 0; i < 40; ++i) {
        const std::uint8_t bytes[] = {MT_ID_FIRST_APPLICATION, static_cast<std::uint8_t>(i)};
        ASSERT_EQ(mt_peer_send(run.handle.get(), bytes, sizeof bytes, MT_GUARANTEED, 0, MT_NORMAL,
                               nullptr),
                  MT_OK);
        run.network.run(50);
    }
    // A quiet stretch in which the last resends and acknowledgements get through; the check that
    // nothing awaits acknowledgement depends on it.
    run.network.run(8000);

    mt_connection_stats stats{};
    ASSERT_EQ(mt_peer_connection_stats(run.handle.get(), &run.server, &stats), MT_OK);
    ConnectionFigures figures;
    // Read straight after the C call with no run between, so no counter can have moved and the
    // checks below can ask for equality.
    ASSERT_TRUE(run.joiner.getConnectionFigures(AcceptorAddress, figures));
    EXPECT_GT(stats.envelopes_sent, 40u);
    EXPECT_GT(stats.envelopes_resent, 0u);  // 30% loss each way
    EXPECT_EQ(stats.envelopes_sent, figures.envelopesSent);
    EXPECT_EQ(stats.envelopes_resent, figures.envelopesResent);
    EXPECT_EQ(stats.envelopes_received, figures.envelopesReceived);
    EXPECT_EQ(stats.datagrams_sent, figures.datagramsSent);
    EXPECT_EQ(stats.bytes_sent, figures.bytesSent);
    EXPECT_EQ(stats.bytes_received, figures.bytesReceived);
    // Worked out again from the two counters. The cast matters: 20 resent of 60 sent would be 0 in
    // whole numbers.
    EXPECT_DOUBLE_EQ(stats.resend_ratio,
                     static_cast<double>(stats.envelopes_resent) / stats.envelopes_sent);
    // The joiner has just this one connection, so the peer's total has to equal the connection's.
    EXPECT_EQ(stats.bytes_sent, static_cast<std::uint64_t>(run.joiner.getBytesSent()));
    // Pings have come back over the 10 ms links.
    EXPECT_GE(stats.round_trip_lowest_ms, 20);
    // 10 ms out and 10 ms back make the floor of 20 above; neither the average nor the last sample
    // can lie below the lowest.
    EXPECT_GE(stats.round_trip_average_ms, stats.round_trip_lowest_ms);
    EXPECT_GE(stats.round_trip_last_ms, stats.round_trip_lowest_ms);
    // 100 ms of joining, 40 times 50 ms of sending and 8,000 ms of quiet make 10,100 ms, so 9,000
    // leaves a margin.
    EXPECT_GT(stats.connection_age_ms, 9000u);
    EXPECT_EQ(stats.awaiting_acknowledgement, 0);

    // Nobody else is connected.
    const mt_address stranger = cAddress(simnet::address("10.0.0.9", 1));
    EXPECT_EQ(mt_peer_connection_stats(run.handle.get(), &stranger, &stats),
              MT_ERROR_NOT_CONNECTED);
}

// Runs both ways of leaving, each on a fresh pair of peers. The client's side must be closed in
// both; what differs is whether the acceptor hears of it.
TEST(CApiSimulated, disconnectTellsTheServerOrLeavesItToNotice) {
    for (const bool notify : {true, false}) {
        SCOPED_TRACE(notify ? "told" : "untold");
        Joined run;
        run.join();
        ASSERT_EQ(mt_peer_disconnect(run.handle.get(), &run.server, notify ? 1 : 0), MT_OK);
        run.network.run(200);
        EXPECT_EQ(run.network.count(run.acceptor, MT_ID_LEAVE_NOTICE), notify ? 1 : 0);
        // Starts at a number that cannot be right, so a call that left it untouched would fail the
        // check for 0.
        uint32_t count = 9;
        // A null list is accepted with a capacity of 0 and asks for the number alone; with a
        // capacity of 2 it is a bad argument, as the table of refusals in CApi shows.
        ASSERT_EQ(mt_peer_connections(run.handle.get(), nullptr, 0, &count), MT_OK);
        EXPECT_EQ(count, 0u);
        // The connection is already gone on this side in both rounds, so a second disconnect finds
        // nothing to close.
        EXPECT_EQ(mt_peer_disconnect(run.handle.get(), &run.server, 1), MT_ERROR_NOT_CONNECTED);
    }
}

// A join the server refuses (here for its password) opens nothing on either side, and the
// client hears nothing: the peer passes over the raw refusal, as it does every datagram from a
// system it holds no connection with.
TEST(CApiSimulated, aRefusedPasswordOpensNoConnection) {
    Joined run;
    const std::uint8_t password[] = {'k', 'e', 'y'};
    run.acceptor.setIncomingPassword(password, sizeof password);
    const std::uint8_t guess[] = {'g', 'u', 'e', 's', 's'};
    // MT_OK despite the wrong password: the call cannot know the server's answer, which is why the
    // checks below look at messages and connections.
    ASSERT_EQ(mt_peer_connect(run.handle.get(), AcceptorHost, AcceptorPort, guess, sizeof guess),
              MT_OK);
    // Runs a second past the lifetime of a join request, so the first attempt is over before the
    // next one to the same server begins.
    run.network.run(Peer::RequestLifetimeMs + 1000);
    EXPECT_TRUE(takeAll(run.joiner, run.handle.get()).empty());
    uint32_t count = 9;
    ASSERT_EQ(mt_peer_connections(run.handle.get(), nullptr, 0, &count), MT_OK);
    EXPECT_EQ(count, 0u);
    // The server's application must not hear of the refused client either.
    EXPECT_EQ(run.network.count(run.acceptor, MT_ID_NEW_CONNECTION), 0);

    // With the password it joins.
    ASSERT_EQ(
        mt_peer_connect(run.handle.get(), AcceptorHost, AcceptorPort, password, sizeof password),
        MT_OK);
    run.network.run(100);
    const std::vector<Taken> taken = takeAll(run.joiner, run.handle.get());
    // An ASSERT, since the next line reads the first entry.
    ASSERT_FALSE(taken.empty());
    EXPECT_EQ(taken[0].id, MT_ID_JOIN_ACCEPTED);
}

// Sets the profile through the handle and reads it back through both the handle and the peer, then
// starts the peer and checks that the choice is fixed.
TEST(CApiSimulated, theTimingProfileIsChosenBeforeStartOnly) {
    Network network(5);
    HeldPeer peer(&network.time);
    Handle handle(clientHandleOver(peer));
    EXPECT_EQ(mt_peer_timing_profile(handle.get()), MT_TIMING_CLASSIC);
    // An unknown profile number is refused as a bad argument even while a change is still allowed.
    EXPECT_EQ(mt_peer_set_timing_profile(handle.get(), 7), MT_ERROR_INVALID_ARGUMENT);
    ASSERT_EQ(mt_peer_set_timing_profile(handle.get(), MT_TIMING_RESPONSIVE), MT_OK);
    EXPECT_EQ(mt_peer_timing_profile(handle.get()), MT_TIMING_RESPONSIVE);
    EXPECT_EQ(peer.timingProfile(), TimingProfile::Responsive);
    // The profile has to bring its rules along, not just its name; the silence limit stands in for
    // the whole set.
    EXPECT_EQ(peer.timingRules().silenceLimitMs, TimingRules::responsive().silenceLimitMs);
    // Attaching starts the peer, and from here on the profile cannot be changed.
    network.attach(peer, JoinerAddress, 1);
    EXPECT_EQ(mt_peer_set_timing_profile(handle.get(), MT_TIMING_CLASSIC),
              MT_ERROR_ALREADY_STARTED);
    // The refused call must have left the earlier choice in place.
    EXPECT_EQ(mt_peer_timing_profile(handle.get()), MT_TIMING_RESPONSIVE);
    // A caller's peer is the caller's to start.
    EXPECT_EQ(mt_peer_start_client(handle.get(), 0), MT_ERROR_ALREADY_STARTED);
}

// Every call refuses what it cannot use, and a peer that is not started, with its code.
TEST(CApi, refusesNullHandlesBadArgumentsAndAPeerNotStarted) {
    // This peer is not started anywhere in the test, which is what the cases expecting
    // MT_ERROR_NOT_STARTED rest on.
    Handle handle(mt_peer_create());
    ASSERT_NE(handle, nullptr);
    mt_peer* peer = handle.get();
    const std::uint8_t byte = MT_ID_FIRST_APPLICATION;
    // Points at something that is no message, on purpose, so that the check after the table can
    // tell a cleared pointer from one left alone. It must not be read or released.
    mt_message* message = reinterpret_cast<mt_message*>(&handle);
    mt_address address{};
    mt_connection_stats stats{};
    uint32_t count = 0;
    struct Case {
        const char* call;
        int result;
        int expected;
    };
    // The calls run here, in the order listed, while the array is being filled, and most share one
    // peer. A case that managed to start it would change the results of those after it. The table
    // also fixes which check comes first: an empty send to this peer gives
    // MT_ERROR_INVALID_ARGUMENT, not MT_ERROR_NOT_STARTED, so a new check for the started state
    // belongs behind the argument checks.
    const Case cases[] = {
        {"start_client null", mt_peer_start_client(nullptr, 0), MT_ERROR_INVALID_ARGUMENT},
        {"start_server no slots", mt_peer_start_server(peer, 0, 0, nullptr, 0),
         MT_ERROR_INVALID_ARGUMENT},
        {"start_server null password", mt_peer_start_server(peer, 0, 4, nullptr, 3),
         MT_ERROR_INVALID_ARGUMENT},
        {"connect null host", mt_peer_connect(peer, nullptr, 1, nullptr, 0),
         MT_ERROR_INVALID_ARGUMENT},
        {"connect negative password", mt_peer_connect(peer, "127.0.0.1", 1, &byte, -1),
         MT_ERROR_INVALID_ARGUMENT},
        {"connect not started", mt_peer_connect(peer, "127.0.0.1", 1, nullptr, 0),
         MT_ERROR_NOT_STARTED},
        {"token not started", mt_peer_connect_with_token(peer, &byte, 1, nullptr, 0),
         MT_ERROR_NOT_STARTED},
        {"token null", mt_peer_connect_with_token(peer, nullptr, 0, nullptr, 0),
         MT_ERROR_INVALID_ARGUMENT},
        {"send empty", mt_peer_send(peer, &byte, 0, MT_GUARANTEED, 0, MT_NORMAL, nullptr),
         MT_ERROR_INVALID_ARGUMENT},
        {"send mode", mt_peer_send(peer, &byte, 1, 5, 0, MT_NORMAL, nullptr),
         MT_ERROR_INVALID_ARGUMENT},
        {"send channel", mt_peer_send(peer, &byte, 1, MT_GUARANTEED, 32, MT_NORMAL, nullptr),
         MT_ERROR_INVALID_ARGUMENT},
        {"send priority", mt_peer_send(peer, &byte, 1, MT_GUARANTEED, 0, 3, nullptr),
         MT_ERROR_INVALID_ARGUMENT},
        {"send not started", mt_peer_send(peer, &byte, 1, MT_GUARANTEED, 0, MT_NORMAL, nullptr),
         MT_ERROR_NOT_STARTED},
        {"receive null out", mt_peer_receive(peer, 0, nullptr), MT_ERROR_INVALID_ARGUMENT},
        {"receive not started", mt_peer_receive(peer, 0, &message), MT_ERROR_NOT_STARTED},
        {"connections null count", mt_peer_connections(peer, nullptr, 0, nullptr),
         MT_ERROR_INVALID_ARGUMENT},
        {"connections null list", mt_peer_connections(peer, nullptr, 2, &count),
         MT_ERROR_INVALID_ARGUMENT},
        {"disconnect not started", mt_peer_disconnect(peer, nullptr, 1), MT_ERROR_NOT_STARTED},
        {"stop not started", mt_peer_stop(peer), MT_ERROR_NOT_STARTED},
        {"stats null remote", mt_peer_connection_stats(peer, nullptr, &stats),
         MT_ERROR_INVALID_ARGUMENT},
        {"stats not started", mt_peer_connection_stats(peer, &address, &stats),
         MT_ERROR_NOT_STARTED},
        {"sender null", mt_message_sender(nullptr, &address), MT_ERROR_INVALID_ARGUMENT},
        {"address null", mt_address_from_text(nullptr, 1, &address), MT_ERROR_INVALID_ARGUMENT},
        {"address unreadable", mt_address_from_text("not.an.address", 1, &address),
         MT_ERROR_ADDRESS},
    };
    // EXPECT rather than ASSERT, so one wrong case does not hide the rest; the message names the
    // call and the code it gave.
    for (const Case& one : cases) {
        EXPECT_EQ(one.result, one.expected) << one.call << ": " << mt_result_name(one.result);
    }
    EXPECT_EQ(message, nullptr);  // a receive that fails clears *out
    // The accessors have no result code to return, so for a null message each gives a value that
    // stands for nothing: 0, a null pointer and -1.
    EXPECT_EQ(mt_message_length(nullptr), 0);
    EXPECT_EQ(mt_message_data(nullptr), nullptr);
    EXPECT_EQ(mt_message_id(nullptr), -1);
    EXPECT_EQ(mt_peer_local_port(peer), 0);
    // Nothing to compare here: both calls pass if they return on a null pointer.
    mt_message_release(nullptr);
    mt_peer_destroy(nullptr);
}

TEST(CApi, namesEveryResultAndTheVersion) {
    // The last two entries, 1 and -13, are codes with no name of their own and must still give a
    // printable text, not a null pointer.
    const std::pair<int, const char*> names[] = {
        {MT_OK, "MT_OK"},
        {MT_ERROR_INVALID_ARGUMENT, "MT_ERROR_INVALID_ARGUMENT"},
        {MT_ERROR_NOT_STARTED, "MT_ERROR_NOT_STARTED"},
        {MT_ERROR_ALREADY_STARTED, "MT_ERROR_ALREADY_STARTED"},
        {MT_ERROR_SOCKET, "MT_ERROR_SOCKET"},
        {MT_ERROR_ADDRESS, "MT_ERROR_ADDRESS"},
        {MT_ERROR_TOKEN, "MT_ERROR_TOKEN"},
        {MT_ERROR_NOT_CONNECTED, "MT_ERROR_NOT_CONNECTED"},
        {MT_ERROR_SEND_REFUSED, "MT_ERROR_SEND_REFUSED"},
        {MT_ERROR_NO_MESSAGE, "MT_ERROR_NO_MESSAGE"},
        {MT_ERROR_OUT_OF_MEMORY, "MT_ERROR_OUT_OF_MEMORY"},
        {MT_ERROR_BUFFER_TOO_SMALL, "MT_ERROR_BUFFER_TOO_SMALL"},
        {MT_ERROR_INTERNAL, "MT_ERROR_INTERNAL"},
        {1, "MT_ERROR_UNKNOWN"},
        {-13, "MT_ERROR_UNKNOWN"},
    };
    for (const auto& [code, name] : names) {
        EXPECT_STREQ(mt_result_name(code), name);
    }
    // The macro is fixed when the test is compiled, the function answers from the library; a
    // header and a library that do not belong together would differ here.
    EXPECT_EQ(mt_version(), static_cast<std::uint32_t>(MATCH_TRANSPORT_VERSION));
    const std::string text = std::to_string(MATCH_TRANSPORT_VERSION_MAJOR) + "." +
                             std::to_string(MATCH_TRANSPORT_VERSION_MINOR) + "." +
                             std::to_string(MATCH_TRANSPORT_VERSION_PATCH);
    // With a std::string on one side this compares the characters; two plain pointers would be
    // compared as addresses.
    EXPECT_EQ(text, mt_version_string());
}

TEST(CApi, addressesGoToTextAndBack) {
    mt_address address{};
    ASSERT_EQ(mt_address_from_text("192.168.7.21", 5000, &address), MT_OK);
    EXPECT_EQ(address.port, 5000);
    // Read byte by byte, so the check holds whatever the byte order of the machine: 192 has to
    // come first in memory.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&address.ipv4);
    EXPECT_EQ(bytes[0], 192);  // network byte order
    EXPECT_EQ(bytes[3], 21);
    char text[16];
    ASSERT_EQ(mt_address_to_text(&address, text, sizeof text), MT_OK);
    EXPECT_STREQ(text, "192.168.7.21");
    char small[12];
    EXPECT_EQ(mt_address_to_text(&address, small, sizeof small), MT_ERROR_BUFFER_TOO_SMALL);
}

// A token that cannot be read is refused before anything is sent, and the peer stays usable.
TEST(CApiSimulated, anUnreadableTokenIsRefusedAndNothingIsSent) {
    Network network(9);
    HeldPeer peer(&network.time);
    Handle handle(clientHandleOver(peer));
    // The peer has to be started first; otherwise the calls would stop at MT_ERROR_NOT_STARTED and
    // the token would not be what is refused.
    network.attach(peer, JoinerAddress, 1);
    const std::vector<std::uint8_t> garbage(1024, 0x5a);
    EXPECT_EQ(mt_peer_connect_with_token(handle.get(), garbage.data(), garbage.size(), nullptr, 0),
              MT_ERROR_TOKEN);
    // The same bytes again, but cut to ten, so a token that is far too short is covered as well.
    EXPECT_EQ(mt_peer_connect_with_token(handle.get(), garbage.data(), 10, nullptr, 0),
              MT_ERROR_TOKEN);
    // Gives anything the refused calls might have queued the time to go out before the log is
    // checked.
    network.run(500);
    EXPECT_TRUE(network.log.empty());
}

}  // namespace
