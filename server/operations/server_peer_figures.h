#pragma once
// The status figures of the real server facade. Every call is safe from the main loop's thread
// while the transport's threads run, and takes no lock for longer than one connection's read.

#include "peer/server_peer.h"
#include "server/operations/transport_figures.h"

class ServerPeerFigures final : public TransportFigures {
public:
    // gate: the facade's secure mode, null when it runs the plain protocol.
    explicit ServerPeerFigures(ServerPeer& facade, const SecureGate* gate = nullptr)
        : peer(facade), secure(gate) {}

    std::int32_t roundTripMs(PeerAddress address) override {
        return peer.getAverageRoundTrip(address);
    }
    std::uint32_t connectedForMs(PeerAddress address) override {
        return peer.getConnectionAge(address);
    }
    double resendRatio() override { return peer.getAverageResendRatio(); }
    DeliveryDropCounts dropCounts() override { return peer.getDropCounts(); }
    SocketTotals socketTotals() override { return peer.getSocketTraffic(); }
    TimingProfile timingProfile() override { return peer.timingProfile(); }
    std::optional<ConnectionFigures> connectionFigures(PeerAddress address) override {
        ConnectionFigures out;
        if (!peer.getConnectionFigures(address, out)) {
            return std::nullopt;
        }
        return out;
    }
    std::optional<SecureFigures> secureFigures() override {
        if (secure == nullptr) {
            return std::nullopt;
        }
        return secure->figures();
    }

private:
    ServerPeer& peer;
    const SecureGate* secure;
};
