// A challenge response as a server reads and verifies it: the challenge token opened under a
// fixed challenge key, the tag under the client-to-server key inside, the address.

#include <cstddef>
#include <cstdint>

#include "fuzz/secure_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ResponsePacket response;
    if (readResponse({data, size}, response) != PacketCheck::Ok) {
        return 0;
    }
    ChallengeToken token;
    if (verifyResponse(response, FuzzChallengeKey, FuzzProtocol, FuzzClient, token) ==
            PacketCheck::Ok &&
        (token.userDataLength > ChallengeUserDataBytes || token.clientAddress != FuzzClient)) {
        __builtin_trap();
    }
    return 0;
}
