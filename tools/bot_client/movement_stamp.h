#pragma once
// What a bot hides in the two state vectors of its PlayerState, which the server relays to the
// other players without interpreting them: which run and bot sent it, its sequence number and
// the time it was sent. All bots of a run live in one process and share one clock, so the
// receiving bot measures the relay latency by subtracting the send time from its own clock.
//
//   stateVector2 = (sendTimeUs / 2^24, sendTimeUs % 2^24, sequence % 2^24)
//   stateVector3 = (runTag % 2^24, botIndex, StampMarker)
//
// Every component is a whole number below 2^24, which a float holds exactly, so the stamp
// survives a server that copies the vectors as floats rather than as bytes, and no component
// can be a NaN that a float copy might alter.

#include <cstdint>
#include <optional>

#include "tools/bot_client/client_messages.h"

struct MovementStamp {
    std::uint32_t runTag = 0;      // kept modulo 2^24
    std::uint32_t botIndex = 0;    // below 2^24
    std::uint64_t sendTimeUs = 0;  // below 2^48 (about 8.9 years)
    std::uint32_t sequence = 0;    // kept modulo 2^24
};

inline constexpr std::uint32_t StampFieldLimit = 1u << 24;

void encodeMovementStamp(const MovementStamp& stamp, Vector3& stateVector2, Vector3& stateVector3);

// None unless both vectors hold a stamp (marker present, every component a whole number in
// range); a state from a player outside this program decodes as none.
std::optional<MovementStamp> decodeMovementStamp(Vector3 stateVector2, Vector3 stateVector3);

// Sequence numbers wrap at 2^24: how far `later` is ahead of `earlier`, negative when behind.
std::int32_t stampSequenceDistance(std::uint32_t earlier, std::uint32_t later);
