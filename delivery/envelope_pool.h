#pragma once
// The process-wide recycling of Envelope records, shared by every DeliveryLayer and thread, so
// that steady traffic allocates no record per envelope. Its lock is innermost: nothing else is
// taken while it is held. A record goes back without its data block.

#include "delivery/envelope.h"
#include "foundation/record_pool.h"

template <>
struct PoolRecycling<Envelope> {
    static void release(Envelope& envelope) { envelope.data.reset(); }
};

using EnvelopePool = RecordPool<Envelope>;

// Created on first use, emptied at process exit; each thread caches some of its records.
EnvelopePool& envelopePool();

// A record from the pool with every field at its default. The delivery code leaves the
// fields an envelope does not use at their defaults, so that nothing of a recycled record's
// past travels on.
inline Envelope* takeEnvelope() {
    Envelope* envelope = envelopePool().take();
    *envelope = Envelope();
    return envelope;
}
