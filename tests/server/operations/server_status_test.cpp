// The status snapshot from the game and the transport's figures, and how /metrics, /status and
// /history render it.

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "foundation/time_source.h"
#include "foundation/udp_socket.h"
#include "game/fake_match_transport.h"
#include "game/game_test_support.h"
#include "game/match_server.h"
#include "server/operations/loop_watch.h"
#include "server/operations/metrics_text.h"
#include "server/operations/status_board.h"
#include "server/operations/status_collector.h"
#include "server/operations/status_json.h"
#include "server/operations/tallying_transport.h"

namespace {

// Supplies the transport figures that a StatusCollector reads. A test changes the public fields
// and the next collect() sees them, while the figures of one player are worked out from its
// address and need no setup.
class FakeFigures final : public TransportFigures {
public:
    // Port 50000 gives 10 and port 50002 gives 12, so the value in a row shows whose address was
    // asked for.
    std::int32_t roundTripMs(PeerAddress address) override { return 10 + (address.port - 50000); }
    // A player who returns to the same slot from the same address looks like the one before. A
    // test sets youngAddress to give the newcomer a connection age of its own.
    std::uint32_t connectedForMs(PeerAddress address) override {
        return address == youngAddress ? 10 : 65'500;
    }
    double resendRatio() override { return 0.25; }
    DeliveryDropCounts dropCounts() override { return drops; }
    SocketTotals socketTotals() override { return totals; }
    TimingProfile timingProfile() override { return timing; }
    std::optional<SecureFigures> secureFigures() override { return secure; }
    std::optional<ConnectionFigures> connectionFigures(PeerAddress address) override {
        // One address with figures and the rest without let a single snapshot cover both kinds of
        // row.
        if (address.port != 50000) {
            return std::nullopt;
        }
        ConnectionFigures out;
        out.envelopesSent = 400;
        out.envelopesResent = 6;
        // 6 resent of 400 sent.
        out.resendRatio = 0.015;
        return out;
    }

    DeliveryDropCounts drops;
    std::optional<SecureFigures> secure;
    SocketTotals totals;
    TimingProfile timing = TimingProfile::Parts;
    PeerAddress youngAddress;  // connected for 10 ms; every other for 65.5 s
};

// Builds a message that owns a copy of the bytes. For an empty list data is left unset, so reading
// it without looking at the length first would go wrong in the empty case below.
InboundMessage messageOf(const Bytes& bytes) {
    InboundMessage message;
    message.byteLength = static_cast<std::int32_t>(bytes.size());
    if (!bytes.empty()) {
        message.data = std::make_unique<std::uint8_t[]>(bytes.size());
        std::copy(bytes.begin(), bytes.end(), message.data.get());
    }
    return message;
}

TEST(TallyingTransport, dispatchIdentifierLooksBehindTheTimestampPrefix) {
    // The timestamp prefix is its own identifier and four more bytes, so the identifier that
    // counts is the sixth byte, 38 in the second case. Five bytes are a prefix alone and give -1.
    // The 255 must come back as 255, which a signed byte would turn into -1.
    const std::pair<Bytes, int> cases[] = {
        {{34, 1, 2}, 34},
        {{MessageId::Timestamp, 1, 2, 3, 4, 38}, 38},
        {{MessageId::Timestamp, 1, 2, 3, 4}, -1},  // a prefix with nothing behind it
        {{MessageId::Timestamp}, -1},
        {{}, -1},
        {{255}, 255},
    };
    for (const auto& [bytes, id] : cases) {
        SCOPED_TRACE(testing::PrintToString(bytes));
        EXPECT_EQ(dispatchIdentifier(messageOf(bytes)), id);
    }
    EXPECT_STREQ(messageKindName(34), "PlayerState");
    EXPECT_STREQ(messageKindName(15), "NewConnection");
    EXPECT_STREQ(messageKindName(43), "ScoreUpdate");
    // Identifiers without a name share this word, which is why the metrics put the number beside
    // the kind.
    EXPECT_STREQ(messageKindName(11), "unknown");
    EXPECT_STREQ(messageKindName(44), "unknown");
}

// A match server over the in-memory transport with the tallying one between them, as the real
// process runs it, and a collector over fake figures in manual time.
class StatusCollectorTest : public testing::Test {
protected:
    StatusCollectorTest() {
        auto fake = std::make_unique<FakeMatchTransport>();
        // The pointer has to be taken before the move below, which leaves fake null. The tests use
        // it to drive the transport that the tally then owns.
        transport = fake.get();
        tally = std::make_unique<TallyingTransport>(std::move(fake));
        // The server talks to the tally and not to the fake, so what it receives is counted on the
        // way.
        server = std::make_unique<MatchServer>(*tally, clock, out);
        server->start(ServerConfig{.port = 47800, .mapName = "canyon \"east\""});
    }

