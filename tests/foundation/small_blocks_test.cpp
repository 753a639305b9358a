#include "foundation/small_blocks.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

// A thread's cache hands back the blocks it was given, newest first, and holds at most
// CachedPerThread: beyond, a given block is freed (ASan sees a leak otherwise), and another
// thread has a cache of its own.
TEST(SmallBlocks, aThreadsCacheReturnsWhatItKeptAndHoldsOnlyItsLimit) {
    std::thread([] {
        EXPECT_EQ(SmallBlocks::cachedCount(), 0);
        std::unique_ptr<std::uint8_t[]> first = SmallBlocks::take();
        std::unique_ptr<std::uint8_t[]> second = SmallBlocks::take();
        ASSERT_NE(first, nullptr);
        EXPECT_NE(first, second);
        first[SmallBlocks::Bytes - 1] = 1;  // a block holds Bytes
        const std::uint8_t* const kept = second.get();
        SmallBlocks::keep(std::move(first));
        SmallBlocks::keep(std::move(second));
        SmallBlocks::keep(nullptr);  // ignored
        EXPECT_EQ(SmallBlocks::cachedCount(), 2);
        EXPECT_EQ(SmallBlocks::take().get(), kept);

        std::thread([] { EXPECT_EQ(SmallBlocks::cachedCount(), 0); }).join();

        std::vector<std::unique_ptr<std::uint8_t[]>> many;
        for (int i = 0; i < SmallBlocks::CachedPerThread + 10; ++i)
            many.push_back(SmallBlocks::take());
        for (auto& block : many) SmallBlocks::keep(std::move(block));
        EXPECT_EQ(SmallBlocks::cachedCount(), SmallBlocks::CachedPerThread);
    }).join();  // the ending thread frees what its cache holds
}
