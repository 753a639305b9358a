#pragma once
// What the connect-token fuzz target and its seeds share: the key the seeds are sealed with, and
// the server that opens them.

#include "secure/connect_token.h"

inline SecureKey fuzzTokenKey() {
    SecureKey key;
    for (std::size_t i = 0; i < key.size(); ++i) {
        key[i] = static_cast<std::uint8_t>(0x5A ^ (i * 13));
    }
    return key;
}

inline constexpr std::uint64_t FuzzTokenProtocol = 0x0102030405060708ull;
inline constexpr std::uint64_t FuzzTokenNow = 1'700'000'000;
inline constexpr PeerAddress FuzzTokenServer{0x0100007Fu, 47800};  // 127.0.0.1
