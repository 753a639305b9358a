// A challenge as a client reads it, under a fixed server-to-client key, and the challenge token
// inside as the server opens it, under a fixed challenge key. The first byte chooses what the
// rest is: 0, a whole challenge packet; 1, a sealed challenge token (after its challenge
// sequence, 8 bytes); 2, a challenge token's plaintext, sealed here under the challenge key so
// that the reading of its fields is reached too.

#include <sodium.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/secure_fuzz_support.h"
#include "secure/sodium_ready.h"

namespace {

void openToken(const SealedChallengeToken& sealed, std::uint64_t challengeSequence) {
    ChallengeToken token;
    if (openChallengeToken(sealed, challengeSequence, FuzzChallengeKey, FuzzProtocol, token) !=
        PacketCheck::Ok) {
        return;
    }
    if (token.userDataLength > ChallengeUserDataBytes) {
        __builtin_trap();
    }
    SealedChallengeToken again{};
    if (!sealChallengeToken(token, challengeSequence, FuzzChallengeKey, FuzzProtocol, again) ||
        again != sealed) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || !sodiumReady()) {
        return 0;
    }
    const std::uint8_t mode = data[0] % 3;
    const std::uint8_t* rest = data + 1;
    const std::size_t restSize = size - 1;
    if (mode == 0) {
        ChallengePacket challenge;
        if (readChallenge({rest, restSize}, FuzzServerToClientKey, FuzzProtocol, challenge) ==
            PacketCheck::Ok) {
            openToken(challenge.sealedToken, challenge.challengeSequence);
        }
        return 0;
    }
    if (restSize < 8) {
        return 0;
    }
    std::uint64_t challengeSequence = 0;
    for (int i = 0; i < 8; ++i) {
        challengeSequence |= std::uint64_t{rest[i]} << (8 * i);
    }
    SealedChallengeToken sealed{};
    if (mode == 1) {
        std::memcpy(sealed.data(), rest + 8, std::min(restSize - 8, sealed.size()));
    } else {
        // The plaintext as the challenge key would seal it; missing bytes are zeros.
        std::uint8_t plain[ChallengeTokenBytes] = {};
        std::memcpy(plain, rest + 8, std::min(restSize - 8, sizeof plain));
        std::uint8_t associated[PacketAssociatedDataBytes] = {
            static_cast<std::uint8_t>(PacketKind::Challenge), PacketVersion};
        for (int i = 0; i < 8; ++i) {
            associated[2 + i] = static_cast<std::uint8_t>(FuzzProtocol >> (8 * i));
        }
        std::uint8_t nonce[12] = {};
        std::memcpy(nonce + 4, rest, 8);
        crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), nullptr, plain, sizeof plain,
                                                  associated, sizeof associated, nullptr, nonce,
                                                  FuzzChallengeKey.data());
    }
    openToken(sealed, challengeSequence);
    return 0;
}
