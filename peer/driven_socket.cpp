/*
 * Forwards both ways between one socket and one peer: sends go straight to UdpSocket, and
 * takeQueued passes this object as the receiver whose callbacks feed the peer.
 */
#include "peer/driven_socket.h"

#include "peer/peer.h"

// Handles copied from handle() go stale here, so a loop must stop waiting on them first.
DrivenSocket::~DrivenSocket() {
    UdpSocket::closeSocket(socket_);
}

void DrivenSocket::takeQueued(ReceiveBurst& burst) {
    UdpSocket::receiveQueued(socket_, *this, burst);  // the answers come through onPortUnreachable
}

void DrivenSocket::sendDatagram(const std::uint8_t* bytes, int byteCount, PeerAddress remote) {
    UdpSocket::sendTo(socket_, bytes, byteCount, remote.binaryAddress, remote.port);
}

void DrivenSocket::sendDatagrams(const PlatformDatagram* datagrams, int count) {
    UdpSocket::sendBatch(socket_, datagrams, count);
}

void DrivenSocket::onDatagram(const std::uint8_t* bytes, int length, PeerAddress sender) {
    driven_.receiveDatagram(bytes, length, sender);
}

void DrivenSocket::onDatagrams(const PlatformReceived* datagrams, int count) {
    driven_.receiveDatagrams(datagrams, count);
}

// Must follow the datagrams it covers: their acknowledgements wait for it, to go out shared.
void DrivenSocket::onCaughtUp() {
    driven_.receiveCaughtUp();
}

void DrivenSocket::onPortUnreachable(PeerAddress destination) {
    driven_.receivePortUnreachable(destination);
}
