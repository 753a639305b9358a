#pragma once
// Secure sessions under a peer, as its DatagramHook: everything the peer sends and receives
// travels inside an authenticated, encrypted session, and nothing else gets through.
//
// SecureServerHook, on a server: it answers a connection request (a connect token's sealed part)
// with a challenge smaller than the request, keeps no state for the asker but a line in the
// token history until the challenge comes back from the address it went to, and only then opens
// a session. Every datagram of a session is sealed with its direction's key and a sequence
// number, checked against a replay window, and handed to the core under the address the session
// began at.
//
// SecureClientHook, on a client: given a connect token, the first datagram its peer sends to
// one of the token's servers (the join request) starts the session: the request goes out, and
// again until the challenge comes; the response goes out, and again until the server speaks in
// the session; then what the peer queued meanwhile follows, sealed.
//
// A client whose address changes (a NAT that maps it anew, a move from one network to another)
// keeps its session: its packets from the new address are tried against the sessions' keys,
// and one that authenticates is taken in at once, and starts a check of the new address, a
// PathChallenge that only a client receiving there can answer. Once its PathResponse comes
// back from there, the session's packets go to the new address. The core goes on knowing the
// client under the address its session began at, so nothing above notices the move.
//
// When its peer lets the connection go, either side ends the session and tells the other with
// a Disconnect, sent three times against loss. Both send keep-alives while quiet, and end a
// session in which the peers above have exchanged
// nothing for the token's time-out (keep-alives do not count: while the peers are connected their
// pings speak), or that has heard nothing authenticated for that long. Each session has keys of
// its own, derived from the token's and the challenge's number, so that a token used for two
// sessions (at two servers, or after a restart) never numbers two packets alike under one key.
// Formats: docs/SECURITY.md.
//
// A hook is used by its peer's core alone; its queries (drops, sessionCount, ...) are for the
// thread that drives the peer (a loop driver's), not for other threads while a threaded peer
// runs.

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "foundation/time_source.h"
#include "foundation/transport_types.h"
#include "peer/datagram_hook.h"
#include "secure/connect_token.h"
#include "secure/replay_window.h"
#include "secure/secure_packets.h"

// What a secure server or client dropped, by reason. Nothing dropped is ever answered.
struct SecureDrops {
    std::uint64_t unknownKind = 0;       // too short, or a kind that does not exist
    std::uint64_t badRequest = 0;        // a request of the wrong size, version or protocol
    std::uint64_t refusedToken = 0;      // expired, sealed wrongly, or not for this server
    std::uint64_t reusedToken = 0;       // a token pending from another address or used already
    std::uint64_t historyFull = 0;       // a new token while the token history is full
    std::uint64_t badResponse = 0;       // a response whose challenge or tag does not verify
    std::uint64_t alreadyConnected = 0;  // a client id or an address that holds a session
    std::uint64_t sessionsFull = 0;      // a response while every session is taken
    std::uint64_t noSession = 0;         // a session packet from an address without one
    std::uint64_t badTag = 0;            // a session packet that does not authenticate
    std::uint64_t replayed = 0;          // a session packet seen already, or too old
    std::uint64_t notForUs = 0;          // the client: from elsewhere than its server
};

// A session whose client the core knows at `address` and whose packets now go to `at`.
struct MovedSession {
    PeerAddress address;
    PeerAddress at;
    bool operator==(const MovedSession&) const = default;
};

struct SecureServerSettings {
    std::uint64_t protocolId = 0;
    SecureKey tokenKey{};
    // A second key that tokens may still be sealed with, while a backend moves to tokenKey.
    std::optional<SecureKey> previousTokenKey;
    // This server's address as the tokens list it.
    PeerAddress publicAddress;
    std::size_t maxSessions = 64;
    // Tokens remembered at once, until they expire; a full history refuses new tokens rather
    // than forget one that might come again.
    std::size_t tokenHistory = 4096;
    // The unix time (seconds) when the hook is made, for token expiry; the system's clock when
    // not given. A test gives it with a time source of its own.
    std::optional<std::uint64_t> unixSecondsAtStart;
};

class SecureServerHook final : public DatagramHook {
public:
    static constexpr std::uint32_t KeepAliveMs = 1000;
    // A new address's PathChallenge goes again, while the client's packets keep coming from
    // there, after this long.
    static constexpr std::uint32_t PathRepeatMs = 100;
    // Packets from an address no session knows are tried against at most this many session keys
    // a second (and this many at once): the cost of what arrives from strangers stays bounded.
    static constexpr std::uint32_t TrialsPerSecond = 4096;
    static constexpr std::uint32_t TrialBurst = 256;

