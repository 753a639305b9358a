#include "server/operations/stop_signals.h"

#include <unistd.h>

#include <csignal>

namespace {

std::atomic<bool> stopFlag{false};
std::atomic<bool> drainFlag{false};
std::atomic<bool> drainOnTerminate{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void onStopSignal(int signalNumber) {
    if (signalNumber == SIGTERM && drainOnTerminate.load() && !drainFlag.exchange(true)) {
        return;  // the first SIGTERM of a server that drains
    }
    if (stopFlag.exchange(true)) {
        _exit(128 + signalNumber);  // the second signal: no clean-up, no waiting
    }
}

std::atomic<bool> reloadFlag{false};

extern "C" void onReloadSignal(int) {
    reloadFlag.store(true);
}

void install(int signalNumber, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // Restarted calls: a signal must not make the socket or HTTP threads see spurious errors.
    action.sa_flags = SA_RESTART;
    sigaction(signalNumber, &action, nullptr);
}

}  // namespace

std::atomic<bool>& stopRequested() {
    return stopFlag;
}

void installStopSignals() {
    install(SIGINT, onStopSignal);
    install(SIGTERM, onStopSignal);
}

void setDrainOnTerminate(bool drain) {
    drainOnTerminate.store(drain);
}

std::atomic<bool>& drainRequested() {
    return drainFlag;
}

void startDrain() {
    drainFlag.store(true);
}

std::atomic<bool>& reloadRequested() {
    return reloadFlag;
}

void installReloadSignal() {
    install(SIGHUP, onReloadSignal);
}

void ignoreStraySignals() {
    for (const int signalNumber : {SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM}) {
        install(signalNumber, SIG_IGN);
    }
}
