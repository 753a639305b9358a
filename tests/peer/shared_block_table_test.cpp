#include "peer/shared_block_table.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/bit_buffer.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the bytes in use, so that messages can be compared with == and cut or altered by the
// tests.
Bytes bytesOf(const BitBuffer& message) {
    return {message.data(), message.data() + message.bytesUsed()};
}

// Hands over the whole message, leading id byte included. An empty vector gives a size of 0, which
// the truncation test relies on.
void applyTo(SharedBlockTable& table, const Bytes& message) {
    table.applyUpdate(message.data(), static_cast<std::int32_t>(message.size()));
}

// A MemorySyncUpdate written by hand, one record per call.
class UpdateWriter {
public:
    UpdateWriter() { message.writeUint8(4); }
    UpdateWriter& record(std::uint8_t group, std::uint16_t key, const Bytes& contents) {
        // The honest form: the size field is the real content length, narrowed to 16 bits.
        return record(group, key, static_cast<std::uint16_t>(contents.size()), contents);
    }
    // Takes the size apart from the contents so that a test can write a record that lies about its
    // length, such as 60000 with two bytes behind it.
    UpdateWriter& record(std::uint8_t group, std::uint16_t key, std::uint16_t size,
                         const Bytes& contents) {
        message.writeUint8(group);
        // One bit says whether a key follows. NoKey itself is not written, so a key-less record
        // goes from this bit straight to its size.
        message.writeBool(key != NoKey);
        if (key != NoKey) {
            message.writeCompressed16(key);
        }
        message.writeCompressed16(size);
        message.writeBytes(contents.data(), static_cast<int>(contents.size()));
        return *this;
    }
    Bytes bytes() const { return bytesOf(message); }

private:
    BitBuffer message;
};

// A comparison callback that reports no change whatever the two copies hold, to show that the
// callback's verdict replaces the byte comparison.
bool neverChanged(const void*, const void*) {
    return false;
}

}  // namespace

TEST(SharedBlockTable, changedBlocksTravelInOneMessageLowerGroupFirst) {
    SharedBlockTable sender;
    SharedBlockTable receiver;
    std::array<std::uint8_t, 3> high{};
    std::array<std::uint8_t, 2> low{};
    std::array<std::uint8_t, 3> highCopy{};
    std::array<std::uint8_t, 2> lowCopy{};
    // Group 9 is registered before group 2 on purpose: the expected message has 2 first, so the
    // order comes from the group number and not from registration.
    sender.registerBlock(9, high.data(), 3, true, nullptr, 300);
    sender.registerBlock(2, low.data(), 2, true, nullptr, NoKey);
    // Unwatched here, although it is watched at the sender. It still accepts updates, but is
    // missing from what the receiver passes on below.
    receiver.registerBlock(9, highCopy.data(), 3, false, nullptr, 300);
    receiver.registerBlock(2, lowCopy.data(), 2, true, nullptr, NoKey);
    EXPECT_EQ(sender.collectChanges(), nullptr);  // all zeros, like the last sent copies

    high = {1, 2, 3};
    low = {7, 8};
    const std::unique_ptr<BitBuffer> message = sender.collectChanges();
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(bytesOf(*message),
              UpdateWriter().record(2, NoKey, {7, 8}).record(9, 300, {1, 2, 3}).bytes());
    // Collecting is what refreshes the last sent copy; the message has not been applied anywhere
    // yet.
    EXPECT_EQ(sender.collectChanges(), nullptr);  // now they match what was sent

    applyTo(receiver, bytesOf(*message));
    EXPECT_EQ(highCopy, high);
    EXPECT_EQ(lowCopy, low);
    // Applying does not refresh the last sent copy: a watched receiver passes it on once.
    const std::unique_ptr<BitBuffer> passedOn = receiver.collectChanges();
    ASSERT_NE(passedOn, nullptr);
    EXPECT_EQ(bytesOf(*passedOn), UpdateWriter().record(2, NoKey, {7, 8}).bytes());
    EXPECT_EQ(receiver.collectChanges(), nullptr);
}

