// The proxy's schedule in simulated time: each datagram carries its own index, so the tests see
// exactly which ones left, when, how often and in what order.

#include "tools/link_impairment/impairment_schedule.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using Bytes = std::vector<std::uint8_t>;

// The index goes low byte first into the first four bytes and 0xA5 fills the rest, so 300 is
// stored as 0x2C, 0x01, 0, 0. A length below four is raised to four, which keeps room for the
// index.
Bytes datagramNumbered(std::uint32_t index, std::size_t length = 8) {
    Bytes bytes(std::max<std::size_t>(length, 4), 0xA5);
    for (int i = 0; i < 4; ++i) {
        bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(index >> (8 * i));
    }
    return bytes;
}

// Undoes datagramNumbered and needs at least the four bytes it guarantees. Each byte is widened to
// unsigned before the shift, which keeps the top byte out of the sign bit of an int.
std::uint32_t indexOf(const Bytes& bytes) {
    std::uint32_t index = 0;
    for (int i = 0; i < 4; ++i) {
        index |= static_cast<std::uint32_t>(bytes[static_cast<std::size_t>(i)]) << (8 * i);
    }
    return index;
}

// One entry per copy taken out, so a duplicated datagram gives two with the same index. The time
// is the simulated millisecond of the take, not the moment of submission.
struct Departure {
    std::uint32_t index;
    std::int64_t atMs;
};

// Hands in one datagram every `gapMs` from time 0, takes out everything due each millisecond,
// and runs on until nothing is left in flight. The schedule counts in microseconds.
std::vector<Departure> run(ImpairmentSchedule& schedule, std::uint32_t count, std::int64_t gapMs) {
    std::vector<Departure> left;
    Bytes out;
    std::uint32_t next = 0;
    // Handing in and draining share one clock, and the loop ends only when both are finished. The
    // gap must be at least 1 ms: at most one datagram is handed in per step, so with a gap of 0
    // the second would wait for time 0 again and the loop would never end.
    for (std::int64_t now = 0; next < count || schedule.nextDueUs(); ++now) {
        if (next < count && now == static_cast<std::int64_t>(next) * gapMs) {
            Bytes in = datagramNumbered(next++);
            schedule.submit(in.data(), in.size(), now * 1000);
        }
        // Several datagrams can fall due in the same millisecond, so this takes until the schedule
        // refuses.
        while (schedule.takeDue(now * 1000, out)) {
            left.push_back({indexOf(out), now});
        }
    }
    return left;
}

// Every count adds up: what left is what came in, less what was dropped, plus the second copies.
void expectBalanced(const ScheduleCounts& counts) {
    EXPECT_EQ(counts.delivered + counts.lost + counts.cut + counts.overflowed + counts.queueFull +
                  counts.tooLarge,
              counts.received + counts.duplicated);
}

}  // namespace

// To the microsecond: a datagram handed in 250 us into a millisecond leaves 250 us into the
// millisecond its delay later, neither sooner nor later.
TEST(ImpairmentSchedule, aPerfectLinkPassesEachDatagramOnceInOrderAfterTheDelay) {
    ImpairmentSchedule schedule(LinkImpairment{.delayMs = 25}, 7);
    Bytes in = datagramNumbered(0);
    schedule.submit(in.data(), in.size(), 1'000'250);
    Bytes out;
    // 25 ms is 25,000 us, added to the 1,000,250 us at which the datagram came in.
    EXPECT_EQ(schedule.nextDueUs(), 1'025'250);
    // The early attempt must leave the datagram in place, because the next line still expects to
    // get it.
    EXPECT_FALSE(schedule.takeDue(1'025'249, out));
    ASSERT_TRUE(schedule.takeDue(1'025'250, out));
    EXPECT_EQ(out, in);
    EXPECT_FALSE(schedule.takeDue(5'000'000, out));
    EXPECT_FALSE(schedule.nextDueUs());

    ImpairmentSchedule steady(LinkImpairment{.delayMs = 25}, 7);
    std::vector<Departure> left = run(steady, 500, 1);
    ASSERT_EQ(left.size(), 500u);
    // With a gap of 1 ms datagram i goes in at millisecond i, so number 10 has to leave at 35.
    for (std::uint32_t i = 0; i < 500; ++i) {
        EXPECT_EQ(left[i].index, i);
        EXPECT_EQ(left[i].atMs, i + 25);
    }
    EXPECT_EQ(steady.counts().reordered, 0u);
    expectBalanced(steady.counts());
}

