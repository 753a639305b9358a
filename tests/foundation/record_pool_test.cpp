#include "foundation/record_pool.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/inbound_message_pool.h"
#include "foundation/small_blocks.h"

namespace {
struct Record {
    int value = 0;
};
}  // namespace

TEST(RecordPool, givenRecordIsTakenAgainWithItsValues) {
    RecordPool<Record> pool;
    Record* record = pool.take();
    ASSERT_NE(record, nullptr);
    record->value = 42;
    pool.give(record);
    pool.give(nullptr);  // ignored
    EXPECT_EQ(pool.freeCount(), 1);
    Record* again = pool.take();
    EXPECT_EQ(again, record);
    EXPECT_EQ(again->value, 42);
    Record* fresh = pool.take();
    EXPECT_NE(fresh, record);
    pool.give(again);
    pool.give(fresh);
    pool.empty();
    EXPECT_EQ(pool.freeCount(), 0);
}

TEST(RecordPool, inboundMessageLosesItsBytesOnTheWayBack) {
    InboundMessagePool& pool = inboundMessagePool();
    EXPECT_EQ(&pool, &inboundMessagePool());
    InboundMessage* message = pool.take();
    message->data = std::make_unique<std::uint8_t[]>(100);  // freed by give, seen by ASan
    message->byteLength = 100;
    pool.give(message);
    InboundMessage* again = pool.take();
    EXPECT_EQ(again, message);
    EXPECT_EQ(again->data, nullptr);
    pool.give(again);
}

// A record comes back without data, and keeps a block only when it is the one the record lent
// and data still holds it. ASan sees a block freed twice, written after it was freed or left to
// leak.
TEST(RecordPool, inboundMessageKeepsOnlyTheBlockItLentWhenDataStillHoldsIt) {
    enum class Program { GivesBack, MovesOut, SwapsInItsOwn, LentNothing };
    const struct {
        const char* what;
        Program program;
        bool kept;
    } cases[] = {
        {"block given back as lent", Program::GivesBack, true},
        {"block moved out by the program", Program::MovesOut, false},
        {"program's own block put in its place", Program::SwapsInItsOwn, false},
        {"block never lent", Program::LentNothing, false},
    };
    InboundMessagePool& pool = inboundMessagePool();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        InboundMessage* message = pool.take();
        message->data = SmallBlocks::take();
        message->byteLength = SmallBlocks::Bytes;
        const std::uint8_t* const block = message->data.get();
        message->loan.lent = c.program == Program::LentNothing ? nullptr : block;
        std::unique_ptr<std::uint8_t[]> program;
        if (c.program == Program::MovesOut) program = std::move(message->data);
        if (c.program == Program::SwapsInItsOwn)
            message->data = std::make_unique<std::uint8_t[]>(1);

        pool.give(message);
        InboundMessage* again = pool.take();
        EXPECT_EQ(again, message);
        EXPECT_EQ(again->data, nullptr);
        EXPECT_EQ(again->loan.lent, nullptr);
        EXPECT_EQ(again->loan.kept.get(), c.kept ? block : nullptr);
        if (program != nullptr) program[SmallBlocks::Bytes - 1] = 1;  // still the program's
        again->loan.kept.reset();
        pool.give(again);
    }
}

TEST(RecordPool, threadsTakingAndGivingShareOnePoolSafely) {
    for (const ThreadCaching caching : {ThreadCaching::Off, ThreadCaching::On}) {
        SCOPED_TRACE(caching == ThreadCaching::On ? "thread caches" : "shared list only");
        RecordPool<Record> pool(caching);
        auto hammer = [&pool](int seed) {
            std::vector<Record*> held;
            for (int round = 0; round < 20000; ++round) {
                Record* record = pool.take();
                record->value = seed + round;  // a record handed to two threads would race here
                held.push_back(record);
                if (held.size() == 8 || round % 3 == 0) {
                    for (Record* r : held) pool.give(r);
                    held.clear();
                }
            }
            for (Record* r : held) pool.give(r);
        };
        std::thread other(hammer, 1'000'000);
        hammer(0);
        other.join();
        // Never more records than were out at once, and what each thread's cache held.
        const int cacheRoom =
            caching == ThreadCaching::On ? 2 * RecordPool<Record>::ThreadCacheSize : 0;
        EXPECT_LE(pool.freeCount(), 16 + cacheRoom);
    }
}

// The receive path's pattern: one thread takes every record and another gives them back. The
// records go round, so the pool stays as small as what is out at once plus the caches.
TEST(RecordPool, recordsPassedFromTheTakingThreadToTheGivingOneAreReused) {
    for (const ThreadCaching caching : {ThreadCaching::Off, ThreadCaching::On}) {
        SCOPED_TRACE(caching == ThreadCaching::On ? "thread caches" : "shared list only");
        RecordPool<Record> pool(caching);
        std::mutex lock;
        std::condition_variable changed;
        std::deque<Record*> passed;
        bool done = false;
        std::thread giver([&] {
            std::unique_lock guard(lock);
            while (!done || !passed.empty()) {
                changed.wait(guard, [&] { return done || !passed.empty(); });
                while (!passed.empty()) {
                    pool.give(passed.front());
                    passed.pop_front();
                }
                changed.notify_all();
            }
        });
        constexpr std::size_t MostOut = 32;
        for (int round = 0; round < 20000; ++round) {
            Record* record = pool.take();
            record->value = round;
            std::unique_lock guard(lock);
            changed.wait(guard, [&] { return passed.size() < MostOut; });
            passed.push_back(record);
            changed.notify_all();
        }
        {
            std::lock_guard guard(lock);
            done = true;
        }
        changed.notify_all();
        giver.join();
        const int cacheRoom =
            caching == ThreadCaching::On ? 2 * RecordPool<Record>::ThreadCacheSize : 0;
        EXPECT_LE(pool.freeCount(), static_cast<int>(MostOut) + 1 + cacheRoom);
        EXPECT_GT(pool.freeCount(), 0);
    }
}

// A thread's cache serves one pool of a record type; a second one of the same type recycles
// through its own shared list, and takes over the cache once the first is gone.
TEST(RecordPool, aSecondCachingPoolOfTheSameTypeKeepsItsOwnRecords) {
    auto first = std::make_unique<RecordPool<Record>>(ThreadCaching::On);
    RecordPool<Record> second(ThreadCaching::On);
    Record* ofFirst = first->take();
    first->give(ofFirst);  // now in this thread's cache, which belongs to the first pool
    Record* ofSecond = second.take();
    EXPECT_NE(ofSecond, ofFirst);
    second.give(ofSecond);
    EXPECT_EQ(second.freeCount(), 1);
    EXPECT_EQ(first->freeCount(), 1);
    EXPECT_EQ(second.take(), ofSecond);
    first.reset();  // frees its records, the cached one included (ASan sees a leak otherwise)
    second.give(ofSecond);
    EXPECT_EQ(second.take(), ofSecond);  // through the cache now
    second.give(ofSecond);
    second.empty();
    EXPECT_EQ(second.freeCount(), 0);
}
