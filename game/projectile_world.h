#pragma once
// The server's judgement of every shot: a ring of 1024 projectiles, each flying in a straight
// line from its own launch time, tested once per main-loop pass against the players' boxes, and
// ending in a blast on a direct hit or at the end of its flight.

#include <array>
#include <cstdint>
#include <span>

#include "foundation/bit_buffer.h"
#include "foundation/time_source.h"
#include "game/match_log.h"
#include "game/match_transport.h"
#include "game/player_table.h"
#include "game/vector3.h"

// Projectile times are clock milliseconds on the 64-bit clock; distances along a path are in
// units of travel (lengths of `direction`), computed from the exact difference of two times.
struct Projectile {
    static constexpr float LaunchSpeed = 100.0f;  // units of travel per unit of game time
    static constexpr double TravelPerReach = 10000.0;

    bool active = false;
    int shooter = 0;  // a slot number: the projectile never learns who held it
    Vector3 origin;
    Vector3 direction;
    float speed = 0.0f;
    float reach = 0.0f;
    std::int64_t launchTimeMs = 0;

    void launch(int shooterSlot, Vector3 launchOrigin, Vector3 launchDirection, float launchReach,
                std::int64_t launchMs);
    // Units of travel flown by `timeMs`; negative before the launch.
    double travelAt(std::int64_t timeMs) const;
    Vector3 pointAt(double travel) const { return pointAlong(origin, direction, travel); }
    double flightLength() const { return static_cast<double>(reach) * TravelPerReach; }
};

class ProjectileWorld {
public:
    static constexpr int SlotCount = 1024;

    ProjectileWorld(const PlayerTable& players, MatchTransport& server, const TimeSource& clock);

    ProjectileWorld(const ProjectileWorld&) = delete;
    ProjectileWorld& operator=(const ProjectileWorld&) = delete;

    // A Fire message from the owner of shooterSlot. A message too short for its layout, or
    // that is not a Fire, changes nothing.
    void fire(int shooterSlot, std::span<const std::uint8_t> message);
    // Moves every projectile on to the present and resolves hits and expiries.
    void step();
    void changeScore(int shooter, int victim);
    // Where kills and scores are logged; null: nowhere.
    void setLog(MatchLog* matchLog) { log = matchLog; }

    const Projectile& projectile(int index) const { return slots[index]; }
    bool anyInFlight() const;
    int nextSlot() const { return cursor; }

private:
    void stepProjectile(int index, std::int64_t nowMs);
    int directHitTarget(const Projectile& projectile, double travelBefore, Vector3 a,
                        Vector3 b) const;
    void blast(const Projectile& projectile, int index, Vector3 point, int exceptSlot);

    const PlayerTable& players;
    std::array<Projectile, SlotCount> slots;
    int cursor = 0;
    int inFlight = 0;  // the slots active
    std::int64_t lastStepMs;
    BitBuffer outBuffer;
    MatchTransport* facade;
    const TimeSource& clock;
    MatchLog* log = nullptr;
};