    SecureServerHook(const TimeSource& time, const SecureServerSettings& settings);

    int overheadBytes() const override;
    void outgoing(const std::uint8_t* bytes, int length, PeerAddress to, HookPort& port) override;
    bool incoming(const std::uint8_t* bytes, int length, PeerAddress from, HookPort& port) override;
    void update(HookPort& port) override;
    std::uint32_t msUntilDue() const override;
    // The peer let the connection go: its session ends, and the client is told with a
    // Disconnect, sent DisconnectCopies times against loss.
    void connectionEnded(PeerAddress remote, HookPort& port) override;
    static constexpr int DisconnectCopies = 3;

    // A new key for tokens; the one before stays good as the previous key.
    void rotateTokenKey(const SecureKey& key);
    // Both keys at once (a reload of the key files): with no previous key, only `current` opens
    // tokens from now on, so that a key that leaked can be retired at once.
    void setTokenKeys(const SecureKey& current, const std::optional<SecureKey>& previous);
    const SecureDrops& drops() const { return drops_; }
    std::size_t sessionCount() const { return sessions_.size(); }
    // The client id and user data of the session at address; false when none.
    bool sessionOf(PeerAddress address, std::uint64_t& clientId,
                   std::vector<std::uint8_t>& userData) const;
    // Where the packets of the session the core knows at address go now: address itself until
    // its client moved; none without a session.
    std::optional<PeerAddress> currentAddressOf(PeerAddress address) const;
    // The sessions whose clients moved, and a number that changes whenever that list does.
    std::vector<MovedSession> movedSessions() const;
    std::uint64_t movesVersion() const { return movesVersion_; }
    // Sessions moved to a new address since the hook was made.
    std::uint64_t moves() const { return moves_; }

private:
    // A check of a new address a session's packets came from.
    struct PathCheck {
        bool active = false;
        PeerAddress to;
        std::array<std::uint8_t, PathBodyBytes> challenge{};
        std::uint32_t sentMs = 0;
        // The bytes that may still be sent there: no more than came from there authenticated.
        std::uint64_t credit = 0;
    };
    struct Session {
        PeerAddress address;  // as the core knows the client: where the session began
        PeerAddress at;       // where its packets go
        PathCheck check;
        std::uint64_t clientId = 0;
        SecureKey receiveKey{};  // client to server
        SecureKey sendKey{};     // server to client
        std::uint64_t nextSequence = 0;
        ReplayWindow window;
        std::uint32_t lastHeardMs = 0;    // anything authenticated from the client
        std::uint32_t lastSentMs = 0;     // anything sent to it
        std::uint32_t lastPayloadMs = 0;  // the peers above last spoke, either way
        std::uint32_t timeoutMs = 0;
        std::vector<std::uint8_t> userData;
    };
    struct TokenUse {
        TokenNonce nonce{};
        PeerAddress address;
        std::uint64_t expiresAt = 0;
        bool consumed = false;
    };

    std::uint32_t nowMs() const { return static_cast<std::uint32_t>(time_.nowMs()); }
    std::uint64_t nowSeconds() const {
        return unixAtStart_ + static_cast<std::uint64_t>((time_.nowMs() - msAtStart_) / 1000);
    }
    // False when the packet was dropped (and counted).
    bool onRequest(const std::uint8_t* bytes, int length, PeerAddress from, HookPort& port);
    bool onResponse(const std::uint8_t* bytes, int length, PeerAddress from, HookPort& port);
    bool onSessionPacket(const std::uint8_t* bytes, int length, PeerAddress from, HookPort& port);
    // A session packet from an address that no session is at or checking.
    bool onPacketFromNewAddress(const std::uint8_t* bytes, int length, PeerAddress from,
                                HookPort& port);
    // What an authenticated packet of the session from `from` brings.
    void takeIn(Session& session, const OpenedPacket& opened, const std::uint8_t* body, int length,
                PeerAddress from, HookPort& port);
    void startPathCheck(Session& session, PeerAddress to);
    void sendPathChallenge(Session& session, HookPort& port);
    // Seals and sends to the session's address (and, for the peer's own datagrams, to an address
    // being checked, as far as its credit goes).
    void send(Session& session, PacketKind kind, const std::uint8_t* body, std::size_t length,
              HookPort& port);
    std::size_t seal(Session& session, PacketKind kind, const std::uint8_t* body,
                     std::size_t length);
    // The session the core knows at address.
    Session* sessionNamed(PeerAddress address);
    // The session whose packets go to (or whose new address is being checked at) address.
    Session* sessionAt(PeerAddress address);
    Session* sessionCheckingAt(PeerAddress address);
    // Held by a session, under either of its addresses.
    bool addressTaken(PeerAddress address) const;
    void endSession(Session& session);
    // The token's line in the history for a request from `from`: false when the token is pending
    // from another address, used already, or new while the history is full.
    bool noteTokenRequest(const TokenNonce& nonce, PeerAddress from, std::uint64_t expiresAt);
    void forgetExpiredTokens();

