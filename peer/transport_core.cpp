// The core's lifetime, its entry points for datagrams, sending, plain queries and statistics.

#include "peer/transport_core.h"

#include <algorithm>
#include <cstring>

#include "delivery/wrap_around.h"
#include "foundation/inbound_message_pool.h"

namespace {
constexpr int WorkBufferBytes = 8000;
}  // namespace

TransportCore::TransportCore(const TimeSource& timeSource)
    : time_(timeSource), table_(timeSource), workBuffer_(WorkBufferBytes) {}

TransportCore::~TransportCore() {
    freeQueues();
}

void TransportCore::open(std::uint16_t slots, PeerAddress ownAddress, DatagramSink& out) {
    freeQueues();
    table_.make(slots);
    handshake_.budget.clear();
    handshake_.requests.clear();
    slotsToAnswer_.clear();
    passAsked_ = false;
    ratesTimer_ = PeriodicTimer{};
    lastSent_ = lastReceived_ = 0;
    sentLastSecond_ = receivedLastSecond_ = 0;
    own_ = ownAddress;
    sink_ = &out;
}

void TransportCore::close() {
    if (!isOpen()) {
        return;
    }
    for (std::uint16_t i = 0; i < table_.size(); ++i) {
        dropConnection(table_[i].address, true);
    }
    table_.clear();
    handshake_.requests.clear();
    slotsToAnswer_.clear();
    freeQueues();
    sentLastSecond_ = receivedLastSecond_ = 0;
    sink_ = nullptr;
}

void TransportCore::freeQueues() {
    for (RingQueue<InboundMessage*>* queue : {&delivered_, &remoteCalls_, &blockUpdates_}) {
        while (InboundMessage* message = queue->pop()) {
            inboundMessagePool().give(message);
        }
    }
}

// --- Datagrams in and out ---

void TransportCore::receive(const std::uint8_t* bytes, std::int32_t length, PeerAddress sender) {
    if (bytes == nullptr || length <= 0 || !isOpen()) {
        return;
    }
    ++socketTraffic_.datagramsIn;
    socketTraffic_.bytesIn += static_cast<std::uint64_t>(length);
    if (datagramHook_ != nullptr) {
        if (!datagramHook_->incoming(bytes, length, sender, hookSide_)) {
            ++withheldCounts_.refusedByHook;
        }
        askPass(datagramHook_->msUntilDue());
        return;
    }
    dispatchDatagram(sender, bytes, length);
}

void TransportCore::HookSide::toNetwork(const std::uint8_t* bytes, int length, PeerAddress to) {
    if (core_.sink_ != nullptr && bytes != nullptr && length > 0) {
        core_.sink_->sendDatagram(bytes, length, to);
    }
}

void TransportCore::HookSide::toCore(const std::uint8_t* bytes, int length, PeerAddress from) {
    if (core_.isOpen() && bytes != nullptr && length > 0) {
        core_.dispatchDatagram(from, bytes, length);
    }
}

void TransportCore::answerWhenCaughtUp(RemoteConnection& slot) {
    if (!slot.answerPending) {
        slot.answerPending = true;
        slotsToAnswer_.push_back(&slot);
    }
}

void TransportCore::caughtUp() {
    // Taken out first: what the acknowledgements let out may end a connection.
    std::vector<RemoteConnection*> answering;
    answering.swap(slotsToAnswer_);
    for (RemoteConnection* slot : answering) {
        slot->answerPending = false;
        if (slot->isFree()) {
            continue;  // dropped meanwhile
        }
        slot->delivery.acknowledgeNow(outlet_, slot->address, layerMtu());
        askPassFor(*slot);
    }
    answering.clear();
    if (slotsToAnswer_.empty()) {
        slotsToAnswer_.swap(answering);  // keeps the storage
    }
}

// Anyone on the path can forge an answer, naming any destination, and a system that has gone
// draws one for every datagram still sent to it; so an answer ends no connection (its loss is
// reported once, when it falls silent, and a system that joined may rejoin its slot meanwhile),
// and the application hears of answers only once per question it asked itself: a join request
// still waiting for its answer, and a connection this peer made. Each costs a look at the slots
// and the pending requests, and no memory.
void TransportCore::portUnreachable(PeerAddress destination) {
    if (isOpen() && firstAnswerToOwnJoin(destination)) {
        queueLocal(MessageId::PortUnreachable, UnassignedAddress);
        return;
    }
    ++withheldCounts_.quietUnreachable;
}

