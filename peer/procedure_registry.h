#pragma once
// Procedures that connected systems may run by name, and the RemoteCall message that names one.
//
// RemoteCall on the wire, in bit order (no alignment, no padding):
//   MessageId 5            8 bits
//   name length n          compressed 8-bit
//   name                   n x 5 bits: upper-case letter minus 'A' (26..31 read as '['..'_')
//   argument bit count b   compressed 32-bit
//   arguments              b bits, only when b > 0
//
// Names are stored upper-cased, so registration and lookup ignore case. Any characters may be
// registered, but only letters can travel, so only letter names can be called. The caller hears
// nothing back: an unknown name or a damaged call is dropped in silence.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "foundation/lock_ranking.h"
#include "foundation/transport_types.h"
#include "peer/service_callbacks.h"

class BitBuffer;

inline constexpr int kMaxProcedureNameLength = 255;

// Writes a RemoteCall into message (normally empty). False, with message in an undefined state,
// when the name is null, longer than kMaxProcedureNameLength or holds anything but letters.
// The argument count is sent as 0 when arguments is null.
bool writeRemoteCall(BitBuffer& message, const char* name, const std::uint8_t* arguments,
                     std::int32_t bitLength, bool rightAligned);

// Registration runs on application threads while the update thread looks names up, so every
// access holds the registry's lock; a lookup keeps it only to copy the function pointer and the
// procedure itself runs unlocked (it may register or call procedures itself).
class ProcedureRegistry {
public:
    // Ignored for a null or empty name, a null procedure, or a name too long to ever be called.
    // A name already registered (in any case) keeps its first procedure.
    void registerProcedure(const char* name, RemoteProcedure procedure);
    void unregisterProcedure(const char* name);
    void clear();
    // Exact match on an upper-case name; null when absent.
    RemoteProcedure find(const std::string& upperCaseName) const;

    // Runs the procedure a RemoteCall message names, on the calling thread. True when one ran;
    // false for anything malformed, truncated or unknown, in which case nothing ran.
    bool handleRemoteCall(const std::uint8_t* bytes, std::int32_t byteLength,
                          PeerAddress caller) const;

private:
    mutable RankedMutex<LockRank::ProcedureRegistry> lock_;
    // std::string orders byte-wise as unsigned chars, the order strcmp gives.
    std::map<std::string, RemoteProcedure> entries_;
};
