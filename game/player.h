#pragma once
// One player's record: where its messages come from, what it last reported of its movement,
// its health, score and hit box, and the messages it sends about itself.

#include <cstdint>
#include <span>
#include <string_view>

#include "foundation/bit_buffer.h"
#include "foundation/time_source.h"
#include "foundation/transport_types.h"
#include "game/bounding_box.h"
#include "game/match_transport.h"
#include "game/vector3.h"

class PlayerTable;
class RelayTick;

inline constexpr std::int16_t FullHealth = 100;

class Player {
public:
    // The facade is handed over at creation rather than in sendWelcome, which always follows.
    Player(PeerAddress address, int slot, MatchTransport& facade, const TimeSource& clock);

    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    // Map name, the player's own number, then one roster entry per other occupied slot.
    void sendWelcome(std::string_view mapName, const PlayerTable& players);
    // Stores a PlayerState from this player and passes it on to everyone else through `relays`
    // (at once, or at the match's relay tick). Dead players move too. A message too short for
    // its layout changes nothing.
    void relayState(std::span<const std::uint8_t> message, RelayTick& relays);
    void respawn();

    // Separating-axis test of the segment a-b against the box around `position`; touching hits.
    bool segmentHits(Vector3 a, Vector3 b) const;
    // Damage from a projectile blast at `point`; true when it killed this player.
    bool applyBlast(Vector3 point, bool directHit, int shooter, int projectileSlot);
    bool takeDamage(int damage, int shooter, bool directHit, int projectileSlot,
                    Vector3 blastOffset);
    void die(int shooter, bool directHit, int projectileSlot);

    PeerAddress address;
    MatchTransport* facade;
    BitBuffer outBuffer;
    Vector3 position;
    Vector3 stateVector2;
    Vector3 stateVector3;
    int slot;
    std::int16_t health = FullHealth;
    std::int16_t score = 0;
    bool dead = false;
    int killedBy = -1;  // the shooter's slot of the last death; -1 before any
    BoundingBox box;

private:
    const TimeSource& clock;
};
