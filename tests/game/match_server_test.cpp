/*
 * Drives a MatchServer through a fake transport and a hand-set clock, and checks the console text,
 * the bytes sent with their recipients, and the player records left behind. A test queues
 * connects, disconnects or raw bytes on the transport, runs a pass so that the server drains them,
 * then takes the text and the sent messages and compares them. Both pile up between passes, so
 * what a set-up step produced has to be taken away before the step under test. A table of cases
 * covers the reply to single identifiers, and separate tests cover starting, joining, leaving,
 * rejoining, state relay, respawn and fire.
 */
#include "game/match_server.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "foundation/time_source.h"
#include "game/fake_match_transport.h"
#include "game/game_test_support.h"

namespace {

constexpr std::int64_t StartMs = 5'000'000;

class MatchServerTest : public testing::Test {
protected:
    void SetUp() override {
        server.start(ServerConfig{.port = 47800, .mapName = "canyon"});
        takeOut();
    }

    // Returns what was printed since the last call and leaves the stream empty. The exchange
    // assigns into the same object, so the server, which was given this stream when it was built,
    // goes on printing to it.
    std::string takeOut() { return std::exchange(out, std::ostringstream()).str(); }

    // Connects players 0..count-1, each taking the slot of its number.
    void joinPlayers(int count) {
        // The server hands out the lowest free slot, so address n lands in slot n only if the
        // table is empty when this starts.
        for (int n = 0; n < count; ++n) {
            transport.connect(playerAddress(n));
        }
        server.runPass();
        // The text and messages of the joins themselves are thrown away. For three players that is
        // 3 + 4 + 5 = 12 messages: map, number, one 37 for each player already there, and one
        // broadcast 37 per join.
        takeOut();
        transport.takeSent();
    }

    void receive(PeerAddress sender, const Bytes& bytes) {
        transport.deliver(sender, bytes);
        server.runPass();
    }

    // A free slot reads as null, so the slot must be occupied here. The reference is to the live
    // record, which lets a test set health or score without a message.
    Player& player(int slot) { return *server.playerTable().at(slot); }

    // Members are built in the order of declaration and destroyed in reverse, so the transport,
    // clock and stream must stay above the server that is built from them.
    FakeMatchTransport transport;
    ManualTimeSource clock{StartMs};
    std::ostringstream out;
    MatchServer server{transport, clock, out};
};

// The identifier is not simply the first byte: a fire announcement begins with 12 and a four-byte
// time, and is still listed here by the 38 that follows them.
std::vector<int> idsOf(const std::vector<SentMessage>& sent) {
    std::vector<int> ids;
    for (const SentMessage& message : sent) {
        ids.push_back(message.id());
    }
    return ids;
}

const PlayerStateFields SampleState{{10.0f, 20.0f, 30.0f}, {1, 2, 3}, {4, 5, 6}, 0x81};
const Bytes SampleFire = fireMessage({0, 0, 0}, {0, 0, 1}, 1.0f);

// One message given to a server whose only player holds slot 0. The console text and the
// identifiers are the complete expected result, in order, so an empty string or list means that
// nothing may be printed or sent.
struct DispatchCase {
    std::string name;
    bool fromSlotOwner;
    Bytes message;
    std::string console;
    std::vector<int> sentIds;