    std::shared_ptr<const ServerStatus> collect() {
        // The message counts live in the tally, outside the server, so they are handed over
        // separately.
        return collector.collect(*server, tally->counts());
    }

    // The order of these members matters. They are destroyed from last to first, so the collector
    // goes before the figures and the clock it was given, and the server before the tally, the
    // stream and the clock it was built on.
    ManualTimeSource clock{1'000'000};
    std::ostringstream out;
    FakeFigures figures;
    // Not owned: it points to the transport inside tally and is valid as long as tally lives.
    FakeMatchTransport* transport = nullptr;
    std::unique_ptr<TallyingTransport> tally;
    std::unique_ptr<MatchServer> server;
    StatusCollector collector{figures, clock};
};

TEST_F(StatusCollectorTest, snapshotShowsEveryPlayerInSlotOrderWithItsTransportFigures) {
    transport->connect(playerAddress(0));
    transport->connect(playerAddress(1));
    transport->connect(playerAddress(2));
    // The server takes in joins, leaves and messages during a pass, so one has to run before a
    // snapshot can show them.
    server->runPass();
    transport->disconnect(playerAddress(1));
    transport->deliver(playerAddress(0), messageStart(GameMessageId::Dropped, 123));
    server->runPass();
    clock.advanceMs(2500);

    const auto status = collect();
    // The snapshot keeps the name as it is, quotes included; escaping is left to the code that
    // renders it.
    EXPECT_EQ(status->mapName, "canyon \"east\"");
    EXPECT_EQ(status->port, 47800);
    // The uptime counts from the start of the server, not from zero on the clock, which began at
    // 1'000'000.
    EXPECT_EQ(status->uptimeMs, 2500u);
    EXPECT_EQ(status->timingProfile, "parts");
    // Three joined and slot 1 left, so the rows are slots 0 and 2. An index into players is
    // therefore not a slot number.
    ASSERT_EQ(status->players.size(), 2u);
    EXPECT_EQ(status->players[0].slot, 0);
    EXPECT_EQ(status->players[0].address, "127.0.0.1:50000");
    EXPECT_EQ(status->players[0].roundTripMs, 10);
    EXPECT_EQ(status->players[0].health, FullHealth);
    EXPECT_EQ(status->players[0].connectedForMs, 65'500u);
    EXPECT_EQ(status->players[1].slot, 2);
    EXPECT_EQ(status->players[1].roundTripMs, 12);
    // The joins still count the player who has gone. A plain disconnect adds to the leaves and not
    // to the losses.
    EXPECT_EQ(status->joins, 3u);
    EXPECT_EQ(status->leaves, 1u);
    EXPECT_EQ(status->losses, 0u);
    EXPECT_EQ(status->messagesByKind[GameMessageId::Dropped], 1u);
    EXPECT_EQ(status->resendRatio, 0.25);
}

// The status page draws one line per player, not per slot, shows the dead as dead, and keeps a
// feed: each player is numbered apart from the slot's earlier ones, even one that comes back
// from the same address into the same slot between two snapshots.
TEST_F(StatusCollectorTest, eachPlayerOfASlotIsItsOwnOccupantAndTheFeedTellsJoinsDeathsLeaves) {
    using Kind = FeedEvent::Kind;
    // Cuts each event down to its kind, slot and occupant so that the whole order can be compared
    // at once. The times and the killer are checked separately.
    const auto feedOf = [](const ServerStatus& status) {
        std::vector<std::tuple<Kind, int, std::uint64_t>> events;
        for (const FeedEvent& event : status.feed) {
            events.emplace_back(event.kind, event.slot, event.occupant);
        }
        return events;
    };
    transport->connect(playerAddress(0));
    transport->connect(playerAddress(1));
    server->runPass();
    auto status = collect();
    ASSERT_EQ(status->players.size(), 2u);
    // Occupants are numbered from 1 in the order they are first seen, which leaves 0 free to mean
    // an empty slot in the history samples.
    EXPECT_EQ(status->players[0].occupant, 1u);
    EXPECT_EQ(status->players[1].occupant, 2u);
    EXPECT_FALSE(status->players[1].dead);

    Player* second = server->playerTable().at(1);
    // The death is made directly in the player table, so no shot has to fly and hit. The 0 passed
    // first comes back below as the killer's slot.
    second->die(0, true, 7);
    second->health = -20;
    second->position = {3.5f, 0.0f, -7.25f};
    clock.advanceMs(10);
    status = collect();
    EXPECT_TRUE(status->players[1].dead);
    EXPECT_EQ(status->feed.back().bySlot, 0);  // killed by slot 0's player, the first
    EXPECT_EQ(status->feed.back().byOccupant, 1u);
    ASSERT_TRUE(status->players[0].delivery.has_value());
    EXPECT_EQ(status->players[0].delivery->envelopesResent, 6u);
    // A player without delivery figures has none in its row, rather than a set of zeros.
    EXPECT_FALSE(status->players[1].delivery.has_value());
    EXPECT_EQ(status->players[1].position.x, 3.5f);
    EXPECT_EQ(status->players[1].position.z, -7.25f);
    collect();  // still dead: no second death

    // The leave and the return both fall between two snapshots, so the collector finds slot 1 held
    // by the same address before and after. It must still report that occupant 2 left and occupant
    // 3 joined.
    transport->disconnect(playerAddress(1));
    server->runPass();
    transport->connect(playerAddress(1));
    server->runPass();
    // The uptime will be 20 ms at the next snapshot, so a connection 10 ms old cannot be the one
    // already seen at 0 ms.
    figures.youngAddress = playerAddress(1);
    clock.advanceMs(10);
    status = collect();
    ASSERT_EQ(status->players.size(), 2u);
    EXPECT_EQ(status->players[1].occupant, 3u);
    EXPECT_FALSE(status->players[1].dead);
    EXPECT_EQ(status->feed.back().uptimeMs, 20u);
    // Two snapshots saw the second player dead, yet there is one death. The old player's leave has
    // to come before the new player's join, or the slot would seem to hold two at once.
    EXPECT_EQ(feedOf(*status),
              (std::vector<std::tuple<Kind, int, std::uint64_t>>{{Kind::Join, 0, 1},
                                                                 {Kind::Join, 1, 2},
                                                                 {Kind::Death, 1, 2},
                                                                 {Kind::Leave, 1, 2},
                                                                 {Kind::Join, 1, 3}}));

    transport->disconnect(playerAddress(0));
    server->runPass();
    status = collect();
    EXPECT_EQ(std::get<Kind>(feedOf(*status).back()), Kind::Leave);
    ASSERT_EQ(status->players.size(), 1u);

    // The feed keeps its last FeedLength events.
    for (int round = 0; round < 12; ++round) {
        // Each round adds a leave and a join, so 12 rounds put 24 events on top of the 6 before
        // them. The snapshot in the middle sees the slot empty, and each return takes a new
        // number: 3 + 12 = 15.
        transport->disconnect(playerAddress(1));
        server->runPass();
        collect();
        transport->connect(playerAddress(1));
        server->runPass();
        status = collect();
    }
    ASSERT_EQ(status->feed.size(), FeedLength);
    EXPECT_EQ(status->feed.back().kind, Kind::Join);
    EXPECT_EQ(status->feed.back().occupant, 15u);
}

TEST_F(StatusCollectorTest, projectilesInFlightAreListedWhereTheyAreNow) {
    transport->connect(playerAddress(0));
    server->runPass();
    EXPECT_TRUE(collect()->projectiles.empty());
    // Fired from z = 500 straight along z, so x must stay at exactly 500 while z grows.
    transport->deliver(playerAddress(0), fireMessage({500, 0, 500}, {0, 0, 1}, 1.0f));
    server->runPass();
    clock.advanceMs(10);
    auto status = collect();
    ASSERT_EQ(status->projectiles.size(), 1u);
    EXPECT_EQ(status->projectiles[0].shooter, 0);
    EXPECT_EQ(status->projectiles[0].position.x, 500.0f);
    EXPECT_GT(status->projectiles[0].position.z, 500.0f);
    const float z = status->projectiles[0].position.z;
    // No pass runs between these two snapshots, so the position has to be worked out for the
    // moment of collecting and not taken from the last pass.
    clock.advanceMs(10);
    EXPECT_GT(collect()->projectiles.at(0).position.z, z);
}

TEST_F(StatusCollectorTest, snapshotNamesTheTimingTheTransportRunsWith) {
    EXPECT_EQ(collect()->timingProfile, "parts");
    // The profile is asked for again at each snapshot, so a change shows in the next one.
    figures.timing = TimingProfile::Responsive;
    EXPECT_EQ(collect()->timingProfile, "responsive");
}

TEST_F(StatusCollectorTest, ratesCoverTheLastWholeSecondAndAHistorySampleComesOncePerSecond) {
    // Address 3 is the first to join and takes slot 0, so the 13 ms expected below can be told
    // from the 10 ms of address 0.
    transport->connect(playerAddress(3));
    server->runPass();
    // This snapshot sets the point from which the first second is measured.
    collect();
    EXPECT_FALSE(collector.takeHistorySample().has_value());

    // In order: datagrams in, bytes in, datagrams out, bytes out. These are totals since the
    // start, and the collector derives the rates from how much they rise.
    figures.totals = {100, 50'000, 200, 80'000};
    clock.advanceMs(999);
    EXPECT_EQ(collect()->traffic.bytesInPerSecond, 0.0);  // not a whole second yet
    EXPECT_FALSE(collector.takeHistorySample().has_value());

    clock.advanceMs(1);
    auto status = collect();
    EXPECT_EQ(status->traffic.datagramsInPerSecond, 100.0);
    EXPECT_EQ(status->traffic.bytesInPerSecond, 50'000.0);
    EXPECT_EQ(status->traffic.datagramsOutPerSecond, 200.0);
    EXPECT_EQ(status->traffic.bytesOutPerSecond, 80'000.0);
    EXPECT_EQ(status->traffic.bytesOut, 80'000u);
    // Taking a sample hands it over: the second call below finds nothing until another second has
    // been measured.
    const auto sample = collector.takeHistorySample();
    ASSERT_TRUE(sample.has_value());
    EXPECT_EQ(sample->uptimeMs, 1000u);
    EXPECT_EQ(sample->bytesInPerSecond, 50'000.0);
    EXPECT_EQ(sample->roundTripMs[0], 13);  // the player's slot, its round trip
    // An empty slot has -1 and not 0, since 0 could be read as a very short round trip.
    EXPECT_EQ(sample->roundTripMs[1], -1);
    EXPECT_EQ(sample->occupants[0], 1u);  // the slot's player, by its number
    EXPECT_EQ(sample->occupants[1], 0u);
    EXPECT_FALSE(collector.takeHistorySample().has_value());

    // A pass that came late spreads its traffic over the time it covers.
    figures.totals = {100, 50'000, 200, 90'000};
    // Bytes out rose by 10,000 over 2 seconds, which is 5,000 a second. Bytes in did not rise, so
    // their rate is 0 although the total is still 50,000.
    clock.advanceMs(2000);
    status = collect();
    EXPECT_EQ(status->traffic.bytesOutPerSecond, 5'000.0);
    EXPECT_EQ(status->traffic.bytesInPerSecond, 0.0);
}

TEST(StatusBoard, readersKeepTheirSnapshotAndTheHistoryKeepsFiveMinutes) {
    StatusBoard board;
    // Before the first publish there is no snapshot at all, so a reader has to check for null.
    EXPECT_EQ(board.latest(), nullptr);
    auto first = std::make_shared<ServerStatus>();
    first->mapName = "first";
    board.publish(first);
    // The reader shares ownership of this snapshot. Publishing the next one replaces the board's
    // pointer and leaves the content held here alone.
    const auto held = board.latest();
    board.publish(std::make_shared<ServerStatus>());
    EXPECT_EQ(held->mapName, "first");
    EXPECT_EQ(board.latest()->mapName, "");

    // Five samples too many push out those numbered 0 to 4. The oldest left is number 5, at 5000
    // ms, and the newest number HistoryLength + 4.
    for (std::uint64_t i = 0; i < StatusBoard::HistoryLength + 5; ++i) {
        board.record(HistorySample{i * 1000, 0, 0, {}});
    }
    const auto history = board.history();
    ASSERT_EQ(history.size(), StatusBoard::HistoryLength);
    EXPECT_EQ(history.front().uptimeMs, 5000u);
    EXPECT_EQ(history.back().uptimeMs, (StatusBoard::HistoryLength + 4) * 1000);
}

TEST(StatusBoard, aReaderThreadSeesWholeSnapshotsWhileTheLoopPublishes) {
    StatusBoard board;
    // Written by the test's thread and read by the reader, so it has to be atomic.
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) {
            if (const auto status = board.latest()) {
                // A failed ASSERT_EQ returns from the lambda and so ends the reader, after which
                // the join below still completes.
                ASSERT_EQ(status->players.size(), status->port);  // built together, never torn
                // Rendering walks through the whole snapshot while the other thread publishes new
                // ones, so it would run into one that changed or was freed under it.
                renderMetrics(*status, RuntimeFigures{});
            }
            board.history();
        }
    });
    for (std::uint16_t i = 0; i < 2000; ++i) {
        auto status = std::make_shared<ServerStatus>();
        // The port carries the number of players, which gives the reader something to compare. The
        // value runs from 0 to 7 and differs from one snapshot to the next, so a mix of two would
        // show.
        status->port = i % 8;
        status->players.resize(i % 8);
        board.publish(std::move(status));
        board.record(HistorySample{});
    }
    // This has to come before the join, since the reader loops until it sees the flag.
    done.store(true);
    reader.join();
}

// One snapshot with a known value in each part that the metrics and JSON tests look at. Their
// expected text repeats these numbers, so a change here has to be made there too. The map name
// holds a quote, a backslash and a line break, which the JSON has to escape.
ServerStatus sampleStatus() {
    ServerStatus status;
    status.mapName = "can\"yon\\\n";
    status.port = 47800;
    status.uptimeMs = 61'500;
    status.timingProfile = "parts";
    status.version = "1.2.3";
    // In order: slot, address, round trip in ms, score, health and connected time in ms. The
    // second player has -1 for a round trip not yet measured, and a quote in its address to be
    // escaped.
    status.players = {{0, "127.0.0.1:50000", 12, 3, 80, 5000}, {5, "10.0.0.\"5\":1", -1, -2, 0, 0}};
    status.players[0].position = {1.5f, 0.0f, -2.0f};
    status.players[0].occupant = 4;
    status.players[1].dead = true;
    // The first player alone gets delivery figures: 3 resent of 200 sent is 0.015, and 12,345
    // microseconds become 12.345 ms in the JSON.
    status.players[0].delivery.emplace();
    status.players[0].delivery->envelopesSent = 200;
    status.players[0].delivery->envelopesResent = 3;
    status.players[0].delivery->resendRatio = 0.015;
    status.players[0].delivery->lastRoundTripUs = 12'345;
    status.players[0].delivery->pingsSent = 40;
    status.players[0].delivery->pingReplies = 38;
    status.projectiles = {{1, {0.5f, 2.0f, 30.0f}}};
    // In order: uptime in ms, kind, slot and occupant, and for the death also the killer's slot
    // and occupant. Slot 1 has no row among the players, as an event can outlast the player it
    // tells of.
    status.feed = {{60'000, FeedEvent::Kind::Join, 0, 4},
                   {61'000, FeedEvent::Kind::Death, 1, 5, 0, 4}};
    status.joins = 7;
    status.leaves = 4;
    status.losses = 1;
    status.resendRatio = 0.5;
    status.traffic = {10, 20, 1000, 2000, 1.5, 2.5, 100, 200};
    // Identifier 34 has a name and 200 has none, so the metrics have to show both kinds of label.
    status.messagesByKind[34] = 900;
    status.messagesByKind[200] = 2;
    status.dropsSinceStart.duplicates = 6;
    status.dropsSinceStart.malformedDatagrams = 1;
    status.dropsSinceStart.lateInOrderRepeats = 3;
    return status;
}

// Loop and process figures for the metrics tests. A figure that is not set here, such as the limit
// on open descriptors, has to be missing from the text.
RuntimeFigures sampleRuntime() {
    RuntimeFigures runtime;
    // Each bucket holds its own passes alone, and the renderer adds them up. 90 + 8 + 2 slower
    // ones make the 100 passes.
    runtime.loop.buckets[0] = 90;  // up to 0.5 ms
    runtime.loop.buckets[4] = 8;   // up to 10 ms
    runtime.loop.slower = 2;
    runtime.loop.passes = 100;
    runtime.loop.durationSumSeconds = 2.25;
    runtime.loop.secondsSinceLastPass = 0.004;
    runtime.process.cpuSeconds = 1.5;
    runtime.process.residentBytes = 16e6;
    runtime.process.startTimeSeconds = 1.7e9;
    runtime.process.openDescriptors = 9;
    return runtime;
}

TEST(MetricsText, everyFamilyHasHelpAndTypeAndEverySampleItsValue) {
    const std::string text = renderMetrics(sampleStatus(), sampleRuntime());
    // The bucket lines are running sums: 90 up to 0.0005, still 90 up to 0.005, 90 + 8 = 98 up to
    // 0.01, and 98 + 2 = 100 at +Inf, which has to equal the count. Slot 0's 12 ms become 0.012.
    const char* expectedLines[] = {
        "# TYPE match_server_players_connected gauge",
        "match_server_players_connected 2",
        "# TYPE match_server_joins_total counter",
        "match_server_joins_total 7",
        "match_server_leaves_total 4",
        "match_server_losses_total 1",
        "match_server_build_info{version=\"1.2.3\"} 1",
        // In seconds, by slot alone; slot 5 has no round trip yet and is left out.
        "match_server_player_round_trip_seconds{slot=\"0\"} 0.012",
        "match_server_resend_ratio 0.5",
        "match_server_bytes_total{direction=\"out\"} 2000",
        "match_server_datagrams_total{direction=\"in\"} 10",
        "match_server_messages_handled_total{kind=\"PlayerState\",id=\"34\"} 900",
        "match_server_messages_handled_total{kind=\"unknown\",id=\"200\"} 2",
        "# TYPE match_server_delivery_drops_total counter",
        "match_server_delivery_drops_total{reason=\"duplicate\"} 6",
        "match_server_delivery_drops_total{reason=\"malformed_datagram\"} 1",
        "match_server_delivery_drops_total{reason=\"late_in_order_repeat\"} 3",
        "match_server_delivery_drops_total{reason=\"digest_failure\"} 0",
        // The histogram's buckets count every pass up to their bound.
        "# TYPE match_server_loop_pass_duration_seconds histogram",
        "match_server_loop_pass_duration_seconds_bucket{le=\"0.0005\"} 90",
        "match_server_loop_pass_duration_seconds_bucket{le=\"0.005\"} 90",
        "match_server_loop_pass_duration_seconds_bucket{le=\"0.01\"} 98",
        "match_server_loop_pass_duration_seconds_bucket{le=\"1\"} 98",
        "match_server_loop_pass_duration_seconds_bucket{le=\"+Inf\"} 100",
        "match_server_loop_pass_duration_seconds_sum 2.25",
        "match_server_loop_pass_duration_seconds_count 100",
        "# TYPE match_server_loop_seconds_since_last_pass gauge",
        "match_server_loop_seconds_since_last_pass 0.004",
        "# TYPE process_cpu_seconds_total counter",
        "process_cpu_seconds_total 1.5",
        "process_resident_memory_bytes 16000000",
        "process_start_time_seconds 1700000000",
        "process_open_fds 9",
    };
    for (const char* line : expectedLines) {
        // The line breaks on both sides make this match whole lines, so an expected value of 7 is
        // not found inside 70.
        EXPECT_NE(text.find(std::string("\n") + line + "\n"), std::string::npos) << line;
    }
    EXPECT_EQ(text.find("kind=\"Fire\""), std::string::npos);  // kinds never seen are left out
    EXPECT_EQ(text.find("slot=\"5\""), std::string::npos);
    // Players are told apart by slot here; their addresses appear in the status JSON instead.
    EXPECT_EQ(text.find("address"), std::string::npos);
    // No gauge per second beside the counters it would duplicate, no figure in milliseconds.
    EXPECT_EQ(text.find("per_second"), std::string::npos);
    EXPECT_EQ(text.find("milliseconds"), std::string::npos);
    // A figure the system did not give is left out, not shown as 0.
    EXPECT_EQ(text.find("process_max_fds"), std::string::npos);
    // The search above needs this as well, since it would miss a last line without a line break.
    EXPECT_EQ(text.back(), '\n');
}

TEST(MetricsText, beforeTheFirstPassTheLoopHasNoAgeAndTheHistogramIsEmpty) {
    // A RuntimeFigures left as built stands for a process whose loop has not yet made a pass and
    // whose system figures are not known.
    const std::string text = renderMetrics(sampleStatus(), RuntimeFigures{});
    EXPECT_EQ(text.find("match_server_loop_seconds_since_last_pass"), std::string::npos);
    // The histogram is there with zeros from the start, because no passes is a true count. An age
    // of 0 would instead claim that a pass had just ended, so that line is left out.
    EXPECT_NE(text.find("\nmatch_server_loop_pass_duration_seconds_bucket{le=\"+Inf\"} 0\n"),
              std::string::npos);
    EXPECT_EQ(text.find("process_"), std::string::npos);
}

// The transport sums the drops of the connections open now; the total since the start keeps
// those of a connection that closed, and never falls.
TEST_F(StatusCollectorTest, deliveryDropsSinceTheStartKeepThoseOfConnectionsGone) {
    figures.drops.duplicates = 4;
    figures.drops.staleLatest = 2;
    // Nothing was seen before this snapshot, so all 4 count.
    EXPECT_EQ(collect()->dropsSinceStart.duplicates, 4u);
    figures.drops.duplicates = 7;
    EXPECT_EQ(collect()->dropsSinceStart.duplicates, 7u);
    // The connection with 5 of them closes: the transport's sum falls, the total stays.
    figures.drops.duplicates = 2;
    figures.drops.staleLatest = 0;
    auto status = collect();
    // The sum fell from 7 to 2. The fall takes nothing off the total, and 2 becomes the value from
    // which later rises are measured.
    EXPECT_EQ(status->dropsSinceStart.duplicates, 7u);
    EXPECT_EQ(status->dropsSinceStart.staleLatest, 2u);
    // New drops on the connections left add to it.
    figures.drops.duplicates = 5;
    figures.drops.badNumbers = 1;
    status = collect();
    // 7 + (5 - 2) = 10. Adding the whole 5 would count the 2 drops already known a second time.
    EXPECT_EQ(status->dropsSinceStart.duplicates, 10u);
    EXPECT_EQ(status->dropsSinceStart.badNumbers, 1u);
    EXPECT_EQ(status->dropsSinceStart.staleLatest, 2u);
}

TEST(LoopWatch, passesFallInTheirBucketsAndTheLastPassAgesUntilTheNext) {
    ManualTimeSource clock{5'000};
    LoopWatch watch{clock};
    // A loop that has not passed yet has no age, and passedWithin is false for it rather than true
    // by default.
    EXPECT_FALSE(watch.figures().secondsSinceLastPass.has_value());
    EXPECT_FALSE(watch.passedWithin(3000));

    // Each pair is a duration in microseconds and the bucket it must fall in. BucketCount is one
    // past the last bucket and stands for the count of slower passes.
    const std::pair<std::int64_t, std::size_t> passes[] = {
        {100, 0},                               // 0.1 ms: up to 0.5 ms
        {500, 0},                               // on a bound: in it
        {501, 1},                               // just above: the next
        {10'000, 4},                            // 10 ms
        {2'000'000, LoopFigures::BucketCount},  // 2 s: above every bound
    };
    for (const auto& [durationUs, bucket] : passes) {
        SCOPED_TRACE(durationUs);
        const LoopFigures before = watch.figures();
        // passed() is given the time the pass woke up and takes its end from the clock, so the
        // clock has to move between the two.
        const std::int64_t wokeUs = clock.nowUs();
        clock.advanceUs(durationUs);
        watch.passed(wokeUs);
        const LoopFigures after = watch.figures();
        // Reads a bucket or, for an index past the last one, the slower count, so that one check
        // serves all the rows.
        const auto countIn = [](const LoopFigures& f, std::size_t i) {
            return i < LoopFigures::BucketCount ? f.buckets[i] : f.slower;
        };
        EXPECT_EQ(countIn(after, bucket), countIn(before, bucket) + 1);
        EXPECT_EQ(after.passes, before.passes + 1);
    }
    // 100 + 500 + 501 + 10,000 + 2,000,000 = 2,011,101 microseconds. The comparison allows for
    // rounding, as the sum is kept in floating point.
    EXPECT_DOUBLE_EQ(watch.figures().durationSumSeconds, 2.011101);
    // The clock has not moved since the last pass ended.
    EXPECT_EQ(watch.figures().secondsSinceLastPass, 0.0);

    clock.advanceMs(3000);
    EXPECT_EQ(watch.figures().secondsSinceLastPass, 3.0);
    // The limit is part of the range: an age of exactly 3000 ms still counts, and 3001 does not.
    EXPECT_TRUE(watch.passedWithin(3000));
    clock.advanceMs(1);
    EXPECT_FALSE(watch.passedWithin(3000));  // stuck: the age grows while nothing passes
    // A pass of no length is enough to bring the age back to 0.
    watch.passed(clock.nowUs());
    EXPECT_TRUE(watch.passedWithin(3000));
}

TEST(StatusJson, statusNamesMapPortUptimeProfileAndEachPlayerWithEscapedText) {
    const std::string json = renderStatusJson(sampleStatus());
    EXPECT_NE(json.find(R"("map":"can\"yon\\\u000a")"), std::string::npos) << json;
    // 61,500 ms are given as 61.5 seconds. The fields are matched in one piece, so their order is
    // checked as well.
    EXPECT_NE(json.find(R"("port":47800,"uptimeSeconds":61.5,"timingProfile":"parts")"),
              std::string::npos)
        << json;
    // The connected time of 5000 ms is given as 5 seconds and the last round trip in ms. The
    // position is an array of x, y and z, in which whole numbers have no decimal point.
    EXPECT_NE(json.find(R"({"slot":0,"address":"127.0.0.1:50000","roundTripMs":12,"score":3,)"
                        R"("health":80,"connectedForSeconds":5,"dead":false,)"
                        R"("position":[1.5,0,-2],"occupant":4,"sent":200,"resent":3,)"
                        R"("resendRatio":0.015,"lastRoundTripMs":12.345,"pingsSent":40,)"
                        R"("pingsAnswered":38})"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find(R"("address":"10.0.0.\"5\":1")"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("dead":true)"), std::string::npos) << json;
    // The join has no killer and leaves out bySlot and byOccupant; the death gives both.
    EXPECT_NE(json.find(R"("projectiles":[{"shooter":1,"position":[0.5,2,30]}],)"
                        R"("feed":[{"uptimeSeconds":60,"event":"join","slot":0,"occupant":4},)"
                        R"({"uptimeSeconds":61,"event":"death","slot":1,"occupant":5,)"
                        R"("bySlot":0,"byOccupant":4}],)"),
              std::string::npos)
        << json;
}

// Secure mode adds its sessions and one counter family of drops by reason to the metrics, and a
// "secure" object to the status JSON; without it the text is the same as ever, byte for byte.
TEST(MetricsText, secureModeAddsItsSessionsAndDropsByReasonAndNothingWithoutIt) {
    const ServerStatus plain = sampleStatus();
    // A copy of the plain status, so any difference between the two texts comes from the secure
    // figures set below.
    ServerStatus secure = plain;
    secure.secure.emplace();
    secure.secure->sessions = 2;
    secure.secure->moves = 1;
    secure.secure->drops.refusedToken = 5;
    secure.secure->drops.badTag = 7;
    secure.secure->drops.notForUs = 1;

    const std::string plainText = renderMetrics(plain, sampleRuntime());
    const std::string text = renderMetrics(secure, sampleRuntime());
    EXPECT_EQ(plainText.find("secure"), std::string::npos);
    // The secure families come after all the others. Once the front is known to be equal, whatever
    // is left is exactly what secure mode added.
    ASSERT_EQ(text.compare(0, plainText.size(), plainText), 0);
    const std::string added = text.substr(plainText.size());
    // Each drop reason is listed even at 0, unlike the message kinds, which appear once they have
    // been seen.
    EXPECT_EQ(added,
              "# HELP match_server_secure_sessions Secure sessions open now.\n"
              "# TYPE match_server_secure_sessions gauge\n"
              "match_server_secure_sessions 2\n"
              "# HELP match_server_secure_moves_total Secure sessions moved to their client's new "
              "address since the server started.\n"
              "# TYPE match_server_secure_moves_total counter\n"
              "match_server_secure_moves_total 1\n"
              "# HELP match_server_secure_drops_total Datagrams secure mode dropped unanswered "
              "since the server started, by reason.\n"
              "# TYPE match_server_secure_drops_total counter\n"
              "match_server_secure_drops_total{reason=\"unknown_kind\"} 0\n"
              "match_server_secure_drops_total{reason=\"bad_request\"} 0\n"
              "match_server_secure_drops_total{reason=\"refused_token\"} 5\n"
              "match_server_secure_drops_total{reason=\"reused_token\"} 0\n"
              "match_server_secure_drops_total{reason=\"history_full\"} 0\n"
              "match_server_secure_drops_total{reason=\"bad_response\"} 0\n"
              "match_server_secure_drops_total{reason=\"already_connected\"} 0\n"
              "match_server_secure_drops_total{reason=\"sessions_full\"} 0\n"
              "match_server_secure_drops_total{reason=\"no_session\"} 0\n"
              "match_server_secure_drops_total{reason=\"bad_tag\"} 7\n"
              "match_server_secure_drops_total{reason=\"replayed\"} 0\n"
              "match_server_secure_drops_total{reason=\"not_for_us\"} 1\n");

    const std::string plainJson = renderStatusJson(plain);
    const std::string json = renderStatusJson(secure);
    EXPECT_EQ(plainJson.find("secure"), std::string::npos);
    // The plain JSON ends in a closing brace and a line break, so the two texts agree up to those
    // last two characters. The secure object goes in before that brace, as the last member.
    EXPECT_EQ(json.substr(0, plainJson.size() - 2), plainJson.substr(0, plainJson.size() - 2));
    EXPECT_EQ(json.substr(plainJson.size() - 2),
              R"(,"secure":{"sessions":2,"moves":1,"drops":{"unknownKind":0,"badRequest":0,)"
              R"("refusedToken":5,"reusedToken":0,"historyFull":0,"badResponse":0,)"
              R"("alreadyConnected":0,"sessionsFull":0,"noSession":0,"badTag":7,"replayed":0,)"
              R"("notForUs":1}}})"
              "\n");
}

TEST_F(StatusCollectorTest, theSnapshotCarriesSecureFiguresOnlyInSecureMode) {
    EXPECT_FALSE(collect()->secure.has_value());
    // An empty optional means secure mode is off, so filling it is what turns the mode on for the
    // collector.
    figures.secure.emplace();
    figures.secure->sessions = 3;
    figures.secure->drops.replayed = 4;
    const auto status = collect();
    ASSERT_TRUE(status->secure.has_value());
    EXPECT_EQ(status->secure->sessions, 3u);
    EXPECT_EQ(status->secure->drops.replayed, 4u);
}

// A player whose secure session moved to a new address is listed where it is now, while the game
// goes on knowing it by the address it joined from.
TEST_F(StatusCollectorTest, aPlayerWhoseSessionMovedIsListedAtItsNewAddress) {
    transport->connect(playerAddress(0));
    transport->connect(playerAddress(1));
    server->runPass();
    figures.secure.emplace();
    // Each entry is the address the player joined from and the one it uses now. Player 0 has no
    // entry and has to keep its own address.
    figures.secure->moved = {
        {playerAddress(1), PeerAddress{UdpSocket::parseAddress("10.0.0.9"), 6100}}};
    const auto status = collect();
    ASSERT_EQ(status->players.size(), 2u);
    EXPECT_EQ(status->players[0].address, "127.0.0.1:50000");
    EXPECT_EQ(status->players[1].address, "10.0.0.9:6100");
}

TEST(StatusJson, historyGivesNullForSlotsWithoutARoundTrip) {
    HistorySample sample{2000, 10.5, 20, {}};
    // The empty braces above leave zeros, which would be rendered as round trips of 0 ms, so each
    // slot is first marked as having none.
    sample.roundTripMs.fill(-1);
    sample.roundTripMs[1] = 33;
    // The other occupants stay 0, which the JSON gives as null just as it does a round trip of -1.
    sample.occupants[1] = 7;
    // Both arrays have one entry for each of the eight slots, so the position in the array tells
    // the slot.
    EXPECT_EQ(renderHistoryJson({sample}),
              R"({"intervalMs":1000,"samples":[{"uptimeSeconds":2,"bytesInPerSecond":10.5,)"
              R"("bytesOutPerSecond":20,"roundTripMs":[null,33,null,null,null,null,null,null],)"
              R"("occupants":[null,7,null,null,null,null,null,null]}]})"
              "\n");
    // With no samples yet the interval is still given and the list is empty, so a reader gets the
    // same shape.
    EXPECT_EQ(renderHistoryJson({}), "{\"intervalMs\":1000,\"samples\":[]}\n");
}

}  // namespace
