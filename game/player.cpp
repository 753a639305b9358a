/*
 * Keeps one player's state and turns each change of it into messages. A movement report is stored
 * and relayed; the stored position then places the hit box and sets the blast distance for the
 * projectile steps that follow. Damage runs from applyBlast through takeDamage to die, and the
 * true that comes back up tells the projectile world to change the score.
 */
#include "game/player.h"

#include <cmath>

#include "game/game_messages.h"
#include "game/game_time.h"
#include "game/player_table.h"
#include "game/relay_tick.h"

namespace {
// Only the half-extent of this box is used and it is centred on the position, so the two corners
// must stay mirror images of each other.
constexpr Vector3 BoxMinCorner{-16.0f, -28.0f, -16.0f};
constexpr Vector3 BoxMaxCorner{16.0f, 28.0f, 16.0f};

// Blast damage falls by one per unit of distance and reaches nothing beyond 129 units.
constexpr float BlastReach = 130.0f;
constexpr float MaxDamage = 100.0f;
}  // namespace

Player::Player(PeerAddress ownerAddress, int slotNumber, MatchTransport& transport,
               const TimeSource& timeSource)
    : address(ownerAddress), facade(&transport), slot(slotNumber), clock(timeSource) {
    box.setCorners(BoxMinCorner, BoxMaxCorner);
}

void Player::sendWelcome(std::string_view mapName, const PlayerTable& players) {
    BitBuffer message;
    writeMapName(message, mapName);
    sendGameMessage(*facade, message, OutgoingMessage::MapName, address);
    writeAssignedNumber(message, slot);
    sendGameMessage(*facade, message, OutgoingMessage::AssignedNumber, address);
    for (int other = 0; other < PlayerTable::SlotCount; ++other) {
        const Player* player = players.at(other);
        if (player == nullptr || other == slot) {
            continue;
        }
        writeRosterEntry(message, other, player->score);
        sendGameMessage(*facade, message, OutgoingMessage::RosterEntry, address);
    }
}

void Player::relayState(std::span<const std::uint8_t> message, RelayTick& relays) {
    PlayerStateFields state;
    if (!readPlayerState(message, state)) {
        return;
    }
    // Reached only after the whole message was read, so a short one leaves the last position in
    // place.
    position = state.position;
    stateVector2 = state.stateVector2;
    stateVector3 = state.stateVector3;
    writePlayerStateRelay(outBuffer, wireTimeMs(clock.nowMs()), slot, state);
    relays.relay(outBuffer, address);
}

// Position, score and killedBy stay as they were; only health and the dead flag are reset.
void Player::respawn() {
    health = FullHealth;
    dead = false;
    writeRespawnAnnounced(outBuffer, slot);
    sendGameMessage(*facade, outBuffer, OutgoingMessage::RespawnAnnounced, address);
}

// Compares the midpoint's distance from the box centre with the combined half-sizes on six axes:
// the three box axes, then their cross products with the segment. With a half-width of 16, a
// vertical segment 16 units to the side at body height hits, and one at 17 misses.
bool Player::segmentHits(Vector3 a, Vector3 b) const {
    const Vector3 e = box.halfExtent;
    const Vector3 mid = a + (b - a) * 0.5f;
    const Vector3 c = mid - position;
    const Vector3 h = (a - b) * 0.5f;
    const Vector3 ah{std::fabs(h.x), std::fabs(h.y), std::fabs(h.z)};

    // Each axis must fail to separate; written as "within" so that a segment of NaN (a hostile
    // shot) separates on every axis instead of touching every box. Touching counts as a hit.
    const bool overlaps = std::fabs(c.x) <= ah.x + e.x && std::fabs(c.y) <= ah.y + e.y &&
                          std::fabs(c.z) <= ah.z + e.z &&
                          std::fabs(c.y * h.z - c.z * h.y) <= e.y * ah.z + e.z * ah.y &&
                          std::fabs(c.x * h.z - c.z * h.x) <= e.x * ah.z + e.z * ah.x &&
                          std::fabs(c.x * h.y - c.y * h.x) <= e.x * ah.y + e.y * ah.x;
    return overlaps;
}

bool Player::applyBlast(Vector3 point, bool directHit, int shooter, int projectileSlot) {
    if (dead) {
        return false;
    }
    const Vector3 offset = position - point;
    float damage = directHit ? MaxDamage : BlastReach - offset.length();
    // Capped before the halving below, so a shooter's own blast costs at most 50: at 20 units, 110
    // becomes 100, then 50.
    if (damage > MaxDamage) {
        damage = MaxDamage;
    }
    if (shooter == slot) {
        damage *= 0.5f;
    }
    // Written so that a blast point made of NaN (a hostile shot) does no damage either.
    if (!(damage >= 1.0f)) {
        return false;
    }
    // The cast drops the fraction: a blast 40.5 units away gives 89.5 and costs 89.
    return takeDamage(static_cast<int>(damage), shooter, directHit, projectileSlot, offset);
}

// Does not look at the dead flag itself; applyBlast turns dead players away first. A fatal hit
// announces the kill alone, without a hurt message.
bool Player::takeDamage(int damage, int shooter, bool directHit, int projectileSlot,
                        Vector3 blastOffset) {
    health = static_cast<std::int16_t>(health - damage);
    if (health <= 0) {
        die(shooter, directHit, projectileSlot);
        return true;
    }
    const DamageReport report{slot, shooter, projectileSlot, directHit};
    writePlayerHurt(outBuffer, wireTimeMs(clock.nowMs()), report, health, damage, blastOffset);
    sendGameMessage(*facade, outBuffer, OutgoingMessage::PlayerHurt, UnassignedAddress);
    return false;
}

void Player::die(int shooter, bool directHit, int projectileSlot) {
    writePlayerKilled(outBuffer, DamageReport{slot, shooter, projectileSlot, directHit});
    sendGameMessage(*facade, outBuffer, OutgoingMessage::PlayerKilled, UnassignedAddress);
    // From here until respawn, blasts and direct hits pass this player by, so one death is scored
    // once.
    dead = true;
    killedBy = shooter;
}
