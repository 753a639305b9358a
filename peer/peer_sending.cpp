// Sending to connections and handing received messages to the application.

#include <chrono>
#include <mutex>

#include "foundation/cpu_relax.h"
#include "foundation/inbound_message_pool.h"
#include "peer/peer.h"

bool Peer::sendBuffer(const BitBuffer& message, SendPriority priority, DeliveryMode mode,
                      std::uint8_t channel, PeerAddress target, bool broadcast, bool digest) {
    const std::uint16_t slotCount = maximumPeers.load();
    if (message.bytesUsed() == 0 || slotCount == 0 || !isRunning()) {
        return false;
    }
    if (!broadcast && target.isUnassigned()) {
        return false;
    }
    // A broadcast goes to everyone but the target, and to everyone with no target.
    const auto recipient = [&](PeerAddress address) {
        return !address.isUnassigned() && (broadcast ? address != target : address == target);
    };
    // False when a recipient's send queue is full (its layer counts the refusal); the others
    // still get the message.
    bool queued = true;
    const bool callerSends = threadMode.load() == 0 && network == nullptr;
    if (callerSends) burstHold.enterSend();
    std::int64_t nowUs = callerSends ? time.nowUs() : 0;
    const std::uint32_t caughtUp = caughtUpCount.load(std::memory_order_relaxed);
    const std::uint64_t builtBefore = datagramsOut.load(std::memory_order_relaxed);
    RemoteConnection* targetSlot = nullptr;
    {
        // A broadcast's datagrams go out in one call, after the last recipient's.
        const SendBatchScope sends(*this);
        for (std::uint16_t i = 0; i < slotCount; ++i) {
            RemoteConnection& slot = *connectionTable[i];
            const PeerAddress address = slot.address();
            if (!recipient(address)) {
                continue;
            }
            queued = queueFor(slot, address, message, priority, mode, channel, digest, nowUs,
                              caughtUp) &&
                     queued;
            if (!broadcast) {
                targetSlot = &slot;
                break;
            }
        }
    }
    if (callerSends) {
        // What this call sent has gone to the socket: a burst's next message comes within
        // BurstHold::GapUs of now, however long the sending took.
        if (datagramsOut.load(std::memory_order_relaxed) != builtBefore) {
            nowUs = time.nowUs();
        }
        const auto noteSent = [&](RemoteConnection& slot) {
            slot.lastSentUs.store(nowUs, std::memory_order_relaxed);
            slot.caughtUpAtLastSend.store(caughtUp, std::memory_order_relaxed);
        };
        if (targetSlot != nullptr) {
            noteSent(*targetSlot);
        }
        for (std::uint16_t i = 0; broadcast && i < slotCount; ++i) {
            RemoteConnection& slot = *connectionTable[i];
            if (recipient(slot.address())) {
                noteSent(slot);
            }
        }
        burstHold.leaveSend(nowUs);
    }
    return queued;
}

bool Peer::queueFor(RemoteConnection& slot, PeerAddress address, const BitBuffer& message,
                    SendPriority priority, DeliveryMode mode, std::uint8_t channel, bool digest,
                    std::int64_t nowUs, std::uint32_t caughtUp) {
    BitBuffer encoded(0);  // storage only when an outgoing code tree compresses into it
    const BitBuffer& outgoing = encodeOutgoing(message, encoded) ? encoded : message;
    bool queued = false;
    // With the update thread pausing between passes, the caller's thread sends the message
    // itself, at once: handing it over would cost a thread wake-up per message. Within a burst
    // it sends only full datagrams (see BurstHold).
    const bool sendNow = threadMode.load() == 0 && network == nullptr;
    const int mtu = datagramLimit.load();
    bool held = false;
    {
        // Within a burst, or when the update thread sends anyway, a message may wait in the
        // layer's intake while another thread is inside the connection (an update pass, or a
        // received datagram and what its acknowledgements let out), instead of this thread
        // waiting for the lock: that thread, or the next update, takes it in before it sends.
        // A lone message, a burst's first, or an answer to what the application took since its
        // last send to this connection, waits for the lock and goes at once.
        const bool inBurst =
            sendNow &&
            BurstHold::continues(slot.lastSentUs.load(std::memory_order_relaxed), nowUs) &&
            slot.caughtUpAtLastSend.load(std::memory_order_relaxed) == caughtUp;
        std::unique_lock<Mutex> guard(slot.lock, std::defer_lock);
        if ((inBurst || !sendNow) && !guard.try_lock()) {
            switch (slot.delivery.offerMessage(outgoing, priority, mode, channel, digest, mtu,
                                               address)) {
                case DeliveryLayer::Offer::Taken:
                    if (sendNow) {
                        noteBurstHeld(nowUs);  // the update thread sends it by the burst's end
                    } else {
                        wakeUpdate();
                    }
                    return true;
                case DeliveryLayer::Offer::Refused:
                    return false;
                case DeliveryLayer::Offer::Declined:
                    break;
            }
        }
        if (!guard.owns_lock()) guard.lock();
        if (slot.address() != address) {  // dropped meanwhile
            return true;
        }
        slot.delivery.admitOffered(address);  // what was offered before this message goes first
        queued = slot.delivery.queueMessage(outgoing, priority, mode, channel, digest, mtu);
        if (queued && sendNow) {
            if (inBurst) {
                slot.delivery.holdPartialDatagrams(mtu);
                held = true;
            } else {
                slot.delivery.releasePartialDatagrams();
            }
            // A held burst that has not filled its run has nothing to send yet; what else falls
            // due goes with the next update, the burst's end at the latest.
            if (!held || slot.delivery.heldRunFilled()) {
                slot.delivery.update(*this, address, mtu);
            }
            held = held && slot.delivery.queuedForSending() > 0;
        }
    }
    if (held) {
        noteBurstHeld(nowUs);
    } else if (queued && !sendNow) {
        wakeUpdate();  // the message goes out now, not at the update thread's next turn
    }
    return queued;
}

