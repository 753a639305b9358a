// The outgoing path: numbering and queueing messages, cutting large ones into pieces, packing
// datagrams, resending until acknowledged, and the window.

#include <algorithm>
#include <cstring>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "delivery/delivery_layer.h"
#include "delivery/envelope_pool.h"
#include "delivery/wrap_around.h"
#include "foundation/sha1.h"

namespace {

// Out-of-range values as queueMessage documents: priority to Urgent, mode to Guaranteed, channel
// 32+ to 0.
void normaliseArguments(SendPriority& priority, DeliveryMode& mode, std::uint8_t& channel) {
    if (static_cast<std::uint8_t>(priority) > 2) {
        priority = SendPriority::Urgent;
    }
    if (static_cast<std::uint8_t>(mode) > 4) {
        mode = DeliveryMode::Guaranteed;
    }
    if (channel >= ChannelCount) {
        channel = 0;
    }
}

// Bytes of data that fit one datagram beside an envelope of this header.
int dataBytesPerDatagram(int mtu, int envelopeHeaderBits) {
    return mtu - (envelopeHeaderBits + 7) / 8 - IpUdpOverhead;
}

// Send orders (counting every send and resend) compared across their wrap.
bool isOrderBefore(std::uint32_t a, std::uint32_t b) {
    return static_cast<std::int32_t>(a - b) < 0;
}

// The most bits an envelope can take wherever in a datagram it starts (it starts on a byte).
int wireBitsAtMost(const Envelope& envelope) {
    return envelopeEndBit(0, envelope) + 7;
}

void fillDigest(Envelope& envelope) {
    computeDigest(envelope.bytes(), static_cast<std::uint32_t>(envelope.dataBytes()),
                  envelope.digest);
}

// A message's envelope before it is queued: what it carries, nothing of the layer's state.
Envelope* envelopeFor(const BitBuffer& message, SendPriority priority, DeliveryMode mode,
                      bool withDigest) {
    Envelope* envelope = takeEnvelope();
    envelope->isAck = false;
    envelope->bitLength = static_cast<std::uint32_t>(message.bitsUsed());
    envelope->hasDigest = withDigest;
    envelope->dueAt = 0;
    envelope->priority = priority;
    envelope->mode = mode;
    envelope->splitCount = 0;
    return envelope;
}

void copyData(Envelope& envelope, const BitBuffer& message) {
    const auto byteCount = static_cast<std::size_t>(message.bytesUsed());
    // The record is fresh from envelopeFor: its data is null.
    if (byteCount <= static_cast<std::size_t>(Envelope::InlineDataBytes)) {
        std::memcpy(envelope.inlineData, message.data(), byteCount);
        return;
    }
    envelope.data = std::make_unique_for_overwrite<std::uint8_t[]>(byteCount);
    std::memcpy(envelope.data.get(), message.data(), byteCount);
}

}  // namespace

int DeliveryLayer::clampMtu(int mtu) {
    return std::clamp(mtu, MinMtu, MaxMtu);
}

std::uint16_t DeliveryLayer::takeNumber() {
    const std::uint16_t number = nextNumber_;
    nextNumber_ = nextNumberAfter(nextNumber_);
    return number;
}

bool DeliveryLayer::queueMessage(const BitBuffer& message, SendPriority priority, DeliveryMode mode,
                                 std::uint8_t channel, bool withDigest, int mtu) {
    normaliseArguments(priority, mode, channel);
    mtu = clampMtu(mtu);
    const int byteCount = message.bytesUsed();
    if (byteCount <= 0 || byteCount > MaxMessageBytes) {
        return false;
    }

    Envelope* envelope = envelopeFor(message, priority, mode, withDigest);
    const bool split = byteCount > dataBytesPerDatagram(mtu, headerBits(*envelope));
    if (!reserveQueueRoom(byteCount, split ? pieceCount(*envelope, mtu) : 1)) {
        ++queueFullRefusals_;
        envelopePool().give(envelope);
        return false;
    }
    copyData(*envelope, message);
    if (split) {
        // Pieces must all arrive for the message to exist, so they travel reliably.
        if (mode == DeliveryMode::BestEffort) {
            envelope->mode = DeliveryMode::Guaranteed;
        }
        if (mode == DeliveryMode::BestEffortLatest) {
            envelope->mode = DeliveryMode::GuaranteedLatest;
        }
    }
    envelope->copiesLeft = static_cast<std::uint8_t>(copiesFor(channel, envelope->mode));
    openOnChannel(*envelope, channel);

    if (split) {
        splitMessage(envelope, mtu, withDigest);
        return true;
    }
    if (withDigest) {
        fillDigest(*envelope);
    }
    pushQueued(envelope);
    return true;
}

bool DeliveryLayer::queueRoundTripProbe(const BitBuffer& message, int mtu) {
    mtu = clampMtu(mtu);
    const int byteCount = message.bytesUsed();
    Envelope* envelope =
        envelopeFor(message, SendPriority::Urgent, DeliveryMode::BestEffort, false);
    if (byteCount <= 0 || byteCount > dataBytesPerDatagram(mtu, headerBits(*envelope))) {
        envelopePool().give(envelope);
        return queueMessage(message, SendPriority::Urgent, DeliveryMode::BestEffort, 0, false, mtu);
    }
    if (!reserveQueueRoom(byteCount, 1)) {
        ++queueFullRefusals_;
        envelopePool().give(envelope);
        return false;
    }
    copyData(*envelope, message);
    envelope->channel = 0;
    probes_.push(envelope);
    return true;
}

int DeliveryLayer::copiesFor(std::uint8_t channel, DeliveryMode mode) const {
    static_assert(TimingRules::MaxRedundantCopies == Envelope::MostCopies);
    if (!modeIsReliable(mode) || (rules_.redundantChannels >> channel & 1u) == 0) {
        return 0;
    }
    return std::clamp(rules_.redundantCopies, 0, TimingRules::MaxRedundantCopies);
}

