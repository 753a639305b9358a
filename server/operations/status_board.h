#pragma once
// Where the main loop leaves its status snapshots and the HTTP threads pick them up. Publishing
// swaps one pointer under a lock held for nothing else, so the loop never waits on a reader: a
// reader keeps its own reference to the snapshot it got, for as long as it renders it.

#include <cstddef>
#include <deque>
#include <memory>
#include <vector>

#include "foundation/lock_ranking.h"
#include "server/operations/server_status.h"

class StatusBoard {
public:
    // Five minutes of charts at one sample a second.
    static constexpr std::size_t HistoryLength = 300;

    void publish(std::shared_ptr<const ServerStatus> status);
    // The last snapshot published; null before the first.
    std::shared_ptr<const ServerStatus> latest() const;

    // Appends one sample and forgets the oldest beyond HistoryLength.
    void record(const HistorySample& sample);
    std::vector<HistorySample> history() const;

private:
    // Two locks, never held together; each guards the field beside it.
    mutable RankedMutex<LockRank::StatusBoard> statusLock;
    std::shared_ptr<const ServerStatus> current;
    mutable RankedMutex<LockRank::StatusBoard> historyLock;
    std::deque<HistorySample> samples;
};
