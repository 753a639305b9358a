#pragma once
// Keeps what remote systems can make the server print within bounds: at most LinesPerWindow
// lines per sender in each window of WindowMs, the rest held back and counted. Once a sender's
// window has ended, the count is reported in one call of `heldBack` (before the sender's next
// line, or at the next release()). At most MaxSenders senders are remembered; a new one past
// that ends the window of the one remembered longest first.

#include <cstdint>
#include <functional>
#include <vector>

#include "foundation/time_source.h"
#include "foundation/transport_types.h"

class LineLimiter {
public:
    static constexpr int LinesPerWindow = 5;
    static constexpr std::int64_t WindowMs = 1000;
    static constexpr std::size_t MaxSenders = 64;

    using HeldBackReport = std::function<void(PeerAddress sender, std::uint64_t count)>;

    LineLimiter(const TimeSource& clock, HeldBackReport heldBack);

    // True when a line about this sender may be written now; false when it is held back.
    bool admit(PeerAddress sender);
    // Reports and forgets every sender whose window has ended.
    void release();

    std::size_t sendersRemembered() const { return senders.size(); }

private:
    struct Sender {
        PeerAddress address;
        std::int64_t windowStartMs = 0;
        int written = 0;
        std::uint64_t held = 0;
    };

    void end(const Sender& sender);

    const TimeSource& clock;
    HeldBackReport heldBack;
    std::vector<Sender> senders;  // in the order their windows started
};
