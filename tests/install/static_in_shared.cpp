// A user's shared object (a game engine's plug-in, say) with the transport's static libraries
// linked in: the static libraries are built position-independent, so this links; the peer's
// code stays hidden inside it.
#include "peer/peer.h"

extern "C" __attribute__((visibility("default"))) int plugin_peer_slots() {
    Peer peer;
    return peer.getMaximumPeers();
}
