#pragma once
// The one layer every datagram in and out of a peer passes, between its core and the socket (or
// whatever carries the datagrams): the join handshake's raw datagrams and every delivery
// layer's alike. A hook may rewrite a datagram (encrypt it, add a check), drop it, answer it
// itself, send datagrams of its own (a handshake of its own, keep-alives), and present a remote
// system to the core under another address than the one its datagrams come from (a system whose
// address changed). Without one the datagrams pass as they are, copied nowhere.
//
// The core calls its hook only from its own entry points, one call at a time; a hook that hands
// the core a datagram (HookPort::toCore) may be called again, for what the core sends in answer,
// before that call returns.

#include <cstdint>

#include "foundation/transport_types.h"

// Where a hook's datagrams go: out to the network (through the core's sink, in its batch), or
// into the core, as if they had arrived from `from`.
class HookPort {
public:
    virtual void toNetwork(const std::uint8_t* bytes, int length, PeerAddress to) = 0;
    virtual void toCore(const std::uint8_t* bytes, int length, PeerAddress from) = 0;

protected:
    ~HookPort() = default;
};

class DatagramHook {
public:
    // What msUntilDue answers when nothing falls due.
    static constexpr std::uint32_t NothingDueMs = 60000;

    virtual ~DatagramHook() = default;
    // The bytes the hook adds to a datagram on its way out at most: the delivery layers build
    // theirs that much smaller, so that what leaves still fits the datagram limit (which, less
    // the overhead, must stay at least DeliveryLayer::MinMtu).
    virtual int overheadBytes() const { return 0; }
    // A datagram of the core's on its way to `to` (at most the datagram limit): the hook sends
    // what goes out instead through port.toNetwork (nothing, one or several datagrams).
    virtual void outgoing(const std::uint8_t* bytes, int length, PeerAddress to,
                          HookPort& port) = 0;
    // A datagram that arrived from `from`: the hook hands the core what it takes in through
    // port.toCore, and may answer through port.toNetwork. False when it refused the datagram
    // (counted in TransportCore::Withheld::refusedByHook).
    virtual bool incoming(const std::uint8_t* bytes, int length, PeerAddress from,
                          HookPort& port) = 0;
    // The core has let the connection to `remote` go (dropped, lost, left, expired, or closed
    // with the rest); the hook may end what it keeps for it.
    virtual void connectionEnded(PeerAddress remote, HookPort& port) {
        (void)remote;
        (void)port;
    }
    // Time has passed; the core calls it at the start of each update pass.
    virtual void update(HookPort& port) { (void)port; }
    // Milliseconds until update has something to do; the core's msUntilDue includes it.
    virtual std::uint32_t msUntilDue() const { return NothingDueMs; }
};
