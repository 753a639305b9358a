#pragma once
// One bot player: what it does with each message from the server and what it sends when. It
// touches no socket and reads no clock; the program hands it messages and the time, and its
// sends go out through a BotLink (a Peer connection in the program, a recorder in the tests).

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "foundation/transport_types.h"
#include "tools/bot_client/client_messages.h"
#include "tools/bot_client/run_tally.h"

class BotLink {
public:
    virtual ~BotLink() = default;
    virtual void send(const std::vector<std::uint8_t>& message, SendPriority priority,
                      DeliveryMode mode) = 0;
    // Asks the server for a connection, again if need be; false when the request could not
    // even be sent.
    virtual bool requestJoin() = 0;
};

struct BotPlan {
    int index = 0;
    int botCount = 1;
    std::uint32_t runTag = 0;  // tells this run's movement stamps from anyone else's
    double moveRate = 30.0;
    double fireRate = 1.0;
    int respawnDelayMs = 1000;
    int joinBudgetMs = 30'000;  // from the first join request to giving up without a number
};

// How long a bot waits for the answer to its n-th join request (n from 1) before it asks again:
// 1 s, then twice as long each time up to 6 s. The last steps stay above 5 s because a server
// that did accept an earlier request (and whose answer was lost) takes a repeat within 5 s of
// the joiner's last datagram as traffic of that connection, and answers only one after a longer
// silence.
std::int64_t joinRepeatWaitUs(int requestsSent);

// Where readable lines go, with the run time (µs since the start) they happened at.
using EventSink = std::function<void(std::int64_t nowUs, const std::string& text)>;

class Bot {
public:
    enum class Phase { Joining, Connected, Playing, Gone };

    // The narrator prints the events every bot sees alike (hurts, kills, scores, arrivals);
    // every bot prints its own join and loss of connection.
    Bot(const BotPlan& botPlan, BotLink& botLink, RunTally& runTally, EventSink sink,
        bool isNarrator);

    // A message from the bot's connection. Time is the run clock in µs.
    void onMessage(const std::uint8_t* data, std::size_t byteLength, std::int64_t nowUs);

    // Sends what is due at nowUs: while joining, a join request (the first one, or a repeat of
    // one left unanswered), and the end of the join budget; once playing, moves, shots (only
    // when mayFire) and a respawn after death. wireTimeMs is the transport clock's time, put in
    // the Timestamp prefix.
    void act(std::int64_t nowUs, std::uint32_t wireTimeMs, bool mayFire);

    // The connection could not be made or was lost outside a message.
    void giveUp(std::int64_t nowUs, const std::string& reason);

    void setNarrator(bool isNarrator) { narrator = isNarrator; }

    Phase phase() const { return currentPhase; }
    bool wasConnected() const { return joinAccepted; }
    // Join requests sent; more than one means the first went unanswered.
    int joinRequests() const { return joinRequestsSent; }
    int slot() const { return ownSlot; }
    bool isDead() const { return dead; }
    const std::set<int>& otherPlayers() const { return presentSlots; }
    // Where the bot is at nowUs: circling its own spot on a ring around the origin.
    Vector3 positionAt(std::int64_t nowUs) const;

private:
    void onGameMessage(const ServerMessage& message, std::int64_t nowUs);
    void onMovement(const ServerMessage& message, std::int64_t nowUs);
    void keepJoining(std::int64_t nowUs);
    void sendMove(std::int64_t nowUs, std::uint32_t wireTimeMs);
    void sendShot(std::int64_t nowUs, std::uint32_t wireTimeMs);
    void say(std::int64_t nowUs, const std::string& text) const;
    void narrate(std::int64_t nowUs, const std::string& text) const;
    std::string name() const;

    BotPlan plan;
    BotLink& link;
    RunTally& tally;
    EventSink events;
    bool narrator;

    Phase currentPhase = Phase::Joining;
    bool joinAccepted = false;
    std::optional<std::int64_t> joinStartUs;  // the first join request
    std::int64_t nextJoinRequestUs = 0;
    int joinRequestsSent = 0;
    int ownSlot = -1;
    std::string mapName;
    std::set<int> presentSlots;            // the other players the server told us of
    std::map<int, Vector3> lastPositions;  // by slot, from relayed movement
    bool dead = false;
    std::int64_t respawnAtUs = 0;
    std::optional<std::int64_t> nextMoveUs;
    std::optional<std::int64_t> nextShotUs;
    std::uint32_t moveSequence = 0;
    std::mt19937 random;
};
