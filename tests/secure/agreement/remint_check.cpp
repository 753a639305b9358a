// remint_check TOKEN KEY: opens a token minted elsewhere (tools/token_tool/mint_token.py) and
// mints the same data with the same nonce here. Passes (0) when the private part opens and the
// two are the same 1024 bytes, padding and all; prints the opened fields either way.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "secure/connect_token.h"

// Exits with 2 on a wrong argument count, 1 on a failed step or a mismatch, and 0 on a match. A
// file that cannot be read leaves the token empty, so it ends at the first check as "0 bytes".
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: remint_check TOKEN KEY\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::vector<std::uint8_t> token((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
    const std::optional<PublicToken> read = readPublicToken(token.data(), token.size());
    if (!read) {
        std::fprintf(stderr, "%s: not a connect token (%zu bytes)\n", argv[1], token.size());
        return 1;
    }
    SecureKey key{};
    std::string error;
    if (!readKeyFile(argv[2], key, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    ConnectTokenData data;
    // The token's own creation time stands in for the clock, so one minted long ago is not refused
    // as expired. The last listed server serves as this server's address; back() needs a list that
    // is not empty, and readPublicToken refuses a count of 0.
    const TokenCheck check =
        openPrivateToken(TokenVersion, read->protocolId, read->expiresAt, read->nonce, read->sealed,
                         key, read->protocolId, read->createdAt, read->servers.back(), data);
    if (check != TokenCheck::Ok) {
        std::fprintf(stderr, "the private part does not open: %s\n", tokenCheckName(check));
        return 1;
    }
    // Opening leaves createdAt at 0, as the private part does not carry it. Without this copy the
    // printed lifetime and the minted public part would both be wrong.
    data.createdAt = read->createdAt;
    std::printf("client id %llu, %zu servers, %zu bytes of user data, lifetime %llu s\n",
                static_cast<unsigned long long>(data.clientId), data.servers.size(),
                data.userData.size(),
                static_cast<unsigned long long>(data.expiresAt - data.createdAt));
    std::vector<std::uint8_t> again;
    if (!mintTokenWithNonce(data, key, read->nonce, again)) {
        std::fprintf(stderr, "cannot mint the opened data again\n");
        return 1;
    }
    // Both buffers are 1024 bytes here: readPublicToken accepts no other size, and a successful
    // mint yields that size.
    for (std::size_t i = 0; i < token.size(); ++i) {
        if (token[i] != again[i]) {
            std::fprintf(stderr, "the tokens differ first at byte %zu: %u here, %u there\n", i,
                         again[i], token[i]);
            return 1;
        }
    }
    std::printf("the same 1024 bytes\n");
    return 0;
}