bool TransportCore::firstAnswerToOwnJoin(PeerAddress destination) {
    if (destination.isUnassigned()) {
        return false;
    }
    if (RemoteConnection* slot = table_.find(destination)) {
        if (!slot->isOutgoing || slot->unreachableReported) {
            return false;
        }
        slot->unreachableReported = true;
        return true;
    }
    for (int position = 0; position < handshake_.requests.size(); ++position) {
        ConnectionRequestRecord& entry = handshake_.requests[position];
        if (entry.address == destination.binaryAddress && entry.port == destination.port &&
            !entry.unreachableReported) {
            entry.unreachableReported = true;
            return true;
        }
    }
    return false;
}

int TransportCore::layerMtu() const {
    return datagramHook_ == nullptr ? mtu_ : mtu_ - datagramHook_->overheadBytes();
}

int TransportCore::transmit(const std::uint8_t* bytes, std::int32_t length, PeerAddress to) {
    if (sink_ == nullptr) {
        return 0;
    }
    if (datagramHook_ != nullptr) {
        datagramHook_->outgoing(bytes, length, to, hookSide_);  // how it went is the hook's
        askPass(datagramHook_->msUntilDue());
        return 0;
    }
    return sink_->trySendDatagram(bytes, length, to);
}

void TransportCore::Outlet::sendDatagram(const std::uint8_t* bytes, int byteCount,
                                         PeerAddress remote) {
    ++core_.socketTraffic_.datagramsOut;
    core_.socketTraffic_.bytesOut += static_cast<std::uint64_t>(byteCount);
    if (core_.sink_ == nullptr) {
        return;
    }
    if (core_.datagramHook_ == nullptr) {
        core_.sink_->sendDatagram(bytes, byteCount, remote);  // batched by the sink, if it batches
        return;
    }
    core_.datagramHook_->outgoing(bytes, byteCount, remote, core_.hookSide_);
}

void TransportCore::Outlet::sendDatagrams(const PlatformDatagram* datagrams, int count) {
    if (core_.datagramHook_ != nullptr) {
        DatagramSink::sendDatagrams(datagrams, count);  // one by one, through the hook
        return;
    }
    for (int i = 0; i < count; ++i) {
        ++core_.socketTraffic_.datagramsOut;
        core_.socketTraffic_.bytesOut += static_cast<std::uint64_t>(datagrams[i].length);
    }
    if (core_.sink_ != nullptr) {
        core_.sink_->sendDatagrams(datagrams, count);
    }
}

void TransportCore::askPassFor(RemoteConnection& slot) {
    askPass(slot.delivery.msUntilTimedWork());
}

void TransportCore::askPass(std::uint32_t dueInMs) {
    if (dueInMs >= DeliveryLayer::NothingDueMs) {
        return;
    }
    const std::uint32_t at = nowMs() + dueInMs;
    if (!passAsked_ || isTimeBefore(at, passAskedAt_)) {
        passAskedAt_ = at;
        passAsked_ = true;
    }
}

std::uint32_t TransportCore::msUntilPassAsked() const {
    if (!passAsked_) {
        return DeliveryLayer::NothingDueMs;
    }
    const std::uint32_t now = nowMs();
    return isTimeBefore(now, passAskedAt_) ? passAskedAt_ - now : 0;
}

// --- Sending ---

const BitBuffer& TransportCore::encoded(const BitBuffer& message, BitBuffer& storage) {
    if (compression_ == nullptr) {
        return message;
    }
    compression_->countOutgoingBytes(message);
    return compression_->encodeOutgoing(message, storage) ? storage : message;
}

bool TransportCore::send(const BitBuffer& message, SendPriority priority, DeliveryMode mode,
                         std::uint8_t channel, PeerAddress target, bool broadcast, bool digest,
                         SendPace pace, bool* heldAny) {
    if (heldAny != nullptr) {
        *heldAny = false;
    }
    if (message.bytesUsed() == 0 || table_.size() == 0 || !isOpen()) {
        return false;
    }
    if (!broadcast && target.isUnassigned()) {
        return false;
    }
    // False when a recipient's send queue is full (its layer counts the refusal); the others
    // still get the message. A broadcast goes to everyone but the target, and to everyone with
    // no target.
    bool queued = true;
    for (std::uint16_t i = 0; i < table_.size(); ++i) {
        RemoteConnection& slot = table_[i];
        if (slot.isFree() || (broadcast ? slot.address == target : slot.address != target)) {
            continue;
        }
        bool held = false;
        queued = queueFor(slot, message, priority, mode, channel, digest, pace, held) && queued;
        if (held && heldAny != nullptr) {
            *heldAny = true;
        }
        if (!broadcast) {
            break;
        }
    }
    return queued;
}

