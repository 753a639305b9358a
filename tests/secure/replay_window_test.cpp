#include "secure/replay_window.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace {

// As a session uses it: look, then (the packet having authenticated) take it in.
bool receive(ReplayWindow& window, std::uint64_t sequence) {
    if (!window.mayAccept(sequence)) {
        return false;
    }
    window.accept(sequence);
    return true;
}

TEST(ReplayWindow, takesEveryNumberOnceInOrderFromZero) {
    ReplayWindow window;
    for (std::uint64_t sequence = 0; sequence < 3 * ReplayWindow::Size; ++sequence) {
        ASSERT_TRUE(receive(window, sequence)) << sequence;
        ASSERT_FALSE(window.mayAccept(sequence)) << sequence;
    }
}

TEST(ReplayWindow, takesNumbersOutOfOrderWithinTheWindowAndRefusesTheirRepeats) {
    ReplayWindow window;
    const std::uint64_t newest = 5000;
    ASSERT_TRUE(receive(window, newest));
    // Back to the oldest number the window still tells apart, in a shuffled order.
    std::vector<std::uint64_t> late;
    for (std::uint64_t back = 1; back < ReplayWindow::Size; ++back) {
        late.push_back(newest - (back * 389) % ReplayWindow::Size);
    }
    for (const std::uint64_t sequence : late) {
        if (sequence == newest) {
            continue;
        }
        ASSERT_TRUE(receive(window, sequence)) << sequence;
    }
    for (const std::uint64_t sequence : late) {
        EXPECT_FALSE(window.mayAccept(sequence)) << sequence;
    }
    EXPECT_FALSE(window.mayAccept(newest));
    EXPECT_TRUE(window.mayAccept(newest + 1));
}

TEST(ReplayWindow, refusesWhatIsOlderThanTheWindowEvenIfNeverSeen) {
    struct Case {
        std::uint64_t newest;
        std::uint64_t sequence;
        bool accepted;
    };
    const std::uint64_t oldestTold = 10000 - (ReplayWindow::Size - 1);
    const Case cases[] = {
        {10000, oldestTold, true},
        {10000, oldestTold - 1, false},
        {10000, 0, false},
        {10000, 9999, true},
        {10000, 10001, true},
        {ReplayWindow::Size - 1, 0, true},
        {ReplayWindow::Size, 0, false},
        {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max() - 1,
         true},
    };
    for (const Case& c : cases) {
        ReplayWindow window;
        ASSERT_TRUE(receive(window, c.newest));
        EXPECT_EQ(window.mayAccept(c.sequence), c.accepted) << c.newest << " " << c.sequence;
        EXPECT_EQ(receive(window, c.sequence), c.accepted) << c.newest << " " << c.sequence;
    }
}

TEST(ReplayWindow, forgetsTheOldSlotsWhenItMovesOn) {
    // Numbers accepted one window ago share their slots with the new ones; the new ones are new.
    for (const std::uint64_t jump : {std::uint64_t{1}, std::uint64_t{100}, ReplayWindow::Size - 1,
                                     ReplayWindow::Size, 5 * ReplayWindow::Size + 3}) {
        ReplayWindow window;
        for (std::uint64_t sequence = 0; sequence < ReplayWindow::Size; ++sequence) {
            ASSERT_TRUE(receive(window, sequence));
        }
        const std::uint64_t newest = ReplayWindow::Size - 1 + jump;
        ASSERT_TRUE(receive(window, newest)) << jump;
        for (std::uint64_t sequence = newest - (ReplayWindow::Size - 1); sequence < newest;
             ++sequence) {
            EXPECT_EQ(window.mayAccept(sequence), sequence >= ReplayWindow::Size)
                << jump << " " << sequence;
        }
    }
}

TEST(ReplayWindow, aRefusedNumberMovesNothing) {
    ReplayWindow window;
    ASSERT_TRUE(receive(window, 2000));
    ASSERT_TRUE(receive(window, 1990));
    // A look, however far ahead, changes nothing: only accept does.
    EXPECT_TRUE(window.mayAccept(1'000'000));
    EXPECT_TRUE(window.mayAccept(1995));
    // A repeat and a number too old, handed to accept anyway, leave the window as it was.
    window.accept(1990);
    window.accept(2000 - ReplayWindow::Size);
    EXPECT_TRUE(window.mayAccept(1995));
    EXPECT_TRUE(window.mayAccept(2000 - (ReplayWindow::Size - 1)));
    EXPECT_FALSE(window.mayAccept(1990));
    EXPECT_FALSE(window.mayAccept(2000));
    EXPECT_TRUE(receive(window, 1995));
}

}  // namespace