void DeliveryLayer::openOnChannel(Envelope& envelope, std::uint8_t channel) {
    if (envelope.mode == DeliveryMode::BestEffortLatest ||
        envelope.mode == DeliveryMode::GuaranteedLatest) {
        envelope.channel = channel;
        envelope.channelPlace = latestOut_.open(channel, 1);
        envelope.channelSeq = static_cast<std::uint8_t>(envelope.channelPlace);
    } else if (envelope.mode == DeliveryMode::GuaranteedInOrder) {
        envelope.channel = channel;
        envelope.channelPlace = inOrderOut_.open(channel, 1);
        envelope.channelSeq = static_cast<std::uint8_t>(envelope.channelPlace);
    } else {
        envelope.channel = 0;  // the modes without a channel keep the default
    }
}

void DeliveryLayer::pushQueued(Envelope* envelope) {
    outgoingQueues_[static_cast<int>(envelope->priority)].push(envelope);
    queuedWireBits_ += wireBitsAtMost(*envelope);
}

// How many pieces an unsplit envelope becomes at this mtu.
int DeliveryLayer::pieceCount(const Envelope& envelope, int mtu) {
    Envelope piece;
    piece.hasDigest = envelope.hasDigest;
    piece.mode = envelope.mode;
    piece.splitCount = 1;  // counted with the split fields
    return (envelope.dataBytes() - 1) / dataBytesPerDatagram(mtu, headerBits(piece)) + 1;
}

// Promises room in the send queues for a message of byteCount bytes in envelopeCount
// envelopes, or returns false when they would then hold more than their limits.
bool DeliveryLayer::reserveQueueRoom(int byteCount, int envelopeCount) {
    if (queuedBytes_ + byteCount > MaxQueuedBytes) {
        return false;
    }
    if (queuedEnvelopes_ + envelopeCount > MaxQueuedEnvelopes) {
        return false;
    }
    queuedBytes_ += byteCount;
    queuedEnvelopes_ += envelopeCount;
    return true;
}

void DeliveryLayer::releaseQueueRoom(int byteCount, int envelopeCount) {
    queuedBytes_ -= byteCount;
    queuedEnvelopes_ -= envelopeCount;
}

void DeliveryLayer::splitMessage(Envelope* envelope, int mtu, bool withDigest) {
    envelope->splitCount = 1;  // counted with the split fields from here on
    const int pieceBytes = dataBytesPerDatagram(mtu, headerBits(*envelope));
    const int totalBytes = envelope->dataBytes();
    const int count = (totalBytes - 1) / pieceBytes + 1;

    const std::uint16_t splitId = nextSplitId_++;

    if (modeHasChannel(envelope->mode)) {
        const bool latest = envelope->mode != DeliveryMode::GuaranteedInOrder;
        (latest ? latestOut_ : inOrderOut_)
            .addEnvelopes(envelope->channel, envelope->channelPlace, count - 1);
    }

    std::vector<Envelope*> pieces;
    pieces.reserve(static_cast<std::size_t>(count));
    for (int index = 0; index < count; ++index) {
        Envelope* piece = takeEnvelope();
        piece->isAck = false;
        piece->hasDigest = withDigest;
        piece->priority = envelope->priority;
        piece->mode = envelope->mode;
        piece->channel = envelope->channel;
        piece->channelSeq = envelope->channelSeq;
        piece->channelPlace = envelope->channelPlace;
        piece->splitId = splitId;
        piece->splitIndex = static_cast<std::uint16_t>(index);
        piece->splitCount = static_cast<std::uint16_t>(count);
        piece->copiesLeft = envelope->copiesLeft;
        piece->dueAt = 0;
        const int offset = index * pieceBytes;
        const int bytes = std::min(pieceBytes, totalBytes - offset);
        piece->bitLength = index + 1 < count
                               ? static_cast<std::uint32_t>(8 * pieceBytes)
                               : envelope->bitLength - static_cast<std::uint32_t>(8 * offset);
        piece->data =
            std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(bytes));
        std::memcpy(piece->data.get(), envelope->bytes() + offset, static_cast<std::size_t>(bytes));
        if (withDigest) {
            fillDigest(*piece);
        }
        pieces.push_back(piece);
    }
    EnvelopeQueue& queue = outgoingQueues_[static_cast<int>(envelope->priority)];
    for (Envelope* piece : pieces) {
        queue.push(piece);
        queuedWireBits_ += wireBitsAtMost(*piece);
    }
    envelopePool().give(envelope);
}

void DeliveryLayer::update(DatagramSink& sink, PeerAddress remote, int mtu) {
    baseMtu_ = clampMtu(mtu);
    const std::uint32_t now = nowMs();
    if (!inFlight_.isEmpty() && waiting_ && now - waitingSince_ > rules_.lostAfterMs) {
        connectionLost_ = true;
        return;
    }
    if (pathSearchOn()) {
        runPathSearch(sink, remote, now);
    }
    if (!hasWorkAt(now)) {
        return;
    }

    bool sent = false;
    backedOffThisPass_ = false;
    sendingHeld_ = false;
    do {
        datagramBuffer_.reset();
        // Looked at for each datagram: a fall-back within the pass takes effect at once.
        buildDatagram(datagramBuffer_, pathMtu(), now);
        sent = datagramBuffer_.bitsUsed() > 0;
        if (sent) {
            sendDatagram(sink, remote, datagramBuffer_);
            sendingHeld_ = true;  // what waits goes on while it fills a datagram
        }
    } while (sent && hasWorkAt(now));
    sendingHeld_ = false;
}

bool DeliveryLayer::hasWork() {
    return hasWorkAt(nowMs());
}

// Under ResendRule::Fixed the quick answer: room in the window counts as work, whether or not a
// message may go (update then builds nothing). ResendRule::RoundTrip's owner sleeps by this
// answer, so it is msUntilWork's.
bool DeliveryLayer::hasWorkAt(std::uint32_t now) {
    if (rules_.resend == ResendRule::RoundTrip) {
        return msUntilWorkAt(now) == 0;
    }
    if (pathSearchOn() && !isTimeBefore(now, pathWorkAt(now))) {
        return true;
    }
    if (!windowFull() || roundTripProbeMayGo()) {
        return true;
    }
    if (pendingAcks_.size() >= rules_.ackBatch) {
        return true;
    }
    if (!pendingAcks_.isEmpty() && !isTimeBefore(now, pendingAcks_.peek().dueAt)) {
        return true;
    }
    return !inFlight_.isEmpty() && inFlight_.peek() != nullptr &&
           !isTimeBefore(now, resendDueAt(*inFlight_.peek()));
}

