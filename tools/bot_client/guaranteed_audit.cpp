#include "tools/bot_client/guaranteed_audit.h"

#include <algorithm>

GuaranteedAudit::GuaranteedAudit(int botCount) : bots(static_cast<std::size_t>(botCount)) {}

void GuaranteedAudit::noteMapName(int bot) {
    ++bots.at(bot).mapNames;
}

void GuaranteedAudit::noteSlot(int bot, int slot) {
    bots.at(bot).slot = slot;
}

void GuaranteedAudit::notePresent(int bot, int slot) {
    bots.at(bot).presentSlots.insert(slot);
}

void GuaranteedAudit::noteRespawnSent(int bot) {
    ++bots.at(bot).respawnsSent;
}

void GuaranteedAudit::noteRespawnSeen(int bot, int slot) {
    ++bots.at(bot).respawnsSeenBySlot[slot];
}

void GuaranteedAudit::noteCombat(int bot, const ServerMessage& message) {
    CombatKey key{message.id, message.slot, message.shooter, message.projectileSlot, 0};
    switch (message.id) {
        case GameMessageId::PlayerHurt:
            // Packs three parts into one number so that differing hits get differing keys: health
            // 80, damage 20 and a direct hit give 80000 + 40 + 1 = 80041. Damage from 0 to 499
            // stays below the thousands that hold health.
            key.value = message.health * 1000 + message.damage * 2 + (message.directHit ? 1 : 0);
            break;
        case GameMessageId::PlayerKilled:
            key.value = message.directHit ? 1 : 0;
            break;
        case GameMessageId::ScoreUpdate:
            // evaluate keeps only keys whose shooter is a slot of the run, so the player whose
            // score changed takes that place here.
            key.shooter = message.slot;
            key.value = message.score;
            break;
        default:
            return;
    }
    ++bots.at(bot).combat[key];
}

void GuaranteedAudit::noteDisconnected(int bot) {
    bots.at(bot).disconnected = true;
}

bool GuaranteedAudit::isRunSlot(int slot) const {
    // Bots without a player number hold slot -1, so without the sign test a query for -1 would
    // match them.
    return slot >= 0 && std::any_of(bots.begin(), bots.end(), [slot](const BotRecord& record) {
               return record.slot == slot;
           });
}

// A disconnect leaves the slot set, so such a bot is no longer compared but its shots still count
// as the run's own.
bool GuaranteedAudit::participates(const BotRecord& record) const {
    return record.slot >= 0 && !record.disconnected;
}

GuaranteedAudit::Result GuaranteedAudit::evaluate() const {
    Check welcome{"welcome (MapName)"};
    Check roster{"roster (PlayerPresent)"};
    Check respawns{"respawns (Respawn)"};
    Check combat{"combat (PlayerHurt, PlayerKilled, ScoreUpdate)"};

    std::set<int> runSlots;  // shooters whose shots count: any bot that ever held a slot
    for (const BotRecord& record : bots) {
        if (record.slot >= 0) {
            runSlots.insert(record.slot);
        }
    }

    Result result;
    std::map<CombatKey, std::uint64_t> mostCopies;
    for (const BotRecord& record : bots) {
        if (!participates(record)) {
            continue;
        }
        ++result.participants;
        ++welcome.expected;
        welcome.missing += record.mapNames == 0 ? 1 : 0;
        welcome.surplus +=
            record.mapNames > 1 ? static_cast<std::uint64_t>(record.mapNames - 1) : 0;

        for (const BotRecord& other : bots) {
            if (&other == &record || !participates(other)) {
                continue;
            }
            ++roster.expected;
            roster.missing += record.presentSlots.contains(other.slot) ? 0 : 1;

            auto seenAt = record.respawnsSeenBySlot.find(other.slot);
            std::uint64_t seen = seenAt == record.respawnsSeenBySlot.end() ? 0 : seenAt->second;
            respawns.expected += other.respawnsSent;
            respawns.missing += other.respawnsSent > seen ? other.respawnsSent - seen : 0;
            respawns.surplus += seen > other.respawnsSent ? seen - other.respawnsSent : 0;
        }

        for (const auto& [key, copies] : record.combat) {
            if (runSlots.contains(key.shooter)) {
                std::uint64_t& most = mostCopies[key];
                most = std::max(most, copies);
            }
        }
    }
    for (const BotRecord& record : bots) {
        if (!participates(record)) {
            continue;
        }
        for (const auto& [key, most] : mostCopies) {
            auto held = record.combat.find(key);
            std::uint64_t copies = held == record.combat.end() ? 0 : held->second;
            combat.expected += most;
            combat.missing += most - copies;
        }
    }

    result.checks = {welcome, roster, respawns, combat};
    for (const Check& check : result.checks) {
        result.expected += check.expected;
        result.missing += check.missing;
        result.surplus += check.surplus;
    }
    return result;
}
