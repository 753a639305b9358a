#include "tools/bot_client/driven_peers.h"

#include "delivery/datagram_sink.h"
#include "foundation/platform.h"
#include "peer/peer.h"

// One peer's socket: what the peer sends goes out on it, and what arrives on it goes in to the
// peer as the peer's own receive thread would hand it over.
struct DrivenPeers::Seat final : DatagramSink, DatagramReceiver {
    Seat(Peer& driven, SocketHandle bound) : peer(driven), socket(bound) {}

    void sendDatagram(const std::uint8_t* bytes, int byteCount, PeerAddress remote) override {
        UdpSocket::sendTo(socket, bytes, byteCount, remote.binaryAddress, remote.port);
    }
    void onDatagram(const std::uint8_t* bytes, int length, PeerAddress sender) override {
        peer.receiveDatagram(bytes, length, sender);
    }
    void onCaughtUp() override { peer.receiveCaughtUp(); }

    Peer& peer;
    SocketHandle socket;
};

DrivenPeers::DrivenPeers() = default;

DrivenPeers::~DrivenPeers() {
    for (SocketHandle socket : sockets) {
        UdpSocket::closeSocket(socket);
    }
}

std::uint16_t DrivenPeers::add(Peer& peer, std::uint16_t port) {
    if (static_cast<int>(seats.size()) >= UdpSocket::MaxWaitedSockets) {
        return 0;
    }
    const SocketHandle socket = UdpSocket::createBoundSocket(port);
    if (socket == InvalidSocket) {
        return 0;
    }
    const std::uint16_t bound = UdpSocket::localPort(socket);
    auto seat = std::make_unique<Seat>(peer, socket);
    if (!peer.startDriven(1, PeerAddress{Peer::firstLocalAddress(), bound}, *seat)) {
        UdpSocket::closeSocket(socket);
        return 0;
    }
    seats.push_back(std::move(seat));
    sockets.push_back(socket);
    return bound;
}

void DrivenPeers::update() {
    for (const auto& seat : seats) {
        seat->peer.updateOnce();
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
        if (ready[i] &&
            UdpSocket::receiveQueued(seats[i]->socket, *seats[i], burst) == PortUnreachableError) {
            seats[i]->peer.receivePortUnreachable();
        }
    }
}
