#pragma once
// Whether a thread about to sleep until work comes should first look for it a little longer.
// While work comes in a steady flow (the last wait ended within the look's length), a look
// spares the thread that brings the next piece the cost of waking a sleeper, several
// microseconds on a busy host. A look in vain ends the flow, so a thread that work reaches now
// and then sleeps at once again, after one such look at most.
//
// The length is the caller's, with every call; 0 turns looking off. The flow may be read and
// written by several threads at once.

#include <atomic>
#include <chrono>

class LookAgain {
public:
    using Clock = std::chrono::steady_clock;

    // While the flow is steady, calls found until it returns true or length has passed; true
    // when it did.
    template <typename Found>
    bool look(std::chrono::microseconds length, Found&& found) {
        if (length.count() <= 0 || !flowing_.load(std::memory_order_relaxed)) {
            return false;
        }
        const Clock::time_point until = Clock::now() + length;
        do {
            if (found()) {
                return true;
            }
        } while (Clock::now() < until);
        flowing_.store(false, std::memory_order_relaxed);
        return false;
    }

    // When a wait begins, for waitEnded: the clock is read only while looking is on.
    static Clock::time_point waitBegins(std::chrono::microseconds length) {
        return length.count() > 0 ? Clock::now() : Clock::time_point{};
    }
    // A wait that began at began has ended, with work to take (arrived) or without.
    void waitEnded(std::chrono::microseconds length, Clock::time_point began, bool arrived) {
        if (length.count() > 0) {
            flowing_.store(arrived && Clock::now() - began < length, std::memory_order_relaxed);
        }
    }

private:
    std::atomic<bool> flowing_{false};
};
