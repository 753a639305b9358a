/*
 * Runs several peers from the caller's one thread. Each peer gets a seat, which holds its socket
 * and is the sink for its datagrams, and an entry at the same index in the socket list. A turn of
 * the caller's loop runs the passes that are due, then waits no longer than the nearest one and
 * hands arrivals to their seats.
 */
#include "peer/loop_driver.h"

#include <algorithm>

#include "delivery/delivery_layer.h"
#include "foundation/platform.h"
#include "peer/peer.h"

LoopDriver::LoopDriver() = default;

LoopDriver::~LoopDriver() = default;

std::uint16_t LoopDriver::add(Peer& peer, std::uint16_t port, std::uint16_t slots) {
    if (static_cast<int>(seats_.size()) >= UdpSocket::MaxWaitedSockets) {
        return 0;
    }
    const SocketHandle socket = UdpSocket::createBoundSocket(port);
    if (socket == InvalidSocket) {
        return 0;
    }
    // Read before adopt, which closes the socket when the peer cannot start.
    const std::uint16_t bound = UdpSocket::localPort(socket);
    return adopt(peer, socket, slots) ? bound : 0;
}

bool LoopDriver::adopt(Peer& peer, SocketHandle bound, std::uint16_t slots) {
    // The seat takes the socket before the checks, so a full driver closes it too.
    auto seat = std::make_unique<DrivenSocket>(peer, bound);
    if (static_cast<int>(seats_.size()) >= UdpSocket::MaxWaitedSockets ||
        !peer.startDriven(
            slots, PeerAddress{Peer::firstLocalAddress(), UdpSocket::localPort(bound)}, *seat)) {
        return false;  // the socket closes with seat
    }
    seats_.push_back(std::move(seat));
    sockets_.push_back(bound);
    return true;
}

void LoopDriver::runDue() {
    for (const auto& seat : seats_) {
        if (seat->peer().isRunning() && seat->peer().msUntilDue() == 0) {
            seat->peer().updateOnce();
        }
    }
}

std::uint32_t LoopDriver::msUntilDue() const {
    std::uint32_t wait = DeliveryLayer::NothingDueMs;
    for (const auto& seat : seats_) {
        if (seat->peer().isRunning()) {
            wait = std::min(wait, seat->peer().msUntilDue());
        }
    }
    return wait;
}

void LoopDriver::receive(int timeoutMs) {
    // With a pass due in 12 ms and a timeout of 50 the wait is 12; a pass already due makes it 0.
    const int waitMs = std::clamp(static_cast<int>(std::min<std::uint32_t>(
                                      msUntilDue(), static_cast<std::uint32_t>(timeoutMs))),
                                  0, timeoutMs);
    bool ready[UdpSocket::MaxWaitedSockets] = {};
    if (UdpSocket::waitForAny(sockets_.data(), static_cast<int>(sockets_.size()), waitMs, ready) !=
        0) {
        platformSleepMs(static_cast<std::uint32_t>(waitMs));  // the wait still takes its time
        return;
    }
    for (std::size_t i = 0; i < seats_.size(); ++i) {
        if (ready[i]) {
            seats_[i]->takeQueued(burst_);
        }
    }
}