TEST(SharedBlockTable, whatCountsAsChanged) {
    SharedBlockTable table;
    std::array<std::uint8_t, 4> preset = {0, 0, 5, 0};  // not all zero: changed at once
    std::array<std::uint8_t, 4> unwatched = {1, 1, 1, 1};
    std::array<std::uint8_t, 4> judged = {2, 2, 2, 2};
    table.registerBlock(0, preset.data(), 4, true, nullptr, NoKey);
    table.registerBlock(1, unwatched.data(), 4, false, nullptr, NoKey);
    table.registerBlock(2, judged.data(), 4, true, neverChanged, NoKey);
    // All three blocks differ from zero, yet one record comes out: group 1 is not watched and
    // group 2's callback denies the change.
    const std::unique_ptr<BitBuffer> first = table.collectChanges();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(bytesOf(*first), UpdateWriter().record(0, NoKey, {0, 0, 5, 0}).bytes());

    unwatched[0] = 9;
    judged[0] = 9;
    // Group 0 is quiet too, because its preset contents were taken as sent by the first
    // collection.
    EXPECT_EQ(table.collectChanges(), nullptr);
}

TEST(SharedBlockTable, registrationAndRemovalRules) {
    SharedBlockTable table;
    std::uint8_t blocks[5] = {};
    table.registerBlock(4, &blocks[0], 1, true, nullptr, NoKey);
    table.registerBlock(4, &blocks[1], 1, true, nullptr, NoKey);  // refused: group exists
    table.registerBlock(4, &blocks[2], 1, true, nullptr, 7);
    table.registerBlock(4, &blocks[3], 1, true, nullptr, 7);  // refused: key taken
    // One key-less block and one with key 7: each refused call left the count alone.
    EXPECT_EQ(table.blockCount(4), 2);

    table.unregisterBlock(4, NoKey);  // two blocks: ambiguous, nothing happens
    table.unregisterBlock(4, 8);      // no such key
    table.unregisterBlock(200, 7);    // no such group
    EXPECT_EQ(table.blockCount(4), 2);
    table.unregisterBlock(4, 7);
    EXPECT_EQ(table.blockCount(4), 1);
    // With key 7 gone the group holds a single block, so NoKey is unambiguous again. Removing the
    // last block removes the group as well.
    table.unregisterBlock(4, NoKey);
    EXPECT_EQ(table.groupCount(), 0);

    // The two ends of the group range. Key 1 is accepted in both, since keys need to be unique
    // within one group and not across the table.
    table.registerBlock(255, &blocks[4], 1, false, nullptr, 1);
    table.registerBlock(0, &blocks[4], 1, false, nullptr, 1);
    EXPECT_EQ(table.groupCount(), 2);
    table.clear();
    EXPECT_EQ(table.groupCount(), 0);
    // A marker value: had clear left group 0 behind, the update below would overwrite it with 9.
    blocks[4] = 1;
    applyTo(table, UpdateWriter().record(0, 1, {9}).bytes());
    EXPECT_EQ(blocks[4], 1);
}

TEST(SharedBlockTable, keylessUpdatesFindTheGroupsOnlyOrKeylessBlock) {
    SharedBlockTable table;
    std::uint8_t single = 0;
    std::uint8_t keyed = 0;
    std::uint8_t other = 0;
    table.registerBlock(1, &single, 1, false, nullptr, NoKey);
    table.registerBlock(2, &other, 1, false, nullptr, NoKey);
    applyTo(table, UpdateWriter().record(1, NoKey, {10}).bytes());
    EXPECT_EQ(single, 10);

    // A keyed block beside it: the key-less record is still for the key-less block, and the
    // rest of the message still lands.
    table.registerBlock(1, &keyed, 1, false, nullptr, 3);
    applyTo(table, UpdateWriter().record(1, NoKey, {11}).record(2, NoKey, {11}).bytes());
    EXPECT_EQ(single, 11);
    EXPECT_EQ(other, 11);
    applyTo(table, UpdateWriter().record(1, 3, {12}).bytes());
    EXPECT_EQ(keyed, 12);
    EXPECT_EQ(single, 11);
}

