#include "foundation/record_pool.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "foundation/inbound_message_pool.h"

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

TEST(RecordPool, threadsTakingAndGivingShareOnePoolSafely) {
    RecordPool<Record> pool;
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
    EXPECT_LE(pool.freeCount(), 16);  // never more records than were out at once
}
