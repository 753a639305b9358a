#pragma once
// A timer that falls due once per interval on the 32-bit millisecond clock. The comparison is
// the delivery layer's own, so the timer keeps its pace across the wrap after about 49.7 days:
// a plain now > next would fire on every cycle once next had wrapped and now had not.

#include <cstdint>

#include "delivery/time_order.h"

class PeriodicTimer {
public:
    // True when the timer has never fired since its last restart, or when more than intervalMs
    // have passed since it last fired; the next interval then starts at nowMs. The interval
    // may differ from call to call.
    bool fire(std::uint32_t nowMs, std::uint32_t intervalMs) {
        if (started_ && !isTimeBefore(lastFiredMs_ + intervalMs, nowMs)) {
            return false;
        }
        started_ = true;
        lastFiredMs_ = nowMs;
        return true;
    }

    // Milliseconds until a call with intervalMs would fire, looked at nowMs: 0 when it would now.
    std::uint32_t msUntilFire(std::uint32_t nowMs, std::uint32_t intervalMs) const {
        const std::uint32_t fireAt = lastFiredMs_ + intervalMs + 1;
        return started_ && isTimeBefore(nowMs, fireAt) ? fireAt - nowMs : 0;
    }
    // When it last fired; meaningful only once it has.
    std::uint32_t lastFiredAt() const { return lastFiredMs_; }
    bool hasFired() const { return started_; }

    // The next call fires at once.
    void restart() { started_ = false; }

private:
    bool started_ = false;
    std::uint32_t lastFiredMs_ = 0;
};
