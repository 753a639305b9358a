/*
 * Turns the handshake and session packets of a secure connection into bytes and back. A request
 * goes out in the clear; the challenge that answers it is sealed and carries a token encrypted
 * under a separate challenge key; the response returns that token with a tag made with the
 * client's session key. Other packets go through sealPacket and openPacket, which the challenge
 * also uses. Nothing is remembered between calls: the caller supplies the sequence numbers, which
 * become the nonces, and has to refuse repeated ones itself.
 */
#include "secure/secure_packets.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "secure/sodium_ready.h"

// Keys are handed to libsodium as bare pointers, so their length has to be settled here.
static_assert(crypto_aead_chacha20poly1305_ietf_KEYBYTES == std::tuple_size_v<SecureKey>);
static_assert(crypto_aead_chacha20poly1305_ietf_NPUBBYTES == 12);
static_assert(crypto_aead_chacha20poly1305_ietf_ABYTES == PacketTagBytes);
// A sealed token is 372 + 16 = 388 bytes. That makes a response 1 + 8 + 388 + 16 = 413 and a
// challenge 9 + 8 + 388 + 16 = 421.
static_assert(ChallengeBytes == 421 && ResponseBytes == 413 && ChallengeTokenBytes == 372);

namespace {

using Nonce = std::array<std::uint8_t, crypto_aead_chacha20poly1305_ietf_NPUBBYTES>;
using AssociatedData = std::array<std::uint8_t, PacketAssociatedDataBytes>;

// The put and get helpers fix the order at low byte first by shifting, so packets read the same on
// any machine. They check no bounds; the callers use fixed offsets in buffers of known size.
void putU16(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}

void putU32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

void putU64(std::uint8_t* at, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

std::uint16_t getU16(const std::uint8_t* at) {
    return static_cast<std::uint16_t>(at[0] | (at[1] << 8));
}

std::uint32_t getU32(const std::uint8_t* at) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        // Widened before the shift, because a plain byte would become a signed int and a shift by
        // 24 could reach its sign bit.
        value |= std::uint32_t{at[i]} << (8 * i);
    }
    return value;
}

std::uint64_t getU64(const std::uint8_t* at) {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
        value |= std::uint64_t{at[i]} << (8 * i);
    }
    return value;
}

// The first four bytes stay zero and the sequence fills the other eight: sequence 1 gives 00 00 00
// 00 01 00 and so on. A nonce is therefore only as unique as the sequence is under its key.
Nonce nonceOf(std::uint64_t sequence) {
    Nonce nonce{};
    putU64(nonce.data() + 4, sequence);
    return nonce;
}

// Sealed packets carry neither version nor protocol id; each side adds its own here, so a mismatch
// shows up as a bad tag. Covering the kind keeps a keep-alive from passing as a disconnect, as
// both have empty bodies.
AssociatedData associatedDataOf(PacketKind kind, std::uint64_t protocolId) {
    AssociatedData data{};
    data[0] = static_cast<std::uint8_t>(kind);
    data[1] = PacketVersion;
    putU64(data.data() + 2, protocolId);
    return data;
}

// The response's tag covers its packet's associated data, the challenge sequence and the token.
using ResponseAssociatedData =
    std::array<std::uint8_t, PacketAssociatedDataBytes + 8 + SealedChallengeTokenBytes>;

// writeResponse and verifyResponse both build these bytes here, and must get identical ones for
// the tag to hold. With the token included, the tag belongs to one particular challenge.
ResponseAssociatedData responseAssociatedDataOf(
    std::uint64_t protocolId, std::uint64_t challengeSequence,
    std::span<const std::uint8_t, SealedChallengeTokenBytes> sealedToken) {
    ResponseAssociatedData data{};
    const AssociatedData head = associatedDataOf(PacketKind::Response, protocolId);
    std::memcpy(data.data(), head.data(), head.size());
    putU64(data.data() + PacketAssociatedDataBytes, challengeSequence);
    std::memcpy(data.data() + PacketAssociatedDataBytes + 8, sealedToken.data(),
                sealedToken.size());
    return data;
}

