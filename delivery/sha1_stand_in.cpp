/*
 * Computes the SHA-1 digest of a byte buffer in one call, and checks a buffer against an expected
 * 20-byte digest by computing it again.
 */
#include "delivery/sha1_stand_in.h"

#include <cstring>
#include <vector>

namespace {
// s must be 1 to 31, because shifting a 32-bit value by 32 is undefined.
std::uint32_t rol(std::uint32_t v, int s) { return (v << s) | (v >> (32 - s)); }
}  // namespace

void computeDigest(const std::uint8_t* bytes, std::uint32_t byteCount, std::uint8_t* out) {
    std::vector<std::uint8_t> m(bytes, bytes + byteCount);
    const std::uint64_t bits = std::uint64_t{byteCount} * 8;
    // Padding stops 8 bytes short of a 64-byte boundary to leave room for the bit length: 3
    // message bytes fill one block, while 56 spill into a second.
    m.push_back(0x80);
    while (m.size() % 64 != 56) m.push_back(0);
    for (int i = 7; i >= 0; --i) m.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    std::uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    for (std::size_t block = 0; block < m.size(); block += 64) {
        std::uint32_t w[80];
        for (int i = 0; i < 16; ++i) {
            // Widening before the shift keeps a byte of 0x80 or more from overflowing a signed
            // int.
            w[i] = std::uint32_t{m[block + 4 * i]} << 24 | std::uint32_t{m[block + 4 * i + 1]} << 16 |
                   std::uint32_t{m[block + 4 * i + 2]} << 8 | m[block + 4 * i + 3];
        }
        for (int i = 16; i < 80; ++i) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        for (int i = 0; i < 80; ++i) {
            std::uint32_t f = 0, k = 0;
            if (i < 20) { f = (b & c) | (~b & d); k = 0x5A827999; }
            else if (i < 40) { f = b ^ c ^ d; k = 0x6ED9EBA1; }
            else if (i < 60) { f = (b & c) | (b & d) | (c & d); k = 0x8F1BBCDC; }
            else { f = b ^ c ^ d; k = 0xCA62C1D6; }
            const std::uint32_t t = rol(a, 5) + f + e + k + w[i];
            e = d; d = c; c = rol(b, 30); b = a; a = t;
        }
        h[0] += a; h[1] += b; h[2] += c; h[3] += d; h[4] += e;
    }
    // Shifts write the most significant byte first whatever the host's byte order; out needs room
    // for 20 bytes.
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<std::uint8_t>(h[i] >> (24 - 8 * j));
}

bool verifyDigest(const std::uint8_t* expected, const std::uint8_t* bytes, std::uint32_t byteCount) {
    std::uint8_t actual[20];
    computeDigest(bytes, byteCount, actual);
    return std::memcmp(actual, expected, 20) == 0;
}
