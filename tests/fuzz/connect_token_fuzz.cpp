// Connect tokens as hostile input, three ways: the input as a token a client was handed
// (readPublicToken, then the server's openPrivateToken on the fields a request copies from it);
// the input cut into a request's fields of any size; and the input's first 528 bytes sealed with
// the server's key, so that the reading of an authentic private part sees any bytes at all.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "fuzz/token_fuzz_support.h"
#include "secure/sodium_ready.h"

namespace {

std::uint64_t read64(const std::uint8_t* at) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
        value = value << 8 | at[i];
    }
    return value;
}

void openAsToken(const std::uint8_t* data, std::size_t size, const SecureKey& key) {
    const std::optional<PublicToken> token = readPublicToken(data, size);
    if (!token) {
        return;
    }
    ConnectTokenData out;
    for (const PeerAddress& self : {FuzzTokenServer, token->servers.front()}) {
        openPrivateToken(TokenVersion, token->protocolId, token->expiresAt, token->nonce,
                         token->sealed, key, FuzzTokenProtocol, FuzzTokenNow, self, out);
    }
}

void openAsRequestFields(const std::uint8_t* data, std::size_t size, const SecureKey& key) {
    if (size < 17) {
        return;
    }
    const std::span<const std::uint8_t> rest(data + 17, size - 17);
    const std::size_t nonceBytes = std::min<std::size_t>(rest.size(), TokenNonceBytes);
    ConnectTokenData out;
    openPrivateToken(data[0], read64(data + 1), read64(data + 9), rest.first(nonceBytes),
                     rest.subspan(nonceBytes), key, read64(data + 1), FuzzTokenNow, FuzzTokenServer,
                     out);
}

void openSealedInput(const std::uint8_t* data, std::size_t size, const SecureKey& key) {
    std::uint8_t plain[PrivateTokenBytes] = {};
    std::memcpy(plain, data, std::min(size, sizeof plain));
    const TokenNonce nonce{};
    const std::uint8_t ad[TokenAssociatedDataBytes] = {
        TokenVersion, 8, 7, 6, 5, 4, 3, 2, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F};
    SealedPrivateToken sealed;
    unsigned long long sealedBytes = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &sealedBytes, plain, sizeof plain, ad,
                                               sizeof ad, nullptr, nonce.data(), key.data());
    ConnectTokenData out;
    const PeerAddress self = {
        plain[13] | plain[14] << 8 | plain[15] << 16 | static_cast<std::uint32_t>(plain[16]) << 24,
        static_cast<std::uint16_t>(plain[17] | plain[18] << 8)};
    openPrivateToken(TokenVersion, FuzzTokenProtocol, 0x7FFFFFFFFFFFFFFFull, nonce, sealed, key,
                     FuzzTokenProtocol, FuzzTokenNow, self, out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const SecureKey key = fuzzTokenKey();
    if (!sodiumReady()) {
        return 0;
    }
    openAsToken(data, size, key);
    openAsRequestFields(data, size, key);
    openSealedInput(data, size, key);
    return 0;
}
