#pragma once
// The status figures of the real server facade. Every call is safe from the main loop's thread
// while the transport's threads run, and takes no lock for longer than one connection's read.

#include "peer/server_peer.h"
#include "server/operations/transport_figures.h"

class ServerPeerFigures final : public TransportFigures {
public:
    explicit ServerPeerFigures(ServerPeer& facade) : peer(facade) {}

    std::int32_t roundTripMs(PeerAddress address) override {
        return peer.getAverageRoundTrip(address);
    }
    std::uint32_t connectedForMs(PeerAddress address) override {
        return peer.getConnectionAge(address);
    }
    double resendRatio() override { return peer.getAverageResendRatio(); }
    DeliveryDropCounts dropCounts() override { return peer.getDropCounts(); }
    SocketTotals socketTotals() override {
        const Peer::SocketTraffic traffic = peer.getSocketTraffic();
        return {traffic.datagramsIn, traffic.bytesIn, traffic.datagramsOut, traffic.bytesOut};
    }
    TimingProfile timingProfile() override { return peer.timingProfile(); }

private:
    ServerPeer& peer;
};