std::uint32_t DeliveryLayer::msUntilWork() {
    return msUntilWorkAt(nowMs());
}

std::uint32_t DeliveryLayer::msUntilTimedWork() {
    return msUntilWorkAt(nowMs(), false);
}

std::uint32_t DeliveryLayer::msUntilWorkAt(std::uint32_t now, bool messagesToo) {
    if (messagesToo && messageMayGo()) {
        return 0;
    }
    std::uint32_t wait = NothingDueMs;
    const auto dueAt = [&](std::uint32_t at) {
        wait = isTimeBefore(now, at) ? std::min(wait, at - now) : 0;
    };
    if (pendingAcks_.size() >= rules_.ackBatch) {
        return 0;
    }
    // Acknowledgements queue in the order they came, each due the same delay later.
    if (!pendingAcks_.isEmpty()) {
        dueAt(pendingAcks_.peek().dueAt);
    }
    if (pathSearchOn()) {
        dueAt(pathWorkAt(now));
    }
    if (inFlight_.isEmpty()) {
        return wait;
    }
    if (rules_.resend == ResendRule::RoundTrip) {
        std::uint32_t resendAt = 0;
        bool onTimeout = false;
        if (nextRoundTripResend(&resendAt, &onTimeout) != nullptr) {
            dueAt(resendAt);
        }
    } else if (inFlight_.peek() != nullptr) {
        dueAt(resendDueAt(*inFlight_.peek()));  // only the head is ever resent first
    }
    if (waiting_) {
        dueAt(waitingSince_ + rules_.lostAfterMs + 1);
    }
    return wait;
}

void DeliveryLayer::holdPartialDatagrams(int mtu) {
    holdingPartial_ = true;
    holdBudgetBits_ = (clampMtu(mtu) - IpUdpOverhead) * 8;
}

std::int64_t DeliveryLayer::heldBackBits() const {
    if (!holdingPartial_) {
        return 0;
    }
    return std::int64_t{holdBudgetBits_} * (sendingHeld_ ? 1 : HeldRunDatagrams);
}

bool DeliveryLayer::roundTripProbeMayGo() {
    return !probes_.isEmpty() && !numberSpanFull();
}

// Whether a queued message would go out now: a round-trip probe, whose only bound is the number
// span; or the window has room, the head of a send queue may go on its channel (writeNewMessages
// stops at the first one of a queue that may not), and while partial datagrams are held, what
// waits fills one.
bool DeliveryLayer::messageMayGo() {
    if (roundTripProbeMayGo()) {
        return true;
    }
    if (windowFull()) {
        return false;
    }
    if (!heldRunFilled()) {
        return false;
    }
    for (EnvelopeQueue& queue : outgoingQueues_) {
        if (!queue.isEmpty() && maySendOnChannel(*queue.peek())) {
            return true;
        }
    }
    return false;
}

std::uint32_t DeliveryLayer::resendDueAt(const Envelope& envelope) const {
    return envelope.dueAt + 1;  // once its due time lies before now
}

Envelope* DeliveryLayer::nextRoundTripResend(std::uint32_t* dueAt, bool* onTimeout) {
    // The oldest envelope sent only once: every one before it is acknowledged or resent.
    if (static_cast<std::int32_t>(firstFreshIndex_ - inFlightHeadIndex_) < 0) {
        firstFreshIndex_ = inFlightHeadIndex_;
    }
    Envelope* fresh = nullptr;
    while (true) {
        const std::uint32_t position = firstFreshIndex_ - inFlightHeadIndex_;
        if (position >= static_cast<std::uint32_t>(inFlight_.size())) {
            break;
        }
        Envelope* slot = inFlight_[static_cast<int>(position)];
        if (slot != nullptr && !slot->resent) {
            fresh = slot;
            break;
        }
        ++firstFreshIndex_;
    }
    while (!resendTimers_.isEmpty() && resendTimers_.peek() == nullptr) {
        resendTimers_.pop();
        ++resendTimersHeadIndex_;
    }
    Envelope* again = resendTimers_.isEmpty() ? nullptr : resendTimers_.peek();

    // An envelope sent before one that came back acknowledged was most likely lost: it goes
    // again once 9/8 of the smoothed round trip has passed since it went, which leaves an eighth
    // of a round trip for its own acknowledgement to be merely late. A time threshold rather
    // than a count of later acknowledgements, so that a sparse stream (one message each
    // 16.7 ms at 60 Hz) needs no three later messages to find a loss. It waits at least a
    // millisecond, and times are whole milliseconds, so one more on the clock makes sure that
    // much has passed: with round trips under a millisecond, datagrams that two threads built
    // and sent in the other order would otherwise be resent within microseconds.
    //
    // An envelope that times out with no acknowledgement at all since it went says the link or
    // the remote system may have stopped, not that everything in flight was lost: one such
    // envelope goes as a probe, and the next waits a whole time-out (doubled by then) from the
    // probe, unless an acknowledgement comes first; once one does, whatever is still overdue
    // goes at once. Otherwise a stall of the remote system for longer than the time-out (a few
    // milliseconds on a fast link) would have the whole window resent at once.
    const auto due = [&](const Envelope& envelope, std::uint32_t timeoutMs, bool* byTimeout) {
        std::uint32_t wait = timeoutMs;
        *byTimeout = true;
        if (hasRoundTrip_ && newestAckedOrder_ != 0 &&
            isOrderBefore(envelope.sendOrder, newestAckedOrder_)) {
            const auto early = static_cast<std::uint32_t>(
                std::max<std::int64_t>(1, (smoothedRttUs_ * 9 / 8 + 999) / 1000) + 1);
            if (early < wait) {
                wait = early;
                *byTimeout = false;
            }
        }
        const std::uint32_t at = envelope.sentAt + wait;
        if (*byTimeout && timeoutProbing_ && !answeredSinceSent(envelope)) {
            const std::uint32_t probeDue = timeoutProbeAt_ + resendTimeoutMs();
            if (isTimeBefore(at, probeDue)) {
                return probeDue;
            }
        }
        return at;
    };
    // Both lists are in the order of their last send and each has one time-out, so each is due
    // first at its head.
    Envelope* next = nullptr;
    if (fresh != nullptr) {
        next = fresh;
        *dueAt = due(*fresh, plainTimeoutMs_, onTimeout);
    }
    if (again != nullptr) {
        bool byTimeout = true;
        const std::uint32_t againAt = due(*again, resendTimeoutMs(), &byTimeout);
        // On a tie the envelope resent before goes: after a silent time-out, the probe again.
        if (next == nullptr || !isTimeBefore(*dueAt, againAt)) {
            next = again;
            *dueAt = againAt;
            *onTimeout = byTimeout;
        }
    }
    return next;
}

