/*
 * Computes SHA-1 digests over input that may arrive in pieces, and compares them with expected
 * ones. Input gathers in a 64-byte block, and each full block is folded into five running state
 * words. Finishing feeds the padding and the message length through the same path as ordinary
 * data, then writes the state out as 20 big-endian bytes. The two free functions run that whole
 * sequence on one buffer with a local hasher.
 */
#include "foundation/sha1.h"

#include <bit>
#include <cstring>

namespace {

std::uint32_t loadBigEndian(const std::uint8_t* bytes) {
    return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
           std::uint32_t{bytes[2]} << 8 | std::uint32_t{bytes[3]};
}

void storeBigEndian(std::uint32_t value, std::uint8_t* bytes) {
    for (int i = 0; i < 4; ++i) {
        bytes[i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
    }
}

}  // namespace

void Sha1::begin() {
    state[0] = 0x67452301;
    state[1] = 0xEFCDAB89;
    state[2] = 0x98BADCFE;
    state[3] = 0x10325476;
    state[4] = 0xC3D2E1F0;
    bitCountLow = 0;
    bitCountHigh = 0;
}

void Sha1::addBytes(const std::uint8_t* bytes, std::uint32_t length) {
    // Bytes already waiting in block, taken from the count before this call raises it.
    std::uint32_t filled = (bitCountLow >> 3) & 63;
    const std::uint32_t previousLow = bitCountLow;
    bitCountLow += length << 3;
    if (bitCountLow < previousLow) {
        ++bitCountHigh;
    }
    // The shift by 3 above loses the top three bits of length; they belong in the high word. A
    // length of 0x20000000 adds 0 to the low word and 1 here.
    bitCountHigh += length >> 29;

    std::uint32_t offset = 0;
    if (filled + length >= 64) {
        offset = 64 - filled;
        std::memcpy(block + filled, bytes, offset);
        processBlock(block);
        // Whole blocks are hashed straight from the caller's buffer; only a tail under 64 bytes is
        // copied.
        for (; offset + 64 <= length; offset += 64) {
            processBlock(bytes + offset);
        }
        filled = 0;
    }
    if (length > offset) {
        std::memcpy(block + filled, bytes + offset, length - offset);
    }
}

void Sha1::finish() {
    std::uint8_t lengthBytes[8];
    // The length is saved before padding, because addBytes counts the padding bytes too.
    storeBigEndian(bitCountHigh, lengthBytes);
    storeBigEndian(bitCountLow, lengthBytes + 4);

    // One 1 bit, zeros up to 56 bytes into a block, then the 64-bit length.
    static const std::uint8_t padding[64] = {0x80};
    const std::uint32_t filled = (bitCountLow >> 3) & 63;
    // With 55 bytes waiting, one padding byte suffices; with 60, another 60 reach 120, and the 8
    // length bytes end the second block at 128.
    const std::uint32_t padLength = filled < 56 ? 56 - filled : 120 - filled;
    addBytes(padding, padLength);
    addBytes(lengthBytes, 8);

    for (int i = 0; i < 5; ++i) {
        storeBigEndian(state[i], digest + 4 * i);
    }
    std::memset(state, 0, sizeof state);
    std::memset(block, 0, sizeof block);
    bitCountLow = 0;
    bitCountHigh = 0;
}

void Sha1::processBlock(const std::uint8_t* data) {
    std::uint32_t w[80];
    for (int t = 0; t < 16; ++t) {
        w[t] = loadBigEndian(data + 4 * t);
    }
    for (int t = 16; t < 80; ++t) {
        w[t] = std::rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int t = 0; t < 80; ++t) {
        std::uint32_t f = 0;
        std::uint32_t k = 0;
        if (t < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (t < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        // Unsigned addition wraps modulo 2^32, as the algorithm requires.
        const std::uint32_t temp = std::rotl(a, 5) + f + e + w[t] + k;
        e = d;
        d = c;
        c = std::rotl(b, 30);
        b = a;
        a = temp;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

void computeDigest(const std::uint8_t* bytes, std::uint32_t byteCount,
                   std::uint8_t out[Sha1::DigestBytes]) {
    Sha1 sha;
    sha.addBytes(bytes, byteCount);
    sha.finish();
    std::memcpy(out, sha.result(), Sha1::DigestBytes);
}

bool verifyDigest(const std::uint8_t expected[Sha1::DigestBytes], const std::uint8_t* bytes,
                  std::uint32_t byteCount) {
    std::uint8_t actual[Sha1::DigestBytes];
    computeDigest(bytes, byteCount, actual);
    return std::memcmp(actual, expected, Sha1::DigestBytes) == 0;
}