// The plaintext of a challenge token, field by field as in ChallengeToken.
void encodeChallengeToken(const ChallengeToken& token, std::uint8_t* at) {
    // Each offset is the sum of the widths before it: 8 + 24 = 32, then 40, 44, 76, 108, 112, 114
    // and 116, and 256 bytes of user data end at 372. decodeChallengeToken repeats these numbers,
    // so change both together.
    putU64(at, token.clientId);
    std::memcpy(at + 8, token.tokenNonce.data(), RequestNonceBytes);
    putU64(at + 32, token.expiresAt);
    putU32(at + 40, token.timeoutSeconds);
    std::memcpy(at + 44, token.clientToServerKey.data(), 32);
    std::memcpy(at + 76, token.serverToClientKey.data(), 32);
    // The address as the socket layer keeps it, in network order, byte for byte.
    std::memcpy(at + 108, &token.clientAddress.binaryAddress, 4);
    putU16(at + 112, token.clientAddress.port);
    putU16(at + 114, token.userDataLength);
    // Copies the whole array whatever userDataLength says, so the token's size does not vary with
    // the user data.
    std::memcpy(at + 116, token.userData.data(), ChallengeUserDataBytes);
}

// Checks the length before it reads the other fields, so a token that decodes has a userDataLength
// that fits its array. After false, the token is not to be used.
bool decodeChallengeToken(const std::uint8_t* at, ChallengeToken& token) {
    token.userDataLength = getU16(at + 114);
    if (token.userDataLength > ChallengeUserDataBytes) {
        return false;
    }
    token.clientId = getU64(at);
    std::memcpy(token.tokenNonce.data(), at + 8, RequestNonceBytes);
    token.expiresAt = getU64(at + 32);
    token.timeoutSeconds = getU32(at + 40);
    std::memcpy(token.clientToServerKey.data(), at + 44, 32);
    std::memcpy(token.serverToClientKey.data(), at + 76, 32);
    std::memcpy(&token.clientAddress.binaryAddress, at + 108, 4);
    token.clientAddress.port = getU16(at + 112);
    std::memcpy(token.userData.data(), at + 116, ChallengeUserDataBytes);
    return true;
}

}  // namespace

const char* packetCheckName(PacketCheck check) {
    switch (check) {
        case PacketCheck::Ok:
            return "ok";
        case PacketCheck::WrongSize:
            return "wrong size";
        case PacketCheck::WrongKind:
            return "wrong kind";
        case PacketCheck::WrongVersion:
            return "wrong version";
        case PacketCheck::WrongProtocol:
            return "wrong protocol";
        case PacketCheck::WrongPadding:
            return "wrong padding";
        case PacketCheck::BadTag:
            return "bad tag";
        case PacketCheck::BadToken:
            return "bad challenge token";
        case PacketCheck::WrongAddress:
            return "wrong address";
    }
    return "unknown";
}

// The range test works as long as the PacketKind values run without a gap from Request to
// PathResponse. A kind added outside that range needs a bound moved here. An empty packet has no
// kind.
std::optional<PacketKind> packetKindOf(std::span<const std::uint8_t> packet) {
    if (packet.empty() || packet[0] < static_cast<std::uint8_t>(PacketKind::Request) ||
        packet[0] > static_cast<std::uint8_t>(PacketKind::PathResponse)) {
        return std::nullopt;
    }
    return static_cast<PacketKind>(packet[0]);
}

// A request is sent in the clear and a response has only a tag over clear fields, so neither has
// the layout sealPacket writes. Any other value counts as sealed.
bool isSealedKind(PacketKind kind) {
    return kind != PacketKind::Request && kind != PacketKind::Response;
}

// --- Request ---

std::size_t writeRequest(std::uint64_t protocolId, std::uint64_t expiresAt,
                         std::span<const std::uint8_t, RequestNonceBytes> tokenNonce,
                         std::span<const std::uint8_t, RequestSealedBytes> sealedToken,
                         std::span<std::uint8_t> out) {
    // Nothing is written when the packet does not fit, and 0 tells the caller there is nothing to
    // send.
    if (out.size() < RequestBytes) {
        return 0;
    }
    std::uint8_t* at = out.data();
    // Zeroing the whole packet first supplies the padding that readRequest insists on.
    std::memset(at, 0, RequestBytes);
    at[0] = static_cast<std::uint8_t>(PacketKind::Request);
    at[1] = PacketVersion;
    putU64(at + 2, protocolId);
    // Expiry and nonce go in the clear because the server needs them to open the sealed token,
    // whose tag covers the expiry.
    putU64(at + 10, expiresAt);
    std::memcpy(at + 18, tokenNonce.data(), RequestNonceBytes);
    std::memcpy(at + 42, sealedToken.data(), RequestSealedBytes);
    return RequestBytes;
}