TEST(ImpairmentSchedule, theSameSeedGivesTheSameScheduleAndAnotherSeedAnother) {
    // In order: loss rate, duplicate rate, delay, jitter, reorder rate and hold-back, the times in
    // milliseconds.
    const LinkImpairment terrible{0.2, 0.05, 25, 10, 0.1, 60};
    // Each call builds a new schedule, so nothing but the seed can make two results differ. The
    // departures are flattened into pairs because Departure has no equality operator to compare
    // the vectors with.
    auto departures = [&](std::uint64_t seed) {
        ImpairmentSchedule schedule(terrible, seed);
        std::vector<std::pair<std::uint32_t, std::int64_t>> flat;
        for (const Departure& d : run(schedule, 2000, 2)) {
            flat.emplace_back(d.index, d.atMs);
        }
        return flat;
    };
    EXPECT_EQ(departures(42), departures(42));
    EXPECT_NE(departures(42), departures(43));
    // Changing any one of the three arguments must change the derived seed, or two schedules of
    // one run could make the same draws.
    EXPECT_NE(directionSeed(42, 0, true), directionSeed(42, 0, false));
    EXPECT_NE(directionSeed(42, 0, true), directionSeed(42, 1, true));
    EXPECT_NE(directionSeed(42, 0, true), directionSeed(43, 0, true));
}

// Rates over 20000 datagrams of a fixed seed: each lands near its share, and each copy leaves
// within its delay, jitter and hold-back.
TEST(ImpairmentSchedule, lossDuplicationJitterAndHoldBackFollowTheirSettings) {
    // lossShare is a share of all datagrams received, duplicateShare only of those that were not
    // lost, and reorders says whether any overtaking at all is expected.
    struct Case {
        const char* name;
        LinkImpairment link;
        double lossShare;
        double duplicateShare;
        bool reorders;
    };
    const Case cases[] = {
        {"loss only", {0.2, 0.0, 10, 0, 0.0, 60}, 0.2, 0.0, false},
        {"duplicates without jitter stay in order", {0.0, 0.3, 10, 0, 0.0, 60}, 0.0, 0.3, false},
        {"jitter wider than the gap reorders", {0.0, 0.0, 25, 10, 0.0, 60}, 0.0, 0.0, true},
        {"held back ones reorder", {0.0, 0.0, 5, 0, 0.1, 60}, 0.0, 0.0, true},
        {"the soak's link", {0.2, 0.05, 25, 10, 0.05, 60}, 0.2, 0.05, true},
        {"everything lost", {1.0, 0.5, 10, 10, 0.5, 60}, 1.0, 0.0, false},
    };
    constexpr std::uint32_t Count = 20000;
    constexpr std::int64_t GapMs = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImpairmentSchedule schedule(c.link, 1234);
        std::vector<Departure> left = run(schedule, Count, GapMs);
        const ScheduleCounts& counts = schedule.counts();
        EXPECT_EQ(counts.received, Count);
        EXPECT_EQ(counts.delivered, left.size());
        expectBalanced(counts);
        // The tolerance is wide for this many datagrams: at a rate of 0.2 over 20000 the standard
        // deviation is about 0.0028, so 0.015 is about five of them.
        EXPECT_NEAR(static_cast<double>(counts.lost) / Count, c.lossShare, 0.015);
        // A lost datagram gets no second copy, so duplicates are measured against the survivors.
        // When everything is lost there are none, and the guard below avoids dividing by zero.
        const double notLost = static_cast<double>(Count - counts.lost);
        EXPECT_NEAR(notLost > 0 ? static_cast<double>(counts.duplicated) / notLost : 0.0,
                    c.duplicateShare, 0.015);
        EXPECT_EQ(counts.reordered > 0, c.reorders);

        std::map<std::uint32_t, int> copies;
        std::uint32_t latest = 0;
        std::uint64_t seenOvertaken = 0;
        for (const Departure& d : left) {
            ++copies[d.index];
            // The submission time follows from the index: number 5 went in at 10 ms, so leaving at
            // 37 ms means it waited 27. With the soak's settings the wait must lie between 25 and
            // 25 + 10 + 60 = 95 ms.
            const std::int64_t waitedMs = d.atMs - static_cast<std::int64_t>(d.index) * GapMs;
            EXPECT_GE(waitedMs, c.link.delayMs);
            const bool heldBack = c.link.reorderRate > 0.0;
            EXPECT_LE(waitedMs,
                      c.link.delayMs + c.link.jitterMs + (heldBack ? c.link.reorderMs : 0u));
            // A departure counts as overtaken when a higher index has already left. In the order
            // 0, 2, 1, 2 only the 1 counts, since the second copy of 2 equals the highest index so
            // far. The schedule's own counter has to agree with this.
            if (d.index < latest) {
                ++seenOvertaken;
            }
            latest = std::max(latest, d.index);
        }
        EXPECT_EQ(seenOvertaken, counts.reordered);
        std::uint64_t twice = 0;
        // Lost datagrams have no entry in the map. The indices seen twice must match the duplicate
        // count, which shows that both copies of a duplicated datagram left.
        for (const auto& [index, n] : copies) {
            EXPECT_LE(n, 2);
            twice += n == 2 ? 1 : 0;
        }
        EXPECT_EQ(twice, counts.duplicated);
    }
}

