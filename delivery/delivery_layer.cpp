// The delivery layer as a whole: construction, clearing, reset and the statistics.

#include "delivery/delivery_layer.h"

#include <algorithm>
#include <iterator>

#include "delivery/envelope_pool.h"

DeliveryLayer::DeliveryLayer(const TimeSource& timeSource) : timeSource_(timeSource) {
    resetState();
}

DeliveryLayer::~DeliveryLayer() {
    clear();
}

namespace {

void giveAll(RingQueue<Envelope*>& queue) {
    while (!queue.isEmpty()) envelopePool().give(queue.pop());  // emptied slots are ignored
    queue.freeStorage();
}

}  // namespace

void DeliveryLayer::clear() {
    {
        Lock guard(splitLock_);
        splitPieces_.clear();
    }
    {
        Lock guard(outgoingQueuesLock_);
        for (EnvelopeQueue& queue : outgoingQueues_) giveAll(queue);
        queuedBytes_ = 0;
        queuedEnvelopes_ = 0;
    }
    {
        Lock guard(heldLock_);
        heldInOrder_.clear();
    }
    {
        Lock guard(pendingAcksLock_);
        giveAll(pendingAcks_);
    }
    {
        Lock guard(deliveredLock_);
        giveAll(deliveredQueue_);
    }
    {
        Lock guard(inFlightLock_);
        giveAll(inFlight_);
        std::fill(inFlightByNumber_.get(), inFlightByNumber_.get() + NumberSpace, nullptr);
        inFlightHeadIndex_ = 0;
        resendTimers_.freeStorage();  // the same envelopes as inFlight_
        resendTimersHeadIndex_ = 0;
        firstFreshIndex_ = 0;
        secondCopyIndex_ = 0;
        unacknowledged_ = 0;
    }
    envelopePool().empty();
}

void DeliveryLayer::resetAll() {
    clear();
    resetState();
}

void DeliveryLayer::resetState() {
    nextNumber_ = 0;
    nextSplitId_ = 0;
    for (int channel = 0; channel < ChannelCount; ++channel) {
        inOrderExpected_[channel] = 0;
        latestExpected_[channel] = 0;
    }
    duplicateFilter_.reset();
    {
        Lock guard(inOrderOutLock_);
        inOrderOut_.reset();
    }
    {
        Lock guard(latestOutLock_);
        latestOut_.reset();
    }
    for (auto* counter :
         {&envelopesSent_, &envelopesResent_, &datagramsSent_, &bytesSent_, &envelopesReceived_,
          &bytesReceived_, &lastReceiveAt_, &malformedDatagrams_, &badNumbers_, &digestFailures_,
          &duplicates_, &lateInOrderRepeats_, &staleLatest_}) {
        counter->store(0, std::memory_order_relaxed);
    }
    splitPieces_.resetCounters();
    heldInOrder_.resetCounters();
    resendTimeoutMs_.store(MinResendTimeoutMs, std::memory_order_relaxed);
    waiting_ = false;
    waitingSince_ = 0;
    connectionLost_.store(false, std::memory_order_release);
    dataTampered_.store(false, std::memory_order_release);
    window_.store(InitialWindow, std::memory_order_relaxed);
    windowThreshold_ = InitialWindowThreshold;
    windowAdjustedAt_ = 0;
    applyProfileDefaults();
}

double DeliveryLayer::resendRatio() const {
    const std::uint32_t sent = envelopesSent();
    if (sent == 0) return 0.0;
    return static_cast<double>(envelopesResent()) / static_cast<double>(sent);
}

std::int32_t DeliveryLayer::awaitingAcknowledgement() const {
    Lock guard(inFlightLock_);
    return inFlight_.size();
}

std::int32_t DeliveryLayer::unacknowledged() const {
    Lock guard(inFlightLock_);
    return unacknowledged_;
}

std::int32_t DeliveryLayer::queuedForSending() const {
    Lock guard(outgoingQueuesLock_);
    std::int32_t total = 0;
    for (const EnvelopeQueue& queue : outgoingQueues_) total += queue.size();
    return total;
}

DeliveryDropCounts DeliveryLayer::dropCounts() const {
    DeliveryDropCounts counts;
    counts.malformedDatagrams = load(malformedDatagrams_);
    counts.badNumbers = load(badNumbers_);
    counts.digestFailures = load(digestFailures_);
    counts.duplicates = load(duplicates_);
    counts.lateInOrderRepeats = load(lateInOrderRepeats_);
    counts.staleLatest = load(staleLatest_);
    {
        Lock guard(splitLock_);
        counts.badSplitPieces = splitPieces_.badPieces();
        counts.evictedSplitPieces = splitPieces_.evictedPieces();
    }
    {
        Lock guard(heldLock_);
        counts.droppedHeldMessages = heldInOrder_.dropped();
    }
    return counts;
}
