/*
 * Carries a peer's datagrams through an encrypted session by standing between the peer and the
 * network, on the server and on the client. A client turns its first outgoing datagram into a
 * request, answers the challenge, and holds its datagrams until the first packet sealed under the
 * session keys arrives. The server makes a session only from a verified response, and until then
 * keeps no more than a note of the token's use. Each session has a lasting address, by which the
 * core names it, and a current one, where its packets go. Sealed output shares one buffer per
 * hook, so it must go out before the next packet is written.
 */
#include "secure/secure_session.h"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "foundation/udp_socket.h"
#include "peer/peer.h"
#include "secure/sodium_ready.h"

namespace {

// The largest datagram that travels: a peer's datagram limit is at most 8000 bytes.
constexpr std::size_t MaxDatagramBytes = 8192;
// Challenge sequences have the top bit set: the packet numbers of a session never do, so no
// nonce is used twice under a session key. They start at a random place, so that two servers a
// token is good for never number a challenge alike either.
constexpr std::uint64_t ChallengeBit = std::uint64_t{1} << 63;

// Read once per hook, in its constructor, and only when no start time was given.
std::uint64_t systemUnixSeconds() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// A token's time-out in ms, held to a day so that every time sum stays in range.
std::uint32_t timeoutMsOf(std::uint32_t seconds) {
    // 10 seconds gives 10,000 ms and anything over a day gives 86,400,000. Without the cap the
    // product would wrap in 32 bits from 4,294,968 seconds on, and a time-out of 2^31 ms or more
    // would break the signed comparison in dueIn.
    return std::min<std::uint32_t>(seconds, 86400) * 1000;
}

// A session's key for one direction: BLAKE2b-256 keyed with the token's key of that direction,
// over a label, the direction and the challenge's number. Every session so has keys of its own.
SecureKey sessionKey(const SecureKey& tokenKey, std::uint8_t direction,
                     std::uint64_t challengeSequence) {
    // Seven letters and the direction fill bytes 0 to 7, and the challenge's number fills 8 to 15.
    // The direction byte keeps the two directions' inputs distinct.
    std::uint8_t message[16] = {'s', 'e', 's', 's', 'i', 'o', 'n', direction};
    for (int i = 0; i < 8; ++i) {
        // Lowest byte first whatever the machine's own order, since client and server must hash
        // the same 16 bytes to get the same key.
        message[8 + i] = static_cast<std::uint8_t>(challengeSequence >> (8 * i));
    }
    SecureKey key{};
    crypto_generichash(key.data(), key.size(), message, sizeof message, tokenKey.data(),
                       tokenKey.size());
    return key;
}
constexpr std::uint8_t ClientToServer = 1;
constexpr std::uint8_t ServerToClient = 2;

// The time from now until at, or 0 once it has passed, correct across the wrap of the 32-bit
// clock. With now at 0xFFFFFFF0 and at at 0x10 the difference is 32, so 32 ms remain; with at 5 ms
// behind, the difference is -5 when signed and the result is 0. This holds while the two lie less
// than 2^31 ms apart.
std::uint32_t dueIn(std::uint32_t now, std::uint32_t at) {
    return static_cast<std::int32_t>(at - now) > 0 ? at - now : 0;
}

}  // namespace

// --- Server ---

SecureServerHook::SecureServerHook(const TimeSource& time, const SecureServerSettings& settings)
    : time_(time), settings_(settings), packet_(MaxDatagramBytes) {
    // The wall clock and the tick count are taken together, as a pair that marks the same moment.
    unixAtStart_ = settings.unixSecondsAtStart.value_or(systemUnixSeconds());
    msAtStart_ = time_.nowMs();
    if (sodiumReady()) {
        // A fresh key for each hook: a challenge sealed by an earlier hook does not open here, and
        // its client has to ask again.
        randombytes_buf(challengeKey_.data(), challengeKey_.size());
        randombytes_buf(&challengeSequence_, sizeof challengeSequence_);
    }
    challengeSequence_ |= ChallengeBit;
}

int SecureServerHook::overheadBytes() const {
    return static_cast<int>(PacketOverheadBytes);
}

// Tokens sealed under the outgoing key stay good until the next rotation, which discards that key.
// Open sessions are not affected, as they run on keys of their own.
void SecureServerHook::rotateTokenKey(const SecureKey& key) {
    settings_.previousTokenKey = settings_.tokenKey;
    settings_.tokenKey = key;
}

// Replaces both keys at once. With no previous key, a request whose seal does not open under the
// current one is refused straight away.
void SecureServerHook::setTokenKeys(const SecureKey& current,
                                    const std::optional<SecureKey>& previous) {
    settings_.tokenKey = current;
    settings_.previousTokenKey = previous;
}

