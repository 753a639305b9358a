#pragma once
// Where the game and the delivery engine read the time. The server passes the process clock;
// tests pass a ManualTimeSource and move time by hand, so nothing needs to sleep.

#include <atomic>
#include <cstdint>

class TimeSource {
public:
    virtual ~TimeSource() = default;
    // Milliseconds on the clock's own scale; users keep the low 32 bits where the wire does.
    virtual std::int64_t nowMs() const = 0;
};

// A clock that only moves when told to. Safe to read from several threads.
class ManualTimeSource final : public TimeSource {
public:
    explicit ManualTimeSource(std::int64_t startMs = 0) : currentMs(startMs) {}

    std::int64_t nowMs() const override { return currentMs.load(std::memory_order_relaxed); }
    void setMs(std::int64_t ms) { currentMs.store(ms, std::memory_order_relaxed); }
    void advanceMs(std::int64_t ms) { currentMs.fetch_add(ms, std::memory_order_relaxed); }

private:
    std::atomic<std::int64_t> currentMs;
};