bool DeliveryLayer::answeredSinceSent(const Envelope& envelope) const {
    return sendOrderAtLastAck_ != 0 && !isOrderBefore(sendOrderAtLastAck_, envelope.sendOrder);
}

void DeliveryLayer::setTimingRules(const TimingRules& rules) {
    rules_ = rules;
    applyRules();
}

void DeliveryLayer::applyRules() {
    resetPathSearch();
    hasRoundTrip_ = false;
    smoothedRttUs_ = 0;
    rttDeviationUs_ = 0;
    backoff_ = 0;
    sendOrderAtLastAck_ = 0;
    timeoutProbing_ = false;
    timeoutProbeAt_ = 0;
    newestAckedOrder_ = 0;
    windowCut_ = false;
    windowCutAt_ = 0;
    clockedWindow_ = rules_.initialWindow;
    window_ = rules_.initialWindow;
    // Above the largest window: it grows freely until the first resend.
    windowThreshold_ = rules_.maxWindow + 1;
    if (rules_.resend == ResendRule::RoundTrip) {
        refreshTimeout();
    } else {
        resendTimeoutMs_ = rules_.minResendTimeoutMs;
    }
}

void DeliveryLayer::addRoundTripSample(std::uint32_t ms) {
    if (rules_.resend != ResendRule::RoundTrip) {
        return;
    }
    addSample(ms);
}

// Smoothed round trip and mean deviation with gains 1/8 and 1/4, the first measurement taken
// whole with half of it as deviation; microseconds, so that whole-millisecond samples on a fast
// link still move the estimate.
void DeliveryLayer::addSample(std::uint32_t ms) {
    const std::int64_t sampleUs = std::int64_t{ms} * 1000;
    if (!hasRoundTrip_) {
        smoothedRttUs_ = sampleUs;
        rttDeviationUs_ = sampleUs / 2;
        hasRoundTrip_ = true;
    } else {
        const std::int64_t difference =
            smoothedRttUs_ > sampleUs ? smoothedRttUs_ - sampleUs : sampleUs - smoothedRttUs_;
        rttDeviationUs_ = (3 * rttDeviationUs_ + difference) / 4;
        smoothedRttUs_ = (7 * smoothedRttUs_ + sampleUs) / 8;
    }
    backoff_ = 0;
    refreshTimeout();
}

void DeliveryLayer::refreshTimeout() {
    const std::int64_t mostMs = rules_.maxResendTimeoutMs;
    std::int64_t timeoutMs = mostMs;
    if (hasRoundTrip_) {
        const std::int64_t us = smoothedRttUs_ + std::max<std::int64_t>(1000, 4 * rttDeviationUs_);
        timeoutMs = std::clamp<std::int64_t>((us + 999) / 1000, rules_.minResendTimeoutMs, mostMs);
    }
    plainTimeoutMs_ = static_cast<std::uint32_t>(timeoutMs);
    for (int doubling = 0; doubling < backoff_ && timeoutMs < mostMs; ++doubling) {
        timeoutMs *= 2;
    }
    timeoutMs = std::min<std::int64_t>(timeoutMs, mostMs);
    resendTimeoutMs_ = static_cast<std::uint32_t>(timeoutMs);
}

void DeliveryLayer::windowAfterResend(std::uint32_t now) {
    if (rules_.window == WindowRule::AckClocked) {
        cutClockedWindow(now);
    } else {
        shrinkWindow();
    }
}

void DeliveryLayer::cutClockedWindow(std::uint32_t now) {
    const std::int64_t roundTripMs =
        hasRoundTrip_ ? (smoothedRttUs_ + 999) / 1000 : std::int64_t{resendTimeoutMs()};
    if (windowCut_ && std::int64_t{now - windowCutAt_} < std::max<std::int64_t>(roundTripMs, 1)) {
        return;
    }
    clockedWindow_ = std::max(rules_.minWindow, clockedWindow_ * 3 / 4);
    windowCut_ = true;
    windowCutAt_ = now;
    window_ = clockedWindow_;
}

void DeliveryLayer::buildDatagram(BitBuffer& buffer, int mtu, std::uint32_t now) {
    const int budgetBits = (mtu - IpUdpOverhead) * 8;
    datagramBeingBuilt_ = datagramsSent_ + 1;

    const bool acksFirst = writePressingAcks(buffer, budgetBits, now);
    const bool full = acksFirst && ackEndBit(buffer.bitsUsed()) > budgetBits;
    if (!full && writeDueResends(buffer, budgetBits, now)) {
        writeRoundTripProbes(buffer, budgetBits);
        if (!windowFull() && (heldRunFilled() || buffer.bitsUsed() > 0)) {
            const int before = buffer.bitsUsed();
            writeNewMessages(buffer, budgetBits, now);
            if (rules_.resend == ResendRule::RoundTrip && buffer.bitsUsed() > before) {
                writeSecondCopies(buffer, budgetBits, now);
            }
            if (!acksFirst && buffer.bitsUsed() > 0) {
                writePiggybackedAcks(buffer, budgetBits);
            }
        }
    }
    if (buffer.bitsUsed() > 0 && !awaitingCopies_.isEmpty()) {
        writeRedundantCopies(buffer, budgetBits, now);
    }
    if (pathSearchOn()) {
        markDatagram(datagramBeingBuilt_, buffer.bytesUsed() + IpUdpOverhead);
    }
    if (buffer.bitsUsed() > 0) {
        bytesSent_ += static_cast<std::uint32_t>(buffer.bytesUsed() + IpUdpOverhead);
    }
}