// Finds a session by the address it began at, the name the core uses for it even after a move. The
// pointer is into sessions_ and is good only until a session is added or removed.
SecureServerHook::Session* SecureServerHook::sessionNamed(PeerAddress address) {
    for (Session& session : sessions_) {
        if (session.address == address) {
            return &session;
        }
    }
    return nullptr;
}

// Finds a session by where its client is now, which is what an arriving packet shows. For a
// session that never moved this gives the same answer as sessionNamed.
SecureServerHook::Session* SecureServerHook::sessionAt(PeerAddress address) {
    for (Session& session : sessions_) {
        if (session.at == address) {
            return &session;
        }
    }
    return nullptr;
}

// Finds the session that is testing this address as its next one. Until the test succeeds,
// session.at still points to the old place.
SecureServerHook::Session* SecureServerHook::sessionCheckingAt(PeerAddress address) {
    for (Session& session : sessions_) {
        if (session.check.active && session.check.to == address) {
            return &session;
        }
    }
    return nullptr;
}

// Both addresses count. If a moved session's first address were given to another client, the core
// would have two sessions under one name.
bool SecureServerHook::addressTaken(PeerAddress address) const {
    return std::any_of(sessions_.begin(), sessions_.end(), [&](const Session& session) {
        return session.address == address || session.at == address;
    });
}

// The session must be an element of sessions_, since its index comes from pointer arithmetic.
// After the erase, the reference and any other pointer to it or to a later session are no longer
// valid. The version goes up only if the list from movedSessions has lost an entry.
void SecureServerHook::endSession(Session& session) {
    if (session.at != session.address) {
        ++movesVersion_;
    }
    sessions_.erase(sessions_.begin() + (&session - sessions_.data()));
}

// Takes the lasting address and gives the current one. No value means that no session has that
// name, whereas a session that never moved gives back the same address.
std::optional<PeerAddress> SecureServerHook::currentAddressOf(PeerAddress address) const {
    for (const Session& session : sessions_) {
        if (session.address == address) {
            return session.at;
        }
    }
    return std::nullopt;
}

std::vector<MovedSession> SecureServerHook::movedSessions() const {
    std::vector<MovedSession> moved;
    for (const Session& session : sessions_) {
        if (session.at != session.address) {
            moved.push_back({session.address, session.at});
        }
    }
    return moved;
}

// Looks up by the lasting address. On false, clientId and userData keep what they held.
bool SecureServerHook::sessionOf(PeerAddress address, std::uint64_t& clientId,
                                 std::vector<std::uint8_t>& userData) const {
    for (const Session& session : sessions_) {
        if (session.address == address) {
            clientId = session.clientId;
            userData = session.userData;
            return true;
        }
    }
    return false;
}

void SecureServerHook::outgoing(const std::uint8_t* bytes, int length, PeerAddress to,
                                HookPort& port) {
    Session* session = sessionNamed(to);
    if (session == nullptr || length <= 0) {
        return;  // nobody there holds a session: nothing of the peer's goes out in the clear
    }
    // Payload in either direction counts as use: this time is also set when a payload arrives, and
    // update ends a session once it is too old.
    session->lastPayloadMs = nowMs();
    send(*session, PacketKind::Payload, bytes, static_cast<std::size_t>(length), port);
}

// Leaves the packet in packet_ and returns its size, or 0 on failure. The number is part of the
// nonce, so it moves on after each packet sealed and must never go back under the same key. A
// failed seal uses up no number and does not put off the next keep-alive.
std::size_t SecureServerHook::seal(Session& session, PacketKind kind, const std::uint8_t* body,
                                   std::size_t length) {
    const std::size_t sealed =
        sealPacket(kind, session.nextSequence, std::span<const std::uint8_t>(body, length),
                   session.sendKey, settings_.protocolId, packet_);
    if (sealed > 0) {
        ++session.nextSequence;
        session.lastSentMs = nowMs();
    }
    return sealed;
}

void SecureServerHook::send(Session& session, PacketKind kind, const std::uint8_t* body,
                            std::size_t length, HookPort& port) {
    const std::size_t sealed = seal(session, kind, body, length);
    if (sealed == 0) {
        return;
    }
    port.toNetwork(packet_.data(), static_cast<int>(sealed), session.at);
    // While a new address is checked, the peer's datagrams go there too, so that a client that
    // moved hears them a round trip sooner; never more bytes than came from there.
    PathCheck& check = session.check;
    // Both copies are the same bytes with the same number, so a client that hears both takes one
    // and drops the other as a replay. If 1,200 bytes came from the new address, a sealed packet
    // of 1,000 goes there and leaves 200, and the next of that size goes to the old address only.
    if (kind == PacketKind::Payload && check.active && check.credit >= sealed) {
        check.credit -= sealed;
        port.toNetwork(packet_.data(), static_cast<int>(sealed), check.to);
    }
}

