/*
 * Seals and writes handshake and session packets with fixed keys, nonces and sequences, then
 * checks that their readers accept them intact and refuse them once changed. Small builders
 * produce one valid packet each, and matching check functions run the steps the receiving side
 * would take, reducing them to a single PacketCheck. The tests combine the two: a builder's bytes
 * are altered, cut, lengthened or made for another key or protocol, and the check must then give a
 * refusal. Since the inputs are constant, sealing the same thing twice gives the same bytes, which
 * several comparisons rely on. The constants are not changed after start-up, so the tests can run
 * in any order.
 */
#include "secure/secure_packets.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "secure/sodium_ready.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t Protocol = 0x1122334455667788ull;
// Differs from Protocol in the lowest byte alone, 0x89 instead of 0x88, so a check that skipped
// even that one byte would let the wrong protocol pass.
constexpr std::uint64_t OtherProtocol = Protocol + 1;
constexpr std::uint64_t ExpiresAt = 1'900'000'000;
// The number the challenge token is sealed under. It is separate from the sequence of the packet
// that carries the token, which challengePacket sets to 3, so mixing the two up makes a test fail.
constexpr std::uint64_t ChallengeSequence = 77;
const PeerAddress Client{0x0100007Fu, 40000};

// Gives a repeatable key whose bytes count up from seed * 31, wrapped to a byte. Seeds 1 to 4
// start at 31, 62, 93 and 124, and seed 9 starts at 279 - 256 = 23, so the keys used here all
// differ from their first byte on.
SecureKey keyOf(std::uint8_t seed) {
    SecureKey key;
    for (std::size_t i = 0; i < key.size(); ++i) {
        key[i] = static_cast<std::uint8_t>(seed * 31 + i);
    }
    return key;
}

const SecureKey ClientToServer = keyOf(1);
const SecureKey ServerToClient = keyOf(2);
const SecureKey ChallengeKey = keyOf(3);
const SecureKey SharedKey = keyOf(4);  // the backend's and servers' connect token key

// Fills a body with bytes that step by 7 and wrap at 256: seed 1 gives 1, 8, 15 and so on. Because
// 7 is odd, no value repeats within 256 bytes, so shifted or swapped bytes show up in a
// comparison.
Bytes pattern(std::size_t size, std::uint8_t seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
    }
    return bytes;
}

// The connect token's sealed part, as the backend seals it (XChaCha20-Poly1305 over version,
// protocol id and expiry), so that a request's every byte can be checked as a server checks it.
std::array<std::uint8_t, 17> tokenAssociatedData(std::uint8_t version, std::uint64_t protocolId,
                                                 std::uint64_t expiresAt) {
    std::array<std::uint8_t, 17> data{};
    data[0] = version;
    for (int i = 0; i < 8; ++i) {
        // Both numbers go in lowest byte first: Protocol puts 0x88 in data[1] and 0x11 in data[8],
        // and the expiry fills data[9] to data[16]. The layout must match on the sealing and
        // opening sides, or the tag fails although the key is right.
        data[1 + i] = static_cast<std::uint8_t>(protocolId >> (8 * i));
        data[9 + i] = static_cast<std::uint8_t>(expiresAt >> (8 * i));
    }
    return data;
}

// Fixed, counting up from 0xA0, so that a token sealed again is byte for byte the same. Real
// sealing needs a fresh nonce for each message under one key.
const std::array<std::uint8_t, RequestNonceBytes> TokenNonce = [] {
    std::array<std::uint8_t, RequestNonceBytes> nonce{};
    for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(0xA0 + i);
    return nonce;
}();

std::array<std::uint8_t, RequestSealedBytes> sealedConnectToken() {
    // The cipher keeps the length and appends a 16-byte tag, so the plain text is 16 bytes shorter
    // than the sealed part and the output fills the array exactly.
    const Bytes plain = pattern(RequestSealedBytes - 16, 9);
    const auto data = tokenAssociatedData(PacketVersion, Protocol, ExpiresAt);
    std::array<std::uint8_t, RequestSealedBytes> sealed{};
    crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), nullptr, plain.data(), plain.size(),
                                               data.data(), data.size(), nullptr, TokenNonce.data(),
                                               SharedKey.data());
    return sealed;
}

