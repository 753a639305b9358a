/*
 * Hands status snapshots and chart samples from the thread that makes them to those that read
 * them. Snapshots are shared by pointer, while the history is copied out whole under its lock.
 */
#include "server/operations/status_board.h"

#include <mutex>

void StatusBoard::publish(std::shared_ptr<const ServerStatus> status) {
    std::shared_ptr<const ServerStatus> replaced;
    {
        std::lock_guard guard(statusLock);
        replaced = std::exchange(current, std::move(status));
    }
    // The old snapshot is freed here, outside the lock, when no reader holds it.
}

std::shared_ptr<const ServerStatus> StatusBoard::latest() const {
    std::lock_guard guard(statusLock);
    return current;
}

void StatusBoard::record(const HistorySample& sample) {
    std::lock_guard guard(historyLock);
    samples.push_back(sample);
    // Each call adds one sample, so removing one is enough: 301 become 300.
    if (samples.size() > HistoryLength) {
        samples.pop_front();
    }
}

std::vector<HistorySample> StatusBoard::history() const {
    std::lock_guard guard(historyLock);
    return {samples.begin(), samples.end()};
}