// A group that began with a key-less block and then took keyed ones, on the receiving side:
// every record lands whatever the order of its group's records, and a key-less record for a group
// of keyed blocks only finds no block and is passed over.
TEST(SharedBlockTable, aMixedGroupTakesEveryRecordInEitherOrder) {
    struct Case {
        const char* name;
        Bytes update;
        std::uint8_t six;  // what the keyed block of group 5 holds afterwards
    };
    const Case cases[] = {
        {"key-less first",
         UpdateWriter()
             .record(1, NoKey, {1, 1})
             .record(1, 3, {3})
             .record(1, 4, {4})
             .record(2, NoKey, {2})
             .bytes(),
         0},
        {"keyed first",
         UpdateWriter()
             .record(1, 3, {3})
             .record(1, 4, {4})
             .record(1, NoKey, {1, 1})
             .record(2, NoKey, {2})
             .bytes(),
         0},
        {"after a key-less record for keyed blocks only",
         UpdateWriter()
             .record(5, NoKey, {9})
             .record(1, NoKey, {1, 1})
             .record(5, 6, {6})
             .record(1, 3, {3})
             .record(1, 4, {4})
             .record(2, NoKey, {2})
             .bytes(),
         6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SharedBlockTable table;
        std::array<std::uint8_t, 2> keyless{};
        std::uint8_t three = 0;
        std::uint8_t four = 0;
        std::uint8_t later = 0;
        std::uint8_t six = 0;
        std::uint8_t seven = 0;
        table.registerBlock(1, keyless.data(), 2, false, nullptr, NoKey);
        table.registerBlock(1, &three, 1, false, nullptr, 3);
        table.registerBlock(1, &four, 1, false, nullptr, 4);
        table.registerBlock(2, &later, 1, false, nullptr, NoKey);
        table.registerBlock(5, &six, 1, false, nullptr, 6);
        table.registerBlock(5, &seven, 1, false, nullptr, 7);
        applyTo(table, c.update);
        EXPECT_EQ(keyless, (std::array<std::uint8_t, 2>{1, 1}));
        EXPECT_EQ(three, 3);
        EXPECT_EQ(four, 4);
        EXPECT_EQ(later, 2);
        EXPECT_EQ(six, c.six);
        EXPECT_EQ(seven, 0);
    }
}

// The same group on the sending side: its key-less block travels too, after every other record,
// so that a receiver that ends a message at a key-less record among several blocks loses nothing
// else; sent once, it counts as sent.
TEST(SharedBlockTable, aMixedGroupSendsItsKeylessBlockLast) {
    SharedBlockTable sender;
    std::uint8_t first = 0;
    std::uint8_t keyless = 0;
    std::uint8_t keyed = 0;
    std::uint8_t later = 0;
    sender.registerBlock(0, &first, 1, true, nullptr, NoKey);
    sender.registerBlock(1, &keyless, 1, true, nullptr, NoKey);
    sender.registerBlock(1, &keyed, 1, true, nullptr, 3);
    sender.registerBlock(2, &later, 1, true, nullptr, 8);
    first = 1;
    keyless = 10;
    keyed = 11;
    later = 12;
    const std::unique_ptr<BitBuffer> message = sender.collectChanges();
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(bytesOf(*message), UpdateWriter()
                                     .record(0, NoKey, {1})
                                     .record(1, 3, {11})
                                     .record(2, 8, {12})
                                     .record(1, NoKey, {10})
                                     .bytes());
    EXPECT_EQ(sender.collectChanges(), nullptr);

    keyless = 20;  // alone in a message it keeps the ordinary layout
    const std::unique_ptr<BitBuffer> alone = sender.collectChanges();
    ASSERT_NE(alone, nullptr);
    EXPECT_EQ(bytesOf(*alone), UpdateWriter().record(1, NoKey, {20}).bytes());
}

// Both sides together, the mixed group on either side or both: every changed block arrives, in
// one message, and nothing is left waiting to be sent.
TEST(SharedBlockTable, everyUpdateArrivesWhicheverSideHoldsTheMixedGroup) {
    struct Side {
        std::uint8_t lead = 0;
        std::uint8_t keyless = 0;
        std::uint8_t keyed = 0;
        std::uint8_t later = 0;
        SharedBlockTable table;
        void registerBlocks(bool mixed, bool watched) {
            table.registerBlock(0, &lead, 1, watched, nullptr, 5);
            table.registerBlock(1, &keyless, 1, watched, nullptr, NoKey);
            if (mixed) {
                table.registerBlock(1, &keyed, 1, watched, nullptr, 3);
            }
            table.registerBlock(2, &later, 1, watched, nullptr, NoKey);
        }
    };
    for (const auto& [senderMixed, receiverMixed] :
         {std::pair{true, true}, std::pair{true, false}, std::pair{false, true}}) {
        SCOPED_TRACE(testing::Message()
                     << "sender mixed " << senderMixed << ", receiver mixed " << receiverMixed);
        Side sender;
        Side receiver;
        sender.registerBlocks(senderMixed, true);
        receiver.registerBlocks(receiverMixed, false);
        sender.lead = 1;
        sender.keyless = 2;
        sender.keyed = 3;
        sender.later = 4;
        const std::unique_ptr<BitBuffer> message = sender.table.collectChanges();
        ASSERT_NE(message, nullptr);
        applyTo(receiver.table, bytesOf(*message));
        EXPECT_EQ(sender.table.collectChanges(), nullptr);
        EXPECT_EQ(receiver.lead, 1);
        EXPECT_EQ(receiver.keyless, 2);
        EXPECT_EQ(receiver.keyed, senderMixed && receiverMixed ? 3 : 0);
        EXPECT_EQ(receiver.later, 4);
    }
}

TEST(SharedBlockTable, recordsThatFitNoBlockAreSkippedOrEndTheMessage) {
    SharedBlockTable table;
    std::vector<std::uint8_t> small(2, 0);  // heap-allocated, so an overrun shows under ASan
    std::vector<std::uint8_t> next(2, 0);
    table.registerBlock(5, small.data(), 2, false, nullptr, 1);
    table.registerBlock(5, next.data(), 2, false, nullptr, 2);

    // An unknown key and an oversized record are skipped whole; later records still land.
    applyTo(table, UpdateWriter()
                       .record(5, 99, {1, 1, 1})
                       .record(5, 1, {2, 2, 2, 2})
                       .record(5, 2, {3, 3})
                       .bytes());
    // The four-byte record is not cut down to fit the two-byte block; none of it is written.
    EXPECT_EQ(small, (std::vector<std::uint8_t>{0, 0}));
    EXPECT_EQ(next, (std::vector<std::uint8_t>{3, 3}));

    // A shorter record writes its bytes at the start of the block.
    applyTo(table, UpdateWriter().record(5, 1, {4}).bytes());
    EXPECT_EQ(small, (std::vector<std::uint8_t>{4, 0}));

    // An unknown group ends the message.
    applyTo(table, UpdateWriter().record(6, 1, {5}).record(5, 2, {5, 5}).bytes());
    // Block 2 keeps its 3s: unlike an unknown key, an unknown group also costs the records behind
    // it.
    EXPECT_EQ(next, (std::vector<std::uint8_t>{3, 3}));

    // A size that claims more bytes than follow ends it too.
    applyTo(table, UpdateWriter().record(5, 2, {6, 6}).record(5, 1, 60000, {7, 7}).bytes());
    // Records take effect as they are read, so the good one ahead of the false size stays applied.
    EXPECT_EQ(next, (std::vector<std::uint8_t>{6, 6}));
    EXPECT_EQ(small, (std::vector<std::uint8_t>{4, 0}));
}

TEST(SharedBlockTable, truncatedAndDamagedMessagesStayInsideTheBlocks) {
    SharedBlockTable table;
    std::vector<std::uint8_t> first(3, 0);
    std::vector<std::uint8_t> second(5, 0);
    table.registerBlock(0, first.data(), 3, false, nullptr, NoKey);
    table.registerBlock(1, second.data(), 5, false, nullptr, 40);
    // Offers the same three bytes under a second key, so a damaged key of 41 leads to a block
    // shorter than the five bytes sent for key 40.
    table.registerBlock(1, first.data(), 3, false, nullptr, 41);
    const Bytes whole =
        UpdateWriter().record(0, NoKey, {1, 2, 3}).record(1, 40, {4, 5, 6, 7, 8}).bytes();

    // Every truncation applies the first record only once it is complete, never the second.
    for (std::size_t length = 0; length < whole.size(); ++length) {
        // Cleared each time, so that a result left by one length cannot pass for the result of the
        // next.
        std::fill(first.begin(), first.end(), 0);
        std::fill(second.begin(), second.end(), 0);
        // A fresh vector of exactly this length, so that reading past the cut is a heap overrun a
        // sanitizer can report.
        applyTo(table, Bytes(whole.begin(), whole.begin() + static_cast<long>(length)));
        EXPECT_EQ(second, (std::vector<std::uint8_t>(5, 0))) << length;
        EXPECT_TRUE(first == (std::vector<std::uint8_t>{0, 0, 0}) ||
                    first == (std::vector<std::uint8_t>{1, 2, 3}))
            << length;
    }
    applyTo(table, whole);
    EXPECT_EQ(second, (std::vector<std::uint8_t>{4, 5, 6, 7, 8}));

    // A fixed seed makes a failing round repeatable.
    std::mt19937 random(17);
    for (int round = 0; round < 3000; ++round) {
        Bytes damaged = whole;
        // Lengths run from 0 to five bytes beyond the whole message; bytes added by growing are
        // zero until the loop below alters some.
        damaged.resize(random() % (whole.size() + 6));
        for (auto& byte : damaged) {
            if (random() % 4 == 0) {
                byte = static_cast<std::uint8_t>(random());
            }
        }
        // No expectation follows, as damaged contents may legitimately land in a block. The check
        // is that nothing crashes or trips a sanitizer.
        applyTo(table, damaged);
    }
}

TEST(SharedBlockTableConcurrency, registrationRunsBesideCollectingAndApplying) {
    SharedBlockTable table;
    std::array<std::uint8_t, 8> steady{};
    table.registerBlock(0, steady.data(), 8, true, nullptr, NoKey);
    std::atomic<bool> done{false};
    // Until the join below, avoid assertions that return early: destroying a std::thread that is
    // still joinable terminates the program.
    std::thread registrar([&] {
        std::array<std::uint8_t, 8> passing{};
        for (int round = 0; round < 2000; ++round) {
            // Groups 10 to 29 in turn, so group 0 is left alone while groups around it come and
            // go.
            const auto group = static_cast<std::uint8_t>(10 + round % 20);
            table.registerBlock(group, passing.data(), 8, false, nullptr, 1);
            // Each registration is undone in the same round, so the table holds no pointer to
            // passing once the thread ends.
            table.unregisterBlock(group, 1);
        }
        done = true;
    });
    const Bytes update = UpdateWriter().record(0, NoKey, {1, 2, 3, 4, 5, 6, 7, 8}).bytes();
    int rounds = 0;
    // At least 50 rounds, even if the registrar finishes before this loop gets going.
    while (!done || rounds < 50) {
        // The update sets this byte back to 1, so writing the round number gives collectChanges
        // fresh changes to find.
        steady[0] = static_cast<std::uint8_t>(rounds);
        table.collectChanges();
        applyTo(table, update);
        ++rounds;
    }
    registrar.join();
    // The loop does not write this byte itself, so 8 can come only from an applied update.
    EXPECT_EQ(steady[7], 8);
}
