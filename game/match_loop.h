#pragma once
// The match server's main loop. Messages are answered as they arrive: between steps the loop
// sleeps on the transport's receive queue, and a message wakes it at once. The projectile world
// and whatever else runs on time (the process's hooks) still step every StepIntervalMs of the
// clock, whether messages come or not; every message queued before a step is handled before it.
//
// A turn: handle every queued message; step if a step is due; wait for the next message, at most
// until the next step falls due. A busy server handles each message without waiting for a pause.
//
// With a relay tick (ServerConfig::relayTickHz), the movement relays a turn holds go at their
// tick: the first turn at or after it sends them with what that turn took. A server with a tick
// and players is woken neither by what arrives (MatchTransport::waitThenTake) nor by its steps:
// it wakes at the ticks (at least every 2 step intervals), takes everything that arrived since,
// and steps there when a step fell due.
//
// A server with no players and nothing in flight has nothing to step: it waits up to QuietWaitMs
// for a message instead, so that an empty server wakes 10 times a second, not 100. When that wait
// ends past a step's time, the loop first steps the world to the present and then handles what
// ended the wait; from there the steps keep their beat as before.

#include <atomic>
#include <cstdint>
#include <functional>

#include "foundation/time_source.h"
#include "game/match_server.h"
#include "game/match_transport.h"

class MatchLoop {
public:
    static constexpr std::int64_t StepIntervalMs = 10;
    // The longest wait of a quiet server (MatchServer::isQuiet): what a stop may wait for then.
    static constexpr std::uint32_t QuietWaitMs = 100;

    // The first step falls due at once.
    MatchLoop(MatchServer& server, MatchTransport& transport, const TimeSource& clock);

    // Turns until *stopRequested is true (null: for ever). The flag is read before every turn, and
    // no wait is longer than a step interval (QuietWaitMs on a quiet server), so a stop ends the
    // loop within one. `stepped` runs after every turn that stepped, on this thread.
    void run(const std::atomic<bool>* stopRequested, const std::function<void()>& stepped);

    // The first half of a turn: every queued message, then the step when it is due (after a
    // quiet wait that passed a step's time, the step goes first). True when the world stepped.
    bool handleDueWork();
    // The second half: waits for a message until the next step falls due, or for QuietWaitMs
    // when the server is quiet.
    void waitForWork();

    std::int64_t nextStepMs() const { return nextStepAtMs; }

private:
    void stepNow(std::int64_t nowMs);

    MatchServer& server;
    MatchTransport& transport;
    const TimeSource& clock;
    std::int64_t nextStepAtMs;
    bool waitedQuietly = false;  // the last wait was a quiet one
};
