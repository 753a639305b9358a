#pragma once
// One published picture of the running server: what the status endpoint serves. The main loop
// builds a new one every 10 ms and never changes it afterwards, so readers on other threads
// share it without a lock.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "delivery/delivery_layer.h"
#include "game/player_table.h"
#include "game/vector3.h"
#include "peer/transport_figures.h"
#include "server/operations/secure_gate.h"

struct PlayerStatus {
    int slot = 0;
    std::string address;            // dotted address and port, "127.0.0.1:50000"
    std::int32_t roundTripMs = -1;  // the transport's average; -1 before the first sample
    int score = 0;
    int health = 0;
    std::uint32_t connectedForMs = 0;
    bool dead = false;
    Vector3 position{};  // as the player last reported it
    // Which of the slot's successive players this is: numbered from 1 in the order the
    // collector first saw them, over all slots.
    std::uint64_t occupant = 0;
    // The connection's envelopes sent and sent again; none before the transport reports them.
    std::optional<ConnectionFigures> delivery{};
};

// A projectile in flight, where it is at the snapshot's time.
struct ProjectileStatus {
    int shooter = 0;
    Vector3 position{};
};

// One line of the status page's feed: a player joined, left or died.
struct FeedEvent {
    enum class Kind { Join, Leave, Death };
    std::uint64_t uptimeMs = 0;
    Kind kind = Kind::Join;
    int slot = 0;
    std::uint64_t occupant = 0;
    // A death's shooter, by slot and occupant (the player's own for a death by its own shot).
    int bySlot = -1;
    std::uint64_t byOccupant = 0;
};
inline constexpr std::size_t FeedLength = 20;

// Totals from the process start; rates over the last whole second.
struct TrafficFigures {
    std::uint64_t datagramsIn = 0;
    std::uint64_t datagramsOut = 0;
    std::uint64_t bytesIn = 0;
    std::uint64_t bytesOut = 0;
    double datagramsInPerSecond = 0;
    double datagramsOutPerSecond = 0;
    double bytesInPerSecond = 0;
    double bytesOutPerSecond = 0;
};

inline constexpr int MessageKindCount = 256;

struct ServerStatus {
    std::string mapName;
    std::uint16_t port = 0;
    std::uint64_t uptimeMs = 0;
    std::string timingProfile;
    std::string version;
    std::vector<PlayerStatus> players;  // in slot order
    std::vector<ProjectileStatus> projectiles;
    std::vector<FeedEvent> feed;  // the last FeedLength, oldest first
    std::uint64_t joins = 0;
    std::uint64_t leaves = 0;
    std::uint64_t losses = 0;
    double resendRatio = 0;  // averaged over the connections that sent anything
    TrafficFigures traffic;
    // Messages the game took from the transport, by identifier (behind a Timestamp prefix).
    std::array<std::uint64_t, MessageKindCount> messagesByKind{};
    // The delivery layers' drops since the server started: those of the connections open now,
    // and those of the connections gone before them, which the transport no longer counts.
    DeliveryDropCounts dropsSinceStart;
    // Secure mode's sessions and drops; none without secure mode, and nothing of it is shown.
    std::optional<SecureFigures> secure;
};

// One point of the status page's charts, taken once a second.
struct HistorySample {
    std::uint64_t uptimeMs = 0;
    double bytesInPerSecond = 0;
    double bytesOutPerSecond = 0;
    std::array<std::int32_t, PlayerTable::SlotCount>
        roundTripMs{};  // by slot; -1 for an empty slot or no sample
    std::array<std::uint64_t, PlayerTable::SlotCount> occupants{};  // by slot; 0 for empty
};
