#pragma once
// Process-wide recycling of the records that travel between threads, so that steady traffic
// allocates nothing. Records are never handed back to the heap while the pool lives, so a pool
// is as large as the most records that were out at once.
//
// The lock guards only the free list and is taken around the queue operation alone, never
// around an allocation or a release; it is innermost in the program's lock order.
//
// A record type whose records own something that must not wait in the pool specialises
// PoolRecycling (see InboundMessage in inbound_message_pool.h).

#include <mutex>

#include "foundation/mutex.h"
#include "foundation/ring_queue.h"

// What a record gives up on its way back into a pool; by default nothing.
template <typename T>
struct PoolRecycling {
    static void release(T&) {}
};

template <typename T>
class RecordPool {
public:
    RecordPool() = default;
    RecordPool(const RecordPool&) = delete;
    RecordPool& operator=(const RecordPool&) = delete;
    ~RecordPool() { empty(); }

    // A recycled record keeps the values it was given back with; a fresh one is value-initialised.
    // Either way the caller sets every field it uses.
    T* take() {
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
        std::lock_guard guard(lock);
        freeRecords.push(record);
    }

    // Frees every record waiting in the pool.
    void empty() {
        std::lock_guard guard(lock);
        while (!freeRecords.isEmpty()) {
            delete freeRecords.pop();
        }
    }

    int freeCount() {
        std::lock_guard guard(lock);
        return freeRecords.size();
    }

private:
    Mutex lock;  // guards freeRecords
    RingQueue<T*> freeRecords;
};
