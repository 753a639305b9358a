#include "foundation/inbound_message_pool.h"

InboundMessagePool& inboundMessagePool() {
    static InboundMessagePool pool;
    return pool;
}
