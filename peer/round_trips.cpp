// Pings, round trips and clock offsets, the rule that ends a silent connection, and static data.
//
// Control messages through the connection (all multi-byte fields low byte first):
//   PingRequest   0 | sender time (4) | 4 bytes the answerer fills          BestEffort
//   PingReply     1 | echoed sender time (4) | answerer time (4)            BestEffort
//   NewConnection 15 | acceptor as the joiner sees it: address (4), port (2), 2 reserved
//   StaticData    19 | the sender's static data

#include <cstring>

#include "delivery/wrap_around.h"
#include "peer/transport_core.h"
#include "peer/wire_bytes.h"

namespace {
constexpr int ControlLength = 9;
constexpr std::int32_t MaxAcceptedRoundTripMs = 1200;
}  // namespace

void TransportCore::ping(PeerAddress address) {
    if (!isOpen()) {
        return;
    }
    std::uint8_t request[ControlLength] = {MessageId::PingRequest};
    const std::uint32_t stamp = nowMs();
    writeLe32(request + 1, stamp);
    if (RemoteConnection* slot = table_.find(address)) {
        slot->lastPingStampMs = stamp;
        slot->lastPingSentUs = time_.nowUs();
        ++slot->pingsSent;
    }
    sendRoundTripProbe(request, ControlLength, address);
}

void TransportCore::onPingRequest(PeerAddress sender, std::uint8_t* data) {
    data[0] = MessageId::PingReply;
    writeLe32(data + 5, nowMs());
    sendRoundTripProbe(data, ControlLength, sender);
}

void TransportCore::onPingReply(RemoteConnection& slot, const std::uint8_t* data) {
    const std::uint32_t now = nowMs();
    const std::uint32_t sentAt = readLe32(data + 1);
    const std::uint32_t answeredAt = readLe32(data + 5);
    const auto roundTrip = static_cast<std::int32_t>(now - sentAt);
    // A time from the future or beyond what a sample holds is no measurement, nor is a round
    // trip longer than the connection has existed (a request of an earlier connection, or a
    // made-up time).
    if (roundTrip < 0 || roundTrip > INT16_MAX ||
        roundTrip > static_cast<std::int32_t>(now - slot.connectedAt)) {
        return;
    }
    // An answer counts once: a reply to a request no newer than the last one answered is a copy,
    // or late behind a newer one (and counted lost with it).
    if (slot.pingReplies < slot.pingsSent &&
        (slot.pingReplies == 0 || isTimeBefore(slot.lastAnsweredStampMs, sentAt))) {
        ++slot.pingReplies;
        slot.lastAnsweredStampMs = sentAt;
    }
    // The reply to the last request: its round trip on the finer clock, for the figures. (A
    // reply to an earlier one, or one whose stamp was made up, leaves it.)
    if (sentAt == slot.lastPingStampMs && slot.lastPingSentUs >= 0) {
        slot.lastRoundTripUs = time_.nowUs() - slot.lastPingSentUs;
        slot.lastPingSentUs = -1;  // a second reply to it measures nothing
    }
    PingSample& sample = slot.pingSamples[slot.pingIndex];
    const std::int32_t old = sample.roundTrip;
    // Outliers are ignored from the first reply on: a request that waited behind a queue of
    // data measures the queue, and the resend time-out would follow it. Three times the
    // sample replaced is the limit once there is one to replace.
    if (roundTrip >= MaxAcceptedRoundTripMs || (old > 0 && roundTrip >= 3 * old)) {
        return;
    }
    sample.roundTrip = static_cast<std::int16_t>(roundTrip);
    sample.clockDifferential = static_cast<std::int32_t>(
        answeredAt - (sentAt + static_cast<std::uint32_t>(roundTrip / 2)));
    if (slot.lowestRoundTrip == -1 || slot.lowestRoundTrip > roundTrip) {
        slot.lowestRoundTrip = roundTrip;
    }
    // The layer's resend rule takes one of these and ignores the other: a time-out of six round
    // trips, or one more sample of the estimate it keeps from the round trips of its envelopes.
    slot.delivery.setResendTimeout(static_cast<std::uint32_t>(6 * roundTrip));
    slot.delivery.addRoundTripSample(static_cast<std::uint32_t>(roundTrip));
    slot.pingIndex = (slot.pingIndex + 1) % PingSampleCount;
}

bool TransportCore::pingDue(RemoteConnection& slot, std::uint32_t now) {
    // A confirmed connection that has gone quiet is pinged more often, so that a lossy link
    // still brings an answer well before the silence limit. A joiner not yet confirmed is not:
    // its address may be forged, and it is freed after UnconfirmedLifetimeMs anyway.
    const bool quiet =
        !slot.awaitingConfirmation && isTimeBefore(slot.lastHeardAt + rules_.quietAfterMs, now);
    return slot.pingTimer.fire(now, quiet ? rules_.quietPingIntervalMs : rules_.pingIntervalMs);
}

