#include "foundation/small_blocks.h"

#include <vector>

#include "foundation/thread_own.h"

namespace {

// One thread's free blocks, freed when the thread ends.
struct Cache {
    Cache() { blocks.reserve(SmallBlocks::CachedPerThread); }
    Cache(const Cache&) = delete;
    Cache& operator=(const Cache&) = delete;
    ~Cache() {
        for (std::uint8_t* block : blocks) {
            delete[] block;
        }
    }

    std::vector<std::uint8_t*> blocks;
};

// The calling thread's cache; null once it has ended (a record handed over while the thread's
// other objects are destroyed then gets a block of its own).
Cache* cacheOfThisThread() {
    return ownOfThisThread<Cache>();
}

}  // namespace

namespace SmallBlocks {

std::unique_ptr<std::uint8_t[]> take() {
    Cache* cache = cacheOfThisThread();
    if (cache == nullptr || cache->blocks.empty()) {
        return std::make_unique_for_overwrite<std::uint8_t[]>(Bytes);
    }
    std::unique_ptr<std::uint8_t[]> block(cache->blocks.back());
    cache->blocks.pop_back();
    return block;
}

void keep(std::unique_ptr<std::uint8_t[]> block) {
    if (block == nullptr) {
        return;  // a record that lent nothing brings nothing back: no cache to look up
    }
    Cache* cache = cacheOfThisThread();
    if (cache == nullptr || cache->blocks.size() >= static_cast<std::size_t>(CachedPerThread)) {
        return;  // freed on the way out
    }
    cache->blocks.push_back(block.release());
}

int cachedCount() {
    const Cache* cache = cacheOfThisThread();
    return cache == nullptr ? 0 : static_cast<int>(cache->blocks.size());
}

}  // namespace SmallBlocks
