#pragma once
// The process-wide recycling of Envelope records, shared by every DeliveryLayer and thread, so
// that steady traffic allocates no record per envelope. The pool has a lock of its own, taken
// innermost: nothing else is locked while it is held.

#include <mutex>

#include "foundation/mutex.h"
#include <vector>

#include "delivery/envelope.h"

class EnvelopeRecordPool {
public:
    EnvelopeRecordPool() = default;
    ~EnvelopeRecordPool() { empty(); }
    EnvelopeRecordPool(const EnvelopeRecordPool&) = delete;
    EnvelopeRecordPool& operator=(const EnvelopeRecordPool&) = delete;

    // A record with every field at its default and no data block.
    Envelope* take();
    // Hands a record back, freeing its data block first; null is ignored.
    void give(Envelope* envelope);
    // Frees every record waiting in the pool.
    void empty();
    // Records waiting in the pool.
    int waiting();

private:
    Mutex lock_;
    std::vector<Envelope*> free_;
};

extern EnvelopeRecordPool EnvelopePool;
