#include "peer/connection_table.h"

#include <algorithm>

#include "delivery/wrap_around.h"

void ConnectionTable::make(std::uint16_t slotCount) {
    slots_.clear();
    for (int i = 0; i < slotCount; ++i) {
        slots_.push_back(std::make_unique<RemoteConnection>(time_));
    }
    maxIncoming_ = std::min(maxIncoming_, slotCount);
    incomingAddresses_.reserve(slotCount);
}

RemoteConnection* ConnectionTable::find(PeerAddress address) {
    const std::int32_t index = indexOf(address);
    return index < 0 ? nullptr : slots_[static_cast<std::size_t>(index)].get();
}

std::int32_t ConnectionTable::indexOf(PeerAddress address) const {
    if (address.isUnassigned()) {
        return -1;
    }
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (slots_[i]->address == address) {
            return static_cast<std::int32_t>(i);
        }
    }
    return -1;
}

std::int32_t ConnectionTable::countIncoming() const {
    std::int32_t count = 0;
    for (const auto& slot : slots_) {
        if (!slot->isFree() && !slot->isOutgoing) {
            ++count;
        }
    }
    return count;
}

bool ConnectionTable::hasFree() const {
    return std::any_of(slots_.begin(), slots_.end(),
                       [](const auto& slot) { return slot->isFree(); });
}

RemoteConnection* ConnectionTable::assign(PeerAddress address, bool outgoing,
                                          const TimingRules& rules) {
    for (const auto& slot : slots_) {
        if (slot->isFree()) {
            open(*slot, address, outgoing, rules);
            return slot.get();
        }
    }
    return nullptr;
}

void ConnectionTable::open(RemoteConnection& slot, PeerAddress address, bool outgoing,
                           const TimingRules& rules) {
    reset(slot, outgoing);
    slot.delivery.setTimingRules(rules);
    // A system that joined this peer has yet to show it can hear the acceptance; a connection
    // this peer made answered a request of its own.
    slot.awaitingConfirmation = !outgoing;
    slot.awaitingRejoinConfirmation = false;
    slot.addressHeldSince = slot.connectedAt;
    slot.tamperReported = false;
    slot.unreachableReported = false;
    slot.rejoinHeld = false;
    slot.answerPending = false;
    slot.address = address;
}

void ConnectionTable::reset(RemoteConnection& slot, bool outgoing) {
    for (PingSample& sample : slot.pingSamples) {
        sample = PingSample{};
    }
    slot.pingIndex = 0;
    slot.lowestRoundTrip = -1;
    slot.pingTimer.restart();
    slot.isOutgoing = outgoing;
    slot.remoteStaticData.reset();
    const std::uint32_t now = nowMs();
    slot.connectedAt = now;
    slot.lastHeardAt = now;
    slot.externalAddress = UnassignedAddress;
}

RemoteConnection* ConnectionTable::takeOverUnconfirmed(PeerAddress address,
                                                       const TimingRules& rules) {
    const std::uint32_t now = nowMs();
    const auto slotCount = static_cast<std::int32_t>(slots_.size());
    // The incoming slots counted by address, from their addresses in order. One source address
    // may send requests from as many ports as it likes; counted by address, it holds no more of
    // a contested table than any other address that asks.
    incomingAddresses_.clear();
    for (const auto& slot : slots_) {
        if (!slot->isFree() && !slot->isOutgoing) {
            incomingAddresses_.push_back(slot->address.binaryAddress);
        }
    }
    std::sort(incomingAddresses_.begin(), incomingAddresses_.end());
    const auto holding = [&](std::uint32_t binaryAddress) {
        const auto range =
            std::equal_range(incomingAddresses_.begin(), incomingAddresses_.end(), binaryAddress);
        return static_cast<std::int32_t>(range.second - range.first);
    };
    std::int32_t holders = 0;
    for (std::size_t i = 0; i < incomingAddresses_.size(); ++i) {
        holders += i == 0 || incomingAddresses_[i] != incomingAddresses_[i - 1] ? 1 : 0;
    }
    const std::int32_t askerHolds = holding(address.binaryAddress);
    const std::int32_t askers = holders + (askerHolds == 0 ? 1 : 0);
    const std::int32_t share =
        std::max<std::int32_t>(1, std::min<std::int32_t>(maxIncoming_, slotCount) / askers);

    // First a slot of the address furthest over its share, then the one that waited longest.
    RemoteConnection* chosen = nullptr;
    std::int32_t chosenExcess = 0;
    std::int32_t chosenWaitMs = 0;
    for (const auto& entry : slots_) {
        RemoteConnection& slot = *entry;
        if (slot.isFree() || slot.isOutgoing || !slot.awaitingConfirmation) {
            continue;
        }
        const std::uint32_t holder = slot.address.binaryAddress;
        const std::int32_t held = holding(holder);
        const bool askersOwn = holder == address.binaryAddress;
        if (held < share || (!askersOwn && askerHolds >= share)) {
            continue;
        }
        // The joiner of a slot has a round trip to confirm: only an address that holds more than
        // its share gives one up sooner. Against another address the wait is the address's: one
        // that hands a slot from port to port of its own does not keep it young that way.
        const std::uint32_t since = askersOwn ? slot.connectedAt : slot.addressHeldSince;
        const auto waitedMs = static_cast<std::int32_t>(now - since);
        const std::int32_t excess = askersOwn ? 0 : held - share;
        if (excess <= 0 && waitedMs < TakeOverAfterMs) {
            continue;
        }
        if (chosen == nullptr || excess > chosenExcess ||
            (excess == chosenExcess && waitedMs > chosenWaitMs)) {
            chosen = &slot;
            chosenExcess = excess;
            chosenWaitMs = waitedMs;
        }
    }
    if (chosen == nullptr) {
        return nullptr;
    }
    const bool sameAddress = chosen->address.binaryAddress == address.binaryAddress;
    const std::uint32_t heldSince = chosen->addressHeldSince;
    chosen->delivery.resetAll();
    open(*chosen, address, false, rules);
    if (sameAddress) {
        chosen->addressHeldSince = heldSince;
    }
    return chosen;
}

bool ConnectionTable::expireUnconfirmed(RemoteConnection& slot) {
    if (!slot.awaitingConfirmation ||
        !isTimeBefore(slot.connectedAt + UnconfirmedLifetimeMs, nowMs())) {
        return false;
    }
    // The application never heard of this system, so it is not told either.
    free(slot);
    return true;
}

void ConnectionTable::free(RemoteConnection& slot) {
    slot.address = UnassignedAddress;
    slot.delivery.resetAll();
}
