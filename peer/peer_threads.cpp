// The peer's two entry points and the two worker threads that feed them. receiveDatagram hands
// a datagram to the handshake or to its connection's delivery layer, sends what that lets out,
// and hands what the datagram completed to the transport's own handlers or to the application's
// receive queue, so a message passes no other thread on its way in. updateOnce drives every
// connection's delivery layer for what falls due with time: resends, held acknowledgements,
// pings and the loss rules. The receive thread only waits on the socket for datagrams, and the
// update thread only waits for work or for time to pass.

#include <algorithm>
#include <chrono>
#include <mutex>

#include "delivery/wrap_around.h"
#include "foundation/inbound_message_pool.h"
#include "foundation/small_blocks.h"
#include "foundation/thread_own.h"
#include "peer/peer.h"

namespace {
constexpr std::uint32_t RateIntervalMs = 1000;

// What the receive path of one peer hands over on this thread while it harvests one connection,
// or handles the datagrams of one received burst: the records go into the receive queue
// together, under one lock, and its waiters are told once, after the last, rather than woken for
// each.
// A handler may make another peer's receive path run on this thread, and that one this peer's
// again: the batches form a chain, and a peer's inner harvest adds to its outer batch, so that
// what it hands over never overtakes what the outer one took first.
struct HandOverBatch {
    static constexpr int Capacity = 64;
    const Peer* peer = nullptr;
    HandOverBatch* outer = nullptr;
    InboundMessage* records[Capacity] = {};
    int count = 0;
};
thread_local HandOverBatch* handOverBatches = nullptr;  // the innermost

HandOverBatch* batchOf(const Peer* peer) {
    for (HandOverBatch* batch = handOverBatches; batch != nullptr; batch = batch->outer) {
        if (batch->peer == peer) {
            return batch;
        }
    }
    return nullptr;
}

// The notices a peer raises for its own application alone. None travels through a connection:
// JoinAccepted and NoFreeSlots go raw, outside any, and NewConnection only as the 9-byte message
// that the transport takes in itself. A delivered message that bears one, or a LeaveNotice behind
// a Timestamp prefix (on which the transport does not act), would tell the application of an
// arrival, a departure or a fault that never happened: a game would free the slot of a
// connection that stays open, or kick its sender.
bool isLocalNotice(std::uint8_t id) {
    switch (id) {
        case MessageId::JoinAccepted:
        case MessageId::Rejoined:
        case MessageId::NewConnection:
        case MessageId::NoFreeSlots:
        case MessageId::ConnectionDropped:
        case MessageId::TamperedMessage:
        case MessageId::PortUnreachable:
            return true;
        default:
            return false;
    }
}

// A delivered message, not taken in by the transport, that the application would read as a
// local notice: by byte 0, or by the identifier behind a Timestamp prefix.
bool posesAsNotice(const std::uint8_t* data, std::int32_t byteLength) {
    if (isLocalNotice(data[0])) {
        return true;
    }
    if (data[0] != MessageId::Timestamp || byteLength <= MessageId::TimestampPrefixBytes) {
        return false;
    }
    const std::uint8_t id = data[MessageId::TimestampPrefixBytes];
    return isLocalNotice(id) || id == MessageId::LeaveNotice;
}

// The datagrams waiting on one thread, and the peer whose SendBatchScope holds them.
struct PendingSends {
    const Peer* holder = nullptr;
    SendBatch batch;
};

// The calling thread's pending sends; null once the thread's end has freed them, so that a peer
// used from a destructor that runs after that (at the thread's or the process's exit) sends at
// once.
PendingSends* pendingSendsOfThisThread() {
    return ownOfThisThread<PendingSends>();
}
}  // namespace

// --- Receive thread ---

