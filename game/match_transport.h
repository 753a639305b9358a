#pragma once
// The operations of the transport's server facade that the match server uses. The game is
// written against this alone, so it runs over the real facade in the server and over an
// in-memory stand-in in the tests. The process adds two of its own, for a failed start and a
// clean stop; a stand-in need not implement them.

#include <cstdint>
#include <string>

#include "foundation/bit_buffer.h"
#include "foundation/transport_types.h"

class MatchTransport {
public:
    virtual ~MatchTransport() = default;

    // Binds the UDP port and starts the transport for at most maxConnections connections; the
    // second argument is ignored. busyUpdate asks for a transport whose update never pauses (its
    // own update thread); otherwise it makes an update pass only when something falls due.
    virtual bool start(std::uint16_t maxConnections, std::uint32_t unused, bool busyUpdate,
                       std::uint16_t port) = 0;
    // The oldest received message, or null. The caller owns it until releaseMessage.
    virtual InboundMessage* nextMessage() = 0;
    // Waits until a message is queued or timeoutMs have passed; true when one is queued. The main
    // loop sleeps here between its steps, so that a message wakes it at once.
    virtual bool waitForMessage(std::uint32_t timeoutMs) = 0;
    // Waits timeoutMs without being woken by what arrives (the transport's own passes still run
    // when they fall due), then takes everything that arrived; true when a message is queued.
    // The loop waits so with a relay tick, where what arrives waits for the tick anyway. A
    // transport that cannot wait so waits as waitForMessage does.
    virtual bool waitThenTake(std::uint32_t timeoutMs) { return waitForMessage(timeoutMs); }
    // Hands a message back; null is ignored.
    virtual void releaseMessage(InboundMessage* message) = 0;
    // Queues a copy of the message's bytes. With broadcast false it goes to target alone; with
    // broadcast true to every connection but target (everyone when target is unassigned).
    virtual bool sendBuffer(const BitBuffer& message, SendPriority priority, DeliveryMode mode,
                            std::uint8_t channel, PeerAddress target, bool broadcast,
                            bool digest) = 0;
    // Ends a connection from this side, telling the remote system with a LeaveNotice. When the
    // connection was there, its departure then comes out of nextMessage as a ConnectionDropped
    // from that address, as for a connection the transport lost, so the game and the facade's
    // relays treat the two alike.
    virtual void kick(PeerAddress address) = 0;

    // Why the last start failed, in the system's words; empty when nothing is known.
    virtual std::string startFailureReason() { return {}; }
    // Stops the transport; every connected system is told that it was dropped.
    virtual void shutdown() {}
};
