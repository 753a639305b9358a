#pragma once
// The fixed keys and protocol id of the secure-packet fuzz targets, and the valid packets their
// seeds start from: the seeds are sealed under these keys, so that the fuzzer starts past the
// tags and alters packets that open.

#include <array>
#include <cstdint>
#include <vector>

#include "secure/secure_packets.h"

inline constexpr std::uint64_t FuzzProtocol = 0x5EC0DE0000000001ull;
inline constexpr std::uint64_t FuzzChallengeSequence = 41;
inline constexpr PeerAddress FuzzClient{0x0A00000Au, 50123};

inline SecureKey fuzzKey(std::uint8_t seed) {
    SecureKey key;
    for (std::size_t i = 0; i < key.size(); ++i) {
        key[i] = static_cast<std::uint8_t>(seed * 37 + i);
    }
    return key;
}

inline const SecureKey FuzzClientToServerKey = fuzzKey(1);
inline const SecureKey FuzzServerToClientKey = fuzzKey(2);
inline const SecureKey FuzzChallengeKey = fuzzKey(3);

inline ChallengeToken fuzzChallengeToken(std::uint16_t userDataLength) {
    ChallengeToken token;
    token.clientId = 99;
    token.tokenNonce.fill(0x42);
    token.expiresAt = 2'000'000'000;
    token.timeoutSeconds = 10;
    token.clientToServerKey = FuzzClientToServerKey;
    token.serverToClientKey = FuzzServerToClientKey;
    token.clientAddress = FuzzClient;
    token.userDataLength = userDataLength;
    for (std::size_t i = 0; i < userDataLength && i < token.userData.size(); ++i) {
        token.userData[i] = static_cast<std::uint8_t>(i);
    }
    return token;
}

inline SealedChallengeToken fuzzSealedChallengeToken(std::uint16_t userDataLength) {
    SealedChallengeToken sealed{};
    sealChallengeToken(fuzzChallengeToken(userDataLength), FuzzChallengeSequence, FuzzChallengeKey,
                       FuzzProtocol, sealed);
    return sealed;
}
