#pragma once
// How many join requests the handshake takes from one source address: a budget per address that
// refills with time (a token bucket). A JoinRequest is one datagram that anyone can send from as
// many ports as an address has, and each one taken costs a look through the slot table and an
// answer; a request beyond its address's budget is dropped unanswered, as if it had been lost.
//
// The budgets live in a fixed table indexed by a hash of the address: memory stays the same
// whatever arrives, and a request costs one look-up. An address whose entry another address took
// starts again with a full budget, so many addresses together get past the limit (the README's
// security notes say what holds then); one address does not.

#include <array>
#include <cstdint>

class JoinRequestBudget {
public:
    // An address may send BurstRequests at once, then RequestsPerSecond. Several players behind
    // one NAT share an address: the bot client joins 8 at once, and 4 players behind a home
    // router that each repeat an unanswered request every 200 ms (the responsive timing) send 20
    // a second. The burst lets such a group in together; the rate only bites on requests that go
    // unanswered for seconds, which are refused or repeats anyway, and it leaves a flood from
    // one address 8 requests a second however fast it sends.
    static constexpr std::uint32_t BurstRequests = 16;
    static constexpr std::uint32_t RequestsPerSecond = 8;
    // Addresses whose budgets are kept at once (4 KiB).
    static constexpr int Log2TableSize = 8;
    static constexpr std::uint32_t TableSize = 1u << Log2TableSize;

    // Whether a request from the address, at nowMs, is within its budget; if so it is spent.
    bool take(std::uint32_t binaryAddress, std::uint32_t nowMs) {
        Entry& entry = entries_[slotOf(binaryAddress)];
        if (!entry.used || entry.address != binaryAddress) {
            entry = Entry{binaryAddress, nowMs, FullMilli, true};
        } else {
            // A time before the last one (a clock set back) refills nothing.
            const auto elapsed = static_cast<std::int32_t>(nowMs - entry.lastMs);
            if (elapsed > 0) {
                const std::uint32_t refillMs = static_cast<std::uint32_t>(elapsed) < RefillFullMs
                                                   ? static_cast<std::uint32_t>(elapsed)
                                                   : RefillFullMs;
                entry.milliRequests += refillMs * RequestsPerSecond;
                if (entry.milliRequests > FullMilli) {
                    entry.milliRequests = FullMilli;
                }
                entry.lastMs = nowMs;
            }
        }
        if (entry.milliRequests < OneRequest) {
            return false;
        }
        entry.milliRequests -= OneRequest;
        return true;
    }

    void clear() { entries_ = {}; }

private:
    // Budgets count thousandths of a request: RequestsPerSecond of them come back every ms.
    static constexpr std::uint32_t OneRequest = 1000;
    static constexpr std::uint32_t FullMilli = BurstRequests * OneRequest;
    static constexpr std::uint32_t RefillFullMs = FullMilli / RequestsPerSecond;

    struct Entry {
        std::uint32_t address = 0;
        std::uint32_t lastMs = 0;
        std::uint32_t milliRequests = 0;
        bool used = false;
    };

    static std::uint32_t slotOf(std::uint32_t binaryAddress) {
        // Fibonacci hashing: the high bits of the product mix every byte of the address.
        return (binaryAddress * 2654435761u) >> (32 - Log2TableSize);
    }

    std::array<Entry, TableSize> entries_{};
};
