#include "server/operations/stop_signals.h"

#include <unistd.h>

#include <csignal>

namespace {

std::atomic<bool> stopFlag{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void onStopSignal(int signalNumber) {
    if (stopFlag.exchange(true)) {
        _exit(128 + signalNumber);  // the second signal: no clean-up, no waiting
    }
}

std::atomic<bool> reloadFlag{false};

extern "C" void onReloadSignal(int) {
    reloadFlag.store(true);
}

}  // namespace

std::atomic<bool>& stopRequested() {
    return stopFlag;
}

void installStopSignals() {
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    // Restarted calls: a signal must not make the socket or HTTP threads see spurious errors.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

std::atomic<bool>& reloadRequested() {
    return reloadFlag;
}

void installReloadSignal() {
    struct sigaction action {};
    action.sa_handler = onReloadSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGHUP, &action, nullptr);
}