void Peer::receiveLoop() {
    receiveThreadRunning.store(true);
    {
        std::lock_guard<std::mutex> guard(answerLock);
        slotsToAnswer.clear();  // the slots of an earlier run are gone
        answersWaiting.store(false, std::memory_order_relaxed);
    }
    ReceiveBurst burst;
    burst.setLookAgainUs(lookAgainUs.load());
    while (!endThreads.load()) {
        const int result = UdpSocket::receiveAndDispatch(socket.load(), *this, burst);
        if (result == 0) {
            continue;
        }
        if (result == PortUnreachableError) {
            continue;  // each answer went to onPortUnreachable
        }
        if (endThreads.exchange(true)) {
            break;  // a shutdown is under way; the error is its closing of the socket
        }
        receiveThreadRunning.store(false);
        stopFromReceiveThread();
        return;
    }
    receiveThreadRunning.store(false);
}

void Peer::onDatagram(const std::uint8_t* bytes, int length, PeerAddress sender) {
    const SendBatchScope sends(*this);  // the acknowledgements and what they let out
    takeDatagram(bytes, length, sender);
}

void Peer::onDatagrams(const PlatformReceived* datagrams, int count) {
    // What the whole burst lets out goes together, and what it completes reaches the receive
    // queue together, with one wake-up for the application.
    const SendBatchScope sends(*this);
    handOverTogether([&] {
        for (int i = 0; i < count; ++i) {
            takeDatagram(datagrams[i].buffer, datagrams[i].length,
                         PeerAddress{datagrams[i].binaryAddress, datagrams[i].port});
        }
    });
}

void Peer::takeDatagram(const std::uint8_t* bytes, int length, PeerAddress sender) {
    datagramsIn.fetch_add(1, std::memory_order_relaxed);
    bytesIn.fetch_add(static_cast<std::uint64_t>(length), std::memory_order_relaxed);
    if (endThreads.load()) {
        return;  // the wake-up byte of a shutdown, or anything that raced with it
    }
    dispatchDatagram(sender, bytes, length);
}

void Peer::answerWhenCaughtUp(RemoteConnection& slot) {
    std::lock_guard<std::mutex> guard(answerLock);
    if (!slot.answerPending) {
        slot.answerPending = true;
        slotsToAnswer.push_back(&slot);
        answersWaiting.store(true, std::memory_order_relaxed);
    }
}

void Peer::onCaughtUp() {
    const SendBatchScope sends(*this);  // one call for every connection answered
    {
        std::lock_guard<std::mutex> guard(answerLock);
        slotsAnswering.swap(slotsToAnswer);
        for (RemoteConnection* slot : slotsAnswering) {
            slot->answerPending = false;
        }
        answersWaiting.store(false, std::memory_order_relaxed);
    }
    std::uint32_t dueInMs = DeliveryLayer::NothingDueMs;
    for (RemoteConnection* slot : slotsAnswering) {
        std::lock_guard<Mutex> guard(slot->lock);
        const PeerAddress address = slot->address();
        if (address.isUnassigned()) {
            continue;  // dropped meanwhile
        }
        slot->delivery.acknowledgeNow(*this, address, datagramLimit.load());
        dueInMs = std::min(dueInMs, slot->delivery.msUntilWork());
    }
    slotsAnswering.clear();
    if (dueInMs != DeliveryLayer::NothingDueMs) {
        wakeUpdate(dueInMs);
    }
}

void Peer::receiveDatagram(const std::uint8_t* bytes, std::int32_t length, PeerAddress sender) {
    if (bytes == nullptr || length <= 0) {
        return;
    }
    onDatagram(bytes, length, sender);
}

void Peer::receiveCaughtUp() {
    if (awaitsCaughtUp()) {
        onCaughtUp();
    }
}

void Peer::onPortUnreachable(PeerAddress destination) {
    receivePortUnreachable(destination);
}

// Anyone on the path can forge an answer, naming any destination, and a system that has gone
// draws one for every datagram still sent to it; so an answer ends no connection (its loss is
// reported once, when it falls silent, and a system that joined may rejoin its slot meanwhile),
// and the application hears of answers only once per question it asked itself: a join request
// still waiting for its answer, and a connection this peer made. An answer about a system that
// joined this peer, about anyone else (a refusal's address, a slot freed since), or that the
// platform could not attribute is only counted. Each costs a look at the slots and the pending
// requests, and no memory.
void Peer::receivePortUnreachable(PeerAddress destination) {
    if (firstAnswerToOwnJoin(destination)) {
        queueLocal(MessageId::PortUnreachable, UnassignedAddress);
        return;
    }
    quietUnreachable.fetch_add(1, std::memory_order_relaxed);
}