// readRequest, then the token's seal as the server opens it.
PacketCheck checkRequest(const Bytes& packet) {
    RequestPacket request;
    const PacketCheck check = readRequest(packet, Protocol, request);
    if (check != PacketCheck::Ok) {
        return check;
    }
    // The expiry comes from the packet and not from the constant. A changed expiry therefore
    // changes the associated data, and the tag no longer matches.
    const auto data = tokenAssociatedData(PacketVersion, Protocol, request.expiresAt);
    std::array<std::uint8_t, RequestSealedBytes - 16> plain{};
    return crypto_aead_xchacha20poly1305_ietf_decrypt(
               plain.data(), nullptr, nullptr, request.sealedToken.data(),
               request.sealedToken.size(), data.data(), data.size(), request.tokenNonce.data(),
               SharedKey.data()) == 0
               ? PacketCheck::Ok
               : PacketCheck::BadTag;
}

ChallengeToken sampleChallengeToken() {
    ChallengeToken token;
    token.clientId = 0xC11E47ull;
    token.tokenNonce = TokenNonce;
    token.expiresAt = ExpiresAt;
    token.timeoutSeconds = 15;
    token.clientToServerKey = ClientToServer;
    token.serverToClientKey = ServerToClient;
    token.clientAddress = Client;
    token.userDataLength = 5;
    for (std::uint8_t i = 0; i < 5; ++i) token.userData[i] = static_cast<std::uint8_t>('a' + i);
    return token;
}

// Always seals the same sample under the same key and sequence, so two calls with one protocol id
// return equal tokens.
SealedChallengeToken sealedChallengeToken(std::uint64_t protocolId = Protocol) {
    SealedChallengeToken sealed{};
    // An EXPECT and not an ASSERT, since GoogleTest's fatal assertions can't be used in a function
    // that returns a value. After a failure the array is still returned.
    EXPECT_TRUE(sealChallengeToken(sampleChallengeToken(), ChallengeSequence, ChallengeKey,
                                   protocolId, sealed));
    return sealed;
}

// Gives the writer a buffer of the stated capacity and trims it to the count the writer returns. A
// writer that refuses returns 0, so the result is an empty packet, which callers can test for.
Bytes written(std::size_t capacity,
              const std::function<std::size_t(std::span<std::uint8_t>)>& write) {
    Bytes out(capacity);
    out.resize(write(out));
    return out;
}

Bytes requestPacket(std::uint64_t protocolId = Protocol) {
    const auto sealed = sealedConnectToken();
    return written(RequestBytes, [&](std::span<std::uint8_t> out) {
        return writeRequest(protocolId, ExpiresAt, TokenNonce, sealed, out);
    });
}

// The protocol id and key given here apply to the outer packet alone; the token inside is sealed
// under Protocol in every case. A test that passes another protocol therefore sees the outer tag
// fail, not the token.
Bytes challengePacket(const SecureKey& key = ServerToClient, std::uint64_t protocolId = Protocol) {
    const SealedChallengeToken sealed = sealedChallengeToken();
    return written(ChallengeBytes, [&](std::span<std::uint8_t> out) {
        return writeChallenge(3, ChallengeSequence, sealed, key, protocolId, out);
    });
}

// As with the challenge, the parameters change the outer seal and leave the token good. That lets
// a test reach the tag check in verifyResponse, which has to open the token first.
Bytes responsePacket(const SecureKey& key = ClientToServer, std::uint64_t protocolId = Protocol) {
    const SealedChallengeToken sealed = sealedChallengeToken();
    return written(ResponseBytes, [&](std::span<std::uint8_t> out) {
        return writeResponse(ChallengeSequence, sealed, key, protocolId, out);
    });
}

