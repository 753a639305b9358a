// The drivers of the peer's core. The threaded one: a receive thread that only waits on the
// socket and hands the core what arrives, and an update thread that only waits until the core
// says something falls due (TransportCore::msUntilDue), or until a call asks for a pass sooner
// (wakeUpdate). The loop driver's entry points hand the same calls over from the caller's own
// loop.

#include <algorithm>
#include <chrono>
#include <mutex>

#include "delivery/wrap_around.h"
#include "foundation/clock.h"
#include "peer/peer.h"
#include "peer/peer_driver.h"

// --- Receive thread ---

void Peer::Driver::receiveLoop() {
    receiveThreadRunning.store(true);
    ReceiveBurst burst;
    burst.setLookAgainUs(lookAgainUs.load());
    while (!endThreads.load()) {
        const int result = UdpSocket::receiveAndDispatch(socket.load(), *this, burst);
        if (result == 0 || result == PortUnreachableError) {
            continue;  // each unreachable answer went to onPortUnreachable
        }
        if (endThreads.exchange(true)) {
            break;  // a shutdown is under way; the error is its closing of the socket
        }
        receiveThreadRunning.store(false);
        stopFromReceiveThread();
        return;
    }
    receiveThreadRunning.store(false);
}

void Peer::Driver::onDatagram(const std::uint8_t* bytes, int length, PeerAddress sender) {
    if (endThreads.load()) {
        return;  // the wake-up byte of a shutdown, or anything that raced with it
    }
    facade.receiveDatagram(bytes, length, sender);
}

void Peer::Driver::onDatagrams(const PlatformReceived* datagrams, int count) {
    if (endThreads.load()) {
        return;
    }
    facade.receiveDatagrams(datagrams, count);
}

void Peer::Driver::onCaughtUp() {
    facade.receiveCaughtUp();
}

void Peer::Driver::onPortUnreachable(PeerAddress destination) {
    facade.receivePortUnreachable(destination);
}

// --- Entry points of both drivers ---

void Peer::receiveDatagram(const std::uint8_t* bytes, std::int32_t length, PeerAddress sender) {
    Driver::CoreAccess access(*driver_);
    access->receive(bytes, length, sender);
}

void Peer::receiveDatagrams(const PlatformReceived* datagrams, int count) {
    // What the whole burst lets out goes together, and what it completes reaches the receive
    // queue together, with one wake-up for the application.
    Driver::CoreAccess access(*driver_);
    for (int i = 0; i < count; ++i) {
        access->receive(datagrams[i].buffer, datagrams[i].length,
                        PeerAddress{datagrams[i].binaryAddress, datagrams[i].port});
    }
}

void Peer::receiveCaughtUp() {
    if (!driver_->answersWaiting.load(std::memory_order_relaxed)) {
        return;
    }
    Driver::CoreAccess access(*driver_);
    access->caughtUp();
}

void Peer::receivePortUnreachable(PeerAddress destination) {
    Driver::CoreAccess access(*driver_);
    access->portUnreachable(destination);
}

void Peer::updateOnce() {
    Driver::CoreAccess access(*driver_);
    // Every held partial datagram goes in this pass; one held after it notes its burst again.
    driver_->burstHold.take();
    access->update();
}

std::uint32_t Peer::msUntilDue() {
    std::lock_guard guard(driver_->coreLock);
    return driver_->core.msUntilDue();
}

std::uint32_t Peer::msUntilPassAsked() {
    std::lock_guard guard(driver_->coreLock);
    return driver_->core.msUntilPassAsked();
}

// --- Update thread ---

void Peer::Driver::updateLoop() {
    updateThreadId.store(std::this_thread::get_id());
    updateThreadRunning.store(true);
    while (!endThreads.load()) {
        std::uint32_t waitMs = 0;
        {
            CoreAccess access(*this);
            burstHold.take();
            access->update();
            waitMs = access->msUntilDue();
            plannedPassAt.store(nowMs() + waitMs);
        }
        updatePassCount.fetch_add(1);
        if (threadMode.load() == 0) {
            waitForWork(waitMs);
        }
    }
    updateThreadRunning.store(false);
}

void Peer::Driver::waitForWork(std::uint32_t waitMs) {
    std::unique_lock guard(wakeLock);
    if (wakeRequested || endThreads.load()) {
        wakeRequested = false;
        return;
    }
    sleepsUntil.store(nowMs() + waitMs);
    updateSleeping.store(true);
    sleepUntilWork(guard, waitMs);
    updateSleeping.store(false);
    wakeRequested = false;
}

std::int64_t Peer::Driver::burstClockUs() const {
    return time.nowUs();
}

void Peer::Driver::sleepUntilWork(std::unique_lock<RankedMutex<LockRank::PeerWake>>& guard,
                                  std::uint32_t waitMs) {
    using std::chrono::steady_clock;
    const steady_clock::time_point deadline =
        steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (!wakeRequested && !endThreads.load()) {
        steady_clock::time_point until = deadline;
        // A hold noted after this look wakes the wait (noteBurstHeld takes wakeLock, which this
        // loop holds until it waits). A clock that stands still never ends a burst: only the
        // deadline, or a wake-up, ends this wait then.
        if (burstHold.anyHeld()) {
            const std::int64_t nowUs = burstClockUs();
            const std::int64_t dueAtUs = burstHold.dueAtUs(nowUs);
            if (nowUs >= dueAtUs) {
                return;
            }
            until =
                std::min(until, steady_clock::now() + std::chrono::microseconds(dueAtUs - nowUs));
        }
        // Woken early by a burst's first held datagram (noteBurstHeld), the loop looks again.
        workArrived.wait_until(guard, until);
        if (steady_clock::now() >= deadline) {
            return;
        }
    }
}

void Peer::Driver::noteBurstHeld(std::int64_t nowUs) {
    if (!burstHold.note(nowUs)) {
        return;  // the update thread already knows of a held datagram
    }
    // A sleeping thread looks at its wake-up time again; one that is not asleep finds the held
    // datagram before it next sleeps.
    std::lock_guard guard(wakeLock);
    if (updateSleeping.load()) {
        workArrived.notify_one();
    }
}

void Peer::Driver::wakeUpdate(std::uint32_t dueInMs) {
    if (driven.load() || threadMode.load() != 0) {
        return;  // the caller's loop asks msUntilDue itself; a busy thread needs no waking
    }
    // A thread asleep is only woken for work due before it would wake by itself; one that is
    // not asleep finds the request when it next means to sleep, and makes another pass first.
    if (updateSleeping.load() && dueInMs > 0 &&
        !isTimeBefore(nowMs() + dueInMs, sleepsUntil.load())) {
        return;
    }
    {
        std::lock_guard guard(wakeLock);
        // A thread not yet waiting finds the request before it waits, and one already notified
        // has the request pending: only the first request to a waiting thread notifies it.
        if (wakeRequested || !updateSleeping.load()) {
            wakeRequested = true;
            return;
        }
        wakeRequested = true;
    }
    workArrived.notify_one();
}

bool Peer::Driver::callerHoldsBursts() const {
    return !driven.load() && threadMode.load() == 0;
}

std::uint64_t Peer::updatePasses() const {
    return driver_->updatePassCount.load();
}

bool Peer::updateThreadAsleep() const {
    return driver_->updateSleeping.load();
}

std::uint32_t Peer::updateThreadSleepsMs() const {
    if (!driver_->updateSleeping.load()) {
        return 0;
    }
    const std::uint32_t until = driver_->sleepsUntil.load();
    const std::uint32_t now = nowMs();
    return isTimeBefore(now, until) ? until - now : 0;
}
