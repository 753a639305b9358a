#pragma once
// The match server's main loop. Messages are answered as they arrive: between steps the loop
// sleeps on the transport's receive queue, and a message wakes it at once. The projectile world
// and whatever else runs on time (the process's hooks) still step every StepIntervalMs of the
// clock, whether messages come or not; every message queued before a step is handled before it.
//
// A turn: handle every queued message; step if a step is due; wait for the next message, at most
// until the next step falls due. An idle server therefore wakes about 100 times a second, as the
// fixed 10 ms pause did, and a busy one handles each message without waiting for the pause.

#include <atomic>
#include <cstdint>
#include <functional>

#include "foundation/time_source.h"
#include "game/match_server.h"
#include "game/match_transport.h"

class MatchLoop {
public:
    static constexpr std::int64_t StepIntervalMs = 10;

    // The first step falls due at once.
    MatchLoop(MatchServer& server, MatchTransport& transport, const TimeSource& clock);

    // Turns until *stopRequested is true (null: for ever). The flag is read before every turn, and
    // no wait is longer than a step interval, so a stop ends the loop within one. `stepped` runs
    // after every step, on this thread.
    void run(const std::atomic<bool>* stopRequested, const std::function<void()>& stepped);

    // The first half of a turn: every queued message, then the step when it is due. True when
    // the world stepped.
    bool handleDueWork();
    // The second half: waits for a message until the next step falls due.
    void waitForWork();

    std::int64_t nextStepMs() const { return nextStepAtMs; }

private:
    MatchServer& server;
    MatchTransport& transport;
    const TimeSource& clock;
    std::int64_t nextStepAtMs;
};
