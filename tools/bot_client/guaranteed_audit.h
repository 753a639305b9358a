#pragma once
// Counts messages lost on the server's guaranteed (acknowledged, resent) paths. Each check
// compares what a bot received with what it must have received, so a loss anywhere on the way
// (bot to server, or server to bot) shows up:
//
//   welcome   every bot that got a player number also got exactly one MapName;
//   roster    every bot learnt of every other bot of the run, by a roster entry at its join or a
//             join announcement later;
//   respawns  every Respawn a bot sent (guaranteed) comes back as a Respawn announcement at
//             every other bot, so bot b sent n means each other bot saw slot b respawn n times;
//   combat    PlayerHurt, PlayerKilled and ScoreUpdate are broadcast to every player, so the bots
//             must all hold the same multiset of them. A message counts as delivered once any
//             bot has it; every bot that has fewer copies than the most any bot has lost the
//             difference. Only messages caused by the run's own shots count (their shooter slot
//             belongs to a bot of the run); the bots fire only once all of them are in, so none
//             of those was sent before some bot could receive it.
//
// Only bots that got a player number and stayed connected to the end take part. A message every
// participant lost alike escapes the combat check; the respawn check has no such blind spot.

#include <compare>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tools/bot_client/client_messages.h"

class GuaranteedAudit {
public:
    explicit GuaranteedAudit(int botCount);

    void noteMapName(int bot);
    void noteSlot(int bot, int slot);
    void notePresent(int bot, int slot);
    void noteRespawnSent(int bot);
    void noteRespawnSeen(int bot, int slot);
    // PlayerHurt, PlayerKilled or ScoreUpdate; other kinds are ignored.
    void noteCombat(int bot, const ServerMessage& message);
    void noteDisconnected(int bot);
    // Whether some bot of the run holds (or held) this player number.
    bool isRunSlot(int slot) const;

    struct Check {
        std::string name;
        std::uint64_t expected = 0;
        std::uint64_t missing = 0;
        std::uint64_t surplus = 0;  // more copies than were sent: duplicates
    };
    struct Result {
        std::vector<Check> checks;
        std::uint64_t expected = 0;
        std::uint64_t missing = 0;
        std::uint64_t surplus = 0;
        int participants = 0;
    };
    Result evaluate() const;

private:
    struct CombatKey {
        std::uint8_t id = 0;
        int slot = -1;
        int shooter = -1;
        std::uint32_t projectileSlot = 0;
        int value = 0;
        friend auto operator<=>(const CombatKey&, const CombatKey&) = default;
    };
    struct BotRecord {
        int slot = -1;
        bool disconnected = false;
        int mapNames = 0;
        std::uint64_t respawnsSent = 0;
        std::set<int> presentSlots;
        std::map<int, std::uint64_t> respawnsSeenBySlot;
        std::map<CombatKey, std::uint64_t> combat;
    };

    bool participates(const BotRecord& record) const;

    std::vector<BotRecord> bots;
};
