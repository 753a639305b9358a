/*
 * Recognises one fixed 11-byte answer by comparing its id, ports and loopback address, then
 * overwrites only the two port bytes in place.
 */
#include "tools/impairment_proxy/join_answer.h"

namespace {

constexpr std::size_t JoinAnswerLength = 11;
constexpr std::uint8_t JoinAnswerId = 13;

std::uint16_t readLe16(const std::uint8_t* bytes) {
    return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}

}  // namespace

bool rewriteJoinAnswer(std::uint8_t* bytes, std::size_t length, std::uint16_t serverPort,
                       std::uint16_t joinerPort, std::uint16_t proxyPort) {
    // The length is tested first, so every later read stays inside the 11 bytes.
    if (length != JoinAnswerLength || bytes[0] != JoinAnswerId ||
        readLe16(bytes + 1) != serverPort || bytes[3] != 127 || bytes[4] != 0 || bytes[5] != 0 ||
        bytes[6] != 1 || readLe16(bytes + 7) != joinerPort) {
        return false;
    }
    // Low byte first: 47800 is 0xBAB8, stored as B8 BA.
    bytes[1] = static_cast<std::uint8_t>(proxyPort & 0xFF);
    bytes[2] = static_cast<std::uint8_t>(proxyPort >> 8);
    return true;
}