// Sorts by the kind byte, which is still unproven here; each handler does its own checks. Every
// false return has first counted the packet in drops_.
bool SecureServerHook::incoming(const std::uint8_t* bytes, int length, PeerAddress from,
                                HookPort& port) {
    const std::span<const std::uint8_t> packet(bytes, static_cast<std::size_t>(length));
    const std::optional<PacketKind> kind = packetKindOf(packet);
    if (!kind) {
        ++drops_.unknownKind;
        return false;
    }
    switch (*kind) {
        case PacketKind::Request:
            return onRequest(bytes, length, from, port);
        case PacketKind::Response:
            return onResponse(bytes, length, from, port);
        case PacketKind::Challenge:
            ++drops_.unknownKind;  // only a server sends one
            return false;
        default:
            return onSessionPacket(bytes, length, from, port);
    }
}

// Answers a request with a challenge and makes no session. The cheap checks come before the token
// is opened, and the token's use is noted only after it has opened, so that made-up requests
// cannot fill the history.
bool SecureServerHook::onRequest(const std::uint8_t* bytes, int length, PeerAddress from,
                                 HookPort& port) {
    RequestPacket request;
    const std::span<const std::uint8_t> packet(bytes, static_cast<std::size_t>(length));
    if (readRequest(packet, settings_.protocolId, request) != PacketCheck::Ok) {
        ++drops_.badRequest;
        return false;
    }
    // Checked before any decryption, so a repeated request from a connected client costs little.
    if (addressTaken(from)) {
        ++drops_.alreadyConnected;  // a repeat that crossed the session's first packets
        return false;
    }
    ConnectTokenData token;
    TokenCheck check =
        openPrivateToken(PacketVersion, settings_.protocolId, request.expiresAt, request.tokenNonce,
                         request.sealedToken, settings_.tokenKey, settings_.protocolId,
                         nowSeconds(), settings_.publicAddress, token);
    // Only a bad seal can come from using the wrong key, so only that result is worth a second
    // try. Any other refusal stands.
    if (check == TokenCheck::BadSeal && settings_.previousTokenKey) {
        check =
            openPrivateToken(PacketVersion, settings_.protocolId, request.expiresAt,
                             request.tokenNonce, request.sealedToken, *settings_.previousTokenKey,
                             settings_.protocolId, nowSeconds(), settings_.publicAddress, token);
    }
    if (check != TokenCheck::Ok) {
        ++drops_.refusedToken;
        return false;
    }
    // One session per client id: the same client asking from a second address is refused until its
    // first session ends.
    for (const Session& session : sessions_) {
        if (session.clientId == token.clientId) {
            ++drops_.alreadyConnected;
            return false;
        }
    }
    if (!noteTokenRequest(request.tokenNonce, from, token.expiresAt)) {
        return false;  // counted by noteTokenRequest
    }
    // All that onResponse needs to build the session travels inside this sealed token, including
    // the address that the answer must come from.
    ChallengeToken challenge;
    challenge.clientId = token.clientId;
    challenge.tokenNonce = request.tokenNonce;
    challenge.expiresAt = token.expiresAt;
    challenge.timeoutSeconds = token.timeoutSeconds;
    challenge.clientToServerKey = token.clientToServerKey;
    challenge.serverToClientKey = token.serverToClientKey;
    challenge.clientAddress = from;
    challenge.userDataLength = static_cast<std::uint16_t>(token.userData.size());
    std::copy(token.userData.begin(), token.userData.end(), challenge.userData.begin());
    // The bit is set again in case the counter runs over: after 2^64 - 1 it becomes 0, and the
    // number used is then 2^63 rather than 0.
    const std::uint64_t sequence = challengeSequence_++ | ChallengeBit;
    SealedChallengeToken sealed{};
    if (!sealChallengeToken(challenge, sequence, challengeKey_, settings_.protocolId, sealed)) {
        return true;
    }
    // One number serves for both the packet and the token inside it. The nonces are equal but the
    // keys differ, the token's own key outside and the challenge key inside.
    const std::size_t written = writeChallenge(sequence, sequence, sealed, token.serverToClientKey,
                                               settings_.protocolId, packet_);
    if (written > 0) {
        port.toNetwork(packet_.data(), static_cast<int>(written), from);
    }
    return true;
}

// Ties a token to the first address that asks with it. A second request from that address, as when
// the challenge was lost, passes and adds no entry. The same token from another address is
// refused, and so is any request once a session has been opened with it, even after that session
// has ended.
bool SecureServerHook::noteTokenRequest(const TokenNonce& nonce, PeerAddress from,
                                        std::uint64_t expiresAt) {
    for (const TokenUse& use : history_) {
        if (use.nonce == nonce) {
            if (use.consumed || use.address != from) {
                ++drops_.reusedToken;
                return false;
            }
            return true;  // the same client asking again
        }
    }
    forgetExpiredTokens();
    // When the history is full the new token is refused. Dropping an entry that has not expired
    // would make the server forget that its token was used.
    if (history_.size() >= settings_.tokenHistory) {
        ++drops_.historyFull;
        return false;
    }
    history_.push_back(TokenUse{nonce, from, expiresAt, false});
    return true;
}