TEST(ImpairmentSchedule, aCutDropsWhatIsInFlightAndEverythingUntilMended) {
    ImpairmentSchedule schedule(LinkImpairment{.delayMs = 30}, 3);
    Bytes out;
    for (std::uint32_t i = 0; i < 3; ++i) {
        Bytes in = datagramNumbered(i);
        schedule.submit(in.data(), in.size(), 0);
    }
    // Cutting empties the schedule at once: the three datagrams in flight move to the cut count,
    // and the one handed in during the cut makes it four.
    schedule.setCut(true);
    EXPECT_TRUE(schedule.cut());
    EXPECT_FALSE(schedule.nextDueUs());
    EXPECT_EQ(schedule.bytesInFlight(), 0u);
    Bytes during = datagramNumbered(3);
    schedule.submit(during.data(), during.size(), 10'000);
    EXPECT_FALSE(schedule.takeDue(1'000'000, out));
    EXPECT_EQ(schedule.counts().cut, 4u);

    schedule.setCut(false);
    Bytes after = datagramNumbered(4);
    schedule.submit(after.data(), after.size(), 1'000'000);
    // Getting number 4 first shows that mending brings back none of the dropped ones. The balance
    // is then 1 delivered and 4 cut against 5 received.
    ASSERT_TRUE(schedule.takeDue(1'030'000, out));
    EXPECT_EQ(indexOf(out), 4u);
    expectBalanced(schedule.counts());
}

TEST(ImpairmentSchedule, aFloodBeyondTheBytesInFlightIsDroppedNotStored) {
    ImpairmentSchedule schedule(LinkImpairment{.delayMs = 1000}, 5);
    constexpr std::size_t Length = 60000;
    // Integer division gives the number of whole datagrams under the limit. What remains is
    // shorter than one datagram, so each of the ten further ones must overflow.
    const std::size_t fits = ImpairmentSchedule::MaxBytesInFlight / Length;
    for (std::uint32_t i = 0; i < fits + 10; ++i) {
        Bytes in = datagramNumbered(i, Length);
        schedule.submit(in.data(), in.size(), 0);
    }
    EXPECT_LE(schedule.bytesInFlight(), ImpairmentSchedule::MaxBytesInFlight);
    EXPECT_EQ(schedule.counts().overflowed, 10u);
    Bytes out;
    std::uint32_t left = 0;
    // All were handed in at time 0 and fall due together at 1,000,000 us, so the rising index
    // checks that equal due times keep the order of submission.
    while (schedule.takeDue(1'000'000, out)) {
        EXPECT_EQ(indexOf(out), left++);
    }
    EXPECT_EQ(left, fits);
    EXPECT_EQ(schedule.bytesInFlight(), 0u);
    expectBalanced(schedule.counts());
}

// Late copies wait lateMs and up to lateJitterMs more on top of the rest, in their share; the
// others are untouched.
TEST(ImpairmentSchedule, lateCopiesArriveLongAfterTheRestInTheirShare) {
    const LinkImpairment held{.delayMs = 10, .lateRate = 0.1, .lateMs = 2000, .lateJitterMs = 500};
    ImpairmentSchedule schedule(held, 77);
    constexpr std::uint32_t Count = 5000;
    const std::vector<Departure> left = run(schedule, Count, 1);
    ASSERT_EQ(left.size(), Count);
    std::uint32_t late = 0;
    for (const Departure& d : left) {
        const std::int64_t waitedMs = d.atMs - static_cast<std::int64_t>(d.index);
        if (waitedMs == 10) continue;
        ++late;
        EXPECT_GE(waitedMs, 2010);
        EXPECT_LE(waitedMs, 2510);
    }
    EXPECT_NEAR(static_cast<double>(late) / Count, 0.1, 0.015);
    expectBalanced(schedule.counts());
}

// A rate limit sends one datagram after another at its rate, before the delay; a burst beyond
// its queue is dropped and counted, and the link runs at the rate again once the queue drains.
TEST(ImpairmentSchedule, aRateLimitSpacesDatagramsAndDropsWhatOverflowsItsQueue) {
    // 100 bytes at 100000 bytes a second: one datagram a millisecond; the queue holds 5, the
    // one on the wire included.
    const LinkImpairment narrow{.delayMs = 20, .rateBytesPerSecond = 100'000, .queueBytes = 500};
    ImpairmentSchedule schedule(narrow, 9);
    for (std::uint32_t i = 0; i < 10; ++i) {
        Bytes in = datagramNumbered(i, 100);
        schedule.submit(in.data(), in.size(), 0);
    }
    EXPECT_EQ(schedule.counts().queueFull, 5u);  // 0 is on the wire, 1 to 4 wait
    std::vector<std::pair<std::uint32_t, std::int64_t>> left;
    Bytes out;
    for (std::int64_t now = 0; now <= 100; ++now) {
        while (schedule.takeDue(now * 1000, out)) left.emplace_back(indexOf(out), now);
    }
    const std::vector<std::pair<std::uint32_t, std::int64_t>> expected = {
        {0, 21}, {1, 22}, {2, 23}, {3, 24}, {4, 25}};
    EXPECT_EQ(left, expected);

    Bytes later = datagramNumbered(99, 100);
    schedule.submit(later.data(), later.size(), 200'000);
    ASSERT_FALSE(schedule.takeDue(220'999, out));
    ASSERT_TRUE(schedule.takeDue(221'000, out));
    EXPECT_EQ(indexOf(out), 99u);
    expectBalanced(schedule.counts());
    EXPECT_NE(describeCounts(schedule.counts()).find("queue full 5"), std::string::npos);
}

// A hop of a smaller MTU: every datagram longer than the largest is dropped, before any draw, so
// the datagrams that pass meet the same fates as on the same link without the limit.
TEST(ImpairmentSchedule, datagramsLongerThanTheLargestAreDroppedAndTheOthersKeepTheirFates) {
    const LinkImpairment lossy{.lossRate = 0.3, .duplicateRate = 0.2, .delayMs = 10, .jitterMs = 5};
    LinkImpairment limited = lossy;
    limited.largestDatagram = 100;
    ImpairmentSchedule plain(lossy, 5);
    ImpairmentSchedule withLimit(limited, 5);
    std::vector<std::uint32_t> plainLeft;
    std::vector<std::uint32_t> limitedLeft;
    Bytes out;
    for (std::uint32_t index = 0; index < 400; ++index) {
        const Bytes small = datagramNumbered(index, 100);
        const Bytes large = datagramNumbered(index + 1000, 101);
        plain.submit(small.data(), small.size(), std::int64_t{index} * 1000);
        withLimit.submit(small.data(), small.size(), std::int64_t{index} * 1000);
        withLimit.submit(large.data(), large.size(), std::int64_t{index} * 1000);
    }
    while (plain.takeDue(1'000'000, out)) plainLeft.push_back(indexOf(out));
    while (withLimit.takeDue(1'000'000, out)) limitedLeft.push_back(indexOf(out));
    EXPECT_EQ(limitedLeft, plainLeft);
    EXPECT_EQ(withLimit.counts().tooLarge, 400u);
    expectBalanced(withLimit.counts());
    EXPECT_NE(describeCounts(withLimit.counts()).find("too large 400"), std::string::npos);
    EXPECT_EQ(describeCounts(plain.counts()).find("too large"), std::string::npos);
}
