#pragma once
// The packets of a secure session, written and read in buffers the caller owns: nothing here
// allocates, keeps state or reads a clock. All integers are little-endian.
//
//   kind (byte 0)   layout                                                       bytes
//   Request 1       kind | version | protocolId u64 | expiresAt u64 |             1100
//                   token nonce 24 | sealed private token 544 | zeros
//   Challenge 2     kind | sequence u64 | sealed(challengeSequence u64 |            421
//                   sealed challenge token 388) | tag 16
//   Response 3      kind | challengeSequence u64 | sealed challenge token 388 |      413
//                   tag 16 (over nothing)
//   Payload 4       kind | sequence u64 | sealed(inner datagram) | tag 16        25 + body
//   KeepAlive 5     kind | sequence u64 | tag 16                                      25
//   Disconnect 6    kind | sequence u64 | tag 16                                      25
//   PathChallenge 7 kind | sequence u64 | sealed(8 random bytes) | tag 16             33
//   PathResponse 8  kind | sequence u64 | sealed(8 random bytes) | tag 16             33
//
// "sealed" is ChaCha20-Poly1305-IETF under the key of the packet's direction (client to server
// or server to client, both from the connect token), with the nonce 4 zero bytes | sequence u64
// and the associated data kind | version | protocolId u64 (10 bytes). The version and the
// protocol id are not on the wire after the request: a packet of another version or protocol
// fails its tag.
//
// The challenge token is sealed by the server, for itself, under a random challenge key that
// never leaves it, with the nonce 4 zero bytes | challengeSequence u64 and the associated data of
// a Challenge packet (the token travels in the Challenge and comes back unchanged in the
// Response, so it is bound to one kind). The client cannot read it; it only echoes it. The
// response's tag is sealed over an empty message under the client-to-server key, nonce
// 4 zero bytes | challengeSequence u64, associated data: the Response's 10 bytes |
// challengeSequence u64 | the sealed challenge token.
//
// Every reader checks the size first, then the bytes in the clear, then (only then) the tag, and
// says why it refused. The server answers a 1100-byte request with a 421-byte challenge, so it
// never sends more than it was sent.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "foundation/transport_types.h"

// A 32-byte key (the same alias as the connect token's).
using SecureKey = std::array<std::uint8_t, 32>;

enum class PacketKind : std::uint8_t {
    Request = 1,
    Challenge = 2,
    Response = 3,
    Payload = 4,
    KeepAlive = 5,
    Disconnect = 6,
    PathChallenge = 7,
    PathResponse = 8,
};

inline constexpr std::uint8_t PacketVersion = 1;
inline constexpr std::size_t PacketAssociatedDataBytes = 10;  // kind, version, protocol id
inline constexpr std::size_t PacketTagBytes = 16;
inline constexpr std::size_t PacketHeaderBytes = 9;  // kind, sequence
inline constexpr std::size_t PacketOverheadBytes = PacketHeaderBytes + PacketTagBytes;  // 25

inline constexpr std::size_t RequestBytes = 1100;
inline constexpr std::size_t RequestNonceBytes = 24;    // the connect token's nonce
inline constexpr std::size_t RequestSealedBytes = 544;  // the connect token's sealed private part
inline constexpr std::size_t RequestUsedBytes = 1 + 1 + 8 + 8 + 24 + 544;  // the rest is zeros

inline constexpr std::size_t ChallengeUserDataBytes = 256;
inline constexpr std::size_t ChallengeTokenBytes = 372;  // the plaintext
inline constexpr std::size_t SealedChallengeTokenBytes = ChallengeTokenBytes + PacketTagBytes;
inline constexpr std::size_t ChallengeBodyBytes = 8 + SealedChallengeTokenBytes;         // 396
inline constexpr std::size_t ChallengeBytes = PacketOverheadBytes + ChallengeBodyBytes;  // 421
inline constexpr std::size_t ResponseBytes = 1 + 8 + SealedChallengeTokenBytes + PacketTagBytes;
inline constexpr std::size_t PathBodyBytes = 8;

using SealedChallengeToken = std::array<std::uint8_t, SealedChallengeTokenBytes>;

// Why a packet was refused. Each reader says which it checked; Ok is the only acceptance.
enum class PacketCheck {
    Ok,
    WrongSize,      // not the kind's size, shorter than a header and tag, or larger than the buffer
    WrongKind,      // byte 0 is not a kind this reader takes
    WrongVersion,   // a request's version is not PacketVersion
    WrongProtocol,  // a request's protocol id is not the one expected
    WrongPadding,   // a request's padding is not all zero
    BadTag,         // the tag does not verify under this key, protocol id and header
    BadToken,       // the challenge token does not open under the challenge key, or holds nonsense
    WrongAddress,   // a response from an address other than the one its challenge went to
};

const char* packetCheckName(PacketCheck check);

// The kind in byte 0, or none for an empty packet or a byte that is no kind.
std::optional<PacketKind> packetKindOf(std::span<const std::uint8_t> packet);

// True for the kinds sealed under a direction's key with a sequence (all but Request, Response).
bool isSealedKind(PacketKind kind);

// --- Request ---

struct RequestPacket {
    std::uint64_t expiresAt = 0;
    std::array<std::uint8_t, RequestNonceBytes> tokenNonce{};
    std::array<std::uint8_t, RequestSealedBytes> sealedToken{};  // not opened here
};

