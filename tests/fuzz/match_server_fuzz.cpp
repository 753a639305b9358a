// Game messages through the match server's dispatch, over the in-memory transport stand-in.
// Records: tag 0xF0 and above is a pass of the main loop after the clock moved on by the
// record's number (mod 5 s); any other tag is a message from sender tag % 10 (sender 9 is the
// unassigned address, as a PortUnreachable comes). Each run starts a fresh server.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <utility>  // the stand-in uses std::exchange
#include <vector>

#include "foundation/time_source.h"
#include "fuzz/fuzz_input.h"
#include "game/fake_match_transport.h"
#include "game/match_server.h"

namespace {

constexpr int SenderCount = 10;

PeerAddress senderOf(std::uint8_t tag) {
    const int index = tag % SenderCount;
    if (index == SenderCount - 1) {
        return UnassignedAddress;
    }
    return PeerAddress{0x0100000Au + (static_cast<std::uint32_t>(index) << 24),
                       static_cast<std::uint16_t>(5000 + index)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FakeMatchTransport transport;
    ManualTimeSource clock(1000);
    std::ostringstream out;
    MatchServer server(transport, clock, out);
    FuzzRecordReader reader(data, size);
    FuzzRecord record;
    while (reader.next(record)) {
        if (record.tag >= 0xF0) {
            clock.advanceMs(recordNumber(record.bytes) % 5000);
            server.runPass();
            transport.takeSent();
            out.str({});
            continue;
        }
        transport.deliver(senderOf(record.tag),
                          std::vector<std::uint8_t>(record.bytes.begin(), record.bytes.end()));
    }
    server.runPass();
    return 0;
}
