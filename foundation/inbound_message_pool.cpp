/*
 * Holds the one shared record pool, constructed thread-safely on first call.
 */
#include "foundation/inbound_message_pool.h"

InboundMessagePool& inboundMessagePool() {
    static InboundMessagePool pool(ThreadCaching::On);
    return pool;
}
