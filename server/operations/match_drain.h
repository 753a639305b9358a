#pragma once
// A drain, which a SIGTERM (or the admin interface) asks for on a server with <drainSeconds>:
// the server takes no new player, lets the match go on until it empties or the drain's time is
// up, and then stops as on SIGINT. Driven by the main loop after each step, on its clock.

#include <cstdint>

class MatchDrain {
public:
    explicit MatchDrain(int seconds) : limitMs(static_cast<std::int64_t>(seconds) * 1000) {}

    // Begins the drain at nowMs; false when it had begun already.
    bool begin(std::int64_t nowMs) {
        if (draining) {
            return false;
        }
        draining = true;
        startMs = nowMs;
        return true;
    }
    bool underway() const { return draining; }
    // The drain is over: the match has no player left, or the time is up.
    bool over(int players, std::int64_t nowMs) const {
        return draining && (players == 0 || nowMs - startMs >= limitMs);
    }
    std::int64_t elapsedMs(std::int64_t nowMs) const { return draining ? nowMs - startMs : 0; }
    int seconds() const { return static_cast<int>(limitMs / 1000); }

private:
    std::int64_t limitMs;
    std::int64_t startMs = 0;
    bool draining = false;
};
