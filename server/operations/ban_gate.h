#pragma once
// The admin's bans at the transport's door: a datagram hook in front of the peer's core (and of
// secure mode's hook, when there is one). A JoinRequest from a banned address is answered with
// the refusal the core gives when it has no room (NoFreeSlots) and goes no further; the core
// never sees it. In secure mode the joins travel sealed, so every datagram from a banned address
// is dropped unanswered instead. Everything else passes through unchanged, to the inner hook or
// straight on; a server without an admin interface has no BanGate at all.

#include <ctime>

#include "peer/datagram_hook.h"
#include "server/operations/ban_list.h"

class BanGate final : public DatagramHook {
public:
    // inner: secure mode's hook, null without it. Both outlive the gate's use by the peer.
    BanGate(const BanList& list, DatagramHook* innerHook) : bans(list), inner(innerHook) {}

    int overheadBytes() const override { return inner != nullptr ? inner->overheadBytes() : 0; }
    void outgoing(const std::uint8_t* bytes, int length, PeerAddress to, HookPort& port) override {
        if (inner != nullptr) {
            inner->outgoing(bytes, length, to, port);
        } else {
            port.toNetwork(bytes, length, to);
        }
    }
    bool incoming(const std::uint8_t* bytes, int length, PeerAddress from,
                  HookPort& port) override {
        if (length > 0 && bans.isBanned(from.binaryAddress, std::time(nullptr))) {
            if (inner == nullptr && bytes[0] == MessageId::JoinRequest) {
                const std::uint8_t refusal = MessageId::NoFreeSlots;
                port.toNetwork(&refusal, 1, from);
            }
            return false;
        }
        if (inner != nullptr) {
            return inner->incoming(bytes, length, from, port);
        }
        port.toCore(bytes, length, from);
        return true;
    }
    void connectionEnded(PeerAddress remote, HookPort& port) override {
        if (inner != nullptr) {
            inner->connectionEnded(remote, port);
        }
    }
    void update(HookPort& port) override {
        if (inner != nullptr) {
            inner->update(port);
        }
    }
    std::uint32_t msUntilDue() const override {
        return inner != nullptr ? inner->msUntilDue() : NothingDueMs;
    }

private:
    const BanList& bans;
    DatagramHook* inner;
};
