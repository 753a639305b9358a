#pragma once
// What the status collector reads from the transport, beyond what the game sees of it. The
// server reads the real facade (ServerPeerFigures); tests hand in figures of their own.

#include <cstdint>
#include <optional>

#include "delivery/delivery_layer.h"
#include "foundation/transport_types.h"
#include "peer/transport_figures.h"
#include "server/operations/secure_gate.h"

// The datagrams through the socket and their payload bytes, as the transport counts them.
using SocketTotals = TransportTraffic;

class TransportFigures {
public:
    virtual ~TransportFigures() = default;
    // Average round trip of the connection, -1 without a sample or a connection.
    virtual std::int32_t roundTripMs(PeerAddress address) = 0;
    virtual std::uint32_t connectedForMs(PeerAddress address) = 0;
    virtual double resendRatio() = 0;
    virtual DeliveryDropCounts dropCounts() = 0;
    // Since the transport was made; they only grow.
    virtual SocketTotals socketTotals() = 0;
    // The timing the transport runs with.
    virtual TimingProfile timingProfile() { return TimingProfile::Parts; }
    // Secure mode's drops and sessions; none when the server runs the plain protocol.
    virtual std::optional<SecureFigures> secureFigures() { return std::nullopt; }
    // One connection's delivery figures; none without a connection.
    virtual std::optional<ConnectionFigures> connectionFigures(PeerAddress) { return std::nullopt; }
};
