/*
 * Checks that a SendBatch keeps its own copies of the datagrams added to it, in order, and that
 * fits refuses a datagram once either the count or the sum of bytes would pass its limit. Callers
 * ask fits before each add, and clear makes the whole space available again.
 */
#include "peer/send_batch.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(SendBatch, keepsCopiesInOrderUntilCleared) {
    SendBatch batch;
    std::vector<std::uint8_t> bytes = {1, 2, 3};
    batch.add(bytes.data(), 3, PeerAddress{0x0100007Fu, 4000});
    bytes = {9, 8};
    batch.add(bytes.data(), 2, PeerAddress{0x0200007Fu, 4001});
    bytes[0] = 7;  // the caller reuses its buffer, as the delivery layer does

    ASSERT_EQ(batch.count(), 2);
    const OutgoingDatagram& first = batch.datagrams()[0];
    const OutgoingDatagram& second = batch.datagrams()[1];
    EXPECT_EQ(std::vector<std::uint8_t>(first.bytes, first.bytes + first.length),
              (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(std::vector<std::uint8_t>(second.bytes, second.bytes + second.length),
              (std::vector<std::uint8_t>{9, 8}));
    EXPECT_EQ(first.binaryAddress, 0x0100007Fu);
    EXPECT_EQ(second.port, 4001);

    batch.clear();
    EXPECT_TRUE(batch.isEmpty());
    EXPECT_TRUE(batch.fits(SendBatch::MaxBytes));
}

TEST(SendBatch, isFullAtItsCountOrItsBytes) {
    struct Case {
        int datagramBytes;
        int added;      // datagrams of that size already in
        int nextBytes;  // the one asked about
        bool fits;
    };
    const std::vector<std::uint8_t> bytes(8000, 0xAB);
    // The 1-byte cases meet the count limit first. The others hold 8 x 8000 = 64000 bytes, so
    // exactly MaxBytes - 64000 more still fits and one byte beyond does not.
    for (const Case c :
         {Case{1, SendBatch::MaxDatagrams - 1, 1, true}, Case{1, SendBatch::MaxDatagrams, 1, false},
          Case{8000, 8, SendBatch::MaxBytes - 64000, true},
          Case{8000, 8, SendBatch::MaxBytes - 64000 + 1, false}}) {
        SCOPED_TRACE(testing::Message() << c.added << " x " << c.datagramBytes);
        SendBatch batch;
        for (int i = 0; i < c.added; ++i) {
            ASSERT_TRUE(batch.fits(c.datagramBytes));
            batch.add(bytes.data(), c.datagramBytes, PeerAddress{});
        }
        // This size is only asked about, never added, so it need not lie within the 8000-byte
        // buffer.
        EXPECT_EQ(batch.fits(c.nextBytes), c.fits);
    }
}

}  // namespace