bool Peer::firstAnswerToOwnJoin(PeerAddress destination) {
    if (destination.isUnassigned()) {
        return false;
    }
    if (RemoteConnection* slot = findSlot(destination)) {
        return slot->isOutgoing.load() && !slot->unreachableReported.exchange(true);
    }
    std::lock_guard<Mutex> guard(requestListLock);
    for (int position = 0; position < requestList.size(); ++position) {
        ConnectionRequestRecord& entry = requestList[position];
        if (entry.address == destination.binaryAddress && entry.port == destination.port &&
            !entry.unreachableReported) {
            entry.unreachableReported = true;
            return true;
        }
    }
    return false;
}

void Peer::sendDatagram(const std::uint8_t* bytes, int byteCount, PeerAddress remote) {
    datagramsOut.fetch_add(1, std::memory_order_relaxed);
    bytesOut.fetch_add(static_cast<std::uint64_t>(byteCount), std::memory_order_relaxed);
    PendingSends* pending = pendingSendsOfThisThread();
    if (pending == nullptr || pending->holder != this) {
        transmit(bytes, byteCount, remote);
        return;
    }
    if (!pending->batch.fits(byteCount)) {
        sendBatched(pending->batch);
    }
    pending->batch.add(bytes, byteCount, remote);
}

Peer::SendBatchScope::SendBatchScope(Peer& peer) : owner(peer), claimed(false) {
    PendingSends* pending = pendingSendsOfThisThread();
    if (pending != nullptr && pending->holder == nullptr) {
        pending->holder = &peer;
        claimed = true;
    }
}

Peer::SendBatchScope::~SendBatchScope() {
    PendingSends* pending = pendingSendsOfThisThread();
    if (pending == nullptr) {
        return;
    }
    if (pending->holder == &owner && !pending->batch.isEmpty()) {
        owner.sendBatched(pending->batch);
    }
    if (claimed) {
        pending->holder = nullptr;
    }
}

void Peer::sendBatched(SendBatch& batch) {
    if (network != nullptr) {
        network->sendDatagrams(batch.datagrams(), batch.count());
    } else {
        UdpSocket::sendBatch(socket.load(), batch.datagrams(), batch.count());
    }
    batch.clear();
}

int Peer::transmit(const std::uint8_t* bytes, std::int32_t length, PeerAddress to) {
    if (network != nullptr) {
        network->sendDatagram(bytes, length, to);
        return 0;
    }
    return UdpSocket::sendTo(socket.load(), bytes, length, to.binaryAddress, to.port);
}

// --- Update thread ---

void Peer::updateLoop() {
    updateThreadRunning.store(true);
    while (!endThreads.load()) {
        updateOnce();
        updatePassCount.fetch_add(1);
        if (threadMode.load() == 0) {
            waitForWork();
        }
    }
    updateThreadRunning.store(false);
}

void Peer::updateOnce() {
    const SendBatchScope sends(*this);  // one call for the whole pass
    // Every slot's held datagram goes in this pass; one held after its slot was passed
    // notes its burst again.
    burstHold.take();
    passAsked.store(false);
    const std::uint32_t now = nowMs();
    const std::uint16_t slotCount = maximumPeers.load();
    for (std::uint16_t i = 0; i < slotCount; ++i) {
        updateSlot(*connectionTable[i], now);
    }
    repeatJoinRequests(now);
    if (ratesTimer.fire(now, RateIntervalMs)) {
        updateRates(lastTotals);
    }
}

std::uint32_t Peer::msUntilUpdate() {
    std::uint32_t wait = idleWaitMs.load();
    bool connected = false;
    const std::uint16_t slotCount = maximumPeers.load();
    for (std::uint16_t i = 0; i < slotCount; ++i) {
        RemoteConnection& slot = *connectionTable[i];
        if (slot.isFree()) {
            continue;
        }
        connected = true;
        std::lock_guard<Mutex> guard(slot.lock);
        const std::uint32_t untilWork = slot.delivery.msUntilWork();
        // Right after a pass the layer has done what it could; a layer that still answers 0
        // cannot tell when its next work falls due, and whatever arrives meanwhile wakes the
        // thread (wakeUpdate), so 0 does not shorten the wait.
        if (untilWork > 0 && untilWork < wait) {
            wait = untilWork;
        }
    }
    if (!connected) {
        std::lock_guard<Mutex> guard(requestListLock);
        if (requestList.isEmpty()) {
            wait = std::max(wait, UnconnectedWaitMs);
        }
    }
    return wait;
}

