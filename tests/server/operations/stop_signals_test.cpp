#include "server/operations/stop_signals.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

namespace {

// Each case runs in a child process of its own, so the handlers and the flag start fresh and the
// forced end does not take the test program with it.
TEST(StopSignals, firstSignalAsksForAStopAndTheSecondEndsTheProcessAtOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const int signalNumber : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signalNumber);
        EXPECT_EXIT(
            {
                installStopSignals();
                if (stopRequested().load()) {
                    _exit(1);
                }
                std::raise(signalNumber);
                if (!stopRequested().load()) {
                    _exit(2);
                }
                std::raise(signalNumber);
                _exit(3);  // not reached: the second signal ends the process
            },
            testing::ExitedWithCode(128 + signalNumber), "");
    }
}

// SIGHUP only raises the reload flag, as often as it comes, and never asks for a stop.
TEST(StopSignals, hangUpAsksForAReloadAndNeverForAStop) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            installStopSignals();
            installReloadSignal();
            for (int i = 0; i < 2; ++i) {
                std::raise(SIGHUP);
                if (!reloadRequested().exchange(false) || stopRequested().load()) {
                    _exit(1);
                }
            }
            _exit(7);
        },
        testing::ExitedWithCode(7), "");
}

// With drains enabled the first SIGTERM asks for a drain, not a stop; the next one asks for the
// stop, and one more ends the process. SIGINT still stops at once.
TEST(StopSignals, aServerThatDrainsTakesItsFirstTerminateAsADrain) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            installStopSignals();
            setDrainOnTerminate(true);
            std::raise(SIGTERM);
            if (!drainRequested().load() || stopRequested().load()) {
                _exit(1);
            }
            std::raise(SIGTERM);
            if (!stopRequested().load()) {
                _exit(2);
            }
            std::raise(SIGTERM);
            _exit(3);
        },
        testing::ExitedWithCode(128 + SIGTERM), "");
    EXPECT_EXIT(
        {
            installStopSignals();
            setDrainOnTerminate(true);
            std::raise(SIGINT);
            _exit(drainRequested().load() ? 1 : stopRequested().load() ? 5 : 2);
        },
        testing::ExitedWithCode(5), "");
    EXPECT_EXIT(
        {
            installStopSignals();
            startDrain();  // the admin interface's drain, then a SIGTERM: the stop
            setDrainOnTerminate(true);
            std::raise(SIGTERM);
            _exit(drainRequested().load() && stopRequested().load() ? 6 : 1);
        },
        testing::ExitedWithCode(6), "");
}

// None of the signals that would end the process by default, and that the server has no use
// for, may end a running match.
TEST(StopSignals, straySignalsAreIgnored) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ignoreStraySignals();
            for (const int signalNumber : {SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM}) {
                std::raise(signalNumber);
            }
            _exit(stopRequested().load() || reloadRequested().load() ? 1 : 4);
        },
        testing::ExitedWithCode(4), "");
}

}  // namespace
