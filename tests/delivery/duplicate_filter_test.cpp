#include "delivery/duplicate_filter.h"

#include <gtest/gtest.h>

namespace {

using Verdict = DuplicateFilter::Verdict;

bool isNew(DuplicateFilter& filter, int number, std::uint32_t nowMs) {
    return filter.accept(static_cast<std::uint16_t>(number), nowMs) == Verdict::New;
}

}  // namespace

// A resend whose acknowledgements keep getting lost, or whose datagram the network holds up,
// can come any time later: it stays a repeat for as long as the numbering has not moved on, and
// one 20000 ms or more after the acceptance is told apart only to be counted.
TEST(DuplicateFilter, dropsARepeatHoweverLateItComes) {
    const struct {
        std::uint32_t afterMs;
        Verdict verdict;
    } cases[] = {{0, Verdict::Repeat},
                 {19999, Verdict::Repeat},
                 {20000, Verdict::LateRepeat},
                 {20001, Verdict::LateRepeat},
                 {600000, Verdict::LateRepeat},
                 {86400000, Verdict::LateRepeat},
                 {0x80000000u, Verdict::LateRepeat}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.afterMs);
        DuplicateFilter filter;
        const std::uint32_t acceptedAt = 0xFFFFF000u;  // the clock wraps in between
        EXPECT_TRUE(isNew(filter, 42, acceptedAt));
        EXPECT_TRUE(isNew(filter, 43, acceptedAt + c.afterMs / 2));
        EXPECT_EQ(filter.accept(42, acceptedAt + c.afterMs), c.verdict);
        EXPECT_EQ(filter.accept(42, acceptedAt + c.afterMs), c.verdict);  // and again
        EXPECT_FALSE(isNew(filter, 43, acceptedAt + c.afterMs));
    }
}

TEST(DuplicateFilter, remembersAnAcceptanceUntilThePassMovesOn) {
    DuplicateFilter filter;
    EXPECT_TRUE(isNew(filter, 42, 1000));
    for (int number = 43; number <= 42 + NumberSpace / 2; ++number) {
        ASSERT_TRUE(isNew(filter, number, 30000));
    }
    // Half the space beyond it, 42 is still the message taken in...
    EXPECT_EQ(filter.accept(42, 40000), Verdict::LateRepeat);
    // ...and once the newest lies further, it stands for a new message of the next pass.
    EXPECT_TRUE(isNew(filter, 42 + NumberSpace / 2 + 1, 40000));
    EXPECT_TRUE(isNew(filter, 42, 40000));
    EXPECT_EQ(filter.accept(42, 40000), Verdict::Repeat);
}

TEST(DuplicateFilter, acceptanceAtTimeZeroStillCounts) {
    DuplicateFilter filter;
    EXPECT_TRUE(isNew(filter, 1, 0));
    EXPECT_FALSE(isNew(filter, 1, 5));
}

TEST(DuplicateFilter, numbersReusedWithinTheWindowAreNewAfterAWrap) {
    // Three full passes of the numbers within one second: every message is new, and a repeat of
    // any recent number is still caught.
    DuplicateFilter filter;
    std::uint32_t now = 5000;
    int number = 0;
    for (int sent = 0; sent < 3 * NumberSpace; ++sent) {
        ASSERT_TRUE(isNew(filter, number, now)) << sent;
        if (sent % 7 == 0 && sent >= 100) {
            const int recent = (number + NumberSpace - 100) % NumberSpace;
            ASSERT_FALSE(isNew(filter, recent, now));
        }
        number = (number + 1) % NumberSpace;
        if (sent % 24 == 0) ++now;
    }
}

// Each pass of the numbers is new whatever its pace, and whatever the pace a resend lagging up
// to the sender's span behind the newest (a sender awaiting acknowledgement of a number gives
// out none 2048 or more beyond it) is caught.
TEST(DuplicateFilter, everyPassIsNewAndEveryLaggingRepeatCaughtAtAnyPace) {
    constexpr int Lag = 2047;
    for (std::uint32_t msPerNumber : {0u, 1u, 7u, 10000u}) {
        SCOPED_TRACE(msPerNumber);
        DuplicateFilter filter;
        std::uint32_t now = 0;
        for (int sent = 0; sent < 3 * NumberSpace; ++sent) {
            ASSERT_TRUE(isNew(filter, sent % NumberSpace, now)) << sent;
            if (sent >= Lag && sent % 97 == 0) {
                ASSERT_FALSE(isNew(filter, (sent - Lag) % NumberSpace, now)) << sent;
            }
            now += msPerNumber;
        }
    }
}

TEST(DuplicateFilter, forgetsThePreviousPassAlsoWhenItsMessagesWereLost) {
    DuplicateFilter filter;
    const std::uint32_t now = 100;
    // Accept 0..5999 except a gap: numbers 2000..2999 never arrive.
    for (int number = 0; number < 6000; ++number) {
        if (number >= 2000 && number < 3000) continue;
        ASSERT_TRUE(isNew(filter, number, now));
    }
    // The numbers wrap and the next pass jumps ahead in bursts of lost messages.
    for (int number = 6000; number < 8000; number += 3) {
        ASSERT_TRUE(isNew(filter, number, now));
    }
    for (int number = 0; number < 6000; number += 5) {
        ASSERT_TRUE(isNew(filter, number, now)) << number;
    }
    // Reordered arrivals within the current pass are still caught.
    EXPECT_FALSE(isNew(filter, 5995, now));
    EXPECT_TRUE(isNew(filter, 5996, now));
    EXPECT_FALSE(isNew(filter, 5996, now));
}

TEST(DuplicateFilter, aLateArrivalWithinHalfTheSpaceIsStillADuplicate) {
    DuplicateFilter filter;
    EXPECT_TRUE(isNew(filter, 7990, 10));
    for (int number = 7991; number < 7991 + 3000; ++number) {
        ASSERT_TRUE(isNew(filter, number % NumberSpace, 10));
    }
    EXPECT_FALSE(isNew(filter, 7990, 20));  // 3001 behind the newest: the current pass
    EXPECT_FALSE(isNew(filter, 7995, 20));
}