void SecureServerHook::forgetExpiredTokens() {
    const std::uint64_t now = nowSeconds();
    // The same limit as the expiry test in onResponse: when an entry goes, its token can no longer
    // open a session.
    history_.erase(std::remove_if(history_.begin(), history_.end(),
                                  [&](const TokenUse& use) { return now >= use.expiresAt; }),
                   history_.end());
}

// Rebuilds the client's details from the token it echoes and opens the session. The tests that
// depend on time and on other sessions are made again here, because things may have changed since
// the challenge was sent.
bool SecureServerHook::onResponse(const std::uint8_t* bytes, int length, PeerAddress from,
                                  HookPort& port) {
    ResponsePacket response;
    ChallengeToken challenge;
    const std::span<const std::uint8_t> packet(bytes, static_cast<std::size_t>(length));
    if (readResponse(packet, response) != PacketCheck::Ok ||
        verifyResponse(response, challengeKey_, settings_.protocolId, from, challenge) !=
            PacketCheck::Ok) {
        ++drops_.badResponse;
        return false;
    }
    if (addressTaken(from)) {
        // A repeat of the response that opened it: the client has not heard the session yet.
        Session* session = sessionNamed(from);
        // The client id is compared as well as the address, so another client's response from the
        // same address does not draw a keep-alive.
        if (session != nullptr && session->clientId == challenge.clientId) {
            send(*session, PacketKind::KeepAlive, nullptr, 0, port);
            return true;
        }
        ++drops_.alreadyConnected;
        return false;
    }
    // A token may run out between the challenge and its answer. A response at exactly expiresAt is
    // already too late.
    if (nowSeconds() >= challenge.expiresAt) {
        ++drops_.refusedToken;
        return false;
    }
    TokenUse* use = nullptr;
    for (TokenUse& entry : history_) {
        if (entry.nonce == challenge.tokenNonce) {
            use = &entry;
        }
    }
    // With no entry there is nothing to show that the token is unused, so that is refused as well.
    if (use == nullptr || use->consumed || use->address != from) {
        ++drops_.reusedToken;
        return false;
    }
    // Two tokens for one client id can both have been challenged before either was answered. The
    // first response to arrive opens the session and the other is refused here.
    for (const Session& session : sessions_) {
        if (session.clientId == challenge.clientId) {
            ++drops_.alreadyConnected;
            return false;
        }
    }
    if (sessions_.size() >= settings_.maxSessions) {
        ++drops_.sessionsFull;
        return false;
    }
    // Set only after every refusal is past, so a response turned away from a full server does not
    // use up the token, and a repeat can still succeed when a place is free.
    use->consumed = true;
    Session session;
    session.address = from;
    session.at = from;
    session.clientId = challenge.clientId;
    // Derived from the number in the response, the one the client used for its own pair. The keys
    // are stored by role: what the client sends with, this side receives with.
    session.receiveKey =
        sessionKey(challenge.clientToServerKey, ClientToServer, response.challengeSequence);
    session.sendKey =
        sessionKey(challenge.serverToClientKey, ServerToClient, response.challengeSequence);
    session.lastHeardMs = nowMs();
    session.lastPayloadMs = session.lastHeardMs;
    session.timeoutMs = timeoutMsOf(challenge.timeoutSeconds);
    // Only the used part is kept; the rest of the fixed array is filler.
    session.userData.assign(challenge.userData.begin(),
                            challenge.userData.begin() + challenge.userDataLength);
    // The push may move every session in memory, so pointers taken earlier are not to be used
    // after it, and the send below goes through back().
    sessions_.push_back(std::move(session));
    // The client learns that the session is open from the first packet sealed in it.
    send(sessions_.back(), PacketKind::KeepAlive, nullptr, 0, port);
    return true;
}

namespace {

// Reads the number before the tag is checked, so it is only a claim. The packet needs at least 9
// bytes. Going from byte 8 down to byte 1 puts the lowest byte last: 2C 01 followed by six zero
// bytes gives 300.
std::uint64_t sequenceOf(const std::uint8_t* packet) {
    std::uint64_t sequence = 0;
    for (int i = 8; i >= 1; --i) {
        sequence = (sequence << 8) | packet[i];
    }
    return sequence;
}

}  // namespace

