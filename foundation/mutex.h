#pragma once
// The one lock of the program. Re-entrant: the owning thread may lock again without blocking
// and the mutex is free after as many unlocks as locks. Usable with std::lock_guard.

#include <mutex>

class Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() { mutex.lock(); }
    void unlock() { mutex.unlock(); }

private:
    std::recursive_mutex mutex;
};
