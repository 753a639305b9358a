/*
 * Plays one simulated player, driven from two sides: incoming messages change what the bot knows,
 * and regular calls with the current time send whatever has fallen due. The phase ties the two
 * together: join requests go out until the server accepts, an assigned number starts play, and
 * Gone is final. Relayed movement fills the table of positions that shots are aimed from. Each
 * move also carries a stamp that other bots of the same run decode to measure latency and
 * relaying, with the results gathered in the run tally.
 */
#include "tools/bot_client/bot.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "tools/bot_client/movement_stamp.h"

namespace {

constexpr float RingRadius = 100.0f;   // bots stand on a ring, neighbours in blast range
constexpr float CircleRadius = 40.0f;  // and each circles its own spot on it
// One lap takes 2 pi seconds, about 6.3 s, at 40 units per second.
constexpr double CircleRadPerS = 1.0;
constexpr float ShotOverreach = 150.0f;   // a miss flies this far past its target, then blasts
constexpr float LongestShotReach = 0.1f;  // 1000 units of travel: a flight of 1 s at most

// The rate must be above zero; act() checks that before each use. A rate of 30 gives 33,333 µs.
std::int64_t periodUs(double ratePerS) {
    return std::llround(1'000'000.0 / ratePerS);
}

// The next beat of a steady rate. A caller that fell more than a beat behind skips the missed
// beats rather than sending them in a burst.
std::int64_t nextBeat(std::int64_t dueUs, std::int64_t period, std::int64_t nowUs) {
    // Counting from the due time and not from now keeps small delays from adding up. With a beat
    // due at 100,000 and a period of 33,333, a call at 110,000 gives 133,333, while one at 140,000
    // has missed that beat and gives 173,333.
    std::int64_t next = dueUs + period;
    return next <= nowUs ? nowUs + period : next;
}

// Takes the server's slot number, which need not match the bot's own index: bot 3 may well be
// player 0.
std::string playerName(int slot) {
    return "player " + std::to_string(slot);
}

constexpr std::int64_t FirstJoinWaitUs = 1'000'000;
constexpr std::int64_t LongestJoinWaitUs = 6'000'000;

}  // namespace

std::int64_t joinRepeatWaitUs(int requestsSent) {
    std::int64_t wait = FirstJoinWaitUs;
    // Requests 1, 2 and 3 give 1, 2 and 4 s; the fourth doubles to 8 s and is cut to 6. The loop
    // ends once the limit is reached, so a large count cannot overflow.
    for (int n = 1; n < requestsSent && wait < LongestJoinWaitUs; ++n) {
        wait *= 2;
    }
    return std::min(wait, LongestJoinWaitUs);
}

// The link and the tally are held by reference and must outlive the bot. Seeding from run tag and
// index gives the bots of a run different draws.
Bot::Bot(const BotPlan& botPlan, BotLink& botLink, RunTally& runTally, EventSink sink,
         bool isNarrator)
    : plan(botPlan),
      link(botLink),
      tally(runTally),
      events(std::move(sink)),
      narrator(isNarrator),
      random(botPlan.runTag * 31u + static_cast<std::uint32_t>(botPlan.index)) {}

std::string Bot::name() const {
    return "bot " + std::to_string(plan.index);
}

void Bot::say(std::int64_t nowUs, const std::string& text) const {
    // Calling an empty std::function throws, so a bot without a sink has to stay silent here.
    if (events) {
        events(nowUs, name() + ": " + text);
    }
}

void Bot::narrate(std::int64_t nowUs, const std::string& text) const {
    if (narrator && events) {
        events(nowUs, text);
    }
}

// Depends on nothing but the plan and the time, so a move and a shot at the same nowUs agree on
// the place. Bot 0 of 4 starts at (140, 0, 0), the outermost point of its circle, and bot 1 at (0,
// 0, 140). The max() avoids dividing by a bot count of zero.
Vector3 Bot::positionAt(std::int64_t nowUs) const {
    double spot = 2.0 * std::numbers::pi * plan.index / std::max(plan.botCount, 1);
    double turn = spot + CircleRadPerS * static_cast<double>(nowUs) / 1e6;
    return {static_cast<float>(RingRadius * std::cos(spot) + CircleRadius * std::cos(turn)), 0.0f,
            static_cast<float>(RingRadius * std::sin(spot) + CircleRadius * std::sin(turn))};
}