    const TimeSource& time_;
    SecureServerSettings settings_;
    std::uint64_t unixAtStart_ = 0;
    std::int64_t msAtStart_ = 0;
    SecureKey challengeKey_{};
    std::uint64_t challengeSequence_ = 0;
    std::vector<Session> sessions_;
    std::vector<TokenUse> history_;
    SecureDrops drops_;
    std::uint32_t trials_ = TrialBurst;  // what a new address's packets may still be tried with
    std::uint32_t trialsRefilledMs_ = 0;
    std::uint64_t moves_ = 0;
    std::uint64_t movesVersion_ = 0;
    std::vector<std::uint8_t> packet_;  // where packets are built
};

class Peer;

class SecureClientHook final : public DatagramHook {
public:
    static constexpr std::uint32_t RepeatMs = 100;
    // A handshake that has not opened a session after this long is given up.
    static constexpr std::uint32_t HandshakeGiveUpMs = 10000;
    static constexpr std::uint32_t KeepAliveMs = 1000;
    // Datagrams of the peer's kept while the session is being opened; older ones give way.
    static constexpr std::size_t MaxWaiting = 64;

    enum class State { Idle, Requesting, Responding, Connected, Closed };

    // token: the 1024 bytes a backend issued; a token that cannot be read leaves the hook
    // closed (valid() false), and it sends nothing.
    SecureClientHook(const TimeSource& time, const std::vector<std::uint8_t>& token,
                     std::optional<std::uint64_t> unixSecondsAtStart = std::nullopt);

    bool valid() const { return token_.has_value(); }
    // The servers the token is good for, in its order; empty without a usable token.
    std::vector<PeerAddress> servers() const;
    State state() const { return state_; }
    const SecureDrops& drops() const { return drops_; }

    int overheadBytes() const override;
    void outgoing(const std::uint8_t* bytes, int length, PeerAddress to, HookPort& port) override;
    bool incoming(const std::uint8_t* bytes, int length, PeerAddress from, HookPort& port) override;
    void update(HookPort& port) override;
    std::uint32_t msUntilDue() const override;
    // The peer let its connection to the server go: the session ends, and the server is told
    // with a Disconnect, sent SecureServerHook::DisconnectCopies times.
    void connectionEnded(PeerAddress remote, HookPort& port) override;

private:
    std::uint32_t nowMs() const { return static_cast<std::uint32_t>(time_.nowMs()); }
    std::uint64_t nowSeconds() const {
        return unixAtStart_ + static_cast<std::uint64_t>((time_.nowMs() - msAtStart_) / 1000);
    }
    void sendRequest(HookPort& port);
    void sendResponse(HookPort& port);
    void send(PacketKind kind, const std::uint8_t* body, std::size_t length, HookPort& port);
    void connected(HookPort& port);

    const TimeSource& time_;
    std::uint64_t unixAtStart_ = 0;
    std::int64_t msAtStart_ = 0;
    std::optional<PublicToken> token_;
    State state_ = State::Idle;
    PeerAddress server_;
    std::uint64_t challengeSequence_ = 0;
    SealedChallengeToken challengeToken_{};  // as the challenge carried it
    SecureKey sendKey_{};  // the session's, derived from the token's and the challenge
    SecureKey receiveKey_{};
    std::uint64_t nextSequence_ = 0;
    ReplayWindow window_;
    std::uint32_t handshakeStartedMs_ = 0;
    std::uint32_t lastSentMs_ = 0;
    std::uint32_t lastHeardMs_ = 0;
    std::uint32_t lastPayloadMs_ = 0;
    std::uint32_t timeoutMs_ = 0;
    std::deque<std::vector<std::uint8_t>> waiting_;
    SecureDrops drops_;
    std::vector<std::uint8_t> packet_;
};

// The one call beside Peer::connectTo for a client with a connect token: puts the peer behind
// hook (made for the token) and asks the token's first server to join, with password. Call it
// on a started peer before it has sent anything; the hook must outlive the peer's run. False
// when the hook holds no usable token or connectTo refuses.
bool connectWithToken(Peer& peer, SecureClientHook& hook, const std::uint8_t* password,
                      std::int32_t passwordLength);
