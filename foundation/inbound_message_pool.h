#pragma once
// The process-wide pool of InboundMessage records: the peer takes them for what it receives and
// the application gives them back through releaseMessage.

#include "foundation/record_pool.h"
#include "foundation/transport_types.h"

// A message's bytes are freed when its record goes back, so an idle record holds no data.
template <>
struct PoolRecycling<InboundMessage> {
    static void release(InboundMessage& message) { message.data.reset(); }
};

using InboundMessagePool = RecordPool<InboundMessage>;

// Created on first use, emptied at process exit; each thread caches some of its records.
InboundMessagePool& inboundMessagePool();
