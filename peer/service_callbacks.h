#pragma once
// What an application hands the peer's services: a remote procedure (ProcedureRegistry) and the
// comparison of a shared block (SharedBlockTable), and the key of a block alone in its group.

#include <cstdint>

#include "foundation/transport_types.h"

// Argument bits (packed from the top bit of the first byte, or null), their count, the caller.
// The bytes belong to the peer and live only for the call.
using RemoteProcedure = void (*)(const std::uint8_t* argumentBytes, std::int32_t bitLength,
                                 PeerAddress caller);

// Decides whether a watched block counts as changed against its last sent copy.
using BlockCompare = bool (*)(const void* block, const void* lastSent);

inline constexpr std::uint16_t NoKey = 0xFFFF;
