#include "tools/bot_client/guaranteed_audit.h"

#include <gtest/gtest.h>

namespace {

ServerMessage combat(std::uint8_t id, int slot, int shooter, std::uint32_t projectile, int value) {
    ServerMessage m;
    m.id = id;
    m.slot = slot;
    m.shooter = shooter;
    m.projectileSlot = projectile;
    m.health = value;
    m.score = value;
    return m;
}

// Three bots in slots 0, 1, 2 that all saw their welcome and each other.
class AuditOfThree : public testing::Test {
protected:
    AuditOfThree() {
        for (int bot = 0; bot < 3; ++bot) {
            audit.noteSlot(bot, bot);
            audit.noteMapName(bot);
            for (int other = 0; other < 3; ++other) {
                if (other != bot) {
                    audit.notePresent(bot, other);
                }
            }
        }
    }
    void everyoneSees(const ServerMessage& m) {
        for (int bot = 0; bot < 3; ++bot) {
            audit.noteCombat(bot, m);
        }
    }
    std::uint64_t missingIn(const std::string& prefix) {
        for (const auto& check : audit.evaluate().checks) {
            if (check.name.starts_with(prefix)) {
                return check.missing;
            }
        }
        ADD_FAILURE() << "no check " << prefix;
        return 0;
    }

    GuaranteedAudit audit{3};
};

}  // namespace

TEST_F(AuditOfThree, aCompleteRunLosesNothing) {
    audit.noteRespawnSent(1);
    audit.noteRespawnSeen(0, 1);
    audit.noteRespawnSeen(2, 1);
    everyoneSees(combat(41, 1, 0, 5, 50));
    everyoneSees(combat(40, 1, 0, 6, 1));
    everyoneSees(combat(43, 0, -1, 0, 1));
    auto result = audit.evaluate();
    EXPECT_EQ(result.participants, 3);
    EXPECT_EQ(result.missing, 0u);
    EXPECT_EQ(result.surplus, 0u);
    // welcome 3, roster 6, respawns 2, combat 3 kinds x 3 bots
    EXPECT_EQ(result.expected, 3u + 6u + 2u + 9u);
}

TEST_F(AuditOfThree, eachKindOfLossIsCounted) {
    audit.noteRespawnSent(1);
    audit.noteRespawnSent(1);
    audit.noteRespawnSeen(0, 1);
    audit.noteRespawnSeen(0, 1);
    audit.noteRespawnSeen(2, 1);  // bot 2 missed one of the two
    EXPECT_EQ(missingIn("respawns"), 1u);

    everyoneSees(combat(43, 2, -1, 0, 1));
    audit.noteCombat(0, combat(43, 2, -1, 0, 2));  // only bot 0 saw the second score
    EXPECT_EQ(missingIn("combat"), 2u);

    GuaranteedAudit fresh(2);
    fresh.noteSlot(0, 0);
    fresh.noteSlot(1, 1);
    fresh.noteMapName(0);
    fresh.notePresent(0, 1);  // bot 1 never learnt of bot 0, nor got its map
    auto result = fresh.evaluate();
    EXPECT_EQ(result.missing, 2u);
}

TEST_F(AuditOfThree, repeatedCombatMessagesCountPerCopy) {
    // The same score value twice (up, down by a self-kill, up again) is two messages.
    everyoneSees(combat(43, 0, -1, 0, 1));
    everyoneSees(combat(43, 0, -1, 0, 1));
    audit.noteCombat(1, combat(43, 0, -1, 0, 1));
    audit.noteCombat(0, combat(43, 0, -1, 0, 1));
    EXPECT_EQ(missingIn("combat"), 1u);  // bot 2 holds 2 of 3
}

TEST_F(AuditOfThree, droppedBotsAndForeignShootersAreLeftOut) {
    audit.noteCombat(0, combat(41, 1, 6, 9, 40));  // shooter 6 is not a bot of this run
    audit.noteDisconnected(2);
    audit.noteRespawnSent(2);  // nobody needs to have seen a dropped bot's respawn
    auto result = audit.evaluate();
    EXPECT_EQ(result.participants, 2);
    EXPECT_EQ(result.missing, 0u);
    EXPECT_TRUE(audit.isRunSlot(2));
    EXPECT_FALSE(audit.isRunSlot(6));
}

TEST_F(AuditOfThree, duplicatesAreReportedApart) {
    audit.noteMapName(0);
    audit.noteRespawnSent(0);
    for (int i = 0; i < 2; ++i) {
        audit.noteRespawnSeen(1, 0);
        audit.noteRespawnSeen(2, 0);
    }
    auto result = audit.evaluate();
    EXPECT_EQ(result.missing, 0u);
    EXPECT_EQ(result.surplus, 3u);
}
