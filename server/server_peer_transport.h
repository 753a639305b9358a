#pragma once
// The match server's view of the transport (MatchTransport) over the real server facade, with the
// facade's own receive and update threads. The game stays free of the peer; the end-to-end tests
// join the two. The server's entry point drives the facade from its main loop instead
// (DrivenServerTransport).

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "foundation/inbound_message_pool.h"
#include "game/match_transport.h"
#include "peer/server_peer.h"

class ServerPeerTransport : public MatchTransport {
public:
    // Over a facade that the caller keeps.
    explicit ServerPeerTransport(ServerPeer& kept) : facade(kept) {}
    // Over a facade that lives as long as this object.
    explicit ServerPeerTransport(std::unique_ptr<ServerPeer> handed)
        : owned(std::move(handed)), facade(*owned) {}

    bool start(std::uint16_t maxConnections, std::uint32_t unused, bool busyUpdate,
               std::uint16_t port) override {
        // The facade reports a failed start only as false. The system's error number of the
        // failed call (a bind on a busy port, say) is still this thread's errno when it returns:
        // the facade makes no system call after the failure that could change it.
        errno = 0;
        const bool started = facade.start(maxConnections, unused, busyUpdate, port);
        failureErrno = started ? 0 : errno;
        return started;
    }
    std::string startFailureReason() override {
        return failureErrno != 0 ? std::strerror(failureErrno) : std::string();
    }
    void shutdown() override { facade.shutdown(); }
    InboundMessage* nextMessage() override { return facade.nextMessage(); }
    // The peer's own wait: the facade's interface has none. A peer that has stopped (its socket
    // failed under it) hands out nothing, not even what is left in its queue, so its wait would
    // return at once for ever and the loop would spin: the time is waited out instead.
    bool waitForMessage(std::uint32_t timeoutMs) override {
        if (!facade.isRunning()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
            return false;
        }
        return facade.waitForMessage(timeoutMs);
    }
    void releaseMessage(InboundMessage* message) override { facade.releaseMessage(message); }
    bool sendBuffer(const BitBuffer& message, SendPriority priority, DeliveryMode mode,
                    std::uint8_t channel, PeerAddress target, bool broadcast,
                    bool digest) override {
        return facade.sendBuffer(message, priority, mode, channel, target, broadcast, digest);
    }
    void kick(PeerAddress address) override {
        if (!facade.isConnected(address)) {
            return;  // already gone: its departure has been reported
        }
        facade.kick(address);
        // The peer reports no departure it caused itself. Queued as a lost connection's would
        // be, it reaches the game and the facade relays it to the others.
        InboundMessage* departure = inboundMessagePool().take();
        departure->sender = address;
        departure->byteLength = 1;
        departure->bitLength = 8;
        departure->data = std::make_unique<std::uint8_t[]>(1);
        departure->data[0] = MessageId::ConnectionDropped;
        facade.requeueMessage(departure);
    }

protected:
    ServerPeer& peer() { return facade; }
    // The system's error number of a failed start, 0 when none is known.
    void setFailureErrno(int errorNumber) { failureErrno = errorNumber; }

private:
    std::unique_ptr<ServerPeer> owned;
    ServerPeer& facade;
    int failureErrno = 0;
};