    friend void PrintTo(const DispatchCase& c, std::ostream* os) { *os << c.name; }
};

Bytes withPrefix(std::uint8_t id) {
    return messageStart(id, 1234u);
}

std::vector<DispatchCase> dispatchCases() {
    const std::string connected = "player connected, assigned number 1\n";
    const std::string notice = "diconnect notification\n";
    // The leaver is the only player, so the closing line follows at once, and no 36 is expected
    // because nobody is left to hear it.
    const std::string lost =
        "diconnect notification\nConnection lost to player 0\nno players left\n";
    // One missing byte is the tightest test of a length check. The stamped forms matter
    // separately: the prefix adds five bytes, so a stamped state short by one is still four bytes
    // longer than a complete plain one and would get past a check of the total length.
    Bytes shortState = playerStateMessage(SampleState);
    shortState.pop_back();
    Bytes shortStampedState = playerStateMessage(SampleState, 1u);
    shortStampedState.pop_back();
    Bytes shortFire = SampleFire;
    shortFire.pop_back();
    Bytes shortStampedFire = fireMessage({0, 0, 0}, {0, 0, 1}, 1.0f, 1u);
    shortStampedFire.pop_back();
    // A join sends two 37s here, one telling the newcomer of player 0 and one telling the others
    // of the newcomer, while a rejoin by the only player sends none. Behind a full prefix the
    // inner identifier is the one reported, so a stamped 99 prints 99; a prefix with nothing after
    // it prints 12, and an empty message prints no number.
    return {
        {"RejoinFromOwnerWelcomesAgain", true, {14}, "player 0 reconnected\n", {33, 39}},
        {"RejoinFromStrangerDoesNothing", false, {14}, "", {}},
        {"JoinTakesASlot", false, {15}, connected, {33, 39, 37, 37}},
        {"LeaveNoticeFromStranger", false, {17}, notice, {}},
        {"ConnectionDroppedFromStranger", false, {18}, notice, {}},
        {"PortUnreachableFromStranger", false, {22}, notice, {}},
        {"LeaveNoticeFromOwner", true, {17}, lost, {}},
        {"ConnectionDroppedFromOwner", true, {18}, lost, {}},
        {"PortUnreachableFromOwner", true, {22}, lost, {}},
        {"PlayerStateIsRelayed", true, playerStateMessage(SampleState), "", {34}},
        {"StampedPlayerStateIsRelayed", true, playerStateMessage(SampleState, 9u), "", {34}},
        {"PlayerStateFromStrangerIsIgnored", false, playerStateMessage(SampleState), "", {}},
        {"ShortPlayerStateIsIgnored", true, shortState, "", {}},
        {"ShortStampedPlayerStateIsIgnored", true, shortStampedState, "", {}},
        {"MessageThirtyFiveIsDropped", true, {35, 1, 2, 3}, "", {}},
        {"StampedThirtyFiveIsDropped", true, withPrefix(35), "", {}},
        {"FireIsAnnounced", true, SampleFire, "", {38}},
        {"FireFromStrangerIsIgnored", false, SampleFire, "", {}},
        {"ShortFireIsIgnored", true, shortFire, "", {}},
        {"ShortStampedFireIsIgnored", true, shortStampedFire, "", {}},
        {"RespawnIsAnnounced", true, {42}, "", {42}},
        {"StampedRespawnIsAnnounced", true, withPrefix(42), "", {42}},
        {"RespawnFromStrangerIsIgnored", false, {42}, "", {}},
        {"MapNameFromClient", true, {33, 0}, "Unhandled type 33\n", {}},
        {"PlayerLeftFromClient", true, {36}, "Unhandled type 36\n", {}},
        {"PlayerPresentFromClient", true, {37}, "Unhandled type 37\n", {}},
        {"AssignedNumberFromClient", true, {39}, "Unhandled type 39\n", {}},
        {"PlayerKilledFromClient", true, {40}, "Unhandled type 40\n", {}},
        {"PlayerHurtFromClient", true, {41}, "Unhandled type 41\n", {}},
        {"ScoreUpdateFromClient", true, {43}, "Unhandled type 43\n", {}},
        {"UnknownGameIdentifier", false, {200}, "Unhandled type 200\n", {}},
        {"TransportPing", false, {0}, "Unhandled type 0\n", {}},
        {"JoinAccepted", false, {13}, "Unhandled type 13\n", {}},
        {"NoFreeSlots", false, {16}, "Unhandled type 16\n", {}},
        {"StaticData", false, {19}, "Unhandled type 19\n", {}},
        {"TamperedMessageFromStranger", false, {21}, "", {}},
        {"TamperedMessageFromOwner", true, {21}, lost, {}},
        {"ConnectionListing", false, {7}, "Unhandled type 7\n", {}},
        {"StampedUnknownIdentifier", true, withPrefix(99), "Unhandled type 99\n", {}},
        {"StampedServerIdentifier", true, withPrefix(43), "Unhandled type 43\n", {}},
        {"PrefixWithoutIdentifier", true, {12, 1, 2, 3, 4}, "Unhandled type 12\n", {}},
        {"PrefixCutShort", true, {12, 1}, "Unhandled type 12\n", {}},
        {"BarePrefixByte", true, {12}, "Unhandled type 12\n", {}},
        {"EmptyMessage", true, {}, "Unhandled type \n", {}},
    };
}

class Dispatch : public MatchServerTest, public testing::WithParamInterface<DispatchCase> {};

TEST_P(Dispatch, printsItsLinesAndSendsItsMessages) {
    const DispatchCase& c = GetParam();
    joinPlayers(1);
    receive(c.fromSlotOwner ? playerAddress(0) : playerAddress(9), c.message);
    EXPECT_EQ(takeOut(), c.console);
    EXPECT_EQ(idsOf(transport.sent), c.sentIds);
    // Every message handed to the server, the join included, has to be given back once, whatever
    // its identifier or sender. Equal totals could hide one message released twice and another
    // kept, so the outstanding and stray counts are checked as well.
    EXPECT_EQ(transport.releases, transport.delivered);
    EXPECT_EQ(transport.stillOutstanding(), 0u);
    EXPECT_EQ(transport.strayReleases, 0);
}

INSTANTIATE_TEST_SUITE_P(EveryIdentifier, Dispatch, testing::ValuesIn(dispatchCases()),
                         [](const auto& param) { return param.param.name; });

TEST_F(MatchServerTest, shortMessagesLeaveThePlayerAndProjectilesAlone) {
    joinPlayers(1);
    // The sample state has a position other than the default, so a handler that copied fields
    // before it found the message too short would be seen in the record below.
    Bytes state = playerStateMessage(SampleState, 3u);
    state.resize(state.size() - 1);
    Bytes shot = fireMessage({0, 0, 0}, {1, 0, 0}, 1.0f, 3u);
    shot.resize(shot.size() - 1);
    receive(playerAddress(0), state);
    receive(playerAddress(0), shot);
    EXPECT_EQ(player(0).position, Vector3{});
    EXPECT_EQ(server.projectiles().nextSlot(), 0);
    EXPECT_FALSE(server.projectiles().projectile(0).active);
}

TEST_F(MatchServerTest, drainsEveryQueuedMessageInOnePassAndReleasesEachOnce) {
    transport.connect(playerAddress(0));
    transport.connect(playerAddress(1));
    transport.deliver(playerAddress(0), {33});
    transport.deliver(playerAddress(1), {});
    transport.deliver(playerAddress(0), SampleFire);
    // The queue holds two joins, an identifier the server does not handle, an empty message and a
    // shot. The shot comes from a player who joined in this same pass, so it counts only if the
    // messages are handled in order.
    server.runPass();
    EXPECT_EQ(transport.delivered, 5);
    EXPECT_EQ(transport.releases, 5);
    EXPECT_EQ(transport.stillOutstanding(), 0u);
    EXPECT_EQ(server.playerTable().playerCount(), 2);
    EXPECT_EQ(server.projectiles().nextSlot(), 1);
}

TEST(MatchServerStart, startsTransportOnTheSettingsPortAndPrintsTheStartUpLine) {
    FakeMatchTransport transport;
    ManualTimeSource clock{0};
    std::ostringstream out;
    MatchServer server{transport, clock, out};
    server.start(ServerConfig{.port = 47800, .mapName = "canyon"});

    ASSERT_EQ(transport.starts.size(), 1u);
    EXPECT_EQ(transport.starts[0].maxConnections, 8);
    EXPECT_EQ(transport.starts[0].unused, 0u);
    EXPECT_FALSE(transport.starts[0].busyUpdate);
    EXPECT_EQ(transport.starts[0].port, 47800);
    EXPECT_EQ(out.str(), "Server started, map: canyon, listening on port: 47800\n");
}

// What a file the server cannot read leaves (the process test has the file itself).
TEST(MatchServerStart, startsOnPortZeroWithEmptyMapFromTheDefaultSettings) {
    FakeMatchTransport transport;
    ManualTimeSource clock{0};
    std::ostringstream out;
    MatchServer server{transport, clock, out};
    server.start(ServerConfig{});

    ASSERT_EQ(transport.starts.size(), 1u);
    EXPECT_EQ(transport.starts[0].port, 0);
    EXPECT_EQ(out.str(), "Server started, map: , listening on port: 0\n");
}

TEST_F(MatchServerTest, joinIntoEmptyServerGetsMapAndNumberZeroOnly) {
    transport.connect(playerAddress(0));
    server.runPass();
    EXPECT_EQ(takeOut(), "player connected, assigned number 0\n");
    const auto sent = transport.takeSent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].bytes, (Bytes{33, 'c', 'a', 'n', 'y', 'o', 'n', 0}));
    EXPECT_EQ(sent[1].bytes, (Bytes{39, 0}));
    // The broadcast about the newcomer is sent even when there is nobody else to receive it, so
    // three messages are recorded but only the first two reach anyone.
    EXPECT_EQ(sent[2].bytes, (Bytes{37, 0, 0, 0, 0}));
    EXPECT_TRUE(transport.recipientsOf(sent[2]).empty());
}

