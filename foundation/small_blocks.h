#pragma once
// Recycled blocks for the bytes of small received messages. The thread that hands received
// messages over allocates a block for each, and the application's thread frees it when it gives
// the message back: a general-purpose allocator is at its slowest in exactly that pattern, and
// on a bulk of small messages it took a quarter of the receiving thread's time.
//
// So a message of at most SmallBlocks::Bytes gets a block of exactly that size from the handing
// thread's cache. Its record lends the block to the program in data (SmallBlockLoan) and keeps it
// when it comes back still holding that block; the record carries it back to the handing thread
// through the record pool, which returns it to its cache. A block the program moved out of data
// is the program's: a record never takes back a block it did not lend.
//
// Every block is a plain new[] array, so a program may delete[] one it took over.

#include <cstdint>
#include <memory>

namespace SmallBlocks {

inline constexpr int Bytes = 48;
// What one thread's cache holds at most; beyond, given blocks are freed.
inline constexpr int CachedPerThread = 256;

// A block of Bytes from the calling thread's cache, or a new one.
std::unique_ptr<std::uint8_t[]> take();
// Puts a block of Bytes, from take, into the calling thread's cache; null is ignored.
void keep(std::unique_ptr<std::uint8_t[]> block);
// Blocks in the calling thread's cache.
int cachedCount();

}  // namespace SmallBlocks

// What a received message's record keeps of a block it lends: which block it lent, and the block
// itself once the record came back still holding it in data.
struct SmallBlockLoan {
    const std::uint8_t* lent = nullptr;
    std::unique_ptr<std::uint8_t[]> kept;
};
