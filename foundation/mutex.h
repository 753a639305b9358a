#pragma once
// The one lock of the program. Re-entrant: the owning thread may lock again without blocking
// and the mutex is free after as many unlocks as locks. Usable with std::lock_guard and
// std::unique_lock (try_lock: false at once when another thread holds it).
//
// A thread that finds it held tries again TriesBeforeSleeping times, a pause apart (a few
// microseconds in all), before it sleeps: what the program does under a lock is short, and a
// thread put to sleep costs itself a switch and the thread that wakes it a wake-up, each
// several times longer than the wait it spared.

#include <mutex>

#include "foundation/cpu_relax.h"

class Mutex {
public:
    static constexpr int TriesBeforeSleeping = 50;

    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() {
        for (int tries = 0; tries < TriesBeforeSleeping; ++tries) {
            if (mutex.try_lock()) {
                return;
            }
            relaxCpu();
        }
        mutex.lock();
    }
    void unlock() { mutex.unlock(); }
    bool try_lock() { return mutex.try_lock(); }

private:
    std::recursive_mutex mutex;
};
