#pragma once
// Process-wide recycling of the records that travel between threads, so that steady traffic
// allocates nothing. Records are never handed back to the heap while the pool lives, so a pool
// is as large as the most records that were out at once, plus what the threads' caches hold.
//
// The lock guards only the free list and is taken around the queue operation alone, never
// around an allocation or a release; it is innermost in the program's lock order (every pool has
// the rank LockRank::RecordPool, so no two pools' locks are ever held together).
//
// With ThreadCaching::On, each thread keeps up to ThreadCacheSize free records of the pool to
// itself and goes to the shared list only for half a cache at a time, so that threads passing
// records to each other (a receive thread taking, an application thread giving back) rarely
// meet on the lock. A thread's cache serves one such pool per record type at a time (another
// one of the same type takes the shared list every time), and goes back to its pool when the
// thread ends; a thread that ends must not outlive the pool it used.
//
// A record type whose records own something that must not wait in the pool specialises
// PoolRecycling (see InboundMessage in inbound_message_pool.h).

#include <mutex>

#include "foundation/lock_ranking.h"
#include "foundation/ring_queue.h"
#include "foundation/thread_own.h"

// What a record gives up on its way back into a pool; by default nothing.
template <typename T>
struct PoolRecycling {
    static void release(T&) {}
};

enum class ThreadCaching { Off, On };

template <typename T>
class RecordPool {
public:
    static constexpr int ThreadCacheSize = 64;

    explicit RecordPool(ThreadCaching caching = ThreadCaching::Off)
        : cached(caching == ThreadCaching::On) {}
    RecordPool(const RecordPool&) = delete;
    RecordPool& operator=(const RecordPool&) = delete;
    ~RecordPool() { empty(); }

    // A recycled record keeps the values it was given back with; a fresh one is value-initialised.
    // Either way the caller sets every field it uses.
    T* take() {
        if (ThreadCache* cache = cacheOfThisThread()) {
            if (cache->count == 0) {
                std::lock_guard guard(lock);
                while (cache->count < ThreadCacheSize / 2 && !freeRecords.isEmpty()) {
                    cache->records[cache->count++] = freeRecords.pop();
                }
            }
            if (cache->count > 0) {
                return cache->records[--cache->count];
            }
            return new T();
        }
        {
            std::lock_guard guard(lock);
            if (!freeRecords.isEmpty()) {
                return freeRecords.pop();
            }
        }
        return new T();
    }

    // Hands a record back; null is ignored.
    void give(T* record) {
        if (record == nullptr) {
            return;
        }
        PoolRecycling<T>::release(*record);
        if (ThreadCache* cache = cacheOfThisThread()) {
            if (cache->count == ThreadCacheSize) {
                std::lock_guard guard(lock);
                while (cache->count > ThreadCacheSize / 2) {
                    freeRecords.push(cache->records[--cache->count]);
                }
            }
            cache->records[cache->count++] = record;
            return;
        }
        std::lock_guard guard(lock);
        freeRecords.push(record);
    }

    // Frees every record waiting in the shared list and in the calling thread's cache.
    void empty() {
        ThreadCache* cache = threadCache();
        if (cache != nullptr && cache->owner == this) {
            while (cache->count > 0) {
                delete cache->records[--cache->count];
            }
            cache->owner = nullptr;
        }
        std::lock_guard guard(lock);
        while (!freeRecords.isEmpty()) {
            delete freeRecords.pop();
        }
    }

    // Free records in the shared list and in the calling thread's cache.
    int freeCount() {
        const ThreadCache* cache = threadCache();
        const int cachedHere = cache != nullptr && cache->owner == this ? cache->count : 0;
        std::lock_guard guard(lock);
        return freeRecords.size() + cachedHere;
    }

private:
    struct ThreadCache {
        ThreadCache() = default;
        ThreadCache(const ThreadCache&) = delete;
        ThreadCache& operator=(const ThreadCache&) = delete;
        ~ThreadCache() {
            if (owner != nullptr) {
                owner->takeBack(*this);
            }
        }

        RecordPool* owner = nullptr;
        T* records[ThreadCacheSize] = {};
        int count = 0;
    };

    // The calling thread's cache; null once it has ended (a pool destroyed at process exit, after
    // the main thread's caches, then takes the shared list alone).
    static ThreadCache* threadCache() { return ownOfThisThread<ThreadCache>(); }

    // The calling thread's cache when this pool caches and may use it; otherwise null.
    ThreadCache* cacheOfThisThread() {
        if (!cached) {
            return nullptr;
        }
        ThreadCache* cache = threadCache();
        if (cache == nullptr) {
            return nullptr;
        }
        if (cache->owner == nullptr) {
            cache->owner = this;
        }
        return cache->owner == this ? cache : nullptr;
    }

    // A thread's cache, as the thread ends.
    void takeBack(ThreadCache& cache) {
        std::lock_guard guard(lock);
        while (cache.count > 0) {
            freeRecords.push(cache.records[--cache.count]);
        }
        cache.owner = nullptr;
    }

    const bool cached;
    RankedMutex<LockRank::RecordPool> lock;  // guards freeRecords
    RingQueue<T*> freeRecords;
};