// Looks first for a session at this address, then for one testing it, and only then tries the keys
// of the others.
bool SecureServerHook::onSessionPacket(const std::uint8_t* bytes, int length, PeerAddress from,
                                       HookPort& port) {
    Session* session = sessionAt(from);
    if (session == nullptr) {
        session = sessionCheckingAt(from);
    }
    if (session == nullptr) {
        return onPacketFromNewAddress(bytes, length, from, port);
    }
    // A repeated number is refused before any decryption. The window is only asked here and is not
    // updated until the tag has verified, so a forged number cannot push it forward. A packet too
    // short to hold a number passes on to openPacket, which refuses its size.
    if (length >= static_cast<int>(PacketHeaderBytes) &&
        !session->window.mayAccept(sequenceOf(bytes))) {
        ++drops_.replayed;
        return false;
    }
    std::uint8_t body[MaxDatagramBytes];
    OpenedPacket opened;
    const std::span<const std::uint8_t> packet(bytes, static_cast<std::size_t>(length));
    if (openPacket(packet, session->receiveKey, settings_.protocolId, body, opened) !=
        PacketCheck::Ok) {
        ++drops_.badTag;
        return false;
    }
    // The pointer must not be used after this call, since a disconnect erases the session.
    takeIn(*session, opened, body, length, from, port);
    return true;
}

// Recognises a client whose address has changed by finding the session key that opens its packet.
// The number of keys tried is limited by a budget shared by all packets from unknown addresses.
bool SecureServerHook::onPacketFromNewAddress(const std::uint8_t* bytes, int length,
                                              PeerAddress from, HookPort& port) {
    // Cheapest first: a packet too short to be sealed, or from an address a session holds (the
    // one it began at, which the core still names it by), is tried against no key.
    if (length < static_cast<int>(PacketOverheadBytes) || addressTaken(from)) {
        ++drops_.noSession;
        return false;
    }
    const std::uint32_t now = nowMs();
    // The product is taken in 64 bits so that a long quiet spell cannot overflow it, and fractions
    // are cut off. At 200 trials a second, for instance, 4 ms would earn none and 5 ms would earn
    // one.
    const std::uint64_t refill = std::uint64_t{now - trialsRefilledMs_} * TrialsPerSecond / 1000;
    // When nothing has been earned the mark stays where it is, so packets arriving in quick
    // succession do not keep the budget from refilling.
    if (refill > 0) {
        trials_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(TrialBurst, trials_ + refill));
        trialsRefilledMs_ = now;
    }
    const std::uint64_t sequence = sequenceOf(bytes);
    const std::span<const std::uint8_t> packet(bytes, static_cast<std::size_t>(length));
    std::uint8_t body[MaxDatagramBytes];
    OpenedPacket opened;
    for (Session& session : sessions_) {
        if (trials_ == 0) {
            break;
        }
        // Only a number the client could be at now: a replay, or a number from nowhere, costs
        // no trial.
        if (!session.window.isNear(sequence)) {
            continue;
        }
        // Paid before the outcome is known, so a key that fits costs as much as one that does not.
        --trials_;
        if (openPacket(packet, session.receiveKey, settings_.protocolId, body, opened) ==
            PacketCheck::Ok) {
            // This must come before takeIn, which credits the packet's bytes to the check; started
            // afterwards, the check would wipe that credit. The return has to follow, because
            // takeIn may erase from the vector being looped over.
            startPathCheck(session, from);
            takeIn(session, opened, body, length, from, port);
            return true;
        }
    }
    ++drops_.noSession;
    return false;
}

void SecureServerHook::startPathCheck(Session& session, PeerAddress to) {
    PathCheck& check = session.check;
    if (check.active && check.to == to) {
        return;
    }
    // A newer address replaces one still being checked: only one is checked at a time.
    check = PathCheck{};
    check.active = true;
    check.to = to;
    randombytes_buf(check.challenge.data(), check.challenge.size());
    // Dated back by one repeat interval so that the first challenge is due at once. The unsigned
    // subtraction works even just after the clock wraps.
    check.sentMs = nowMs() - PathRepeatMs;
}

void SecureServerHook::sendPathChallenge(Session& session, HookPort& port) {
    PathCheck& check = session.check;
    constexpr std::size_t ChallengeBytesOnWire = PacketOverheadBytes + PathBodyBytes;
    // A path challenge is 25 + 8 = 33 bytes and must be paid for by bytes received from the new
    // address. One 25-byte keep-alive from there is too little; a second makes 50, the challenge
    // goes out and 17 are left.
    if (nowMs() - check.sentMs < PathRepeatMs || check.credit < ChallengeBytesOnWire) {
        return;
    }
    const std::size_t sealed =
        seal(session, PacketKind::PathChallenge, check.challenge.data(), check.challenge.size());
    if (sealed == 0) {
        return;
    }
    check.credit -= sealed;
    check.sentMs = nowMs();
    port.toNetwork(packet_.data(), static_cast<int>(sealed), check.to);
}

