// The path MTU search (TimingRules::pathMtuCeiling): probes that may be lost without harm, a
// search to the largest datagram that gets through, and a fall-back to the owner's limit when
// larger datagrams stop getting through.

#include <algorithm>
#include <memory>

#include "delivery/delivery_layer.h"
#include "delivery/wrap_around.h"

bool DeliveryLayer::pathSearchOn() const {
    return pathCeiling() > baseMtu_;
}

int DeliveryLayer::pathCeiling() const {
    return std::min(rules_.pathMtuCeiling, MaxMtu);
}

void DeliveryLayer::resetPathSearch() {
    path_ = PathSearch{};
    hasAckedNumber_ = false;
    datagramSizes_.clear();
    datagramSizes_.shrink_to_fit();
}

void DeliveryLayer::startPathSearch(std::uint32_t now) {
    if (datagramSizes_.empty()) {
        datagramSizes_.assign(DatagramSizesKept, 0);
    }
    path_ = PathSearch{};
    path_.started = true;
    path_.high = pathCeiling();
    path_.nextProbeAt = now;
}

// A probe repeats a number the remote system took in, so it reads as a repeat there, never as a
// new message: only while that number lies well within the span its duplicate filter tells
// repeats in (a flood of unacknowledged messages since may have moved the numbering on).
bool DeliveryLayer::pathProbeNumberUsable() const {
    return hasAckedNumber_ && numberDistance(lastAckedNumber_, nextNumber_) < MaxNumberSpan / 2;
}

// Twice the resend time-out: the answer to a probe comes like any acknowledgement, held as long
// as the remote system holds its acknowledgements, which the time-out allows for.
std::uint32_t DeliveryLayer::pathProbeWaitMs() const {
    const std::uint32_t timeout =
        rules_.resend == ResendRule::RoundTrip ? plainTimeoutMs_ : resendTimeoutMs_;
    return std::max<std::uint32_t>(2 * timeout, 10);
}

std::uint32_t DeliveryLayer::pathWorkAt(std::uint32_t now) const {
    std::uint32_t at = now + NothingDueMs;
    if (!pathSearchOn() || !path_.started || connectionLost_) {
        return at;
    }
    if (path_.probing) {
        at = path_.probeSentAt + pathProbeWaitMs();
    } else if (path_.resting || pathProbeNumberUsable()) {
        at = path_.nextProbeAt;
    }
    return at;
}

// What time alone moves on: a probe given up, the rest over.
void DeliveryLayer::pathSearchStep(std::uint32_t now) {
    PathSearch& search = path_;
    if (search.probing && now - search.probeSentAt >= pathProbeWaitMs()) {
        search.probing = false;
        if (search.doubted > 0) {
            if (++search.tries >= PathProbeTries) {
                // A black hole: what no longer gets through is searched below it.
                ++pathFallBacks_;
                search.high = search.doubted - 1;
                search.doubted = 0;
                search.tries = 0;
            }
        } else if (search.ceilingFirst) {
            search.ceilingFirst = false;  // one try only: the halving may come back to it
        } else if (++search.tries >= PathProbeTries) {
            search.high = search.probeSize - 1;
            search.tries = 0;
        }
        search.nextProbeAt = now;
    }
    if (search.resting && !isTimeBefore(now, search.nextProbeAt)) {
        search.resting = false;
        search.high = pathCeiling();
        search.ceilingFirst = true;
        search.tries = 0;
    }
    if (!search.probing && !search.resting && search.doubted == 0 && search.high <= pathMtu()) {
        search.resting = true;
        search.nextProbeAt = now + PathSearchRestMs;
    }
}

void DeliveryLayer::runPathSearch(DatagramSink& sink, PeerAddress remote, std::uint32_t now) {
    if (!path_.started || connectionLost_) {
        return;
    }
    pathSearchStep(now);
    if (!path_.probing && !path_.resting && !isTimeBefore(now, path_.nextProbeAt) &&
        pathProbeNumberUsable()) {
        sendPathProbe(sink, remote, now);
    }
}