// Acknowledgements that cannot wait: a batch of the rules' ackBatch or more, or a head that is
// due.
// Returns whether it wrote them (and so whether the datagram leads with acknowledgements).
bool DeliveryLayer::writePressingAcks(BitBuffer& buffer, int budgetBits, std::uint32_t now) {
    const bool pressing =
        pendingAcks_.size() >= rules_.ackBatch ||
        (!pendingAcks_.isEmpty() && !isTimeBefore(now, pendingAcks_.peek().dueAt));
    if (!pressing) {
        return false;
    }
    while (!pendingAcks_.isEmpty()) {
        writeAck(buffer, pendingAcks_.pop().number);
        if (ackEndBit(buffer.bitsUsed()) > budgetBits) {
            break;
        }
    }
    return true;
}

// Resends whatever is due at the head of inFlight. Returns false when the datagram is full.
bool DeliveryLayer::writeDueResends(BitBuffer& buffer, int budgetBits, std::uint32_t now) {
    if (rules_.resend == ResendRule::RoundTrip) {
        return writeRoundTripResends(buffer, budgetBits, now);
    }
    bool resent = false;
    bool room = true;
    while (!inFlight_.isEmpty()) {
        Envelope* envelope = inFlight_.peek();
        if (envelope != nullptr && isTimeBefore(now, resendDueAt(*envelope))) {
            break;
        }
        inFlight_.pop();
        ++inFlightHeadIndex_;
        if (envelope == nullptr) {
            continue;  // acknowledged out of order
        }
        if (envelopeEndBit(buffer.bitsUsed(), *envelope) > budgetBits) {
            inFlight_.pushFront(envelope);
            --inFlightHeadIndex_;
            room = false;
            break;
        }
        notePathResend(*envelope, now);
        writeEnvelope(buffer, *envelope);
        ++envelopesSent_;
        ++envelopesResent_;
        envelope->lastDatagram = datagramBeingBuilt_;
        envelope->dueAt = now + resendTimeoutMs();
        envelope->resent = true;
        resent = true;
        scheduleResend(envelope, true, now);
    }
    if (resent) {
        windowAfterResend(now);
    }
    return room;
}

// ResendRule::RoundTrip: resends, earliest due first, whatever is due in either list. An envelope
// keeps its slot in inFlight_ and waits for its next resend in resendTimers_.
bool DeliveryLayer::writeRoundTripResends(BitBuffer& buffer, int budgetBits, std::uint32_t now) {
    bool resent = false;
    bool timedOut = false;
    bool room = true;
    while (true) {
        std::uint32_t dueAt = 0;
        bool onTimeout = true;
        Envelope* envelope = nextRoundTripResend(&dueAt, &onTimeout);
        if (envelope == nullptr || isTimeBefore(now, dueAt)) {
            break;
        }
        if (envelopeEndBit(buffer.bitsUsed(), *envelope) > budgetBits) {
            room = false;
            break;
        }
        if (onTimeout) {
            timedOut = true;
            if (!answeredSinceSent(*envelope)) {
                timeoutProbing_ = true;
                timeoutProbeAt_ = now;
            }
        }
        if (envelope->resent) {  // it is the head of resendTimers_
            resendTimers_.pop();
            ++resendTimersHeadIndex_;
        }
        envelope->resent = true;
        notePathResend(*envelope, now);
        writeEnvelope(buffer, *envelope);
        ++envelopesSent_;
        ++envelopesResent_;
        envelope->lastDatagram = datagramBeingBuilt_;
        resent = true;
        if (!waiting_) {  // a resend is no news from the remote system
            waiting_ = true;
            waitingSince_ = now;
        }
        envelope->sentAt = now;
        envelope->sendOrder = ++lastSendOrder_;
        if (envelope->sendOrder == 0) {
            envelope->sendOrder = ++lastSendOrder_;
        }
        envelope->resendTimerIndex =
            resendTimersHeadIndex_ + static_cast<std::uint32_t>(resendTimers_.size());
        resendTimers_.push(envelope);
    }
    if (resent) {
        if (timedOut && !backedOffThisPass_ && backoff_ < 16) {
            // Once per pass, however many went in however many datagrams: one time-out of the
            // link.
            backedOffThisPass_ = true;
            ++backoff_;
            refreshTimeout();
        }
        windowAfterResend(now);
    }
    return room;
}

// ResendRule::RoundTrip: an envelope resent in an earlier millisecond rides once more with the
// next datagram that carries new messages, so that a repair is lost only when two datagrams sent
// apart are, and a stream keeps its latency at heavy loss; it costs only envelope bytes, and only
// on loss.
void DeliveryLayer::writeSecondCopies(BitBuffer& buffer, int budgetBits, std::uint32_t now) {
    if (static_cast<std::int32_t>(secondCopyIndex_ - resendTimersHeadIndex_) < 0) {
        secondCopyIndex_ = resendTimersHeadIndex_;
    }
    while (true) {
        const std::uint32_t position = secondCopyIndex_ - resendTimersHeadIndex_;
        if (position >= static_cast<std::uint32_t>(resendTimers_.size())) {
            return;
        }
        Envelope* envelope = resendTimers_[static_cast<int>(position)];
        if (envelope != nullptr) {
            if (envelope->sentAt == now) {
                return;  // and so is every one after it
            }
            if (envelopeEndBit(buffer.bitsUsed(), *envelope) > budgetBits) {
                return;
            }
            writeEnvelope(buffer, *envelope);
            ++envelopesSent_;
            ++envelopesResent_;
            envelope->lastDatagram = datagramBeingBuilt_;
        }
        ++secondCopyIndex_;
    }
}