// RequestBytes into out (0 when out is smaller).
std::size_t writeRequest(std::uint64_t protocolId, std::uint64_t expiresAt,
                         std::span<const std::uint8_t, RequestNonceBytes> tokenNonce,
                         std::span<const std::uint8_t, RequestSealedBytes> sealedToken,
                         std::span<std::uint8_t> out);

// Size, kind, version, protocol id and zero padding, in that order; the token is left sealed.
// The caller opens it with the key it shares with the backend, passing PacketVersion as the
// token's version. `out` is written only on Ok.
PacketCheck readRequest(std::span<const std::uint8_t> packet, std::uint64_t expectedProtocol,
                        RequestPacket& out);

// --- Sealed packets (Challenge, Payload, KeepAlive, Disconnect, PathChallenge, PathResponse) ---

// The size of a sealed kind's body: any for Payload, 0 for KeepAlive and Disconnect, 8 for the
// path probes, ChallengeBodyBytes for a Challenge.
bool bodySizeFits(PacketKind kind, std::size_t bodyBytes);

// body.size() + PacketOverheadBytes into out; 0 when kind is not a sealed kind, the body's size
// does not fit the kind, out is too small or libsodium cannot start.
std::size_t sealPacket(PacketKind kind, std::uint64_t sequence, std::span<const std::uint8_t> body,
                       const SecureKey& key, std::uint64_t protocolId, std::span<std::uint8_t> out);

struct OpenedPacket {
    PacketKind kind = PacketKind::Payload;
    std::uint64_t sequence = 0;
    std::size_t bodyBytes = 0;  // at the front of the caller's body buffer
};

// Kind and size first (no crypto for a packet of the wrong kind or size, or one whose body would
// not fit `body`), then the tag. On Ok the body is in body[0, out.bodyBytes); on anything else
// `out` and `body` hold nothing of the packet. The caller checks the sequence against its replay
// window before (mayAccept) and records it after (accept).
PacketCheck openPacket(std::span<const std::uint8_t> packet, const SecureKey& key,
                       std::uint64_t protocolId, std::span<std::uint8_t> body, OpenedPacket& out);

// --- Challenge token ---

// What the server keeps, sealed, in its challenge, so that it holds no state for a client until
// the client answers.
struct ChallengeToken {
    std::uint64_t clientId = 0;
    std::array<std::uint8_t, RequestNonceBytes> tokenNonce{};  // the connect token's identity
    std::uint64_t expiresAt = 0;                               // the connect token's expiry
    std::uint32_t timeoutSeconds = 0;
    SecureKey clientToServerKey{};
    SecureKey serverToClientKey{};
    PeerAddress clientAddress;
    std::uint16_t userDataLength = 0;  // 0..ChallengeUserDataBytes
    std::array<std::uint8_t, ChallengeUserDataBytes> userData{};
};

// False (out untouched) when userDataLength is over ChallengeUserDataBytes or libsodium cannot
// start. challengeSequence must never repeat under one challenge key.
bool sealChallengeToken(const ChallengeToken& token, std::uint64_t challengeSequence,
                        const SecureKey& challengeKey, std::uint64_t protocolId,
                        std::span<std::uint8_t, SealedChallengeTokenBytes> out);

// BadToken unless the token was sealed by sealChallengeToken with these arguments and holds a
// user data length in range; `out` is written only on Ok.
PacketCheck openChallengeToken(std::span<const std::uint8_t, SealedChallengeTokenBytes> sealed,
                               std::uint64_t challengeSequence, const SecureKey& challengeKey,
                               std::uint64_t protocolId, ChallengeToken& out);

// --- Challenge (server to client) ---

struct ChallengePacket {
    std::uint64_t sequence = 0;  // the packet's, in the server-to-client numbering
    std::uint64_t challengeSequence = 0;
    SealedChallengeToken sealedToken{};
};

// ChallengeBytes into out, sealed under the server-to-client key; 0 as sealPacket.
std::size_t writeChallenge(std::uint64_t sequence, std::uint64_t challengeSequence,
                           std::span<const std::uint8_t, SealedChallengeTokenBytes> sealedToken,
                           const SecureKey& serverToClientKey, std::uint64_t protocolId,
                           std::span<std::uint8_t> out);

// As openPacket, for a Challenge only; `out` is written only on Ok.
PacketCheck readChallenge(std::span<const std::uint8_t> packet, const SecureKey& serverToClientKey,
                          std::uint64_t protocolId, ChallengePacket& out);

// --- Response (client to server) ---

struct ResponsePacket {
    std::uint64_t challengeSequence = 0;
    SealedChallengeToken sealedToken{};
    std::array<std::uint8_t, PacketTagBytes> tag{};
};

// ResponseBytes into out, the tag under the client-to-server key; 0 when out is too small or
// libsodium cannot start.
std::size_t writeResponse(std::uint64_t challengeSequence,
                          std::span<const std::uint8_t, SealedChallengeTokenBytes> sealedToken,
                          const SecureKey& clientToServerKey, std::uint64_t protocolId,
                          std::span<std::uint8_t> out);

// Size and kind only: nothing else of a response can be checked without the challenge key.
PacketCheck readResponse(std::span<const std::uint8_t> packet, ResponsePacket& out);

// Opens the challenge token under the server's challenge key (BadToken), then checks the tag
// under the client-to-server key found inside (BadTag) and that `from` is the address the
// challenge went to (WrongAddress). `out` is written only on Ok. The connect token's expiry and
// single use are the caller's to check, from `out`.
PacketCheck verifyResponse(const ResponsePacket& response, const SecureKey& challengeKey,
                           std::uint64_t protocolId, PeerAddress from, ChallengeToken& out);