void Peer::waitForWork() {
    const std::uint32_t waitMs = msUntilUpdate();
    std::unique_lock<Mutex> guard(wakeLock);
    if (wakeRequested || endThreads.load()) {
        wakeRequested = false;
        return;
    }
    sleepsUntil.store(nowMs() + waitMs);
    updateSleeping.store(true);
    sleepUntilWork(guard, waitMs);
    updateSleeping.store(false);
    wakeRequested = false;
}

void Peer::sleepUntilWork(std::unique_lock<Mutex>& guard, std::uint32_t waitMs) {
    using std::chrono::steady_clock;
    const steady_clock::time_point deadline =
        steady_clock::now() + std::chrono::milliseconds(waitMs);
    // A time source that stood still while the process clock moved on is a test's clock at rest:
    // a burst then waits for the pass at the deadline rather than for microseconds that never
    // pass.
    std::int64_t lookedAtUs = BurstHold::LongAgo;
    steady_clock::time_point lookedAt;
    while (!wakeRequested && !endThreads.load()) {
        steady_clock::time_point until = deadline;
        // The clock is read only while something is held; a hold noted after this look wakes
        // the wait (noteBurstHeld takes wakeLock, which this loop holds until it waits).
        const bool held = burstHold.anyHeld();
        const std::int64_t nowUs = held ? time.nowUs() : 0;
        const std::int64_t dueAtUs = held ? burstHold.dueAtUs(nowUs) : BurstHold::NoneHeld;
        if (dueAtUs != BurstHold::NoneHeld) {
            if (nowUs >= dueAtUs) {
                return;
            }
            const steady_clock::time_point realNow = steady_clock::now();
            const bool atRest = nowUs == lookedAtUs &&
                                realNow - lookedAt >= std::chrono::microseconds(BurstHold::GapUs);
            if (!atRest) {
                until = std::min(until, realNow + std::chrono::microseconds(dueAtUs - nowUs));
            }
            if (nowUs != lookedAtUs) {
                lookedAtUs = nowUs;
                lookedAt = realNow;
            }
        }
        // Woken early by a burst's first held datagram (noteBurstHeld), the loop looks again.
        workArrived.wait_until(guard, until);
        if (steady_clock::now() >= deadline) {
            return;
        }
    }
}

void Peer::noteBurstHeld(std::int64_t nowUs) {
    if (!burstHold.note(nowUs)) {
        return;  // the update thread already knows of a held datagram
    }
    // A sleeping thread looks at its wake-up time again; one that is not asleep finds the held
    // datagram before it next sleeps.
    std::lock_guard<Mutex> guard(wakeLock);
    if (updateSleeping.load()) {
        workArrived.notify_one();
    }
}

void Peer::wakeUpdate(std::uint32_t dueInMs) {
    if (network != nullptr) {
        // Driven: kept for the caller (msUntilPassAsked). Only the thread that drives the peer
        // asks, so the two stores need no more care.
        const std::uint32_t at = nowMs() + dueInMs;
        if (!passAsked.load() || isTimeBefore(at, passAskedAt.load())) {
            passAskedAt.store(at);
            passAsked.store(true);
        }
        return;
    }
    if (threadMode.load() != 0) {
        return;
    }
    // A thread asleep is only woken for work due before it would wake by itself; one that is
    // not asleep finds the request when it next means to sleep, and makes another pass first.
    if (updateSleeping.load() && dueInMs > 0 &&
        !isTimeBefore(nowMs() + dueInMs, sleepsUntil.load())) {
        return;
    }
    {
        std::lock_guard<Mutex> guard(wakeLock);
        // A thread not yet waiting finds the request before it waits, and one already notified
        // has the request pending: only the first request to a waiting thread notifies it.
        if (wakeRequested || !updateSleeping.load()) {
            wakeRequested = true;
            return;
        }
        wakeRequested = true;
    }
    workArrived.notify_one();
}

