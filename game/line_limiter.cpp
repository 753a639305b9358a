/*
 * Each sender's lines are counted in a window that opens with its first line and is not extended
 * by later ones. admit() closes an expired window itself before counting; release() does so for
 * senders that have gone silent. Both report through end() before erasing the entry, so the report
 * must not call back into the limiter.
 */
#include "game/line_limiter.h"

#include <algorithm>
#include <utility>

LineLimiter::LineLimiter(const TimeSource& timeSource, HeldBackReport report)
    : clock(timeSource), heldBack(std::move(report)) {
    senders.reserve(MaxSenders);
}

bool LineLimiter::admit(PeerAddress address) {
    const std::int64_t nowMs = clock.nowMs();
    auto known = std::find_if(senders.begin(), senders.end(),
                              [&](const Sender& sender) { return sender.address == address; });
    if (known != senders.end() && nowMs - known->windowStartMs >= WindowMs) {
        end(*known);
        senders.erase(known);
        known = senders.end();
    }
    if (known == senders.end()) {
        if (senders.size() >= MaxSenders) {
            end(senders.front());
            senders.erase(senders.begin());
        }
        senders.push_back({address, nowMs, 1, 0});
        return true;
    }
    if (known->written < LinesPerWindow) {
        ++known->written;
        return true;
    }
    ++known->held;
    return false;
}

void LineLimiter::release() {
    const std::int64_t nowMs = clock.nowMs();
    std::erase_if(senders, [&](const Sender& sender) {
        if (nowMs - sender.windowStartMs < WindowMs) {
            return false;
        }
        end(sender);
        return true;
    });
}

void LineLimiter::end(const Sender& sender) {
    if (sender.held > 0 && heldBack) {
        heldBack(sender.address, sender.held);
    }
}