TEST_F(MatchServerTest, newcomerTakesLowestFreeSlotAndHearsTheRosterInSlotOrder) {
    joinPlayers(3);
    transport.disconnect(playerAddress(1));
    server.runPass();
    transport.takeSent();
    // Scores travel as 16 bits, low byte first, so the -1 must show up below as FF FF and the 4 as
    // 04 00.
    player(2).score = -1;
    player(0).score = 4;
    takeOut();

    const PeerAddress newcomer = playerAddress(7);
    transport.connect(newcomer);
    server.runPass();
    EXPECT_EQ(takeOut(), "player connected, assigned number 1\n");
    const auto sent = transport.takeSent();
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[0].bytes, (Bytes{33, 'c', 'a', 'n', 'y', 'o', 'n', 0}));
    EXPECT_EQ(sent[1].bytes, (Bytes{39, 1}));
    EXPECT_EQ(sent[2].bytes, (Bytes{37, 0, 4, 0}));
    EXPECT_EQ(sent[3].bytes, (Bytes{37, 2, 0xFF, 0xFF}));
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(transport.recipientsOf(sent[i]), std::vector<PeerAddress>{newcomer}) << i;
    }
    // This broadcast form is five bytes long, one more than the 37s that list the roster for the
    // newcomer, so the two cannot be compared with the same expected bytes.
    EXPECT_EQ(sent[4].bytes, (Bytes{37, 1, 0, 0, 0}));
    EXPECT_EQ(transport.recipientsOf(sent[4]),
              (std::vector<PeerAddress>{playerAddress(0), playerAddress(2)}));
    EXPECT_EQ(player(1).health, 100);
    EXPECT_EQ(player(1).score, 0);
}

