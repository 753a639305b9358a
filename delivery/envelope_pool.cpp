/*
 * Returns one function-local static, so racing first calls still construct a single pool.
 */
#include "delivery/envelope_pool.h"

EnvelopePool& envelopePool() {
    static EnvelopePool pool(ThreadCaching::On);
    return pool;
}
