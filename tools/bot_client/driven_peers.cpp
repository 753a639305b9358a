/*
 * Runs several peers on the caller's thread. Adding a peer binds and starts it, then each round
 * sends what is due and drains the sockets a shared wait marks ready. Index i means the same peer
 * in both lists and in the ready flags.
 */
#include "tools/bot_client/driven_peers.h"

#include "foundation/platform.h"
#include "peer/peer.h"

DrivenPeers::DrivenPeers() = default;

DrivenPeers::~DrivenPeers() = default;

std::uint16_t DrivenPeers::add(Peer& peer, std::uint16_t port) {
    // The cap keeps every index within the ready array in receive, which has exactly this many
    // entries.
    if (static_cast<int>(seats.size()) >= UdpSocket::MaxWaitedSockets) {
        return 0;
    }
    const SocketHandle socket = UdpSocket::createBoundSocket(port);
    if (socket == InvalidSocket) {
        return 0;
    }
    const std::uint16_t bound = UdpSocket::localPort(socket);
    auto seat = std::make_unique<DrivenSocket>(peer, socket);
    if (!peer.startDriven(1, PeerAddress{Peer::firstLocalAddress(), bound}, *seat)) {
        return 0;
    }
    // Both lists grow only here, after the peer has started, so they stay aligned.
    seats.push_back(std::move(seat));
    sockets.push_back(socket);
    return bound;
}

void DrivenPeers::update() {
    for (const auto& seat : seats) {
        seat->peer().updateOnce();
    }
}

void DrivenPeers::receive(int timeoutMs) {
    bool ready[UdpSocket::MaxWaitedSockets] = {};
    if (UdpSocket::waitForAny(sockets.data(), static_cast<int>(sockets.size()), timeoutMs, ready) !=
        0) {
        platformSleepMs(static_cast<std::uint32_t>(timeoutMs));  // the wait still takes its time
        return;
    }
    for (std::size_t i = 0; i < seats.size(); ++i) {
        if (ready[i]) {
            seats[i]->takeQueued(burst);
        }
    }
}
