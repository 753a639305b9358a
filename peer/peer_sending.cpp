// Sending, as the threaded driver paces it. In thread mode 0 the caller's thread sends what it
// queues at once, so a lone message, a reply or a stream's next message never waits for a
// thread; within a burst it sends only full datagrams and leaves the rest to the update thread
// (see BurstHold). Otherwise every message goes at once.

#include "peer/peer.h"
#include "peer/peer_driver.h"

bool Peer::sendBuffer(const BitBuffer& message, SendPriority priority, DeliveryMode mode,
                      std::uint8_t channel, PeerAddress target, bool broadcast, bool digest) {
    if (message.bytesUsed() == 0 || !isRunning()) {
        return false;
    }
    if (!driver_->callerHoldsBursts()) {
        Driver::CoreAccess access(*driver_);
        return access->send(message, priority, mode, channel, target, broadcast, digest);
    }
    driver_->burstHold.enterSend();
    std::int64_t nowUs = driver_->burstClockUs();
    const std::uint32_t caughtUp = driver_->caughtUpCount.load(std::memory_order_relaxed);
    bool queued = false;
    bool held = false;
    bool sent = false;
    Driver::BurstMark* mark = nullptr;
    {
        Driver::CoreAccess access(*driver_);
        const std::int32_t index = broadcast ? -1 : access->slotOfAddress(target);
        mark = broadcast ? &driver_->broadcastMark
               : index >= 0 && static_cast<std::size_t>(index) < driver_->burstMarkCount
                   ? &driver_->burstMarks[static_cast<std::size_t>(index)]
                   : nullptr;
        // A message for a connection within BurstHold::GapUs of the last send call for it is
        // part of a burst, unless the application took the last message waiting for it since
        // (it answers that one).
        const bool inBurst =
            mark != nullptr &&
            BurstHold::continues(mark->lastSentUs.load(std::memory_order_relaxed), nowUs) &&
            mark->caughtUpAtSend.load(std::memory_order_relaxed) == caughtUp;
        const std::uint64_t sentBefore = access->traffic().datagramsOut;
        queued = access->send(message, priority, mode, channel, target, broadcast, digest,
                              inBurst ? SendPace::HoldPartial : SendPace::Now, &held);
        sent = access->traffic().datagramsOut != sentBefore;
    }
    if (sent) {
        // What this call sent has gone to the socket as the core was left: a burst's next
        // message comes within GapUs of then, however long the sending took.
        nowUs = driver_->burstClockUs();
    }
    if (mark != nullptr) {
        mark->lastSentUs.store(nowUs, std::memory_order_relaxed);
        mark->caughtUpAtSend.store(caughtUp, std::memory_order_relaxed);
    }
    if (held) {
        driver_->noteBurstHeld(nowUs);  // the update thread sends it by the burst's end
    }
    driver_->burstHold.leaveSend(nowUs);
    return queued;
}

bool Peer::sendBytes(const std::uint8_t* bytes, std::int32_t length, SendPriority priority,
                     DeliveryMode mode, std::uint8_t channel, PeerAddress target, bool broadcast,
                     bool digest) {
    if (bytes == nullptr || length < 0) {
        return false;
    }
    const BitBuffer view(bytes, length, false);  // reads the caller's bytes in place
    return sendBuffer(view, priority, mode, channel, target, broadcast, digest);
}
