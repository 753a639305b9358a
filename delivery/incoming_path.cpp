// The incoming path: parsing datagrams, acknowledging, filtering duplicates, the per-channel
// rules of the sequenced and ordered modes, joining split messages, and the delivered queue.

#include <cstring>

#include "delivery/delivery_layer.h"
#include "delivery/envelope_pool.h"
#include "delivery/wrap_around.h"
#include "foundation/sha1.h"
#include "foundation/small_blocks.h"

void DeliveryLayer::handleDatagram(const std::uint8_t* bytes, int length) {
    if (bytes == nullptr || length <= 1) {
        return;
    }
    BitBuffer buffer(bytes, length, false);  // read in place, never written
    const std::uint32_t now = nowMs();
    // Counted before parsing, so a malformed datagram still adds to the traffic and refreshes
    // lastReceiveAt_; 100 bytes count as 128.
    bytesReceived_ += static_cast<std::uint32_t>(length + IpUdpOverhead);
    lastReceiveAt_ = now;

    int acks = 0;
    while (true) {
        bool malformed = false;
        Envelope* envelope = readEnvelope(buffer, &malformed);
        if (envelope == nullptr) {
            if (malformed) {
                ++malformedDatagrams_;
            }
            break;
        }
        if (envelope->isAck) {
            ++acks;
            acknowledge(envelope->number, now);
            envelopePool().give(envelope);
            continue;
        }
        // The record is no longer ours whatever the result; false means the rest of the datagram
        // is abandoned.
        if (!handleEnvelope(envelope, now)) {
            return;
        }
    }
    if (rules_.window == WindowRule::Growing) {
        growWindow(acks);
    }
}

bool DeliveryLayer::handleEnvelope(Envelope* envelope, std::uint32_t now) {
    ++envelopesReceived_;
    if (envelope->hasDigest && !verifyDigest(envelope->digest, envelope->bytes(),
                                             static_cast<std::uint32_t>(envelope->dataBytes()))) {
        // Neither acknowledged nor delivered, so the sender sends it again.
        dataTampered_ = true;
        ++digestFailures_;
        envelopePool().give(envelope);
        return true;
    }
    if (modeIsReliable(envelope->mode)) {
        queueAck(envelope->number, now);
    }
    // This check must come before the duplicate filter, which uses the number as an index into its
    // 8000 slots.
    if (envelope->number >= NumberSpace) {
        ++badNumbers_;
        envelopePool().give(envelope);
        return false;
    }
    const DuplicateFilter::Verdict verdict = duplicateFilter_.accept(envelope->number, now);
    if (verdict != DuplicateFilter::Verdict::New) {
        // However late it comes, a repeat's message was taken in already: delivered, held for
        // its turn, waiting for its other pieces or dropped as an older Latest value. A reliable
        // one was acknowledged again above.
        const bool lateInOrder = verdict == DuplicateFilter::Verdict::LateRepeat &&
                                 envelope->mode == DeliveryMode::GuaranteedInOrder;
        ++(lateInOrder ? lateInOrderRepeats_ : duplicates_);
        envelopePool().give(envelope);
        return true;
    }
    if (envelope->mode == DeliveryMode::BestEffortLatest ||
        envelope->mode == DeliveryMode::GuaranteedLatest) {
        handleLatest(envelope);
    } else {
        handleOther(envelope);
    }
    return true;
}

void DeliveryLayer::handleLatest(Envelope* envelope) {
    const std::uint8_t channel = envelope->channel;
    if (isOlderSeq(envelope->channelSeq, latestExpected_[channel])) {
        ++staleLatest_;
        envelopePool().give(envelope);
        return;
    }
    // A null from add means the message is still incomplete. latestExpected_ stays unchanged till
    // then; raising it on the first piece would make the remaining pieces look stale.
    if (envelope->splitCount > 0) {
        envelope = splitPieces_.add(envelope);
        if (envelope == nullptr) {
            return;
        }
    }
    // Values may be skipped: after 7 and then 9, the next expected is 10 and a late 8 is dropped
    // above. The cast wraps 255 to 0.
    latestExpected_[envelope->channel] = static_cast<std::uint8_t>(envelope->channelSeq + 1);
    deliver(envelope);
}

