#include "peer/driven_socket.h"

#include "peer/peer.h"

DrivenSocket::~DrivenSocket() {
    UdpSocket::closeSocket(socket);
}

void DrivenSocket::takeQueued(ReceiveBurst& burst) {
    UdpSocket::receiveQueued(socket, *this, burst);  // the answers come through onPortUnreachable
}

void DrivenSocket::sendDatagram(const std::uint8_t* bytes, int byteCount, PeerAddress remote) {
    UdpSocket::sendTo(socket, bytes, byteCount, remote.binaryAddress, remote.port);
}

void DrivenSocket::sendDatagrams(const PlatformDatagram* datagrams, int count) {
    UdpSocket::sendBatch(socket, datagrams, count);
}

void DrivenSocket::onDatagram(const std::uint8_t* bytes, int length, PeerAddress sender) {
    driven.receiveDatagram(bytes, length, sender);
}

void DrivenSocket::onDatagrams(const PlatformReceived* datagrams, int count) {
    driven.receiveDatagrams(datagrams, count);
}

void DrivenSocket::onCaughtUp() {
    driven.receiveCaughtUp();
}

void DrivenSocket::onPortUnreachable(PeerAddress destination) {
    driven.receivePortUnreachable(destination);
}
