/*
 * Checks SHA-1 digests against published values, then one way of computing them against another.
 * The vectors go through digestOf, which makes the one-call digest and turns it into hex text. The
 * piecewise test drives a Sha1 object instead: addBytes any number of times, finish before result,
 * and begin before a second message.
 */
#include "foundation/sha1.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string hex(const std::uint8_t* digest) {
    std::string text;
    char pair[3];
    for (int i = 0; i < Sha1::DigestBytes; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        text += pair;
    }
    return text;
}

std::string digestOf(const std::string& text) {
    std::uint8_t digest[Sha1::DigestBytes];
    computeDigest(reinterpret_cast<const std::uint8_t*>(text.data()),
                  static_cast<std::uint32_t>(text.size()), digest);
    return hex(digest);
}

}  // namespace

TEST(Sha1, matchesThePublishedTestVectors) {
    EXPECT_EQ(digestOf(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(digestOf("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(digestOf("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    EXPECT_EQ(digestOf(std::string(1'000'000, 'a')), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
    // Padding that spills into a second block (56..63 bytes in the last block).
    EXPECT_EQ(digestOf(std::string(56, 'a')), "c2db330f6083854c99d4b5bfb6e8f29f201be699");
    // 64 bytes fill a block exactly, so the padding takes a whole second block.
    EXPECT_EQ(digestOf(std::string(64, 'a')), "0098ba824b5c16427bd7a1122a5a442a25ec644d");
}

TEST(Sha1, piecewiseAddBytesEqualsOneCall) {
    std::vector<std::uint8_t> message(300);
    for (std::size_t i = 0; i < message.size(); ++i) {
        // The cast keeps the low byte: i = 37 gives 262, stored as 6. The pattern repeats only
        // every 256 bytes, so neighbouring 64-byte blocks differ.
        message[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    std::uint8_t whole[Sha1::DigestBytes];
    computeDigest(message.data(), 300, whole);

    // Each row adds up to 300. The cuts fall around the 64-byte block edge: 63 then 1 completes a
    // block, 65 leaves one byte over, and 0 must change nothing.
    const std::vector<std::vector<std::uint32_t>> splits = {
        {1, 299}, {63, 1, 236}, {64, 64, 172}, {10, 100, 0, 190}, {65, 127, 108}, {200, 100}};
    for (const auto& pieces : splits) {
        Sha1 sha;
        std::uint32_t offset = 0;
        for (std::uint32_t length : pieces) {
            sha.addBytes(message.data() + offset, length);
            offset += length;
        }
        ASSERT_EQ(offset, 300u);
        sha.finish();
        EXPECT_EQ(hex(sha.result()), hex(whole)) << pieces.size() << " pieces from " << pieces[0];
    }

    // The object digests again after begin.
    Sha1 reused;
    reused.addBytes(message.data(), 5);
    reused.finish();
    reused.begin();
    reused.addBytes(message.data(), 300);
    reused.finish();
    EXPECT_EQ(hex(reused.result()), hex(whole));
}

TEST(Sha1, verifyDigestRejectsADifferenceInTheLastByte) {
    const std::uint8_t data[3] = {'a', 'b', 'c'};
    std::uint8_t digest[Sha1::DigestBytes];
    computeDigest(data, 3, digest);
    EXPECT_TRUE(verifyDigest(digest, data, 3));
    // One flipped bit in byte 19 catches a comparison that stops early.
    digest[Sha1::DigestBytes - 1] ^= 1;
    EXPECT_FALSE(verifyDigest(digest, data, 3));
}
