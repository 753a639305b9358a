#pragma once
// When the last datagrams of a burst go. In thread mode 0 the application's thread sends what
// it queues at once, so a lone message, a reply or a stream's next message never waits for a
// thread. A message queued for a connection within GapUs of the connection's last send call is
// taken for part of a burst, unless the application has taken the last message waiting for it
// since that call (the message answers it, and a round trip may well be shorter than GapUs).
// Within a burst the application's thread sends only full datagrams, in runs of
// DeliveryLayer::HeldRunDatagrams, and holds the rest for the update thread. That sends it once
// no message has been held for GapUs (the burst has ended), or MaxHoldUs after the first was
// held, whichever comes first. A bulk transfer of small messages so takes a datagram per dozen
// messages instead of one each.
//
// While the application's thread is inside a send call (waiting for the core lock, or in the
// system call that sends a run), the burst goes on whatever the time: the gap counts from the
// end of the call, as a message's does (continues), and only the longest hold ends the burst
// meanwhile. Otherwise the update thread would flush a partial datagram, and take the core lock
// for it, every time a send call outlasted the gap.
//
// Times are the peer's time source's microseconds. Any thread may note a hold or send; the
// update thread asks when the held datagrams are due and takes them before it flushes.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>

class BurstHold {
public:
    static constexpr std::int64_t GapUs = 20;
    static constexpr std::int64_t MaxHoldUs = 1000;
    // What dueAtUs answers while nothing is held.
    static constexpr std::int64_t NoneHeld = std::numeric_limits<std::int64_t>::max();
    // What a connection's last message time starts as: longer ago than any gap.
    static constexpr std::int64_t LongAgo = std::numeric_limits<std::int64_t>::min() / 2;

    // Whether a message queued at nowUs belongs to the burst of one queued at previousUs.
    static bool continues(std::int64_t previousUs, std::int64_t nowUs) {
        return nowUs - previousUs < GapUs;
    }

    // A burst's partial datagram was held at nowUs. True for the first hold since the update
    // thread last took them: that thread must look at its wake-up time again.
    bool note(std::int64_t nowUs) {
        last_.store(nowUs, std::memory_order_relaxed);
        std::int64_t none = NoneHeld;
        return first_.compare_exchange_strong(none, nowUs);
    }

    // An application's thread begins a send call; and ends it at nowUs.
    void enterSend() { sendersInside_.fetch_add(1); }
    void leaveSend(std::int64_t nowUs) {
        std::int64_t seen = last_.load(std::memory_order_relaxed);
        while (seen < nowUs && !last_.compare_exchange_weak(seen, nowUs)) {
        }
        sendersInside_.fetch_sub(1);
    }

    bool anyHeld() const { return first_.load() != NoneHeld; }
    // When the held datagrams should go, looked at nowUs; NoneHeld while none is.
    std::int64_t dueAtUs(std::int64_t nowUs) const {
        const std::int64_t since = first_.load();
        if (since == NoneHeld) {
            return NoneHeld;
        }
        std::int64_t lastUs = last_.load(std::memory_order_relaxed);
        if (sendersInside_.load() > 0) {
            lastUs = std::max(lastUs, nowUs);
        }
        return std::min(lastUs + GapUs, since + MaxHoldUs);
    }

    // The update thread is about to send every held datagram: a hold noted from here on is a
    // new one.
    void take() { first_.store(NoneHeld); }

private:
    std::atomic<std::int64_t> first_{NoneHeld};
    std::atomic<std::int64_t> last_{0};
    std::atomic<int> sendersInside_{0};
};
