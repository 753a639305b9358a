// The join requests one source address may send: a burst, then a steady rate, kept apart per
// address in a table of fixed size, across the wrap of the millisecond clock.

#include "peer/join_request_budget.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

constexpr std::uint32_t Address = 0x0909000Au;  // 10.0.9.9
constexpr std::uint32_t Other = 0x0102000Au;    // 10.0.2.1

// How many of count requests at nowMs the budget takes.
int taken(JoinRequestBudget& budget, std::uint32_t address, std::uint32_t nowMs, int count) {
    int took = 0;
    for (int i = 0; i < count; ++i) {
        took += budget.take(address, nowMs) ? 1 : 0;
    }
    return took;
}

}  // namespace

TEST(JoinRequestBudget, aBurstThenEightASecondAcrossTheClockWrap) {
    for (const std::uint32_t start : {1'000'000u, 0u - 1000u}) {
        SCOPED_TRACE(start);
        JoinRequestBudget budget;
        struct Step {
            std::uint32_t atMs;  // after start
            int asked;
            int taken;
        };
        const std::vector<Step> steps = {
            {0, 20, 16},     // the burst
            {124, 5, 0},     // an eighth of a second refills one request, not before
            {125, 5, 1},     //
            {1125, 20, 8},   // a second: eight
            {1500, 1, 1},    // 375 ms: three
            {1500, 5, 2},    //
            {9000, 40, 16},  // long idle: a full burst, never more
            {8000, 5, 0},    // a time before the last refills nothing
            {9125, 5, 1},    //
        };
        for (const Step& step : steps) {
            EXPECT_EQ(taken(budget, Address, start + step.atMs, step.asked), step.taken)
                << "at " << step.atMs << " ms";
        }
    }
}

TEST(JoinRequestBudget, eachAddressHasItsOwnAndTheTableStaysItsSize) {
    JoinRequestBudget budget;
    EXPECT_EQ(taken(budget, Address, 0, 100), 16);
    EXPECT_EQ(taken(budget, Other, 0, 4), 4);  // untouched by the first one's flood
    // Many addresses, far more than the table holds: each gets its burst, none is refused for
    // another's requests (only the limit per address weakens, see the README).
    for (std::uint32_t i = 0; i < 10 * JoinRequestBudget::TableSize; ++i) {
        EXPECT_TRUE(budget.take(0x0A000000u + i, 10));
    }
    static_assert(sizeof(JoinRequestBudget) <= 16 * JoinRequestBudget::TableSize);
}
