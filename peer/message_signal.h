#pragma once
// Lets one thread wait for the messages of several peers at once: every peer given the signal
// (Peer::setMessageSignal) raises it whenever a message joins its receive queue.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "foundation/lock_ranking.h"

class MessageSignal {
public:
    void raise() {
        {
            std::lock_guard guard(lock_);
            raised_ = true;
        }
        changed_.notify_all();
    }

    // Waits until the signal is raised or timeout has passed, and lowers it again; true when
    // it was raised.
    bool wait(std::chrono::microseconds timeout) {
        std::unique_lock guard(lock_);
        const bool wasRaised = changed_.wait_for(guard, timeout, [this] { return raised_; });
        raised_ = false;
        return wasRaised;
    }

private:
    RankedMutex<LockRank::MessageSignal> lock_;
    std::condition_variable_any changed_;
    bool raised_ = false;
};