void DeliveryLayer::awaitCopies(Envelope* envelope) {
    envelope->lastDatagram = datagramBeingBuilt_;
    envelope->copiesSent = 0;
    envelope->copyIndex =
        awaitingCopiesHeadIndex_ + static_cast<std::uint32_t>(awaitingCopies_.size());
    awaitingCopies_.push(envelope);
}

// An envelope of a channel with redundant copies goes again, as it went, in each datagram after
// the one it first went in until it is acknowledged or its copies are gone, wherever the datagram
// has room for it: oldest first, and one that does not fit waits for the next. A copy is no
// resend: the envelope keeps its send time and order, its time-out and its place in the window.
void DeliveryLayer::writeRedundantCopies(BitBuffer& buffer, int budgetBits, std::uint32_t now) {
    while (!awaitingCopies_.isEmpty() && awaitingCopies_.peek() == nullptr) {
        awaitingCopies_.pop();
        ++awaitingCopiesHeadIndex_;
    }
    // No envelope is shorter than a header of a whole byte of data, and that, padding included,
    // is at least four bytes.
    constexpr int ShortestEnvelopeBits = 32;
    for (int position = 0; position < awaitingCopies_.size(); ++position) {
        if (budgetBits - buffer.bitsUsed() < ShortestEnvelopeBits) {
            return;
        }
        Envelope*& slot = awaitingCopies_[position];
        Envelope* envelope = slot;
        if (envelope == nullptr || envelope->lastDatagram == datagramBeingBuilt_ ||
            envelopeEndBit(buffer.bitsUsed(), *envelope) > budgetBits) {
            continue;
        }
        writeEnvelope(buffer, *envelope);
        ++envelopesSent_;
        ++redundantCopiesSent_;
        envelope->lastDatagram = datagramBeingBuilt_;
        envelope->copySentAt[envelope->copiesSent] = now;
        ++envelope->copiesSent;
        if (--envelope->copiesLeft == 0) {
            slot = nullptr;
        }
    }
}

// Under ResendRule::RoundTrip an acknowledgement of an envelope sent once gives the round trip
// from its send. One whose copies went answers one of its sends, and nothing says which: it is
// taken for the send whose round trip lies nearest the smoothed one, so that the acknowledgement
// of a copy that stood in for a lost first send does not stretch the estimate by the gaps
// between datagrams. Before any estimate, the first send's: a round trip too long at worst.
std::uint32_t DeliveryLayer::roundTripOf(const Envelope& envelope, std::uint32_t now) const {
    std::uint32_t best = now - envelope.sentAt;
    if (!hasRoundTrip_) {
        return best;
    }
    const auto distance = [&](std::uint32_t ms) {
        const std::int64_t us = std::int64_t{ms} * 1000;
        return us > smoothedRttUs_ ? us - smoothedRttUs_ : smoothedRttUs_ - us;
    };
    for (int copy = 0; copy < envelope.copiesSent && copy < Envelope::MostCopies; ++copy) {
        const std::uint32_t candidate = now - envelope.copySentAt[copy];
        if (distance(candidate) < distance(best)) {
            best = candidate;
        }
    }
    return best;
}

// queueRoundTripProbe's messages, first among the new ones and whatever the window; numbered as
// they go, like every new message.
void DeliveryLayer::writeRoundTripProbes(BitBuffer& buffer, int budgetBits) {
    if (probes_.isEmpty()) {
        return;
    }
    while (roundTripProbeMayGo() &&
           envelopeEndBit(buffer.bitsUsed(), *probes_.peek()) <= budgetBits) {
        Envelope* envelope = probes_.pop();
        releaseQueueRoom(envelope->dataBytes(), 1);
        envelope->number = takeNumber();
        writeEnvelope(buffer, *envelope);
        ++envelopesSent_;
        envelopePool().give(envelope);
    }
}

// New messages by priority. One that does not fit stays first in its queue, and smaller ones
// of the lower priorities may still fill the datagram.
void DeliveryLayer::writeNewMessages(BitBuffer& buffer, int budgetBits, std::uint32_t now) {
    bool windowRoom = true;
    for (EnvelopeQueue& queue : outgoingQueues_) {
        while (windowRoom && !queue.isEmpty()) {
            if (numberSpanFull()) {
                windowRoom = false;  // checked for every number: a datagram holds hundreds
                break;
            }
            Envelope* envelope = queue.peek();
            if (envelopeEndBit(buffer.bitsUsed(), *envelope) > budgetBits ||
                !maySendOnChannel(*envelope)) {
                break;
            }
            queue.pop();
            releaseQueueRoom(envelope->dataBytes(), 1);
            queuedWireBits_ -= wireBitsAtMost(*envelope);
            // Numbered as it first goes out, so that numbers reach the remote system in the
            // order they were given even when priorities overtake each other in the queues:
            // its duplicate filter tells a new number from a repeat by that order.
            envelope->number = takeNumber();
            writeEnvelope(buffer, *envelope);
            ++envelopesSent_;
            if (modeIsReliable(envelope->mode)) {
                envelope->lastDatagram = datagramBeingBuilt_;
                envelope->dueAt = now + resendTimeoutMs();
                windowRoom = scheduleResend(envelope, false, now);
                if (envelope->copiesLeft > 0) {
                    awaitCopies(envelope);
                }
            } else {
                finishOnChannel(*envelope);
                envelopePool().give(envelope);
            }
        }
    }
}

// A message of a channel waits in its queue while it lies too far ahead of the channel's oldest
// unfinished message for the far end to tell their sequence values apart.
bool DeliveryLayer::maySendOnChannel(const Envelope& envelope) {
    if (!modeHasChannel(envelope.mode)) {
        return true;
    }
    if (envelope.mode == DeliveryMode::GuaranteedInOrder) {
        return inOrderOut_.maySend(envelope.channel, envelope.channelPlace);
    }
    return latestOut_.maySend(envelope.channel, envelope.channelPlace);
}

// An envelope of a channel is done with: acknowledged, dropped as older, or sent best effort.
void DeliveryLayer::finishOnChannel(const Envelope& envelope) {
    if (!modeHasChannel(envelope.mode)) {
        return;
    }
    if (envelope.mode == DeliveryMode::GuaranteedInOrder) {
        inOrderOut_.finish(envelope.channel, envelope.channelPlace);
        return;
    }
    latestOut_.finish(envelope.channel, envelope.channelPlace);
}