std::int32_t TransportCore::averageRoundTrip(PeerAddress address) {
    RemoteConnection* slot = table_.find(address);
    if (slot == nullptr) {
        return -1;
    }
    std::int32_t sum = 0;
    std::int32_t count = 0;
    for (const PingSample& sample : slot->pingSamples) {
        if (sample.roundTrip == -1) {
            break;
        }
        sum += sample.roundTrip;
        ++count;
    }
    return count == 0 ? -1 : sum / count;
}

std::int32_t TransportCore::lastRoundTrip(PeerAddress address) {
    RemoteConnection* slot = table_.find(address);
    if (slot == nullptr) {
        return -1;
    }
    const int last = (slot->pingIndex + PingSampleCount - 1) % PingSampleCount;
    return slot->pingSamples[last].roundTrip;
}

std::int32_t TransportCore::lowestRoundTrip(PeerAddress address) {
    RemoteConnection* slot = table_.find(address);
    return slot == nullptr ? -1 : slot->lowestRoundTrip;
}

std::int32_t TransportCore::clockOffsetOf(PeerAddress address) {
    RemoteConnection* slot = table_.find(address);
    if (slot == nullptr) {
        return 0;
    }
    // The sample with the lowest round trip: the less time the answer spent travelling, the
    // less its split into two equal halves can be wrong.
    const PingSample* best = nullptr;
    for (const PingSample& sample : slot->pingSamples) {
        if (sample.roundTrip == -1) {
            break;
        }
        if (best == nullptr || sample.roundTrip < best->roundTrip) {
            best = &sample;
        }
    }
    return best == nullptr ? 0 : best->clockDifferential;
}

void TransportCore::convertTimestamp(InboundMessage& message) {
    if (message.byteLength < MessageId::TimestampPrefixBytes ||
        message.data[0] != MessageId::Timestamp) {
        return;
    }
    const std::uint32_t remoteTime = readLe32(message.data.get() + 1);
    writeLe32(message.data.get() + 1,
              remoteTime - static_cast<std::uint32_t>(clockOffsetOf(message.sender)));
}

void TransportCore::onConnectionLost(RemoteConnection& slot) {
    const PeerAddress address = slot.address;
    std::int32_t noticeBytes = 0;
    std::int32_t noticeBits = 0;
    auto notice = noticeWithStaticData(slot, MessageId::ConnectionDropped, noticeBytes, noticeBits);
    handOver(address, std::move(notice), noticeBytes, 8 * noticeBytes);
    dropConnection(address, false);
}

// --- Static data ---

BitBuffer* TransportCore::staticData(PeerAddress address) {
    if (address == own_) {
        return &localStaticData_;
    }
    RemoteConnection* slot = table_.find(address);
    return slot == nullptr ? nullptr : &slot->remoteStaticData;
}

void TransportCore::setStaticData(PeerAddress address, const std::uint8_t* bytes,
                                  std::int32_t length) {
    BitBuffer* target = address == own_ ? &localStaticData_ : nullptr;
    if (target == nullptr) {
        RemoteConnection* slot = table_.find(address);
        target = slot == nullptr ? nullptr : &slot->remoteStaticData;
    }
    if (target == nullptr) {
        return;
    }
    target->reset();
    if (bytes != nullptr && length > 0) {
        target->writeBytes(bytes, length);
    }
}

void TransportCore::sendStaticData(PeerAddress address) {
    BitBuffer message;
    message.writeUint8(MessageId::StaticData);
    if (localStaticData_.bytesUsed() > 0) {
        message.writeBytes(localStaticData_.data(), localStaticData_.bytesUsed());
    }
    send(message, SendPriority::Urgent, DeliveryMode::Guaranteed, 0, address, false, false);
}

bool TransportCore::copyRemoteStaticData(PeerAddress address, std::vector<std::uint8_t>& out) {
    RemoteConnection* slot = table_.find(address);
    if (slot == nullptr) {
        return false;
    }
    const std::uint8_t* bytes = slot->remoteStaticData.data();
    out.assign(bytes, bytes + slot->remoteStaticData.bytesUsed());
    return true;
}

// The departed system's static data, taken before its slot is freed and reused.
std::unique_ptr<std::uint8_t[]> TransportCore::noticeWithStaticData(const RemoteConnection& slot,
                                                                    std::uint8_t id,
                                                                    std::int32_t& byteLength,
                                                                    std::int32_t& bitLength) const {
    const int staticBytes = slot.remoteStaticData.bytesUsed();
    auto notice = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(staticBytes) + 1);
    notice[0] = id;
    if (staticBytes > 0) {
        std::memcpy(notice.get() + 1, slot.remoteStaticData.data(),
                    static_cast<std::size_t>(staticBytes));
    }
    byteLength = staticBytes + 1;
    bitLength = (staticBytes > 0 ? slot.remoteStaticData.bitsUsed() : 0) + 8;
    return notice;
}
