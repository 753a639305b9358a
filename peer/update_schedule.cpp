// The update pass, and when the next one falls due. A pass drives every connection's delivery
// layer (resends, held acknowledgements, held partial datagrams) and applies the rules that come
// with time: the loss and silence rules, pings, the lifetime of an unconfirmed joiner, a held
// rejoin, repeated join requests and the per-second figures. msUntilDue tells a driver how long
// it may sleep before the next pass: until the first of those falls due, whatever the timing.

#include <algorithm>

#include "delivery/wrap_around.h"
#include "peer/transport_core.h"

namespace {
constexpr std::uint32_t RateIntervalMs = 1000;

// Milliseconds from now until at; 0 once it has come.
std::uint32_t dueIn(std::uint32_t now, std::uint32_t at) {
    return isTimeBefore(now, at) ? at - now : 0;
}
}  // namespace

void TransportCore::update() {
    if (!isOpen()) {
        return;
    }
    passAsked_ = false;
    if (datagramHook_ != nullptr) {
        datagramHook_->update(hookSide_);
    }
    const std::uint32_t now = nowMs();
    for (std::uint16_t i = 0; i < table_.size(); ++i) {
        updateSlot(table_[i], now);
    }
    repeatJoinRequests(now);
    if (ratesTimer_.fire(now, RateIntervalMs)) {
        updateRates();
    }
}

void TransportCore::updateSlot(RemoteConnection& slot, std::uint32_t now) {
    if (slot.isFree()) {
        return;
    }
    const PeerAddress address = slot.address;
    if (table_.expireUnconfirmed(slot)) {
        if (datagramHook_ != nullptr) {
            datagramHook_->connectionEnded(address, hookSide_);
        }
        return;
    }
    slot.delivery.releasePartialDatagrams();
    slot.delivery.update(outlet_, address, layerMtu());
    // An idle connection awaits no acknowledgement, so only silence tells that the remote system
    // is gone; while this peer pings, a live one answers.
    if (slot.delivery.connectionLost() ||
        (periodicPing_ && isTimeBefore(slot.lastHeardAt + rules_.silenceLimitMs, now))) {
        onConnectionLost(slot);
        return;
    }
    if (slot.delivery.dataTampered() && !slot.tamperReported) {
        // Once per connection; the envelope that failed was neither delivered nor acknowledged.
        slot.tamperReported = true;
        queueLocal(MessageId::TamperedMessage, address);
    }
    answerHeldRejoin(slot, now);
    if (periodicPing_ && slot.address == address && pingDue(slot, now)) {
        ping(address);
    }
}

std::uint32_t TransportCore::msUntilDue() {
    if (!isOpen()) {
        return DeliveryLayer::NothingDueMs;
    }
    const std::uint32_t now = nowMs();
    std::uint32_t wait = msUntilPassAsked();
    // The per-second figures only change while traffic flows, or once more when it has stopped.
    const Totals sum = totals();
    if (sentLastSecond_ != 0 || receivedLastSecond_ != 0 || sum.bytesSent != lastSent_ ||
        sum.bytesReceived != lastReceived_) {
        wait = std::min(wait, ratesTimer_.msUntilFire(now, RateIntervalMs));
    }
    for (std::uint16_t i = 0; i < table_.size() && wait > 0; ++i) {
        if (!table_[i].isFree()) {
            wait = std::min(wait, msUntilSlotDue(table_[i], now));
        }
    }
    wait = std::min(wait, msUntilHandshakeDue(now));
    return datagramHook_ == nullptr ? wait : std::min(wait, datagramHook_->msUntilDue());
}

std::uint32_t TransportCore::msUntilSlotDue(RemoteConnection& slot, std::uint32_t now) {
    std::uint32_t wait = slot.delivery.msUntilTimedWork();
    if (slot.awaitingConfirmation) {
        wait = std::min(wait,
                        dueIn(now, slot.connectedAt + ConnectionTable::UnconfirmedLifetimeMs + 1));
    }
    if (slot.rejoinHeld) {
        wait = std::min({wait, dueIn(now, slot.heldRejoinAt + rules_.joinRequestLifetimeMs + 1),
                         dueIn(now, slot.delivery.lastReceiveAt() + RejoinSilenceMs + 1)});
    }
    if (!periodicPing_) {
        return wait;
    }
    wait = std::min(wait, dueIn(now, slot.lastHeardAt + rules_.silenceLimitMs + 1));
    if (!slot.pingTimer.hasFired()) {
        return 0;
    }
    const std::uint32_t lastPing = slot.pingTimer.lastFiredAt();
    wait = std::min(wait, dueIn(now, lastPing + rules_.pingIntervalMs + 1));
    if (!slot.awaitingConfirmation) {
        // Quiet from just after quietAfterMs of silence on, and pinged more often then.
        const std::uint32_t quietFrom = slot.lastHeardAt + rules_.quietAfterMs + 1;
        const std::uint32_t quietPingAt = lastPing + rules_.quietPingIntervalMs + 1;
        wait = std::min(wait,
                        dueIn(now, isTimeBefore(quietPingAt, quietFrom) ? quietFrom : quietPingAt));
    }
    return wait;
}

std::uint32_t TransportCore::msUntilHandshakeDue(std::uint32_t now) const {
    std::uint32_t wait = DeliveryLayer::NothingDueMs;
    if (rules_.joinRepeatIntervalMs == 0) {
        return wait;
    }
    for (int position = 0; position < handshake_.requests.size(); ++position) {
        const ConnectionRequestRecord& entry = handshake_.requests[position];
        wait = std::min(wait, dueIn(now, entry.lastSentAt + rules_.joinRepeatIntervalMs));
    }
    return wait;
}
