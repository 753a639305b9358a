/*
 * Packs a stamp into two movement vectors, reads it back, and checks that ordinary vectors are not
 * taken for one. The sequence number wraps at StampFieldLimit, so distances between two of them
 * are signed and taken the short way round.
 */
#include "tools/bot_client/movement_stamp.h"

#include <gtest/gtest.h>

#include <bit>

TEST(MovementStamp, survivesTheRoundTripAtTheEdgesOfItsFields) {
    // The values reach zero, one below StampFieldLimit for the run tag and the sequence, and a
    // send time with all 48 low bits set.
    const MovementStamp stamps[] = {
        {0, 0, 0, 0},
        {StampFieldLimit - 1, 7, 60'000'000, 1800},
        {12345, 63, (std::uint64_t{1} << 48) - 1, StampFieldLimit - 1},
    };
    for (const MovementStamp& stamp : stamps) {
        Vector3 v2;
        Vector3 v3;
        encodeMovementStamp(stamp, v2, v3);
        // The server may copy the vectors as floats; a bit-exact copy through float is what it
        // does at worst.
        Vector3 copied2{std::bit_cast<float>(std::bit_cast<std::uint32_t>(v2.x)), v2.y, v2.z};
        auto decoded = decodeMovementStamp(copied2, v3);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->runTag, stamp.runTag);
        EXPECT_EQ(decoded->botIndex, stamp.botIndex);
        EXPECT_EQ(decoded->sendTimeUs, stamp.sendTimeUs);
        EXPECT_EQ(decoded->sequence, stamp.sequence);
    }
}

TEST(MovementStamp, ordinaryMovementStateIsNoStamp) {
    EXPECT_FALSE(decodeMovementStamp({1.5f, 2.0f, 3.0f}, {0.0f, 0.0f, 0.0f}));
    // From here on the last component stays at 7919, so the value named beside each case has to
    // cause the refusal.
    EXPECT_FALSE(decodeMovementStamp({1.5f, 2.0f, 3.0f}, {1.0f, 2.0f, 7919.0f}));   // fraction
    EXPECT_FALSE(decodeMovementStamp({-1.0f, 2.0f, 3.0f}, {1.0f, 2.0f, 7919.0f}));  // negative
    EXPECT_FALSE(decodeMovementStamp({1.0f, 2.0f, 3.0f}, {1.0f, 2e9f, 7919.0f}));   // too large
    // NaN compares false with everything, so a range check written as "too small or too large"
    // would let it through.
    float nan = std::bit_cast<float>(0x7FC00000u);
    EXPECT_FALSE(decodeMovementStamp({nan, 2.0f, 3.0f}, {1.0f, 2.0f, 7919.0f}));
}

TEST(MovementStamp, sequenceDistanceCrossesTheWrap) {
    EXPECT_EQ(stampSequenceDistance(5, 9), 4);
    EXPECT_EQ(stampSequenceDistance(9, 5), -4);
    // Forward over the wrap: limit - 1, then 0, then 1, which is three steps. The reverse order
    // gives -3.
    EXPECT_EQ(stampSequenceDistance(StampFieldLimit - 2, 1), 3);
    EXPECT_EQ(stampSequenceDistance(1, StampFieldLimit - 2), -3);
}