void Bot::onMessage(const std::uint8_t* data, std::size_t byteLength, std::int64_t nowUs) {
    std::optional<std::uint8_t> id = realMessageId(data, byteLength);
    if (!id) {
        return;
    }
    // Counted before the body is read, so messages that turn out unreadable are included.
    ++tally.receivedByKind[*id];

    if (*id >= MessageId::FirstApplicationId) {
        ServerMessage message;
        if (readServerMessage(data, byteLength, message)) {
            onGameMessage(message, nowUs);
        } else {
            ++tally.unreadable;
        }
        return;
    }
    switch (*id) {
        case MessageId::JoinAccepted:
            joinAccepted = true;
            // Only a joining bot moves on, so a repeated acceptance cannot pull a playing bot back
            // or revive one that has gone.
            if (currentPhase == Phase::Joining) {
                currentPhase = Phase::Connected;
            }
            break;
        case MessageId::ConnectionListing:
            // After the id byte each system takes 8 bytes, so a message of 17 bytes lists 2.
            narrate(nowUs,
                    "server lists " + std::to_string((byteLength - 1) / 8) + " connected systems");
            break;
        case MessageId::LeaveNotice:
        case MessageId::ConnectionDropped:
        case MessageId::PortUnreachable:
            giveUp(nowUs, *id == MessageId::LeaveNotice       ? "the server closed the connection"
                          : *id == MessageId::PortUnreachable ? "server port unreachable"
                                                              : "connection lost");
            break;
        case MessageId::TamperedMessage:
            say(nowUs, "a message from the server failed its digest");
            break;
        default:
            break;
    }
}

void Bot::giveUp(std::int64_t nowUs, const std::string& reason) {
    // The first reason wins: later calls neither log again nor report a second disconnection to
    // the audit.
    if (currentPhase == Phase::Gone) {
        return;
    }
    currentPhase = Phase::Gone;
    tally.audit.noteDisconnected(plan.index);
    say(nowUs, reason);
}

void Bot::onGameMessage(const ServerMessage& message, std::int64_t nowUs) {
    switch (message.id) {
        case GameMessageId::MapName:
            mapName = message.mapName;
            tally.audit.noteMapName(plan.index);
            break;
        case GameMessageId::AssignedNumber:
            ownSlot = message.slot;
            tally.audit.noteSlot(plan.index, ownSlot);
            // The number alone is enough to start play, even if the acceptance was not seen first.
            if (currentPhase != Phase::Gone) {
                currentPhase = Phase::Playing;
            }
            say(nowUs, "joined as " + playerName(ownSlot) + " on map \"" + mapName + "\"");
            break;
        case GameMessageId::PlayerPresent:
            if (message.slot != ownSlot) {
                presentSlots.insert(message.slot);
            }
            tally.audit.notePresent(plan.index, message.slot);
            narrate(nowUs, message.joinAnnouncement
                               ? playerName(message.slot) + " joined"
                               : playerName(message.slot) + " present, score " +
                                     std::to_string(message.score));
            break;
        case GameMessageId::PlayerLeft:
            presentSlots.erase(message.slot);
            // The position goes with the player, so that a newcomer given the same slot is not
            // shot at where the old one stood.
            lastPositions.erase(message.slot);
            narrate(nowUs, playerName(message.slot) + " left");
            break;
        case GameMessageId::PlayerState:
            onMovement(message, nowUs);
            break;
        case GameMessageId::Fire:
            if (tally.audit.isRunSlot(message.shooter)) {
                // Bots given the same tally each add to it, so one shot can be counted several
                // times here but only once in firesSent.
                ++tally.fireAnnouncementsFromRun;
            }
            break;
        case GameMessageId::PlayerHurt:
            tally.audit.noteCombat(plan.index, message);
            narrate(nowUs, playerName(message.slot) + " hurt by " + playerName(message.shooter) +
                               (message.directHit ? " (direct hit)" : " (blast)") + ": -" +
                               std::to_string(message.damage) + ", health " +
                               std::to_string(message.health));
            break;
        case GameMessageId::PlayerKilled:
            tally.audit.noteCombat(plan.index, message);
            narrate(nowUs, playerName(message.slot) + " killed by " + playerName(message.shooter) +
                               (message.directHit ? " (direct hit)" : " (blast)"));
            // A further kill message while already dead must not push the respawn back. The delay
            // is widened before it is multiplied, so the µs value cannot overflow an int.
            if (message.slot == ownSlot && !dead) {
                dead = true;
                respawnAtUs = nowUs + static_cast<std::int64_t>(plan.respawnDelayMs) * 1000;
            }
            break;
        case GameMessageId::Respawn:
            tally.audit.noteRespawnSeen(plan.index, message.slot);
            narrate(nowUs, playerName(message.slot) + " respawned");
            break;
        case GameMessageId::ScoreUpdate:
            tally.audit.noteCombat(plan.index, message);
            narrate(nowUs, playerName(message.slot) + " score " + std::to_string(message.score));
            break;
        default:
            break;
    }
}