std::uint32_t Peer::msUntilPassAsked() const {
    if (!passAsked.load()) {
        return DeliveryLayer::NothingDueMs;
    }
    const std::uint32_t at = passAskedAt.load();
    const std::uint32_t now = nowMs();
    return isTimeBefore(now, at) ? at - now : 0;
}

void Peer::updateRates(RateTotals& last) {
    const std::int32_t sent = getBytesSent();
    const std::int32_t received = getBytesReceived();
    bytesSentLastSecond.store(sent - last.sent);
    bytesReceivedLastSecond.store(received - last.received);
    last.sent = sent;
    last.received = received;
}

void Peer::updateSlot(RemoteConnection& slot, std::uint32_t now) {
    const PeerAddress address = slot.address();
    if (address.isUnassigned() || expireUnconfirmed(slot, address)) {
        return;
    }
    const bool pinging = periodicPing.load();
    bool lost = false;
    bool tampered = false;
    {
        std::lock_guard<Mutex> guard(slot.lock);
        if (slot.address() != address) {
            return;
        }
        slot.delivery.releasePartialDatagrams();
        slot.delivery.update(*this, address, datagramLimit.load());
        // An idle connection awaits no acknowledgement, so only silence tells that the remote
        // system is gone; while this peer pings, a live one answers.
        lost = slot.delivery.connectionLost() ||
               (pinging && isTimeBefore(slot.lastHeardAt.load() + rules.silenceLimitMs, now));
        tampered = slot.delivery.dataTampered();
    }
    if (lost) {
        onConnectionLost(slot, address);
        return;
    }
    if (tampered && !slot.tamperReported.exchange(true)) {
        // Once per connection; the envelope that failed was neither delivered nor acknowledged.
        onTampered(address);
    }
    answerHeldRejoin(slot, address, now);
    if (pinging && pingDue(slot, now)) {
        ping(address);
    }
}

bool Peer::pingDue(RemoteConnection& slot, std::uint32_t now) {
    std::lock_guard<Mutex> guard(slot.lock);
    // A confirmed connection that has gone quiet is pinged more often, so that a lossy link
    // still brings an answer well before the silence limit. A joiner not yet confirmed is not:
    // its address may be forged, and it is freed after UnconfirmedLifetimeMs anyway.
    const bool quiet = !slot.awaitingConfirmation.load() &&
                       isTimeBefore(slot.lastHeardAt.load() + rules.quietAfterMs, now);
    return slot.pingTimer.fire(now, quiet ? rules.quietPingIntervalMs : rules.pingIntervalMs);
}

void Peer::harvest(RemoteConnection& slot, PeerAddress address, BitBuffer& workBuffer) {
    handOverTogether([&] { takeAndDispatch(slot, address, workBuffer); });
}

template <typename Work>
void Peer::handOverTogether(Work&& work) {
    if (batchOf(this) != nullptr) {
        work();  // the outer one queues and announces
        return;
    }
    HandOverBatch batch;
    batch.peer = this;
    batch.outer = handOverBatches;
    handOverBatches = &batch;
    work();
    handOverBatches = batch.outer;
    if (batch.count > 0) {
        queueHandedOver(batch.records, batch.count);
        announceHandedOver();
    }
}

void Peer::takeAndDispatch(RemoteConnection& slot, PeerAddress address, BitBuffer& workBuffer) {
    for (;;) {
        std::unique_ptr<std::uint8_t[]> data;
        std::int32_t bitLength = 0;
        bool smallBlock = false;
        {
            // The lock only covers the taking: a handler may drop this very connection.
            std::lock_guard<Mutex> guard(slot.lock);
            if (slot.address() != address) {
                return;
            }
            bitLength = slot.delivery.takeDelivered(data, &smallBlock);
        }
        if (bitLength <= 0 || data == nullptr) {
            return;
        }
        std::int32_t byteLength = (bitLength + 7) / 8;
        // Decoding that outgrows the block puts the bytes in a new one, allocated before the old
        // one is freed: a block at the same address is still the small one.
        const std::uint8_t* const taken = data.get();
        expandDelivered(data, byteLength, bitLength, workBuffer);
        if (byteLength <= 0) {
            continue;
        }
        smallBlock = smallBlock && data.get() == taken;
        dispatchDelivered(slot, address, std::move(data), byteLength, bitLength, smallBlock);
    }
}

