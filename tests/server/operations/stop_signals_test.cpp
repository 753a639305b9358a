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

}  // namespace
