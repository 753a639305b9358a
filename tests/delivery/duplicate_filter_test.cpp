#include "delivery/duplicate_filter.h"

#include <gtest/gtest.h>

TEST(DuplicateFilter, dropsARepeatWithinTheWindowAndAcceptsItAfter) {
    DuplicateFilter filter;
    EXPECT_TRUE(filter.accept(42, 1000));
    EXPECT_FALSE(filter.accept(42, 1000));
    EXPECT_FALSE(filter.accept(42, 1000 + 19999));
    EXPECT_TRUE(filter.accept(42, 1000 + 20000));
    EXPECT_FALSE(filter.accept(42, 1000 + 20001));
}

TEST(DuplicateFilter, remembersAnAcceptanceBeyondTheWindowUntilThePassMovesOn) {
    DuplicateFilter filter;
    EXPECT_FALSE(filter.acceptedBefore(42));
    EXPECT_TRUE(filter.accept(42, 1000));
    EXPECT_TRUE(filter.acceptedBefore(42));
    EXPECT_TRUE(filter.accept(42, 1000 + 20000));  // accepted again, and known to be a repeat
    EXPECT_TRUE(filter.acceptedBefore(42));
    // Once the newest number lies more than half the space beyond it, 42 stands for a new
    // message of the next pass.
    for (int number = 43; number <= 42 + NumberSpace / 2 + 1; ++number) {
        ASSERT_TRUE(filter.accept(static_cast<std::uint16_t>(number), 30000));
    }
    EXPECT_FALSE(filter.acceptedBefore(42));
}

TEST(DuplicateFilter, acceptanceAtTimeZeroStillCounts) {
    DuplicateFilter filter;
    EXPECT_TRUE(filter.accept(1, 0));
    EXPECT_FALSE(filter.accept(1, 5));
}

TEST(DuplicateFilter, numbersReusedWithinTheWindowAreNewAfterAWrap) {
    // Three full passes of the numbers within one second: every message is new, and a repeat of
    // any recent number is still caught.
    DuplicateFilter filter;
    std::uint32_t now = 5000;
    int number = 0;
    for (int sent = 0; sent < 3 * NumberSpace; ++sent) {
        ASSERT_TRUE(filter.accept(static_cast<std::uint16_t>(number), now)) << sent;
        if (sent % 7 == 0 && sent >= 100) {
            const int recent = (number + NumberSpace - 100) % NumberSpace;
            ASSERT_FALSE(filter.accept(static_cast<std::uint16_t>(recent), now));
        }
        number = (number + 1) % NumberSpace;
        if (sent % 24 == 0) ++now;
    }
}

TEST(DuplicateFilter, forgetsThePreviousPassAlsoWhenItsMessagesWereLost) {
    DuplicateFilter filter;
    const std::uint32_t now = 100;
    // Accept 0..5999 except a gap: numbers 2000..2999 never arrive.
    for (int number = 0; number < 6000; ++number) {
        if (number >= 2000 && number < 3000) continue;
        ASSERT_TRUE(filter.accept(static_cast<std::uint16_t>(number), now));
    }
    // The numbers wrap and the next pass jumps ahead in bursts of lost messages.
    for (int number = 6000; number < 8000; number += 3) {
        ASSERT_TRUE(filter.accept(static_cast<std::uint16_t>(number), now));
    }
    for (int number = 0; number < 6000; number += 5) {
        ASSERT_TRUE(filter.accept(static_cast<std::uint16_t>(number), now)) << number;
    }
    // Reordered arrivals within the current pass are still caught.
    EXPECT_FALSE(filter.accept(5995, now));
    EXPECT_TRUE(filter.accept(5996, now));
    EXPECT_FALSE(filter.accept(5996, now));
}

TEST(DuplicateFilter, aLateArrivalWithinHalfTheSpaceIsStillADuplicate) {
    DuplicateFilter filter;
    EXPECT_TRUE(filter.accept(7990, 10));
    for (int number = 7991; number < 7991 + 3000; ++number) {
        ASSERT_TRUE(filter.accept(static_cast<std::uint16_t>(number % NumberSpace), 10));
    }
    EXPECT_FALSE(filter.accept(7990, 20));  // 3001 behind the newest: the current pass
    EXPECT_FALSE(filter.accept(7995, 20));
}