void Peer::dispatchDelivered(RemoteConnection& slot, PeerAddress sender,
                             std::unique_ptr<std::uint8_t[]> data, std::int32_t byteLength,
                             std::int32_t bitLength, bool smallBlock) {
    constexpr std::int32_t ControlLength = 9;
    switch (data[0]) {
        case MessageId::PingReply:
            if (byteLength == ControlLength) {
                onPingReply(slot, sender, data.get());
                return;
            }
            break;
        case MessageId::PingRequest:
            if (byteLength == ControlLength) {
                onPingRequest(sender, data.get());
                return;
            }
            break;
        case MessageId::NewConnection:
            if (byteLength == ControlLength) {
                onNewConnection(slot, sender, std::move(data), bitLength);
                return;
            }
            break;
        case MessageId::MemorySyncUpdate:
            if (byteLength > 2) {
                InboundMessage* record =
                    makeRecord(sender, std::move(data), byteLength, bitLength, smallBlock);
                std::lock_guard<Mutex> guard(syncQueueLock);
                syncQueue.push(record);
            }
            return;  // one or two bytes cannot hold an update
        case MessageId::LeaveNotice:
            onLeaveNotice(slot, sender, std::move(data), bitLength);
            return;
        case MessageId::StaticDataRequest:
            sendStaticData(sender);
            return;
        case MessageId::StaticData:
            onStaticData(slot, sender, std::move(data), byteLength, bitLength);
            return;
        case MessageId::RemoteCall:
            runRemoteCall(data.get(), byteLength, sender);
            return;
        default:
            break;
    }
    if (posesAsNotice(data.get(), byteLength)) {
        forgedNotices.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    handOver(sender, std::move(data), byteLength, bitLength, smallBlock);
}

// --- Receive queue ---

InboundMessage* Peer::makeRecord(PeerAddress sender, std::unique_ptr<std::uint8_t[]> data,
                                 std::int32_t byteLength, std::int32_t bitLength, bool smallBlock) {
    InboundMessage* record = inboundMessagePool().take();
    SmallBlocks::keep(std::move(record->loan.kept));
    record->loan.lent = smallBlock ? data.get() : nullptr;
    record->sender = sender;
    record->byteLength = byteLength;
    record->bitLength = bitLength;
    record->data = std::move(data);
    return record;
}

void Peer::handOver(PeerAddress sender, std::unique_ptr<std::uint8_t[]> data,
                    std::int32_t byteLength, std::int32_t bitLength, bool smallBlock) {
    InboundMessage* record = makeRecord(sender, std::move(data), byteLength, bitLength, smallBlock);
    HandOverBatch* const batch = batchOf(this);
    if (batch == nullptr) {
        queueHandedOver(&record, 1);
        announceHandedOver();
        return;
    }
    if (batch->count == HandOverBatch::Capacity) {
        queueHandedOver(batch->records, batch->count);  // the harvest announces them all
        batch->count = 0;
    }
    batch->records[batch->count++] = record;
}

void Peer::queueHandedOver(InboundMessage* const* records, int count) {
    std::lock_guard<std::mutex> guard(receiveQueueLock);
    for (int i = 0; i < count; ++i) {
        receiveQueue.push(records[i]);
    }
    receiveQueueHolds.store(true, std::memory_order_release);
}

void Peer::announceHandedOver() {
    messageQueued.notify_all();
    if (MessageSignal* signal = messageSignal.load()) {
        signal->raise();
    }
}

void Peer::queueLocal(std::uint8_t id, PeerAddress sender) {
    auto data = std::make_unique<std::uint8_t[]>(1);
    data[0] = id;
    handOver(sender, std::move(data), 1, 8);
}