bool TransportCore::queueFor(RemoteConnection& slot, const BitBuffer& message,
                             SendPriority priority, DeliveryMode mode, std::uint8_t channel,
                             bool digest, SendPace pace, bool& held) {
    BitBuffer storage(0);  // only when an outgoing code tree compresses into it
    const BitBuffer& outgoing = encoded(message, storage);
    const int limit = layerMtu();
    if (!slot.delivery.queueMessage(outgoing, priority, mode, channel, digest, limit)) {
        return false;
    }
    if (!sendsAtOnce_) {
        askPass(0);
        return true;
    }
    if (pace == SendPace::HoldPartial) {
        slot.delivery.holdPartialDatagrams(limit);
    } else {
        slot.delivery.releasePartialDatagrams();
    }
    // A held burst that has not filled its run has nothing to send yet; what else falls due goes
    // with the next update, the burst's end at the latest.
    if (pace == SendPace::Now || slot.delivery.heldRunFilled()) {
        slot.delivery.update(outlet_, slot.address, limit);
    }
    held = pace == SendPace::HoldPartial && slot.delivery.queuedForSending() > 0;
    askPassFor(slot);
    return true;
}

void TransportCore::sendRoundTripProbe(const std::uint8_t* bytes, std::int32_t length,
                                       PeerAddress target) {
    RemoteConnection* slot = table_.find(target);
    if (slot == nullptr) {
        return;
    }
    const BitBuffer view(bytes, length, false);
    BitBuffer storage(0);
    const BitBuffer& outgoing = encoded(view, storage);
    const int limit = layerMtu();
    if (!slot->delivery.queueRoundTripProbe(outgoing, limit)) {
        return;
    }
    if (!sendsAtOnce_) {
        askPass(0);
        return;
    }
    slot->delivery.update(outlet_, target, limit);
    askPassFor(*slot);
}

void TransportCore::sendBytes(const std::uint8_t* bytes, std::int32_t length, SendPriority priority,
                              DeliveryMode mode, PeerAddress target) {
    const BitBuffer view(bytes, length, false);  // reads the bytes in place
    send(view, priority, mode, 0, target, false, false);
}

void TransportCore::dropConnection(PeerAddress address, bool sendNotice) {
    RemoteConnection* slot = isOpen() ? table_.find(address) : nullptr;
    if (slot == nullptr) {
        return;
    }
    if (sendNotice) {
        const std::uint8_t notice = MessageId::LeaveNotice;
        sendBytes(&notice, 1, SendPriority::Urgent, DeliveryMode::BestEffort, address);
    }
    // Flush what is queued, the notice included, before the slot forgets the connection.
    slot->delivery.releasePartialDatagrams();
    slot->delivery.update(outlet_, address, layerMtu());
    ConnectionTable::free(*slot);
    if (datagramHook_ != nullptr) {
        datagramHook_->connectionEnded(address, hookSide_);
    }
}

// --- Plain queries ---

void TransportCore::setIncomingPassword(const std::uint8_t* bytes, std::int32_t length) {
    handshake_.incomingPassword.reset();
    if (bytes != nullptr && length > 0) {
        handshake_.incomingPassword.writeBytes(bytes, length);
    }
}

void TransportCore::copyIncomingPassword(std::uint8_t* out, std::int32_t length) const {
    if (out == nullptr || length <= 0) {
        return;
    }
    const int count = std::min(length, handshake_.incomingPassword.bytesUsed());
    if (count > 0) {
        std::memcpy(out, handshake_.incomingPassword.data(), static_cast<std::size_t>(count));
    }
}

std::uint16_t TransportCore::listConnections(PeerAddress* list, std::uint16_t capacity) const {
    std::uint16_t count = 0;
    for (std::uint16_t i = 0; i < table_.size(); ++i) {
        if (list != nullptr && count >= capacity) {
            break;
        }
        const PeerAddress address = table_[i].address;
        if (address.isUnassigned()) {
            continue;
        }
        if (list != nullptr) {
            list[count] = address;
        }
        ++count;
    }
    return count;
}

PeerAddress TransportCore::addressOfSlot(std::int32_t index) const {
    if (index < 0 || index >= table_.size()) {
        return UnassignedAddress;
    }
    return table_[static_cast<std::uint16_t>(index)].address;
}

bool TransportCore::readSlot(std::int32_t index, PeerAddress& address,
                             std::int16_t& roundTrip) const {
    if (index < 0 || index >= table_.size()) {
        return false;
    }
    const RemoteConnection& slot = table_[static_cast<std::uint16_t>(index)];
    address = slot.address;
    roundTrip = slot.pingSamples[slot.pingIndex].roundTrip;
    return !address.isUnassigned();
}