// Parses without a key or a clock: the expiry is not compared and the token is not opened here.
// The fields are in the form openPrivateToken takes. out is filled only when all the checks have
// passed.
PacketCheck readRequest(std::span<const std::uint8_t> packet, std::uint64_t expectedProtocol,
                        RequestPacket& out) {
    if (packet.size() != RequestBytes) {
        return PacketCheck::WrongSize;
    }
    const std::uint8_t* at = packet.data();
    if (at[0] != static_cast<std::uint8_t>(PacketKind::Request)) {
        return PacketCheck::WrongKind;
    }
    if (at[1] != PacketVersion) {
        return PacketCheck::WrongVersion;
    }
    if (getU64(at + 2) != expectedProtocol) {
        return PacketCheck::WrongProtocol;
    }
    // One non-zero byte after the used part refuses the packet, so the padding cannot carry
    // anything.
    if (std::any_of(at + RequestUsedBytes, at + RequestBytes, [](std::uint8_t b) { return b; })) {
        return PacketCheck::WrongPadding;
    }
    out.expiresAt = getU64(at + 10);
    std::memcpy(out.tokenNonce.data(), at + 18, RequestNonceBytes);
    std::memcpy(out.sealedToken.data(), at + 42, RequestSealedBytes);
    return PacketCheck::Ok;
}

// --- Sealed packets ---

bool bodySizeFits(PacketKind kind, std::size_t bodyBytes) {
    // Sealing and opening share this table, so neither side handles a length the other refuses.
    // Payload has no limit here; the callers bound it by their buffers. Request and Response end
    // in false because they have no sealed body.
    switch (kind) {
        case PacketKind::Payload:
            return true;
        case PacketKind::KeepAlive:
        case PacketKind::Disconnect:
            return bodyBytes == 0;
        case PacketKind::PathChallenge:
        case PacketKind::PathResponse:
            return bodyBytes == PathBodyBytes;
        case PacketKind::Challenge:
            return bodyBytes == ChallengeBodyBytes;
        case PacketKind::Request:
        case PacketKind::Response:
            break;
    }
    return false;
}

// Kind and sequence stay readable, since the receiver needs them to rebuild the associated data
// and the nonce. The sequence must be new for this key: sealing two different packets with one
// nonce breaks both the secrecy and the tags of ChaCha20-Poly1305. A refusal leaves out untouched.
std::size_t sealPacket(PacketKind kind, std::uint64_t sequence, std::span<const std::uint8_t> body,
                       const SecureKey& key, std::uint64_t protocolId,
                       std::span<std::uint8_t> out) {
    // out is compared with the overhead before the subtraction, which is unsigned: a 10-byte
    // buffer less 25 would wrap to a huge number and let any body through.
    if (!isSealedKind(kind) || !bodySizeFits(kind, body.size()) ||
        out.size() < PacketOverheadBytes || body.size() > out.size() - PacketOverheadBytes ||
        !sodiumReady()) {
        return 0;
    }
    out[0] = static_cast<std::uint8_t>(kind);
    putU64(out.data() + 1, sequence);
    const Nonce nonce = nonceOf(sequence);
    const AssociatedData data = associatedDataOf(kind, protocolId);
    unsigned long long sealedBytes = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(out.data() + PacketHeaderBytes, &sealedBytes,
                                              body.data(), body.size(), data.data(), data.size(),
                                              nullptr, nonce.data(), key.data());
    // sealedBytes counts the ciphertext and its tag, so an empty body gives 9 + 16 = 25.
    return PacketHeaderBytes + static_cast<std::size_t>(sealedBytes);
}

// Decrypts straight into body and sets out once the tag has held; after any other result neither
// is to be used. Whether the sequence was seen before is not known here, so the caller has to
// check out.sequence.
PacketCheck openPacket(std::span<const std::uint8_t> packet, const SecureKey& key,
                       std::uint64_t protocolId, std::span<std::uint8_t> body, OpenedPacket& out) {
    // Nothing has vouched for this byte yet. It goes into the associated data below, so a changed
    // kind fails the tag.
    const std::optional<PacketKind> kind = packetKindOf(packet);
    if (!kind || !isSealedKind(*kind)) {
        return PacketCheck::WrongKind;
    }
    // The first test rules out short packets before the subtractions, which would wrap. The last
    // one keeps the plaintext inside the caller's buffer.
    if (packet.size() < PacketOverheadBytes ||
        !bodySizeFits(*kind, packet.size() - PacketOverheadBytes) ||
        packet.size() - PacketOverheadBytes > body.size()) {
        return PacketCheck::WrongSize;
    }
    // Without libsodium no tag can be checked, so the packet is refused as if its tag were wrong.
    if (!sodiumReady()) {
        return PacketCheck::BadTag;
    }
    const std::uint64_t sequence = getU64(packet.data() + 1);
    const Nonce nonce = nonceOf(sequence);
    const AssociatedData data = associatedDataOf(*kind, protocolId);
    unsigned long long bodyBytes = 0;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(body.data(), &bodyBytes, nullptr,
                                                  packet.data() + PacketHeaderBytes,
                                                  packet.size() - PacketHeaderBytes, data.data(),
                                                  data.size(), nonce.data(), key.data()) != 0) {
        return PacketCheck::BadTag;
    }
    out.kind = *kind;
    out.sequence = sequence;
    out.bodyBytes = static_cast<std::size_t>(bodyBytes);
    return PacketCheck::Ok;
}

