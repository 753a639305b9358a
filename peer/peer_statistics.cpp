// Figures summed over the peer's connections. Each slot's lock is held while its layer is read,
// so a connection being dropped is never read half reset.

#include <mutex>

#include "peer/peer.h"

// Walks the slots up to maximumPeers and runs visit on each one in use, under that slot's lock.
// Only one slot is locked at a time, so a total is no snapshot of one instant: an earlier
// connection may move on while a later one is read. A stopped peer visits nothing, which leaves
// callers with zero totals.
template <typename Visit>
void Peer::forEachConnection(bool onlyThoseThatSent, Visit visit) {
    if (!isRunning()) {
        return;
    }
    const std::uint16_t slotCount = maximumPeers.load();
    for (std::uint16_t i = 0; i < slotCount; ++i) {
        RemoteConnection& slot = *connectionTable[i];
        std::lock_guard<Mutex> guard(slot.lock);
        if (slot.isFree() || (onlyThoseThatSent && slot.delivery.bytesSent() == 0)) {
            continue;
        }
        visit(slot.delivery);
    }
}

template <typename Counter>
std::int32_t Peer::sumOver(bool onlyThoseThatSent, Counter counter) {
    // Adding unsigned makes overflow wrap instead of being undefined, and the result is then read
    // as signed: two connections with 1,500,000,000 bytes each add up to 3,000,000,000 and come
    // back as -1,294,967,296.
    std::uint32_t sum = 0;
    forEachConnection(onlyThoseThatSent,
                      [&](const DeliveryLayer& delivery) { sum += counter(delivery); });
    return static_cast<std::int32_t>(sum);
}

// Each connection weighs the same however much it sent: ratios of 0.1 and 0.3 give 0.2. Those that
// have sent no bytes stay out of both sum and count, so they do not pull the average down.
double Peer::getAverageResendRatio() {
    double sum = 0.0;
    int count = 0;
    forEachConnection(true, [&](const DeliveryLayer& delivery) {
        sum += delivery.resendRatio();
        ++count;
    });
    return count == 0 ? 0.0 : sum / count;
}

std::int32_t Peer::getEnvelopesSent() {
    return sumOver(true, [](const DeliveryLayer& d) { return d.envelopesSent(); });
}

std::int32_t Peer::getDatagramsSent() {
    return sumOver(true, [](const DeliveryLayer& d) { return d.datagramsSent(); });
}

std::int32_t Peer::getEnvelopesResent() {
    return sumOver(true, [](const DeliveryLayer& d) { return d.envelopesResent(); });
}

std::int32_t Peer::getEnvelopesReceived() {
    return sumOver(true, [](const DeliveryLayer& d) { return d.envelopesReceived(); });
}

std::int32_t Peer::getBytesSent() {
    return sumOver(false, [](const DeliveryLayer& d) { return d.bytesSent(); });
}

std::int32_t Peer::getBytesReceived() {
    return sumOver(false, [](const DeliveryLayer& d) { return d.bytesReceived(); });
}

std::int32_t Peer::getAwaitingAcknowledgement() {
    return sumOver(false, [](const DeliveryLayer& d) {
        return static_cast<std::uint32_t>(d.awaitingAcknowledgement());
    });
}

// Loads a figure kept on the peer itself, so it takes no slot lock and does not depend on the peer
// running.
std::int32_t Peer::getBytesSentLastSecond() {
    return bytesSentLastSecond.load();
}

std::int32_t Peer::getBytesReceivedLastSecond() {
    return bytesReceivedLastSecond.load();
}

std::int32_t Peer::getWindowTotal() {
    return sumOver(false,
                   [](const DeliveryLayer& d) { return static_cast<std::uint32_t>(d.window()); });
}

std::int32_t Peer::getQueuedForSending() {
    return sumOver(false, [](const DeliveryLayer& d) {
        return static_cast<std::uint32_t>(d.queuedForSending());
    });
}

DeliveryDropCounts Peer::getDropCounts() {
    DeliveryDropCounts total;
    forEachConnection(false, [&](const DeliveryLayer& delivery) {
        // Added field by field: a new field in DeliveryDropCounts needs its own line here to reach
        // the total.
        const DeliveryDropCounts counts = delivery.dropCounts();
        total.malformedDatagrams += counts.malformedDatagrams;
        total.badNumbers += counts.badNumbers;
        total.digestFailures += counts.digestFailures;
        total.duplicates += counts.duplicates;
        total.lateInOrderRepeats += counts.lateInOrderRepeats;
        total.staleLatest += counts.staleLatest;
        total.badSplitPieces += counts.badSplitPieces;
        total.evictedSplitPieces += counts.evictedSplitPieces;
        total.droppedHeldMessages += counts.droppedHeldMessages;
    });
    return total;
}

// The four loads are separate and relaxed, so a datagram counted meanwhile may show in one figure
// and not yet in another.
Peer::SocketTraffic Peer::getSocketTraffic() const {
    return {datagramsIn.load(std::memory_order_relaxed), bytesIn.load(std::memory_order_relaxed),
            datagramsOut.load(std::memory_order_relaxed), bytesOut.load(std::memory_order_relaxed)};
}

Peer::WithheldCounts Peer::getWithheldCounts() const {
    return {quietUnreachable.load(std::memory_order_relaxed),
            forgedNotices.load(std::memory_order_relaxed)};
}