// Allocates exactly the body plus PacketOverheadBytes, so sealing also shows that this much room
// is enough. The default sequence is arbitrary, as openPacket reads it from the packet and is not
// told what to expect.
Bytes sealed(PacketKind kind, const Bytes& body, const SecureKey& key = ClientToServer,
             std::uint64_t protocolId = Protocol, std::uint64_t sequence = 1234) {
    return written(body.size() + PacketOverheadBytes, [&](std::span<std::uint8_t> out) {
        return sealPacket(kind, sequence, body, key, protocolId, out);
    });
}

// Checks what a client can check: the outer seal, with the server-to-client key. The token inside
// stays sealed, as this step has no use for ChallengeKey.
PacketCheck checkChallenge(const Bytes& packet) {
    ChallengePacket challenge;
    return readChallenge(packet, ServerToClient, Protocol, challenge);
}

// No packet key is passed to either step. verifyResponse opens the token with ChallengeKey and
// takes the client-to-server key from it, so the token has to open before the packet's own tag can
// be checked.
PacketCheck checkResponse(const Bytes& packet) {
    ResponsePacket response;
    const PacketCheck check = readResponse(packet, response);
    if (check != PacketCheck::Ok) {
        return check;
    }
    ChallengeToken token;
    return verifyResponse(response, ChallengeKey, Protocol, Client, token);
}

PacketCheck checkSealed(const Bytes& packet, const SecureKey& key = ClientToServer) {
    // Larger than the bodies the callers seal, the longest being 100 bytes, so a refusal here
    // doesn't come from lack of room.
    Bytes body(2000);
    OpenedPacket opened;
    return openPacket(packet, key, Protocol, body, opened);
}

// One valid packet of every kind, and how the side that receives it checks it.
struct KindCase {
    std::string name;
    Bytes packet;
    std::function<PacketCheck(const Bytes&)> check;
};

// The order matters: the size test pairs these entries by index with its own table. The sealed
// kinds are wrapped in lambdas because checkSealed's default key argument is lost when a function
// is stored in a std::function.
std::vector<KindCase> everyKind() {
    return {
        {"request", requestPacket(), checkRequest},
        {"challenge", challengePacket(), checkChallenge},
        {"response", responsePacket(), checkResponse},
        {"payload", sealed(PacketKind::Payload, pattern(100, 1)),
         [](auto& p) { return checkSealed(p); }},
        {"one_byte_payload", sealed(PacketKind::Payload, pattern(1, 2)),
         [](auto& p) { return checkSealed(p); }},
        {"keep_alive", sealed(PacketKind::KeepAlive, {}), [](auto& p) { return checkSealed(p); }},
        {"disconnect", sealed(PacketKind::Disconnect, {}), [](auto& p) { return checkSealed(p); }},
        {"path_challenge", sealed(PacketKind::PathChallenge, pattern(8, 3)),
         [](auto& p) { return checkSealed(p); }},
        {"path_response", sealed(PacketKind::PathResponse, pattern(8, 4)),
         [](auto& p) { return checkSealed(p); }},
    };
}

TEST(SecurePackets, everyKindHasItsSizeAndPassesItsReader) {
    // Sizes are written as numbers, so a change to a layout constant fails here instead of passing
    // unnoticed. For the sealed kinds they are the body plus 25: 100 gives 125, 1 gives 26, 0
    // gives 25 and 8 gives 33.
    const std::pair<std::string, std::size_t> sizes[] = {
        {"request", 1100},  {"challenge", 421},       {"response", 413},
        {"payload", 125},   {"one_byte_payload", 26}, {"keep_alive", 25},
        {"disconnect", 25}, {"path_challenge", 33},   {"path_response", 33},
    };
    const std::vector<KindCase> cases = everyKind();
    // Must stop the test on failure, because the loop indexes both tables with the same i.
    ASSERT_EQ(cases.size(), std::size(sizes));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(cases[i].name, sizes[i].first);
        EXPECT_EQ(cases[i].packet.size(), sizes[i].second) << cases[i].name;
        EXPECT_EQ(cases[i].check(cases[i].packet), PacketCheck::Ok) << cases[i].name;
    }
}