TEST_F(MatchServerTest, ninthJoinIsIgnoredSilently) {
    joinPlayers(8);
    // Eight players fill the table, so this connect finds no slot. It gets no reply and no console
    // line, and must not push anyone out.
    transport.connect(playerAddress(8));
    server.runPass();
    EXPECT_EQ(takeOut(), "");
    EXPECT_TRUE(transport.sent.empty());
    EXPECT_EQ(server.playerTable().playerCount(), 8);
}

TEST_F(MatchServerTest, leaveFreesTheSlotAndTellsTheOthers) {
    joinPlayers(3);
    transport.disconnect(playerAddress(1), MessageId::ConnectionDropped);
    server.runPass();
    EXPECT_EQ(takeOut(), "diconnect notification\nConnection lost to player 1\n");
    const auto sent = transport.takeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes, (Bytes{36, 1, 0, 0, 0}));
    EXPECT_EQ(sent[0].target, playerAddress(1));
    EXPECT_TRUE(sent[0].broadcast);
    EXPECT_TRUE(sent[0].digest);
    EXPECT_EQ(transport.recipientsOf(sent[0]),
              (std::vector<PeerAddress>{playerAddress(0), playerAddress(2)}));
    EXPECT_EQ(server.playerTable().at(1), nullptr);
    EXPECT_EQ(server.playerTable().playerCount(), 2);
}

TEST_F(MatchServerTest, lastPlayerLeavingPrintsNoPlayersLeftAndSendsNothing) {
    joinPlayers(2);
    // Both departures are handled in one pass, yet one after the other: the first is announced to
    // player 1, who is still there, and the second has no one to be announced to.
    transport.disconnect(playerAddress(0));
    transport.disconnect(playerAddress(1));
    server.runPass();
    EXPECT_EQ(takeOut(),
              "diconnect notification\nConnection lost to player 0\n"
              "diconnect notification\nConnection lost to player 1\nno players left\n");
    EXPECT_EQ(idsOf(transport.sent), std::vector<int>{36});
}

TEST_F(MatchServerTest, portUnreachableFromTheUnassignedAddressPrintsOnlyTheNotice) {
    joinPlayers(2);
    // The other slots are free at this point. The unassigned address must not be taken for the
    // owner of one of them, or a lost connection would be printed for a player who does not exist.
    receive(UnassignedAddress, {MessageId::PortUnreachable});
    EXPECT_EQ(takeOut(), "diconnect notification\n");
    EXPECT_EQ(server.playerTable().playerCount(), 2);
}

