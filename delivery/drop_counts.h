#pragma once
// The drops of a delivery layer by reason, as DeliveryLayer::dropCounts and Peer::getDropCounts
// report them.

#include <cstdint>

// Why received envelopes or datagrams were dropped; all counters only grow until resetAll.
struct DeliveryDropCounts {
    std::uint32_t malformedDatagrams = 0;   // parsing stopped at a malformed envelope
    std::uint32_t badNumbers = 0;           // a number of 8000 or more ended a datagram
    std::uint32_t digestFailures = 0;       // envelopes whose digest did not match
    std::uint32_t duplicates = 0;           // repeats of numbers accepted, however long ago
    std::uint32_t lateInOrderRepeats = 0;   // in-order repeats 20000 ms or more after, apart
    std::uint32_t staleLatest = 0;          // Latest-mode values older than the newest accepted
    std::uint32_t badSplitPieces = 0;       // pieces that do not fit their message's layout
    std::uint32_t evictedSplitPieces = 0;   // pieces of unfinished messages dropped for room
    std::uint32_t droppedHeldMessages = 0;  // in-order messages refused for lack of room
};
