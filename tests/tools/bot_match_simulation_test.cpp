// Bots against the real game rules, without sockets: the match server runs over an in-memory
// transport that delivers every send to its recipients at once, on a hand-moved clock. The
// bots' bookkeeping must then see kills, respawns and scores, measure the relay, and find
// nothing lost, unless the test drops a guaranteed message on purpose.

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "game/fake_match_transport.h"
#include "game/match_server.h"
#include "tools/bot_client/bot.h"

namespace {

constexpr std::int64_t StepMs = 10;

class ServerLink final : public BotLink {
public:
    ServerLink(FakeMatchTransport& server, PeerAddress self) : transport(server), address(self) {}
    void send(const std::vector<std::uint8_t>& message, SendPriority, DeliveryMode) override {
        transport.deliver(address, message);
    }
    bool requestJoin() override { return true; }

private:
    FakeMatchTransport& transport;
    PeerAddress address;
};

class SimulatedMatch {
public:
    explicit SimulatedMatch(int botCount) : tally(botCount) {
        server.start(ServerConfig{});
        BotPlan plan;
        plan.botCount = botCount;
        plan.runTag = 4242;
        plan.moveRate = 30.0;
        plan.fireRate = 2.0;
        plan.respawnDelayMs = 300;
        for (int i = 0; i < botCount; ++i) {
            plan.index = i;
            PeerAddress address{0x0100007Fu, static_cast<std::uint16_t>(50000 + i)};
            addresses.push_back(address);
            links.push_back(std::make_unique<ServerLink>(transport, address));
            bots.push_back(std::make_unique<Bot>(plan, *links.back(), tally, nullptr, i == 0));
        }
    }

    // Joins every bot, then runs the loop for `seconds` of play and one more of listening.
    void play(double seconds) {
        for (std::size_t i = 0; i < bots.size(); ++i) {
            std::uint8_t accepted = MessageId::JoinAccepted;
            bots[i]->onMessage(&accepted, 1, nowUs());
            transport.connect(addresses[i]);
            pass(false, false);
        }
        const auto playSteps = static_cast<int>(seconds * 1000 / StepMs);
        for (int step = 0; step < playSteps + 100; ++step) {
            pass(step < playSteps, true);
        }
    }

    std::function<bool(const SentMessage&, std::size_t bot)> drop = [](auto&, auto) {
        return false;
    };
    RunTally tally;

private:
    std::int64_t nowUs() const { return clock.nowMs() * 1000; }

    void pass(bool acting, bool mayFire) {
        if (acting) {
            for (auto& bot : bots) {
                bot->act(nowUs(), static_cast<std::uint32_t>(clock.nowMs()), mayFire);
            }
        }
        server.runPass();
        for (const SentMessage& sent : transport.takeSent()) {
            for (const PeerAddress& to : transport.recipientsOf(sent)) {
                std::size_t bot = static_cast<std::size_t>(to.port - 50000);
                if (!drop(sent, bot)) {
                    // The relay takes one step to arrive.
                    bots[bot]->onMessage(sent.bytes.data(), sent.bytes.size(),
                                         nowUs() + StepMs * 1000);
                }
            }
        }
        clock.advanceMs(StepMs);
    }

    ManualTimeSource clock{1'000'000};
    FakeMatchTransport transport;
    std::ostringstream out;
    MatchServer server{transport, clock, out};
    std::vector<PeerAddress> addresses;
    std::vector<std::unique_ptr<ServerLink>> links;
    std::vector<std::unique_ptr<Bot>> bots;
};

}  // namespace

TEST(BotMatchSimulation, botsFightRespawnAndFindNothingLost) {
    SimulatedMatch match(4);
    match.play(10.0);
    const RunTally& tally = match.tally;

    // 30 moves a second each; a bot's first move waits for its place on the shared beat, so a
    // bot may fit one move fewer into the ten seconds.
    EXPECT_GE(tally.movesSent, 4u * 299u);
    EXPECT_LE(tally.movesSent, 4u * 300u);
    EXPECT_EQ(tally.movementLatency.count(), tally.movesSent * 3);
    EXPECT_EQ(tally.movementLatency.percentileUs(99), StepMs * 1000);
    EXPECT_GT(tally.respawnsSent, 0u);
    EXPECT_GT(tally.receivedByKind.at(GameMessageId::PlayerKilled), 0u);
    EXPECT_GT(tally.receivedByKind.at(GameMessageId::ScoreUpdate), 0u);
    EXPECT_EQ(tally.fireAnnouncementsFromRun, tally.firesSent * 4);

    GuaranteedAudit::Result audit = tally.audit.evaluate();
    EXPECT_EQ(audit.participants, 4);
    EXPECT_GT(audit.expected, 0u);
    EXPECT_EQ(audit.missing, 0u);
    EXPECT_EQ(audit.surplus, 0u);
}

TEST(BotMatchSimulation, aDroppedGuaranteedMessageIsCountedLost) {
    SimulatedMatch match(3);
    int droppedRespawns = 0;
    int droppedHurts = 0;
    match.drop = [&](const SentMessage& sent, std::size_t bot) {
        if (bot == 2 && sent.id() == GameMessageId::Respawn && droppedRespawns == 0) {
            return ++droppedRespawns, true;
        }
        if (bot == 1 &&
            (sent.id() == GameMessageId::PlayerHurt || sent.id() == GameMessageId::PlayerKilled) &&
            droppedHurts == 0) {
            return ++droppedHurts, true;
        }
        return false;
    };
    match.play(10.0);
    ASSERT_EQ(droppedRespawns, 1);
    ASSERT_EQ(droppedHurts, 1);
    EXPECT_EQ(match.tally.audit.evaluate().missing, 2u);
}