void Bot::onMovement(const ServerMessage& message, std::int64_t nowUs) {
    // Kept for every player, also those outside this run, because a shot may be aimed at any of
    // them.
    lastPositions[message.slot] = message.position;
    std::optional<MovementStamp> stamp =
        decodeMovementStamp(message.stateVector2, message.stateVector3);
    // The run tag is reduced just as sendMove() reduces it, or a large tag would never match. The
    // index is checked before it is used as a sender in the tally, and a bot's own moves are left
    // out.
    if (!stamp || stamp->runTag != plan.runTag % StampFieldLimit ||
        stamp->botIndex == static_cast<std::uint32_t>(plan.index) ||
        stamp->botIndex >= static_cast<std::uint32_t>(plan.botCount)) {
        return;  // someone else's player, or nonsense
    }
    // The difference is a latency only because sender and receiver read the same run clock.
    tally.movementLatency.add(nowUs - static_cast<std::int64_t>(stamp->sendTimeUs));
    tally.stateRelay.note(plan.index, static_cast<int>(stamp->botIndex), stamp->sequence);
}

void Bot::keepJoining(std::int64_t nowUs) {
    if (!joinStartUs) {
        joinStartUs = nowUs;
        nextJoinRequestUs = nowUs;
    }
    // The budget runs from the first call and covers the Connected phase too, so a bot that was
    // accepted but never given a number also ends. With the default 30 s and no answer, requests
    // go out at 0, 1, 3, 7, 13, 19 and 25 s.
    if (nowUs - *joinStartUs >= static_cast<std::int64_t>(plan.joinBudgetMs) * 1000) {
        giveUp(nowUs, currentPhase == Phase::Connected
                          ? "connected but given no player number (game full?)"
                          : "no answer to " + std::to_string(joinRequestsSent) +
                                " join requests (server not running, wrong password, or full?)");
        return;
    }
    if (currentPhase != Phase::Joining || nowUs < nextJoinRequestUs) {
        return;
    }
    if (!link.requestJoin()) {
        giveUp(nowUs, "could not send its join request");
        return;
    }
    // Raised before the wait is worked out, since joinRepeatWaitUs() counts requests from 1.
    ++joinRequestsSent;
    nextJoinRequestUs = nowUs + joinRepeatWaitUs(joinRequestsSent);
    if (joinRequestsSent > 1) {
        say(nowUs, "no answer yet, join request " + std::to_string(joinRequestsSent));
    }
}