// --- Challenge token ---

bool sealChallengeToken(const ChallengeToken& token, std::uint64_t challengeSequence,
                        const SecureKey& challengeKey, std::uint64_t protocolId,
                        std::span<std::uint8_t, SealedChallengeTokenBytes> out) {
    // decodeChallengeToken refuses a longer length, so such a token would be sealed only to be
    // turned away when it comes back.
    if (token.userDataLength > ChallengeUserDataBytes || !sodiumReady()) {
        return false;
    }
    std::array<std::uint8_t, ChallengeTokenBytes> plain{};
    encodeChallengeToken(token, plain.data());
    // The nonce comes from the challenge's own sequence, not the packet's, because this is a
    // different key. It must be new for each token sealed under challengeKey.
    const Nonce nonce = nonceOf(challengeSequence);
    const AssociatedData data = associatedDataOf(PacketKind::Challenge, protocolId);
    // The output length is not asked for, as it is fixed at 372 + 16 = 388 bytes, the size of out.
    crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), nullptr, plain.data(), plain.size(),
                                              data.data(), data.size(), nullptr, nonce.data(),
                                              challengeKey.data());
    sodium_memzero(plain.data(), plain.size());  // the session keys
    return true;
}

// Needs the same challengeSequence and protocolId the token was sealed with. A failed tag and a
// user data length out of range both give BadToken, and out changes only on Ok.
PacketCheck openChallengeToken(std::span<const std::uint8_t, SealedChallengeTokenBytes> sealed,
                               std::uint64_t challengeSequence, const SecureKey& challengeKey,
                               std::uint64_t protocolId, ChallengeToken& out) {
    if (!sodiumReady()) {
        return PacketCheck::BadToken;
    }
    std::array<std::uint8_t, ChallengeTokenBytes> plain{};
    const Nonce nonce = nonceOf(challengeSequence);
    const AssociatedData data = associatedDataOf(PacketKind::Challenge, protocolId);
    // Starts as the failure and becomes Ok in one place, so control reaches the wipe at the end
    // whatever the outcome.
    PacketCheck check = PacketCheck::BadToken;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(plain.data(), nullptr, nullptr, sealed.data(),
                                                  sealed.size(), data.data(), data.size(),
                                                  nonce.data(), challengeKey.data()) == 0) {
        ChallengeToken token;
        if (decodeChallengeToken(plain.data(), token)) {
            out = token;
            check = PacketCheck::Ok;
        }
        // Clears the object's own bytes, so ChallengeToken must hold its data inline. A vector
        // member would be corrupted by this and its heap memory left as it was.
        sodium_memzero(&token, sizeof token);
    }
    sodium_memzero(plain.data(), plain.size());
    return check;
}

// --- Challenge ---

std::size_t writeChallenge(std::uint64_t sequence, std::uint64_t challengeSequence,
                           std::span<const std::uint8_t, SealedChallengeTokenBytes> sealedToken,
                           const SecureKey& serverToClientKey, std::uint64_t protocolId,
                           std::span<std::uint8_t> out) {
    // The challenge sequence goes beside the token because the client has to send it back: the
    // token cannot be opened without it.
    std::array<std::uint8_t, ChallengeBodyBytes> body{};
    putU64(body.data(), challengeSequence);
    std::memcpy(body.data() + 8, sealedToken.data(), sealedToken.size());
    // The token is now sealed twice, inside under the challenge key and outside under the session
    // key. The client can take off the outer layer only.
    return sealPacket(PacketKind::Challenge, sequence, body, serverToClientKey, protocolId, out);
}