void DeliveryLayer::sendPathProbe(DatagramSink& sink, PeerAddress remote, std::uint32_t now) {
    PathSearch& search = path_;
    const int low = pathMtu();
    const int size = search.doubted > 0    ? search.doubted
                     : search.ceilingFirst ? search.high
                                           : low + (search.high - low + 1) / 2;

    // Number, the flags and mode, the split flag and the bit length take 38 bits, so the data
    // starts at byte 5 and runs to the end of the datagram.
    constexpr int ProbeHeaderBytes = 5;
    Envelope probe;
    probe.number = lastAckedNumber_;
    probe.mode = DeliveryMode::Guaranteed;
    const int dataBytes = size - IpUdpOverhead - ProbeHeaderBytes;
    probe.bitLength = static_cast<std::uint32_t>(8 * dataBytes);
    probe.data = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(dataBytes));
    BitBuffer buffer(size);
    writeEnvelope(buffer, probe);

    search.probing = true;
    search.probeSize = size;
    search.probeNumber = probe.number;
    search.probeSentAt = now;
    ++pathProbesSent_;
    datagramBeingBuilt_ = datagramsSent_ + 1;
    markDatagram(datagramBeingBuilt_, 0);  // it carries nothing that is resent
    bytesSent_ += static_cast<std::uint32_t>(buffer.bytesUsed() + IpUdpOverhead);
    sendDatagram(sink, remote, buffer);
}

// Every acknowledgement: the answer to the probe out, or a message of the remote system's own;
// acknowledged is the envelope it released, if any.
void DeliveryLayer::notePathAcknowledgement(std::uint16_t number, const Envelope* acknowledged,
                                            std::uint32_t now) {
    if (acknowledged != nullptr) {
        // Best one that went once: more sends of it, duplicated or held back on the way, are
        // more acknowledgements that could come after a probe and pass for its answer.
        if ((!acknowledged->resent && acknowledged->copiesSent == 0) || !pathProbeNumberUsable()) {
            hasAckedNumber_ = true;
            lastAckedNumber_ = number;
        }
        if (path_.largeLosses > 0 && lastDatagramBytes(*acknowledged) >= path_.smallestLost) {
            path_.largeLosses = 0;
        }
        if (!path_.started && pathSearchOn()) {
            startPathSearch(now);
        }
        return;
    }
    // An acknowledgement of the probe's number that left the remote system before the probe
    // reached it answers an earlier send: one that comes sooner than half a round trip is no
    // answer.
    PathSearch& search = path_;
    if (!search.probing || number != search.probeNumber ||
        (hasRoundTrip_ && std::int64_t{now - search.probeSentAt} * 1000 < smoothedRttUs_ / 2)) {
        return;
    }
    search.probing = false;
    search.confirmed = std::max(search.confirmed, search.probeSize);
    search.tries = 0;
    search.nextProbeAt = now;
    if (search.doubted > 0) {
        // Loss at random: the search goes on as it stood.
        search.doubted = 0;
        search.high = search.heldHigh;
        search.resting = search.heldResting;
        if (search.resting) {
            search.nextProbeAt = search.heldNextProbeAt;
        }
        return;
    }
    search.ceilingFirst = false;
    pathSearchStep(now);
}

void DeliveryLayer::notePathResend(const Envelope& envelope, std::uint32_t now) {
    if (!path_.started || path_.confirmed <= baseMtu_) {
        return;
    }
    // Only a datagram of the size in use says anything about it: one larger went before a
    // fall-back, and one no larger than the owner's limit gets through every path.
    const int bytes = lastDatagramBytes(envelope);
    if (bytes <= baseMtu_ || bytes > pathMtu() || envelope.lastDatagram == path_.lastLost) {
        return;
    }
    path_.lastLost = envelope.lastDatagram;
    if (path_.largeLosses == 0) {
        path_.smallestLost = bytes;
        path_.firstLossAt = now;
    }
    path_.smallestLost = std::min(path_.smallestLost, bytes);
    if (++path_.largeLosses < BlackHoleResends || now - path_.firstLossAt < pathProbeWaitMs() / 2) {
        return;
    }
    // Datagrams of that size may no longer get through: a size every path carries until a probe
    // says.
    PathSearch& search = path_;
    search.doubted = search.confirmed;
    search.heldHigh = search.high;
    search.heldResting = search.resting;
    search.heldNextProbeAt = search.nextProbeAt;
    search.confirmed = 0;
    search.probing = false;
    search.resting = false;
    search.ceilingFirst = false;
    search.tries = 0;
    search.nextProbeAt = now;
    search.largeLosses = 0;
}

void DeliveryLayer::markDatagram(std::uint32_t index, int bytes) {
    if (!datagramSizes_.empty()) {
        datagramSizes_[index % DatagramSizesKept] = static_cast<std::uint16_t>(bytes);
    }
}

int DeliveryLayer::lastDatagramBytes(const Envelope& envelope) const {
    if (datagramSizes_.empty() || envelope.lastDatagram == 0 ||
        datagramsSent_ - envelope.lastDatagram >= DatagramSizesKept) {
        return 0;
    }
    return datagramSizes_[envelope.lastDatagram % DatagramSizesKept];
}