TEST_F(MatchServerTest, rejoinResendsWelcomeWithCurrentScoresAndKeepsTheRecord) {
    joinPlayers(3);
    // The records are changed after joining, so the welcome can pass only if it reads them afresh:
    // -3 must arrive as FD FF. Player 1's own score is not in the list it gets back.
    player(0).score = 7;
    player(2).score = -3;
    player(1).position = {1, 2, 3};
    player(1).health = 40;
    player(1).score = 2;
    player(1).dead = true;

    receive(playerAddress(1), {MessageId::Rejoined});
    EXPECT_EQ(takeOut(), "player 1 reconnected\n");
    const auto sent = transport.takeSent();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].bytes[0], 33);
    EXPECT_EQ(sent[1].bytes, (Bytes{39, 1}));
    EXPECT_EQ(sent[2].bytes, (Bytes{37, 0, 7, 0}));
    EXPECT_EQ(sent[3].bytes, (Bytes{37, 2, 0xFD, 0xFF}));
    for (const SentMessage& message : sent) {
        EXPECT_EQ(message.target, playerAddress(1));
        EXPECT_FALSE(message.broadcast);
    }
    EXPECT_EQ(player(1).position, (Vector3{1, 2, 3}));
    EXPECT_EQ(player(1).health, 40);
    EXPECT_EQ(player(1).score, 2);
    EXPECT_TRUE(player(1).dead);
}

// A client restarting on its old port after a silence rejoins at the transport level (Rejoined,
// which welcomes it again) and then announces itself again (NewConnection); a hostile client may
// announce itself any number of times. Either way its address keeps its one slot.
struct RepeatedJoinCase {
    std::string name;
    std::vector<std::uint8_t> notices;  // from the player in slot 1, in this order
    std::string console;
    std::vector<int> sentIds;

    friend void PrintTo(const RepeatedJoinCase& c, std::ostream* os) { *os << c.name; }
};

class RepeatedJoin : public MatchServerTest,
                     public testing::WithParamInterface<RepeatedJoinCase> {};

TEST_P(RepeatedJoin, anAddressThatHoldsAPlayerTakesNoSecondSlot) {
    const RepeatedJoinCase& c = GetParam();
    joinPlayers(2);
    const PeerAddress returning = playerAddress(1);
    for (const std::uint8_t notice : c.notices) {
        transport.deliver(returning, {notice});
    }
    server.runPass();
    EXPECT_EQ(takeOut(), c.console);
    EXPECT_EQ(idsOf(transport.takeSent()), c.sentIds);
    EXPECT_EQ(server.playerTable().playerCount(), 2);
    // Slot 2 is the lowest free one, so it is where a second record for the same address would
    // have gone.
    EXPECT_EQ(server.playerTable().at(2), nullptr);

    // One leave frees everything the address held: no ghost slot stays behind.
    receive(returning, {MessageId::LeaveNotice});
    EXPECT_EQ(takeOut(), "diconnect notification\nConnection lost to player 1\n");
    EXPECT_EQ(server.playerTable().slotOf(returning), -1);
    EXPECT_EQ(server.playerTable().playerCount(), 1);
}

// Twelve repeats are more than the six slots left free by two players, so a server that gave each
// notice a slot would end up full. The parentheses matter: they make twelve copies of the
// identifier, where braces would make a list of two bytes.
INSTANTIATE_TEST_SUITE_P(
    BothOrders, RepeatedJoin,
    testing::Values(RepeatedJoinCase{"RejoinThenNewConnection",
                                     {MessageId::Rejoined, MessageId::NewConnection},
                                     "player 1 reconnected\n",
                                     {33, 39, 37}},
                    RepeatedJoinCase{"NewConnectionAgain", {MessageId::NewConnection}, "", {}},
                    RepeatedJoinCase{"NewConnectionOverAndOver",
                                     std::vector<std::uint8_t>(12, MessageId::NewConnection),
                                     "",
                                     {}}),
    [](const auto& param) { return param.param.name; });

TEST_F(MatchServerTest, aDamagedMessageDropsItsConnectionAndTheOthersAreTold) {
    joinPlayers(3);
    receive(playerAddress(1), {MessageId::TamperedMessage});
    EXPECT_EQ(transport.kicks, std::vector<PeerAddress>{playerAddress(1)});
    // The departure is handled as any lost connection; the damaged message adds no line.
    EXPECT_EQ(takeOut(), "diconnect notification\nConnection lost to player 1\n");
    const auto sent = transport.takeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes, (Bytes{36, 1, 0, 0, 0}));
    EXPECT_EQ(transport.recipientsOf(sent[0]),
              (std::vector<PeerAddress>{playerAddress(0), playerAddress(2)}));
    EXPECT_EQ(server.playerTable().at(1), nullptr);

    // A report that was already queued for the same connection finds nothing left to drop.
    receive(playerAddress(1), {MessageId::TamperedMessage});
    EXPECT_EQ(takeOut(), "");
    EXPECT_TRUE(transport.sent.empty());
    EXPECT_EQ(server.playerTable().playerCount(), 2);
}