PacketCheck readChallenge(std::span<const std::uint8_t> packet, const SecureKey& serverToClientKey,
                          std::uint64_t protocolId, ChallengePacket& out) {
    // openPacket accepts any sealed kind, so the kind is settled first. An empty packet fails here
    // too, since an empty optional equals no kind.
    if (packetKindOf(packet) != PacketKind::Challenge) {
        return PacketCheck::WrongKind;
    }
    std::array<std::uint8_t, ChallengeBodyBytes> body{};
    OpenedPacket opened;
    // body has exactly the length that bodySizeFits demands of a challenge, so on Ok it has been
    // filled completely.
    const PacketCheck check = openPacket(packet, serverToClientKey, protocolId, body, opened);
    if (check != PacketCheck::Ok) {
        return check;
    }
    out.sequence = opened.sequence;
    out.challengeSequence = getU64(body.data());
    std::memcpy(out.sealedToken.data(), body.data() + 8, SealedChallengeTokenBytes);
    return PacketCheck::Ok;
}

// --- Response ---

std::size_t writeResponse(std::uint64_t challengeSequence,
                          std::span<const std::uint8_t, SealedChallengeTokenBytes> sealedToken,
                          const SecureKey& clientToServerKey, std::uint64_t protocolId,
                          std::span<std::uint8_t> out) {
    if (out.size() < ResponseBytes || !sodiumReady()) {
        return 0;
    }
    std::uint8_t* at = out.data();
    at[0] = static_cast<std::uint8_t>(PacketKind::Response);
    putU64(at + 1, challengeSequence);
    std::memcpy(at + 9, sealedToken.data(), SealedChallengeTokenBytes);
    const Nonce nonce = nonceOf(challengeSequence);
    const ResponseAssociatedData data =
        responseAssociatedDataOf(protocolId, challengeSequence, sealedToken);
    // Seals an empty message, so the output is just the 16-byte tag. It covers the fields sent in
    // the clear and can be made only with the client's session key.
    crypto_aead_chacha20poly1305_ietf_encrypt(at + 9 + SealedChallengeTokenBytes, nullptr, nullptr,
                                              0, data.data(), data.size(), nullptr, nonce.data(),
                                              clientToServerKey.data());
    return ResponseBytes;
}

// Only splits the packet and verifies nothing, so the fields mean nothing until verifyResponse has
// returned Ok. The size test comes first, so that packet[0] exists.
PacketCheck readResponse(std::span<const std::uint8_t> packet, ResponsePacket& out) {
    if (packet.size() != ResponseBytes) {
        return PacketCheck::WrongSize;
    }
    if (packet[0] != static_cast<std::uint8_t>(PacketKind::Response)) {
        return PacketCheck::WrongKind;
    }
    out.challengeSequence = getU64(packet.data() + 1);
    std::memcpy(out.sealedToken.data(), packet.data() + 9, SealedChallengeTokenBytes);
    std::memcpy(out.tag.data(), packet.data() + 9 + SealedChallengeTokenBytes, PacketTagBytes);
    return PacketCheck::Ok;
}

// Goes in two steps, because the key for the response's tag is inside the sealed token: the
// challenge key opens the token, then the clientToServerKey found there checks the tag. The
// token's expiry is handed on uncompared, as no time is passed in. out is written only on Ok.
PacketCheck verifyResponse(const ResponsePacket& response, const SecureKey& challengeKey,
                           std::uint64_t protocolId, PeerAddress from, ChallengeToken& out) {
    ChallengeToken token;
    PacketCheck check = openChallengeToken(response.sealedToken, response.challengeSequence,
                                           challengeKey, protocolId, token);
    if (check == PacketCheck::Ok) {
        const Nonce nonce = nonceOf(response.challengeSequence);
        const ResponseAssociatedData data =
            responseAssociatedDataOf(protocolId, response.challengeSequence, response.sealedToken);
        // The message is empty, so the tag is the whole ciphertext and there is no plaintext to
        // receive. A changed sequence, token or protocol id makes this fail.
        if (crypto_aead_chacha20poly1305_ietf_decrypt(
                nullptr, nullptr, nullptr, response.tag.data(), response.tag.size(), data.data(),
                data.size(), nonce.data(), token.clientToServerKey.data()) != 0) {
            check = PacketCheck::BadTag;
        } else if (from != token.clientAddress) {
            // Reached only when token and tag both hold: the response was made with the right
            // session key but came from an address other than the one sealed in the token.
            check = PacketCheck::WrongAddress;
        } else {
            out = token;
        }
    }
    // Comes after the copy into out and runs on refusals too, since by then the token may hold
    // session keys.
    sodium_memzero(&token, sizeof token);
    return check;
}
