/*
 * Checks that addresses differing only in port are unequal, and that a default PeerAddress equals
 * the unassigned one.
 */
#include "foundation/transport_types.h"

#include <gtest/gtest.h>

TEST(PeerAddress, equalityComparesBothFieldsOnly) {
    EXPECT_TRUE(UnassignedAddress.isUnassigned());
    EXPECT_EQ(PeerAddress{}, UnassignedAddress);
    EXPECT_NE((PeerAddress{0x0100007F, 5}), (PeerAddress{0x0100007F, 6}));
    EXPECT_FALSE((PeerAddress{0xFFFFFFFFu, 1}).isUnassigned());
}
