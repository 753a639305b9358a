#pragma once
// Every lock of the program, ranked: a thread that holds a lock takes only locks ranked after it,
// and never one it holds already. Two locks of one rank are never held together. So no two
// threads ever wait on each other, and no lock is re-entered.
//
// Every lock is a RankedMutex of its rank: a plain, non-re-entrant std::mutex, usable with
// std::lock_guard, std::unique_lock and std::condition_variable_any. A thread that finds it held
// tries again TriesBeforeSleeping times, a pause apart (a few microseconds in all), before it
// sleeps: what the program does under a lock is short, and a thread put to sleep costs itself a
// switch and the thread that wakes it a wake-up, each several times longer than the wait it
// spared.
//
// Built with LOCK_RANKING_CHECKS (the sanitizer, fuzz and Debug builds, or -DLOCK_RANKING=ON),
// each thread keeps the locks it holds, and the process aborts, naming both locks, when a lock
// is taken out of rank, taken again by its holder, or released by a thread that does not hold
// it. Without it a RankedMutex is a std::mutex and nothing more.

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "foundation/cpu_relax.h"

// Outermost first.
enum class LockRank : int {
    PeerCore,           // Peer::coreLock: the TransportCore and everything the facade keeps of it
    SecureGate,         // SecureGate::mailbox: the server's secure figures and keys to take up
    PeerTaken,          // Peer::takenLock: the messages nextMessage took out of the receive queue
    PeerReceiveQueue,   // Peer::receiveQueueLock: the receive queue the core hands messages into
    PeerSyncQueue,      // Peer::syncQueueLock: the shared block updates waiting for nextMessage
    SharedBlockTable,   // SharedBlockTable::syncTableLock: the registered blocks, and their bytes
    ProcedureRegistry,  // ProcedureRegistry::lock: the registered procedures by name
    PeerWake,           // Peer::wakeLock: whether the update thread sleeps and was asked to wake
    MessageSignal,      // MessageSignal::lock: whether the signal is raised
    SeedGenerator,      // the process-wide generator of drawOddSeed (mersenne_twister.cpp)
    StatusBoard,        // StatusBoard's statusLock and historyLock: the snapshot, the history
    PeerOutlet,         // BatchingOutlet::handedLock: the batches taken from the core, yet to go
    RecordPool,         // RecordPool::lock: a record pool's free list (envelopes, inbound messages)
};

constexpr const char* lockRankName(LockRank rank) {
    switch (rank) {
        case LockRank::PeerCore:
            return "PeerCore";
        case LockRank::SecureGate:
            return "SecureGate";
        case LockRank::PeerTaken:
            return "PeerTaken";
        case LockRank::PeerReceiveQueue:
            return "PeerReceiveQueue";
        case LockRank::PeerSyncQueue:
            return "PeerSyncQueue";
        case LockRank::SharedBlockTable:
            return "SharedBlockTable";
        case LockRank::ProcedureRegistry:
            return "ProcedureRegistry";
        case LockRank::PeerWake:
            return "PeerWake";
        case LockRank::MessageSignal:
            return "MessageSignal";
        case LockRank::SeedGenerator:
            return "SeedGenerator";
        case LockRank::StatusBoard:
            return "StatusBoard";
        case LockRank::PeerOutlet:
            return "PeerOutlet";
        case LockRank::RecordPool:
            return "RecordPool";
    }
    return "unknown";
}

#ifdef LOCK_RANKING_CHECKS
namespace LockRanking {

// The locks one thread holds, in the order it took them (so in rising rank). Trivially
// destroyed: a lock taken as the thread ends (a record pool's cache going back) still finds it.
struct Held {
    static constexpr int Capacity = 16;
    const void* locks[Capacity];
    LockRank ranks[Capacity];
    int count;
};
inline thread_local Held held{};

inline void beforeTaking(const void* lock, LockRank rank) {
    for (int i = 0; i < held.count; ++i) {
        if (held.locks[i] == lock) {
            std::fprintf(stderr,
                         "lock ranking: %s (rank %d) taken again by the thread that holds it; "
                         "see foundation/lock_ranking.h\n",
                         lockRankName(rank), static_cast<int>(rank));
            std::abort();
        }
    }
    if (held.count > 0) {
        const LockRank innermost = held.ranks[held.count - 1];
        if (static_cast<int>(innermost) >= static_cast<int>(rank)) {
            std::fprintf(stderr,
                         "lock ranking: %s (rank %d) taken out of order while holding %s (rank "
                         "%d); see foundation/lock_ranking.h\n",
                         lockRankName(rank), static_cast<int>(rank), lockRankName(innermost),
                         static_cast<int>(innermost));
            std::abort();
        }
    }
    if (held.count == Held::Capacity) {
        std::fprintf(stderr, "lock ranking: more than %d locks held by one thread\n",
                     Held::Capacity);
        std::abort();
    }
}

inline void taken(const void* lock, LockRank rank) {
    held.locks[held.count] = lock;
    held.ranks[held.count] = rank;
    ++held.count;
}

inline void released(const void* lock, LockRank rank) {
    for (int i = held.count - 1; i >= 0; --i) {
        if (held.locks[i] == lock) {
            for (int j = i + 1; j < held.count; ++j) {
                held.locks[j - 1] = held.locks[j];
                held.ranks[j - 1] = held.ranks[j];
            }
            --held.count;
            return;
        }
    }
    std::fprintf(stderr,
                 "lock ranking: %s (rank %d) released by a thread that does not hold it; see "
                 "foundation/lock_ranking.h\n",
                 lockRankName(rank), static_cast<int>(rank));
    std::abort();
}

}  // namespace LockRanking
#endif

template <LockRank Rank>
class RankedMutex {
public:
    static constexpr LockRank rank = Rank;
    static constexpr int TriesBeforeSleeping = 50;

    RankedMutex() = default;
    RankedMutex(const RankedMutex&) = delete;
    RankedMutex& operator=(const RankedMutex&) = delete;

    void lock() {
#ifdef LOCK_RANKING_CHECKS
        LockRanking::beforeTaking(this, Rank);
#endif
        lockMutex();
#ifdef LOCK_RANKING_CHECKS
        LockRanking::taken(this, Rank);
#endif
    }

    bool try_lock() {
#ifdef LOCK_RANKING_CHECKS
        LockRanking::beforeTaking(this, Rank);
#endif
        if (!mutex.try_lock()) {
            return false;
        }
#ifdef LOCK_RANKING_CHECKS
        LockRanking::taken(this, Rank);
#endif
        return true;
    }

    void unlock() {
#ifdef LOCK_RANKING_CHECKS
        LockRanking::released(this, Rank);
#endif
        mutex.unlock();
    }

private:
    void lockMutex() {
        for (int tries = 0; tries < TriesBeforeSleeping; ++tries) {
            if (mutex.try_lock()) {
                return;
            }
            relaxCpu();
        }
        mutex.lock();
    }

    std::mutex mutex;
};
