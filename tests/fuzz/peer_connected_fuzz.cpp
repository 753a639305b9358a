// Datagrams and transport messages from an address that holds a connection to a started peer:
// pings, static data, leave notices, remote calls, memory updates, repeated join requests and
// whatever else its delivery layer hands over (see playConnected for the input's records).

#include <cstddef>
#include <cstdint>

#include "fuzz/peer_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    StartedPeer<Peer>& started = startedPeer<Peer>();
    playConnected(started, data, size, UnassignedAddress, [](Peer&, InboundMessage&) {});
    return 0;
}
