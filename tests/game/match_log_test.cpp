/*
 * Checks what a match reports about itself, from the limiter that holds back repeated lines,
 * through the server and the projectile world that raise events, to the console text they become.
 * Most server tests queue notices on a fake transport, let the server drain them with runPass, and
 * compare the short lines a recording log gathered. Taking those lines also empties the log, so
 * each comparison covers just what happened since the last one. Time comes from a manual clock,
 * which moves only when a test advances it.
 */
#include "game/match_log.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "foundation/time_source.h"
#include "game/fake_match_transport.h"
#include "game/game_test_support.h"
#include "game/line_limiter.h"
#include "game/match_server.h"
#include "game/projectile_world.h"

namespace {

constexpr std::int64_t StartMs = 9'000'000;

// Every event as one short line of text, in order.
class RecordingLog final : public MatchLog {
public:
    // The texts written here are the vocabulary of the expectations below, so a change of wording
    // or field order in one method has to be made in the tests that compare it too.
    void serverStarted(std::string_view map, std::uint16_t port) override {
        add("start " + std::string(map) + " " + std::to_string(port));
    }
    void serverStopped() override { add("stop"); }
    void playerJoined(int slot, PeerAddress address) override {
        add("join " + std::to_string(slot) + " " + peerAddressText(address));
    }
    void playerRejoined(int slot, PeerAddress) override { add("rejoin " + std::to_string(slot)); }
    void departureNotice(PeerAddress) override { add("notice"); }
    void playerLeft(int slot, PeerAddress, LeaveReason reason, int playersLeft) override {
        // The last number counts the players who remain after this one is gone: with five in, the
        // first to leave by itself gives "leave 0 left 4".
        add("leave " + std::to_string(slot) + " " + leaveReasonName(reason) + " " +
            std::to_string(playersLeft));
    }
    void unhandledMessage(std::optional<int> id, PeerAddress) override {
        // A message without an identifier is recorded as "-", which keeps it apart from any
        // numeric id.
        add("unhandled " + (id ? std::to_string(*id) : std::string("-")));
    }
    void heldBack(PeerAddress sender, std::uint64_t count) override {
        add("held " + peerAddressText(sender) + " " + std::to_string(count));
    }
    // The victim comes first here, while ProjectileWorld::changeScore takes the shooter first:
    // changeScore(0, 1) is recorded as "kill 1 by 0".
    void playerKilled(int victim, int shooter) override {
        add("kill " + std::to_string(victim) + " by " + std::to_string(shooter));
    }
    void scoreChanged(int slot, int score) override {
        add("score " + std::to_string(slot) + " " + std::to_string(score));
    }
    void operationsEvent(const OperationsEvent& event) override { add("ops " + event.name); }

    // Hands over the events and leaves an empty list behind, so calling it and ignoring the result
    // discards what setup steps logged.
    std::vector<std::string> take() { return std::exchange(events, {}); }

private:
    void add(std::string event) { events.push_back(std::move(event)); }
    std::vector<std::string> events;
};

using Events = std::vector<std::string>;

TEST(LineLimiter, admitsAFewLinesPerSenderAndWindowAndReportsWhatItHeldBackOnce) {
    ManualTimeSource clock(StartMs);
    std::vector<std::pair<PeerAddress, std::uint64_t>> reports;
    LineLimiter limiter(clock, [&](PeerAddress sender, std::uint64_t count) {
        reports.emplace_back(sender, count);
    });
    const PeerAddress a = playerAddress(1);
    const PeerAddress b = playerAddress(2);

    int admitted = 0;
    for (int i = 0; i < 1000; ++i) {
        admitted += limiter.admit(a) ? 1 : 0;
    }
    EXPECT_EQ(admitted, LineLimiter::LinesPerWindow);
    EXPECT_TRUE(limiter.admit(b));  // another sender has a window of its own
    // Stops one millisecond short of the window's end, so that the single millisecond added later
    // shows that a window is over at exactly WindowMs.
    clock.advanceMs(LineLimiter::WindowMs - 1);
    limiter.release();
    EXPECT_TRUE(reports.empty());  // the windows have not ended
    // This refused call is itself counted as held back, which is where the + 1 in the expected
    // report comes from: with five lines per window, 1000 - 5 + 1 = 996.
    EXPECT_FALSE(limiter.admit(a));

    clock.advanceMs(1);
    limiter.release();
    using Reports = std::vector<std::pair<PeerAddress, std::uint64_t>>;
    EXPECT_EQ(reports, (Reports{{a, 1000 - LineLimiter::LinesPerWindow + 1}}));  // b held none
    // Release forgets senders whose window has ended even when they had nothing to report, as b
    // shows.
    EXPECT_EQ(limiter.sendersRemembered(), 0u);

    // A new window: the sender's lines come again, and what its last window held back is told
    // before the first of them even without a release.
    reports.clear();
    for (int i = 0; i < LineLimiter::LinesPerWindow + 3; ++i) {
        limiter.admit(a);
    }
    clock.advanceMs(LineLimiter::WindowMs);
    EXPECT_TRUE(limiter.admit(a));
    EXPECT_EQ(reports, (Reports{{a, 3}}));
}

TEST(LineLimiter, rememberedSendersAreBoundedAndTheOldestIsReportedWhenItMakesRoom) {
    ManualTimeSource clock(StartMs);
    std::vector<std::pair<PeerAddress, std::uint64_t>> reports;
    LineLimiter limiter(clock, [&](PeerAddress sender, std::uint64_t count) {
        reports.emplace_back(sender, count);
    });
    // All senders share one host and differ only in port, so the limiter has to tell them apart by
    // the whole address.
    auto sender = [](int n) {
        return PeerAddress{0x0100007Fu, static_cast<std::uint16_t>(10000 + n)};
    };
    for (int n = 0; n < static_cast<int>(LineLimiter::MaxSenders) + 10; ++n) {
        // The <= makes one call more than a window admits, so each sender has exactly one line
        // held back when it is pushed out.
        for (int i = 0; i <= LineLimiter::LinesPerWindow; ++i) {
            limiter.admit(sender(n));  // one line held back each
        }
    }
    // The clock has not moved, so no window has ended and the ten reports can come only from
    // senders making room: 0 to 9, in the order they first appeared.
    EXPECT_EQ(limiter.sendersRemembered(), LineLimiter::MaxSenders);
    ASSERT_EQ(reports.size(), 10u);
    EXPECT_EQ(reports.front(), std::make_pair(sender(0), std::uint64_t{1}));
    EXPECT_EQ(reports.back(), std::make_pair(sender(9), std::uint64_t{1}));
}

class MatchLogTest : public testing::Test {
protected:
    void SetUp() override {
        server.start(ServerConfig{.port = 47800, .mapName = "canyon"});
        EXPECT_EQ(log.take(), Events{"start canyon 47800"});
    }