TEST_F(MatchServerTest, stampedAndPlainPlayerStatesRelayAlikeWithTheServerTime) {
    joinPlayers(2);
    // The reading needs more than 32 bits, and the wire carries its low 32, 23456789 in hex. The
    // clock stands still for both messages, so the relays can be equal only if the sender's own
    // stamp is left out.
    clock.setMs(0x1'2345'6789LL);
    receive(playerAddress(1), playerStateMessage(SampleState, 0xAAAAAAAAu));
    receive(playerAddress(1), playerStateMessage(SampleState));
    const auto sent = transport.takeSent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].bytes, sent[1].bytes);
    const Bytes& relay = sent[0].bytes;
    // Five bytes of prefix and time, the identifier, the slot, three vectors of twelve bytes and
    // one last byte make 5 + 1 + 1 + 36 + 1 = 44.
    ASSERT_EQ(relay.size(), 44u);
    EXPECT_EQ(uint32In(relay, 1), 0x23456789u);
    EXPECT_EQ(relay[5], 34);
    EXPECT_EQ(relay[6], 1);
    EXPECT_EQ(vector3In(relay, 7), SampleState.position);
    EXPECT_EQ(vector3In(relay, 19), SampleState.stateVector2);
    EXPECT_EQ(vector3In(relay, 31), SampleState.stateVector3);
    EXPECT_EQ(relay[43], 0x81);
    // In a broadcast the target is the one address left out: player 1 is still connected, but the
    // relay goes to player 0 alone.
    EXPECT_EQ(sent[0].target, playerAddress(1));
    EXPECT_EQ(transport.recipientsOf(sent[0]), std::vector<PeerAddress>{playerAddress(0)});
    EXPECT_EQ(player(1).stateVector2, SampleState.stateVector2);
    EXPECT_EQ(player(1).stateVector3, SampleState.stateVector3);
}

TEST_F(MatchServerTest, deadPlayerStillMovesAndIsRelayed) {
    joinPlayers(2);
    player(1).dead = true;
    player(1).health = -20;
    receive(playerAddress(1), playerStateMessage(SampleState));
    EXPECT_EQ(player(1).position, SampleState.position);
    EXPECT_EQ(idsOf(transport.takeSent()), std::vector<int>{34});
    EXPECT_TRUE(player(1).dead);
}

TEST_F(MatchServerTest, respawnRestoresFullHealthAndTellsTheOthers) {
    joinPlayers(3);
    player(2).dead = true;
    player(2).health = -40;
    // Player 1 is hurt but alive. A respawn is accepted from a living player too and fills the
    // health up from 35 to 100.
    player(1).health = 35;
    receive(playerAddress(2), {GameMessageId::Respawn});
    receive(playerAddress(1), withPrefix(GameMessageId::Respawn));
    EXPECT_FALSE(player(2).dead);
    EXPECT_EQ(player(2).health, 100);
    EXPECT_EQ(player(1).health, 100);
    const auto sent = transport.takeSent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].bytes, (Bytes{42, 2}));
    EXPECT_EQ(sent[1].bytes, (Bytes{42, 1}));
    EXPECT_EQ(transport.recipientsOf(sent[0]),
              (std::vector<PeerAddress>{playerAddress(0), playerAddress(1)}));
}

TEST_F(MatchServerTest, fireFromASlotOwnerLaunchesWithItsSlotAsShooter) {
    joinPlayers(3);
    // The shot starts 500 units up and flies away from the players, so no hit or blast adds a
    // second message to the one expected.
    receive(playerAddress(2), fireMessage({0, 500, 0}, {0, 1, 0}, 1.0f));
    const auto sent = transport.takeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].id(), 38);
    EXPECT_EQ(sent[0].bytes[6], 2);
    EXPECT_TRUE(server.projectiles().projectile(0).active);
    EXPECT_EQ(server.projectiles().projectile(0).shooter, 2);
}

}  // namespace
