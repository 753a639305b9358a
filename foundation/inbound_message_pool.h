#pragma once
// The process-wide pool of InboundMessage records: the peer takes them for what it receives and
// the application gives them back through releaseMessage.

#include "foundation/record_pool.h"
#include "foundation/transport_types.h"

// A message's bytes leave data when its record goes back, so an idle record holds no data. A
// small block the record lent stays with it for the next message the record carries; any other
// bytes are freed.
template <>
struct PoolRecycling<InboundMessage> {
    static void release(InboundMessage& message) {
        if (message.data != nullptr && message.data.get() == message.loan.lent) {
            message.loan.kept = std::move(message.data);
        } else {
            message.data.reset();
        }
        message.loan.lent = nullptr;
    }
};

using InboundMessagePool = RecordPool<InboundMessage>;

// Created on first use, emptied at process exit; each thread caches some of its records.
InboundMessagePool& inboundMessagePool();
