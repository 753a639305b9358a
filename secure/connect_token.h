#pragma once
// Connect tokens: what a backend hands a client so that the client may open a secure session
// with one of a list of servers. The backend and the servers share one key; the client never
// sees it. A token is 1024 bytes: public fields the client reads (servers, its session keys,
// expiry), and a private part sealed with the shared key (XChaCha20-Poly1305) that the client
// passes on untouched in its connection request, and that only a server can open. The byte
// layout is in docs/SECURITY.md ("Connect tokens"); tools/token_tool/mint_token.py mints the
// same bytes from a backend written in Python.
//
// Everything here is plain functions over bytes: no socket, no clock (the caller says what time
// it is), no state beyond libsodium's.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/transport_types.h"

// A 32-byte key: the backend's and servers' shared token key, or a session key of one direction.
using SecureKey = std::array<std::uint8_t, 32>;

inline constexpr std::uint8_t TokenVersion = 1;
inline constexpr std::size_t MaxServers = 32;
inline constexpr std::size_t MaxUserData = 256;

inline constexpr std::size_t TokenNonceBytes = 24;
inline constexpr std::size_t PrivateTokenBytes = 528;        // the plaintext
inline constexpr std::size_t SealedPrivateTokenBytes = 544;  // the plaintext and its 16-byte tag
inline constexpr std::size_t PublicTokenBytes = 1024;
inline constexpr std::size_t TokenAssociatedDataBytes = 17;  // version, protocol id, expiry

using TokenNonce = std::array<std::uint8_t, TokenNonceBytes>;
using SealedPrivateToken = std::array<std::uint8_t, SealedPrivateTokenBytes>;

struct ConnectTokenData {
    std::uint64_t protocolId = 0;
    std::uint64_t createdAt = 0;       // unix seconds
    std::uint64_t expiresAt = 0;       // unix seconds; the token is refused from this second on
    std::uint32_t timeoutSeconds = 0;  // a session silent this long is over
    std::vector<PeerAddress> servers;  // 1..MaxServers
    std::uint64_t clientId = 0;
    SecureKey clientToServerKey{};
    SecureKey serverToClientKey{};
    std::vector<std::uint8_t> userData;  // 0..MaxUserData bytes, for the game server to read
};

// The 1024 bytes of a token, with a random nonce. Empty when the data cannot be a token: no
// server or more than MaxServers, more than MaxUserData bytes of user data, or libsodium not
// ready.
std::vector<std::uint8_t> mintToken(const ConnectTokenData& data, const SecureKey& sharedKey);

// The same with a nonce the caller chooses, for tests and seeds only: a nonce must never be used
// twice with one key. False (and `token` left empty) where mintToken would return nothing.
bool mintTokenWithNonce(const ConnectTokenData& data, const SecureKey& sharedKey,
                        const TokenNonce& nonce, std::vector<std::uint8_t>& token);

// What the client reads of a token, without the key.
struct PublicToken {
    std::uint64_t protocolId = 0;
    std::uint64_t createdAt = 0;
    std::uint64_t expiresAt = 0;
    TokenNonce nonce{};
    SealedPrivateToken sealed{};
    std::uint32_t timeoutSeconds = 0;
    std::vector<PeerAddress> servers;  // 1..MaxServers
    SecureKey clientToServerKey{};
    SecureKey serverToClientKey{};
};

// None unless `size` is exactly PublicTokenBytes, the magic and version are right and the server
// count is 1..MaxServers. The padding is not looked at.
std::optional<PublicToken> readPublicToken(const std::uint8_t* data, std::size_t size);

enum class TokenCheck {
    Ok,
    WrongSize,         // the nonce or the sealed part is not of its fixed size
    WrongVersion,      // not TokenVersion
    WrongProtocol,     // not the protocol id this server runs
    Expired,           // nowSeconds >= expiresAt
    BadSeal,           // not sealed with this key for these fields, or sealed nonsense
    NotForThisServer,  // this server's address is not in the token's list
};

const char* tokenCheckName(TokenCheck check);

// The server's side, from the fields a connection request carries. The cheapest checks come
// first, so that a flood of stale or foreign requests costs no decryption: sizes, version,
// protocol id, expiry, then the seal, then `self` in the sealed list of servers. On Ok, `out`
// holds the token's data: protocol id and expiry as given (the seal vouches for them), createdAt
// 0 (a request does not carry it), the rest from the private part. On anything else `out` is left
// alone.
TokenCheck openPrivateToken(std::uint8_t version, std::uint64_t protocolId, std::uint64_t expiresAt,
                            std::span<const std::uint8_t> nonce,
                            std::span<const std::uint8_t> sealed, const SecureKey& key,
                            std::uint64_t expectedProtocol, std::uint64_t nowSeconds,
                            PeerAddress self, ConnectTokenData& out);

// Key files: one line, the key's 64 hex digits in lower case, and a newline; nothing else.
// readKeyFile refuses anything else with a one-line reason in `error`. writeKeyFile makes the
// file readable by its owner only (0600) and refuses to replace a file that is there already.
bool readKeyFile(const std::string& path, SecureKey& key, std::string& error);
bool writeKeyFile(const std::string& path, const SecureKey& key, std::string& error);

// A fresh random key (all zero when libsodium cannot start, which sodiumReady reports).
SecureKey makeKey();

// The key as a key file's 64 digits and back (the text without its newline).
std::string keyToHex(const SecureKey& key);
bool keyFromHex(std::string_view text, SecureKey& key);
