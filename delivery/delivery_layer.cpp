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
    splitPieces_.clear();
    for (EnvelopeQueue& queue : outgoingQueues_) giveAll(queue);
    giveAll(probes_);
    {
        // With the intake's messages, the room promised for them goes.
        const std::lock_guard<std::mutex> guard(intakeLock_);
        for (const OfferedMessage& offered : intake_) envelopePool().give(offered.envelope);
        intake_.clear();
        intakeWaiting_.store(false, std::memory_order_relaxed);
        offeredWaiting_.store(0, std::memory_order_relaxed);
        queuedBytes_.store(0, std::memory_order_relaxed);
        queuedEnvelopes_.store(0, std::memory_order_relaxed);
    }
    queuedWireBits_ = 0;
    holdingPartial_ = false;
    heldInOrder_.clear();
    pendingAcks_.freeStorage();
    giveAll(deliveredQueue_);
    giveAll(inFlight_);
    std::fill(inFlightByNumber_.get(), inFlightByNumber_.get() + NumberSpace, nullptr);
    inFlightHeadIndex_ = 0;
    oldestAwaited_ = nextNumber_;
    resendTimers_.freeStorage();  // the same envelopes as inFlight_
    resendTimersHeadIndex_ = 0;
    firstFreshIndex_ = 0;
    secondCopyIndex_ = 0;
    unacknowledged_ = 0;
    unacknowledgedBytes_ = 0;
    publishQueueSizes();
    envelopePool().empty();
}

void DeliveryLayer::resetAll() {
    clear();
    resetState();
}

void DeliveryLayer::resetForRestartedRemote() {
    forgetWhatRemoteSent();
    dropPartlyAcknowledgedSplits();
    restartChannelValues();
    publishQueueSizes();
}

void DeliveryLayer::resetState() {
    nextNumber_ = 0;
    oldestAwaited_ = 0;
    nextSplitId_ = 0;
    for (int channel = 0; channel < ChannelCount; ++channel) {
        inOrderExpected_[channel] = 0;
        latestExpected_[channel] = 0;
    }
    duplicateFilter_.reset();
    inOrderOut_.reset();
    latestOut_.reset();
    for (auto* counter :
         {&envelopesSent_, &envelopesResent_, &datagramsSent_, &bytesSent_, &envelopesReceived_,
          &bytesReceived_, &lastReceiveAt_, &malformedDatagrams_, &badNumbers_, &digestFailures_,
          &duplicates_, &lateInOrderRepeats_, &staleLatest_}) {
        counter->store(0, std::memory_order_relaxed);
    }
    splitPieces_.resetCounters();
    heldInOrder_.resetCounters();
    publishDropCounts();
    waiting_ = false;
    waitingSince_ = 0;
    connectionLost_.store(false, std::memory_order_release);
    dataTampered_.store(false, std::memory_order_release);
    windowAdjustedAt_ = 0;
    applyRules();
}

double DeliveryLayer::resendRatio() const {
    const std::uint32_t sent = envelopesSent();
    if (sent == 0) return 0.0;
    return static_cast<double>(envelopesResent()) / static_cast<double>(sent);
}

void DeliveryLayer::publishQueueSizes() {
    awaitingAcknowledgement_.store(inFlight_.size(), std::memory_order_relaxed);
    unacknowledgedCopy_.store(unacknowledged_, std::memory_order_relaxed);
    std::int32_t queued = 0;
    for (const EnvelopeQueue& queue : outgoingQueues_) queued += queue.size();
    queued += probes_.size();
    queuedForSending_.store(queued, std::memory_order_relaxed);
}

void DeliveryLayer::publishDropCounts() {
    badSplitPieces_.store(splitPieces_.badPieces(), std::memory_order_relaxed);
    evictedSplitPieces_.store(splitPieces_.evictedPieces(), std::memory_order_relaxed);
    droppedHeldMessages_.store(heldInOrder_.dropped(), std::memory_order_relaxed);
}

DeliveryDropCounts DeliveryLayer::dropCounts() const {
    DeliveryDropCounts counts;
    counts.malformedDatagrams = load(malformedDatagrams_);
    counts.badNumbers = load(badNumbers_);
    counts.digestFailures = load(digestFailures_);
    counts.duplicates = load(duplicates_);
    counts.lateInOrderRepeats = load(lateInOrderRepeats_);
    counts.staleLatest = load(staleLatest_);
    counts.badSplitPieces = load(badSplitPieces_);
    counts.evictedSplitPieces = load(evictedSplitPieces_);
    counts.droppedHeldMessages = load(droppedHeldMessages_);
    return counts;
}
