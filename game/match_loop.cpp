#include "game/match_loop.h"

#include <algorithm>
#include <optional>
#include <utility>

MatchLoop::MatchLoop(MatchServer& matchServer, MatchTransport& facade, const TimeSource& timeSource)
    : server(matchServer), transport(facade), clock(timeSource), nextStepAtMs(timeSource.nowMs()) {}

void MatchLoop::run(const std::atomic<bool>* stopRequested, const std::function<void()>& stepped) {
    while (stopRequested == nullptr || !stopRequested->load()) {
        if (handleDueWork() && stepped) {
            stepped();
            if (stopRequested != nullptr && stopRequested->load()) {
                return;  // asked for by the step's own hook: no wait for nothing
            }
        }
        waitForWork();
    }
}

bool MatchLoop::handleDueWork() {
    // A tick that has come is served at the end of the turn, with what the turn takes.
    const bool tickDue = server.relayTickDue();
    bool stepped = false;
    if (std::exchange(waitedQuietly, false) && clock.nowMs() >= nextStepAtMs) {
        // The wait passed over steps of an empty world. The step that brings it to the present
        // goes before the messages that ended the wait, as it would have had the loop woken for
        // it: whatever they start begins in a world that is up to date.
        stepNow(clock.nowMs());
        stepped = true;
    }
    server.handleMessages();
    if (tickDue) {
        server.serveRelayTick();
    }
    const std::int64_t nowMs = clock.nowMs();
    if (stepped || nowMs < nextStepAtMs) {
        return stepped;
    }
    stepNow(nowMs);
    return true;
}

void MatchLoop::stepNow(std::int64_t nowMs) {
    server.step();
    // Steps keep their 10 ms beat. A turn that overran by more than a step is not made up with
    // a burst of steps: the world moves by the clock, so one step covers the whole gap.
    nextStepAtMs += StepIntervalMs;
    if (nextStepAtMs <= nowMs) {
        nextStepAtMs = nowMs + StepIntervalMs;
    }
}

void MatchLoop::waitForWork() {
    std::int64_t untilStepMs = nextStepAtMs - clock.nowMs();
    if (const std::optional<std::int64_t> relaysUs = server.relaysDueUs()) {
        // Held relays wake the loop at their tick: the wait ends on the first millisecond at or
        // after it.
        const std::int64_t untilRelaysUs = *relaysUs - clock.nowUs();
        untilStepMs = std::min(untilStepMs, (untilRelaysUs + 999) / 1000);
    }
    if (untilStepMs <= 0) {
        return;
    }
    if (server.isQuiet()) {
        waitedQuietly = true;
        transport.waitForMessage(QuietWaitMs);
        return;
    }
    if (const std::optional<std::int64_t> tickUs = server.nextRelayTickUs()) {
        // What arrives before the tick waits for it anyway: the loop wakes at the ticks alone,
        // takes everything that arrived at once, and steps there when a step fell due.
        const std::int64_t untilTickMs = (*tickUs - clock.nowUs() + 999) / 1000;
        transport.waitThenTake(static_cast<std::uint32_t>(
            std::clamp<std::int64_t>(untilTickMs, 0, 2 * StepIntervalMs)));
        return;
    }
    transport.waitForMessage(
        static_cast<std::uint32_t>(std::min<std::int64_t>(untilStepMs, StepIntervalMs)));
}