// Applies a packet whose tag has already verified, so its number may now be recorded and its
// sender counted as heard.
void SecureServerHook::takeIn(Session& session, const OpenedPacket& opened,
                              const std::uint8_t* body, int length, PeerAddress from,
                              HookPort& port) {
    session.window.accept(opened.sequence);
    session.lastHeardMs = nowMs();
    if (from != session.at) {
        PathCheck& check = session.check;
        // The whole length on the wire counts, header and tag included, because the size of what
        // is sent back is measured in the same way.
        check.credit += static_cast<std::uint64_t>(length);
        if (opened.kind == PacketKind::PathResponse && opened.bodyBytes == PathBodyBytes &&
            sodium_memcmp(body, check.challenge.data(), PathBodyBytes) == 0) {
            // Only a client that receives at `from` could answer: the session moves there.
            session.at = from;
            check = PathCheck{};
            ++moves_;
            ++movesVersion_;
        } else {
            sendPathChallenge(session, port);
        }
    }
    switch (opened.kind) {
        case PacketKind::Payload:
            if (opened.bodyBytes > 0) {
                session.lastPayloadMs = session.lastHeardMs;
                // Delivered under the lasting address, so the core sees no change when the client
                // moves. An empty payload proves the client alive but does not count as use.
                port.toCore(body, static_cast<int>(opened.bodyBytes), session.address);
            }
            break;
        case PacketKind::Disconnect:
            // The reference is dead after this, so nothing below may touch the session.
            endSession(session);
            break;
        default:
            break;  // a keep-alive, or a path check's answer
    }
}

void SecureServerHook::update(HookPort& port) {
    const std::uint32_t now = nowMs();
    const std::size_t before = sessions_.size();
    sessions_.erase(std::remove_if(sessions_.begin(), sessions_.end(),
                                   [&](const Session& session) {
                                       // Keep-alives refresh only lastHeardMs, so a client that
                                       // answers but exchanges no payload is dropped too. The
                                       // unsigned differences stay right when the clock wraps, and
                                       // a session exactly timeoutMs old is still kept.
                                       return now - session.lastHeardMs > session.timeoutMs ||
                                              now - session.lastPayloadMs > session.timeoutMs;
                                   }),
                    sessions_.end());
    if (sessions_.size() != before) {
        ++movesVersion_;  // a moved one may have gone
    }
    for (Session& session : sessions_) {
        // Anything sealed for the session resets lastSentMs, so a busy session sends no
        // keep-alives.
        if (now - session.lastSentMs >= KeepAliveMs) {
            send(session, PacketKind::KeepAlive, nullptr, 0, port);
        }
    }
}

void SecureServerHook::connectionEnded(PeerAddress remote, HookPort& port) {
    Session* session = sessionNamed(remote);
    if (session == nullptr) {
        return;
    }
    // Nothing confirms a disconnect, so several go out in case some are lost. They must be sent
    // before endSession, which destroys the key they are sealed with.
    for (int i = 0; i < DisconnectCopies; ++i) {
        send(*session, PacketKind::Disconnect, nullptr, 0, port);
    }
    endSession(*session);
}

std::uint32_t SecureServerHook::msUntilDue() const {
    const std::uint32_t now = nowMs();
    std::uint32_t wait = NothingDueMs;
    for (const Session& session : sessions_) {
        // The 1 is there because update ends a session only when more than timeoutMs has passed.
        // Last heard at 5,000 with a time-out of 10,000, it ends at 15,001; waking at 15,000 would
        // find nothing to do. With no sessions the result is NothingDueMs.
        wait = std::min({wait, dueIn(now, session.lastSentMs + KeepAliveMs),
                         dueIn(now, session.lastHeardMs + session.timeoutMs + 1),
                         dueIn(now, session.lastPayloadMs + session.timeoutMs + 1)});
    }
    return wait;
}

// --- Client ---

SecureClientHook::SecureClientHook(const TimeSource& time, const std::vector<std::uint8_t>& token,
                                   std::optional<std::uint64_t> unixSecondsAtStart)
    : time_(time), packet_(MaxDatagramBytes) {
    unixAtStart_ = unixSecondsAtStart.value_or(systemUnixSeconds());
    msAtStart_ = time_.nowMs();
    token_ = readPublicToken(token.data(), token.size());
    if (token_) {
        timeoutMs_ = timeoutMsOf(token_->timeoutSeconds);
    }
    // A token that cannot be read, or a library that cannot start, leaves the hook closed from the
    // beginning. The other methods use token_ without testing it whenever the state is not Closed,
    // so those two facts must stay tied.
    if (!token_ || !sodiumReady()) {
        token_.reset();
        state_ = State::Closed;
    }
}

int SecureClientHook::overheadBytes() const {
    return static_cast<int>(PacketOverheadBytes);
}