PeerAddress TransportCore::externalAddress(PeerAddress address) {
    RemoteConnection* slot = table_.find(address);
    return slot == nullptr ? UnassignedAddress : slot->externalAddress;
}

std::uint32_t TransportCore::connectionAge(PeerAddress address) {
    RemoteConnection* slot = table_.find(address);
    return slot == nullptr ? 0 : nowMs() - slot->connectedAt;
}

void TransportCore::setDatagramLimit(std::int32_t byteCount) {
    mtu_ = std::clamp(byteCount, DeliveryLayer::MinMtu, DeliveryLayer::MaxMtu);
}

// --- Statistics ---

bool TransportCore::connectionFigures(PeerAddress address, ConnectionFigures& out) {
    const RemoteConnection* slot = table_.find(address);
    if (slot == nullptr) {
        return false;
    }
    const DeliveryLayer& layer = slot->delivery;
    out.envelopesSent = layer.envelopesSent();
    out.envelopesResent = layer.envelopesResent();
    out.envelopesReceived = layer.envelopesReceived();
    out.datagramsSent = layer.datagramsSent();
    out.bytesSent = layer.bytesSent();
    out.bytesReceived = layer.bytesReceived();
    out.resendRatio = layer.resendRatio();
    out.awaitingAcknowledgement = layer.awaitingAcknowledgement();
    out.queuedForSending = layer.queuedForSending();
    out.lastRoundTripUs = slot->lastRoundTripUs;
    out.pingsSent = slot->pingsSent;
    out.pingReplies = slot->pingReplies;
    return true;
}

TransportCore::Totals TransportCore::totals() const {
    Totals sum;
    std::uint32_t envelopesSent = 0;
    std::uint32_t datagramsSent = 0;
    std::uint32_t envelopesResent = 0;
    std::uint32_t envelopesReceived = 0;
    std::uint32_t bytesSent = 0;
    std::uint32_t bytesReceived = 0;
    int sending = 0;
    for (std::uint16_t i = 0; i < table_.size(); ++i) {
        const RemoteConnection& slot = table_[i];
        if (slot.isFree()) {
            continue;
        }
        const DeliveryLayer& layer = slot.delivery;
        bytesSent += layer.bytesSent();
        bytesReceived += layer.bytesReceived();
        sum.awaitingAcknowledgement += layer.awaitingAcknowledgement();
        sum.windowTotal += layer.window();
        sum.queuedForSending += layer.queuedForSending();
        if (layer.bytesSent() == 0) {
            continue;
        }
        envelopesSent += layer.envelopesSent();
        datagramsSent += layer.datagramsSent();
        envelopesResent += layer.envelopesResent();
        envelopesReceived += layer.envelopesReceived();
        sum.averageResendRatio += layer.resendRatio();
        ++sending;
    }
    sum.averageResendRatio = sending == 0 ? 0.0 : sum.averageResendRatio / sending;
    sum.envelopesSent = static_cast<std::int32_t>(envelopesSent);
    sum.datagramsSent = static_cast<std::int32_t>(datagramsSent);
    sum.envelopesResent = static_cast<std::int32_t>(envelopesResent);
    sum.envelopesReceived = static_cast<std::int32_t>(envelopesReceived);
    sum.bytesSent = static_cast<std::int32_t>(bytesSent);
    sum.bytesReceived = static_cast<std::int32_t>(bytesReceived);
    return sum;
}

DeliveryDropCounts TransportCore::dropCounts() const {
    DeliveryDropCounts total;
    for (std::uint16_t i = 0; i < table_.size(); ++i) {
        if (table_[i].isFree()) {
            continue;
        }
        const DeliveryDropCounts counts = table_[i].delivery.dropCounts();
        total.malformedDatagrams += counts.malformedDatagrams;
        total.badNumbers += counts.badNumbers;
        total.digestFailures += counts.digestFailures;
        total.duplicates += counts.duplicates;
        total.lateInOrderRepeats += counts.lateInOrderRepeats;
        total.staleLatest += counts.staleLatest;
        total.badSplitPieces += counts.badSplitPieces;
        total.evictedSplitPieces += counts.evictedSplitPieces;
        total.droppedHeldMessages += counts.droppedHeldMessages;
    }
    return total;
}

void TransportCore::updateRates() {
    const Totals now = totals();
    sentLastSecond_ = now.bytesSent - lastSent_;
    receivedLastSecond_ = now.bytesReceived - lastReceived_;
    lastSent_ = now.bytesSent;
    lastReceived_ = now.bytesReceived;
}
