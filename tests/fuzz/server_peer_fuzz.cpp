// The server facade's side of a connection: what one connected client sends is drained through
// the facade's nextMessage (listings, seed updates, relays of static data, departures and
// arrivals to a second connected client) and every message is also offered to its
// handleRemoteCall, as an application may do (see playConnected for the input's records).

#include <cstddef>
#include <cstdint>

#include "fuzz/peer_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    StartedPeer<ServerPeer>& started = startedPeer<ServerPeer>();
    ServerPeer& peer = *started.peer;
    // Client 1 stays connected across runs and receives the relays; it never answers, so it is
    // lost now and then and joins again here.
    const PeerAddress bystander = started.world.clients[1];
    if (peer.slotOfAddress(bystander) < 0) {
        const std::uint8_t joinRequest[] = {MessageId::JoinRequest};
        feedDatagram(peer, joinRequest, bystander);
    }
    playConnected(started, data, size, bystander, [](ServerPeer& facade, InboundMessage& message) {
        facade.handleRemoteCall(&message);
    });
    return 0;
}
