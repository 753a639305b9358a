#pragma once
// The one lock of the program. Re-entrant: the owning thread may lock again without blocking
// and the mutex is free after as many unlocks as locks. Usable with std::lock_guard and
// std::unique_lock (try_lock: false at once when another thread holds it).

#include <mutex>

class Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() { mutex.lock(); }
    void unlock() { mutex.unlock(); }
    bool try_lock() { return mutex.try_lock(); }

private:
    std::recursive_mutex mutex;
};