TEST(SecurePackets, everyByteOfEveryKindAlteredIsRefused) {
    for (const KindCase& c : everyKind()) {
        for (std::size_t at = 0; at < c.packet.size(); ++at) {
            // The masks flip the lowest bit, the highest bit and all bits. None is zero, so the
            // byte always changes.
            for (const int mask : {0x01, 0x80, 0xFF}) {
                Bytes altered = c.packet;
                altered[at] = static_cast<std::uint8_t>(altered[at] ^ mask);
                // Asks for any refusal and not a certain one, because the reason depends on which
                // byte changed: kind, version, protocol, padding or sealed data.
                ASSERT_NE(c.check(altered), PacketCheck::Ok)
                    << c.name << " byte " << at << " ^ " << mask;
            }
        }
    }
}

TEST(SecurePackets, everyKindCutShortOrLengthenedIsRefused) {
    for (const KindCase& c : everyKind()) {
        for (std::size_t size = 0; size < c.packet.size(); ++size) {
            const Bytes cut(c.packet.begin(), c.packet.begin() + static_cast<long>(size));
            ASSERT_NE(c.check(cut), PacketCheck::Ok) << c.name << " cut to " << size;
        }
        Bytes longer = c.packet;
        // A request ends in padding that has to be zero, so an extra zero looks like more padding
        // and the exact size check is what must refuse it.
        longer.push_back(0);
        EXPECT_NE(c.check(longer), PacketCheck::Ok) << c.name;
    }
}

// A request names its protocol in the clear, so a mismatch is reported as WrongProtocol. For the
// other kinds the id shows itself through the seal, and a mismatch looks the same as a wrong key:
// BadTag. Using one key for each direction means a packet sent back to its sender is refused too.
TEST(SecurePackets, thePacketsOfTheOtherDirectionOrAnotherProtocolAreRefused) {
    struct Case {
        std::string name;
        Bytes packet;
        std::function<PacketCheck(const Bytes&)> check;
        PacketCheck expected;
    };
    const auto openedWithServerKey = [](const Bytes& p) { return checkSealed(p, ServerToClient); };
    const Case cases[] = {
        {"request, other protocol", requestPacket(OtherProtocol), checkRequest,
         PacketCheck::WrongProtocol},
        {"challenge, client's key", challengePacket(ClientToServer), checkChallenge,
         PacketCheck::BadTag},
        {"challenge, other protocol", challengePacket(ServerToClient, OtherProtocol),
         checkChallenge, PacketCheck::BadTag},
        {"response, server's key", responsePacket(ServerToClient), checkResponse,
         PacketCheck::BadTag},
        {"response, other protocol", responsePacket(ClientToServer, OtherProtocol), checkResponse,
         PacketCheck::BadTag},
        {"payload, opened with the other key", sealed(PacketKind::Payload, pattern(100, 1)),
         openedWithServerKey, PacketCheck::BadTag},
        {"keep-alive, opened with the other key", sealed(PacketKind::KeepAlive, {}),
         openedWithServerKey, PacketCheck::BadTag},
        {"payload, other protocol",
         sealed(PacketKind::Payload, pattern(100, 1), ClientToServer, OtherProtocol),
         [](auto& p) { return checkSealed(p); }, PacketCheck::BadTag},
        {"disconnect, other protocol",
         sealed(PacketKind::Disconnect, {}, ClientToServer, OtherProtocol),
         [](auto& p) { return checkSealed(p); }, PacketCheck::BadTag},
        {"path response, other protocol",
         sealed(PacketKind::PathResponse, pattern(8, 4), ClientToServer, OtherProtocol),
         [](auto& p) { return checkSealed(p); }, PacketCheck::BadTag},
    };
    for (const Case& c : cases) {
        // An empty packet means the builder was refused, so the reader's answer would say nothing
        // about keys or protocols.
        ASSERT_FALSE(c.packet.empty()) << c.name;
        EXPECT_EQ(c.check(c.packet), c.expected) << c.name;
    }
}

