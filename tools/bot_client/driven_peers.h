#pragma once
// The bots' peers, driven from the bot client's one thread: each peer has a UDP socket of its
// own and no threads of its own. One wait covers every socket, and what arrives goes to its peer
// at once. So a move that the server relays to seven bots wakes one thread, rather than seven
// receive threads and then the bots' loop.

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/udp_socket.h"
#include "peer/driven_socket.h"

class Peer;

class DrivenPeers {
public:
    DrivenPeers();
    DrivenPeers(const DrivenPeers&) = delete;
    DrivenPeers& operator=(const DrivenPeers&) = delete;
    // Closes the sockets: every peer added must be shut down (destroyed) before.
    ~DrivenPeers();

    // Binds a socket to port (0: any free one) and starts peer on it with one connection slot,
    // driven from here. Returns the port bound, 0 when none could be (the peer is then not
    // started). At most UdpSocket::MaxWaitedSockets peers.
    std::uint16_t add(Peer& peer, std::uint16_t port);
    // One pass of every peer's update: what the bots queued since goes out, with whatever fell
    // due (resends, acknowledgements, pings, repeated join requests).
    void update();
    // Waits up to timeoutMs until a datagram arrives on any socket, then hands each peer what
    // its socket holds.
    void receive(int timeoutMs);

private:
    std::vector<std::unique_ptr<DrivenSocket>> seats;
    std::vector<SocketHandle> sockets;  // the seats' sockets in their order, for the wait
    ReceiveBurst burst;
};
