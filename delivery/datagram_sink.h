#pragma once
// Where a DeliveryLayer hands the datagrams it builds. The peer's drivers implement it over a UDP
// socket, keeping what one entry into the core sends for one system call (BatchingOutlet); tests
// implement it as a simulated link.

#include <cstdint>

#include "foundation/platform.h"
#include "foundation/transport_types.h"

class DatagramSink {
public:
    virtual ~DatagramSink() = default;
    // Sends byteCount (at least 1) bytes as one datagram to the remote system. The bytes are only
    // valid during the call. Called on the thread that runs DeliveryLayer::update.
    virtual void sendDatagram(const std::uint8_t* bytes, int byteCount, PeerAddress remote) = 0;
    // sendDatagram for a caller that acts on a failure: the platform's error, 0 when the
    // datagram went (or when the sink cannot tell).
    virtual int trySendDatagram(const std::uint8_t* bytes, int byteCount, PeerAddress remote) {
        sendDatagram(bytes, byteCount, remote);
        return 0;
    }
    // Sends count datagrams in order, each as sendDatagram would. A sink over a socket that
    // takes several in one system call does so here.
    virtual void sendDatagrams(const PlatformDatagram* datagrams, int count) {
        for (int i = 0; i < count; ++i) {
            sendDatagram(datagrams[i].bytes, datagrams[i].length,
                         PeerAddress{datagrams[i].binaryAddress, datagrams[i].port});
        }
    }
};