TEST(SecurePackets, aPayloadRoundTripsWithItsSequenceAndCostsTwentyFiveBytes) {
    for (const std::size_t size :
         {std::size_t{0}, std::size_t{1}, std::size_t{100}, std::size_t{500}, std::size_t{1400}}) {
        const Bytes body = pattern(size, 5);
        // All eight bytes of this sequence differ and the top bit is set, so a sequence that is
        // truncated, reordered or treated as signed would not come back equal.
        const Bytes packet =
            sealed(PacketKind::Payload, body, ServerToClient, Protocol, 0xFEDCBA9876543210ull);
        EXPECT_EQ(packet.size(), size + 25);
        // Exactly as large as the body, with no spare byte, and empty for size 0, which must still
        // open as a valid payload.
        Bytes opened(size);
        OpenedPacket out;
        ASSERT_EQ(openPacket(packet, ServerToClient, Protocol, opened, out), PacketCheck::Ok);
        EXPECT_EQ(out.kind, PacketKind::Payload);
        EXPECT_EQ(out.sequence, 0xFEDCBA9876543210ull);
        ASSERT_EQ(out.bodyBytes, size);
        EXPECT_EQ(opened, body);
    }
}

// The edited copies keep the tag of the original payload, which no longer fits them. Getting
// WrongKind or WrongSize instead of BadTag shows that the cheap checks run before any decryption.
TEST(SecurePackets, openPacketRefusesWrongKindsAndSizesBeforeTheTag) {
    const Bytes payload = sealed(PacketKind::Payload, pattern(100, 1));
    struct Case {
        std::string name;
        Bytes packet;
        // Size of the buffer handed to openPacket. The payload's body is 100 bytes, so 99 is
        // refused and 100 is just enough.
        std::size_t bodyRoom;
        PacketCheck expected;
    };
    Bytes request = payload;
    request[0] = static_cast<std::uint8_t>(PacketKind::Request);
    Bytes response = payload;
    response[0] = static_cast<std::uint8_t>(PacketKind::Response);
    Bytes zero = payload;
    zero[0] = 0;
    Bytes nine = payload;
    nine[0] = 9;
    Bytes keepAliveWithBody = payload;
    keepAliveWithBody[0] = static_cast<std::uint8_t>(PacketKind::KeepAlive);
    const Case cases[] = {
        {"empty", {}, 2000, PacketCheck::WrongKind},
        {"request kind", request, 2000, PacketCheck::WrongKind},
        {"response kind", response, 2000, PacketCheck::WrongKind},
        {"kind 0", zero, 2000, PacketCheck::WrongKind},
        {"kind 9", nine, 2000, PacketCheck::WrongKind},
        {"header and no tag", Bytes(payload.begin(), payload.begin() + 24), 2000,
         PacketCheck::WrongSize},
        {"keep-alive with a body", keepAliveWithBody, 2000, PacketCheck::WrongSize},
        {"body larger than the buffer", payload, 99, PacketCheck::WrongSize},
        {"body just fits", payload, 100, PacketCheck::Ok},
    };
    for (const Case& c : cases) {
        Bytes body(c.bodyRoom);
        OpenedPacket out;
        EXPECT_EQ(openPacket(c.packet, ClientToServer, Protocol, body, out), c.expected) << c.name;
    }
}

