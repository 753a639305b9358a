// The peer's two worker threads: the receive thread, which waits on the socket and hands every
// datagram to the handshake or to its connection's delivery layer, and the update thread, which
// drives every connection's delivery layer and hands what they deliver to the transport's own
// handlers or to the application's receive queue.

#include <chrono>
#include <mutex>

#include "delivery/wrap_around.h"
#include "foundation/inbound_message_pool.h"
#include "peer/peer.h"

namespace {
constexpr std::uint32_t RateIntervalMs = 1000;
constexpr int WorkBufferBytes = 8000;
}  // namespace

// --- Receive thread ---

void Peer::receiveLoop() {
    receiveThreadRunning.store(true);
    while (!endThreads.load()) {
        const int result = UdpSocket::receiveAndDispatch(socket.load(), *this);
        if (result == 0) {
            continue;
        }
        if (result == PortUnreachableError) {
            // An earlier datagram of ours met a closed port; the platform does not say whose.
            queueLocal(MessageId::PortUnreachable, UnassignedAddress);
            continue;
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
    datagramsIn.fetch_add(1, std::memory_order_relaxed);
    bytesIn.fetch_add(static_cast<std::uint64_t>(length), std::memory_order_relaxed);
    if (endThreads.load()) {
        return;  // the wake-up byte of a shutdown, or anything that raced with it
    }
    dispatchDatagram(sender, bytes, length);
}

void Peer::sendDatagram(const std::uint8_t* bytes, int byteCount, PeerAddress remote) {
    datagramsOut.fetch_add(1, std::memory_order_relaxed);
    bytesOut.fetch_add(static_cast<std::uint64_t>(byteCount), std::memory_order_relaxed);
    UdpSocket::sendTo(socket.load(), bytes, byteCount, remote.binaryAddress, remote.port);
}

// --- Update thread ---

void Peer::updateLoop() {
    updateThreadRunning.store(true);
    BitBuffer workBuffer(WorkBufferBytes);
    const std::uint16_t slotCount = maximumPeers.load();
    PeriodicTimer ratesTimer;
    RateTotals lastTotals;
    while (!endThreads.load()) {
        const std::uint32_t now = nowMs();
        for (std::uint16_t i = 0; i < slotCount; ++i) {
            updateSlot(*connectionTable[i], now, workBuffer);
        }
        if (ratesTimer.fire(now, RateIntervalMs)) {
            updateRates(lastTotals);
        }
        if (threadMode.load() == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    updateThreadRunning.store(false);
}

void Peer::updateRates(RateTotals& last) {
    const std::int32_t sent = getBytesSent();
    const std::int32_t received = getBytesReceived();
    bytesSentLastSecond.store(sent - last.sent);
    bytesReceivedLastSecond.store(received - last.received);
    last.sent = sent;
    last.received = received;
}

void Peer::updateSlot(RemoteConnection& slot, std::uint32_t now, BitBuffer& workBuffer) {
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
        slot.delivery.update(*this, address, datagramLimit.load());
        // An idle connection awaits no acknowledgement, so only silence tells that the remote
        // system is gone; while this peer pings, a live one answers.
        lost = slot.delivery.connectionLost() ||
               (pinging && isTimeBefore(slot.lastHeardAt.load() + SilenceLimitMs, now));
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
    if (pinging && pingDue(slot, now)) {
        ping(address);
    }
    harvest(slot, address, workBuffer);
}

bool Peer::pingDue(RemoteConnection& slot, std::uint32_t now) {
    std::lock_guard<Mutex> guard(slot.lock);
    // A confirmed connection that has gone quiet is pinged more often, so that a lossy link
    // still brings an answer well before SilenceLimitMs. A joiner not yet confirmed is not:
    // its address may be forged, and it is freed after UnconfirmedLifetimeMs anyway.
    const bool quiet = !slot.awaitingConfirmation.load() &&
                       isTimeBefore(slot.lastHeardAt.load() + QuietAfterMs, now);
    return slot.pingTimer.fire(now, quiet ? QuietPingIntervalMs : PingIntervalMs);
}

void Peer::harvest(RemoteConnection& slot, PeerAddress address, BitBuffer& workBuffer) {
    for (;;) {
        std::unique_ptr<std::uint8_t[]> data;
        std::int32_t bitLength = 0;
        {
            // The lock only covers the taking: a handler may drop this very connection.
            std::lock_guard<Mutex> guard(slot.lock);
            if (slot.address() != address) {
                return;
            }
            bitLength = slot.delivery.takeDelivered(data);
        }
        if (bitLength <= 0 || data == nullptr) {
            return;
        }
        std::int32_t byteLength = (bitLength + 7) / 8;
        expandDelivered(data, byteLength, bitLength, workBuffer);
        if (byteLength <= 0) {
            continue;
        }
        dispatchDelivered(slot, address, std::move(data), byteLength, bitLength);
    }
}

void Peer::dispatchDelivered(RemoteConnection& slot, PeerAddress sender,
                             std::unique_ptr<std::uint8_t[]> data, std::int32_t byteLength,
                             std::int32_t bitLength) {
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
                InboundMessage* record = makeRecord(sender, std::move(data), byteLength, bitLength);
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
    handOver(sender, std::move(data), byteLength, bitLength);
}

// --- Receive queue ---

InboundMessage* Peer::makeRecord(PeerAddress sender, std::unique_ptr<std::uint8_t[]> data,
                                 std::int32_t byteLength, std::int32_t bitLength) {
    InboundMessage* record = inboundMessagePool().take();
    record->sender = sender;
    record->byteLength = byteLength;
    record->bitLength = bitLength;
    record->data = std::move(data);
    return record;
}

void Peer::handOver(PeerAddress sender, std::unique_ptr<std::uint8_t[]> data,
                    std::int32_t byteLength, std::int32_t bitLength) {
    InboundMessage* record = makeRecord(sender, std::move(data), byteLength, bitLength);
    {
        std::lock_guard<Mutex> guard(receiveQueueLock);
        receiveQueue.push(record);
    }
    messageQueued.notify_all();
}

void Peer::queueLocal(std::uint8_t id, PeerAddress sender) {
    auto data = std::make_unique<std::uint8_t[]>(1);
    data[0] = id;
    handOver(sender, std::move(data), 1, 8);
}
