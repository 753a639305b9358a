#pragma once
// The loop driver: peers started with startDriven, each on a UDP socket of its own, run from
// the caller's one thread instead of threads of their own. One wait covers every socket, and
// what arrives goes to its peer at once, so a move that a server relays to seven bots wakes one
// thread rather than seven receive threads and then the bots' loop. A peer gets an update pass
// when its core says one falls due (Peer::msUntilDue), and never on a poll: what it queued
// since its last pass is due at once, so a loop that runs the passes before it waits lets
// everything a turn queued go together.

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/udp_socket.h"
#include "peer/driven_socket.h"

class Peer;

class LoopDriver {
public:
    LoopDriver();
    LoopDriver(const LoopDriver&) = delete;
    LoopDriver& operator=(const LoopDriver&) = delete;
    // Closes the sockets: every peer added must be shut down (destroyed) before.
    ~LoopDriver();

    // Binds a socket to port (0: any free one) and starts peer on it with slots connection
    // slots, driven from here. Returns the port bound, 0 when none could be (the peer is then
    // not started). At most UdpSocket::MaxWaitedSockets peers.
    std::uint16_t add(Peer& peer, std::uint16_t port, std::uint16_t slots = 1);
    // Starts peer on a socket bound already, which the driver takes over; false when the peer
    // could not start (the socket is closed then).
    bool adopt(Peer& peer, SocketHandle bound, std::uint16_t slots);
    // The update pass of every peer that has one due.
    void runDue();
    // Milliseconds until the first peer's next pass falls due.
    std::uint32_t msUntilDue() const;
    // Waits until a datagram arrives on any socket, a pass falls due or timeoutMs have passed,
    // whichever comes first, and hands each peer what its socket holds.
    void receive(int timeoutMs);
    // The socket of the peer added as the index-th.
    SocketHandle socketOf(std::size_t index) const { return sockets_[index]; }

private:
    std::vector<std::unique_ptr<DrivenSocket>> seats_;
    std::vector<SocketHandle> sockets_;  // the seats' sockets in their order, for the wait
    ReceiveBurst burst_;
};