// The writers hold to the same limits as the readers and return 0 when they refuse. Request,
// Challenge and Response have writers of their own, a keep-alive carries no body, and a path
// challenge of 7 bytes is refused where 8 is accepted.
TEST(SecurePackets, sealPacketWritesNothingThatCouldNotBeRead) {
    Bytes out(2000);
    const Bytes eight = pattern(8, 1);
    EXPECT_EQ(sealPacket(PacketKind::Request, 1, eight, ClientToServer, Protocol, out), 0u);
    EXPECT_EQ(sealPacket(PacketKind::Response, 1, eight, ClientToServer, Protocol, out), 0u);
    EXPECT_EQ(sealPacket(PacketKind::KeepAlive, 1, eight, ClientToServer, Protocol, out), 0u);
    EXPECT_EQ(
        sealPacket(PacketKind::PathChallenge, 1, pattern(7, 1), ClientToServer, Protocol, out), 0u);
    EXPECT_EQ(sealPacket(PacketKind::Challenge, 1, eight, ClientToServer, Protocol, out), 0u);
    // Eight bytes of body need 8 + 25 = 33 bytes of output: 32 is refused, and 33 is filled
    // completely.
    EXPECT_EQ(sealPacket(PacketKind::Payload, 1, eight, ClientToServer, Protocol,
                         std::span<std::uint8_t>(out).first(32)),
              0u);
    EXPECT_EQ(sealPacket(PacketKind::Payload, 1, eight, ClientToServer, Protocol,
                         std::span<std::uint8_t>(out).first(33)),
              33u);
    EXPECT_EQ(writeRequest(Protocol, ExpiresAt, TokenNonce, sealedConnectToken(),
                           std::span<std::uint8_t>(out).first(RequestBytes - 1)),
              0u);
    EXPECT_EQ(writeResponse(ChallengeSequence, sealedChallengeToken(), ClientToServer, Protocol,
                            std::span<std::uint8_t>(out).first(ResponseBytes - 1)),
              0u);
}

// readRequest returns the nonce, the expiry and the sealed part as they came, leaving the seal for
// whoever holds the token key.
TEST(SecurePackets, aRequestHandsBackTheTokenUnopened) {
    const Bytes packet = requestPacket();
    RequestPacket request;
    ASSERT_EQ(readRequest(packet, Protocol, request), PacketCheck::Ok);
    EXPECT_EQ(request.expiresAt, ExpiresAt);
    EXPECT_EQ(request.tokenNonce, TokenNonce);
    EXPECT_EQ(request.sealedToken, sealedConnectToken());
    // Refusals say which check failed, cheapest first.
    struct Case {
        std::size_t at;
        std::uint8_t value;
        PacketCheck expected;
    };
    // Each entry overwrites one byte. Kind 4 is a known kind but not a request. No byte of
    // Protocol is zero, so a 0 at either end of the id, bytes 2 and 9, is a real change. Bytes 586
    // and 1099 lie in the padding, the latter being the last byte of the packet.
    const Case cases[] = {
        {0, 4, PacketCheck::WrongKind},      {1, 2, PacketCheck::WrongVersion},
        {2, 0, PacketCheck::WrongProtocol},  {9, 0, PacketCheck::WrongProtocol},
        {586, 1, PacketCheck::WrongPadding}, {1099, 1, PacketCheck::WrongPadding},
    };
    for (const Case& c : cases) {
        Bytes altered = packet;
        altered[c.at] = c.value;
        EXPECT_EQ(readRequest(altered, Protocol, request), c.expected) << c.at;
    }
    EXPECT_EQ(readRequest(Bytes(packet.begin(), packet.end() - 1), Protocol, request),
              PacketCheck::WrongSize);
}

// The server answers an address it has not confirmed yet, so the answer has to be smaller than the
// request or the handshake could multiply traffic toward someone else. Here it is 421 / 1100,
// about 0.38.
TEST(SecurePackets, theChallengeIsSmallerThanTheRequestItAnswers) {
    const Bytes request = requestPacket();
    const Bytes challenge = challengePacket();
    EXPECT_LT(static_cast<double>(challenge.size()) / static_cast<double>(request.size()), 1.0);
    EXPECT_EQ(challenge.size(), ChallengeBytes);
    EXPECT_EQ(request.size(), RequestBytes);
}

