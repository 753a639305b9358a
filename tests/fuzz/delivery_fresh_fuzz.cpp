// One datagram into a delivery layer that has heard nothing yet, then one update (its
// acknowledgements go out) and the harvest of whatever it delivered.

#include <cstddef>
#include <cstdint>

#include "delivery/delivery_layer.h"
#include "fuzz/delivery_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ManualTimeSource time(5000);
    DeliveryLayer layer(time);
    layer.handleDatagram(data, static_cast<int>(size));
    drainDelivered(layer);
    time.advanceMs(1000);
    KeepingSink sink;
    sink.keep = false;
    layer.update(sink, FuzzRemote, FuzzMtu);
    return 0;
}
