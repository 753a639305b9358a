// A sealed secure packet opened under a fixed key, as a session opens every packet after the
// handshake. One that opens seals again, under its own sequence, to the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/secure_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Room for a datagram of the largest size the driver reads, and no more.
    std::uint8_t body[1500];
    OpenedPacket opened;
    if (openPacket({data, size}, FuzzClientToServerKey, FuzzProtocol, body, opened) !=
        PacketCheck::Ok) {
        return 0;
    }
    if (opened.bodyBytes + PacketOverheadBytes != size) {
        __builtin_trap();
    }
    std::vector<std::uint8_t> again(size);
    if (sealPacket(opened.kind, opened.sequence, {body, opened.bodyBytes}, FuzzClientToServerKey,
                   FuzzProtocol, again) != size ||
        std::memcmp(again.data(), data, size) != 0) {
        __builtin_trap();
    }
    return 0;
}
