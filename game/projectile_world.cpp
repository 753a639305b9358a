#include "game/projectile_world.h"

#include <algorithm>

#include "game/game_messages.h"
#include "game/game_time.h"

void Projectile::launch(int shooterSlot, Vector3 launchOrigin, Vector3 launchDirection,
                        float launchReach, std::int64_t launchMs) {
    active = true;
    shooter = shooterSlot;
    origin = launchOrigin;
    direction = launchDirection;
    speed = LaunchSpeed;
    reach = launchReach;
    launchTimeMs = launchMs;
}

double Projectile::travelAt(std::int64_t timeMs) const {
    return gameUnitsBetween(launchTimeMs, timeMs) * speed;
}

ProjectileWorld::ProjectileWorld(const PlayerTable& playerTable, MatchTransport& server,
                                 const TimeSource& timeSource)
    : players(playerTable), lastStepMs(timeSource.nowMs()), facade(&server), clock(timeSource) {}

void ProjectileWorld::fire(int shooterSlot, std::span<const std::uint8_t> message) {
    const std::int64_t nowMs = clock.nowMs();
    FireFields shot;
    if (!readFire(message, shot)) {
        return;
    }
    // A shot without a Timestamp has no time of its own; it leaves now.
    const std::int64_t launchMs = shot.hasTime ? unwrapWireTime(shot.timeMs, nowMs) : nowMs;
    const int index = cursor;
    if (!slots[index].active) {
        ++inFlight;  // a shot that takes the slot of one still flying replaces it
    }
    slots[index].launch(shooterSlot, shot.origin, shot.direction, shot.reach(), launchMs);

    writeFireAnnounced(outBuffer, wireTimeMs(nowMs), shooterSlot, index, shot);
    sendGameMessage(*facade, outBuffer, OutgoingMessage::FireAnnounced, UnassignedAddress);

    cursor = index + 1 == SlotCount ? 0 : index + 1;
}

void ProjectileWorld::step() {
    const std::int64_t nowMs = clock.nowMs();
    if (inFlight == 0) {
        lastStepMs = nowMs;  // nothing to look at in the 1024 slots
        return;
    }
    for (int index = 0; index < SlotCount; ++index) {
        if (slots[index].active) {
            stepProjectile(index, nowMs);
        }
    }
    lastStepMs = nowMs;
}

bool ProjectileWorld::anyInFlight() const {
    return inFlight > 0;
}

void ProjectileWorld::stepProjectile(int index, std::int64_t nowMs) {
    Projectile& projectile = slots[index];
    // The stretch flown since the previous step. A shot dated before that step starts part of
    // the way along, and the piece before it is never tested.
    const double travelBefore = projectile.travelAt(lastStepMs);
    const double travelNow = projectile.travelAt(nowMs);
    const Vector3 a = projectile.pointAt(travelBefore);
    const Vector3 b = projectile.pointAt(travelNow);

    const int target = directHitTarget(projectile, travelBefore, a, b);
    if (target >= 0) {
        projectile.active = false;
        --inFlight;
        if (players.at(target)->applyBlast(a, true, projectile.shooter, index)) {
            changeScore(projectile.shooter, target);
        }
        blast(projectile, index, a, target);
        return;
    }
    if (projectile.flightLength() <= travelNow) {
        projectile.active = false;
        --inFlight;
        blast(projectile, index, projectile.pointAt(projectile.flightLength()), -1);
    }
}

// The lowest-numbered living player, other than the shooter's slot, whose box the segment
// touches, while the segment still starts inside the flight; -1 for none.
int ProjectileWorld::directHitTarget(const Projectile& projectile, double travelBefore, Vector3 a,
                                     Vector3 b) const {
    // Written as a negated "less than" so that a NaN flight length gives no target.
    if (!(travelBefore < projectile.flightLength())) {
        return -1;
    }
    for (int slot = 0; slot < PlayerTable::SlotCount; ++slot) {
        const Player* player = players.at(slot);
        if (player == nullptr || slot == projectile.shooter || player->dead) {
            continue;
        }
        if (player->segmentHits(a, b)) {
            return slot;
        }
    }
    return -1;
}

// Blast damage to every occupied slot but exceptSlot, in slot order, the shooter included.
void ProjectileWorld::blast(const Projectile& projectile, int index, Vector3 point,
                            int exceptSlot) {
    for (int slot = 0; slot < PlayerTable::SlotCount; ++slot) {
        Player* player = players.at(slot);
        if (player == nullptr || slot == exceptSlot) {
            continue;
        }
        // The shooter can die here too; changeScore then gets the same slot twice and takes a
        // point away.
        if (player->applyBlast(point, false, projectile.shooter, index)) {
            changeScore(projectile.shooter, slot);
        }
    }
}

void ProjectileWorld::changeScore(int shooter, int victim) {
    if (log != nullptr) {
        log->playerKilled(victim, shooter);
    }
    Player* scorer = players.at(shooter);
    if (scorer == nullptr) {
        return;
    }
    scorer->score = static_cast<std::int16_t>(scorer->score + (shooter == victim ? -1 : 1));
    if (log != nullptr) {
        log->scoreChanged(shooter, scorer->score);
    }
    writeScoreUpdate(outBuffer, shooter, scorer->score);
    sendGameMessage(*facade, outBuffer, OutgoingMessage::ScoreUpdate, UnassignedAddress);
}