void Bot::act(std::int64_t nowUs, std::uint32_t wireTimeMs, bool mayFire) {
    if (currentPhase == Phase::Joining || currentPhase == Phase::Connected) {
        keepJoining(nowUs);
    }
    // Checked afresh because keepJoining() may just have given up.
    if (currentPhase != Phase::Playing) {
        return;
    }
    if (plan.moveRate > 0.0) {
        if (!nextMoveUs) {
            // The bots' moves share one beat, bot i of n moving i/n of a period after bot 0, so
            // that the server does not get every bot's move in the same millisecond.
            const std::int64_t period = periodUs(plan.moveRate);
            const std::int64_t offset = period * plan.index / std::max(plan.botCount, 1);
            // Finds the first moment from now on that lies on this bot's beat. The remainder of a
            // negative number is negative in C++, hence the added period. With a period of 40,000,
            // an offset of 10,000 and now at 95,000, the remainder is -5,000, which becomes
            // 35,000, so the move is due at 130,000.
            nextMoveUs = nowUs + ((offset - nowUs) % period + period) % period;
        }
        if (nowUs >= *nextMoveUs) {
            sendMove(nowUs, wireTimeMs);
            nextMoveUs = nextBeat(*nextMoveUs, periodUs(plan.moveRate), nowUs);
        }
    }
    // Comes before the shot, so a bot that respawns in this call may also fire in it. The flag is
    // cleared on sending, without waiting for an answer. Moves above go on even while dead.
    if (dead && nowUs >= respawnAtUs) {
        link.send(buildRespawn(), SendPriority::Urgent, DeliveryMode::Guaranteed);
        dead = false;
        // The server tells everyone but the respawned player, so the narrator tells itself.
        narrate(nowUs, playerName(ownSlot) + " respawns");
        ++tally.respawnsSent;
        tally.audit.noteRespawnSent(plan.index);
    }
    // The shot time stands still while firing is not allowed. If it has passed by then, one shot
    // goes out at once and nextBeat() counts on from now, so there is no burst.
    if (mayFire && plan.fireRate > 0.0 && !dead) {
        std::int64_t period = periodUs(plan.fireRate);
        if (!nextShotUs) {
            // Spread the bots' first shots over one period so they don't all fire together.
            nextShotUs = nowUs + std::uniform_int_distribution<std::int64_t>(0, period - 1)(random);
        }
        if (nowUs >= *nextShotUs) {
            sendShot(nowUs, wireTimeMs);
            nextShotUs = nextBeat(*nextShotUs, period, nowUs);
        }
    }
}

void Bot::sendMove(std::int64_t nowUs, std::uint32_t wireTimeMs) {
    MovementStamp stamp;
    stamp.runTag = plan.runTag % StampFieldLimit;
    stamp.botIndex = static_cast<std::uint32_t>(plan.index);
    // A negative time would turn into a huge number when made unsigned, so it is raised to zero.
    stamp.sendTimeUs = static_cast<std::uint64_t>(std::max<std::int64_t>(nowUs, 0));
    // The counter itself runs on and only the stamped value is reduced, starting again from 0
    // after StampFieldLimit - 1.
    stamp.sequence = moveSequence++ % StampFieldLimit;
    Vector3 stateVector2;
    Vector3 stateVector3;
    encodeMovementStamp(stamp, stateVector2, stateVector3);
    // Movement goes unacknowledged, as the server relays it: a late position is worth nothing.
    link.send(buildPlayerState(wireTimeMs, positionAt(nowUs), stateVector2, stateVector3, 0),
              SendPriority::Urgent, DeliveryMode::BestEffort);
    ++tally.movesSent;
}

void Bot::sendShot(std::int64_t nowUs, std::uint32_t wireTimeMs) {
    Vector3 origin = positionAt(nowUs);
    Vector3 aim{0.0f, 0.0f, 0.0f};  // the middle of the ring when nobody is known
    std::vector<Vector3> targets;
    // A target must be both present and seen moving, as a player can be announced before any
    // position is known.
    for (int other : presentSlots) {
        auto known = lastPositions.find(other);
        if (known != lastPositions.end()) {
            targets.push_back(known->second);
        }
    }
    // The check also protects the draw: with no targets, size() - 1 would wrap round to a huge
    // index.
    if (!targets.empty()) {
        aim = targets[std::uniform_int_distribution<std::size_t>(0, targets.size() - 1)(random)];
    }
    Vector3 toAim{aim.x - origin.x, aim.y - origin.y, aim.z - origin.z};
    float distance = std::sqrt(toAim.x * toAim.x + toAim.y * toAim.y + toAim.z * toAim.z);
    Vector3 direction{1.0f, 0.0f, 0.0f};
    // Closer than one unit the division would be by almost nothing, or by zero, so the shot keeps
    // the fixed direction along x.
    if (distance >= 1.0f) {
        direction = {toAim.x / distance, toAim.y / distance, toAim.z / distance};
    }
    // The flight ends after reach x 10000 units of travel; a unit of travel is one direction
    // length, so with a unit direction the shot ends a little past its target.
    float reach = std::min((distance + ShotOverreach) / 10000.0f, LongestShotReach);
    // At a distance of 250 the reach is 0.04, a flight of 400 units; from 850 on the limit of 0.1
    // holds. Unlike a move, a lost shot is not made good by the next one, so delivery is
    // guaranteed.
    link.send(buildFire(wireTimeMs, origin, direction, reach), SendPriority::Urgent,
              DeliveryMode::Guaranteed);
    ++tally.firesSent;
}