void DeliveryLayer::writePiggybackedAcks(BitBuffer& buffer, int budgetBits) {
    while (ackEndBit(buffer.bitsUsed()) <= budgetBits && !pendingAcks_.isEmpty()) {
        writeAck(buffer, pendingAcks_.pop().number);
    }
}

void DeliveryLayer::sendDatagram(DatagramSink& sink, PeerAddress remote, const BitBuffer& buffer) {
    ++datagramsSent_;
    sink.sendDatagram(buffer.data(), buffer.bytesUsed(), remote);
}

bool DeliveryLayer::windowFull() {
    if (numberSpanFull()) {
        return true;
    }
    if (rules_.maxBytesAwaited > 0 && unacknowledgedBytes_ >= rules_.maxBytesAwaited) {
        return true;
    }
    if (rules_.window == WindowRule::AckClocked) {
        return unacknowledged_ >= clockedWindow_;
    }
    return inFlight_.size() >= window();
}

bool DeliveryLayer::numberSpanFull() {
    // Not the head of inFlight_: under ResendRule::Fixed a resend goes to its end, so the
    // head can be a later number than one that waits behind it, and numbers measured from the
    // head run on past the far end's half of the space while the resend still comes. Numbers go
    // out in order, so the oldest awaited one only moves forward, past each number once.
    while (oldestAwaited_ != nextNumber_ && inFlightByNumber_[oldestAwaited_] == nullptr) {
        oldestAwaited_ = nextNumberAfter(oldestAwaited_);
    }
    return numberDistance(oldestAwaited_, nextNumber_) >= MaxNumberSpan;
}

bool DeliveryLayer::scheduleResend(Envelope* envelope, bool isResend, std::uint32_t now) {
    // The wait starts when something comes to await acknowledgement after nothing did. A
    // resend is no news from the remote system, so it never restarts the wait, also not when
    // the envelope resent was the only one (it is out of inFlight while being written).
    if (!waiting_ || (!isResend && inFlight_.isEmpty())) {
        waiting_ = true;
        waitingSince_ = now;
    }
    envelope->sentAt = now;
    envelope->sendOrder = ++lastSendOrder_;
    if (envelope->sendOrder == 0) {
        envelope->sendOrder = ++lastSendOrder_;  // 0 means none
    }
    envelope->inFlightIndex = inFlightHeadIndex_ + static_cast<std::uint32_t>(inFlight_.size());
    inFlight_.push(envelope);
    inFlightByNumber_[envelope->number] = envelope;
    if (!isResend) {
        ++unacknowledged_;
        unacknowledgedBytes_ += envelope->dataBytes();
    }
    return rules_.window != WindowRule::AckClocked || !windowFull();
}
void DeliveryLayer::dropPartlyAcknowledgedSplits() {
    // Every piece not yet acknowledged is queued or awaits acknowledgement: a message with fewer
    // pieces there than it has lost some to acknowledgements of the remote system's old side.
    std::unordered_map<std::uint16_t, int> piecesLeft;
    const auto count = [&](const Envelope* envelope) {
        if (envelope != nullptr && envelope->splitCount > 0) {
            ++piecesLeft[envelope->splitId];
        }
    };
    for (EnvelopeQueue& queue : outgoingQueues_) {
        for (int i = 0; i < queue.size(); ++i) {
            count(queue[i]);
        }
    }
    for (int i = 0; i < inFlight_.size(); ++i) {
        count(inFlight_[i]);
    }
    const auto partlyAcknowledged = [&](const Envelope* envelope) {
        return envelope != nullptr && envelope->splitCount > 0 &&
               piecesLeft[envelope->splitId] < envelope->splitCount;
    };
    for (EnvelopeQueue& queue : outgoingQueues_) {
        const int size = queue.size();
        for (int i = 0; i < size; ++i) {
            Envelope* envelope = queue.pop();
            if (!partlyAcknowledged(envelope)) {
                queue.push(envelope);
                continue;
            }
            releaseQueueRoom(envelope->dataBytes(), 1);
            queuedWireBits_ -= wireBitsAtMost(*envelope);
            envelopePool().give(envelope);
        }
    }
    for (int i = 0; i < inFlight_.size(); ++i) {
        Envelope*& slot = inFlight_[i];
        if (!partlyAcknowledged(slot)) {
            continue;
        }
        Envelope* dropped = slot;
        emptySlot(slot);
        envelopePool().give(dropped);
    }
    popEmptiedHeadSlots();
    // The channels' counts are made again from what is left (restartChannelValues).
}

void DeliveryLayer::restartChannelValues() {
    // The messages of each channel still unfinished, in the order of their places.
    struct Unfinished {
        Envelope* envelope;
        bool latest;
        std::uint32_t offset;  // from the oldest unfinished message of its channel
    };
    std::vector<Unfinished> unfinished;
    const auto note = [&](Envelope* envelope) {
        if (envelope == nullptr || !modeHasChannel(envelope->mode)) {
            return;
        }
        const bool latest = envelope->mode != DeliveryMode::GuaranteedInOrder;
        const OrderingWindow& window = latest ? latestOut_ : inOrderOut_;
        unfinished.push_back(
            {envelope, latest, window.offsetOf(envelope->channel, envelope->channelPlace)});
    };
    for (EnvelopeQueue& queue : outgoingQueues_) {
        for (int i = 0; i < queue.size(); ++i) {
            note(queue[i]);
        }
    }
    for (int i = 0; i < inFlight_.size(); ++i) {
        note(inFlight_[i]);
    }
    const auto key = [](const Unfinished& entry) {
        return std::make_tuple(entry.latest, entry.envelope->channel, entry.offset);
    };
    std::sort(unfinished.begin(), unfinished.end(),
              [&](const Unfinished& a, const Unfinished& b) { return key(a) < key(b); });

    // Opened again from place 0, each message with the envelopes (pieces) it has left.
    inOrderOut_.reset();
    latestOut_.reset();
    for (std::size_t first = 0; first < unfinished.size();) {
        std::size_t end = first + 1;
        while (end < unfinished.size() && key(unfinished[end]) == key(unfinished[first])) {
            ++end;
        }
        const Unfinished& message = unfinished[first];
        OrderingWindow& window = message.latest ? latestOut_ : inOrderOut_;
        const std::uint32_t place =
            window.open(message.envelope->channel, static_cast<int>(end - first));
        for (; first < end; ++first) {
            unfinished[first].envelope->channelPlace = place;
            unfinished[first].envelope->channelSeq = static_cast<std::uint8_t>(place);
        }
    }
}

