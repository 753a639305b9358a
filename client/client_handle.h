#pragma once
// What the C API's handle holds, private to the build: the tests make a handle over a peer of
// their own (started on a simulated network) to drive the C API in simulated time.

#include <memory>

#include "client/match_transport.h"
#include "foundation/transport_types.h"
#include "peer/peer.h"
#include "secure/secure_session.h"

struct mt_peer {
    // Declared before the peer, so that it outlives the peer's run.
    std::unique_ptr<SecureClientHook> hook;
    std::unique_ptr<Peer> owned;  // null for a handle over a caller's peer
    Peer* peer = nullptr;
};

// A handle over peer, which stays the caller's: mt_peer_destroy frees the handle and leaves the
// peer as it is. The start calls refuse such a handle's peer once it is started.
mt_peer* clientHandleOver(Peer& peer);

inline PeerAddress peerAddressOf(const mt_address& address) {
    return PeerAddress{address.ipv4, address.port};
}
inline mt_address cAddressOf(PeerAddress address) {
    return mt_address{address.binaryAddress, address.port};
}
