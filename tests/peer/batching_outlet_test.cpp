// The order in which the peer's outlet lets datagrams out. Every thread that leaves the core
// takes what the core built and sends it with the core lock left, so two leavers may come to send
// in either order; the datagrams still reach the wire in the order the core built them. A remote
// system reads a wrapped message number as the one nearest to the newest it has, so a resend that
// left behind thousands of newer numbers would read as a new message (and be delivered twice).

#include "peer/batching_outlet.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/lock_ranking.h"

namespace {

const PeerAddress Remote{0x0100007F, 40000};

// Records the first byte of every datagram, in the order the datagrams went.
class RecordingSink final : public DatagramSink {
public:
    void sendDatagram(const std::uint8_t* bytes, int byteCount, PeerAddress) override {
        ASSERT_GE(byteCount, 1);
        sent.push_back(bytes[0]);
    }
    std::vector<int> sent;
};

void build(BatchingOutlet& outlet, int first, int count) {
    for (int i = first; i < first + count; ++i) {
        const auto byte = static_cast<std::uint8_t>(i);
        outlet.sendDatagram(&byte, 1, Remote);
    }
}

std::vector<int> upTo(int count) {
    std::vector<int> order;
    for (int i = 0; i < count; ++i) order.push_back(i);
    return order;
}

// Each case: how many datagrams each of three leavers of the core takes (in that order), and the
// order in which the leavers then come to send, once outside the core.
struct Leavers {
    const char* name;
    std::vector<int> built;
    std::vector<int> sendOrder;
};

TEST(BatchingOutlet, datagramsTakenByLeaversOfTheCoreGoInTheOrderTheyWereBuilt) {
    const std::vector<Leavers> cases = {
        {"in turn", {3, 2, 4}, {0, 1, 2}},
        {"the last leaver sends first", {3, 2, 4}, {2, 1, 0}},
        {"the first leaver sends last", {1, 1, 1}, {1, 2, 0}},
        {"a leaver that took nothing sends first", {2, 0, 3}, {1, 2, 0}},
    };
    for (const Leavers& leavers : cases) {
        SCOPED_TRACE(leavers.name);
        RecordingSink sink;
        BatchingOutlet outlet;
        outlet.sendThrough(sink);
        std::vector<BatchingOutlet::Taken> taken(leavers.built.size());
        int next = 0;
        for (std::size_t i = 0; i < leavers.built.size(); ++i) {
            build(outlet, next, leavers.built[i]);
            next += leavers.built[i];
            outlet.takeInto(taken[i]);
        }
        for (int leaver : leavers.sendOrder) {
            taken[static_cast<std::size_t>(leaver)].send();
        }
        EXPECT_EQ(sink.sent, upTo(next));
    }
}

// A pass that fills a whole batch inside the core sends it there; a batch that an earlier leaver
// took and has yet to send goes first all the same.
TEST(BatchingOutlet, aFullBatchSentInsideTheCoreWaitsForOneTakenBefore) {
    RecordingSink sink;
    BatchingOutlet outlet;
    outlet.sendThrough(sink);
    BatchingOutlet::Taken early;
    build(outlet, 0, 5);
    outlet.takeInto(early);
    build(outlet, 5, SendBatch::MaxDatagrams + 1);  // the last one finds the batch full
    EXPECT_EQ(sink.sent, upTo(5 + SendBatch::MaxDatagrams));
    early.send();
    BatchingOutlet::Taken late;
    outlet.takeInto(late);
    late.send();
    EXPECT_EQ(sink.sent, upTo(5 + SendBatch::MaxDatagrams + 1));
}

// Threads that enter a core in turn, each building datagrams and taking them out as it leaves,
// then sending with the lock left, however their sends interleave: the datagrams reach the sink
// in the order they were built, one send at a time.
TEST(BatchingOutlet, threadsLeavingTheCoreInAnyInterleavingSendInBuildOrder) {
    constexpr int Threads = 4;
    constexpr int Rounds = 2000;
    RecordingSink sink;  // called by one thread at a time, or the sanitizer tells
    BatchingOutlet outlet;
    RankedMutex<LockRank::PeerCore> coreLock;
    int next = 0;  // guarded by coreLock
    outlet.sendThrough(sink);
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < Rounds; ++round) {
                BatchingOutlet::Taken taken;
                {
                    std::lock_guard guard(coreLock);
                    build(outlet, next, 1 + (round + t) % 3);
                    next += 1 + (round + t) % 3;
                    outlet.takeInto(taken);
                }
                taken.send();
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    ASSERT_EQ(sink.sent.size(), static_cast<std::size_t>(next));
    for (std::size_t i = 0; i < sink.sent.size(); ++i) {
        ASSERT_EQ(sink.sent[i], static_cast<int>(i % 256)) << "datagram " << i;
    }
}

// What a closed outlet held, taken or not, is dropped.
TEST(BatchingOutlet, closingDropsWhatWaitsTakenOrNot) {
    RecordingSink sink;
    BatchingOutlet outlet;
    outlet.sendThrough(sink);
    BatchingOutlet::Taken taken;
    build(outlet, 0, 2);
    outlet.takeInto(taken);
    build(outlet, 2, 2);
    outlet.close();
    taken.send();
    BatchingOutlet::Taken after;
    outlet.takeInto(after);
    after.send();
    EXPECT_TRUE(sink.sent.empty());
}

}  // namespace