TEST(SecurePackets, theChallengeTokenTravelsTheHandshakeAndComesBackWhole) {
    // Server: seals the token and sends it in a challenge.
    const SealedChallengeToken sealedToken = sealedChallengeToken();
    const Bytes challenge = challengePacket();
    // Client: reads the challenge and echoes the token in a response.
    ChallengePacket read;
    ASSERT_EQ(readChallenge(challenge, ServerToClient, Protocol, read), PacketCheck::Ok);
    // The packet's own sequence, 3, and the token's, 77, are read back as separate fields. The
    // client must return the latter with the token, since the token can't be opened without it.
    EXPECT_EQ(read.sequence, 3u);
    EXPECT_EQ(read.challengeSequence, ChallengeSequence);
    EXPECT_EQ(read.sealedToken, sealedToken);
    Bytes response(ResponseBytes);
    ASSERT_EQ(
        writeResponse(read.challengeSequence, read.sealedToken, ClientToServer, Protocol, response),
        ResponseBytes);
    // Server: verifies the response and finds the client as it was.
    ResponsePacket answer;
    ASSERT_EQ(readResponse(response, answer), PacketCheck::Ok);
    ChallengeToken token;
    // Everything the server needs comes back inside the token, both session keys included; apart
    // from that, it supplies just its challenge key, its protocol id and the address the response
    // came from.
    ASSERT_EQ(verifyResponse(answer, ChallengeKey, Protocol, Client, token), PacketCheck::Ok);
    const ChallengeToken expected = sampleChallengeToken();
    EXPECT_EQ(token.clientId, expected.clientId);
    EXPECT_EQ(token.tokenNonce, expected.tokenNonce);
    EXPECT_EQ(token.expiresAt, expected.expiresAt);
    EXPECT_EQ(token.timeoutSeconds, expected.timeoutSeconds);
    EXPECT_EQ(token.clientToServerKey, expected.clientToServerKey);
    EXPECT_EQ(token.serverToClientKey, expected.serverToClientKey);
    EXPECT_EQ(token.clientAddress, expected.clientAddress);
    EXPECT_EQ(token.userDataLength, expected.userDataLength);
    EXPECT_EQ(token.userData, expected.userData);
}

TEST(SecurePackets, aResponseIsRefusedFromAnotherAddressOrUnderAnotherChallengeKey) {
    ResponsePacket response;
    ASSERT_EQ(readResponse(responsePacket(), response), PacketCheck::Ok);
    ChallengeToken token;
    // A marker value. The same token object goes through all the cases, so finding 5 each time
    // shows that a refused response writes nothing to the output.
    token.clientId = 5;
    const struct {
        PeerAddress from;
        SecureKey challengeKey;
        PacketCheck expected;
    } cases[] = {
        {{Client.binaryAddress, static_cast<std::uint16_t>(Client.port + 1)},
         ChallengeKey,
         PacketCheck::WrongAddress},
        {{Client.binaryAddress + 1, Client.port}, ChallengeKey, PacketCheck::WrongAddress},
        {Client, keyOf(9), PacketCheck::BadToken},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(verifyResponse(response, c.challengeKey, Protocol, c.from, token), c.expected);
        EXPECT_EQ(token.clientId, 5u);  // untouched
    }
}

// The sequence and the protocol id are bound into the seal and not compared as fields, so a
// mismatch in either gives the same BadToken as a wrong key or a flipped bit.
TEST(SecurePackets, theChallengeTokenOpensOnlyWithItsKeySequenceAndProtocol) {
    const SealedChallengeToken sealedToken = sealedChallengeToken();
    ChallengeToken token;
    EXPECT_EQ(openChallengeToken(sealedToken, ChallengeSequence, ChallengeKey, Protocol, token),
              PacketCheck::Ok);
    EXPECT_EQ(openChallengeToken(sealedToken, ChallengeSequence + 1, ChallengeKey, Protocol, token),
              PacketCheck::BadToken);
    EXPECT_EQ(openChallengeToken(sealedToken, ChallengeSequence, keyOf(9), Protocol, token),
              PacketCheck::BadToken);
    EXPECT_EQ(
        openChallengeToken(sealedToken, ChallengeSequence, ChallengeKey, OtherProtocol, token),
        PacketCheck::BadToken);
    for (std::size_t at = 0; at < sealedToken.size(); ++at) {
        SealedChallengeToken altered = sealedToken;
        altered[at] ^= 0x01;
        ASSERT_EQ(openChallengeToken(altered, ChallengeSequence, ChallengeKey, Protocol, token),
                  PacketCheck::BadToken)
            << at;
    }
}

