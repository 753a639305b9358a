// The delivery layer as a whole: construction, clearing, reset and the statistics.

#include "delivery/delivery_layer.h"

#include <algorithm>
#include <iterator>

#include "delivery/envelope_pool.h"

// Brings the layer to the state of a fresh connection and takes it back there. clear gives up what
// is queued but keeps the numbering and counters; resetState restarts those and owns no envelopes,
// so resetAll runs clear first. resetForRestartedRemote does neither: it drops only what the
// remote system's old side makes meaningless.
DeliveryLayer::DeliveryLayer(const TimeSource& timeSource) : timeSource_(timeSource) {
    resetState();
}

DeliveryLayer::~DeliveryLayer() {
    clear();
}

namespace {

void giveAll(RingQueue<Envelope*>& queue) {
    while (!queue.isEmpty()) {
        envelopePool().give(queue.pop());  // emptied slots are ignored
    }
    queue.freeStorage();
}

}  // namespace

void DeliveryLayer::clear() {
    splitPieces_.clear();
    for (EnvelopeQueue& queue : outgoingQueues_) {
        giveAll(queue);
    }
    giveAll(probes_);
    queuedBytes_ = 0;
    queuedEnvelopes_ = 0;
    queuedWireBits_ = 0;
    holdingPartial_ = false;
    heldInOrder_.clear();
    pendingAcks_.freeStorage();
    giveAll(deliveredQueue_);
    giveAll(inFlight_);
    // This table points at the envelopes just given back with inFlight_; an entry left behind
    // would lead a late acknowledgement to an envelope no longer held here.
    std::fill(inFlightByNumber_.get(), inFlightByNumber_.get() + NumberSpace, nullptr);
    inFlightHeadIndex_ = 0;
    // Numbering goes on after a plain clear, so the awaited span becomes empty: with nextNumber_
    // at 120, it runs from 120 up to 120.
    oldestAwaited_ = nextNumber_;
    // Freed without giveAll, which would give each envelope to the pool a second time.
    resendTimers_.freeStorage();  // the same envelopes as inFlight_
    resendTimersHeadIndex_ = 0;
    firstFreshIndex_ = 0;
    secondCopyIndex_ = 0;
    awaitingCopies_.freeStorage();  // the same envelopes as inFlight_
    awaitingCopiesHeadIndex_ = 0;
    unacknowledged_ = 0;
    unacknowledgedBytes_ = 0;
    // Comes last because the giveAll calls above fill the pool.
    envelopePool().empty();
}

void DeliveryLayer::resetAll() {
    clear();
    resetState();
}

void DeliveryLayer::resetForRestartedRemote() {
    // The new side has taken in none of the numbers a probe would repeat, and may sit behind
    // another path.
    resetPathSearch();
    forgetWhatRemoteSent();
    // Runs before the channel values restart, so that a dropped message takes none of the new
    // values and leaves no gap on its channel.
    dropPartlyAcknowledgedSplits();
    restartChannelValues();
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
    for (std::uint32_t* counter :
         {&envelopesSent_, &envelopesResent_, &redundantCopiesSent_, &datagramsSent_, &bytesSent_,
          &envelopesReceived_, &bytesReceived_, &lastReceiveAt_, &malformedDatagrams_, &badNumbers_,
          &digestFailures_, &duplicates_, &lateInOrderRepeats_, &staleLatest_, &pathProbesSent_,
          &pathFallBacks_}) {
        *counter = 0;
    }
    splitPieces_.resetCounters();
    heldInOrder_.resetCounters();
    waiting_ = false;
    waitingSince_ = 0;
    connectionLost_ = false;
    dataTampered_ = false;
    windowAdjustedAt_ = 0;
    // Window and time-out come from rules_, which is left as it is here, so a chosen timing
    // survives resetAll.
    applyRules();
}

double DeliveryLayer::resendRatio() const {
    const std::uint32_t sent = envelopesSent();
    if (sent == 0) {
        return 0.0;
    }
    // Cast before dividing: 3 resent of 12 sent gives 0.25, where integer division would give 0.
    return static_cast<double>(envelopesResent()) / static_cast<double>(sent);
}

std::int32_t DeliveryLayer::queuedForSending() const {
    std::int32_t queued = probes_.size();
    for (const EnvelopeQueue& queue : outgoingQueues_) {
        queued += queue.size();
    }
    return queued;
}

DeliveryDropCounts DeliveryLayer::dropCounts() const {
    DeliveryDropCounts counts;
    counts.malformedDatagrams = malformedDatagrams_;
    counts.badNumbers = badNumbers_;
    counts.digestFailures = digestFailures_;
    counts.duplicates = duplicates_;
    counts.lateInOrderRepeats = lateInOrderRepeats_;
    counts.staleLatest = staleLatest_;
    counts.badSplitPieces = splitPieces_.badPieces();
    counts.evictedSplitPieces = splitPieces_.evictedPieces();
    counts.droppedHeldMessages = heldInOrder_.dropped();
    return counts;
}
