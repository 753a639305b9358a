// A received MemorySyncUpdate into a table of registered blocks: a group that began with a
// key-less block and then took a keyed one, a group with two keyed blocks of different sizes, a
// group of one key-less block that only receives, and groups left empty between them. Then the
// changes are collected as the peer's next send would.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "foundation/bit_buffer.h"
#include "peer/shared_block_table.h"

namespace {

std::uint8_t single[16];
std::uint8_t small[4];
std::uint8_t large[300];
std::uint8_t receiveOnly[64];
std::uint8_t besideIt[8];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::memset(single, 0, sizeof single);
    std::memset(small, 0, sizeof small);
    std::memset(large, 0, sizeof large);
    std::memset(receiveOnly, 0, sizeof receiveOnly);
    std::memset(besideIt, 0, sizeof besideIt);
    SharedBlockTable table;
    table.registerBlock(0, single, sizeof single, true, nullptr, NoKey);
    table.registerBlock(0, besideIt, sizeof besideIt, true, nullptr, 5);
    table.registerBlock(2, small, sizeof small, true, nullptr, 1);
    table.registerBlock(2, large, sizeof large, true, nullptr, 700);
    table.registerBlock(7, receiveOnly, sizeof receiveOnly, false, nullptr, NoKey);
    // The peer hands over the whole message, identifier included.
    table.applyUpdate(data, static_cast<std::int32_t>(size));
    table.collectChanges();
    return 0;
}
