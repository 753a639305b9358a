#pragma once
// The match server's transport with the facade run by the loop driver, from the main loop's own
// thread: no receive thread and no update thread. The loop's wait for a message is where the
// transport works: what the game queued since the last wait goes out first, in one update pass
// (so the relays of a turn share one system call), and the loop then waits on the socket itself
// until a datagram arrives or the core's next pass falls due. A move that arrives wakes the one
// thread that handles it, rather than a receive thread that then wakes the loop; the
// acknowledgements of what arrived go as soon as the socket has been read dry. With a relay tick
// the loop waits in waitThenTake instead: it sleeps until the next tick and then reads
// everything that arrived meanwhile at once.

#include <algorithm>
#include <cerrno>
#include <memory>

#include "foundation/clock.h"
#include "foundation/platform.h"
#include "foundation/udp_socket.h"
#include "peer/loop_driver.h"
#include "server/server_peer_transport.h"

class DrivenServerTransport final : public ServerPeerTransport {
public:
    using ServerPeerTransport::ServerPeerTransport;
    // The facade may outlive this object: a facade it drives is shut down while its socket is
    // still here.
    ~DrivenServerTransport() override {
        if (loop) {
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
        auto driver = std::make_unique<LoopDriver>();
        if (!driver->adopt(peer(), bound, maxConnections)) {
            setFailureErrno(0);
            return false;  // already running: the socket is closed
        }
        setFailureErrno(0);
        loop = std::move(driver);
        return true;
    }

    void shutdown() override {
        ServerPeerTransport::shutdown();  // the leave notices go out through the socket
        loop.reset();
    }

    bool waitForMessage(std::uint32_t timeoutMs) override {
        if (!loop) {
            return ServerPeerTransport::waitForMessage(timeoutMs);
        }
        const std::int64_t deadlineMs = Clock::getTimeMs() + timeoutMs;
        while (true) {
            loop->runDue();
            if (peer().waitForMessage(0)) {
                return true;
            }
            const std::int64_t leftMs = deadlineMs - Clock::getTimeMs();
            if (leftMs <= 0) {
                return false;
            }
            loop->receive(static_cast<int>(leftMs));
        }
    }

    // Sleeps between the core's passes rather than on the socket, so that what arrives waits
    // until the end, where one read takes all of it and its acknowledgements go.
    bool waitThenTake(std::uint32_t timeoutMs) override {
        if (!loop) {
            return ServerPeerTransport::waitForMessage(timeoutMs);
        }
        const std::int64_t deadlineMs = Clock::getTimeMs() + timeoutMs;
        while (true) {
            loop->runDue();
            const std::int64_t leftMs = deadlineMs - Clock::getTimeMs();
            if (leftMs <= 0) {
                break;
            }
            // At least a millisecond: a pass that stays due must not make this a busy loop.
            platformSleepMs(static_cast<std::uint32_t>(
                std::clamp<std::int64_t>(loop->msUntilDue(), 1, leftMs)));
        }
        loop->receive(0);
        loop->runDue();
        return peer().waitForMessage(0);
    }

private:
    std::unique_ptr<LoopDriver> loop;
};
