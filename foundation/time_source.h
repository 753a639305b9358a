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
    // Microseconds on the same scale, for what is timed finer than the wire's milliseconds.
    virtual std::int64_t nowUs() const { return nowMs() * 1000; }
};

// A clock that only moves when told to, kept in microseconds (nowMs rounds down). Safe to read
// from several threads.
class ManualTimeSource final : public TimeSource {
public:
    explicit ManualTimeSource(std::int64_t startMs = 0) : currentUs(startMs * 1000) {}

    std::int64_t nowMs() const override {
        const std::int64_t us = nowUs();
        return us >= 0 ? us / 1000 : -((-us + 999) / 1000);
    }
    std::int64_t nowUs() const override { return currentUs.load(std::memory_order_relaxed); }
    void setMs(std::int64_t ms) { currentUs.store(ms * 1000, std::memory_order_relaxed); }
    void advanceMs(std::int64_t ms) { advanceUs(ms * 1000); }
    void advanceUs(std::int64_t us) { currentUs.fetch_add(us, std::memory_order_relaxed); }

private:
    std::atomic<std::int64_t> currentUs;
};
