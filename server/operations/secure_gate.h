#pragma once
// Secure mode on the server's peer: a SecureServerHook behind a lock of its own, so that the main
// loop may read its figures and hand it new keys while the peer's threads (or the loop driver)
// call it. The peer calls its hook under the peer's own lock, and may call it again from inside
// a call (a datagram handed to the core is answered at once), so the lock is recursive; the gate
// never calls the peer while it holds its lock, so the two locks are only ever taken in that
// order.
//
// Set it on the peer before start (Peer::setDatagramHook); it must outlive the peer's run.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>

#include "peer/datagram_hook.h"
#include "secure/secure_session.h"

// What the status endpoint shows of secure mode.
struct SecureFigures {
    SecureDrops drops;
    std::uint64_t sessions = 0;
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
        : hook(time, settings) {}

    int overheadBytes() const override { return hook.overheadBytes(); }
    void outgoing(const std::uint8_t* bytes, int length, PeerAddress to, HookPort& port) override {
        const std::lock_guard guard(lock);
        hook.outgoing(bytes, length, to, port);
    }
    bool incoming(const std::uint8_t* bytes, int length, PeerAddress from,
                  HookPort& port) override {
        const std::lock_guard guard(lock);
        return hook.incoming(bytes, length, from, port);
    }
    void update(HookPort& port) override {
        const std::lock_guard guard(lock);
        hook.update(port);
    }
    std::uint32_t msUntilDue() const override {
        const std::lock_guard guard(lock);
        return hook.msUntilDue();
    }

    // Tokens are opened with `key` from now on, and with `previous` too when given; without it
    // the key in use until now stays good as the previous one.
    void setTokenKeys(const SecureKey& key, const std::optional<SecureKey>& previous) {
        const std::lock_guard guard(lock);
        if (previous) {
            // The hook rotates one key at a time, the one in use becoming the previous one:
            // rotated twice under the one lock, nothing is opened in between.
            hook.rotateTokenKey(*previous);
        }
        hook.rotateTokenKey(key);
    }

    SecureFigures figures() const {
        const std::lock_guard guard(lock);
        return {hook.drops(), hook.sessionCount()};
    }

private:
    mutable std::recursive_mutex lock;
    SecureServerHook hook;
};