void Peer::sendRoundTripProbe(const std::uint8_t* bytes, std::int32_t length, PeerAddress target) {
    RemoteConnection* slot = isRunning() ? findSlot(target) : nullptr;
    if (slot == nullptr) {
        return;
    }
    const BitBuffer view(bytes, length, false);
    BitBuffer encoded(0);
    const BitBuffer& outgoing = encodeOutgoing(view, encoded) ? encoded : view;
    const bool sendNow = threadMode.load() == 0 && network == nullptr;
    bool queued = false;
    {
        const SendBatchScope sends(*this);
        std::lock_guard<Mutex> guard(slot->lock);
        if (slot->address() != target) {  // dropped meanwhile
            return;
        }
        const int mtu = datagramLimit.load();
        queued = slot->delivery.queueRoundTripProbe(outgoing, mtu);
        if (queued && sendNow) {
            slot->delivery.update(*this, target, mtu);
        }
    }
    if (queued && !sendNow) {
        wakeUpdate();
    }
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

InboundMessage* Peer::nextMessage() {
    if (!isRunning()) {
        return nullptr;
    }
    exchangeSharedBlocks();
    InboundMessage* message = nullptr;
    {
        std::lock_guard<Mutex> taking(takenLock);
        if (takenMessages.isEmpty()) {
            // One lock for everything queued so far, rather than one per message: the receive
            // thread hands over while the application takes.
            std::lock_guard<std::mutex> guard(receiveQueueLock);
            takenMessages.swap(receiveQueue);
            receiveQueueHolds.store(false, std::memory_order_relaxed);
            takenWaiting.store(!takenMessages.isEmpty());
        }
        message = takenMessages.pop();
        if (takenMessages.isEmpty()) {
            takenWaiting.store(false);
            if (message != nullptr && !receiveQueueHolds.load(std::memory_order_acquire)) {
                caughtUpCount.fetch_add(1, std::memory_order_relaxed);
            }
        }
    }
    if (message != nullptr) {
        convertTimestamp(*message);
    }
    return message;
}

void Peer::releaseMessage(InboundMessage* message) {
    if (message != nullptr) {
        inboundMessagePool().give(message);
    }
}

void Peer::requeueMessage(InboundMessage* message) {
    if (message == nullptr) {
        return;
    }
    // The update thread pushes into the same queue, so the lock is needed here as well. The
    // message goes behind every waiting one, those already taken out of the queue included.
    {
        std::lock_guard<std::mutex> guard(receiveQueueLock);
        receiveQueue.push(message);
        receiveQueueHolds.store(true, std::memory_order_release);
    }
    messageQueued.notify_all();
}

bool Peer::waitForMessage(std::uint32_t timeoutMs) {
    if (takenWaiting.load()) {
        return true;
    }
    const auto lookAgain = std::chrono::microseconds(timeoutMs > 0 ? lookAgainUs.load() : 0);
    const bool found = messageFlow.look(lookAgain, [this] {
        if (receiveQueueHolds.load(std::memory_order_acquire) || takenWaiting.load()) {
            return true;
        }
        relaxCpu();
        return false;
    });
    if (found) {
        return true;
    }
    std::unique_lock<std::mutex> guard(receiveQueueLock);
    const auto waiting = [this] { return !receiveQueue.isEmpty() || takenWaiting.load(); };
    if (timeoutMs == 0) {
        return waiting();  // only a look: a wait with no time left still costs a system call
    }
    const LookAgain::Clock::time_point waitFrom = LookAgain::waitBegins(lookAgain);
    const bool arrived =
        messageQueued.wait_for(guard, std::chrono::milliseconds(timeoutMs), waiting);
    messageFlow.waitEnded(lookAgain, waitFrom, arrived);
    return arrived;
}

void Peer::setTimingRules(const TimingRules& chosen) {
    rules = chosen;
}

void Peer::setTimingProfile(TimingProfile chosen) {
    profile.store(chosen, std::memory_order_relaxed);
    setTimingRules(timingRulesFor(chosen));
    setLookAgainUs(chosen == TimingProfile::Responsive ? LookAgainUs : 0);
}