TEST(SecurePackets, theChallengeTokenCarriesAllTheUserDataAndNoMore) {
    ChallengeToken token = sampleChallengeToken();
    token.userDataLength = ChallengeUserDataBytes;
    for (std::size_t i = 0; i < token.userData.size(); ++i) {
        // Counts down from 255, so the full-length data differs from the short sample and any byte
        // dropped at the end would be noticed.
        token.userData[i] = static_cast<std::uint8_t>(255 - i);
    }
    SealedChallengeToken sealedToken{};
    ASSERT_TRUE(sealChallengeToken(token, 1, ChallengeKey, Protocol, sealedToken));
    ChallengeToken opened;
    ASSERT_EQ(openChallengeToken(sealedToken, 1, ChallengeKey, Protocol, opened), PacketCheck::Ok);
    EXPECT_EQ(opened.userDataLength, ChallengeUserDataBytes);
    EXPECT_EQ(opened.userData, token.userData);

    token.userDataLength = ChallengeUserDataBytes + 1;
    // Kept to show that a refused seal leaves the caller's output as it was, not cleared or half
    // written.
    const SealedChallengeToken before = sealedToken;
    EXPECT_FALSE(sealChallengeToken(token, 2, ChallengeKey, Protocol, sealedToken));
    EXPECT_EQ(sealedToken, before);

    // A length out of range under a valid seal (which only the server's key can make) is refused.
    std::array<std::uint8_t, ChallengeTokenBytes> plain{};
    // The length sits in bytes 114 and 115 of the plain token. Both are 1, giving 1 * 256 + 1 =
    // 257. sealChallengeToken refuses such a length, so the token has to be sealed by hand to
    // reach the opener's own check.
    plain[114] = 0x01;
    plain[115] = 0x01;  // 257
    // Must equal what openChallengeToken builds for itself: kind, version, then Protocol lowest
    // byte first, 1 + 1 + 8 = 10 bytes. A difference would also give BadToken, and the test would
    // pass for the wrong reason.
    const std::array<std::uint8_t, 10> data = {static_cast<std::uint8_t>(PacketKind::Challenge),
                                               PacketVersion,
                                               0x88,
                                               0x77,
                                               0x66,
                                               0x55,
                                               0x44,
                                               0x33,
                                               0x22,
                                               0x11};
    std::array<std::uint8_t, 12> nonce{};
    // The 12-byte nonce is four zero bytes followed by the sequence, lowest byte first, so
    // sequence 9 puts a 9 at index 4. It matches the 9 passed to openChallengeToken below.
    nonce[4] = 9;
    crypto_aead_chacha20poly1305_ietf_encrypt(sealedToken.data(), nullptr, plain.data(),
                                              plain.size(), data.data(), data.size(), nullptr,
                                              nonce.data(), ChallengeKey.data());
    EXPECT_EQ(openChallengeToken(sealedToken, 9, ChallengeKey, Protocol, opened),
              PacketCheck::BadToken);
    plain[115] = 0x00;  // 256
    crypto_aead_chacha20poly1305_ietf_encrypt(sealedToken.data(), nullptr, plain.data(),
                                              plain.size(), data.data(), data.size(), nullptr,
                                              nonce.data(), ChallengeKey.data());
    // The counterpart of the refusal above: the same key, nonce and associated data open once the
    // length is accepted. This shows that the length was refused, not the hand-made seal.
    EXPECT_EQ(openChallengeToken(sealedToken, 9, ChallengeKey, Protocol, opened), PacketCheck::Ok);
}

TEST(SecurePackets, packetKindOfNamesOnlyTheEightKinds) {
    // Tries every value a byte can have, so a kind added or removed without changing the accepted
    // range 1 to 8 is noticed. An empty packet has no kind and must give no value.
    for (int value = 0; value < 256; ++value) {
        const Bytes packet = {static_cast<std::uint8_t>(value)};
        EXPECT_EQ(packetKindOf(packet).has_value(), value >= 1 && value <= 8) << value;
    }
    EXPECT_FALSE(packetKindOf({}).has_value());
}

}  // namespace
