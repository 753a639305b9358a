#pragma once
// Lets one thread wait for the messages of several peers at once: every peer given the signal
// (Peer::setMessageSignal) raises it whenever a message joins its receive queue.

#include <chrono>
#include <condition_variable>
#include <mutex>

class MessageSignal {
public:
    void raise() {
        {
            std::lock_guard<std::mutex> guard(lock);
            raised = true;
        }
        changed.notify_all();
    }

    // Waits until the signal is raised or timeout has passed, and lowers it again; true when
    // it was raised.
    bool wait(std::chrono::microseconds timeout) {
        std::unique_lock<std::mutex> guard(lock);
        const bool wasRaised = changed.wait_for(guard, timeout, [this] { return raised; });
        raised = false;
        return wasRaised;
    }

private:
    std::mutex lock;
    std::condition_variable changed;
    bool raised = false;
};
