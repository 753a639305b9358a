#pragma once
// The match server's transport with the facade driven from the main loop's own thread: no
// receive thread and no update thread. The loop's wait for a message is where the transport
// works: what the game queued since the last wait goes out first, in one update pass (so the
// relays of a turn share one system call), and the loop then waits on the socket itself. A move
// that arrives wakes the one thread that handles it, rather than a receive thread that then
// wakes the loop; the acknowledgements of what arrived go as soon as the socket has been read
// dry, as the receive thread sends them. What falls due with time (resends, pings, the loss
// rules) gets an update pass when the update thread would have woken for it: when a pass is asked
// for (Peer::msUntilPassAsked) or when the last one left something due (Peer::msUntilUpdate), at
// least every 10 ms while anyone is connected.

#include <algorithm>
#include <cerrno>
#include <memory>

#include "foundation/clock.h"
#include "foundation/platform.h"
#include "foundation/udp_socket.h"
#include "peer/driven_socket.h"
#include "server/server_peer_transport.h"

class DrivenServerTransport final : public ServerPeerTransport {
public:
    using ServerPeerTransport::ServerPeerTransport;
    // The facade may outlive this object: a facade it drives is shut down while its socket is
    // still here.
    ~DrivenServerTransport() override {
        if (driven) {
            shutdown();
        }
    }
    DrivenServerTransport(const DrivenServerTransport&) = delete;
    DrivenServerTransport& operator=(const DrivenServerTransport&) = delete;

    // busyUpdate asks for the facade's own threads, the update thread never pausing: that is
    // ServerPeerTransport's start.
    bool start(std::uint16_t maxConnections, std::uint32_t unused, bool busyUpdate,
               std::uint16_t port) override {
        if (busyUpdate) {
            return ServerPeerTransport::start(maxConnections, unused, busyUpdate, port);
        }
        errno = 0;
        const SocketHandle bound = UdpSocket::createBoundSocket(port);
        if (bound == InvalidSocket) {
            setFailureErrno(errno);  // the bind's, as the facade's own start would leave it
            return false;
        }
        auto carrier = std::make_unique<DrivenSocket>(peer(), bound);
        const PeerAddress own{Peer::firstLocalAddress(), UdpSocket::localPort(bound)};
        if (!peer().startDriven(maxConnections, own, *carrier)) {
            setFailureErrno(0);
            return false;  // already running: the socket closes with carrier
        }
        setFailureErrno(0);
        driven = std::move(carrier);
        return true;
    }

    void shutdown() override {
        ServerPeerTransport::shutdown();  // the leave notices go out through the socket
        driven.reset();
    }

    bool waitForMessage(std::uint32_t timeoutMs) override {
        if (!driven) {
            return ServerPeerTransport::waitForMessage(timeoutMs);
        }
        const std::int64_t deadlineMs = Clock::getTimeMs() + timeoutMs;
        while (true) {
            // A pass when the update thread would make one: what the game queued, what arrived
            // asks for, or what falls due with time.
            std::int64_t nowMs = Clock::getTimeMs();
            if (nowMs >= nextPassAtMs || peer().msUntilPassAsked() == 0) {
                peer().updateOnce();
                nowMs = Clock::getTimeMs();
                nextPassAtMs = nowMs + peer().msUntilUpdate();
            }
            if (peer().waitForMessage(0)) {
                return true;
            }
            const std::int64_t leftMs = deadlineMs - nowMs;
            if (leftMs <= 0) {
                return false;
            }
            const std::int64_t untilPassMs =
                std::min<std::int64_t>(nextPassAtMs - nowMs, peer().msUntilPassAsked());
            const int waitMs = static_cast<int>(std::clamp<std::int64_t>(untilPassMs, 0, leftMs));
            const SocketHandle socket = driven->handle();
            bool ready = false;
            if (UdpSocket::waitForAny(&socket, 1, waitMs, &ready) != 0) {
                platformSleepMs(static_cast<std::uint32_t>(waitMs));  // the wait takes its time
            } else if (ready) {
                driven->takeQueued(burst);
            }
        }
    }

private:
    std::unique_ptr<DrivenSocket> driven;
    ReceiveBurst burst;
    std::int64_t nextPassAtMs = 0;  // on the process clock, as the update thread would wake
};