void DeliveryLayer::handleOther(Envelope* envelope) {
    // Pieces are joined before the order check, so a split message takes its turn as one, under a
    // single sequence value.
    if (envelope->splitCount > 0) {
        envelope = splitPieces_.add(envelope);
        if (envelope == nullptr) {
            return;
        }
    }
    if (envelope->mode != DeliveryMode::GuaranteedInOrder) {
        deliver(envelope);
        return;
    }
    const std::uint8_t channel = envelope->channel;
    if (envelope->channelSeq == inOrderExpected_[channel]) {
        deliver(envelope);
        // With 5 expected, 7 and 6 are held; when 5 comes it is delivered, the expected value
        // becomes 6, and releaseHeld then delivers 6 and 7. The increment has to come first
        // because releaseHeld looks up the new value.
        ++inOrderExpected_[channel];
        releaseHeld(channel);
        return;
    }
    heldInOrder_.hold(envelope);  // when refused, it freed and counted it
}

void DeliveryLayer::releaseHeld(std::uint8_t channel) {
    while (Envelope* due = heldInOrder_.take(channel, inOrderExpected_[channel])) {
        deliver(due);
        ++inOrderExpected_[channel];
    }
}

// Clears numbering, sequence and partial-message state together, since a remote that starts over
// at 0 could otherwise have fresh messages taken for repeats or held for a turn that has passed.
// Messages already in deliveredQueue_ stay there.
void DeliveryLayer::forgetWhatRemoteSent() {
    pendingAcks_.clear();
    duplicateFilter_.reset();
    for (int channel = 0; channel < ChannelCount; ++channel) {
        inOrderExpected_[channel] = 0;
        latestExpected_[channel] = 0;
    }
    heldInOrder_.clear();
    splitPieces_.clear();
}

void DeliveryLayer::queueAck(std::uint16_t number, std::uint32_t now) {
    std::uint32_t delayMs = rules_.ackDelayMs;
    // Zero turns this share off and so avoids a division by zero. A delay of 10 ms, a divisor of 4
    // and a 200 ms timeout make the acknowledgement due 60 ms from now.
    if (rules_.ackDelayTimeoutDivisor != 0) {
        delayMs += resendTimeoutMs() / rules_.ackDelayTimeoutDivisor;
    }
    pendingAcks_.push(PendingAck{number, now + delayMs});
}

void DeliveryLayer::acknowledgeNow(DatagramSink& sink, PeerAddress remote, int mtu) {
    if (rules_.ackWhenDrained) {
        const std::uint32_t now = nowMs();
        for (int i = 0; i < pendingAcks_.size(); ++i) {
            PendingAck& ack = pendingAcks_[i];
            // Only later due times are pulled in; overdue ones keep theirs.
            if (isTimeBefore(now, ack.dueAt)) {
                ack.dueAt = now;
            }
        }
    }
    update(sink, remote, mtu);
}

void DeliveryLayer::deliver(Envelope* envelope) {
    deliveredQueue_.push(envelope);
}

// Returns the length in bits, or 0 with both outputs untouched when the queue is empty. Otherwise
// data passes to the caller, and smallBlock tells whether it came from SmallBlocks.
std::int32_t DeliveryLayer::takeDelivered(std::unique_ptr<std::uint8_t[]>& data, bool* smallBlock) {
    static_assert(Envelope::InlineDataBytes <= SmallBlocks::Bytes);
    if (deliveredQueue_.isEmpty()) {
        return 0;
    }
    Envelope* envelope = deliveredQueue_.pop();
    const bool inlined = envelope->data == nullptr;
    // Inline bytes live in a record about to be recycled, so they are copied out; a separate block
    // is simply handed over.
    if (inlined) {
        data = SmallBlocks::take();
        std::memcpy(data.get(), envelope->inlineData,
                    static_cast<std::size_t>(envelope->dataBytes()));
    } else {
        data = std::move(envelope->data);
    }
    if (smallBlock != nullptr) {
        *smallBlock = inlined;
    }
    // Read before give, after which another thread may take and overwrite the record.
    const auto bitLength = static_cast<std::int32_t>(envelope->bitLength);
    envelopePool().give(envelope);
    return bitLength;
}
