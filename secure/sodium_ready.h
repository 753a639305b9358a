#pragma once
// libsodium wants sodium_init() once before anything else; every secure-mode call that draws
// random bytes or seals goes through sodiumReady() first. Thread-safe: the first caller
// initialises, the rest wait for it (a function-local static).

#include <sodium.h>

inline bool sodiumReady() {
    static const bool ready = sodium_init() >= 0;  // 1 (already done) counts as ready too
    return ready;
}