    // Queues all the connections before a single pass, so slots follow the order of arrival and
    // player n sits in slot n. The join lines are dropped, leaving the test an empty log.
    void joinPlayers(int count) {
        for (int n = 0; n < count; ++n) {
            transport.connect(playerAddress(n));
        }
        server.runPass();
        log.take();
    }

    // The server is built from references to the three members above it, so it must stay declared
    // last: it is then constructed after them and destroyed before them.
    FakeMatchTransport transport;
    ManualTimeSource clock{StartMs};
    RecordingLog log;
    MatchServer server{transport, clock, log};
};

TEST_F(MatchLogTest, eachLeaveIsLoggedWithItsReason) {
    joinPlayers(5);
    transport.disconnect(playerAddress(0), MessageId::LeaveNotice);
    transport.disconnect(playerAddress(1), MessageId::ConnectionDropped);
    server.runPass();
    // Here the server does the kicking itself, in answer to the message. The fake transport
    // reports a kick with the same ConnectionDropped notice as a lost connection, so "kicked"
    // rather than "lost" depends on the server remembering why.
    transport.deliver(playerAddress(2), {MessageId::TamperedMessage});
    server.runPass();
    server.kick(playerAddress(3), LeaveReason::Banned);
    server.runPass();
    server.kick(playerAddress(4), LeaveReason::Kicked);
    server.runPass();
    EXPECT_EQ(log.take(), (Events{"notice", "leave 0 left 4", "notice", "leave 1 lost 3", "notice",
                                  "leave 2 kicked 2", "notice", "leave 3 banned 1", "notice",
                                  "leave 4 kicked 0"}));
    // Players 0 and 1 went by themselves and so do not appear among the kicks.
    EXPECT_EQ(transport.kicks,
              (std::vector<PeerAddress>{playerAddress(2), playerAddress(3), playerAddress(4)}));

    // A kick remembered for an address is forgotten once its leave is logged: the next player
    // from there who is lost is lost, not kicked.
    transport.connect(playerAddress(3));
    server.runPass();
    transport.disconnect(playerAddress(3), MessageId::ConnectionDropped);
    server.runPass();
    EXPECT_EQ(log.take(), (Events{"join 0 127.0.0.1:50003", "notice", "leave 0 lost 0"}));
}

TEST_F(MatchLogTest, aServerThatRefusesJoinsKicksNewcomersAndKeepsItsPlayers) {
    joinPlayers(2);
    server.refuseJoins();
    EXPECT_TRUE(server.refusesJoins());
    transport.connect(playerAddress(5));
    server.runPass();
    // The fake queues a drop notice only for an address in its connection list, which connect has
    // filled, so the kicked newcomer still produces a "notice" line.
    EXPECT_EQ(transport.kicks, std::vector<PeerAddress>{playerAddress(5)});
    EXPECT_EQ(log.take(), Events{"notice"});  // the newcomer's drop: no player's leave
    EXPECT_EQ(server.playerTable().playerCount(), 2);
    transport.deliver(playerAddress(1), {MessageId::Rejoined});  // a player may still rejoin
    server.runPass();
    EXPECT_EQ(log.take(), Events{"rejoin 1"});
}

// 5000 unknown messages from one sender: a handful of lines, then one that counts the rest.
TEST_F(MatchLogTest, aFloodOfUnknownMessagesMakesAFewLinesAndOneCount) {
    std::ostringstream out;
    // A second server on the fixture's transport. The fixture's own server is not run again in
    // this test, so it takes none of the messages queued below.
    MatchServer console(transport, clock, out);
    console.start(ServerConfig{.port = 47800, .mapName = "canyon"});
    transport.connect(playerAddress(0));
    console.runPass();
    for (int i = 0; i < 5000; ++i) {
        transport.deliver(playerAddress(0), {200});
    }
    console.runPass();
    // A different sender has its own allowance, so this line is printed at once, ahead of the
    // count for the first sender, which waits for the window to end.
    transport.deliver(playerAddress(1), {201});
    console.runPass();
    clock.advanceMs(LineLimiter::WindowMs);
    console.step();
    std::string expected =
        "Server started, map: canyon, listening on port: 47800\n"
        "player connected, assigned number 0\n";
    for (int i = 0; i < LineLimiter::LinesPerWindow; ++i) {
        expected += "Unhandled type 200\n";
    }
    // The 4995 is 5000 - 5 written out, so it holds only while LinesPerWindow is five; the loop
    // above adapts to the constant, this text does not.
    expected +=
        "Unhandled type 201\n"
        "Held back 4995 lines about messages from 127.0.0.1:50000\n";
    EXPECT_EQ(out.str(), expected);
    console.step();
    EXPECT_EQ(out.str(), expected);  // told once
}

TEST(MatchLogKills, everyKillIsLoggedAndEachScoreThatChanges) {
    FakeMatchTransport transport;
    ManualTimeSource clock(StartMs);
    PlayerTable players;
    for (const int slot : {0, 1}) {
        players.occupy(slot, std::make_unique<Player>(playerAddress(slot), slot, transport, clock),
                       playerAddress(slot));
    }
    ProjectileWorld world(players, transport, clock);
    RecordingLog log;
    // The score still changes without a log: slot 0 goes from 0 to 1 here, which is why the first
    // score recorded below is 2.
    world.changeScore(0, 1);  // without a log: nothing, and nothing breaks
    world.setLog(&log);
    world.changeScore(0, 1);
    // Shooting oneself costs a point. Slot 1 ends at -1 and not lower, which also shows that being
    // shot twice by slot 0 took nothing from it.
    world.changeScore(1, 1);
    world.changeScore(5, 0);  // the shooter has left: a kill, no score
    EXPECT_EQ(log.take(),
              (Events{"kill 1 by 0", "score 0 2", "kill 1 by 1", "score 1 -1", "kill 0 by 5"}));
}

// The console lines of every event, byte for byte as the server has always printed them; kills
// and scores print nothing.
TEST(ConsoleMatchLog, writesTheServersLinesAndOperationsLinesToTheirStreams) {
    std::ostringstream out;
    std::ostringstream err;
    ConsoleMatchLog log(out, err);
    log.serverStarted("canyon", 47800);
    log.playerJoined(3, playerAddress(3));
    log.playerRejoined(3, playerAddress(3));
    log.departureNotice(playerAddress(3));
    // The reason does not reach the console: a ban and an ordinary leave print the same line. A
    // count of 0 adds "no players left".
    log.playerLeft(3, playerAddress(3), LeaveReason::Banned, 1);
    log.departureNotice(UnassignedAddress);
    log.playerLeft(2, playerAddress(2), LeaveReason::Left, 0);
    log.unhandledMessage(7, playerAddress(1));
    log.unhandledMessage(std::nullopt, playerAddress(1));
    log.playerKilled(1, 2);
    log.scoreChanged(2, 1);
    log.heldBack(playerAddress(1), 1);
    log.operationsEvent({LogLevel::Info, "reload", {}, "Reloaded config.xml: no join password"});
    log.operationsEvent({LogLevel::Error, "reload", {}, "Reload of config.xml refused"});
    // An event with empty text prints nothing, not even a blank line; otherwise the level picks
    // the stream, with Info going to out and Error to err.
    log.operationsEvent({LogLevel::Info, "quiet", {}, ""});
    log.serverStopped();
    EXPECT_EQ(out.str(),
              "Server started, map: canyon, listening on port: 47800\n"
              "player connected, assigned number 3\n"
              "player 3 reconnected\n"
              "diconnect notification\n"
              "Connection lost to player 3\n"
              "diconnect notification\n"
              "Connection lost to player 2\n"
              "no players left\n"
              "Unhandled type 7\n"
              "Unhandled type \n"
              "Held back 1 line about messages from 127.0.0.1:50001\n"
              "Reloaded config.xml: no join password\n"
              "Server stopped\n");
    EXPECT_EQ(err.str(), "Reload of config.xml refused\n");
}

}  // namespace
