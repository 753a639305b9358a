#pragma once
// Secure mode on the server's peer: a SecureServerHook, and a small mailbox through which the
// main loop reads its figures and hands it new keys while the peer's threads (or the loop
// driver) call it. The hook itself is never locked: only the peer's core calls it.
//
// Set it on the peer before start (Peer::setDatagramHook); it must outlive the peer's run.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "foundation/lock_ranking.h"
#include "peer/datagram_hook.h"
#include "secure/secure_session.h"

// What the status endpoint shows of secure mode.
struct SecureFigures {
    SecureDrops drops;
    std::uint64_t sessions = 0;
    std::uint64_t moves = 0;  // sessions moved to a client's new address, since the start
    // The sessions whose clients moved: the address the game knows each by, and where it is now.
    std::vector<MovedSession> moved;

    // Where the client the game knows at address is now.
    PeerAddress currentAddressOf(PeerAddress address) const {
        for (const MovedSession& session : moved) {
            if (session.address == address) {
                return session.at;
            }
        }
        return address;
    }
};

// Each reason of SecureDrops with its count, under the names the status endpoint gives it: the
// metrics' label value and the status JSON's key.
struct SecureDropReason {
    const char* label;
    const char* key;
    std::uint64_t count;
};
inline std::array<SecureDropReason, 12> secureDropReasons(const SecureDrops& drops) {
    return {{
        {"unknown_kind", "unknownKind", drops.unknownKind},
        {"bad_request", "badRequest", drops.badRequest},
        {"refused_token", "refusedToken", drops.refusedToken},
        {"reused_token", "reusedToken", drops.reusedToken},
        {"history_full", "historyFull", drops.historyFull},
        {"bad_response", "badResponse", drops.badResponse},
        {"already_connected", "alreadyConnected", drops.alreadyConnected},
        {"sessions_full", "sessionsFull", drops.sessionsFull},
        {"no_session", "noSession", drops.noSession},
        {"bad_tag", "badTag", drops.badTag},
        {"replayed", "replayed", drops.replayed},
        {"not_for_us", "notForUs", drops.notForUs},
    }};
}

class SecureGate final : public DatagramHook {
public:
    SecureGate(const TimeSource& time, const SecureServerSettings& settings)
        : hook(time, settings) {
        publish();
    }

    // The hook's calls come from the peer's core alone, one at a time (under the peer's core
    // lock, or on the loop driver's thread), so they need no lock of the gate's; they take up keys
    // handed over meanwhile first, and leave their figures for figures() after.
    int overheadBytes() const override { return hook.overheadBytes(); }
    void outgoing(const std::uint8_t* bytes, int length, PeerAddress to, HookPort& port) override {
        hook.outgoing(bytes, length, to, port);
    }
    bool incoming(const std::uint8_t* bytes, int length, PeerAddress from,
                  HookPort& port) override {
        takeUpKeys();
        const bool taken = hook.incoming(bytes, length, from, port);
        publish();
        return taken;
    }
    void update(HookPort& port) override {
        takeUpKeys();
        hook.update(port);
        publish();
    }
    std::uint32_t msUntilDue() const override { return hook.msUntilDue(); }
    void connectionEnded(PeerAddress remote, HookPort& port) override {
        hook.connectionEnded(remote, port);
        publish();
    }

    // From any thread: tokens are opened with `key` from the next datagram on, and with
    // `previous` too when given; without it only with `key`.
    void setTokenKeys(const SecureKey& key, const std::optional<SecureKey>& previous) {
        const std::lock_guard guard(mailbox);
        pendingKeys = Keys{key, previous};
    }

    // From any thread: the figures as the hook's last call left them.
    SecureFigures figures() const {
        const std::lock_guard guard(mailbox);
        return published;
    }

private:
    struct Keys {
        SecureKey current{};
        std::optional<SecureKey> previous;
    };

    void takeUpKeys() {
        std::optional<Keys> keys;
        {
            const std::lock_guard guard(mailbox);
            keys.swap(pendingKeys);
        }
        if (keys) {
            hook.setTokenKeys(keys->current, keys->previous);
        }
    }
    void publish() {
        const std::lock_guard guard(mailbox);
        published.drops = hook.drops();
        published.sessions = hook.sessionCount();
        published.moves = hook.moves();
        if (hook.movesVersion() != publishedMovesVersion) {  // seldom: the list is copied then
            published.moved = hook.movedSessions();
            publishedMovesVersion = hook.movesVersion();
        }
    }

    SecureServerHook hook;
    // The figures and keys that cross between the peer's thread and the main loop. Taken under
    // the peer's core lock, never with another.
    mutable RankedMutex<LockRank::SecureGate> mailbox;
    std::optional<Keys> pendingKeys;
    SecureFigures published;
    std::uint64_t publishedMovesVersion = 0;
};
