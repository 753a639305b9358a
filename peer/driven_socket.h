#pragma once
// A UDP socket that carries a peer started with startDriven, for a program that runs the peer
// from a loop of its own instead of the peer's receive and update threads: what the peer sends
// goes out on the socket, and what arrives on it goes in to the peer as the receive thread would
// hand it over. The loop waits on the socket (handle) with UdpSocket::waitForAny, alone or with
// other sockets, and then calls takeQueued.

#include <cstdint>

#include "delivery/datagram_sink.h"
#include "foundation/udp_socket.h"

class Peer;

class DrivenSocket final : public DatagramSink, public DatagramReceiver {
public:
    // Takes the bound socket over; the destructor closes it. The peer must be shut down first.
    DrivenSocket(Peer& peer, SocketHandle bound) : driven_(peer), socket_(bound) {}
    ~DrivenSocket() override;
    DrivenSocket(const DrivenSocket&) = delete;
    DrivenSocket& operator=(const DrivenSocket&) = delete;

    SocketHandle handle() const { return socket_; }
    Peer& peer() const { return driven_; }
    // Hands the peer every datagram the socket holds, through burst, and then tells it that it
    // has caught up, so that the acknowledgements they call for go at once. An answer that a
    // datagram of ours met a closed port reaches the peer as its receive thread hands one over.
    void takeQueued(ReceiveBurst& burst);

    void sendDatagram(const std::uint8_t* bytes, int byteCount, PeerAddress remote) override;
    // In one system call where the platform allows.
    void sendDatagrams(const PlatformDatagram* datagrams, int count) override;
    void onDatagram(const std::uint8_t* bytes, int length, PeerAddress sender) override;
    void onDatagrams(const PlatformReceived* datagrams, int count) override;
    void onCaughtUp() override;
    void onPortUnreachable(PeerAddress destination) override;

private:
    Peer& driven_;
    const SocketHandle socket_;
};