void DeliveryLayer::popEmptiedHeadSlots() {
    while (!inFlight_.isEmpty() && inFlight_.peek() == nullptr) {
        inFlight_.pop();
        ++inFlightHeadIndex_;
    }
}

void DeliveryLayer::emptySlot(Envelope*& slot) {
    if (slot->resent) {
        const std::uint32_t timer = slot->resendTimerIndex - resendTimersHeadIndex_;
        if (timer < static_cast<std::uint32_t>(resendTimers_.size()) &&
            resendTimers_[static_cast<int>(timer)] == slot) {
            resendTimers_[static_cast<int>(timer)] = nullptr;
        }
    }
    if (slot->copiesLeft > 0) {
        const std::uint32_t copy = slot->copyIndex - awaitingCopiesHeadIndex_;
        if (copy < static_cast<std::uint32_t>(awaitingCopies_.size()) &&
            awaitingCopies_[static_cast<int>(copy)] == slot) {
            awaitingCopies_[static_cast<int>(copy)] = nullptr;
        }
    }
    inFlightByNumber_[slot->number] = nullptr;
    --unacknowledged_;
    unacknowledgedBytes_ -= slot->dataBytes();
    slot = nullptr;  // emptied in place; it leaves when it reaches the head
}

void DeliveryLayer::acknowledge(std::uint16_t number, std::uint32_t now) {
    // Any acknowledgement restarts the loss clock.
    waiting_ = !inFlight_.isEmpty();
    waitingSince_ = waiting_ ? now : 0;
    if (number >= NumberSpace) {
        return;
    }
    Envelope* acknowledged = inFlightByNumber_[number];
    if (acknowledged == nullptr) {
        notePathAcknowledgement(number, nullptr, now);
        return;
    }
    // The entry only leads to the slot; a slot that no longer holds the envelope is left alone.
    const std::uint32_t position = acknowledged->inFlightIndex - inFlightHeadIndex_;
    if (position >= static_cast<std::uint32_t>(inFlight_.size())) {
        return;
    }
    Envelope*& slot = inFlight_[static_cast<int>(position)];
    if (slot != acknowledged) {
        return;
    }
    if (rules_.resend == ResendRule::RoundTrip) {
        sendOrderAtLastAck_ = lastSendOrder_;
        timeoutProbing_ = false;
        // Only an envelope sent once says how long the round trip took, and which envelopes
        // sent before it are overdue.
        if (!acknowledged->resent) {
            addSample(roundTripOf(*acknowledged, now));
            if (newestAckedOrder_ == 0 ||
                isOrderBefore(newestAckedOrder_, acknowledged->sendOrder)) {
                newestAckedOrder_ = acknowledged->sendOrder;
            }
        }
    }
    if (rules_.window == WindowRule::AckClocked && clockedWindow_ < rules_.maxWindow) {
        window_ = ++clockedWindow_;
    }
    notePathAcknowledgement(number, acknowledged, now);
    emptySlot(slot);
    popEmptiedHeadSlots();
    const bool latest = acknowledged->mode == DeliveryMode::GuaranteedLatest;
    const std::uint8_t channel = acknowledged->channel;
    const std::uint8_t channelSeq = acknowledged->channelSeq;
    finishOnChannel(*acknowledged);
    envelopePool().give(acknowledged);
    if (latest) {
        dropOlderLatest(channel, channelSeq);
    }
}

// The remote system has a newer value of this channel: the older ones need not arrive.
void DeliveryLayer::dropOlderLatest(std::uint8_t channel, std::uint8_t channelSeq) {
    for (int position = 0; position < inFlight_.size(); ++position) {
        Envelope*& slot = inFlight_[position];
        if (slot != nullptr && inFlightByNumber_[slot->number] == slot &&
            slot->mode == DeliveryMode::GuaranteedLatest && slot->channel == channel &&
            isOlderSeq(slot->channelSeq, channelSeq)) {
            Envelope* dropped = slot;
            emptySlot(slot);
            finishOnChannel(*dropped);
            envelopePool().give(dropped);
        }
    }
    popEmptiedHeadSlots();
}

void DeliveryLayer::shrinkWindow() {
    const std::int32_t shrunk = std::max(window_ - 1, rules_.minWindow);
    window_ = shrunk;
    windowThreshold_ = shrunk;
    windowAdjustedAt_ = nowMs();
}

void DeliveryLayer::growWindow(int acks) {
    if (outgoingQueues_[static_cast<int>(SendPriority::Urgent)].isEmpty()) {
        return;
    }

    std::int32_t grown = window_;
    if (acks < grown) {
        return;
    }
    const std::uint32_t now = nowMs();
    const bool settled = now - windowAdjustedAt_ > 2 * resendTimeoutMs();
    if (grown >= windowThreshold_ && !settled) {
        return;
    }
    ++grown;
    if (settled) {
        windowAdjustedAt_ = now;
    }
    grown = std::min(grown, rules_.maxWindow);
    if (grown == rules_.maxWindow || grown - windowThreshold_ > 5) {
        ++windowThreshold_;
    }
    window_ = grown;
}

void DeliveryLayer::setResendTimeout(std::uint32_t timeoutMs) {
    if (rules_.resend != ResendRule::Fixed) {
        return;
    }
    std::uint32_t timeout = timeoutMs == 0 ? resendTimeoutMs() : timeoutMs;
    resendTimeoutMs_ = std::clamp(timeout, rules_.minResendTimeoutMs, rules_.maxResendTimeoutMs);
}
