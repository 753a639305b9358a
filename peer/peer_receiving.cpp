// The receive queue that the application drains: what the core delivered, handed over when a
// driver leaves the core, and taken by nextMessage a whole queue at a time.

#include <chrono>
#include <mutex>

#include "foundation/cpu_relax.h"
#include "foundation/inbound_message_pool.h"
#include "peer/peer.h"
#include "peer/peer_driver.h"

void Peer::Driver::queueHandedOver(RingQueue<InboundMessage*>& records) {
    std::lock_guard guard(receiveQueueLock);
    while (InboundMessage* record = records.pop()) {
        receiveQueue.push(record);
    }
    receiveQueueHolds.store(true, std::memory_order_release);
}

void Peer::Driver::announceHandedOver() {
    messageQueued.notify_all();
    if (MessageSignal* signal = messageSignal.load()) {
        signal->raise();
    }
}

void Peer::Driver::emptyQueues() {
    InboundMessage* message = nullptr;
    {
        std::lock_guard taking(takenLock);
        std::lock_guard guard(receiveQueueLock);
        for (RingQueue<InboundMessage*>* queue : {&takenMessages, &receiveQueue}) {
            while ((message = queue->pop()) != nullptr) {
                inboundMessagePool().give(message);
            }
        }
        takenWaiting.store(false);
        receiveQueueHolds.store(false);
    }
    std::lock_guard guard(syncQueueLock);
    while ((message = syncQueue.pop()) != nullptr) {
        inboundMessagePool().give(message);
    }
}

InboundMessage* Peer::nextMessage() {
    if (!isRunning()) {
        return nullptr;
    }
    driver_->exchangeSharedBlocks();
    InboundMessage* message = nullptr;
    {
        std::lock_guard taking(driver_->takenLock);
        if (driver_->takenMessages.isEmpty()) {
            // One lock for everything queued so far, rather than one per message: the receive
            // thread hands over while the application takes.
            std::lock_guard guard(driver_->receiveQueueLock);
            driver_->takenMessages.swap(driver_->receiveQueue);
            driver_->receiveQueueHolds.store(false, std::memory_order_relaxed);
            driver_->takenWaiting.store(!driver_->takenMessages.isEmpty());
        }
        message = driver_->takenMessages.pop();
        if (driver_->takenMessages.isEmpty()) {
            driver_->takenWaiting.store(false);
            if (message != nullptr && !driver_->receiveQueueHolds.load(std::memory_order_acquire)) {
                driver_->caughtUpCount.fetch_add(1, std::memory_order_relaxed);
            }
        }
    }
    if (message != nullptr && message->byteLength >= MessageId::TimestampPrefixBytes &&
        message->data[0] == MessageId::Timestamp) {
        std::lock_guard guard(driver_->coreLock);
        driver_->core.convertTimestamp(*message);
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
    // The message goes behind every waiting one, those already taken out of the queue included.
    {
        std::lock_guard guard(driver_->receiveQueueLock);
        driver_->receiveQueue.push(message);
        driver_->receiveQueueHolds.store(true, std::memory_order_release);
    }
    driver_->messageQueued.notify_all();
}

bool Peer::waitForMessage(std::uint32_t timeoutMs) {
    if (driver_->takenWaiting.load()) {
        return true;
    }
    const auto lookAgain =
        std::chrono::microseconds(timeoutMs > 0 ? driver_->lookAgainUs.load() : 0);
    const bool found = driver_->messageFlow.look(lookAgain, [this] {
        if (driver_->receiveQueueHolds.load(std::memory_order_acquire) ||
            driver_->takenWaiting.load()) {
            return true;
        }
        relaxCpu();
        return false;
    });
    if (found) {
        return true;
    }
    std::unique_lock guard(driver_->receiveQueueLock);
    const auto waiting = [this] {
        return !driver_->receiveQueue.isEmpty() || driver_->takenWaiting.load();
    };
    if (timeoutMs == 0) {
        return waiting();  // only a look: a wait with no time left still costs a system call
    }
    const LookAgain::Clock::time_point waitFrom = LookAgain::waitBegins(lookAgain);
    const bool arrived =
        driver_->messageQueued.wait_for(guard, std::chrono::milliseconds(timeoutMs), waiting);
    driver_->messageFlow.waitEnded(lookAgain, waitFrom, arrived);
    return arrived;
}
