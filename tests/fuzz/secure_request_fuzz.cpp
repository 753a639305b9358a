// A secure connection request as a server reads it: size, kind, version, protocol id and padding.
// What it hands back is the request's own bytes, unchanged, which writeRequest writes again.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/secure_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    RequestPacket request;
    if (readRequest({data, size}, FuzzProtocol, request) != PacketCheck::Ok) {
        return 0;
    }
    std::uint8_t again[RequestBytes];
    if (writeRequest(FuzzProtocol, request.expiresAt, request.tokenNonce, request.sealedToken,
                     again) != RequestBytes ||
        std::memcmp(again, data, RequestBytes) != 0) {
        __builtin_trap();
    }
    return 0;
}