// What happens depends on the state: the first datagram starts the handshake, later ones wait for
// it to finish, and once connected they are sealed and sent.
void SecureClientHook::outgoing(const std::uint8_t* bytes, int length, PeerAddress to,
                                HookPort& port) {
    if (state_ == State::Closed || length <= 0) {
        return;
    }
    if (state_ == State::Connected) {
        if (to == server_) {
            lastPayloadMs_ = nowMs();
            send(PacketKind::Payload, bytes, static_cast<std::size_t>(length), port);
        }
        return;
    }
    // The address the peer first sends to decides the server. It is not changed afterwards, and
    // datagrams for any other address are dropped.
    if (state_ == State::Idle) {
        const auto& servers = token_->servers;
        if (std::find(servers.begin(), servers.end(), to) == servers.end()) {
            return;  // the token is good for other servers only
        }
        server_ = to;
        state_ = State::Requesting;
        handshakeStartedMs_ = nowMs();
        sendRequest(port);
    }
    if (to != server_) {
        return;
    }
    // When the queue is full the oldest datagram gives way to the newest, so a slow handshake
    // cannot make it grow without limit.
    if (waiting_.size() == MaxWaiting) {
        waiting_.pop_front();
    }
    waiting_.emplace_back(bytes, bytes + length);
}

void SecureClientHook::sendRequest(HookPort& port) {
    // Tested at each repeat as well as the first time, since the token can run out while the
    // client is still asking.
    if (nowSeconds() >= token_->expiresAt) {
        state_ = State::Closed;  // the token is no good any more
        waiting_.clear();
        return;
    }
    const std::size_t written =
        writeRequest(token_->protocolId, token_->expiresAt, token_->nonce, token_->sealed, packet_);
    if (written > 0) {
        lastSentMs_ = nowMs();
        port.toNetwork(packet_.data(), static_cast<int>(written), server_);
    }
}

// Repeats for one challenge are identical, because the key, number and token are the same each
// time. They take no number from nextSequence_.
void SecureClientHook::sendResponse(HookPort& port) {
    const std::size_t written =
        writeResponse(challengeSequence_, challengeToken_, token_->clientToServerKey,
                      token_->protocolId, packet_);
    if (written > 0) {
        lastSentMs_ = nowMs();
        port.toNetwork(packet_.data(), static_cast<int>(written), server_);
    }
}

// The client's counterpart of the server's seal and send: a number is used up only by a packet
// that was really sealed.
void SecureClientHook::send(PacketKind kind, const std::uint8_t* body, std::size_t length,
                            HookPort& port) {
    const std::size_t sealed =
        sealPacket(kind, nextSequence_, std::span<const std::uint8_t>(body, length), sendKey_,
                   token_->protocolId, packet_);
    if (sealed == 0) {
        return;
    }
    ++nextSequence_;
    lastSentMs_ = nowMs();
    port.toNetwork(packet_.data(), static_cast<int>(sealed), server_);
}

bool SecureClientHook::incoming(const std::uint8_t* bytes, int length, PeerAddress from,
                                HookPort& port) {
    if (state_ == State::Closed || state_ == State::Idle || from != server_) {
        ++drops_.notForUs;
        return false;
    }
    const std::span<const std::uint8_t> packet(bytes, static_cast<std::size_t>(length));
    const std::optional<PacketKind> kind = packetKindOf(packet);
    if (!kind || !isSealedKind(*kind)) {
        ++drops_.unknownKind;
        return false;
    }
    if (*kind == PacketKind::Challenge) {
        ChallengePacket challenge;
        // A further challenge is taken while the handshake lasts. Once connected it is refused,
        // since new keys would cut the client off from the open session.
        if (state_ != State::Requesting && state_ != State::Responding) {
            ++drops_.replayed;
            return false;
        }
        // Opened with the token's own key: the session's keys depend on the number inside this
        // packet and are not known yet.
        if (readChallenge(packet, token_->serverToClientKey, token_->protocolId, challenge) !=
            PacketCheck::Ok) {
            ++drops_.badTag;
            return false;
        }
        // The number, the token and both keys change together. The server derives its keys from
        // the number that the response carries, so a mix of two challenges would leave the sides
        // with different keys.
        challengeSequence_ = challenge.challengeSequence;
        challengeToken_ = challenge.sealedToken;
        sendKey_ = sessionKey(token_->clientToServerKey, ClientToServer, challengeSequence_);
        receiveKey_ = sessionKey(token_->serverToClientKey, ServerToClient, challengeSequence_);
        state_ = State::Responding;
        sendResponse(port);
        return true;
    }
    if (state_ == State::Requesting) {
        ++drops_.noSession;  // the session cannot be open before its challenge
        return false;
    }
    std::uint64_t sequence = 0;
    // With fewer than 9 bytes the loop does not run and the number stays 0; openPacket then
    // refuses the packet by its size.
    for (int i = 8; i >= 1 && length >= static_cast<int>(PacketHeaderBytes); --i) {
        sequence = (sequence << 8) | bytes[i];
    }
    if (!window_.mayAccept(sequence)) {
        ++drops_.replayed;
        return false;
    }
    std::uint8_t body[MaxDatagramBytes];
    OpenedPacket opened;
    if (openPacket(packet, receiveKey_, token_->protocolId, body, opened) != PacketCheck::Ok) {
        ++drops_.badTag;
        return false;
    }
    window_.accept(opened.sequence);
    lastHeardMs_ = nowMs();
    // A packet that opens under the session key proves that the server has the session. The
    // waiting datagrams go out before this packet's own content is handled.
    if (state_ == State::Responding) {
        connected(port);
    }
    if (opened.kind == PacketKind::Payload && opened.bodyBytes > 0) {
        lastPayloadMs_ = lastHeardMs_;
        port.toCore(body, static_cast<int>(opened.bodyBytes), server_);
    } else if (opened.kind == PacketKind::PathChallenge) {
        // The server checks the address this client's packets now come from: the answer goes
        // out from the same socket, so it comes from there too.
        send(PacketKind::PathResponse, body, opened.bodyBytes, port);
    } else if (opened.kind == PacketKind::Disconnect) {
        // Nothing is sent in reply, and Closed is final: no method leaves it.
        state_ = State::Closed;
    }
    return true;
}

