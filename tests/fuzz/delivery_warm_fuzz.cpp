// One datagram into both layers of a pair that has already exchanged traffic (see warmUp): the
// receiving one holds messages out of turn and pieces of unfinished messages, the sending one
// awaits acknowledgements. Then both update and deliver.

#include <cstddef>
#include <cstdint>

#include "delivery/delivery_layer.h"
#include "fuzz/delivery_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    WarmPair pair;
    warmUp(pair);
    const int length = static_cast<int>(size);
    pair.receiver.handleDatagram(data, length);
    pair.sender.handleDatagram(data, length);
    drainDelivered(pair.receiver);
    drainDelivered(pair.sender);
    pair.time.advanceMs(1500);  // resends fall due
    KeepingSink sink;
    sink.keep = false;
    pair.receiver.update(sink, FuzzRemote, FuzzMtu);
    pair.sender.update(sink, FuzzRemote, FuzzMtu);
    return 0;
}