// The state and the payload time are set first, which starts the idle time-out now rather than at
// the handshake. The queue is then sent in the order the peer produced it.
void SecureClientHook::connected(HookPort& port) {
    state_ = State::Connected;
    lastPayloadMs_ = nowMs();
    while (!waiting_.empty()) {
        const std::vector<std::uint8_t> datagram = std::move(waiting_.front());
        waiting_.pop_front();
        send(PacketKind::Payload, datagram.data(), datagram.size(), port);
    }
}

void SecureClientHook::update(HookPort& port) {
    const std::uint32_t now = nowMs();
    // The give-up time runs from the first request and covers both steps, so the arrival of a
    // challenge does not extend it.
    if ((state_ == State::Requesting || state_ == State::Responding) &&
        (now - handshakeStartedMs_ > HandshakeGiveUpMs || nowSeconds() >= token_->expiresAt)) {
        state_ = State::Closed;  // the server does not open a session for this token
        waiting_.clear();
        return;
    }
    switch (state_) {
        case State::Requesting:
            if (now - lastSentMs_ >= RepeatMs) {
                sendRequest(port);
            }
            break;
        case State::Responding:
            if (now - lastSentMs_ >= RepeatMs) {
                sendResponse(port);
            }
            break;
        case State::Connected:
            // The same two limits as the server's: silence from the other side, or no payload
            // either way, ends the session. No disconnect is sent here.
            if (now - lastHeardMs_ > timeoutMs_ || now - lastPayloadMs_ > timeoutMs_) {
                state_ = State::Closed;
                break;
            }
            if (now - lastSentMs_ >= KeepAliveMs) {
                send(PacketKind::KeepAlive, nullptr, 0, port);
            }
            break;
        default:
            break;
    }
}

void SecureClientHook::connectionEnded(PeerAddress remote, HookPort& port) {
    if (state_ != State::Connected || remote != server_) {
        return;
    }
    // As many copies as the server sends, each with its own number, and all before the state
    // becomes Closed.
    for (int i = 0; i < SecureServerHook::DisconnectCopies; ++i) {
        send(PacketKind::Disconnect, nullptr, 0, port);
    }
    state_ = State::Closed;
}

std::uint32_t SecureClientHook::msUntilDue() const {
    const std::uint32_t now = nowMs();
    switch (state_) {
        case State::Requesting:
        case State::Responding:
            // The token's expiry has no term of its own: the wait is never longer than RepeatMs
            // here, and update tests the expiry each time it runs.
            return std::min(dueIn(now, lastSentMs_ + RepeatMs),
                            dueIn(now, handshakeStartedMs_ + HandshakeGiveUpMs + 1));
        case State::Connected:
            return std::min({dueIn(now, lastSentMs_ + KeepAliveMs),
                             dueIn(now, lastHeardMs_ + timeoutMs_ + 1),
                             dueIn(now, lastPayloadMs_ + timeoutMs_ + 1)});
        default:
            return NothingDueMs;
    }
}

// An empty list means that the token could not be used, which is how connectWithToken finds out
// before it touches the peer.
std::vector<PeerAddress> SecureClientHook::servers() const {
    return token_ ? token_->servers : std::vector<PeerAddress>{};
}

bool connectWithToken(Peer& peer, SecureClientHook& hook, const std::uint8_t* password,
                      std::int32_t passwordLength) {
    const std::vector<PeerAddress> servers = hook.servers();
    if (servers.empty()) {
        return false;
    }
    // The hook is set before connecting so that the peer's first datagram passes through it and
    // starts the handshake. The peer is handed a pointer to the caller's object, which must last
    // as long as the peer uses it.
    peer.setDatagramHook(&hook);
    // Only the first server is tried. It is on the token's list, so outgoing accepts it as the
    // place to send the request.
    const PeerAddress server = servers.front();
    return peer.connectTo(UdpSocket::addressToText(server.binaryAddress), server.port, password,
                          passwordLength);
}
